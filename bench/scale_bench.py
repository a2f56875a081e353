#!/usr/bin/env python3
"""Times kestrold on large indexes: 10,000,000 versions for reading and for deciding what a
retention policy keeps, 1,000,000 for maintenance.

usage: scale_bench.py KESTROLD_BINARY WORK_DIR [--runs N]
                      [--scale-cases reading,http,gc,purge,retention,rewalk]
                      [--rewalk-files N]

The indexes are built through SQLite directly, on the schema a fresh `kestrold stats` creates,
with the index's own triggers keeping the counts, the reference counts and the set of
unreferenced blobs exact. Their paths look like a user's: a few roots, a few thousand
directories of 50 files, every file recorded by every walk (one walk every three days over
months), some files changing at every walk and most never. One directory of 20,000 files (the
small tree of gentree.py) has its blobs in the store for real, so that `ls` and `checkout` of it
run end to end; one folder of the 10,000,000 holds 1,000 files side by side, which serve_bench.py
lists under load. The built homes are kept under WORK_DIR/scale, keyed by this file's generator
version, the schema and the tree generator, so that a rerun starts measuring at once.

The re-walks are the program's own, as a user builds a history: a first `add` of a tree of
1,000,000 small files (or --rewalk-files), nine more of the unchanged tree, each beside `find
-printf` of it, then the first and the second `gc`, with the bytes each made the kernel write; the
tree is kept under WORK_DIR/scale, the home removed after.

Commands that take milliseconds are timed with hyperfine (no shell, warmed up) beside
`kestrold token`, which only starts and opens the index; longer ones N times each, alternating
with their peer. Each figure is printed with its target; the exit status is 1 when one is missed.
"""
import argparse
import hashlib
import json
import multiprocessing
import os
import random
import re
import shlex
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from benchlib import serving

HERE = os.path.dirname(os.path.abspath(__file__))

# Bump when the generated rows change, so that cached indexes are built again.
GENERATOR_VERSION = "2"

FILES_PER_DIR = 50
WALK_INTERVAL_S = 3 * 86400
FILES_PER_SECOND = 1000  # how fast a recorded walk moves on, for the rows' recording times
BIG_DIR = "/home/alex/assets"
# A folder of 1,000 files side by side (a mail folder), the one /api/ls is loaded with.
WIDE_DIR = "/home/alex/docs/inbox"
ROOTS = ("/home/alex/src", "/home/alex/docs", "/home/alex/mail", BIG_DIR)
DEVICE = 2049
# Walks between content changes, by path: a few files change at every walk, most never (0).
CHANGE_EVERY = (1, 2, 5, 10, 25) + (0,) * 15


class Shape:
    """One index to build: generated paths, wide_files more in WIDE_DIR and the 20,000 real
    files, each recorded `walks` times."""

    def __init__(self, name, generated_paths, walks, wide_files=0):
        self.name, self.generated_paths, self.walks = name, generated_paths, walks
        self.wide_files = wide_files

    def versions(self, big_files):
        return (self.generated_paths + self.wide_files + big_files) * self.walks


TEN_MILLION = Shape("10m", 179_000, 50, wide_files=1_000)
ONE_MILLION = Shape("1m", 80_000, 10)


def wide_path(i):
    return f"{WIDE_DIR}/msg_{i:04d}.eml"


TOP_DIRS = ("proj", "notes", "archive", "vendor", "share", "work")
SUB_DIRS = ("src", "docs", "tests", "data", "img", "lib")
STEMS = ("main", "index", "report", "draft", "config", "util", "todo", "readme", "model", "view")
EXTS = ("c", "h", "md", "txt", "json", "py", "png", "csv", "toml", "eml")


def generated_path(p):
    d, f = divmod(p, FILES_PER_DIR)
    root = ROOTS[d % 3]
    top = f"{TOP_DIRS[(d // 60) % len(TOP_DIRS)]}{d // 60:03d}"
    sub = f"{SUB_DIRS[d % len(SUB_DIRS)]}{(d // len(SUB_DIRS)) % 10}"
    return f"{root}/{top}/{sub}/{STEMS[f % len(STEMS)]}_{f:02d}.{EXTS[(d + f) % len(EXTS)]}"


def content_digest(p, c):
    return hashlib.sha256(b"kestrold bench %d.%d" % (p, c)).hexdigest()


def fail(why):
    """Ends a run that could not measure (status 2), as against a missed target (status 1)."""
    print(f"scale bench: {why}", file=sys.stderr, flush=True)
    sys.exit(2)


