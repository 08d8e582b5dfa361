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


def test_rotate_and_follow_answer_help(tmp_path):
    help_text = run(PYTHON_PEER, "--help")[1]
    assert run(PYTHON_PEER, "rotate", str(tmp_path), "--help")[:2] == (0, help_text)
    assert run(PYTHON_PEER, "follow", str(tmp_path), "--position", "p", "--help")[:2] == (0, help_text)


# ---- rotate ----

TO, FROM = "ToOrinServer.txt", "FromOrinServer.txt"
INCOMING = b"3\tstop\ta\tb\r\n12\tprogress\thighest\tline\r\n7\tstop\tc\td\r\n8\tstop\tlonger than the outgoing file\t\r\n"
# The folder a rotation starts from: the message files and some old ones, with a gap.
BEFORE_ROTATION = {TO: INCOMING, FROM: OUTGOING, TO + ".1": b"older\r\n", FROM + ".2": b"oldest\r\n"}
assert len(INCOMING) > len(OUTGOING)

# (arguments, exit status, the files rotated, the files the folder holds before where they are not those above)
ROTATIONS = [
    (["rotate", "{dir}"], 0, [TO, FROM], None),
    (["rotate", "{dir}", "--file", "to"], 0, [TO], None),
    (["rotate", "{dir}", "--file", "from", "--keep", "1"], 0, [FROM], None),
    (["rotate", "{dir}", "--keep", "2"], 0, [TO, FROM], None),
    (["rotate", "{dir}", "--keep", "1"], 0, [TO, FROM], None),
    (["rotate", "{dir}", "--keep", "1000"], 0, [TO, FROM], None),
    (["rotate", "{dir}", "--if-larger", str(len(OUTGOING))], 0, [TO], None),
    (["rotate", "{dir}", "--if-larger", str(len(INCOMING))], 0, [], None),
    (["rotate", "{dir}", "--if-larger", "1k"], 0, [], None),
    (["rotate", "{dir}", "--if-larger", "0k"], 0, [TO, FROM], None),
    (["rotate", "{dir}", "--file", "from", "--if-larger", "0G"], 0, [FROM], None),
    (["rotate", "{dir}/missing"], 0, [], None),
    (["--verbose", "rotate", "{dir}", "--verbose"], 0, [TO, FROM], None),
    # The highest line is carried as its bytes, its line end included.
    (["rotate", "{dir}", "--file", "to"], 0, [TO], {TO: b"3\tstop\ta\tb\r\n12\tstop\tline feed alone\n"}),
    (["rotate", "{dir}"], 0, [TO, FROM], {TO: b"no valid line\r\n", FROM: b""}),
    (["rotate", "{dir}"], 0, [FROM], {TO: None}),
    (["rotate"], 2, [], None),
    (["rotate", "{dir}", "--keep", "0"], 2, [], None),
    (["rotate", "{dir}", "--keep", "x"], 2, [], None),
    (["rotate", "{dir}", "--keep"], 2, [], None),
    (["rotate", "{dir}", "--file", "both"], 2, [], None),
    (["rotate", "{dir}", "--file"], 2, [], None),
    (["rotate", "{dir}", "--if-larger", "1K"], 2, [], None),
    (["rotate", "{dir}", "--if-larger", "k"], 2, [], None),
    (["rotate", "{dir}", "--if-larger", "-1"], 2, [], None),
    (["rotate", "{dir}", "--if-larger", "1.5M"], 2, [], None),
    (["rotate", "{dir}", "--bogus"], 2, [], None),
    # The one old file to keep is a folder with something in it: it cannot give way.
    (["rotate", "{dir}", "--keep", "1", "--file", "to"], 1, [], {TO + ".1": "folder"}),
]


def prepare(folder, files):
    """Puts the files of a rotation's folder: BEFORE_ROTATION with `files` over it (None: no such file,
    "folder": a folder that holds a file)."""
    for name, content in dict(BEFORE_ROTATION, **(files or {})).items():
        if content == "folder":
            (folder / name).mkdir()
            (folder / name / "kept").write_bytes(b"")
        elif content is not None:
            (folder / name).write_bytes(content)


def folder_state(folder):
    """The files of a folder by name: their contents, and the incoming file's numbering attribute."""
    state = {}
    for path in sorted(folder.rglob("*")):
        if path.is_file():
            state[str(path.relative_to(folder))] = path.read_bytes()
    try:
        state["numbering"] = os.getxattr(folder / TO, "user.lxcomm.numbering")
    except OSError:
        pass
    return state


def rotate_ids(case):
    return " ".join(case[0]) + (" (%s)" % ", ".join(case[3]) if case[3] else "")


