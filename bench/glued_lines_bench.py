"""How often a follower meets a glued line before it is marked: a careless writer leaves a fragment at the end of
FromOrinServer.txt, lxcomm-host posts a message behind it (glued, so the host marks that line and appends its
own again), and lxcomm-peer follow prints what it reads. Counted per post: forged messages (a printed message
the host did not post) and repeated ones. Twice: with fragments left just now, which the host can only mend
after appending, and with fragments left more than a second ago, which it marks before appending; each on
an idle machine and with host and follower sharing one processor.

    python3 bench/glued_lines_bench.py BUILD-FOLDER [POSTS]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def run(build, posts, fragments_old, one_cpu):
    folder = tempfile.mkdtemp(prefix="lx-glued-")
    outgoing = os.path.join(folder, "FromOrinServer.txt")
    pin = ["taskset", "-c", "0"] if one_cpu and shutil.which("taskset") else []
    host = subprocess.Popen(pin + [os.path.join(build, "tools", "lxcomm-host"), folder], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    follower = subprocess.Popen(pin + [os.path.join(build, "tools", "lxcomm-peer"), "follow", folder, "--json",
                                       "--from-start"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    forged = repeated = 0
    seen = set()
    try:
        for n in range(1, posts + 1):
            with open(outgoing, "ab") as f:
                f.write(b"99\tstop\tleft by a careless writer %d" % n)
            if fragments_old:
                old = time.time() - 2
                os.utime(outgoing, (old, old))
            host.stdin.write(b"message\tpost %d\tx\n" % n)
            host.stdin.flush()
            while True:
                text1 = json.loads(follower.stdout.readline())["text1"]
                if text1 == "post %d" % n:
                    break
                if text1 in seen:
                    repeated += 1
                else:
                    forged += 1
            if text1 in seen:
                repeated += 1
            seen.add(text1)
    finally:
        host.kill()
        follower.kill()
        host.wait()
        follower.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return forged, repeated


def main():
    build = sys.argv[1]
    posts = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    print("%d posts, each glued onto a fragment; what lxcomm-peer follow printed besides them" % posts)
    print("%-34s %-18s %8s %9s" % ("fragments", "processors", "forged", "repeated"))
    for fragments_old in (False, True):
        for one_cpu in (False, True):
            forged, repeated = run(build, posts, fragments_old, one_cpu)
            print("%-34s %-18s %8d %9d" % ("left more than a second ago" if fragments_old else "left just now",
                                           "one, shared" if one_cpu else "all", forged, repeated))


if __name__ == "__main__":
    main()
