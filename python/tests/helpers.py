"""What the lxcomm tests share besides fixtures: the source and build trees, the programs built beside the
package, the tables of cases every implementation is tested by, the message files of a test's project and a
Python process with this package on its path."""

import json
import os
import subprocess
import sys

import pytest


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
