"""Message latency across a network file system: one folder served by a private sshd on 127.0.0.1 and mounted
twice with sshfs (tests/e2e/netfs/netfs_share.py), lxcomm-host on mount "a", lxcomm-peer send on mount "b".

Three passes on one share:
  1. host latency: COUNT messages sent one at a time from mount "b", a random gap of 0.2 to 1.2 s after each
     (the seed printed); the latency of a message is the moment the host's line for it reached this program
     (taken in the thread reading the host's output) minus the moment its lxcomm-peer send returned (the send
     appends before it returns, so the figure leaves out the send's own exit: if anything it flatters).
  2. idle host: nothing sent for IDLE seconds; the host's user+system time from /proc/PID/stat, as a share of
     one core; for information, the same for the sshfs process of mount "a".
  3. floor: a bare reader on mount "a" in place of the host, looking every 100 ms (open, statx forcing a
     refresh, read what grew), the same gaps again; run on its own so that its forced refreshes cannot help
     the host's figures.

Targets: host median <= 250 ms, host p99 <= 600 ms, idle host <= 1% of a core. Each target missed is printed
as "MISSED: ..." and the exit status is 1; 0 when all are met; 2 when nothing could be measured here.

    python3 bench/netfs_bench.py BUILD-FOLDER [--count N] [--idle-seconds S] [--seed N]
"""

import argparse
import json
import math
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e", "netfs"))
from netfs_share import PATIENCE, Program, Share, make_run_sshd, remove_run_sshd, unavailable  # noqa: E402

TO = "ToOrinServer.txt"
MEDIAN_TARGET_MS = 250
P99_TARGET_MS = 600
IDLE_TARGET_SHARE = 0.01  # of one core
GAP_LOW, GAP_HIGH = 0.2, 1.2  # seconds after each send
TICKS = os.sysconf("SC_CLK_TCK")

# The floor: a bare reader that every 100 ms opens the file, asks the file system for its size with
# statx(AT_EMPTY_PATH | AT_STATX_FORCE_SYNC) on the new descriptor (forcing a fresh look past any cached
# attributes) and reads what grew; it prints each whole line it read, at once.
FLOOR_READER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.statx.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p]
AT_EMPTY_PATH, AT_STATX_FORCE_SYNC, STATX_SIZE = 0x1000, 0x2000, 0x200
buf = ctypes.create_string_buffer(256)  # struct statx
path, position, rest = sys.argv[1], 0, b""
tick = time.monotonic()
while True:
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        fd = -1
    if fd >= 0:
        try:
            if libc.statx(fd, b"", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, buf) != 0:
                error = ctypes.get_errno()
                raise OSError(error, os.strerror(error), "statx")
            size = int.from_bytes(buf.raw[40:48], sys.byteorder)  # stx_size
            while position < size:
                data = os.pread(fd, size - position, position)
                if not data:
                    break
                position += len(data)
                rest += data
            *whole, rest = rest.split(b"\n")
            if whole:
                sys.stdout.buffer.write(b"".join(line + b"\n" for line in whole))
                sys.stdout.flush()
        finally:
            os.close(fd)
    tick += 0.1
    time.sleep(max(0.0, tick - time.monotonic()))
"""


class Stop(Exception):
    """SIGTERM or SIGHUP: ends the run as Ctrl-C does, through every clean-up."""


def on_signal(number, frame):
    raise Stop(number)


def cpu_seconds(pid):
    """User plus system time of process `pid` (all its threads), in seconds; None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICKS


