#!/usr/bin/env python3
"""Benchmarks kestrold against the tools a user would pick instead, run side by side.

usage: run.py KESTROLD_BINARY WORK_DIR --hashstore HASHSTORE_BINARY [--runs N]

Every case runs each tool once untimed, then N times, alternating between the tools run by run,
each run on fresh state (a new home or repository) and after an untimed read of the whole tree,
so that every tool starts from the same page cache. It prints the median, min and max wall
time, the ratio kestrold/tool of the medians and the peak resident memory. Tools that are not
installed are left out.

The tools are of three kinds: peers (what a user would pick instead), limits (hashstore, the
least work that stores a tree by content, in its two forms) and context (coreutils and a
parallel run of the limit, which do other or more concurrent work). Then come the memory
bounds, the HTTP interface loaded with wrk on loopback, and ingest and /api/stats while a long
gc runs; last, the targets are checked and the run exits 1 when any is missed.
"""
import argparse
import os
import random
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import gc_case
from benchlib import free_port

HERE = os.path.dirname(os.path.abspath(__file__))


def sh(cmd, cwd=None, env=None):
    subprocess.run(cmd, shell=True, check=True, cwd=cwd, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed(cmd, env=None, cwd=None):
    """Runs cmd (a shell line); returns (seconds, peak RSS in MiB).

    The peak comes from GNU time wrapped around the command: a child forked straight from this
    interpreter would report the interpreter's own resident size as its floor.
    """
    with tempfile.NamedTemporaryFile("r") as rss:
        start = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, "sh", "-c", cmd],
                              env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.monotonic() - start
        if proc.returncode != 0:
            sys.exit(f"bench: command failed: {cmd}\n{proc.stderr.decode(errors='replace')}")
        return elapsed, int(rss.read().split()[-1]) / 1024.0


def warm(tree):
    """Reads every file of tree, untimed.

    borg create drops from the page cache what it has read (posix_fadvise DONTNEED): without
    this, whichever tool runs after it reads from the disk and the others from memory.
    """
    for dirpath, _, files in os.walk(tree):
        for name in files:
            with open(os.path.join(dirpath, name), "rb", buffering=0) as f:
                while f.read(1 << 20):
                    pass


def blob_names(store):
    """The blob file names under a store's fan-out directories; for kestrold's store, the
    contents its index holds, loose or packed."""
    index = os.path.join(os.path.dirname(store), "index.sqlite")
    if os.path.basename(store) == "spool" and os.path.exists(index):
        db = sqlite3.connect(index)
        try:
            return {row[0] for row in db.execute("SELECT digest FROM blobs")}
        finally:
            db.close()
    return {name for _, _, files in os.walk(store) for name in files}


class Tool:
    """One contender in a case: prepare() makes fresh state untimed, run is the timed line.

    kind is "peer", "limit" or "context"; store, when set, is where the tool leaves blobs named
    like kestrold's, to be compared with kestrold's store.
    """

    def __init__(self, name, prepare, run, needs=None, kind="peer", store=None):
        self.name, self.prepare, self.run, self.needs = name, prepare, run, needs
        self.kind, self.store = kind, store

    def available(self):
        return self.needs is None or shutil.which(self.needs) is not None