@pytest.mark.parametrize("args, status, rotated, files", ROTATIONS, ids=[rotate_ids(case) for case in ROTATIONS])
def test_rotate_prints_each_file_rotated(tmp_path, args, status, rotated, files):
    prepare(tmp_path, files)
    before = folder_state(tmp_path)
    result = run(PYTHON_PEER, *[arg.replace("{dir}", str(tmp_path)) for arg in args])
    assert result[:2] == (status, "".join("rotated {0}/{1} to {0}/{1}.1\n".format(tmp_path, name)
                                          for name in rotated).encode())
    err = [line for line in result[2].splitlines() if not line.startswith(b"lx-trace: ")]
    if status == 0:
        assert err == []
    elif status == 1:
        assert len(err) == 1 and err[0].startswith(b"lxcomm: "), err
    else:
        assert err[-1] == b"Try 'python3 -m lxcomm --help'." and err[0].startswith(b"lxcomm: "), err
    if status == 2 or not rotated and status == 0:
        assert folder_state(tmp_path) == before


@pytest.mark.parametrize("args, status, rotated, files", ROTATIONS, ids=[rotate_ids(case) for case in ROTATIONS])
def test_rotate_does_what_lxcomm_peer_does(tmp_path, args, status, rotated, files):
    results = []
    for name, command in (("c++", [program("lxcomm-peer")]), ("python", PYTHON_PEER)):
        folder = tmp_path / name
        folder.mkdir()
        prepare(folder, files)
        code, out, _ = run(command, *[arg.replace("{dir}", str(folder)) for arg in args])
        results.append((code, out.replace(bytes(folder), b"DIR"), folder_state(folder)))
    assert results[1] == results[0]


# ---- follow --position ----

def rotate_outgoing(folder):
    os.rename(folder / FROM, folder / (FROM + ".1"))
    (folder / FROM).write_bytes(b"7\tstop\tnew\t\r\n")


# Runs one after another on one folder whose outgoing file holds OUTGOING: (what is done to the folder before
# the run, its arguments after "follow DIR", its exit status, what it prints, the lines it traces that name the
# position file, with DIR for the folder).
POSITION_RUNS = {
    "resumed": [
        (None, ["--from-start", "--timeout", "0"], 0,
         b'1\tprogress\tStep one\tdone\n4\tintermediate\tsay "hi" \\\\ \\x01\tC:\\\\dir \\x7f\n', []),
        (lambda folder: open(folder / FROM, "ab").write(b"5\tstop\tfive\t\r\n6\tstop\tsix\t\r\n"),
         ["--timeout", "0", "--count", "1"], 0, b"5\tstop\tfive\t\n", []),
        (None, ["--from-start", "--timeout", "0"], 0, b"6\tstop\tsix\t\n", []),
        (None, ["--timeout", "0", "--count", "1"], 2, b"", []),
        (rotate_outgoing, ["--timeout", "0"], 0, b"7\tstop\tnew\t\n", []),
        (lambda folder: (folder / "position").write_bytes(b"not a position\n"), ["--timeout", "0", "--verbose"], 0,
         b"", [b"DIR/position: not a read position; ignored"]),
    ],
    # A look that finds no file moves nothing: no position is written.
    "nothing to follow": [
        (lambda folder: os.unlink(folder / FROM), ["--timeout", "0"], 0, b"", []),
    ],
}


def position_runs(folder, command, runs):
    """Runs `command` follow with --position DIR/position as `runs` say; gives for each run its status, output,
    the lines traced about the position file and the position file, the file it names given by name."""
    results = []
    for before, args, *_ in runs:
        if before is not None:
            before(folder)
        status, out, err = run(command, "follow", str(folder), *args, "--position", str(folder / "position"))
        traced = [line[len(b"lx-trace: "):].replace(bytes(folder), b"DIR") for line in err.splitlines()
                  if line.startswith(b"lx-trace: ") and b"position" in line]
        position = (folder / "position").read_bytes() if (folder / "position").exists() else None
        if position is not None:
            for path in folder.iterdir():
                identity = b"1 %d %d " % (path.stat().st_dev, path.stat().st_ino)
                if position.startswith(identity):
                    position = b"1 " + path.name.encode() + b" " + position[len(identity):]
        results.append((status, out, traced, position))
    return results


@pytest.mark.parametrize("runs", POSITION_RUNS.values(), ids=POSITION_RUNS.keys())
def test_follow_resumes_from_its_position(tmp_path, runs):
    (tmp_path / FROM).write_bytes(OUTGOING)
    results = position_runs(tmp_path, PYTHON_PEER, runs)
    assert [result[:3] for result in results] == [(status, out, traced) for _, _, status, out, traced in runs]
    last = results[-1][3]
    if (tmp_path / FROM).exists():
        assert last.startswith(b"1 %s %d 0 " % (FROM.encode(), (tmp_path / FROM).stat().st_size))
    else:
        assert last is None


@pytest.mark.parametrize("runs", POSITION_RUNS.values(), ids=POSITION_RUNS.keys())
def test_follow_keeps_its_position_as_lxcomm_peer_does(tmp_path, runs):
    results = []
    for name, command in (("c++", [program("lxcomm-peer")]), ("python", PYTHON_PEER)):
        folder = tmp_path / name
        folder.mkdir()
        (folder / FROM).write_bytes(OUTGOING)
        results.append(position_runs(folder, command, runs))
    assert results[1] == results[0]