def sh(cmd, env=None):
    subprocess.run(cmd, shell=True, check=True, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def run_k(kestrold, home, *args, check=True):
    proc = subprocess.run([kestrold, *args], env=dict(os.environ, KESTROLD_HOME=home),
                          capture_output=True, text=True)
    if check and proc.returncode != 0:
        fail(f"kestrold {' '.join(args)} failed ({proc.returncode}): "
                 f"{proc.stderr.strip()}")
    return proc


def index_path(home):
    return os.path.join(home, "data", "index.sqlite")


def spool_path(home):
    return os.path.join(home, "data", "spool")


def fresh_home(kestrold, home):
    shutil.rmtree(home, ignore_errors=True)
    run_k(kestrold, home, "stats")


def schema_key(kestrold, work):
    """What a cached index depends on: this generator, kestrold's schema, the tree generator."""
    probe = os.path.join(work, "schema-probe")
    fresh_home(kestrold, probe)
    db = sqlite3.connect(index_path(probe))
    rows = db.execute("SELECT type,name,tbl_name,COALESCE(sql,'') FROM sqlite_master "
                      "ORDER BY type,name").fetchall()
    version = db.execute("PRAGMA user_version").fetchone()[0]
    layout = [db.execute(f"PRAGMA {p}").fetchone()[0] for p in ("auto_vacuum", "page_size")]
    db.close()
    shutil.rmtree(probe)
    h = hashlib.sha256(GENERATOR_VERSION.encode())
    h.update(repr((version, layout, rows)).encode())
    with open(os.path.join(HERE, "gentree.py"), "rb") as f:
        h.update(f.read())
    return f"g{GENERATOR_VERSION}-s{version}-{h.hexdigest()[:12]}"


def read_tree(tree):
    """(relative path, bytes, stat) of every file of the tree, sorted by path."""
    out = []
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            with open(full, "rb") as f:
                out.append((os.path.relpath(full, tree), f.read(), os.stat(full)))
    out.sort(key=lambda e: e[0])
    return out


def write_blob(spool, digest, data):
    fan = os.path.join(spool, digest[:2])
    if not os.path.isdir(fan):
        os.mkdir(fan, 0o700)
    fd = os.open(os.path.join(fan, digest), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def build_index(kestrold, home, shape, big_files):
    """Fills a fresh home with shape.versions() rows and the blobs of big_files in its store."""
    started = time.monotonic()
    fresh_home(kestrold, home)
    spool = spool_path(home)
    for _, data, _ in big_files:
        write_blob(spool, hashlib.sha256(data).hexdigest(), data)

    db = sqlite3.connect(index_path(home), isolation_level=None)
    # The build is all or nothing (the home is renamed into place only when it is done), so it
    # needs no journal; the index goes back to WAL, which kestrold keeps in the file, at the end.
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("PRAGMA cache_size=-1000000")
    db.execute("PRAGMA temp_store=MEMORY")
    db.create_function("content_digest", 2, content_digest, deterministic=True)
    walks = shape.walks
    last_walk = int(time.time()) - 3600
    first_walk = last_walk - (walks - 1) * WALK_INTERVAL_S
    db.execute("BEGIN")
    db.execute("CREATE TEMP TABLE paths(p INTEGER PRIMARY KEY,path TEXT NOT NULL,"
               "every INTEGER NOT NULL,size INTEGER NOT NULL,mode INTEGER NOT NULL,"
               "big_digest TEXT,big_mtime_ns INTEGER,big_ctime_ns INTEGER)")

    def path_rows():
        for p in range(shape.generated_paths):
            every = CHANGE_EVERY[p % len(CHANGE_EVERY)] or walks
            mode = 0o755 if p % 17 == 0 else 0o644
            yield (p, generated_path(p), every, 200 + (p * 7919) % 60000, mode, None, None, None)
        for i in range(shape.wide_files):
            p = shape.generated_paths + i
            every = CHANGE_EVERY[p % len(CHANGE_EVERY)] or walks
            yield (p, wide_path(i), every, 200 + (p * 7919) % 60000, 0o600, None, None, None)
        first_big = shape.generated_paths + shape.wide_files
        for i, (rel, data, st) in enumerate(big_files):
            yield (first_big + i, f"{BIG_DIR}/{rel}", walks, len(data), st.st_mode & 0o7777,
                   hashlib.sha256(data).hexdigest(), st.st_mtime_ns, st.st_ctime_ns)

    db.executemany("INSERT INTO paths VALUES(?,?,?,?,?,?,?,?)", path_rows())
    db.executemany("INSERT INTO roots(path,mode) VALUES(?,'full')", ((r,) for r in ROOTS))

    # The indexes on versions are built once at the end, from sorted rows, instead of taking 10M
    # random inserts; the triggers stay and keep every count exact as the rows go in.
    indexes = db.execute("SELECT name,sql FROM sqlite_master WHERE type='index' AND "
                         "tbl_name='versions' AND sql IS NOT NULL").fetchall()
    for name, _ in indexes:
        db.execute(f'DROP INDEX "{name}"')
    # Walk k records every path in walk order: ids grow with time, as kestrold's own walks do.
    # A path's content c = k / every changed at walk c * every, a little before that walk.
    db.execute(f"""
      INSERT INTO versions(path,digest,mtime,reason,size,mode,file_mtime_ns,ctime_ns,dev,ino,
                           seen_ns)
      WITH RECURSIVE walk(k) AS (SELECT 0 UNION ALL SELECT k+1 FROM walk WHERE k<{walks - 1}),
      rows AS (SELECT k, p, path, k/every AS c, every, size, mode, big_digest, big_mtime_ns,
                      big_ctime_ns, {first_walk} + k*{WALK_INTERVAL_S} + p/{FILES_PER_SECOND} AS t
               FROM walk CROSS JOIN paths)
      SELECT path, COALESCE(big_digest, content_digest(p, c)), t, 'monitor',
             CASE WHEN big_digest IS NULL THEN size + (c*131) % 4096 ELSE size END, mode,
             COALESCE(big_mtime_ns,
                      ({first_walk} + c*every*{WALK_INTERVAL_S} - 600 - p % 3000) * 1000000000
                      + (p*7777) % 1000000000),
             COALESCE(big_ctime_ns,
                      ({first_walk} + c*every*{WALK_INTERVAL_S} - 600 - p % 3000) * 1000000000
                      + (p*7777) % 1000000000),
             {DEVICE}, 1000000 + p, t*1000000000 + (p % 1000)*1000000
      FROM rows""")
    db.execute(f"""
      INSERT INTO blobs(digest,size)
      WITH RECURSIVE content(c) AS (SELECT 0 UNION ALL SELECT c+1 FROM content WHERE c<{walks - 1})
      SELECT COALESCE(big_digest, content_digest(p, c)),
             CASE WHEN big_digest IS NULL THEN size + (c*131) % 4096 ELSE size END
      FROM paths CROSS JOIN content WHERE c <= {walks - 1}/every""")
    for _, sql in indexes:
        db.execute(sql)
    db.execute("COMMIT")
    db.execute("PRAGMA journal_mode=WAL")
    counts = dict(db.execute("SELECT name,n FROM counts"))
    refs, unreferenced = db.execute(
        "SELECT (SELECT SUM(n) FROM refcounts),(SELECT COUNT(*) FROM unreferenced)").fetchone()
    db.close()
    expect = shape.versions(len(big_files))
    if counts.get("versions") != expect or refs != expect or unreferenced != 0:
        fail(f"the built index is inconsistent: counts {counts}, "
                 f"references {refs}, unreferenced {unreferenced}, expected {expect} versions")
    stats = run_k(kestrold, home, "stats").stdout.split()
    if f"versions={expect}" not in stats:
        fail(f"kestrold reads the built index as {stats}")
    print(f"  built {shape.name}: {expect:,} versions, {counts['blobs']:,} blobs, "
          f"{os.path.getsize(index_path(home)) / 1e6:.0f} MB, "
          f"{time.monotonic() - started:.0f} s", flush=True)


def cached_homes(kestrold, work):
    """The tree and both homes for this key, built when missing; older keys' files are removed."""
    key = schema_key(kestrold, work)
    scale = os.path.join(work, "scale")
    os.makedirs(scale, exist_ok=True)
    cache = os.path.join(scale, f"cache-{key}")
    for name in os.listdir(scale):
        if name.startswith("cache-") and os.path.join(scale, name) != cache:
            shutil.rmtree(os.path.join(scale, name), ignore_errors=True)
    os.makedirs(cache, exist_ok=True)
    tree = os.path.join(cache, "tree")
    if not os.path.isdir(tree):
        shutil.rmtree(tree + ".part", ignore_errors=True)
        sh(f"{sys.executable} {os.path.join(HERE, 'gentree.py')} {tree}.part small")
        os.rename(tree + ".part", tree)
    homes = {}
    big_files = None
    for shape in (TEN_MILLION, ONE_MILLION):
        home = os.path.join(cache, f"home-{shape.name}")
        if not os.path.isdir(home):
            if big_files is None:
                print(f"Building the indexes under {cache} (once per key)", flush=True)
                big_files = read_tree(tree)
            # In a child of its own: the build's page cache would otherwise stay in this
            # process's heap for the whole measurement.
            child = multiprocessing.get_context("fork").Process(
                target=build_index, args=(kestrold, home + ".part", shape, big_files))
            child.start()
            child.join()
            if child.exitcode != 0:
                fail(f"building the {shape.name} index failed")
            os.sync()
            os.rename(home + ".part", home)
        homes[shape.name] = home
    return tree, homes


# ---------------------------------------------------------------- timing


def hyperfine(commands, env, runs):
    """Median seconds of each command (argument lists, run without a shell), or None without
    hyperfine."""
    if not shutil.which("hyperfine"):
        return None
    with tempfile.NamedTemporaryFile("r", suffix=".json") as out:
        subprocess.run(["hyperfine", "-N", "--warmup", "3", "--min-runs", str(max(runs, 20)),
                        "--export-json", out.name, "--style", "none",
                        *[shlex.join(c) for c in commands]],
                       env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        results = json.load(out)["results"]
    return [r["median"] for r in results]


def timed_run(argv, env=None, shell=False):
    start = time.perf_counter()
    proc = subprocess.run(argv, env=env, shell=shell, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        fail(f"command failed ({proc.returncode}): {argv}\n{proc.stderr}")
    return elapsed, proc.stdout


def fast_commands(commands, env, runs):
    """Median seconds of each command; hyperfine when installed, else a timed loop."""
    medians = hyperfine(commands, env, runs)
    if medians is not None:
        return medians
    out = []
    for c in commands:
        for _ in range(3):
            timed_run(c, env)
        out.append(statistics.median(timed_run(c, env)[0] for _ in range(max(runs, 20))))
    return out


def alternating(cases, runs):
    """cases: (name, prepare, argv or shell line, env[, expected stdout]). One untimed run each,
    then `runs` each, alternating the order; returns the median seconds by name."""
    times = {c[0]: [] for c in cases}
    for i in range(runs + 1):
        order = cases if i % 2 == 0 else list(reversed(cases))
        for name, prepare, cmd, env, *expect in order:
            prepare()
            secs, out = timed_run(cmd, env, shell=isinstance(cmd, str))
            if expect and out.strip() != expect[0]:
                fail(f"{name} printed {out.strip()!r}, not {expect[0]!r}")
            if i > 0:
                times[name].append(secs)
    return {name: statistics.median(t) for name, t in times.items()}


def drop_tree(path):
    shutil.rmtree(path, ignore_errors=True)


def read_all(tree):
    """Reads every file, so that each timed run starts from the same warm page cache."""
    for dirpath, _, filenames in os.walk(tree):
        for name in filenames:
            with open(os.path.join(dirpath, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def same_tree(a, b):
    """Why the trees differ in names, bytes, modes or modification times; empty when equal."""
    def listing(root):
        out = {}
        for dirpath, _, filenames in os.walk(root):
            for name in filenames:
                full = os.path.join(dirpath, name)
                st = os.stat(full)
                with open(full, "rb") as f:
                    out[os.path.relpath(full, root)] = (f.read(), st.st_mode & 0o777,
                                                        st.st_mtime_ns)
        return out

    la, lb = listing(a), listing(b)
    if la.keys() != lb.keys():
        return f"{len(la.keys() ^ lb.keys())} names differ"
    bad = [p for p in la if la[p] != lb[p]]
    return f"{len(bad)} files differ, {bad[0]} first" if bad else ""


# ---------------------------------------------------------------- cases


class Report:
    def __init__(self):
        self.rows = []

    def at_most(self, label, value, limit, unit):
        self.rows.append((label, f"{value:.3g} {unit}", f"<= {limit:g} {unit}", value <= limit))

    def at_least(self, label, value, limit, unit):
        self.rows.append((label, f"{value:,.0f} {unit}", f">= {limit:,} {unit}", value >= limit))

    def failed(self):
        return not all(ok for *_, ok in self.rows)

    def print(self):
        print("\nTargets at scale")
        for label, value, limit, ok in self.rows:
            print(f"  {'PASS' if ok else 'MISS'}  {label:<48} {value:>18}  {limit}")


def ms(seconds):
    return seconds * 1000


def reading_cases(kestrold, home, tree, work, runs, report):
    env = dict(os.environ, KESTROLD_HOME=home)
    # A path that changed at every walk: the longest histories of the index.
    path = generated_path(TEN_MILLION.generated_paths // 2 // len(CHANGE_EVERY) * len(CHANGE_EVERY))
    lines = run_k(kestrold, home, "history", path).stdout.splitlines()
    if len(lines) != TEN_MILLION.walks:
        fail(f"history {path} gave {len(lines)} versions")
    token, history, stats = fast_commands(
        [[kestrold, "token"], [kestrold, "history", path], [kestrold, "stats"]], env, runs)
    print(f"\n10,000,000 versions (medians; `token` only starts and opens the index)")
    print(f"  {'kestrold token':<36} {ms(token):9.2f} ms")
    print(f"  {'kestrold history (50 versions)':<36} {ms(history):9.2f} ms"
          f"  ({ms(history - token):+.2f} beyond token)")
    print(f"  {'kestrold stats':<36} {ms(stats):9.2f} ms  ({ms(stats - token):+.2f} beyond token)")
    report.at_most("history <path> at 10M versions", ms(history), 10, "ms")
    report.at_most("stats at 10M versions", ms(stats), 15, "ms")

    listing = run_k(kestrold, home, "ls", BIG_DIR).stdout.splitlines()
    if len(listing) != 20000:
        fail(f"ls {BIG_DIR} listed {len(listing)} files")
    dst = os.path.join(work, "checkout")
    copy = os.path.join(work, "copy")
    when = str(int(time.time()))
    spool = spool_path(home)

    def before_checkout():
        drop_tree(dst)
        read_all(spool)

    def before_copy():
        drop_tree(copy)
        read_all(tree)

    medians = alternating([
        ("ls", lambda: None, [kestrold, "ls", BIG_DIR], env),
        ("find -printf", lambda: None, ["find", tree, "-type", "f", "-printf", "%s %m %T@ %p\n"],
         None),
        ("checkout", before_checkout, [kestrold, "checkout", BIG_DIR, when, dst], env),
        ("cp -r + sync", before_copy, f"cp -r {tree} {copy} && sync", None),
    ], runs)
    why = same_tree(tree, dst)
    if why:
        fail(f"the checkout differs from the tree: {why}")
    drop_tree(dst)
    drop_tree(copy)
    print(f"\n20,000 files of 1-8 KiB among 10,000,000 versions ({runs} runs each, medians)")
    for name, secs in medians.items():
        print(f"  {name:<36} {secs:9.3f} s")
    beyond = medians["checkout"] - medians["cp -r + sync"]
    ratio = medians["checkout"] / medians["cp -r + sync"]
    print(f"  checkout / (cp -r + sync) {ratio:.2f}, {beyond:+.3f} s")
    report.at_most("ls <20,000-file dir> at 10M versions", medians["ls"], 1, "s")
    report.at_most("checkout beyond cp -r + sync", beyond, 1, "s")
    report.at_most("checkout / (cp -r + sync)", ratio, 1.5, "x")


def http_case(kestrold, home, report):
    if not shutil.which("wrk"):
        print("\n/api/stats: wrk not installed, skipped")
        return
    rates = {}
    with serving(kestrold, home) as port:
        for route in ("/api/health", "/api/stats"):
            out = subprocess.run(["wrk", "-t1", "-c8", "-d5s", "--timeout", "2s",
                                  f"http://127.0.0.1:{port}{route}"],
                                 capture_output=True, text=True, timeout=60).stdout
            m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
            errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
            rates[route] = float(m.group(1)) if m and not errors else 0.0
    print("\nHTTP at 10,000,000 versions (wrk, 1 thread, 8 connections, 5 s)")
    for route, rate in rates.items():
        print(f"  {route:<36} {rate:9.0f} requests/s")
    report.at_least("/api/stats at 10M versions", rates["/api/stats"], 5000, "requests/s")


def blob_rows(db):
    return db.execute("SELECT n FROM counts WHERE name='blobs'").fetchone()[0]


def gc_cases(kestrold, cached, work, runs, report):
    """gc on a copy of the 1M home: nothing to collect, then 45,000 unreferenced blobs."""
    home = os.path.join(work, "gc-home")
    drop_tree(home)
    shutil.copytree(cached, home, symlinks=True)
    env = dict(os.environ, KESTROLD_HOME=home)
    spool = spool_path(home)
    fans = [os.path.join(spool, f"{i:02x}") for i in range(256)]
    # The first collection of a home looks at every fan-out directory; later ones only at those
    # written since, so the untimed first run leaves the steady state of a daily gc.
    run_k(kestrold, home, "gc")

    def touch_fans():
        for fan in fans:
            if os.path.isdir(fan):
                os.utime(fan)

    idle = alternating([("gc, nothing to collect", lambda: None, [kestrold, "gc"], env)], runs)
    written = alternating([("gc, nothing, every fan-out written", touch_fans, [kestrold, "gc"],
                            env)], runs)

    # The limit of removing blobs: the same number of files in the same fan-out layout, deleted
    # by find in one process, alternating with kestrold.
    count = 45000
    peer = os.path.join(work, "unlink-peer")
    serial = [0]

    def unreferenced_blobs(spool_dir, rows_too):
        serial[0] += 1
        db = sqlite3.connect(index_path(home), isolation_level=None) if rows_too else None
        rows = []
        for j in range(count):
            data = b"unreferenced %d %d %d" % (os.getpid(), serial[0], j)
            digest = hashlib.sha256(data).hexdigest()
            write_blob(spool_dir, digest, data)
            rows.append((digest, len(data)))
        if db:
            db.execute("BEGIN IMMEDIATE")
            db.executemany("INSERT INTO blobs(digest,size) VALUES(?,?)", rows)
            db.execute("COMMIT")
            db.close()
        os.sync()

    def peer_files():
        os.makedirs(peer, exist_ok=True)
        unreferenced_blobs(peer, False)

    def unreferenced_packed():
        # The same contents, named by versions while pack moves them into packs, then no more.
        unreferenced_blobs(spool, True)
        db = sqlite3.connect(index_path(home), isolation_level=None)
        db.execute("BEGIN IMMEDIATE")
        db.execute("INSERT INTO versions(path,digest,mtime,reason) SELECT 'unreferenced/' || "
                   "digest,digest,1,'bench' FROM unreferenced")
        db.execute("COMMIT")
        run_k(kestrold, home, "pack")
        db.execute("DELETE FROM versions WHERE path LIKE 'unreferenced/%'")
        db.close()
        os.sync()

    removing = alternating([
        ("gc removing 45,000 blobs", lambda: unreferenced_blobs(spool, True), [kestrold, "gc"],
         env, f"gc={count}"),
        ("gc removing 45,000 packed", unreferenced_packed, [kestrold, "gc"], env, f"gc={count}"),
        ("find -delete of 45,000 files", peer_files, ["find", peer, "-type", "f", "-delete"],
         None),
    ], min(runs, 3))
    drop_tree(home)
    print(f"\ngc at 1,000,000 versions ({runs} runs each, medians)")
    print(f"  {'gc, nothing to collect':<36} {idle['gc, nothing to collect']:9.3f} s")
    print(f"  {'gc, nothing, all fan-outs written':<36} "
          f"{written['gc, nothing, every fan-out written']:9.3f} s")
    for name, secs in removing.items():
        print(f"  {name:<36} {secs:9.3f} s")
    floor = removing["gc removing 45,000 blobs"] / removing["find -delete of 45,000 files"]
    print(f"  gc / find -delete {floor:.2f}")
    report.at_most("gc with nothing to collect at 1M versions", idle["gc, nothing to collect"],
                   0.2, "s")
    report.at_most("gc, nothing to collect, every fan-out written",
                   written["gc, nothing, every fan-out written"], 0.2, "s")
    # Loose, each unlink waits for the disk's discard; packed, a few packs go instead.
    report.at_most("gc removing 45,000 packed contents at 1M versions",
                   removing["gc removing 45,000 packed"], 2, "s")


def disk_bytes(home):
    index = index_path(home)
    return sum(os.path.getsize(index + s) for s in ("", "-wal") if os.path.exists(index + s))


def free_pages(home):
    db = sqlite3.connect(f"file:{index_path(home)}?mode=ro", uri=True)
    free, pages = (db.execute(f"PRAGMA {p}").fetchone()[0] for p in ("freelist_count",
                                                                      "page_count"))
    db.close()
    return free, pages


def purge_case(kestrold, cached, work, report):
    """A purge that removes most of the 1M versions (kept 5 days; walks every 3 days), then gc."""
    home = os.path.join(work, "purge-home")
    drop_tree(home)
    os.makedirs(os.path.join(home, "data", "spool"), mode=0o700)
    shutil.copytree(os.path.join(cached, "config"), os.path.join(home, "config"))
    shutil.copy2(index_path(cached), index_path(home))
    before = disk_bytes(home)
    purge_s, out = timed_run([kestrold, "purge"], dict(os.environ, KESTROLD_HOME=home))
    purged = int(out.strip().split("=")[1])
    after_purge = disk_bytes(home)
    gc_s, _ = timed_run([kestrold, "gc"], dict(os.environ, KESTROLD_HOME=home))
    after = disk_bytes(home)
    free, pages = free_pages(home)
    drop_tree(home)
    print(f"\nPurge at 1,000,000 versions (keep_days 5)")
    print(f"  purge={purged:,} in {purge_s:.2f} s, then gc in {gc_s:.2f} s")
    print(f"  index on disk: {before / 1e6:.0f} MB before, {after_purge / 1e6:.0f} MB after purge,"
          f" {after / 1e6:.0f} MB after gc; {free / max(pages, 1):.0%} of its pages free")
    report.at_most("free pages kept after purge + gc", 100 * free / max(pages, 1), 10, "%")


# The policy a user would pick: every version for a week, one a day for a month, one a week for a
# year; and a harsher one for the 1M history, whose ten walks lie within a month.
RETENTION_10M = "[retention]\nkeep_within = 7d\nkeep_daily = 30\nkeep_weekly = 52\n"
RETENTION_1M = "[retention]\nkeep_within = 3d\nkeep_weekly = 2\n"


def with_config(home, text):
    """config.toml of home with text added; returns a function that puts the original back."""
    config = os.path.join(home, "config", "config.toml")
    with open(config) as f:
        original = f.read()
    with open(config, "w") as f:
        f.write(original + "\n" + text)

    def restore():
        with open(config, "w") as f:
            f.write(original)
    return restore


def count_command(index):
    """A bare count of the versions table, by the sqlite3 shell when installed."""
    query = "SELECT count(*) FROM versions"
    if shutil.which("sqlite3"):
        return ["sqlite3", index, query]
    return [sys.executable, "-c", "import sqlite3, sys; print(sqlite3.connect(sys.argv[1])"
            ".execute(sys.argv[2]).fetchone()[0])", index, query]


def retention_cases(kestrold, home10m, cached1m, work, runs, report):
    """What a policy keeps, decided over 10M versions beside a bare count of them; then a purge
    by a policy at 1M versions, with an ingest and a stats timed against it all along."""
    restore = with_config(home10m, RETENTION_10M)
    try:
        env = dict(os.environ, KESTROLD_HOME=home10m)
        out = run_k(kestrold, home10m, "retention").stdout.splitlines()
        medians = alternating([
            ("kestrold retention", lambda: None, [kestrold, "retention"], env),
            ("SELECT count(*)", lambda: None, count_command(index_path(home10m)), None),
        ], min(runs, 3))
    finally:
        restore()
    decide, count = medians["kestrold retention"], medians["SELECT count(*)"]
    print(f"\nRetention decided over 10,000,000 versions ({min(runs, 3)} runs each, medians)")
    print(f"  {len(out) - 1} kept moments; {out[-1]}")
    print(f"  {'kestrold retention':<36} {decide:9.2f} s")
    print(f"  {'sqlite3 SELECT count(*) FROM versions':<36} {count:9.2f} s")
    print(f"  retention / count {decide / count:.1f}")
    report.at_most("retention decided over 10M versions", decide, 20, "s")

    home = os.path.join(work, "retention-home")
    drop_tree(home)
    os.makedirs(os.path.join(home, "data", "spool"), mode=0o700)
    shutil.copytree(os.path.join(cached1m, "config"), os.path.join(home, "config"))
    shutil.copy2(index_path(cached1m), index_path(home))
    with_config(home, RETENTION_1M)
    env = dict(os.environ, KESTROLD_HOME=home)
    plan = run_k(kestrold, home, "retention").stdout.splitlines()[-1]
    probe = os.path.join(work, "probe.txt")
    ingests, reads, rounds = [], [], 0
    start = time.perf_counter()
    purge = subprocess.Popen([kestrold, "purge"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    while purge.poll() is None:
        rounds += 1
        with open(probe, "w") as f:
            f.write(f"probe {rounds}\n")
        ingests.append(timed_run([kestrold, "ingest", probe], env)[0])
        reads.append(timed_run([kestrold, "stats"], env)[0])
        time.sleep(0.05)
    purge_s = time.perf_counter() - start
    out, err = purge.communicate()
    if purge.returncode != 0:
        fail(f"purge by a policy failed ({purge.returncode}): {err.strip()}")
    after = run_k(kestrold, home, "retention").stdout.splitlines()[-1]
    drop_tree(home)
    print("\nPurge by a policy at 1,000,000 versions (keep_within 3d, keep_weekly 2)")
    print(f"  retention before: {plan}; {out.strip()} in {purge_s:.1f} s; after: {after}")
    print(f"  {rounds} rounds meanwhile: ingest at most {max(ingests, default=0):.3f} s, "
          f"stats at most {max(reads, default=0):.3f} s")
    if not after.endswith(" remove=0"):
        fail(f"a second purge would still remove something: {after}")
    report.at_most("ingest while a policy purge runs, slowest", max(ingests, default=0), 1, "s")
    report.at_most("stats while a policy purge runs, slowest", max(reads, default=0), 0.5, "s")


# ---------------------------------------------------------------- re-walks as a user builds them

REWALK_GENERATOR_VERSION = "1"
REWALK_FILES_PER_DIR = 1000
REWALKS = 9


def rewalk_tree(work, files):
    """A tree of `files` files of 64 to 512 bytes, 1,000 to a directory, 200 directories to a
    part; generated once per size and kept under WORK_DIR/scale."""
    tree = os.path.join(work, "scale", f"rewalk-{REWALK_GENERATOR_VERSION}-{files}")
    if os.path.isdir(tree):
        return tree
    part = tree + ".part"
    drop_tree(part)
    rng = random.Random(20270105)
    for i in range(files):
        d = os.path.join(part, f"p{i // 200_000}", f"d{(i // REWALK_FILES_PER_DIR) % 200:03d}")
        if i % REWALK_FILES_PER_DIR == 0:
            os.makedirs(d)
        fd = os.open(os.path.join(d, f"f{i % REWALK_FILES_PER_DIR:04d}"),
                     os.O_WRONLY | os.O_CREAT, 0o644)
        os.write(fd, rng.randbytes(rng.randint(64, 512)))
        os.close(fd)
    os.sync()
    os.rename(part, tree)
    return tree


def bytes_written():
    """What this process and the children it has waited for made the kernel write."""
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def rewalk_cases(kestrold, work, files, report):
    """Re-walks of an unchanged tree as a user's adds build the history, each timed beside
    `find -printf` of the same tree, then the first and second gc after them."""
    tree = rewalk_tree(work, files)
    home = os.path.join(work, "scale", "rewalk-home")
    drop_tree(home)
    env = dict(os.environ, KESTROLD_HOME=home)
    index = index_path(home)
    print(f"\nRe-walks of {files:,} unchanged files ({REWALKS} after the first add)", flush=True)
    find = f"find {shlex.quote(tree)} -printf '%p %s %T@ %C@ %i\\n' > /dev/null"
    timed_run(find, shell=True)  # the tree's inodes in the cache, as for every walk after
    timed_run([kestrold, "add", tree], env)
    walks, finds = [], []
    for k in range(1, REWALKS + 1):
        # Side by side: find just before each walk, so both meet the same machine.
        finds.append(timed_run(find, shell=True)[0])
        walks.append(timed_run([kestrold, "add", tree], env)[0])
        versions = (k + 1) * files
        print(f"  re-walk {k}: {walks[-1]:7.2f} s   find -printf {finds[-1]:6.2f} s   "
              f"index {disk_bytes(home) / versions:5.0f} bytes per version", flush=True)
    before = disk_bytes(home)
    gcs = []
    for _ in range(2):
        written = bytes_written()
        secs, out = timed_run([kestrold, "gc"], env)
        gcs.append((secs, bytes_written() - written, out.strip()))
    drop_tree(home)
    find_median = statistics.median(finds)
    growth = walks[-1] / walks[1]
    print(f"  9th re-walk / 2nd {growth:.2f}   9th / find -printf (median {find_median:.2f} s) "
          f"{walks[-1] / find_median:.2f}")
    for i, (secs, wrote, out) in enumerate(gcs):
        print(f"  {('first', 'second')[i]} gc after them: {secs:6.2f} s, {wrote / 1e6:8.1f} MB "
              f"written ({out}); the index {before / 1e6:.0f} MB")
    label = f"{files:,} files"
    report.at_most(f"9th re-walk / 2nd, {label}", growth, 1.2, "x")
    report.at_most(f"9th re-walk / find -printf, {label}", walks[-1] / find_median, 2.5, "x")
    report.at_most(f"first gc after {REWALKS} re-walks, {label}", gcs[0][0], 10, "s")
    report.at_most(f"first gc's writes / the index, {label}", gcs[0][1] / before, 1, "x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kestrold")
    ap.add_argument("work")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--scale-cases", default="reading,http,gc,purge,retention,rewalk",
                    help="which of reading,http,gc,purge,retention,rewalk to run")
    ap.add_argument("--rewalk-files", type=int, default=1_000_000,
                    help="files of the re-walked tree (1,000,000 for the figures reported)")
    a, _ = ap.parse_known_args()
    cases = set(a.scale_cases.split(","))
    kestrold = os.path.abspath(a.kestrold)
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    print("\nScale: indexes of 10,000,000 and 1,000,000 versions", flush=True)
    if cases & {"reading", "http", "gc", "purge", "retention"}:
        tree, homes = cached_homes(kestrold, work)
    scratch = os.path.join(work, "scale", "run")
    drop_tree(scratch)
    os.makedirs(scratch)
    report = Report()
    # Other work on the machine shows in every figure; the load says how much there was.
    print("load average %.1f %.1f %.1f on %d cores" % (*os.getloadavg(), os.cpu_count()))
    if "reading" in cases:
        reading_cases(kestrold, homes["10m"], tree, scratch, a.runs, report)
    if "http" in cases:
        http_case(kestrold, homes["10m"], report)
    if "gc" in cases:
        gc_cases(kestrold, homes["1m"], scratch, a.runs, report)
    if "purge" in cases:
        purge_case(kestrold, homes["1m"], scratch, report)
    if "retention" in cases:
        retention_cases(kestrold, homes["10m"], homes["1m"], scratch, a.runs, report)
    if "rewalk" in cases:
        rewalk_cases(kestrold, work, a.rewalk_files, report)
    drop_tree(scratch)
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    report.print()
    return 1 if report.failed() else 0


if __name__ == "__main__":
    sys.exit(main())
