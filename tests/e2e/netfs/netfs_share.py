"""A share of one's own for trying the channel across a network file system, with nothing but the standard
library: one folder served by a private sshd on 127.0.0.1 (keys generated in a temporary folder) and mounted
twice with sshfs, at mount points "a" and "b", as two machines would mount one share. Used by test_netfs.py
and by bench/netfs_bench.py.

    reason = unavailable([HOST, PEER], BUILD)      # None when this machine can mount with sshfs
    made, reason = make_run_sshd()                 # sshd's privilege separation folder
    share = Share(tempfile.mkdtemp(prefix="lx-netfs-"))
    ... share.start_sshd(), share.mount("a"), share.mount("b"), share.folder("a", "case") ...
    share.close(); remove_run_sshd(made)
"""

import getpass
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

SSHD = "/usr/sbin/sshd"  # sshd wants its absolute path, to run itself again for each connection
PATIENCE = 60  # seconds any one wait may take
RUN_SSHD = "/run/sshd"


class Program:
    """A running program whose standard output a thread reads into complete lines, and standard error whole.
    arrived[i] is the time.monotonic() at which the reader thread got the end of lines[i]."""

    def __init__(self, argv, stdin=False, env=None, **kwargs):
        self.argv = argv
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, **kwargs)
        self.lines = []
        self.arrived = []
        self.errors = b""
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.process.stdout, True), daemon=True),
                        threading.Thread(target=self._read, args=(self.process.stderr, False), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, is_output):
        rest = b""
        while True:
            chunk = stream.read1(1 << 16)
            now = time.monotonic()
            if not chunk:
                break
            with self.changed:
                if is_output:
                    rest += chunk
                    *whole, rest = rest.split(b"\n")
                    self.lines.extend(whole)
                    self.arrived.extend([now] * len(whole))
                else:
                    self.errors += chunk
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, predicate, patience=PATIENCE):
        """Waits until the lines printed so far satisfy `predicate`; false when they did not in time, or the
        program ended without."""
        deadline = time.monotonic() + patience
        with self.changed:
            while not predicate(self.lines):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not self.readers[0].is_alive():
                    return predicate(self.lines)
                self.changed.wait(min(remaining, 1.0))
            return True

    def wait_for_error(self, text, patience=PATIENCE):
        deadline = time.monotonic() + patience
        with self.changed:
            while text not in self.errors:
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not self.readers[1].is_alive():
                    return text in self.errors
                self.changed.wait(min(remaining, 1.0))
            return True

    def finish(self, patience=PATIENCE + 30):
        """Waits for the program to end by itself; returns its status."""
        if self.process.stdin:
            self.process.stdin.close()
        try:
            self.process.wait(patience)
        finally:
            self.kill()
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for reader in self.readers:
            reader.join(PATIENCE)

    def describe(self):
        return "%s: status %s, stderr %r" % (os.path.basename(self.argv[0]), self.process.poll(), self.errors)


