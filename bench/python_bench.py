"""Python client figures, each against the fastest plain way of doing the same work, printed as ratios in one
run with their targets:

1. a backlog of 100,000 messages delivered by the component to a Python handler (Advise on a fresh object
   replays the whole incoming file) against Python reading the same file at once, splitting it into lines
   and each line into its fields, and handing the handler the same values (the type as a MessageType, both
   texts as str) (target: at most 2.5 times as long);
2. one call by name (ProcessIncomingMessages when no read is due) against the same method called through
   the interface's table with ctypes, the slot taken from lxcomm's own interface lists, which is all a call
   costs once the name, the arguments and the result are left out (target: at most 5 times as long); one
   os.stat call is shown beside them, for scale;
3. lxcomm.peer.follow(dir, from_start=True, timeout=0) over a FromOrinServer.txt of 100,000 lines against
   Python reading that file at once and splitting each line into (id, keyword, text1, text2), the Id as an
   int and the texts decoded (target: at most 3 times as long).

A figure that misses its target is named on a line "MISSED: ...", and the run exits with status 1.

Run it with the build's package on the path: cmake --build build --target python-bench.
"""

import os
import shutil
import sys
import tempfile
import time

import lxcomm
from lxcomm import MessageType, peer
from lxcomm._interfaces import ILXCommunicationManager

BACKLOG = 100_000
LINES = 100_000
CALLS = 20_000
ROUNDS = 5

BACKLOG_TARGET = 2.5
CALL_TARGET = 5.0
FOLLOW_TARGET = 3.0


def best_of(rounds, run):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def write_messages(path, count):
    kinds = list(MessageType)
    with open(path, "wb") as f:
        f.write(b"".join(peer.format_line(n, kinds[n % 5], "message %d" % n,
                                          "payload %d \u00fc%s" % (n, "x" * (n % 40)))
                         for n in range(1, count + 1)))


_KINDS = {kind.keyword: kind for kind in MessageType}


def plain_lines(path):
    """The file's lines as text, the fastest way Python has: one read, one decode, one split at the line ends,
    which are all CR LF in the files written here (format_line)."""
    with open(path, "rb") as f:
        data = f.read()
    lines = data.decode("utf-8", "replace").split("\r\n")
    lines.pop()  # what follows the last line end: nothing
    return lines


def backlog(folder, missed):
    path = os.path.join(folder, "ToOrinServer.txt")
    write_messages(path, BACKLOG)
    received = [0]

    def handler(kind, text1, text2):
        received[0] += 1

    def python_reading():
        kinds = _KINDS
        for line in plain_lines(path):
            _, keyword, text1, text2 = line.split("\t")
            handler(kinds[keyword], text1, text2)

    def component_delivery():
        with lxcomm.Dispatch(project=folder) as manager:
            manager.Advise(handler)

    component = best_of(ROUNDS, component_delivery)
    assert received[0] == ROUNDS * BACKLOG, received[0]
    received[0] = 0
    python = best_of(ROUNDS, python_reading)
    assert received[0] == ROUNDS * BACKLOG, received[0]
    ratio = component / python
    print("backlog of %d messages to a Python handler: component %.3f s, Python reading and splitting (floor)"
          " %.3f s, ratio %.2f (target at most %g)" % (BACKLOG, component, python, ratio, BACKLOG_TARGET))
    if ratio > BACKLOG_TARGET:
        missed.append("backlog ratio %.2f above %g" % (ratio, BACKLOG_TARGET))
    return path


def calls(folder, path, missed):
    with lxcomm.Dispatch(project=folder) as manager:
        poll = manager.ProcessIncomingMessages
        poll()  # the first read takes the backlog in; later calls within the second read nothing
        # The same method through the interface's table: the object's ILXCommunicationManager and the slot
        # lxcomm's interface list gives it.
        with manager._dispatch.query(ILXCommunicationManager) as interface:
            direct_function, this = interface.function("ProcessIncomingMessages"), interface.value

            def calls_by_name():
                for _ in range(CALLS):
                    poll()

            def direct_calls():
                for _ in range(CALLS):
                    direct_function(this)

            def stats():
                for _ in range(CALLS):
                    os.stat(path)

            assert direct_function(this) == 0
            by_name = best_of(ROUNDS, calls_by_name) / CALLS
            direct = best_of(ROUNDS, direct_calls) / CALLS
            stat = best_of(ROUNDS, stats) / CALLS
    ratio = by_name / direct
    print("one call by name %.2f us, the same method through its table slot (floor) %.2f us, ratio %.2f"
          " (target at most %g); one os.stat %.2f us, for scale"
          % (by_name * 1e6, direct * 1e6, ratio, CALL_TARGET, stat * 1e6))
    if ratio > CALL_TARGET:
        missed.append("call by name ratio %.2f above %g" % (ratio, CALL_TARGET))


def following(folder, missed):
    outgoing = os.path.join(folder, peer.OUTGOING_NAME)
    write_messages(outgoing, LINES)
    seen = [0]

    def follow():
        count = 0
        for _ in peer.follow(folder, from_start=True, timeout=0):
            count += 1
        seen[0] = count

    def python_reading():
        messages = []
        append = messages.append
        for line in plain_lines(outgoing):
            message_id, keyword, text1, text2 = line.split("\t")
            append((int(message_id), keyword, text1, text2))
        seen[0] = len(messages)

    followed = best_of(ROUNDS, follow)
    assert seen[0] == LINES, seen[0]
    seen[0] = 0
    python = best_of(ROUNDS, python_reading)
    assert seen[0] == LINES, seen[0]
    ratio = followed / python
    print("peer.follow over %d lines: %.3f s, Python reading and splitting (floor) %.3f s, ratio %.2f"
          " (target at most %g)" % (LINES, followed, python, ratio, FOLLOW_TARGET))
    if ratio > FOLLOW_TARGET:
        missed.append("peer.follow ratio %.2f above %g" % (ratio, FOLLOW_TARGET))


def main():
    missed = []
    folder = tempfile.mkdtemp(prefix="lxcomm-bench-")
    try:
        path = backlog(folder, missed)
        calls(folder, path, missed)
        following(folder, missed)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for what in missed:
        print("MISSED: " + what)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
