"""What the lxcomm tests share besides fixtures: the source and build trees, the programs built beside the
package, the tables of cases every implementation is tested by, the message types both halves take and
refuse, the message files of a test's project and a
Python process with this package on its path."""

import json
import os
import subprocess
import sys

import pytest

from lxcomm import MessageType


SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def build_dir():
    """The build tree whose package is under test (set by the test registration, else found from it)."""
    configured = os.environ.get("LX_TEST_BUILD_DIR")
    if configured:
        return configured
    import lxcomm
    return os.path.abspath(os.path.join(os.path.dirname(lxcomm.__file__), "..", ".."))


def program(name):
    path = os.path.join(build_dir(), "tools", name)
    if not os.access(path, os.X_OK):
        pytest.skip("%s is not built" % path)
    return path


def inotify_instance_to_be_had():
    """Whether this process can have an inotify instance: not where the per-user limit is used up. What inotify
    does is then not there to test (the waiters serve by the timer instead)."""
    from lxcomm import _watch
    fd = _watch._library().inotify_init1(_watch.IN_CLOEXEC)
    if fd < 0:
        return False
    os.close(fd)
    return True


def case_table(name):
    """One of the tables of cases under tests/cases that the C++ tests read as well."""
    with open(os.path.join(SOURCE_DIR, "tests", "cases", name), encoding="utf-8") as f:
        return json.load(f)


def case_bytes(text):
    """The bytes a string of the tables stands for: one character a byte."""
    return text.encode("latin-1")


def case_line(line):
    """A line of the tables as bytes: a string, or a list of [piece, times] joined."""
    if isinstance(line, str):
        return case_bytes(line)
    return b"".join(case_bytes(piece) * times for piece, times in line)


# A message type as WriteMessage and lxcomm.peer.send take it, by one rule: each value taken with the type it
# names, and the values refused with TypeError before anything is written or an Id is used up. Numbers without
# a keyword, bools, floats and numbers in a str (what a command line gives) are among the refused ones.
MESSAGE_TYPES_TAKEN = [(kind.keyword, kind) for kind in MessageType] + [
    (MessageType.Custom, MessageType.Custom), (8, MessageType.Progress), (16, MessageType.Message)]
MESSAGE_TYPES_REFUSED = [99, 0, 3, 32, -1, 2**40, 2**64, True, False, 4.5, 4.0, "4", "8", "Stop", "STOP",
                         " stop", "bogus", "", None, b"stop", [8]]


def incoming(folder, *lines):
    """Appends raw lines (str, without line ends) to the file the component reads."""
    with open(os.path.join(folder, "ToOrinServer.txt"), "ab") as f:
        for line in lines:
            f.write(line.encode("utf-8") + b"\r\n")


def outgoing(folder):
    """The lines the component wrote, as text without line ends."""
    path = os.path.join(folder, "FromOrinServer.txt")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    assert data == b"" or data.endswith(b"\r\n")
    return [line.decode("utf-8") for line in data.split(b"\r\n")[:-1]]


def run_python(code, *args, stdin=None, timeout=60, env=None):
    """Runs a Python script in a new process with this package on its path; gives the completed process."""
    environment = dict(os.environ, **(env or {}))
    import lxcomm
    environment["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(lxcomm.__file__)))
    return subprocess.run([sys.executable, "-c", code, *args], input=stdin, capture_output=True, text=True,
                          timeout=timeout, env=environment)
