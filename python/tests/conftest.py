"""Fixtures of the lxcomm tests: a temporary folder per test, the platform clock set by the test and a manager
connected to a project in the folder. The helpers the tests import are in helpers.py."""

import os
import shutil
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
    from lxcomm import _libraries
    return _libraries.module_path()


@pytest.fixture
def manager(folder, clock, module_path):
    import lxcomm
    with lxcomm.Dispatch(module_path, project=folder) as created:
        yield created
