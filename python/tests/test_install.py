"""The installed copies: cmake --install puts the package where Debian's python3 looks under the prefix, and
it finds the platform library and the component module of its own installation; pip installs it without a
recorded location, and it then finds an installation under LX_PREFIX or says how to get one."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from helpers import SOURCE_DIR, build_dir

# Debian's python3 sees Debian's pip and setuptools, which build the package offline.
DEBIAN_PYTHON = "/usr/bin/python3"


def _standalone_environment(**settings):
    """The environment less everything that leads to the build tree."""
    environment = {key: value for key, value in os.environ.items() if not key.startswith(("LX_", "PYTHON"))}
    environment.update(settings)
    return environment


@pytest.fixture(scope="module")
def scratch():
    path = tempfile.mkdtemp(prefix="lxcomm-install-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def prefix(scratch):
    """The build installed by cmake --install under a prefix of its own."""
    if not os.path.exists(os.path.join(build_dir(), "cmake_install.cmake")):
        pytest.skip("no build tree to install from")
    path = os.path.join(scratch, "prefix")
    subprocess.run(["cmake", "--install", build_dir(), "--prefix", path], check=True, capture_output=True)
    return path


@pytest.fixture(scope="module")
def venv(scratch):
    """A fresh virtual environment into which pip installed the package from its source folder, offline."""
    checked = subprocess.run([DEBIAN_PYTHON, "-c", "import importlib.util as u, sys\n"
                              "sys.exit(not all(u.find_spec(m) for m in ('venv', 'pip', 'setuptools')))"],
                             capture_output=True)
    if checked.returncode != 0:
        pytest.skip("Debian's python3-venv, python3-pip and python3-setuptools are needed (scripts/setup)")
    path = os.path.join(scratch, "venv")
    subprocess.run([DEBIAN_PYTHON, "-m", "venv", "--without-pip", "--system-site-packages", path], check=True)
    # A copy of the source folder, so that building leaves nothing in the work tree.
    source = os.path.join(scratch, "source")
    shutil.copytree(os.path.join(SOURCE_DIR, "python"), source, ignore=shutil.ignore_patterns("tests", "__pycache__"))
    python = os.path.join(path, "bin", "python")
    installed = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-cache-dir",
                                source], capture_output=True, text=True, env=_standalone_environment(), cwd=scratch)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return python


def _project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(\S+ VERSION (\S+)", f.read()).group(1)


def _project(scratch, name):
    path = os.path.join(scratch, name)
    os.mkdir(path)
    return path


def test_cmake_installed_package_runs_the_installed_component(scratch, prefix):
    packages = glob.glob(os.path.join(prefix, "lib", "python3*", "dist-packages", "lxcomm"))
    assert len(packages) == 1, packages
    project = _project(scratch, "cmake-project")
    script = (
        "import lxcomm, lxcomm._libraries as c\n"
        "with lxcomm.Dispatch(project=%r) as m:\n"
        "    m.WriteMessage(4, 'installed', 'copy')\n"
        "print(c.platform_library_path())\n"
        "print(c.module_path())\n" % project)
    # Nothing of the build tree may be reachable: the installed copy stands alone.
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=scratch, timeout=60,
                            env=_standalone_environment(PYTHONPATH=os.path.dirname(packages[0])))
    assert result.returncode == 0, result.stderr
    platform_library, module = result.stdout.split()
    assert os.path.realpath(platform_library).startswith(os.path.realpath(prefix))
    assert os.path.realpath(module).startswith(os.path.realpath(prefix))
    with open(os.path.join(project, "FromOrinServer.txt"), "rb") as f:
        assert f.read() == b"1\tstop\tinstalled\tcopy\r\n"


def test_pip_installed_package_finds_the_installation_under_lx_prefix(scratch, prefix, venv):
    project = _project(scratch, "pip-project")
    script = (
        "import importlib.metadata, importlib.util, lxcomm, lxcomm._libraries as c\n"
        "assert importlib.util.find_spec('lxcomm._location') is None\n"
        "with lxcomm.Dispatch(project=%r) as m:\n"
        "    m.WriteMessage(8, 'pip', 'copy')\n"
        "print(lxcomm.__file__)\n"
        "print(lxcomm.__version__)\n"
        "print(importlib.metadata.version('lxcomm'))\n"
        "print(c.platform_library_path())\n"
        "print(c.module_path())\n" % project)
    result = subprocess.run([venv, "-c", script], capture_output=True, text=True, cwd=scratch, timeout=60,
                            env=_standalone_environment(LX_PREFIX=prefix))
    assert result.returncode == 0, result.stderr
    package, version, metadata_version, platform_library, module = result.stdout.split()
    assert package.startswith(os.path.dirname(os.path.dirname(venv)))
    assert version == metadata_version == _project_version()
    assert platform_library.startswith(os.path.realpath(prefix))
    assert module.startswith(os.path.realpath(prefix))
    with open(os.path.join(project, "FromOrinServer.txt"), "rb") as f:
        assert f.read() == b"1\tprogress\tpip\tcopy\r\n"


@pytest.mark.parametrize("installer", ["prefix", "venv"], ids=["cmake --install", "pip"])
def test_installed_copies_tell_type_checkers_they_carry_annotations(request, installer):
    # A type checker takes an installed package's annotations only when py.typed lies beside its modules.
    if installer == "prefix":
        prefix = request.getfixturevalue("prefix")
        packages = glob.glob(os.path.join(prefix, "lib", "python3*", "dist-packages", "lxcomm"))
    else:
        found = subprocess.run([request.getfixturevalue("venv"), "-c", "import lxcomm; print(lxcomm.__file__)"],
                               capture_output=True, text=True, timeout=60, env=_standalone_environment())
        assert found.returncode == 0, found.stderr
        packages = [os.path.dirname(found.stdout.strip())]
    assert len(packages) == 1, packages
    assert os.path.isfile(os.path.join(packages[0], "py.typed")), os.listdir(packages[0])


def test_pip_installed_package_without_an_installation_says_what_to_do(scratch, venv):
    import ctypes.util
    if ctypes.util.find_library("lxplatform"):
        pytest.skip("this machine has a system installation of the platform library")
    empty = _project(scratch, "empty-prefix")
    result = subprocess.run([venv, "-c", "import lxcomm; lxcomm.Dispatch"], capture_output=True, text=True,
                            cwd=scratch, timeout=60, env=_standalone_environment(LX_PREFIX=empty))
    assert result.returncode == 1
    error = result.stderr.strip().splitlines()[-1]
    assert error.startswith("ImportError: lxcomm cannot find its platform library liblxplatform.so.1"), error
    assert os.path.join(empty, "lib", "liblxplatform.so.1") in error
    assert "install the library package" in error and "set LX_PREFIX" in error


def test_pip_installed_command_line_sends(scratch, venv):
    # The peer side needs no library: no LX_PREFIX.
    project = _project(scratch, "pip-send")
    result = subprocess.run([venv, "-m", "lxcomm", "send", project, "stop", "from", "pip"], capture_output=True,
                            text=True, cwd=scratch, timeout=60, env=_standalone_environment())
    assert (result.returncode, result.stdout, result.stderr) == (0, "1\n", "")
    with open(os.path.join(project, "ToOrinServer.txt"), "rb") as f:
        assert f.read() == b"1\tstop\tfrom\tpip\r\n"
