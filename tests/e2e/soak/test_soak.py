"""A deployment's life in a minute: both message files rotated every few hundred lines while hosts and
followers are stopped and started again at random, and nothing is lost, repeated or forged.

The peer streams messages into ToOrinServer.txt and a host (lxcomm-host --json) prints them; each host that
is killed is started again with --after the last Id it printed. The host posts what the test writes to its
input into FromOrinServer.txt, which two followers print (lxcomm-peer follow and python3 -m lxcomm follow,
each with --position); each follower that is stopped is started again with its position. Between batches
the files are rotated: ToOrinServer.txt by lxcomm-peer rotate, which keeps the numbering, and
FromOrinServer.txt by lxcomm-peer rotate, by renaming it aside by hand, and by logrotate (when installed;
the component numbers that file per object, so any rotation that renames it keeps it sound).

Hosts are killed by SIGKILL or SIGTERM: the host's Ids make the resume exact whatever the stop. Followers
are stopped by SIGTERM or SIGINT, after which their position file names the last line they printed; a
follower killed by SIGKILL between printing and writing its position would print that run again.

What a killed host had not yet read from its input is gone with it, so the messages to the followers are
those the files hold in the end: every follower must have printed exactly those, in order, once.

Run by ctest as Soak.RotationsAndRestartsLoseNothing; LX_TEST_BUILD_DIR names the build, LX_SOAK_SEED
chooses the run (the seed is printed). Waits are on what the programs print, each bounded by PATIENCE."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

BUILD = os.environ.get("LX_TEST_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", "build"))
HOST = os.path.join(BUILD, "tools", "lxcomm-host")
PEER = os.path.join(BUILD, "tools", "lxcomm-peer")
PATIENCE = 120  # seconds any one wait may take before the test fails
BATCHES = 250
BATCH = 400  # messages each way per batch: 100,000 each way in all
TO, FROM = "ToOrinServer.txt", "FromOrinServer.txt"
KEEP = 1000  # old files kept: more than the run makes, so that the end can read every one


def streamed(n):
    """The texts of message n of lxcomm-peer stream."""
    return "message %d" % n, "payload %d \u00fc" % n + "x" * (n % 40)


class Program:
    """A running program whose standard output a thread reads into complete lines."""

    def __init__(self, argv, stdin=False, env=None):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.lines = []
        self.errors = b""
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self.error_reader.start()

    def _read(self):
        rest = b""
        while True:
            chunk = self.process.stdout.read1(1 << 16)
            if not chunk:
                break
            rest += chunk
            *whole, rest = rest.split(b"\n")
            with self.changed:
                self.lines.extend(whole)
                self.changed.notify_all()
        # A line left unfinished by a killed program was never printed.
        with self.changed:
            self.changed.notify_all()

    def _read_errors(self):
        self.errors = self.process.stderr.read()

    def wait_for(self, predicate):
        """Waits until the lines printed so far satisfy `predicate`; false when they did not in time, or the
        program ended without."""
        deadline = time.monotonic() + PATIENCE
        with self.changed:
            while not predicate(self.lines):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not self.reader.is_alive():
                    return predicate(self.lines)
                self.changed.wait(min(remaining, 1.0))
            return True

    def stop(self, signum):
        self.process.send_signal(signum)
        if self.process.stdin:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        self.process.wait(PATIENCE)
        self.reader.join(PATIENCE)
        self.error_reader.join(PATIENCE)
        assert self.process.returncode in (0, -signum, 128 + signum), (self.process.returncode, self.errors)
        # A program stopped by a signal it handles says nothing on the way out.
        if signum != signal.SIGKILL:
            assert self.errors == b"", self.errors
        return [json.loads(line) for line in self.lines]


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, timeout=PATIENCE).stdout


def rotate_by_rename(folder, name):
    """What an administrator's script does: NAME.k to NAME.k+1 from the oldest, then NAME to NAME.1."""
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return
    n = 1
    while os.path.exists("%s.%d" % (path, n)):
        n += 1
    for k in range(n - 1, 0, -1):
        os.rename("%s.%d" % (path, k), "%s.%d" % (path, k + 1))
    os.rename(path, path + ".1")


def file_lines(folder, name):
    """The message lines of NAME and every old NAME.k, oldest first."""
    path = os.path.join(folder, name)
    paths = []
    k = 1
    while os.path.exists("%s.%d" % (path, k)):
        paths.append("%s.%d" % (path, k))
        k += 1
    paths.reverse()
    if os.path.exists(path):
        paths.append(path)
    lines = []
    for each in paths:
        with open(each, "rb") as f:
            lines.extend(line for line in f.read().split(b"\r\n") if line)
    return lines


@pytest.fixture
def folder():
    path = tempfile.mkdtemp(prefix="lx-soak-")
    yield path
    shutil.rmtree(path)