def sshfs_of(mount_point):
    """The pid of the sshfs process serving `mount_point`, found by its command line; None when none is."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(argv[0]) == b"sshfs" and os.fsencode(mount_point) in argv:
            return int(entry)
    return None


def nearest_rank(sorted_values, percent):
    """The percentile by nearest rank: the smallest value with at least `percent`% of all at or below it."""
    return sorted_values[max(0, math.ceil(percent / 100 * len(sorted_values)) - 1)]


def send_all(peer, folder, gaps, label):
    """Sends one message per gap from `folder`, waiting the gap after each; returns {id: moment it returned}."""
    sent = {}
    for n, gap in enumerate(gaps, 1):
        result = subprocess.run([peer, "send", folder, "progress", "%s %d" % (label, n), "netfs bench"],
                                capture_output=True, timeout=PATIENCE)
        returned = time.monotonic()
        if result.returncode != 0:
            raise RuntimeError("lxcomm-peer send exited %d: %s" % (result.returncode,
                                                                   result.stderr.decode(errors="replace")))
        sent[int(result.stdout)] = returned
        time.sleep(gap)
    return sent


def latencies(program, sent, id_of):
    """Waits (up to PATIENCE) until `program` printed a line for every message sent; returns the latencies in
    ms of those it printed, the Ids it never printed and how many other lines it printed."""
    program.wait_for(lambda lines: len({id_of(line) for line in lines} & set(sent)) >= len(sent))
    with program.changed:
        seen = {}
        for line, arrived in zip(program.lines, program.arrived):
            seen.setdefault(id_of(line), arrived)
    found = sorted((seen[i] - sent[i]) * 1000 for i in sent if i in seen)
    others = len(program.lines) - len(found)  # lines printed twice, or for no message sent
    return found, sorted(i for i in sent if i not in seen), others


def host_id(line):
    return json.loads(line)["id"]


def floor_id(line):
    try:
        return int(line.split(b"\t", 1)[0])
    except ValueError:
        return None  # not a message line


def report(label, values, lost, others, count):
    print("%s: messages sent: %d" % (label, count))
    print("%s: messages not seen %d s after the last send: %d%s" % (label, PATIENCE, len(lost),
                                                                  (" (Ids %s)" % lost[:10]) if lost else ""))
    print("%s: lines seen besides the first one of each message sent: %d" % (label, others))
    if not values:
        return None, None
    median, p90, p99 = statistics.median(values), nearest_rank(values, 90), nearest_rank(values, 99)
    print("%s: median latency: %.0f ms" % (label, median))
    print("%s: p90 latency: %.0f ms" % (label, p90))
    print("%s: p99 latency: %.0f ms" % (label, p99))
    print("%s: max latency: %.0f ms" % (label, values[-1]))
    print("%s: min latency: %.0f ms" % (label, values[0]))
    return median, p99


def measure(share, build, count, idle_seconds, gaps):
    host_path = os.path.join(build, "tools", "lxcomm-host")
    peer = os.path.join(build, "tools", "lxcomm-peer")
    missed = []
    programs = []
    try:
        # 1. Host latency.
        a, b = share.folder("a", "host"), share.folder("b", "host")
        host = Program([host_path, a, "--json", "--timeout", "2e9"])
        programs.append(host)
        time.sleep(1.0)  # let it start and make its first look before anything is sent
        if host.process.poll() is not None:
            raise RuntimeError("lxcomm-host ended at its start: " + host.describe())
        sent = send_all(peer, b, gaps, "message")
        values, lost, others = latencies(host, sent, host_id)
        label = "host (lxcomm-host on mount a, lxcomm-peer send on mount b)"
        median, p99 = report(label, values, lost, others, count)
        print("host: targets: median <= %d ms, p99 <= %d ms (p90, p99 by nearest rank)"
              % (MEDIAN_TARGET_MS, P99_TARGET_MS))
        if lost:
            missed.append("host: %d of %d messages not heard %d s after the last send"
                          % (len(lost), count, PATIENCE))
        if others:
            missed.append("host: %d lines printed besides the first one of each message sent" % others)
        if median is None:
            missed.append("host: no message reached the host")
        else:
            if median > MEDIAN_TARGET_MS:
                missed.append("host: median latency %.0f ms > %d ms" % (median, MEDIAN_TARGET_MS))
            if p99 > P99_TARGET_MS:
                missed.append("host: p99 latency %.0f ms > %d ms" % (p99, P99_TARGET_MS))

        # 2. The idle host, once everything sent has been heard.
        # sshfs only: the ssh it talks through has left it (it daemonized) and cannot be told from mount b's.
        sshfs = sshfs_of(share.mounts["a"])
        watched = [("idle host: lxcomm-host", host.process.pid)]
        if sshfs:
            watched.append(("idle host, for information: sshfs of mount a", sshfs))
        before = [cpu_seconds(pid) for _, pid in watched]
        started = time.monotonic()
        time.sleep(idle_seconds)
        after = [cpu_seconds(pid) for _, pid in watched]
        elapsed = time.monotonic() - started
        print("idle host: nothing sent for %.1f s" % elapsed)
        print("idle host: CPU time counted in ticks of %.0f ms: each share below to within %.2f%% of one core"
              % (1000 / TICKS, 100 / TICKS / elapsed))
        for (name, pid), first, last in zip(watched, before, after):
            if first is None or last is None:
                print("%s: process %d gone, not measured" % (name, pid))
                if pid == host.process.pid:
                    missed.append("idle host: lxcomm-host ended during the idle pass: " + host.describe())
                continue
            share_of_core = (last - first) / elapsed
            print("%s: %.2f%% of one core (%.2f s of CPU)" % (name, 100 * share_of_core, last - first))
            if pid == host.process.pid and share_of_core > IDLE_TARGET_SHARE:
                missed.append("idle host: %.2f%% of one core > %.0f%%" % (100 * share_of_core,
                                                                        100 * IDLE_TARGET_SHARE))
        if not sshfs:
            print("idle host, for information: sshfs of mount a not found, not measured")
        print("idle host: target: <= %.0f%% of one core" % (100 * IDLE_TARGET_SHARE))
        host.process.terminate()
        host.finish(PATIENCE)

        # 3. The floor: a bare reader on mount a, alone, the same gaps again.
        a, b = share.folder("a", "floor"), share.folder("b", "floor")
        reader = Program([sys.executable, "-c", FLOOR_READER, os.path.join(a, TO)])
        programs.append(reader)
        time.sleep(1.0)
        if reader.process.poll() is not None:
            raise RuntimeError("the bare reader ended at its start: " + reader.describe())
        sent = send_all(peer, b, gaps, "floor")
        values, lost, others = latencies(reader, sent, floor_id)
        report("floor (bare forced look every 100 ms, on mount a, no target)", values, lost, others, count)
        if reader.process.poll() is not None:
            print("floor: the bare reader ended: " + reader.describe())
    finally:
        for program in programs:
            program.kill()
    return missed


def main():
    parser = argparse.ArgumentParser(description="Message latency across a network file system (sshfs).")
    parser.add_argument("build", help="the build folder (its tools/lxcomm-host and tools/lxcomm-peer)")
    parser.add_argument("--count", type=int, default=60, help="messages sent per pass (default 60)")
    parser.add_argument("--idle-seconds", type=float, default=10, help="length of the idle pass (default 10)")
    parser.add_argument("--seed", type=int, help="seed of the random gaps (default: a new one, printed)")
    args = parser.parse_args()
    if args.count < 1 or args.idle_seconds <= 0:
        parser.error("--count must be at least 1 and --idle-seconds above 0")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    build = os.path.abspath(args.build)
    reason = unavailable([os.path.join(build, "tools", "lxcomm-host"), os.path.join(build, "tools", "lxcomm-peer")],
                         build)
    if reason:
        print("NOT MEASURED: %s" % reason)
        return 2
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "little")
    rng = random.Random(seed)
    gaps = [rng.uniform(GAP_LOW, GAP_HIGH) for _ in range(args.count)]
    print("seed of the gaps: %d" % seed)
    print("gap after each send: %.1f to %.1f s, uniform; mean of this run's gaps: %.2f s"
          % (GAP_LOW, GAP_HIGH, statistics.mean(gaps)))

    made_run_sshd, root, share, missed, status = False, None, None, [], 0
    try:
        made_run_sshd, reason = make_run_sshd()
        if reason:
            print("NOT MEASURED: %s" % reason)
            return 2
        root = tempfile.mkdtemp(prefix="lx-netfs-bench-")
        share = Share(root)
        if not share.start_sshd():
            print("NOT MEASURED: sshd did not start: %s" % share.sshd.errors.decode(errors="replace").strip())
            return 2
        for name in share.mounts:
            complaint = share.mount(name)
            if complaint:
                print("NOT MEASURED: cannot mount with sshfs here (%s)" % complaint)
                return 2
        print("share: %s served by sshd on 127.0.0.1:%d, mounted at %s (a) and %s (b)"
              % (share.served, share.port, share.mounts["a"], share.mounts["b"]))
        missed = measure(share, build, args.count, args.idle_seconds, gaps)
    except (KeyboardInterrupt, Stop) as interruption:
        number = interruption.args[0] if isinstance(interruption, Stop) else signal.SIGINT
        print("INTERRUPTED (%s): nothing concluded" % signal.Signals(number).name)
        status = 128 + number
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        print("FAILED, nothing concluded: %s" % error)
        status = 1
    finally:
        # Clean-up must finish even when a second Ctrl-C comes.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        if share is not None:
            share.close()
            still = share.still_mounted()
            if still:
                print("still mounted, %s left in place: %s" % (root, still))
                status = status or 1
            else:
                shutil.rmtree(root, ignore_errors=True)
        elif root is not None:
            shutil.rmtree(root, ignore_errors=True)
        remove_run_sshd(made_run_sshd)
        signal.signal(signal.SIGINT, signal.default_int_handler)
    for line in missed:
        print("MISSED: " + line)
    if status:
        return status
    if missed:
        return 1
    print("all targets met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
