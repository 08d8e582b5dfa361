"""The channel across a network file system: one folder served by an sshd of the test's own on 127.0.0.1 and
mounted twice with sshfs, as two machines would mount one share. The host runs on one mount and the peer's
programs on the other, so nothing that one side does reaches the other side's kernel as a local change: no
inotify event, no shared page cache, appends and in-place writes carried out by the server.

Cases: messages from the peer reach the host; what the host posts reaches both followers; a follower goes on
where it stood after its mount is made again; a rotation on the server while host and followers read; a fragment
a dead writer left is marked in place by a send on the other mount and never heard; the server going away and
coming back while a host runs; a post glued onto a fresh fragment from the other mount.

Run by ctest as NetFs.AcrossTwoMountsOfOneShare; LX_TEST_BUILD_DIR names the build. The module is skipped when
this machine cannot mount with sshfs (no /dev/fuse, no sshd or sshfs, a container without FUSE). Every wait is
on what a program prints or on a program ending, each bounded by PATIENCE."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netfs_share import PATIENCE, Program, Share, make_run_sshd, remove_run_sshd, unavailable  # noqa: E402

BUILD = os.environ.get("LX_TEST_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", "build"))
HOST = os.path.join(BUILD, "tools", "lxcomm-host")
PEER = os.path.join(BUILD, "tools", "lxcomm-peer")
TO, FROM = "ToOrinServer.txt", "FromOrinServer.txt"


@pytest.fixture(scope="module")
def share():
    reason = unavailable([HOST, PEER], BUILD)
    if reason:
        pytest.skip(reason)
    made_run_sshd, reason = make_run_sshd()
    if reason:
        pytest.skip(reason)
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
        still = share.still_mounted()
        if not still:
            shutil.rmtree(root, ignore_errors=True)
        remove_run_sshd(made_run_sshd)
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


class PostingHost:
    """A host on a mount that posts each line written to it: one component object, so its Ids keep rising."""

    def __init__(self, folder):
        self.program = Program([HOST, folder, "--timeout", str(4 * PATIENCE)], stdin=True)

    def post(self, *texts):
        self.program.process.stdin.write("".join("message\t%s\tposted\n" % text for text in texts).encode())
        self.program.process.stdin.flush()

    def finish(self):
        self.program.process.stdin.close()
        self.program.kill()


def posted(texts, first_id=1):
    return [b"%d\tmessage\t%s\tposted" % (n, text.encode()) for n, text in enumerate(texts, first_id)]


@pytest.mark.parametrize("follower", sorted(FOLLOWERS))
def test_a_follower_goes_on_where_it_stood_once_its_mount_is_made_again(share, follower):
    """The follower's mount unmounted and mounted again while it runs: another device, a file whose inode
    names nothing for long; its bytes say it is the file read, and the follower prints nothing twice."""
    a, b = share.folder("a", "remount-" + follower), share.folder("b", "remount-" + follower)
    host = PostingHost(a)
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    program = Program(FOLLOWERS[follower](b, 10), env=env)
    try:
        host.post(*("line %d" % n for n in range(1, 6)))
        assert program.wait_for(lambda printed: len(printed) >= 5), program.describe()
        share.unmount("b")
        assert share.mount("b") is None
        host.post(*("line %d" % n for n in range(6, 11)))
        assert program.finish() == 0, program.describe()
    finally:
        program.kill()
        host.finish()
    assert program.lines == posted(["line %d" % n for n in range(1, 11)])


def test_a_rotation_on_the_server_loses_nothing_and_repeats_nothing(share):
    """Both files rotated on the server, the machine that holds them, right after lines that the readers on
    the mounts may not have read yet: the host on one mount and both followers on the other read the rotated
    files to their ends, then the new ones."""
    a, b = share.folder("a", "rotation"), share.folder("b", "rotation")
    served = os.path.join(share.served, "rotation")
    host = Program([HOST, a, "--json", "--count", "20", "--timeout", str(4 * PATIENCE)])
    poster = PostingHost(a)
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    followers = [Program(FOLLOWERS[name](b, 20), env=env) for name in sorted(FOLLOWERS)]
    try:
        for n in range(1, 11):
            send(b, n)
        poster.post(*("line %d" % n for n in range(1, 11)))
        assert host.wait_for(lambda printed: len(printed) >= 10), host.describe()
        for program in followers:
            assert program.wait_for(lambda printed: len(printed) >= 10), program.describe()
        send(b, 11)
        poster.post("line 11")
        assert subprocess.run([PEER, "rotate", served], capture_output=True, timeout=PATIENCE).returncode == 0
        for n in range(12, 21):
            send(b, n)
        poster.post(*("line %d" % n for n in range(12, 21)))
        assert host.finish(4 * PATIENCE + 30) == 0, host.describe()
        for program in followers:
            assert program.finish() == 0, program.describe()
    finally:
        host.kill()
        poster.finish()
        for program in followers:
            program.kill()
    assert [m["id"] for m in heard(host)] == list(range(1, 21))
    for program in followers:
        assert program.lines == posted(["line %d" % n for n in range(1, 21)]), program.describe()


def test_a_post_glued_onto_a_fresh_fragment_from_the_other_mount_arrives_once(share):
    """A fragment just left in FromOrinServer.txt on one mount (its writer may still be at it: not marked before
    the append); the host on the other mount posts. Its line lands glued onto the fragment, at an offset that
    this mount's view of the file does not know yet: the host finds its line by reading the file's end, marks
    the glued line in place and appends its own again, so the followers read the post once and no forged
    message."""
    a, b = share.folder("a", "glued"), share.folder("b", "glued")
    with open(os.path.join(b, FROM), "wb") as f:
        f.write(b"1\tmessage\tfirst\tposted\n9\tmessage\tfrag")
    result = subprocess.run([HOST, a, "--stop-at-eof"], input=b"message\thello\tworld\n", capture_output=True,
                            timeout=PATIENCE)
    assert result.returncode == 0, result.stderr
    with open(os.path.join(share.served, "glued", FROM), "rb") as f:
        content = f.read()
    assert content.startswith(b"1\tmessage\tfirst\tposted\n#\tmessage\tfrag"), content
    assert content.endswith(b"\n1\tmessage\thello\tworld\r\n"), content
    for name in sorted(FOLLOWERS):
        env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
        program = Program(FOLLOWERS[name](b, 2), env=env)
        assert program.finish() == 0, program.describe()
        assert program.lines == [b"1\tmessage\tfirst\tposted", b"1\tmessage\thello\tworld"], program.describe()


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
