#!/usr/bin/env python3
"""Bytes on disk of kestrold's store beside restic, borg and git, over histories of changing files,
and the times of packing, of a checkout of packed files and of reading a packed content.

usage: store_bench.py KESTROLD_BINARY WORK_DIR [--runs N]

Histories, each recorded version by version by every tool with its defaults (kestrold add,
restic backup, borg create, git add -A and commit), then kestrold pack and git gc:
  - 50 versions of a 20 MiB file of random bytes, each with a 4 KiB edit in its middle half;
  - the same, of text;
  - 50 versions of a log growing by 64 KiB each, 24 MB at the end;
  - a tree of documentation and headers (/usr/include and /usr/share/doc of this machine), once;
  - released versions of a public project's source (the npm package eslint), each unpacked
    over the last, so that what a version removed is gone.
Bytes on disk are those of kestrold's data directory (store and index), of restic's and borg's
repositories and of git's directory, as du -sb counts them. Then: pack of 20,000 loose files of
1-8 KiB against restic's first backup of the tree; checkout of those files once packed against
cp -r and sync; show of a packed 1 GiB content into /dev/null against cat. The targets are
checked at the end; the exit status is 1 when one is missed.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VERSIONS = 50
MIB = 1 << 20
SOURCE_PACKAGE = "eslint"
SOURCE_VERSIONS = 300

ENV = dict(os.environ, RESTIC_PASSWORD="bench", BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK="yes",
           BORG_RELOCATED_REPO_ACCESS_IS_OK="yes", GIT_AUTHOR_NAME="bench",
           GIT_AUTHOR_EMAIL="bench@localhost", GIT_COMMITTER_NAME="bench",
           GIT_COMMITTER_EMAIL="bench@localhost")


def sh(args, env=None, cwd=None):
    proc = subprocess.run(args, env=env or ENV, cwd=cwd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.exit(f"bench: {' '.join(args)} failed: {proc.stderr.decode(errors='replace')}")


def du(path):
    return int(subprocess.run(["du", "-sb", path], capture_output=True, text=True,
                              check=True).stdout.split()[0])


class Recorders:
    """One store per tool for one history, recording the directory `tree` version by version."""

    def __init__(self, kestrold, work, tree):
        self.k, self.tree = kestrold, tree
        self.home = os.path.join(work, "kestrold")
        self.restic = os.path.join(work, "restic")
        self.borg = os.path.join(work, "borg")
        self.git = os.path.join(work, "git")
        for d in (self.home, self.restic, self.borg, self.git):
            shutil.rmtree(d, ignore_errors=True)
        self.kenv = dict(ENV, KESTROLD_HOME=self.home)
        # Files of 20 MiB and more are recorded: the default limit is 10 MiB.
        os.makedirs(os.path.join(self.home, "config"), mode=0o700)
        with open(os.path.join(self.home, "config", "config.toml"), "w") as f:
            f.write("[limits]\nmax_file_bytes = 1073741824\n")
        self.tools = [t for t in ("restic", "borg", "git") if shutil.which(t)]
        if "restic" in self.tools:
            sh(["restic", "init", "-q", "-r", self.restic])
        if "borg" in self.tools:
            sh(["borg", "init", "-e", "none", self.borg])
        if "git" in self.tools:
            sh(["git", "init", "-q", "--bare", self.git])
            # gc runs once, at the end: a background one started by a commit would race it.
            sh(["git", f"--git-dir={self.git}", "config", "gc.auto", "0"])
        self.n = 0

    def record(self):
        self.n += 1
        sh([self.k, "add", self.tree], env=self.kenv)
        if "restic" in self.tools:
            sh(["restic", "backup", "-q", "-r", self.restic, self.tree])
        if "borg" in self.tools:
            sh(["borg", "create", f"{self.borg}::v{self.n}", self.tree])
        if "git" in self.tools:
            git = ["git", f"--git-dir={self.git}", f"--work-tree={self.tree}"]
            sh(git + ["add", "-A"])
            sh(git + ["commit", "-q", "--allow-empty", "-m", f"v{self.n}"])

    def sizes(self):
        sh([self.k, "pack"], env=self.kenv)
        out = {"kestrold": du(os.path.join(self.home, "data"))}
        if "restic" in self.tools:
            out["restic"] = du(self.restic)
        if "borg" in self.tools:
            out["borg"] = du(self.borg)
        if "git" in self.tools:
            sh(["git", f"--git-dir={self.git}", "gc", "-q"])
            out["git"] = du(self.git)
        for d in (self.home, self.restic, self.borg, self.git):
            shutil.rmtree(d, ignore_errors=True)
        return out


def text_bytes(rng, n):
    words = ["alpha", "beta", "gamma", "delta", "order", "invoice", "total", "customer", "paid",
             "pending", "shipped", "north", "south", "east", "west", "2026", "note", "item"]
    out, size = [], 0
    while size < n:
        line = f"{rng.randrange(10**6):06d} " + " ".join(rng.choice(words) for _ in range(8)) + \
            f" {rng.random() * 1000:.2f}\n"
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]


def edited_file(kestrold, work, text):
    """50 versions of a 20 MiB file, each with 4 KiB rewritten somewhere in its middle half."""
    rng = random.Random(2027 + text)
    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    path = os.path.join(tree, "sheet.txt" if text else "sheet.db")
    data = bytearray(text_bytes(rng, 20 * MIB) if text else rng.randbytes(20 * MIB))
    rec = Recorders(kestrold, work, tree)
    for _ in range(VERSIONS):
        at = rng.randrange(len(data) // 4, 3 * len(data) // 4 - 4096)
        data[at:at + 4096] = text_bytes(rng, 4096) if text else rng.randbytes(4096)
        with open(path, "wb") as f:
            f.write(data)
        rec.record()
    return rec.sizes()


def growing_log(kestrold, work):
    """50 versions of a log growing by 64 KiB each, 24 MB at the end."""
    rng = random.Random(2028)
    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    path = os.path.join(tree, "service.log")
    with open(path, "wb") as f:
        f.write(text_bytes(rng, 24_000_000 - VERSIONS * 64 * 1024))
    rec = Recorders(kestrold, work, tree)
    for _ in range(VERSIONS):
        with open(path, "ab") as f:
            f.write(text_bytes(rng, 64 * 1024))
        rec.record()
    return rec.sizes()


def docs_tree(kestrold, work):
    """This machine's headers and documentation, recorded once."""
    tree = os.path.join(work, "docs")
    if not os.path.isdir(tree):
        part = tree + ".part"
        shutil.rmtree(part, ignore_errors=True)
        for src in ("/usr/include", "/usr/share/doc"):
            shutil.copytree(src, os.path.join(part, os.path.basename(src)), symlinks=True,
                            ignore_dangling_symlinks=True)
        for dirpath, dirs, files in os.walk(part):
            for name in dirs + files:
                p = os.path.join(dirpath, name)
                if os.path.islink(p):
                    os.unlink(p)
        os.rename(part, tree)
    rec = Recorders(kestrold, work, tree)
    rec.record()
    return rec.sizes(), du(tree)


