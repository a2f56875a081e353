#!/usr/bin/env python3
"""Measures `kestrold watch`: how soon a closed file is in the index, how soon a burst of new
files is, and what an idle watch over many directories costs.

usage: watch_bench.py KESTROLD_BINARY WORK_DIR [--runs N]

Cases, each against its target:
  latency  a file written and closed under a watched root is in the index within 2 s (the
           slowest of N files, written one at a time)
  burst    10,000 new files of 1 to 8 KiB, written into ten watched directories, are all in the
           index within 5 s after the last one is closed
  idle     a watch over 100,000 directories uses no CPU over a quiet interval (utime + stime from
           /proc/<pid>/stat, in clock ticks) and at most 64 MiB of resident memory
Prints each figure with its target and PASS or MISS; exits 1 on a miss.
"""
import argparse
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

LATENCY_TARGET_S = 2.0
BURST_FILES = 10_000
BURST_TARGET_S = 5.0
IDLE_DIRS = 100_000
IDLE_QUIET_S = 10.0
IDLE_CPU_TARGET_TICKS = 0
IDLE_RSS_TARGET_KIB = 64 * 1024
START_PATIENCE_S = 600.0
POLL_S = 0.01


class Watch:
    """`kestrold watch` on one home, started and waited for until it says it watches."""

    def __init__(self, binary, home):
        self.proc = subprocess.Popen([binary, "watch"], env=dict(os.environ, KESTROLD_HOME=home),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("watch "):
            self.stop()
            sys.exit(f"watch did not start: {line!r} {self.proc.stderr.read()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def cpu_ticks(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def kestrold(binary, home, *args):
    subprocess.run([binary, *args], env=dict(os.environ, KESTROLD_HOME=home), check=True,
                   stdout=subprocess.DEVNULL)


def count_under(index, prefix):
    db = sqlite3.connect(index, timeout=30)
    try:
        end = prefix[:-1] + chr(ord(prefix[-1]) + 1)
        return db.execute("SELECT COUNT(DISTINCT path) FROM versions WHERE path>=? AND path<?",
                          (prefix, end)).fetchone()[0]
    finally:
        db.close()


def wait_for(index, prefix, n, limit_s):
    start = time.monotonic()
    while count_under(index, prefix) < n:
        if time.monotonic() - start > limit_s:
            return None
        time.sleep(POLL_S)
    return time.monotonic() - start


def verdict(ok):
    return "PASS" if ok else "MISS"


def setup(binary, work, name):
    home = fresh(os.path.join(work, name, "home"))
    root = fresh(os.path.join(work, name, "root"))
    return home, root, os.path.join(home, "data", "index.sqlite")


def bench_latency(binary, work, runs):
    home, root, index = setup(binary, work, "latency")
    kestrold(binary, home, "add", root)
    w = Watch(binary, home)
    try:
        times = []
        for i in range(runs):
            path = os.path.join(root, f"file{i}.txt")
            start = time.monotonic()
            with open(path, "w") as f:
                f.write(f"content {i}\n")
            waited = wait_for(index, path, 1, 30)
            times.append(waited if waited is not None else float("inf"))
            time.sleep(0.2)
    finally:
        w.stop()
    worst = max(times)
    ok = worst <= LATENCY_TARGET_S
    print(f"watch latency: closed file in the index after {min(times):.2f} to {worst:.2f} s "
          f"({runs} files; target <= {LATENCY_TARGET_S:.0f} s) {verdict(ok)}")
    return ok


def bench_burst(binary, work):
    home, root, index = setup(binary, work, "burst")
    dirs = [os.path.join(root, f"d{i}") for i in range(10)]
    for d in dirs:
        os.makedirs(d)
    kestrold(binary, home, "add", root)
    w = Watch(binary, home)
    rng = random.Random(13)
    try:
        start = time.monotonic()
        for i in range(BURST_FILES):
            with open(os.path.join(dirs[i % len(dirs)], f"f{i}"), "wb") as f:
                f.write(rng.randbytes(rng.randint(1024, 8192)))
        burst = time.monotonic() - start
        after = wait_for(index, root + "/", BURST_FILES, 120)
        stderr = ""
    finally:
        w.stop()
        stderr = w.proc.stderr.read()
    ok = after is not None and after <= BURST_TARGET_S
    shown = f"{after:.2f} s" if after is not None else "not within 120 s"
    print(f"watch burst: {BURST_FILES} files of 1-8 KiB written in {burst:.2f} s, all in the index "
          f"{shown} after (target <= {BURST_TARGET_S:.0f} s) {verdict(ok)}")
    if stderr:
        print("  watch said: " + stderr.strip().replace("\n", "\n  watch said: "))
    return ok


def bench_idle(binary, work):
    home, root, index = setup(binary, work, "idle")
    per = 1000
    for i in range(IDLE_DIRS // per):
        top = os.path.join(root, f"t{i}")
        os.makedirs(top)
        for j in range(per - 1):
            os.mkdir(os.path.join(top, f"s{j}"))
    kestrold(binary, home, "add", root)
    start = time.monotonic()
    w = Watch(binary, home)
    ready = time.monotonic() - start
    try:
        time.sleep(2)  # whatever the start left to settle
        before = w.cpu_ticks()
        time.sleep(IDLE_QUIET_S)
        ticks = w.cpu_ticks() - before
        rss = w.rss_kib()
    finally:
        w.stop()
    ok_cpu = ticks <= IDLE_CPU_TARGET_TICKS
    ok_rss = rss <= IDLE_RSS_TARGET_KIB
    hz = os.sysconf("SC_CLK_TCK")
    print(f"watch idle: {IDLE_DIRS} directories watched {ready:.1f} s after start; "
          f"CPU over {IDLE_QUIET_S:.0f} quiet s: {ticks} ticks of 1/{hz} s "
          f"(target {IDLE_CPU_TARGET_TICKS}) {verdict(ok_cpu)}")
    print(f"watch idle: resident memory {rss / 1024:.1f} MiB "
          f"(target <= {IDLE_RSS_TARGET_KIB // 1024} MiB) {verdict(ok_rss)}")
    return ok_cpu and ok_rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("work")
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    work = fresh(os.path.join(os.path.abspath(a.work), "watch"))
    ok = bench_latency(a.binary, work, max(a.runs, 1))
    ok = bench_burst(a.binary, work) and ok
    ok = bench_idle(a.binary, work) and ok
    shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
