"""The installed copy: cmake --install puts the package where Debian's python3 looks under the prefix, and
it finds the platform library and the component module of its own installation."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

from conftest import build_dir


def test_installed_package_runs_the_installed_component(folder):
    if not os.path.exists(os.path.join(build_dir(), "cmake_install.cmake")):
        pytest.skip("no build tree to install from")
    prefix = os.path.join(folder, "prefix")
    subprocess.run(["cmake", "--install", build_dir(), "--prefix", prefix], check=True, capture_output=True)
    packages = glob.glob(os.path.join(prefix, "lib", "python3*", "dist-packages", "lxcomm"))
    assert len(packages) == 1, packages
    # Nothing of the build tree may be reachable: the installed copy stands alone.
    environment = {key: value for key, value in os.environ.items() if not key.startswith(("LX_", "PYTHON"))}
    environment["PYTHONPATH"] = os.path.dirname(packages[0])
    project = os.path.join(folder, "project")
    os.mkdir(project)
    script = (
        "import lxcomm, lxcomm._com as c\n"
        "with lxcomm.Dispatch(project=%r) as m:\n"
        "    m.WriteMessage(4, 'installed', 'copy')\n"
        "print(c.platform._name)\n"
        "print(c.module_path())\n" % project)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=environment,
                            cwd=folder, timeout=60)
    assert result.returncode == 0, result.stderr
    platform_library, module = result.stdout.split()
    assert os.path.realpath(platform_library).startswith(os.path.realpath(prefix))
    assert os.path.realpath(module).startswith(os.path.realpath(prefix))
    with open(os.path.join(project, "FromOrinServer.txt"), "rb") as f:
        assert f.read() == b"1\tstop\tinstalled\tcopy\r\n"
    shutil.rmtree(prefix)