def semver_key(v):
    return tuple(int(x) for x in v.split("."))


def source_history(kestrold, work):
    """Released versions of SOURCE_PACKAGE, each unpacked over the last and recorded."""
    cache = os.path.join(work, f"npm-{SOURCE_PACKAGE}")
    os.makedirs(cache, exist_ok=True)
    try:
        listed = subprocess.run(["npm", "view", SOURCE_PACKAGE, "versions", "--json"],
                                capture_output=True, text=True, timeout=120, check=True).stdout
    except (OSError, subprocess.SubprocessError):
        print(f"\n{SOURCE_PACKAGE} from the npm registry: cannot list its versions, skipped")
        return None
    versions = sorted((v for v in json.loads(listed) if v.replace(".", "").isdigit()),
                      key=semver_key)[-SOURCE_VERSIONS:]
    tree = os.path.join(work, "src")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    rec = Recorders(kestrold, work, tree)
    for v in versions:
        tgz = os.path.join(cache, f"{SOURCE_PACKAGE}-{v}.tgz")
        if not os.path.exists(tgz):
            sh(["npm", "pack", f"{SOURCE_PACKAGE}@{v}", "--silent"], cwd=cache)
        unpacked = os.path.join(work, "unpacked")
        shutil.rmtree(unpacked, ignore_errors=True)
        os.makedirs(unpacked)
        sh(["tar", "-xzf", tgz, "-C", unpacked, "--no-same-owner"])
        sh(["rsync", "-a", "--delete", os.path.join(unpacked, "package") + "/", tree + "/"])
        rec.record()
    return rec.sizes(), len(versions)