def tools_for(tree, work, kestrold, hashstore, rewalk):
    env = dict(os.environ, RESTIC_PASSWORD="bench", BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK="yes",
               BORG_RELOCATED_REPO_ACCESS_IS_OK="yes")
    home = os.path.join(work, "home")
    restic_repo = os.path.join(work, "restic")
    borg_repo = os.path.join(work, "borg")
    git_dir = os.path.join(work, "git")
    copy = os.path.join(work, "copy")
    limits = {form: os.path.join(work, f"limit-{form}") for form in ("direct", "temp", "x4")}

    def fresh(path):
        shutil.rmtree(path, ignore_errors=True)

    def k_prep():
        fresh(home)
        if rewalk:
            sh(f"{kestrold} add {tree}", env=dict(env, KESTROLD_HOME=home))

    def restic_prep():
        fresh(restic_repo)
        sh(f"restic init -q -r {restic_repo}", env=env)
        if rewalk:
            sh(f"restic backup -q -r {restic_repo} {tree}", env=env)

    def borg_prep():
        fresh(borg_repo)
        sh(f"borg init -e none {borg_repo}", env=env)
        if rewalk:
            sh(f"borg create {borg_repo}::first {tree}", env=env)

    def git_prep():
        fresh(git_dir)
        sh(f"git init -q --bare {git_dir}")
        if rewalk:
            sh(f"git --git-dir={git_dir} --work-tree={tree} add -A", env=env)

    def limit_prep(form):
        def prep():
            fresh(limits[form])
            if rewalk:
                sh(f"{hashstore} {form} {limits[form]} {tree}")
        return prep

    # Four copies splitting the files between them, as one program keeping the disk busy with
    # several files at once would.
    parallel = " ".join(f"{hashstore} temp {limits['x4']} {tree} {k} 4 & p{k}=$!;"
                        for k in range(4))
    parallel += " wait $p0 && wait $p1 && wait $p2 && wait $p3"

    k = Tool("kestrold add", k_prep, f"{kestrold} add {tree}", kind="",
             store=os.path.join(home, "data", "spool"))
    k.env = dict(env, KESTROLD_HOME=home)
    tools = [
        k,
        Tool("restic backup", restic_prep, f"restic backup -q -r {restic_repo} {tree}", "restic"),
        Tool("borg create", borg_prep, f"borg create {borg_repo}::run-$$ {tree}", "borg"),
        Tool("git add -A", git_prep, f"git --git-dir={git_dir} --work-tree={tree} add -A", "git"),
        Tool("limit direct", limit_prep("direct"), f"{hashstore} direct {limits['direct']} {tree}",
             kind="limit", store=limits["direct"]),
        Tool("limit temp", limit_prep("temp"), f"{hashstore} temp {limits['temp']} {tree}",
             kind="limit", store=limits["temp"]),
    ]
    if rewalk:
        # The least a re-walk can do: look at every file's size and time, reading nothing.
        tools.append(Tool("find -printf", lambda: None, f"find {tree} -printf '%s %T@\\n' > /dev/null",
                          "find", kind="limit"))
    if not rewalk:
        tools += [
            Tool("4 x limit temp", lambda: fresh(limits["x4"]), parallel, kind="context",
                 store=limits["x4"]),
            Tool("cp -r + sync", lambda: fresh(copy), f"cp -r {tree} {copy} && sync",
                 kind="context"),
            Tool("sha256sum", lambda: None,
                 f"find {tree} -type f -print0 | xargs -0 sha256sum > /dev/null", "sha256sum",
                 kind="context"),
        ]
    for t in tools:
        if not hasattr(t, "env"):
            t.env = env
    return [t for t in tools if t.available()]


def check_same_blobs(tree, tools):
    """Exits unless every tool that leaves a store stored exactly the blobs kestrold did."""
    stores = {t.name: blob_names(t.store) for t in tools if t.store}
    if tools[0].name not in stores:
        return  # a case that leaves no store, such as writing a tree back
    want = stores.pop(tools[0].name)
    for name, got in stores.items():
        if got != want:
            sys.exit(f"bench: {name} stored {len(got)} blobs of {tree}, kestrold {len(want)}; "
                     f"{len(got ^ want)} differ, so their times are not comparable")


