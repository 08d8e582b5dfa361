"""python3 -m lxcomm: the same arguments, output, files and exit statuses as the lxcomm-peer program."""

import os
import signal
import subprocess
import sys

import pytest

from helpers import program


def run(command, *args, env=None):
    """Runs `command` (a list) with `args`, and `env` added to the environment; gives (exit status, standard
    output, standard error) as bytes."""
    result = subprocess.run(command + list(args), capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                            env=dict(os.environ, **(env or {})))
    return result.returncode, result.stdout, result.stderr


PYTHON_PEER = [sys.executable, "-m", "lxcomm"]
OUTGOING = b"1\tprogress\tStep one\tdone\r\nnot a message\r\n4\tintermediate\tsay \"hi\" \\ \x01\tC:\\dir \x7f\r\n"

# Arguments, with {dir} for a folder whose outgoing file holds OUTGOING; each runs in both programs.
CASES = [
    [],
    ["bogus"],
    ["send", "{dir}", "stop", "a"],
    ["send", "{dir}", "Stop", "a", "b"],
    ["send", "{dir}", "3", "a", "b"],
    ["send", "{dir}/missing", "stop", "a", "b"],
    ["send", "{dir}", "8", "", ""],
    ["send", "{dir}", "message", "tab\there", "line\r\nend"],
    ["follow"],
    ["follow", "{dir}/missing"],
    ["follow", "{dir}", "--bad"],
    ["follow", "{dir}", "--count"],
    ["follow", "{dir}", "--count", "x"],
    ["follow", "{dir}", "--count", "-1"],
    ["follow", "{dir}", "--timeout", "-1"],
    ["follow", "{dir}", "--timeout", "nan"],
    ["follow", "{dir}", "--timeout", ""],
    ["follow", "{dir}", "--timeout", "5s"],
    ["follow", "{dir}", "--timeout", "0"],
    ["follow", "{dir}", "--count", "0"],
    ["follow", "{dir}", "--from-start", "--timeout", "0"],
    ["follow", "{dir}", "--from-start", "--count", "1"],
    ["follow", "{dir}", "--from-start", "--json", "--count", "2", "--timeout", "0x1p-4"],
    ["follow", "{dir}", "--from-start", "--count", "3", "--timeout", " 0"],
    ["--verbose"],
    ["--verbose", "bogus"],
    ["--verbose", "--help"],
    ["--verbose", "send", "{dir}", "stop", "a", "b"],
    ["send", "{dir}", "stop", "--verbose", "b"],
    ["--verbose", "follow", "{dir}", "--from-start", "--count", "1"],
    ["follow", "{dir}", "--from-start", "--verbose", "--timeout", "0"],
]


@pytest.mark.parametrize("args", CASES, ids=lambda args: " ".join(args) or "(nothing)")
def test_does_what_lxcomm_peer_does(tmp_path, args):
    results = []
    for name, command in (("c++", [program("lxcomm-peer")]), ("python", PYTHON_PEER)):
        folder = tmp_path / name
        folder.mkdir()
        (folder / "FromOrinServer.txt").write_bytes(OUTGOING)
        status, out, err = run(command, *[arg.replace("{dir}", str(folder)) for arg in args])
        incoming = folder / "ToOrinServer.txt"
        results.append((status, out, incoming.read_bytes() if incoming.exists() else None))
        # Every error is one line that starts with the program's name; wrong usage says where to look. What
        # --verbose traces is compared apart.
        err = b"".join(line for line in err.splitlines(True) if not line.startswith(b"lx-trace: "))
        if status == 2 and err:
            assert err.endswith(b"\nTry '%s --help'.\n" % (b"lxcomm-peer" if name == "c++" else b"python3 -m lxcomm"))
        elif status == 1:
            assert len(err.splitlines()) == 1, err
        if err:
            assert err.startswith(b"lxcomm-peer: " if name == "c++" else b"lxcomm: "), err
    assert results[1] == results[0]


@pytest.mark.parametrize("args", [["--help"], ["--version"], ["follow", "{dir}", "--help"],
                                  ["follow", "{dir}", "--from-start", "--timeout", "0"],
                                  ["send", "{dir}", "stop", "a", "b"]], ids=" ".join)