def descendants(pid):
    """The processes below `pid`, deepest last: sshd's per-connection children run in sessions of their own."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unavailable(programs, build):
    """Why a share cannot be made here and `programs` run on it, or None when it can: a program not built in
    `build`, no /dev/fuse, or a tool not installed. /run/sshd is left to make_run_sshd."""
    if not all(os.access(program, os.X_OK) for program in programs):
        return "the programs are not built in %s" % build
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse: this machine cannot mount FUSE file systems"
    missing = [tool for tool in ("sshfs", "ssh-keygen") if not shutil.which(tool)]
    if not os.access(SSHD, os.X_OK):
        missing.append(SSHD)
    if not (shutil.which("fusermount3") or shutil.which("fusermount")):
        missing.append("fusermount")
    if missing:
        return "not installed: %s (scripts/setup installs them)" % ", ".join(missing)
    return None


def make_run_sshd():
    """Makes sshd's privilege separation folder, which only a running ssh service makes and without which sshd
    refuses to start. Returns (made, reason): made when this call made it (remove_run_sshd removes it then),
    reason when it is missing and cannot be made, else None."""
    if os.path.isdir(RUN_SSHD):
        return False, None
    try:
        os.makedirs(RUN_SSHD, mode=0o755)
    except OSError as error:
        return False, "sshd needs /run/sshd, which cannot be made here: %s" % error
    return True, None


def remove_run_sshd(made):
    if made:
        try:
            os.rmdir(RUN_SSHD)
        except OSError:
            pass


class Share:
    """A folder served by a private sshd and mounted at two mount points, "a" and "b"."""

    def __init__(self, root):
        self.root = root
        self.served = os.path.join(root, "served")
        os.mkdir(self.served)
        self.mounts = {name: os.path.join(root, name) for name in ("a", "b")}
        for path in self.mounts.values():
            os.mkdir(path)
        self.host_key = os.path.join(root, "host_key")
        self.client_key = os.path.join(root, "client_key")
        for key in (self.host_key, self.client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "lx-netfs", "-f", key],
                           check=True, capture_output=True, timeout=PATIENCE)
        shutil.copy(self.client_key + ".pub", os.path.join(root, "authorized_keys"))
        self.port = free_port()
        self.config = os.path.join(root, "sshd_config")
        with open(self.config, "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1",
                "Port %d" % self.port,
                "HostKey %s" % self.host_key,
                "AuthorizedKeysFile %s" % os.path.join(root, "authorized_keys"),
                "PidFile %s" % os.path.join(root, "sshd.pid"),
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "UsePAM no",
                # The temporary folder is not laid out as a home folder would be.
                "StrictModes no",
                "PermitRootLogin prohibit-password",
                "Subsystem sftp internal-sftp",
                ""]))
        self.sshd = None
        self.mounted = set()

    def start_sshd(self):
        """Starts sshd and waits until it listens; false (its log kept in self.sshd.errors) when it did not."""
        self.sshd = Program([SSHD, "-D", "-e", "-f", self.config], start_new_session=True)
        return self.sshd.wait_for_error(b"Server listening on 127.0.0.1 port %d" % self.port)

    def kill_sshd(self):
        """Ends sshd and every connection it serves at once, as a crashed or rebooted server would."""
        if self.sshd is None:
            return
        pid = self.sshd.process.pid
        for child in [pid] + descendants(pid):
            try:
                os.kill(child, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.sshd.kill()
        self.sshd = None

    def mount(self, name):
        """Mounts the share at mount point `name`; sshfs returns once the mount is made. Returns sshfs's
        complaint, or None when mounted."""
        result = subprocess.run(
            ["sshfs", "%s@127.0.0.1:%s" % (getpass.getuser(), self.served), self.mounts[name], "-o",
             "IdentityFile=%s,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,port=%d,BatchMode=yes,"
             "ConnectTimeout=10" % (self.client_key, self.port)],
            capture_output=True, timeout=PATIENCE)
        if result.returncode != 0 or not os.path.ismount(self.mounts[name]):
            return "sshfs exited %d: %s" % (result.returncode, result.stderr.decode(errors="replace").strip())
        self.mounted.add(name)
        return None

    def unmount(self, name):
        """Unmounts `name`; lazily when a program still holds a file there, so that teardown never blocks."""
        path = self.mounts[name]
        tool = shutil.which("fusermount3") or shutil.which("fusermount")
        for argv in ([tool, "-u", path], [tool, "-u", "-z", path], ["umount", "-l", path]):
            if argv[0] and subprocess.run(argv, capture_output=True, timeout=PATIENCE).returncode == 0:
                break
        self.mounted.discard(name)

    def close(self):
        for name in list(self.mounted):
            self.unmount(name)
        self.kill_sshd()

    def still_mounted(self):
        return [path for path in self.mounts.values() if os.path.ismount(path)]

    def folder(self, name, case):
        """The case's folder as seen through mount `name`; made on the server, where it starts empty."""
        os.makedirs(os.path.join(self.served, case), exist_ok=True)
        return os.path.join(self.mounts[name], case)