def test_rotations_and_restarts_lose_nothing(folder):
    if not (os.access(HOST, os.X_OK) and os.access(PEER, os.X_OK)):
        pytest.skip("the programs are not built in %s" % BUILD)
    seed = int(os.environ.get("LX_SOAK_SEED", random.randrange(1 << 30)))
    print("soak seed", seed)
    rng = random.Random(seed)
    env_python = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    logrotate = shutil.which("logrotate") or (os.path.exists("/usr/sbin/logrotate") and "/usr/sbin/logrotate")
    if logrotate:
        # logrotate wants its configuration owned by the user running it, and writable by nobody else.
        config = os.path.join(folder, "logrotate.conf")
        with open(config, "w") as f:
            f.write("%s/%s {\n  rotate %d\n  nocompress\n  nocreate\n  missingok\n  ifempty\n}\n"
                    % (folder, FROM, KEEP))
        os.chmod(config, 0o644)
    chat = os.path.join(folder, "chat")
    os.mkdir(chat)

    heard = []  # what every host printed, in order
    followed = {"c++": [], "python": []}
    follower_argv = {
        "c++": [PEER, "follow", chat, "--from-start", "--json", "--position", os.path.join(folder, "c++.pos")],
        "python": [sys.executable, "-m", "lxcomm", "follow", chat, "--from-start", "--json", "--position",
                   os.path.join(folder, "python.pos")],
    }
    counts = dict(host_kills=0, host_stops=0, follower_stops=0, rotate_to=0, rotate_from=0, rename_from=0,
                  logrotate_from=0)

    def start_host():
        after = heard[-1]["id"] if heard else 0
        return Program([HOST, chat, "--json", "--after", str(after)], stdin=True)

    def start_follower(name):
        return Program(follower_argv[name], env=env_python)

    # A follower started with no position reads from the start of the file it first finds: what was rotated
    # away before it looked is not that file. Each first prints a line that another writer put there, so
    # that the rotations begin only once both are reading.
    with open(os.path.join(chat, FROM), "wb") as f:
        f.write(b"1\tprogress\tseq 0\tbefore\r\n")
    host = start_host()
    followers = {name: start_follower(name) for name in followed}
    for name, follower in followers.items():
        assert follower.wait_for(lambda printed: len(printed) >= 1), (name, follower.errors)
    posted = 0
    try:
        for batch in range(BATCHES):
            assert run(PEER, "stream", chat, str(BATCH), "--seed", str(batch)) == b"%d\n" % BATCH
            lines = "".join("progress\tseq %d\tbatch %d\n" % (posted + i + 1, batch) for i in range(BATCH))
            host.process.stdin.write(lines.encode())
            host.process.stdin.flush()
            posted += BATCH

            # The host is stopped once it has printed part of what it has to come; any follower likewise.
            if rng.random() < 0.3:
                part = rng.randrange(1, (batch + 1) * BATCH - len(heard) + 1)
                assert host.wait_for(lambda printed: len(printed) >= part), host.errors
                stop = rng.choice((signal.SIGKILL, signal.SIGTERM))
                heard.extend(host.stop(stop))
                counts["host_kills" if stop == signal.SIGKILL else "host_stops"] += 1
                host = start_host()
            for name, follower in list(followers.items()):
                # Stopped only once it has printed this run: past its start, when it has its handlers.
                if follower is not None and rng.random() < 0.2 and follower.lines:
                    followed[name].extend(follower.stop(rng.choice((signal.SIGTERM, signal.SIGINT))))
                    counts["follower_stops"] += 1
                    # Some stay away across the rotations that follow.
                    followers[name] = start_follower(name) if rng.random() < 0.5 else None
                elif follower is None:
                    followers[name] = start_follower(name)

            run(PEER, "rotate", chat, "--file", "to", "--keep", str(KEEP))
            counts["rotate_to"] += 1
            how = rng.choice(("rotate", "rename", "logrotate") if logrotate else ("rotate", "rename"))
            if how == "rotate":
                run(PEER, "rotate", chat, "--file", "from", "--keep", str(KEEP))
            elif how == "rename":
                rotate_by_rename(chat, FROM)
            else:
                run(logrotate, "--force", "--state", os.path.join(folder, "logrotate.state"), config)
            counts[how + "_from"] += 1

        # The end: everything sent is printed by the last host, and every line the files hold by each follower.
        total = BATCHES * BATCH
        # (What is short is counted below.)
        host.wait_for(lambda printed: len(heard) + len(printed) >= total)
        heard.extend(host.stop(signal.SIGTERM))
        host = None
        in_files = file_lines(chat, FROM)
        for name in followed:
            if followers[name] is None:
                followers[name] = start_follower(name)
            done = len(followed[name])
            followers[name].wait_for(lambda printed: done + len(printed) >= len(in_files))
            followed[name].extend(followers[name].stop(signal.SIGTERM))
            followers[name] = None
    finally:
        for program in [host] + list(followers.values()):
            if program is not None and program.process.poll() is None:
                program.process.kill()
                program.process.wait()

    # Peer to host: every Id once, in order, with its own texts.
    ids = [message["id"] for message in heard]
    assert ids == list(range(1, total + 1)), "lost or repeated: %s" % sorted(set(range(1, total + 1)) ^ set(ids))[:20]
    forged = [m for m in heard if (m["text1"], m["text2"]) != streamed(m["id"])]
    assert forged == []

    # Host to peer: what the files hold was posted once, in order; each follower printed exactly that.
    sequence = [int(line.split(b"\t")[2].split(b" ")[1]) for line in in_files]
    assert sequence == sorted(set(sequence)) and set(sequence) <= set(range(0, posted + 1))
    for name, printed in followed.items():
        seen = [int(m["text1"].split(" ")[1]) for m in printed]
        assert seen == sequence, "%s: lost %d, repeated %d, forged %d" % (
            name, len(set(sequence) - set(seen)), len(seen) - len(set(seen)), len(set(seen) - set(sequence)))
    print("soak: to the host %d sent, %d heard, each once; to the peer %d posted, %d in the files, printed "
          "once by each follower; %s" % (total, len(heard), posted, len(sequence),
                                         ", ".join("%s %d" % item for item in counts.items())))