def test_output_that_cannot_be_written_fails_as_in_lxcomm_peer(tmp_path, args):
    results = []
    for name, command in (("lxcomm-peer", [program("lxcomm-peer")]), ("lxcomm", PYTHON_PEER)):
        folder = tmp_path / name
        folder.mkdir()
        (folder / "FromOrinServer.txt").write_bytes(OUTGOING)
        with open("/dev/full", "wb") as full:
            result = subprocess.run(command + [arg.replace("{dir}", str(folder)) for arg in args], stdout=full,
                                    stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
        assert result.stderr.startswith(name.encode() + b": ") and result.stderr.count(b"\n") == 1, result.stderr
        incoming = folder / "ToOrinServer.txt"
        results.append((result.returncode, result.stderr.split(b": ", 1)[1],
                        incoming.read_bytes() if incoming.exists() else None))
    assert results[0][0] == 1 and results[0][1].endswith(b"write error: No space left on device\n")
    assert results[1] == results[0]


# (arguments, what the incoming file holds before, seconds since it was modified, the setting LX_TRACE, the lines
# traced with the folder as DIR)
TRACED = [
    (["follow", "{dir}", "--from-start", "--verbose", "--timeout", "0"], None, 0, None,
     [b"DIR/FromOrinServer.txt: first look", b"DIR/FromOrinServer.txt: byte 26: skipped: no valid Id"]),
    (["follow", "{dir}", "--timeout", "0"], None, 0, "1", [b"DIR/FromOrinServer.txt: first look"]),
    (["follow", "{dir}", "--timeout", "0"], None, 0, "0", []),
    (["--verbose", "send", "{dir}", "stop", "a", "b"], b"1\tstop\ta\tb\r\n7\tstop\thal", 2, None,
     [b"DIR/ToOrinServer.txt: byte 12: marked a dead unfinished line before appending"]),
    (["send", "{dir}", "stop", "a", "b"], b"1\tstop\ta\tb\r\n7\tstop\thal", 0, "yes",
     [b"DIR/ToOrinServer.txt: byte 12: marked a line glued onto an unfinished one"]),
]


@pytest.mark.parametrize("args, existing, seconds, setting, expected", TRACED,
                         ids=[" ".join(case[0]) + (" LX_TRACE=" + case[3] if case[3] else "") for case in TRACED])
def test_traces_what_lxcomm_peer_traces(tmp_path, args, existing, seconds, setting, expected):
    results = []
    for name, command in (("c++", [program("lxcomm-peer")]), ("python", PYTHON_PEER)):
        folder = tmp_path / name
        folder.mkdir()
        (folder / "FromOrinServer.txt").write_bytes(OUTGOING)
        if existing is not None:
            incoming = folder / "ToOrinServer.txt"
            incoming.write_bytes(existing)
            status = os.stat(incoming)
            os.utime(incoming, ns=(status.st_atime_ns, status.st_mtime_ns - seconds * 10**9))
        env = {"LX_TRACE": setting or "", "LX_NO_INOTIFY": ""}
        _, _, err = run(command, *[arg.replace("{dir}", str(folder)) for arg in args], env=env)
        results.append([line[len(b"lx-trace: "):].replace(bytes(folder), b"DIR")
                        for line in err.splitlines() if line.startswith(b"lx-trace: ")])
    assert results[1] == results[0] == expected


def test_help_and_version(tmp_path):
    status, out, _ = run(PYTHON_PEER, "--help")
    assert status == 0 and out.startswith(b"Usage: python3 -m lxcomm [--verbose] send DIR TYPE TEXT1 TEXT2\n")
    assert run(PYTHON_PEER, "follow", str(tmp_path), "-h")[:2] == (0, out)
    import lxcomm
    assert run(PYTHON_PEER, "--version")[:2] == (0, b"lxcomm (LXCommunicationManager) %s\n" % lxcomm.__version__.encode())


@pytest.mark.parametrize("stop, status", [(signal.SIGTERM, -signal.SIGTERM), (signal.SIGINT, -signal.SIGINT),
                                          ("reader gone", -signal.SIGPIPE)])
def test_follow_ends_by_the_signal_that_stopped_it(tmp_path, stop, status):
    (tmp_path / "FromOrinServer.txt").write_bytes(OUTGOING)
    follower = subprocess.Popen(PYTHON_PEER + ["follow", str(tmp_path), "--from-start"], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
    try:
        # Once a line is out, it is waiting with its handlers in place.
        assert follower.stdout.readline() == b"1\tprogress\tStep one\tdone\n"
        if stop == "reader gone":
            follower.stdout.close()
        else:
            follower.send_signal(stop)
        assert follower.wait(timeout=30) == status
    finally:
        follower.kill()
        follower.wait()
