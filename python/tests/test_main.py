"""python3 -m lxcomm: the same arguments, output, files and exit statuses as the lxcomm-peer program."""

import os
import signal
import stat
import subprocess
import sys
import threading

import pytest

from helpers import case_bytes, case_table, program
from lxcomm.__main__ import _plain


def run(command, *args, env=None):
    """Runs `command` (a list) with `args`, and `env` added to the environment; gives (exit status, standard
    output, standard error) as bytes."""
    result = subprocess.run(command + list(args), capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                            env=dict(os.environ, **(env or {})))
    return result.returncode, result.stdout, result.stderr


PYTHON_PEER = [sys.executable, "-m", "lxcomm"]
OUTGOING = (b"1\tprogress\tStep one\tdone\r\nnot a message\r\n"
            b"4\tintermediate\tsay \"hi\" \\ \x01\tC:\\dir \x7f \xc2\x9b2J\x9b2J\r\n")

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
        # The help texts differ by the program's name and what each can do: that both answered is compared.
        results.append((status, b"(help)" if out.startswith(b"Usage: ") else out,
                        incoming.read_bytes() if incoming.exists() else None))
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


# What the commands refuse before they begin, by the table lxcomm-peer is held to, whether inotify or the timer
# would serve the wait.
@pytest.mark.parametrize("no_inotify", ["", "1"], ids=["inotify", "LX_NO_INOTIFY=1"])
@pytest.mark.parametrize("case", case_table("peer-refusals.json")["cases"], ids=lambda case: " ".join(case["args"]))
def test_refuses_the_shared_tables_cases_with_or_without_inotify(tmp_path, case, no_inotify):
    (tmp_path / "file").write_bytes(b"")
    filled = [arg.replace("{dir}", str(tmp_path)) for arg in case["args"]]
    expected = "lxcomm: %s\n" % case["error"].replace("{dir}", str(tmp_path))
    if case["status"] == 2:
        expected += "Try 'python3 -m lxcomm --help'.\n"
    assert run(PYTHON_PEER, *filled, env={"LX_NO_INOTIFY": no_inotify}) == (case["status"], b"", expected.encode())


# How the command line is read (GNU habits, the texts of wrong usage), by the table lxcomm-peer is held to.
PYTHON_NAME = "python3 -m lxcomm"
COMMAND_LINES = [case for case in case_table("command-lines.json")["cases"] if PYTHON_NAME in case["programs"]]


@pytest.fixture(scope="module")
def help_text():
    status, out, err = run(PYTHON_PEER, "--help")
    assert (status, err) == (0, b"")
    return out


def test_help_fits_80_columns_in_the_shape_manual_pages_are_made_from(help_text):
    lines = help_text.decode("utf-8").splitlines()
    assert lines[0].startswith("Usage: python3 -m lxcomm [--verbose] send DIR ")
    assert [line for line in lines if len(line) > 80] == []
    assert "  -h, --help" in help_text.decode() and "\nExit status:\n" in help_text.decode()


@pytest.mark.parametrize("case", COMMAND_LINES, ids=lambda case: " ".join(case["args"]))
def test_reads_command_lines_as_the_shared_table_says(tmp_path, case, help_text):
    line = b"1\tprogress\tStep one\tdone\r\n"
    (tmp_path / "ToOrinServer.txt").write_bytes(line)
    (tmp_path / "FromOrinServer.txt").write_bytes(line)
    status, out, err = run(PYTHON_PEER, *[arg.replace("{dir}", str(tmp_path)) for arg in case["args"]],
                           env={"LX_REGISTRY": str(tmp_path / "registry")})
    expected = case.get("out", "")
    assert status == case["status"]
    assert out == (help_text if expected == "help" else expected.encode("utf-8"))
    err = b"".join(line for line in err.splitlines(True) if not line.startswith(b"lx-trace: "))
    expected_err = ""
    if "error" in case:
        expected_err = "lxcomm: %s\n" % case["error"].replace("{dir}", str(tmp_path))
        if case["status"] == 2:
            expected_err += "Try 'python3 -m lxcomm --help'.\n"
    assert err.decode("utf-8") == expected_err