def timed(args, env=None, before=None):
    if before:
        before()
    sh(["sync"])
    start = time.monotonic()
    sh(args, env=env)
    return time.monotonic() - start


def median_of(runs, args, env=None, before=None):
    return statistics.median(timed(args, env, before) for _ in range(runs))


def times(kestrold, work, runs):
    """pack against restic's first backup, checkout of packed files against cp -r + sync, and
    show of a packed 1 GiB content against cat."""
    tree = os.path.join(work, "tree-small")
    if not os.path.isdir(tree):
        sh([sys.executable, os.path.join(HERE, "gentree.py"), tree + ".part", "small"])
        os.rename(tree + ".part", tree)
    home, repo = os.path.join(work, "pack-home"), os.path.join(work, "pack-restic")
    kenv = dict(ENV, KESTROLD_HOME=home)

    def fresh_home():
        shutil.rmtree(home, ignore_errors=True)
        sh([kestrold, "add", tree], env=kenv)

    def fresh_repo():
        shutil.rmtree(repo, ignore_errors=True)
        sh(["restic", "init", "-q", "-r", repo])

    out = {"pack": median_of(runs, [kestrold, "pack"], kenv, fresh_home)}
    if shutil.which("restic"):
        out["restic"] = median_of(runs, ["restic", "backup", "-q", "-r", repo, tree], None,
                                  fresh_repo)
        shutil.rmtree(repo, ignore_errors=True)
    when = str(int(time.time()) + 1)
    time.sleep(1.1)
    dst, copy = os.path.join(work, "checkout-dst"), os.path.join(work, "checkout-copy")
    out["checkout"] = median_of(runs, [kestrold, "checkout", tree, when, dst], kenv,
                                lambda: shutil.rmtree(dst, ignore_errors=True))
    out["cp"] = median_of(runs, ["sh", "-c", f"cp -r {tree} {copy} && sync"], None,
                          lambda: shutil.rmtree(copy, ignore_errors=True))
    for d in (dst, copy, home):
        shutil.rmtree(d, ignore_errors=True)

    # A content of 1 GiB, half random and half text, packed as it is recorded.
    big_dir = os.path.join(work, "big")
    shutil.rmtree(big_dir, ignore_errors=True)
    os.makedirs(big_dir)
    big = os.path.join(big_dir, "big.bin")
    rng = random.Random(2029)
    piece = text_bytes(rng, MIB // 2)
    with open(big, "wb") as f:
        for _ in range(1024):
            f.write(rng.randbytes(MIB // 2))
            f.write(piece)
    os.makedirs(os.path.join(home, "config"), exist_ok=True)
    with open(os.path.join(home, "config", "config.toml"), "w") as f:
        f.write("[limits]\nmax_file_bytes = 2147483648\n")
    sh([kestrold, "add", big_dir], env=kenv)
    digest = subprocess.run(["sha256sum", big], capture_output=True, text=True,
                            check=True).stdout.split()[0]
    read = lambda args: ["sh", "-c", " ".join(args) + " > /dev/null"]
    # Both from the page cache: one untimed run each first.
    timed(read([kestrold, "show", digest]), kenv)
    timed(read(["cat", big]))
    out["show"] = median_of(runs, read([kestrold, "show", digest]), kenv)
    out["cat"] = median_of(runs, read(["cat", big]))
    out["show_gb_s"] = (1 << 30) / out["show"] / 1e9
    shutil.rmtree(big_dir, ignore_errors=True)
    shutil.rmtree(home, ignore_errors=True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kestrold")
    ap.add_argument("work")
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    kestrold = os.path.abspath(a.kestrold)
    work = os.path.join(os.path.abspath(a.work), "store")
    os.makedirs(work, exist_ok=True)
    runs = max(1, min(a.runs, 3))

    print("\nBytes on disk after recording every version (MB; kestrold after pack, git after gc)")
    print(f"  {'history':<62} {'kestrold':>9} {'restic':>8} {'borg':>8} {'git':>8} "
          f"{'k/restic':>9} {'k/best':>7}")
    checks = []

    def show(title, sizes, limit):
        mb = {t: sizes.get(t, 0) / 1e6 for t in ("kestrold", "restic", "borg", "git")}
        peers = [sizes[t] for t in ("restic", "borg") if t in sizes]
        vs_restic = sizes["kestrold"] / sizes["restic"] if "restic" in sizes else None
        vs_best = sizes["kestrold"] / min(peers) if peers else None
        print(f"  {title:<62} {mb['kestrold']:9.1f} {mb['restic']:8.1f} {mb['borg']:8.1f} "
              f"{mb['git']:8.1f} {vs_restic or 0:9.2f} {vs_best or 0:7.2f}")
        if limit == 0.5:
            checks.append((f"bytes / restic: {title[:40]}", vs_restic, limit))
        elif limit == 0.9:
            checks.append(("bytes / smallest of restic, borg: the tree", vs_best, limit))

    show("50 versions of a 20 MiB file, a 4 KiB edit in the middle",
         edited_file(kestrold, work, False), 0.5)
    show("the same, text content", edited_file(kestrold, work, True), 0.5)
    show("50 versions of a log growing by 64 KiB (24 MB at the end)", growing_log(kestrold, work),
         0.5)
    docs, docs_bytes = docs_tree(kestrold, work)
    show(f"a {docs_bytes / 1e6:.0f} MB tree of documentation and headers, once", docs, 0.9)
    source = source_history(kestrold, work)
    if source:
        show(f"{source[1]} released versions of {SOURCE_PACKAGE}, one after the other", source[0],
             None)

    t = times(kestrold, work, runs)
    print(f"\nTimes ({runs} runs each, medians)")
    print(f"  pack of 20,000 loose files of 1-8 KiB   {t['pack']:7.3f} s   restic backup of the "
          f"tree {t.get('restic', 0):7.3f} s")
    print(f"  checkout of those files, packed         {t['checkout']:7.3f} s   cp -r + sync "
          f"{t['cp']:7.3f} s")
    print(f"  show of a packed 1 GiB content          {t['show']:7.3f} s   ({t['show_gb_s']:.2f} "
          f"GB/s)   cat {t['cat']:7.3f} s")
    if "restic" in t:
        checks.append(("pack 20k / restic first backup", t["pack"] / t["restic"], 1.5))
    checks.append(("checkout of packed 20k / cp -r + sync", t["checkout"] / t["cp"], 1.5))
    checks.append(("show of packed 1 GiB, GB/s", t["show_gb_s"], -1.0))

    print("\nTargets")
    missed = []
    for label, value, limit in checks:
        if value is None:
            print(f"  n/a   {label}: peer not installed")
            continue
        # A negative limit is a floor: the figure must reach its size.
        ok = value >= -limit if limit < 0 else value <= limit
        bound = f">= {-limit}" if limit < 0 else f"<= {limit}"
        print(f"  {'PASS' if ok else 'FAIL'}  {label:<48} {value:6.2f} {bound}")
        if not ok:
            missed.append(label)
    if missed:
        print(f"\n{len(missed)} of {len(checks)} targets missed: " + "; ".join(missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
