#!/usr/bin/env python3
"""Benchmarks the ways of finding things in history against the tools a user would pick instead.

usage: search_bench.py KESTROLD_BINARY WORK_DIR [--runs N]

- find over the mounted tree of a scan of 20,000 files against find over the real tree
  (target: within 2 times);
- cp -r out of that mounted tree, then sync, against checkout of the same tree, which syncs too
  (target: within 1.5 times);
- kestrold find over an index of 1,000,000 distinct paths (target: within 0.2 s);
- kestrold grep over a history whose distinct content is 1 GB against grep -rlF over the same
  bytes as plain files, both with the page cache warm (target: at least 0.8 times grep's
  throughput).

Each case runs every command once untimed, then alternates them run by run; medians are
compared. It needs /dev/fuse and fusermount3 for the mount cases, which are left out (and said
so) without them. Exits 1 when a target is missed.
"""
import argparse
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GREP_FILES = 1000
GREP_FILE_BYTES = 1 << 20
MILLION = 1_000_000


def sh(cmd, env=None, cwd=None):
    subprocess.run(cmd, shell=True, check=True, env=env, cwd=cwd, stdout=subprocess.DEVNULL)


def timed(cmd, env=None, prepare=None):
    if prepare:
        prepare()
    start = time.monotonic()
    proc = subprocess.run(cmd, shell=True, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.monotonic() - start
    # grep and find exit 1 for no match; anything else failed.
    if proc.returncode not in (0, 1):
        sys.exit(f"bench: command failed: {cmd}\n{proc.stderr.decode(errors='replace')}")
    return elapsed


def side_by_side(runs, cases):
    """cases: [(name, cmd, env, prepare)]; each once untimed, then alternated. Medians by name."""
    for name, cmd, env, prep in cases:
        timed(cmd, env, prep)
    times = {name: [] for name, _, _, _ in cases}
    for _ in range(runs):
        for name, cmd, env, prep in cases:
            times[name].append(timed(cmd, env, prep))
    return {name: statistics.median(t) for name, t in times.items()}, times


def show(name, median, samples):
    print(f"  {name:<44} median {median:8.3f} s  (min {min(samples):.3f}, max {max(samples):.3f})")


def fuse_ready():
    return os.access("/dev/fuse", os.R_OK | os.W_OK) and shutil.which("fusermount3")


def mount_cases(kestrold, work, runs, targets):
    if not fuse_ready():
        print("mount: left out: /dev/fuse or fusermount3 is missing")
        return
    tree = os.path.join(work, "tree")
    home = os.path.join(work, "home")
    mnt = os.path.join(work, "mnt")
    if not os.path.isdir(tree):
        sh(f"python3 {HERE}/gentree.py {tree} small")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(mnt, exist_ok=True)
    env = dict(os.environ, KESTROLD_HOME=home)
    sh(f"{kestrold} add {tree}", env=env)
    proc = subprocess.Popen([kestrold, "mount", mnt], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        if proc.stdout.readline() != f"mount {mnt}\n":
            sys.exit("bench: mount did not start: " + proc.stderr.read())
        end = sorted(os.listdir(os.path.join(mnt, "scans")))[-1]
        shown = os.path.join(mnt, "scans", end) + tree
        print("mount: a scan of 20,000 files of 1-8 KiB in 200 directories")
        med, t = side_by_side(runs, [("find over the mounted tree", f"find {shown}", None, None),
                                     ("find over the real tree", f"find {tree}", None, None)])
        show("find over the mounted tree", med["find over the mounted tree"], t["find over the mounted tree"])
        show("find over the real tree", med["find over the real tree"], t["find over the real tree"])
        ratio = med["find over the mounted tree"] / med["find over the real tree"]
        targets.append(("find over the mount / find over the tree", ratio, "<=", 2.0))

        copy = os.path.join(work, "copy")
        out = os.path.join(work, "checkout")

        def fresh_copy():
            shutil.rmtree(copy, ignore_errors=True)

        def fresh_out():
            shutil.rmtree(out, ignore_errors=True)
        med, t = side_by_side(runs, [
            ("cp -r out of the mount, sync", f"cp -r {shown} {copy} && sync -f {work}", None,
             fresh_copy),
            ("checkout", f"{kestrold} checkout {tree} {end} {out}", env, fresh_out)])
        show("cp -r out of the mount, sync", med["cp -r out of the mount, sync"],
             t["cp -r out of the mount, sync"])
        show("checkout", med["checkout"], t["checkout"])
        sh(f"diff -r {copy} {out}")
        ratio = med["cp -r out of the mount, sync"] / med["checkout"]
        targets.append(("cp -r out of the mount / checkout", ratio, "<=", 1.5))
    finally:
        proc.terminate()
        proc.wait()
        subprocess.run(["fusermount3", "-u", "-z", mnt], stderr=subprocess.DEVNULL)


def million_paths_home(kestrold, work):
    """A home whose index holds 1,000,000 distinct paths (one version each), made once."""
    home = os.path.join(work, "million")
    index = os.path.join(home, "data", "index.sqlite")
    if os.path.exists(os.path.join(home, "ready")):
        return home
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home, mode=0o700)
    sh(f"{kestrold} stats", env=dict(os.environ, KESTROLD_HOME=home))
    db = sqlite3.connect(index)
    digest = "0" * 64
    rows = ((f"/home/u/big/d{i % 1000:03d}/s{i // 1000 % 20:02d}/file{i:07d}."
             + ("md" if i % 10 == 0 else "txt"), digest, 1797000000 + i % 1000, "monitor", 1,
             0o100644) for i in range(MILLION))
    db.execute("BEGIN")
    db.executemany("INSERT INTO versions(path,digest,mtime,reason,size,mode) VALUES(?,?,?,?,?,?)",
                   rows)
    db.execute("COMMIT")
    db.close()
    open(os.path.join(home, "ready"), "w").close()
    return home


def find_case(kestrold, work, runs, targets):
    home = million_paths_home(kestrold, work)
    env = dict(os.environ, KESTROLD_HOME=home)
    print("find: 1,000,000 distinct paths")
    cmd = f"{kestrold} find 'file00001*.md'"
    med, t = side_by_side(runs, [("kestrold find", cmd, env, None)])
    show("kestrold find of 10 paths among them", med["kestrold find"], t["kestrold find"])
    targets.append(("kestrold find over 1,000,000 paths, seconds", med["kestrold find"], "<=", 0.2))


def grep_case(kestrold, work, runs, targets):
    tree = os.path.join(work, "grep-tree")
    home = os.path.join(work, "grep-home")
    if not os.path.exists(os.path.join(tree, ".ready")):
        shutil.rmtree(tree, ignore_errors=True)
        rng = random.Random(20261220)
        alphabet = b"abcdefghijklmnopqrstuvwxyz      \n"
        table = bytes(alphabet[b % len(alphabet)] for b in range(256))
        for i in range(GREP_FILES):
            d = os.path.join(tree, f"d{i % 20:02d}")
            os.makedirs(d, exist_ok=True)
            text = rng.randbytes(GREP_FILE_BYTES).translate(table)
            # One file in a hundred holds the words looked for, near its end.
            if i % 100 == 7:
                text = text[:-64] + b" the needle in the haystack " + text[-36:]
            with open(os.path.join(d, f"f{i:04d}.txt"), "wb") as f:
                f.write(text)
        open(os.path.join(tree, ".ready"), "w").close()
    shutil.rmtree(home, ignore_errors=True)
    env = dict(os.environ, KESTROLD_HOME=home)
    sh(f"{kestrold} add {tree}", env=env)
    total = GREP_FILES * GREP_FILE_BYTES
    print(f"grep: {GREP_FILES} contents of 1 MiB ({total / 1e9:.2f} GB), the text in 1 of 100")
    med, t = side_by_side(runs, [
        ("kestrold grep", f"{kestrold} grep 'needle in the haystack' {tree}", env, None),
        ("grep -rlF", f"grep -rlF 'needle in the haystack' {tree}", None, None)])
    for name in ("kestrold grep", "grep -rlF"):
        show(f"{name} ({total / med[name] / 1e9:.2f} GB/s)", med[name], t[name])
    targets.append(("kestrold grep throughput / grep -rlF's", med["grep -rlF"] / med["kestrold grep"],
                    ">=", 0.8))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kestrold")
    ap.add_argument("work")
    ap.add_argument("--runs", type=int, default=5)
    args, _ = ap.parse_known_args()
    work = os.path.join(os.path.abspath(args.work), "search")
    os.makedirs(work, exist_ok=True)
    kestrold = os.path.abspath(args.kestrold)
    targets = []
    mount_cases(kestrold, work, args.runs, targets)
    find_case(kestrold, work, args.runs, targets)
    grep_case(kestrold, work, args.runs, targets)
    missed = 0
    print("targets:")
    for name, value, op, bound in targets:
        met = value <= bound if op == "<=" else value >= bound
        missed += not met
        print(f"  {name:<48} {value:7.3f}  target {op} {bound}  {'met' if met else 'MISSED'}")
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