# The plain form's escapes, by the table lxcomm-peer and lxcomm-host are held to: a text as follow decodes it
# for that form, invalid UTF-8 with surrogateescape.
@pytest.mark.parametrize("case", case_table("plain-text.json")["cases"], ids=lambda case: case["name"])
def test_plain_form_escapes_as_the_shared_table_says(case):
    text = case_bytes(case["text"]).decode("utf-8", "surrogateescape")
    assert _plain(text).encode("utf-8", "surrogateescape") == case_bytes(case["shown"])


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


# What follow traces first: it runs on the timer here, whether or not an inotify instance could be had.
BY_TIMER = b"DIR/FromOrinServer.txt: waiting by the timer: inotify is switched off (LX_NO_INOTIFY)"
# (arguments, what the incoming file holds before, seconds since it was modified, the setting LX_TRACE, the lines
# traced with the folder as DIR)
TRACED = [
    (["follow", "{dir}", "--from-start", "--verbose", "--timeout", "0"], None, 0, None,
     [BY_TIMER, b"DIR/FromOrinServer.txt: first look", b"DIR/FromOrinServer.txt: byte 26: skipped: no valid Id"]),
    (["follow", "{dir}", "--timeout", "0"], None, 0, "1", [BY_TIMER, b"DIR/FromOrinServer.txt: first look"]),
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
        env = {"LX_TRACE": setting or "", "LX_NO_INOTIFY": "1"}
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
    # Help is answered before DIR is looked at, as lxcomm-peer answers it.
    assert run(PYTHON_PEER, "rotate", "", "--help")[:2] == (0, help_text)
    assert run(PYTHON_PEER, "follow", "", "--help")[:2] == (0, help_text)


# ---- rotate ----

TO, FROM = "ToOrinServer.txt", "FromOrinServer.txt"
INCOMING = b"3\tstop\ta\tb\r\n12\tprogress\thighest\tline\r\n7\tstop\tc\td\r\n8\tstop\tlonger than the outgoing file\t\r\n"
# The folder a rotation starts from: the message files and some old ones, with a gap.
BEFORE_ROTATION = {TO: INCOMING, FROM: OUTGOING, TO + ".1": b"older\r\n", FROM + ".2": b"oldest\r\n"}
assert len(INCOMING) > len(OUTGOING)
# What a table of files may hold besides bytes (a file) and None (no such file).
FOLDER = "folder"  # a folder that holds a file


class Link(str):
    """A symbolic link to the path it spells."""


OTHER_USER = 65534
ROOT_ONLY = pytest.mark.skipif(os.geteuid() != 0, reason="only root gives files to another user")


def rotation(args, status, rotated, files=None, owned=None):
    """One rotation: its arguments, exit status, the files rotated (their paths under DIR, where a link led),
    the files of DIR before where they are not those of BEFORE_ROTATION (names under DIR; "../NAME" lies
    beside it), and who owns what (WHAT, UID, GID, MODE of the files: WHAT "folder", "files" or "folder and
    files"; only root can set that up)."""
    label = " ".join(args) + (" (%s)" % ", ".join(files) if files else "") + (" (%s of %d)" % (owned[0], owned[1])
                                                                              if owned else "")
    return pytest.param(args, status, rotated, files, owned, marks=[ROOT_ONLY] if owned else [], id=label)


ROTATIONS = [
    rotation(["rotate", "{dir}"], 0, [TO, FROM]),
    rotation(["rotate", "{dir}", "--file", "to"], 0, [TO]),
    rotation(["rotate", "{dir}", "--file", "from", "--keep", "1"], 0, [FROM]),
    rotation(["rotate", "{dir}", "--keep", "2"], 0, [TO, FROM]),
    rotation(["rotate", "{dir}", "--keep", "1"], 0, [TO, FROM]),
    rotation(["rotate", "{dir}", "--keep", "1000"], 0, [TO, FROM]),
    rotation(["rotate", "{dir}", "--if-larger", str(len(OUTGOING))], 0, [TO]),
    rotation(["rotate", "{dir}", "--if-larger", str(len(INCOMING))], 0, []),
    rotation(["rotate", "{dir}", "--if-larger", "1k"], 0, []),
    rotation(["rotate", "{dir}", "--if-larger", "0k"], 0, [TO, FROM]),
    rotation(["rotate", "{dir}", "--file", "from", "--if-larger", "0G"], 0, [FROM]),
    # Sizes up to the largest a file can have.
    rotation(["rotate", "{dir}", "--if-larger", str(2**63 - 1)], 0, []),
    rotation(["rotate", "{dir}", "--if-larger", "%dG" % (2**33 - 1)], 0, []),
    rotation(["rotate", "{dir}/missing"], 0, []),
    rotation(["--verbose", "rotate", "{dir}", "--verbose"], 0, [TO, FROM]),
    # The highest line is carried as its bytes are, line end included.
    rotation(["rotate", "{dir}", "--file", "to"], 0, [TO], {TO: b"3\tstop\ta\tb\r\n12\tstop\tline feed alone\n"}),
    rotation(["rotate", "{dir}", "--file", "to"], 0, [TO], {TO: b"3\tstop\ta\tb\r\n12\tstop\ttwo returns\r\r\n"}),
    rotation(["rotate", "{dir}"], 0, [TO, FROM], {TO: b"no valid line\r\n", FROM: b""}),
    rotation(["rotate", "{dir}"], 0, [FROM], {TO: None}),
    # A linked file is rotated where the link leads; the link goes on naming the live file.
    rotation(["rotate", "{dir}"], 0, ["sub/real.txt", FROM],
             {TO: Link("sub/real.txt"), "sub/real.txt": INCOMING, "sub/real.txt.1": b"older there\r\n"}),
    rotation(["rotate", "{dir}", "--file", "to"], 0, [], {TO: Link("sub/missing.txt")}),
    # A new file is made afresh, never through what its name held.
    rotation(["rotate", "{dir}"], 0, [TO, FROM], {TO + ".new": Link("../outside.txt"), "../outside.txt": b"ours\r\n",
                                                  FROM + ".new": b"stale\r\n"}),
    rotation(["rotate"], 2, []),
    rotation(["rotate", "{dir}", "--keep", "0"], 2, []),
    rotation(["rotate", "{dir}", "--keep", "1001"], 2, []),
    rotation(["rotate", "{dir}", "--keep", "x"], 2, []),
    rotation(["rotate", "{dir}", "--keep"], 2, []),
    rotation(["rotate", "{dir}", "--file", "both"], 2, []),
    rotation(["rotate", "{dir}", "--file"], 2, []),
    rotation(["rotate", "{dir}", "--if-larger", "1K"], 2, []),
    rotation(["rotate", "{dir}", "--if-larger", "k"], 2, []),
    rotation(["rotate", "{dir}", "--if-larger", "-1"], 2, []),
    rotation(["rotate", "{dir}", "--if-larger", "1.5M"], 2, []),
    rotation(["rotate", "{dir}", "--if-larger", str(2**63)], 2, []),
    rotation(["rotate", "{dir}", "--if-larger", "%dG" % 2**33], 2, []),
    rotation(["rotate", "{dir}", "--bogus"], 2, []),
    # The one old file to keep is a folder with something in it: it cannot give way.
    rotation(["rotate", "{dir}", "--keep", "1", "--file", "to"], 1, [], {TO + ".1": FOLDER}),
    # Run as root: the new files get the old ones' owner and mode, and in a folder of another user's the
    # rotation is that user's, who may not touch root's files.
    rotation(["rotate", "{dir}"], 0, [TO, FROM], None, ("folder and files", OTHER_USER, OTHER_USER, 0o640)),
    rotation(["rotate", "{dir}"], 0, [TO, FROM], None, ("files", OTHER_USER, OTHER_USER, 0o640)),
    rotation(["rotate", "{dir}"], 1, [], None, ("folder", OTHER_USER, OTHER_USER, 0o644)),
]


def prepare(base, files, owned):
    """Makes DIR, base/channel, with the files of a rotation's folder: BEFORE_ROTATION with `files` over it,
    owned as `owned` says. Gives DIR."""
    folder = os.path.join(base, "channel")
    os.mkdir(folder)
    made = []
    for name, content in dict(BEFORE_ROTATION, **(files or {})).items():
        path = os.path.normpath(os.path.join(folder, name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, Link):
            os.symlink(content, path)
        elif content == FOLDER:
            os.mkdir(path)
            with open(os.path.join(path, "kept"), "wb"):
                pass
        elif content is not None:
            with open(path, "wb") as f:
                f.write(content)
            made.append(path)
    if owned:
        what, uid, gid, mode = owned
        # The other user reaches the folder through base.
        os.chmod(base, 0o755)
        if "folder" in what:
            os.chown(folder, uid, gid)
        if "files" in what:
            for path in made:
                os.chown(path, uid, gid)
                os.chmod(path, mode)
    return folder


def folder_state(base):
    """Everything under `base`, by path: a file's contents, mode and owner, a link's target, a folder; and the
    numbering attribute of DIR's incoming file."""
    state = {}
    for root, folders, names in os.walk(base):
        for name in folders + names:
            path = os.path.join(root, name)
            status = os.lstat(path)
            if stat.S_ISLNK(status.st_mode):
                entry = ("link", os.readlink(path))
            elif stat.S_ISDIR(status.st_mode):
                entry = ("folder", status.st_uid, status.st_gid)
            else:
                with open(path, "rb") as f:
                    entry = (f.read(), oct(stat.S_IMODE(status.st_mode)), status.st_uid, status.st_gid)
            state[os.path.relpath(path, base)] = entry
    try:
        state["numbering"] = os.getxattr(os.path.join(base, "channel", TO), "user.lxcomm.numbering")
    except OSError:
        pass
    return state


@pytest.fixture
def bases(folder):
    """A folder for each program's run, that every user can reach."""
    os.chmod(folder, 0o755)
    made = {}

    def base(name):
        made[name] = os.path.join(os.path.realpath(folder), name)
        os.mkdir(made[name])
        return made[name]
    return base


@pytest.mark.parametrize("args, status, rotated, files, owned", ROTATIONS)
def test_rotate_prints_each_file_rotated(bases, args, status, rotated, files, owned):
    base = bases("python")
    folder = prepare(base, files, owned)
    before = folder_state(base)
    result = run(PYTHON_PEER, *[arg.replace("{dir}", folder) for arg in args])
    assert result[:2] == (status, "".join("rotated {0}/{1} to {0}/{1}.1\n".format(folder, name)
                                          for name in rotated).encode())
    err = [line for line in result[2].splitlines() if not line.startswith(b"lx-trace: ")]
    if status == 0:
        assert err == []
    elif status == 1:
        assert len(err) == 1 and err[0].startswith(b"lxcomm: "), err
    else:
        assert err[-1] == b"Try 'python3 -m lxcomm --help'." and err[0].startswith(b"lxcomm: "), err
    after = folder_state(base)
    if status == 2 or not rotated and status == 0:
        assert after == before
    # The new files and what their names held.
    for name in rotated:
        assert after[os.path.join("channel", name)][1:] == before[os.path.join("channel", name)][1:]
        assert after[os.path.join("channel", name + ".1")] == before[os.path.join("channel", name)]
        assert not os.path.lexists(os.path.join(folder, name + ".new"))
    # A link to a message file stays as it was; whatever lies outside DIR is untouched.
    for name, content in (files or {}).items():
        key = os.path.normpath(os.path.join("channel", name))
        if isinstance(content, Link) and not name.endswith(".new"):
            assert after[key] == ("link", content)
        elif name.startswith("../"):
            assert after[key] == before[key]


@pytest.mark.parametrize("args, status, rotated, files, owned", ROTATIONS)
def test_rotate_does_what_lxcomm_peer_does(bases, args, status, rotated, files, owned):
    results = []
    for name, command in (("c++", [program("lxcomm-peer")]), ("python", PYTHON_PEER)):
        base = bases(name)
        folder = prepare(base, files, owned)
        code, out, err = run(command, *[arg.replace("{dir}", folder) for arg in args])
        failure = err.split(b": ", 1)[1] if code == 1 else None
        results.append((code, out.replace(folder.encode(), b"DIR"), failure and failure.replace(folder.encode(),
                                                                                                 b"DIR"),
                        folder_state(base)))
    assert results[1] == results[0]


class WrappedOs:
    """The os module as the command sees it, with some functions stood in for."""

    def __init__(self, **functions):
        self.__dict__.update(functions)

    def __getattr__(self, name):
        return getattr(os, name)


# (the effective user, the folder's owner and group or None when it is not there, the call that fails, the
# calls made in order, the exit status)
ACTING_AS_OWNER = [
    (0, (1234, 4321), None, [("setgroups", []), ("setresgid", 4321, 4321, 4321), ("setresuid", 1234, 1234, 1234)], 0),
    (0, (0, 4321), None, [], 0),
    (0, None, None, [], 0),
    (1000, (1234, 4321), None, [], 0),
    (0, (1234, 4321), "setresuid", [("setgroups", []), ("setresgid", 4321, 4321, 4321)], 1),
    (0, (1234, 4321), "setgroups", [], 1),
]


@pytest.mark.parametrize("user, owner, failing, calls, status", ACTING_AS_OWNER)
def test_rotate_run_as_root_acts_as_the_folders_owner(tmp_path, monkeypatch, capfd, user, owner, failing, calls,
                                                        status):
    from lxcomm import __main__ as command

    folder = str(tmp_path / "channel")
    if owner is not None:
        os.mkdir(folder)
        (tmp_path / "channel" / FROM).write_bytes(OUTGOING)
    made = []

    def owned_stat(path, *args, **options):
        found = os.stat(path, *args, **options)
        if path != folder:
            return found
        fields = list(found)
        fields[stat.ST_UID], fields[stat.ST_GID] = owner
        return os.stat_result(fields)

    def call(name):
        def switch(*args):
            if name == failing:
                raise PermissionError(1, os.strerror(1))
            made.append((name, *args))
        return switch

    monkeypatch.setattr(command, "os", WrappedOs(geteuid=lambda: user, stat=owned_stat,
                                                 **{name: call(name) for name in ("setgroups", "setresgid",
                                                                                 "setresuid")}))
    assert command.main(["rotate", folder, "--file", "from"]) == status
    out, err = capfd.readouterr()
    assert made == calls
    if status:
        assert (out, err) == ("", "lxcomm: cannot act as the owner of %s: %s\n" % (folder, os.strerror(1)))
        assert (tmp_path / "channel" / FROM).read_bytes() == OUTGOING
    else:
        assert err == "" and out == ("rotated {0}/{1} to {0}/{1}.1\n".format(folder, FROM) if owner else "")


# ---- follow --position ----

def rotate_outgoing(folder):
    os.rename(folder / FROM, folder / (FROM + ".1"))
    (folder / FROM).write_bytes(b"7\tstop\tnew\t\r\n")


def rotate_outgoing_twice(folder):
    """Lines appended to the file read, then two rotations by renames, with lines in each new file."""
    with open(folder / FROM, "ab") as f:
        f.write(b"5\tstop\tfive\t\r\n6\tstop\tsix\t\r\n")
    os.rename(folder / FROM, folder / (FROM + ".1"))
    (folder / FROM).write_bytes(b"1\tstop\tbetween\t\r\n")
    os.rename(folder / (FROM + ".1"), folder / (FROM + ".2"))
    os.rename(folder / FROM, folder / (FROM + ".1"))
    (folder / FROM).write_bytes(b"1\tstop\tnewest\t\r\n2\tstop\tlast\t\r\n")


OUTGOING_PRINTED = (b'1\tprogress\tStep one\tdone\n'
                    b'4\tintermediate\tsay "hi" \\\\ \\x01\tC:\\\\dir \\x7f \\u009b2J\\x9b2J\n')
# What a look traces when it turns to a newer rotated file.
ROTATED_TWICE = b"DIR/FromOrinServer.txt: rotated more than once: DIR/FromOrinServer.txt.1 is read first"

# Runs one after another on one folder whose outgoing file holds OUTGOING: (what is done to the folder before
# the run, its arguments after "follow DIR", its exit status, what it prints, the lines it traces that name the
# position file or a turn to a newer rotated file, with DIR for the folder).
POSITION_RUNS = {
    "resumed": [
        (None, ["--from-start", "--timeout", "0"], 0, OUTGOING_PRINTED, []),
        (lambda folder: open(folder / FROM, "ab").write(b"5\tstop\tfive\t\r\n6\tstop\tsix\t\r\n"),
         ["--timeout", "0", "--count", "1"], 0, b"5\tstop\tfive\t\n", []),
        (None, ["--from-start", "--timeout", "0"], 0, b"6\tstop\tsix\t\n", []),
        (None, ["--timeout", "0", "--count", "1"], 2, b"", []),
        (rotate_outgoing, ["--timeout", "0"], 0, b"7\tstop\tnew\t\n", []),
        (lambda folder: (folder / "position").write_bytes(b"not a position\n"), ["--timeout", "0", "--verbose"], 0,
         b"", [b"DIR/position: not a read position; ignored"]),
    ],
    # Stopped, the file rotated twice: each file's unread lines once, in order, the first one stopped inside
    # the oldest, where the position then stays, named under its rotated name.
    "rotated twice while stopped": [
        (None, ["--from-start", "--timeout", "0"], 0, OUTGOING_PRINTED, []),
        (rotate_outgoing_twice, ["--timeout", "0", "--count", "1"], 0, b"5\tstop\tfive\t\n", []),
        (None, ["--timeout", "0", "--verbose"], 0,
         b"6\tstop\tsix\t\n1\tstop\tbetween\t\n1\tstop\tnewest\t\n2\tstop\tlast\t\n", [ROTATED_TWICE]),
        (lambda folder: open(folder / FROM, "ab").write(b"3\tstop\tafter\t\r\n"), ["--timeout", "0"], 0,
         b"3\tstop\tafter\t\n", []),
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
                  if line.startswith(b"lx-trace: ")]
        traced = [line for line in traced if b"position" in line or b"rotated more than once" in line]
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


class TestOutputAfterAStop:
    """follow's output after a stop signal: what was read for the reader still goes out while the reader takes
    it, and once cut short it stays so, so that no position is saved beyond what went out."""

    class Stopped:
        signal = signal.SIGTERM
        first_look = False

        def __init__(self):
            self.wakeup, self._alarm = os.pipe()
            os.write(self._alarm, b"!")  # as the signal leaves it

        def requested(self):
            return True

        def interrupted(self):
            return True

        def deadline_came(self):
            return False

        def left(self):
            return None

        def close(self):
            os.close(self.wakeup)
            os.close(self._alarm)

    @pytest.fixture
    def stopped(self):
        stop = self.Stopped()
        yield stop
        stop.close()

    LINES = b"".join(b"line %d\n" % n for n in range(1, 30000))

    def test_everything_goes_out_to_a_reader_that_reads(self, stopped):
        from lxcomm.__main__ import _Output
        read_end, write_end = os.pipe()
        got = bytearray()

        def reader():
            while True:
                chunk = os.read(read_end, 4096)
                if not chunk:
                    return
                got.extend(chunk)

        thread = threading.Thread(target=reader)
        thread.start()
        try:
            output = _Output(write_end, stopped)
            complete, at = True, 0
            # In batches of whole lines, as looks hand them on.
            while at < len(self.LINES):
                end = self.LINES.find(b"\n", min(at + 1000, len(self.LINES) - 1)) + 1
                complete = output.append(self.LINES[at:end]) and complete
                at = end
            complete = output.flush() and complete
        finally:
            os.close(write_end)
            thread.join()
            os.close(read_end)
        assert complete
        assert bytes(got) == self.LINES

    def test_a_reader_that_takes_nothing_cuts_it_short_for_good(self, stopped):
        from lxcomm.__main__ import _Output
        read_end, write_end = os.pipe()
        try:
            os.set_blocking(write_end, False)
            try:
                while True:
                    os.write(write_end, b"x" * 4096)
            except BlockingIOError:
                pass
            os.set_blocking(write_end, True)
            output = _Output(write_end, stopped, clock=lambda: 0.0)
            output.FINISH_SECONDS = 0.0
            assert not output.append(self.LINES)
            assert not output.append(b"more\n")
            assert not output.flush()
        finally:
            os.close(read_end)
            os.close(write_end)
