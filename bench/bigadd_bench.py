#!/usr/bin/env python3
"""A first add of 200,000 and of 1,000,000 small files: time per file and peak memory.

usage: bigadd_bench.py KESTROLD_BINARY WORK_DIR --hashstore HASHSTORE_BINARY

The tree is 1,000,000 files of 64 to 512 bytes in five parts of 200 directories, generated once
and kept under WORK_DIR/bigadd (keyed by the generator version). The 200,000-file add records
one part, the 1,000,000-file add all five, and the limit program (temporaries form) stores the
same files beside each, so that what the file system itself adds at the larger size shows too.
Before each timed run the file system is synced and the tree is read untimed, so that every run
starts from the same page cache with nothing left to write. A first add that stays linear takes
as long per file at 1,000,000 as at 200,000, and one that stays flat in memory peaks as high at
both; the exit status is 1 when either grows by more than a quarter.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys

from benchlib import timed_with_peak

GENERATOR_VERSION = "1"
PARTS = 5
DIRS_PER_PART = 200
FILES_PER_DIR = 1000
# A first add that stays linear and flat grows by less than this from 200,000 to 1,000,000 files.
GROWTH_LIMIT = 1.25


def generate(tree):
    stamp = os.path.join(tree, ".generated")
    if os.path.exists(stamp) and open(stamp).read() == GENERATOR_VERSION:
        return
    drop(tree)
    rng = random.Random(20261220)
    for p in range(PARTS):
        for d in range(DIRS_PER_PART):
            dpath = os.path.join(tree, f"p{p}", f"d{d:03d}")
            os.makedirs(dpath)
            for f in range(FILES_PER_DIR):
                fd = os.open(os.path.join(dpath, f"f{f:04d}"), os.O_WRONLY | os.O_CREAT, 0o644)
                os.write(fd, rng.randbytes(rng.randint(64, 512)))
                os.close(fd)
        print(f"  generated part {p + 1} of {PARTS}", flush=True)
    os.sync()
    with open(stamp, "w") as f:
        f.write(GENERATOR_VERSION)


def drop(path):
    """Removes a tree of many files, several subtrees at once: each unlink waits on the file
    system's journal rather than on the others."""
    if os.path.isdir(path):
        # Directories without subdirectories (two links), whatever their depth.
        subprocess.run(f"find {path} -mindepth 1 -type d -links 2 -print0 | "
                       f"xargs -0 -r -n 8 -P 8 rm -rf", shell=True, check=True)
    shutil.rmtree(path, ignore_errors=True)


def warm(tree):
    subprocess.run(f"find {tree} -type f -print0 | xargs -0 cat > /dev/null", shell=True,
                   check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kestrold")
    ap.add_argument("work")
    ap.add_argument("--hashstore", required=True)
    a, _ = ap.parse_known_args()
    work = os.path.abspath(os.path.join(a.work, "bigadd"))
    tree = os.path.join(work, "tree")
    print("\nFirst add of 200,000 and 1,000,000 files of 64-512 bytes (one run each)", flush=True)
    generate(tree)
    home = os.path.join(work, "home")
    limit_store = os.path.join(work, "limit")
    env = dict(os.environ, KESTROLD_HOME=home)
    results = {}
    for files, roots in ((200_000, [os.path.join(tree, "p0")]), (1_000_000, [tree])):
        for name, argv, store, run_env in (
                ("kestrold add", [os.path.abspath(a.kestrold), "add", *roots], home, env),
                ("limit temp", [os.path.abspath(a.hashstore), "temp", limit_store, *roots],
                 limit_store, None)):
            drop(store)
            # What the removal left to write goes to disk now, not in the timed run's first sync.
            os.sync()
            warm(tree)
            secs, peak = timed_with_peak(argv, run_env, what="bigadd")
            results[name, files] = (secs, peak)
            print(f"  {name:<13} {files:>9,} files {secs:8.2f} s {1e6 * secs / files:7.1f} "
                  f"us/file {peak:7.1f} MiB", flush=True)
        drop(home)
        drop(limit_store)

    def growth(name):
        (s1, m1), (s5, m5) = results[name, 200_000], results[name, 1_000_000]
        return (s5 / 1_000_000) / (s1 / 200_000), m5 / m1

    time_growth, mem_growth = growth("kestrold add")
    limit_growth, _ = growth("limit temp")
    ratio = results["kestrold add", 1_000_000][0] / results["limit temp", 1_000_000][0]
    print(f"  per-file time 1M / 200k: kestrold {time_growth:.2f}, limit temp {limit_growth:.2f}   "
          f"peak memory 1M / 200k {mem_growth:.2f}   kestrold/limit temp at 1M {ratio:.2f}")
    failed = []
    for name, value in (("time per file", time_growth), ("peak memory", mem_growth)):
        ok = value <= GROWTH_LIMIT
        print(f"  {'met ' if ok else 'MISSED'} {name}, 1M / 200k <= {GROWTH_LIMIT}: {value:.2f}")
        if not ok:
            failed.append(name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
