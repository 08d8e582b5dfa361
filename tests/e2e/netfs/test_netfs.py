"""The channel across a network file system: one folder served by an sshd of the test's own on 127.0.0.1 and
mounted twice with sshfs, as two machines would mount one share. The host runs on one mount and the peer's
programs on the other, so nothing that one side does reaches the other side's kernel as a local change: no
inotify event, no shared page cache, appends and in-place writes carried out by the server.

Cases: messages from the peer reach the host; what the host posts reaches both followers; a fragment a dead
writer left is marked in place by a send on the other mount and never heard; the server going away and coming
back while a host runs.

Run by ctest as NetFs.AcrossTwoMountsOfOneShare; LX_TEST_BUILD_DIR names the build. The module is skipped when
this machine cannot mount with sshfs (no /dev/fuse, no sshd or sshfs, a container without FUSE). Every wait is
on what a program prints or on a program ending, each bounded by PATIENCE."""

import getpass
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

BUILD = os.environ.get("LX_TEST_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", "build"))
HOST = os.path.join(BUILD, "tools", "lxcomm-host")
PEER = os.path.join(BUILD, "tools", "lxcomm-peer")
SSHD = "/usr/sbin/sshd"  # sshd wants its absolute path, to run itself again for each connection
PATIENCE = 60  # seconds any one wait may take before the test fails
TO, FROM = "ToOrinServer.txt", "FromOrinServer.txt"


class Program:
    """A running program whose standard output a thread reads into complete lines, and standard error whole."""

    def __init__(self, argv, stdin=False, env=None, **kwargs):
        self.argv = argv
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, **kwargs)
        self.lines = []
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
            if not chunk:
                break
            with self.changed:
                if is_output:
                    rest += chunk
                    *whole, rest = rest.split(b"\n")
                    self.lines.extend(whole)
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

    def folder(self, name, case):
        """The case's folder as seen through mount `name`; made on the server, where it starts empty."""
        os.makedirs(os.path.join(self.served, case), exist_ok=True)
        return os.path.join(self.mounts[name], case)


@pytest.fixture(scope="module")
def share():
    if not (os.access(HOST, os.X_OK) and os.access(PEER, os.X_OK)):
        pytest.skip("the programs are not built in %s" % BUILD)
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse: this machine cannot mount FUSE file systems")
    missing = [tool for tool in ("sshfs", "ssh-keygen") if not shutil.which(tool)]
    if not os.access(SSHD, os.X_OK):
        missing.append(SSHD)
    if not (shutil.which("fusermount3") or shutil.which("fusermount")):
        missing.append("fusermount")
    if missing:
        pytest.skip("not installed: %s (scripts/setup installs them)" % ", ".join(missing))
    # sshd refuses to start without its privilege separation folder, which only a running ssh service makes.
    made_run_sshd = False
    if not os.path.isdir("/run/sshd"):
        try:
            os.makedirs("/run/sshd", mode=0o755)
            made_run_sshd = True
        except OSError as error:
            pytest.skip("sshd needs /run/sshd, which cannot be made here: %s" % error)
    root = tempfile.mkdtemp(prefix="lx-netfs-")
    share = Share(root)
    try:
        if not share.start_sshd():
            pytest.skip("sshd did not start: %s" % share.sshd.errors.decode(errors="replace").strip())
        for name in share.mounts:
            complaint = share.mount(name)
            if complaint:
                pytest.skip("cannot mount with sshfs here (%s)" % complaint)
        yield share
    finally:
        share.close()
        still = [path for path in share.mounts.values() if os.path.ismount(path)]
        if not still:
            shutil.rmtree(root, ignore_errors=True)
        if made_run_sshd:
            try:
                os.rmdir("/run/sshd")
            except OSError:
                pass
        assert not still, "still mounted: %s" % still


def run(*argv, env=None):
    return subprocess.run(argv, check=True, capture_output=True, timeout=PATIENCE, env=env).stdout


def send(folder, n):
    """Sends message n from the peer; it must get Id n."""
    out = run(PEER, "send", folder, "progress", "step %d" % n, "of the peer \u00fc")
    assert out == b"%d\n" % n


def heard(host):
    return [json.loads(line) for line in host.lines]


def test_messages_sent_on_one_mount_reach_a_host_on_the_other(share):
    a, b = share.folder("a", "to-host"), share.folder("b", "to-host")
    host = Program([HOST, a, "--json", "--count", "20", "--timeout", str(PATIENCE)])
    try:
        for n in range(1, 21):
            send(b, n)
        assert host.finish() == 0, host.describe()
    finally:
        host.kill()
    assert [(m["id"], m["keyword"], m["text1"], m["text2"]) for m in heard(host)] == [
        (n, "progress", "step %d" % n, "of the peer \u00fc") for n in range(1, 21)]


