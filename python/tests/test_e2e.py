"""End to end with real processes on real files: the Python host and peer of docs/python.md with each other,
the Python host with lxcomm-peer, and lxcomm.peer with lxcomm-host."""

import os
import re
import subprocess

import pytest

from lxcomm import Message, MessageType, peer
from helpers import SOURCE_DIR, program, run_python

TIMEOUT = 60


# The document that shows the Python examples.
PYTHON_DOCUMENT = os.path.join(SOURCE_DIR, "docs", "python.md")


def documented_examples():
    """The Python host and peer exactly as docs/python.md shows them: its first two Python blocks."""
    with open(PYTHON_DOCUMENT, encoding="utf-8") as f:
        host, peer_script = re.findall(r"```python\n(.*?)```", f.read(), re.S)[:2]
    return host, peer_script


def start_python_host(folder):
    host, _ = documented_examples()
    import lxcomm
    environment = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(lxcomm.__file__))))
    import sys
    return subprocess.Popen([sys.executable, "-c", host, folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=environment)


def finish(process):
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise AssertionError("the host did not end: %s %s" % (out, err))
    assert process.returncode == 0, err
    return out


@pytest.mark.python_sinks
def test_python_host_and_python_peer(folder):
    host = start_python_host(folder)
    _, peer_script = documented_examples()
    result = run_python(peer_script, folder, timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["sent 1", "1 progress hello from Python"]
    assert finish(host).splitlines() == ["stop bye from the peer"]


@pytest.mark.python_sinks
def test_python_host_and_lxcomm_peer(folder):
    host = start_python_host(folder)
    tool = program("lxcomm-peer")
    followed = subprocess.run([tool, "follow", folder, "--from-start", "--count", "1", "--timeout", str(TIMEOUT)],
                              capture_output=True, text=True, timeout=TIMEOUT + 10)
    assert followed.stdout == "1\tprogress\thello\tfrom Python\n"
    sent = subprocess.run([tool, "send", folder, "stop", "\u00fcber \U0001F600", "end"], capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert sent.stdout == "1\n", sent.stderr
    assert finish(host).splitlines() == ["stop \u00fcber \U0001F600 end"]


@pytest.mark.python_sinks
def test_documented_asyncio_host_with_the_peer(folder):
    with open(os.path.join(SOURCE_DIR, "examples", "asyncio_host.py")) as f:
        example = f.read()
    with open(PYTHON_DOCUMENT, encoding="utf-8") as f:
        assert "```python\n" + example + "```\n" in f.read()
    peer.send(folder, "message", "already", "there")
    import lxcomm
    import sys
    environment = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(lxcomm.__file__))))
    host = subprocess.Popen([sys.executable, "-c", example, folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=environment)
    try:
        first = next(peer.follow(folder, from_start=True, timeout=TIMEOUT))
        assert (first.keyword, first.text1, first.text2) == ("progress", "hello", "from asyncio")
        assert host.stdout.readline() == "message already there\n"
        peer.send(folder, "stop", "bye", "now")
    finally:
        output = finish(host)
    assert output.splitlines() == ["stop bye now"]


def test_lxcomm_peer_module_and_lxcomm_host(folder):
    assert peer.send(folder, "progress", "one", "two") == 1
    assert peer.send(folder, MessageType.Custom, "three", "four \U0001F600") == 2
    host = subprocess.run([program("lxcomm-host"), folder, "--stop-at-eof", "--timeout", str(TIMEOUT)],
                          input="message\tfrom\thost\n16\tsecond\tline\n", capture_output=True, text=True,
                          timeout=TIMEOUT + 10)
    assert host.returncode == 0, host.stderr
    assert host.stdout.splitlines() == ["progress\tone\ttwo", "custom\tthree\tfour \U0001F600"]
    assert list(peer.follow(folder, from_start=True, timeout=0)) == [
        Message(1, MessageType.Message, "message", "from", "host"),
        Message(2, MessageType.Message, "message", "second", "line")]


def test_a_host_run_twice_is_followed_through_its_lower_ids(folder):
    def run_host(*lines):
        host = subprocess.run([program("lxcomm-host"), folder, "--stop-at-eof", "--timeout", str(TIMEOUT)],
                              input="".join("message\t%s\t\n" % line for line in lines), capture_output=True,
                              text=True, timeout=TIMEOUT + 10)
        assert host.returncode == 0, host.stderr

    run_host("first a", "first b")
    follower = peer.follow(folder, from_start=True, timeout=TIMEOUT, poll_interval=0)
    first = [next(follower) for _ in range(2)]
    run_host("second a", "second b")  # while the follower holds the last message of its look
    second = [next(follower) for _ in range(2)]
    assert [(m.id, m.text1) for m in first + second] == [(1, "first a"), (2, "first b"), (1, "second a"),
                                                         (2, "second b")]


# A Python host that hears the messages above an Id, with their Ids, until it has COUNT of them or a wait of
# TIMEOUT seconds brings none: folder, Id to resume after, COUNT.
RESUMING_HOST = """
import sys
import lxcomm
folder, after, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
heard = []
with lxcomm.Dispatch(project=folder) as manager:
    manager.Advise(lambda message_id, kind, text1, text2: heard.append((message_id, text1)), after=after, ids=True)
    while len(heard) < count and manager.wait(timeout=%d):
        pass
for message_id, text1 in heard:
    print(message_id, text1)
""" % TIMEOUT


@pytest.mark.python_sinks
def test_a_python_host_resumes_across_rotations_by_lxcomm_peer(folder):
    tool = program("lxcomm-peer")

    def host(after, count):
        result = run_python(RESUMING_HOST, folder, str(after), str(count), timeout=TIMEOUT + 10)
        assert result.returncode == 0, result.stderr
        return [tuple(line.split(" ", 1)) for line in result.stdout.splitlines()]

    def send_with_the_program(text):
        subprocess.run([tool, "send", folder, "progress", text, ""], check=True, capture_output=True, timeout=TIMEOUT)

    for n in (1, 2, 3):
        assert peer.send(folder, "progress", "message %d" % n, "") == n
    assert host(0, 3) == [(str(n), "message %d" % n) for n in (1, 2, 3)]
    # While no host runs, the program rotates twice and both peers send on, numbering above what was there.
    for step in ("rotate", 4, 5, "rotate", 6):
        if step == "rotate":
            subprocess.run([tool, "rotate", folder, "--file", "to"], check=True, capture_output=True, timeout=TIMEOUT)
        elif step == 6:
            assert peer.send(folder, "progress", "message 6", "") == 6
        else:
            send_with_the_program("message %d" % step)
    assert sorted(os.listdir(folder)) == ["ToOrinServer.txt", "ToOrinServer.txt.1", "ToOrinServer.txt.2"]
    assert host(3, 3) == [(str(n), "message %d" % n) for n in (4, 5, 6)]
    # From the start, across all three files, each once.
    assert host(0, 6) == [(str(n), "message %d" % n) for n in range(1, 7)]