def run_case(title, tools, runs, tree):
    times = {t.name: [] for t in tools}
    mems = {t.name: 0.0 for t in tools}

    def one_run(t):
        t.prepare()
        sh("sync")
        warm(tree)
        return timed(t.run, env=t.env)

    # One untimed run of each tool first: the first writes after a tree was generated pay for
    # the page cache filling up, whichever tool comes first.
    for t in tools:
        one_run(t)
    check_same_blobs(tree, tools)
    for i in range(runs):
        # Alternate the order so that no tool always runs on a warmer or colder machine.
        order = tools if i % 2 == 0 else list(reversed(tools))
        for t in order:
            secs, mem = one_run(t)
            times[t.name].append(secs)
            mems[t.name] = max(mems[t.name], mem)
    med = {t.name: statistics.median(times[t.name]) for t in tools}
    base = med[tools[0].name]
    print(f"\n{title} ({runs} runs each, the tree read untimed before every run)")
    print(f"  {'tool':<16} {'kind':<8} {'median s':>9} {'min':>7} {'max':>7} {'kestrold/tool':>14} "
          f"{'peak MiB':>9}")
    for t in tools:
        ratio = "" if t is tools[0] else f"{base / med[t.name]:.2f}"
        print(f"  {t.name:<16} {t.kind:<8} {med[t.name]:9.3f} {min(times[t.name]):7.3f} "
              f"{max(times[t.name]):7.3f} {ratio:>14} {mems[t.name]:9.1f}")
    summary = [f"kestrold/{shown} {base / med[peer]:.2f}"
               for peer, shown in (("restic backup", "restic"), ("limit temp", "limit temp"),
                                   ("limit direct", "limit direct")) if peer in med]
    print("  " + "   ".join(summary))
    return med, mems


def checkout_tools(tree, work, kestrold):
    """Writing the recorded tree back: kestrold checkout beside cp -r of the tree, then sync."""
    home = os.path.join(work, "checkout-home")
    dst, copy = os.path.join(work, "checkout-dst"), os.path.join(work, "checkout-copy")
    env = dict(os.environ, KESTROLD_HOME=home)
    shutil.rmtree(home, ignore_errors=True)
    sh(f"{kestrold} add {tree}", env=env)
    when = str(int(time.time()) + 1)
    time.sleep(1.1)
    k = Tool("kestrold checkout", lambda: shutil.rmtree(dst, ignore_errors=True),
             f"{kestrold} checkout {tree} {when} {dst} > /dev/null", kind="")
    k.env = env
    cp = Tool("cp -r + sync", lambda: shutil.rmtree(copy, ignore_errors=True),
              f"cp -r {tree} {copy} && sync", kind="peer")
    cp.env = dict(os.environ)
    return [k, cp]


def changes_tools(tree, work, kestrold):
    """A re-walk after 200 of the tree's files changed, beside git add -A + commit after the same
    200 changes, and beside kestrold's re-walk of an unchanged copy; each tool has a copy of the
    tree of its own, changed afresh before every run."""
    env = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b", GIT_COMMITTER_NAME="b",
               GIT_COMMITTER_EMAIL="b@b")
    copies = {name: os.path.join(work, f"changes-{name}") for name in ("k", "git", "same")}
    for copy in copies.values():
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(tree, copy, symlinks=True)
    homes = {name: os.path.join(work, f"changes-home-{name}") for name in ("k", "same")}
    for name, home in homes.items():
        shutil.rmtree(home, ignore_errors=True)
        sh(f"{kestrold} add {copies[name]}", env=dict(env, KESTROLD_HOME=home))
    git_dir = os.path.join(work, "changes-git.git")
    shutil.rmtree(git_dir, ignore_errors=True)
    git = f"git --git-dir={git_dir} --work-tree={copies['git']}"
    sh(f"git init -q --bare {git_dir} && {git} add -A && {git} commit -qm first", env=env)
    files = {name: sorted(os.path.join(d, f) for d, _, fs in os.walk(copy) for f in fs)
             for name, copy in copies.items()}
    rounds = {"k": 0, "git": 0}

    def change(name):
        def prep():
            rounds[name] += 1
            # The same 200 files in both copies, others in every round.
            picked = random.Random(rounds[name]).sample(range(len(files[name])), 200)
            for i in picked:
                with open(files[name][i], "ab") as f:
                    f.write(b"%d\n" % rounds[name])
        return prep

    k = Tool("kestrold add", change("k"), f"{kestrold} add {copies['k']}", kind="")
    k.env = dict(env, KESTROLD_HOME=homes["k"])
    g = Tool("git add + commit", change("git"), f"{git} add -A && {git} commit -qm run", "git")
    g.env = env
    same = Tool("kestrold, unchanged", lambda: None, f"{kestrold} add {copies['same']}",
                kind="context")
    same.env = dict(env, KESTROLD_HOME=homes["same"])
    return [t for t in (k, g, same) if t.available()]


