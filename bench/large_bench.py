#!/usr/bin/env python3
"""A first add of large files of random bytes against cp and sync of the same files.

usage: large_bench.py KESTROLD_BINARY WORK_DIR [--runs N]

Two trees, generated once under WORK_DIR/large (keyed by the generator version, 4 GiB in all):
one file of 2 GiB, and four files of 512 MiB, which the walk's reader pool takes one after the
other, each packed on its own pipeline of threads. Each tree is recorded by `kestrold add` into a
fresh home (max_file_bytes raised to 4 GiB) and copied by `cp -r` followed by `sync` into a fresh
directory, alternating run by run, each run after a sync and an untimed read of the tree, so that
both start from the same page cache with nothing left to write. It prints the medians, their
ratio and kestrold's peak resident memory (GNU time); the exit status is 1 when a ratio exceeds
1.5 or a peak exceeds 64 MiB.
"""
import argparse
import os
import shutil
import statistics
import sys

from benchlib import timed_with_peak

GENERATOR_VERSION = "1"
MIB = 1 << 20
TREES = (("one file of 2 GiB", "one", 1, 2048 * MIB), ("four files of 512 MiB", "four", 4, 512 * MIB))
RATIO_LIMIT = 1.5
PEAK_LIMIT_MIB = 64
PIECE = 64 * MIB


def generate(path, files, size):
    stamp = os.path.join(path, ".generated")
    if os.path.exists(stamp) and open(stamp).read() == GENERATOR_VERSION:
        return
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for i in range(files):
        with open(os.path.join(path, f"f{i}.bin"), "wb") as f:
            for _ in range(size // PIECE):
                f.write(os.urandom(PIECE))
    os.sync()
    with open(stamp, "w") as f:
        f.write(GENERATOR_VERSION)


def warm(tree):
    for name in os.listdir(tree):
        with open(os.path.join(tree, name), "rb", buffering=0) as f:
            while f.read(16 * MIB):
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kestrold")
    ap.add_argument("work")
    ap.add_argument("--runs", type=int, default=5)
    a, _ = ap.parse_known_args()
    kestrold = os.path.abspath(a.kestrold)
    work = os.path.abspath(os.path.join(a.work, "large"))
    runs = max(1, a.runs)
    print(f"\nFirst add of large random files against cp -r + sync ({runs} runs each, medians; "
          f"load average {os.getloadavg()[0]:.1f})", flush=True)
    home, copy = os.path.join(work, "home"), os.path.join(work, "copy")
    env = dict(os.environ, KESTROLD_HOME=home)
    failed = []
    for title, name, files, size in TREES:
        tree = os.path.join(work, name)
        generate(tree, files, size)
        adds, copies, peaks = [], [], []
        for i in range(runs + 1):
            for tool in ("kestrold", "cp"):
                shutil.rmtree(home, ignore_errors=True)
                shutil.rmtree(copy, ignore_errors=True)
                os.makedirs(os.path.join(home, "config"))
                with open(os.path.join(home, "config", "config.toml"), "w") as f:
                    f.write(f"[limits]\nmax_file_bytes = {4096 * MIB}\n")
                os.sync()
                warm(tree)
                if tool == "kestrold":
                    secs, peak = timed_with_peak([kestrold, "add", tree], env, what="large")
                else:
                    secs, peak = timed_with_peak(["sh", "-c", f"cp -r {tree} {copy} && sync"],
                                                 what="large")
                if i == 0:
                    continue  # the first run of each is untimed
                (adds if tool == "kestrold" else copies).append(secs)
                if tool == "kestrold":
                    peaks.append(peak)
        add, cp, peak = statistics.median(adds), statistics.median(copies), max(peaks)
        ratio = add / cp
        print(f"  {title:<24} kestrold add {add:6.2f} s (min {min(adds):.2f}, max {max(adds):.2f})"
              f"  cp -r + sync {cp:6.2f} s (min {min(copies):.2f})  ratio {ratio:.2f}  "
              f"peak {peak:5.1f} MiB", flush=True)
        for label, value, limit in ((f"{title}: add / cp -r + sync", ratio, RATIO_LIMIT),
                                    (f"{title}: peak MiB", peak, PEAK_LIMIT_MIB)):
            ok = value <= limit
            print(f"  {'met ' if ok else 'MISSED'} {label} <= {limit}: {value:.2f}")
            if not ok:
                failed.append(label)
    shutil.rmtree(home, ignore_errors=True)
    shutil.rmtree(copy, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