FOLLOWERS = {
    "c++": lambda folder, count: [PEER, "follow", folder, "--from-start", "--count", str(count),
                                  "--timeout", str(PATIENCE)],
    "python": lambda folder, count: [sys.executable, "-m", "lxcomm", "follow", folder, "--from-start",
                                     "--count", str(count), "--timeout", str(PATIENCE)],
}


@pytest.mark.parametrize("follower", sorted(FOLLOWERS))
def test_what_a_host_posts_on_one_mount_reaches_a_follower_on_the_other(share, follower):
    """Two hosts one after the other, ten lines each: the first before the follower starts (read from the
    start), the second while it follows; the second host numbers from 1 again, a new run."""
    a, b = share.folder("a", "to-" + follower), share.folder("b", "to-" + follower)
    posts = [("message", "line %d" % n, "run %d" % (n // 10 + 1)) for n in range(20)]

    def post(lines):
        text = "".join("%s\t%s\t%s\n" % line for line in lines)
        result = subprocess.run([HOST, a, "--stop-at-eof"], input=text.encode(), capture_output=True,
                                timeout=PATIENCE)
        assert result.returncode == 0, result.stderr

    post(posts[:10])
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    program = Program(FOLLOWERS[follower](b, len(posts)), env=env)
    try:
        assert program.wait_for(lambda printed: len(printed) >= 10), program.describe()
        post(posts[10:])
        assert program.finish() == 0, program.describe()
    finally:
        program.kill()
    expected = [b"%d\t%s\t%s\t%s" % ((n % 10 + 1,) + tuple(s.encode() for s in line)) for n, line in
                enumerate(posts)]
    assert program.lines == expected


def test_a_dead_fragment_is_marked_in_place_by_a_send_on_the_other_mount(share):
    a, b = share.folder("a", "torn"), share.folder("b", "torn")
    fragment = b"5\tstop\tfrag"
    path = os.path.join(b, TO)
    with open(path, "wb") as f:
        f.write(fragment)
    # Left ten seconds ago: its writer is gone.
    then = time.time() - 10
    os.utime(path, (then, then))
    send(b, 1)
    whole = b"1\tprogress\tstep 1\tof the peer \xc3\xbc\r\n"
    # Read on the server: what the file really holds, whatever either mount caches.
    with open(os.path.join(share.served, "torn", TO), "rb") as f:
        content = f.read()
    assert content.startswith(b"#" + fragment[1:]), content
    assert content.endswith(b"\n" + whole), content
    # Everything between the marked fragment and the new line is unreadable: no line there starts with a digit.
    assert all(not line[:1].isdigit() for line in content[:-len(whole)].split(b"\n")), content

    # A host on the other mount hears the new message, and nothing else.
    result = subprocess.run([HOST, a, "--json", "--count", "1", "--timeout", str(PATIENCE)],
                            capture_output=True, timeout=PATIENCE + 30)
    assert result.returncode == 0, result.stderr
    result = subprocess.run([HOST, a, "--json", "--timeout", "0"], capture_output=True, timeout=PATIENCE)
    assert result.returncode == 0, result.stderr
    assert [json.loads(line) for line in result.stdout.splitlines()] == [
        {"id": 1, "type": 8, "keyword": "progress", "text1": "step 1", "text2": "of the peer \u00fc"}]


def test_a_host_keeps_going_while_the_server_goes_away_and_comes_back(share):
    """sshd and all its connections killed at once, as when the server crashes; both mounts are dead until
    made again. The host on the first mount keeps running and hears what is sent once the server is back.
    Runs last: it leaves the share mounted again for anything after it."""
    a, b = share.folder("a", "server-restart"), share.folder("b", "server-restart")
    host = Program([HOST, a, "--json", "--count", "10", "--timeout", str(4 * PATIENCE)])
    try:
        for n in range(1, 6):
            send(b, n)
        assert host.wait_for(lambda printed: len(printed) >= 5), host.describe()

        share.kill_sshd()
        for name in share.mounts:
            share.unmount(name)
        assert share.start_sshd(), share.sshd.errors
        for name in share.mounts:
            assert share.mount(name) is None
        assert host.process.poll() is None, host.describe()

        for n in range(6, 11):
            send(b, n)
        assert host.finish(4 * PATIENCE + 30) == 0, host.describe()
    finally:
        host.kill()
    assert [(m["id"], m["text1"]) for m in heard(host)] == [(n, "step %d" % n) for n in range(1, 11)]