def http_case(kestrold, work):
    """Requests per second for /api/health and /api/stats with 100,000 versions recorded."""
    if not shutil.which("wrk"):
        print("\nHTTP: wrk not installed, skipped")
        return {}
    home = os.path.join(work, "http-home")
    shutil.rmtree(home, ignore_errors=True)
    port = free_port()
    env = dict(os.environ, KESTROLD_HOME=home)
    sh(f"{kestrold} stats", env=env)
    with open(os.path.join(home, "config", "config.toml"), "a") as f:
        f.write(f"\n[server]\nport = {port}\n")
    db = sqlite3.connect(os.path.join(home, "data", "index.sqlite"))
    digest = "0" * 64
    db.executemany("INSERT INTO versions(path,digest,mtime,reason) VALUES(?,?,?,?)",
                   ((f"f{i}", digest, int(time.time()), "monitor") for i in range(100000)))
    db.execute("INSERT INTO blobs VALUES(?,0)", (digest,))
    db.commit()
    db.close()
    server = subprocess.Popen([kestrold, "serve"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    server.stdout.readline()  # "serve host:port": listening
    results = {}
    try:
        print("\nHTTP on loopback (wrk, 1 thread, 8 connections, 5 s)")
        for path in ("/api/health", "/api/stats"):
            out = subprocess.run(["wrk", "-t1", "-c8", "-d5s", "--timeout", "2s",
                                  f"http://127.0.0.1:{port}{path}"],
                                 capture_output=True, text=True, timeout=60).stdout
            m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
            rps = float(m.group(1)) if m else 0.0
            errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
            results[path] = rps
            print(f"  {path:<12} {rps:10.0f} requests/s" +
                  (f"  ({errors.group(1)} non-2xx)" if errors else ""))
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=10)
    return results


def memory_refusal(kestrold, work):
    """Peak memory of refusing a 3 GiB file (sparse, so it costs no disk)."""
    home = os.path.join(work, "refuse-home")
    shutil.rmtree(home, ignore_errors=True)
    big = os.path.join(work, "three-gib.bin")
    with open(big, "wb") as f:
        f.truncate(3 << 30)
    secs, mib = timed(f"{kestrold} ingest {big} || true", env=dict(os.environ, KESTROLD_HOME=home))
    os.unlink(big)
    print(f"\nRefusing a 3 GiB file: {secs:.3f} s, peak {mib:.1f} MiB")
    return mib


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kestrold")
    ap.add_argument("work")
    ap.add_argument("--hashstore", required=True)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    if a.runs < 1:
        sys.exit("bench: --runs must be at least 1")
    kestrold = os.path.abspath(a.kestrold)
    hashstore = os.path.abspath(a.hashstore)
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    small, large = os.path.join(work, "tree-small"), os.path.join(work, "tree-large")
    for tree, kind in ((small, "small"), (large, "large")):
        if not os.path.isdir(tree):
            sh(f"{sys.executable} {os.path.join(HERE, 'gentree.py')} {tree}.part {kind}")
            os.rename(tree + ".part", tree)
    state = os.path.join(work, "state")

    first_small, _ = run_case("First record of 20,000 files of 1-8 KiB",
                              tools_for(small, state, kestrold, hashstore, False), a.runs, small)
    first_large, mem_large = run_case("First record of 40 files of 8 MiB",
                                      tools_for(large, state, kestrold, hashstore, False), a.runs,
                                      large)
    rewalk, _ = run_case("Re-walk of the unchanged 20,000-file tree",
                         tools_for(small, state, kestrold, hashstore, True), a.runs, small)
    changes, _ = run_case("Re-walk of the 20,000-file tree with 200 files changed",
                          changes_tools(small, state, kestrold), a.runs, small)
    checkout, _ = run_case("Checkout of the 20,000-file tree into a fresh directory",
                           checkout_tools(small, state, kestrold), a.runs, small)
    checkout_large, _ = run_case("Checkout of the 40-file tree into a fresh directory",
                                 checkout_tools(large, state, kestrold), a.runs, large)
    shutil.rmtree(state, ignore_errors=True)
    refuse_mib = memory_refusal(kestrold, work)
    http = http_case(kestrold, work)
    gc = gc_case.run(kestrold, work, a.runs)

    checks = []

    def ratio(case, peer):
        return case["kestrold add"] / case[peer] if peer in case else None

    def target(label, value, limit, fmt="{:.2f}"):
        if value is None:
            checks.append((label, "n/a", "peer not installed", True))
            return
        ok = value <= limit
        checks.append((label, fmt.format(value), f"<= {fmt.format(limit)}", ok))

    def at_least(label, value, limit):
        if value is None:
            checks.append((label, "n/a", "wrk not installed", True))
            return
        checks.append((label, f"{value:.0f}", f">= {limit}", value >= limit))

    def holds(label, ok, says):
        checks.append((label, says, "", ok))

    target("first add 20k / restic", ratio(first_small, "restic backup"), 0.5)
    target("first add 20k / git add -A", ratio(first_small, "git add -A"), 1.0)
    target("first add 40x8MiB / restic", ratio(first_large, "restic backup"), 0.6)
    target("re-walk 20k / restic", ratio(rewalk, "restic backup"), 0.5)
    target("re-walk 20k / restic, unchanged files not read", ratio(rewalk, "restic backup"), 0.15)
    target("re-walk 20k / find -printf", ratio(rewalk, "find -printf"), 3.0)
    target("checkout 20k / cp -r + sync",
           checkout["kestrold checkout"] / checkout["cp -r + sync"], 1.1)
    target("checkout 40x8MiB / cp -r + sync",
           checkout_large["kestrold checkout"] / checkout_large["cp -r + sync"], 1.1)
    if "git add + commit" in changes:
        target("re-walk 20k, 200 changed / git add + commit",
               changes["kestrold add"] / changes["git add + commit"], 1.2)
    target("re-walk 20k, 200 changed, s above unchanged",
           changes["kestrold add"] - changes["kestrold, unchanged"], 0.1, "{:.3f}")
    target("peak MiB, 40x8MiB", mem_large["kestrold add"], 3 * 10 + 32, "{:.1f}")
    target("peak MiB, refusing 3 GiB", refuse_mib, 32, "{:.1f}")
    at_least("/api/health requests/s", http.get("/api/health"), 10000)
    at_least("/api/stats requests/s (100k versions)", http.get("/api/stats"), 1000)
    # Near the limit of the machine.
    target("first add 20k / restic, tight", ratio(first_small, "restic backup"), 0.4)
    target("first add 20k / limit temp", ratio(first_small, "limit temp"), 1.2)
    target("first add 40x8MiB / restic, tight", ratio(first_large, "restic backup"), 0.4)
    # Nobody waits for a collection.
    target("ingest during gc, slowest s", max(gc["ingest_s"]), 1.0)
    holds("ingest during gc printed its id", all(gc["ingest_ok"]),
          f"{sum(gc['ingest_ok'])}/{len(gc['ingest_ok'])}")
    target("/api/stats during gc, slowest s", max(gc["stats_s"]), 0.5)
    holds("/api/stats during gc, true counts", all(gc["stats_true"]),
          f"{sum(gc['stats_true'])}/{len(gc['stats_true'])}")
    holds("blobs of ingests during gc kept", gc["kept"], "yes" if gc["kept"] else "no")
    print("\nTargets")
    for label, value, limit, ok in checks:
        print(f"  {'PASS' if ok else 'FAIL'}  {label:<44} {value:>10} {limit}")
    missed = [label for label, _, _, ok in checks if not ok]
    if missed:
        print(f"\n{len(missed)} of {len(checks)} targets missed: " + "; ".join(missed))
    else:
        print(f"\nAll {len(checks)} targets met")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
