"""Python client figures, printed as ratios in one run:

1. a backlog of 100,000 messages delivered by the component to a Python handler (Advise on a fresh object
   replays the whole incoming file) against Python reading the same file itself, splitting each line into
   its fields and handing them to the same handler (target: at most 8 times as long);
2. one call by name from Python (ProcessIncomingMessages when no read is due) against one os.stat call,
   for scale.

Run it with the build's package on the path: cmake --build build --target python-bench.
"""

import os
import shutil
import sys
import tempfile
import time

import lxcomm
from lxcomm import MessageType, peer

BACKLOG = 100_000
CALLS = 20_000
ROUNDS = 3


def best_of(rounds, run):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def write_backlog(path):
    kinds = list(MessageType)
    with open(path, "wb") as f:
        for n in range(1, BACKLOG + 1):
            f.write(peer.format_line(n, kinds[n % 5], "message %d" % n, "payload %d \u00fc%s" % (n, "x" * (n % 40))))


def main():
    folder = tempfile.mkdtemp(prefix="lxcomm-bench-")
    try:
        path = os.path.join(folder, "ToOrinServer.txt")
        write_backlog(path)
        received = [0]

        def handler(kind, text1, text2):
            received[0] += 1

        def python_reading():
            with open(path, encoding="utf-8", newline="") as f:
                for line in f:
                    fields = line.rstrip("\r\n").split("\t")
                    handler(fields[1], fields[2], fields[3])

        def component_delivery():
            with lxcomm.Dispatch(project=folder) as manager:
                manager.Advise(handler)

        received[0] = 0
        component = best_of(ROUNDS, component_delivery)
        assert received[0] == ROUNDS * BACKLOG, received[0]
        python = best_of(ROUNDS, python_reading)

        with lxcomm.Dispatch(project=folder) as manager:
            poll = manager.ProcessIncomingMessages
            poll()  # the first read takes the backlog in; later calls within the second read nothing

            def calls_by_name():
                for _ in range(CALLS):
                    poll()

            def stats():
                for _ in range(CALLS):
                    os.stat(path)

            by_name = best_of(ROUNDS, calls_by_name) / CALLS
            stat = best_of(ROUNDS, stats) / CALLS

        print("backlog of %d messages to a Python handler: component %.3f s, Python reading and splitting %.3f s,"
              " ratio %.2f (target at most 8)" % (BACKLOG, component, python, component / python))
        print("one call by name %.2f us, one os.stat %.2f us, ratio %.2f"
              % (by_name * 1e6, stat * 1e6, by_name / stat))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
