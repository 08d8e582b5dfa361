"""A scratch copy of this machine, for commands that must run exactly as a user types them: as root, in
the source tree, with `build/` the tree under test, `/tmp` and the home folder empty, free to install
packages and to write anywhere, leaving nothing behind.

Each run happens in a mount namespace and a PID namespace of its own, chrooted into overlays: of the root
file system, of the source tree and of the build tree, whose changes land in this scratch's own folder. Runs
of one scratch see each other's changes; the real system sees none. When a run ends, every process it
started ends with it. Needs root, overlayfs and unshare(1); `available()` tells."""

import os
import shutil
import subprocess
import tempfile

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Mounts the overlays and the system's own file systems under $root, then runs the script as a login-less
# root shell would, in the source tree. Arguments: scratch folder, source tree, build tree, script.
_ENTER = r"""
set -eu
scratch=$1 source=$2 build=$3
root=$scratch/root
layer() {  # layer NAME LOWER MOUNTPOINT: an overlay whose changes go to $scratch/NAME
  mkdir -p "$scratch/$1/upper" "$scratch/$1/work" "$3"
  mount -t overlay overlay -o "lowerdir=$2,upperdir=$scratch/$1/upper,workdir=$scratch/$1/work" "$3"
}
layer system / "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount --bind "$scratch/tmp" "$root/tmp"
mount --bind "$scratch/home" "$root/root"
layer source "$source" "$root$source"
layer build "$build" "$root$build"
if [ "$build" != "$source/build" ]; then
  mkdir -p "$root$source/build"
  mount --bind "$root$build" "$root$source/build"
fi
shift 3
exec chroot "$root" /usr/bin/env -i "$@"
"""


def available():
    """None when scratch systems can be made here, else why not."""
    if os.geteuid() != 0:
        return "a scratch copy of the system needs root"
    if not shutil.which("unshare"):
        return "a scratch copy of the system needs unshare (util-linux)"
    with open("/proc/filesystems") as f:
        if "overlay" not in f.read():
            return "a scratch copy of the system needs overlayfs"
    return None


class Scratch:
    """One scratch system over `source` (the source tree) and `build` (the build tree under test)."""

    def __init__(self, source, build, environment=None):
        self.source = os.path.realpath(source)
        self.build = os.path.realpath(build)
        self.environment = {"HOME": "/root", "USER": "root", "LOGNAME": "root", "SHELL": "/bin/bash",
                            "PATH": PATH, "LANG": "C.UTF-8"}
        self.environment.update(environment or {})
        self.folder = tempfile.mkdtemp(prefix="lx-scratch-")
        for name, mode in (("root", 0o755), ("tmp", 0o1777), ("home", 0o700)):
            os.mkdir(os.path.join(self.folder, name))
            os.chmod(os.path.join(self.folder, name), mode)

    def run(self, script, timeout, input=None):
        """Runs `script` with bash -e -o pipefail in the source tree, with `input` (text) or nothing on its
        standard input; gives the CompletedProcess, its output as text."""
        variables = ["%s=%s" % item for item in sorted(self.environment.items())]
        command = ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private", "--",
                   "/bin/sh", "-c", _ENTER, "enter", self.folder, self.source, self.build,
                   *variables, "/bin/bash", "-e", "-o", "pipefail", "-c", 'cd "$1" && shift && eval "$1"',
                   "bash", self.source, script]
        return subprocess.run(command, input=input, stdin=None if input is not None else subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace", timeout=timeout)

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
