"""Fixtures of the lxcomm tests: a temporary folder per test, the platform clock set by the test, a manager
connected to a project in the folder, and the programs built beside the package."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

def pytest_configure(config):
    config.addinivalue_line("markers", "python_sinks: hands Python-made event sinks to the component")


def pytest_collection_modifyitems(config, items):
    # A sanitizer build checks the dynamic C++ type of every object it calls a method on, which an object
    # made by ctypes does not have: those calls cannot run there.
    if not os.environ.get("LX_SANITIZED"):
        return
    skip = pytest.mark.skip(reason="the sanitizer build's type check cannot inspect objects made outside C++")
    for item in items:
        if "python_sinks" in item.keywords:
            item.add_marker(skip)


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


@pytest.fixture
def folder():
    """A fresh folder, removed with everything in it when the test ends."""
    path = tempfile.mkdtemp(prefix="lxcomm-test-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


class Clock:
    """The platform's calendar clock, moved only by the test."""

    def __init__(self, now):
        self.now = now

    def advance(self, seconds=1.0):
        self.now += seconds


@pytest.fixture
def clock():
    from lxcomm import _com
    state = Clock(1_700_000_000.25)
    callback = _com.ClockFunction(lambda: state.now)
    _com.LXSetClock(callback)
    try:
        yield state
    finally:
        _com.LXSetClock(_com.ClockFunction())


@pytest.fixture
def module_path():
    from lxcomm import _com
    return _com.module_path()


@pytest.fixture
def manager(folder, clock, module_path):
    import lxcomm
    with lxcomm.Dispatch(module_path, project=folder) as created:
        yield created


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
