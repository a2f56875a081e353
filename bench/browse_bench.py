#!/usr/bin/env python3
"""Latency of the routes that browse history at 1,000,000 versions.

Builds an index of 10,000 paths under one root (100 folders of 100 files), each with 100
versions spread over 100 days, plus 200 scans, then asks a running `kestrold serve` for every
browsing route 30 times and prints the median and the slowest answer of each, beside
/api/health on the same server (the cost of a connection and its framing alone) as the ratio.

usage: bench/browse_bench.py <kestrold binary> [workdir]
"""
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = "/bench/root"
FOLDERS, FILES, VERSIONS = 100, 100, 100
REPEAT = 30
LIMIT_MS = 20.0
DAY = 86400


def build_index(kestrold, home):
    env = dict(os.environ, KESTROLD_HOME=home)
    os.makedirs(home, exist_ok=True)
    sample = os.path.join(home, "sample.txt")
    with open(sample, "w") as f:
        f.write("a line of text\n" * 100)
    subprocess.run([kestrold, "ingest", sample], env=env, capture_output=True, check=True)
    db = sqlite3.connect(os.path.join(home, "data", "index.sqlite"))
    blob = db.execute("SELECT digest FROM versions").fetchone()[0]
    db.execute("DELETE FROM roots")
    db.execute("INSERT INTO roots(path,mode) VALUES(?,?)", (ROOT, "full"))
    start = int(time.time()) - VERSIONS * DAY
    digests = [f"{i:064x}" for i in range(VERSIONS)]
    db.executemany("INSERT INTO blobs(digest,size) VALUES(?,?)", ((d, 100) for d in digests))

    def rows():
        for v in range(VERSIONS):
            for f in range(FOLDERS):
                for g in range(FILES):
                    yield (f"{ROOT}/d{f:03d}/f{g:03d}.txt", digests[v], start + v * DAY,
                           "monitor", 100, 0o644)
    db.executemany("INSERT INTO versions(path,digest,mtime,reason,size,mode) "
                   "VALUES(?,?,?,?,?,?)", rows())
    db.executemany("INSERT INTO scans(root,started_ns,ended_ns,files,bytes,removed,finished) "
                   "VALUES(?,?,?,?,?,0,1)",
                   ((ROOT, (start + i * DAY // 2) * 10**9, (start + i * DAY // 2 + 5) * 10**9,
                     FOLDERS * FILES, FOLDERS * FILES * 100) for i in range(200)))
    db.commit()
    n = db.execute("SELECT COUNT(*) FROM versions").fetchone()[0]
    db.close()
    return start, n, blob


def ask(port, path):
    t = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    ms = (time.perf_counter() - t) * 1000
    if not data.startswith(b"HTTP/1.1 200 "):
        raise SystemExit(f"{path}: {data[:200]!r}")
    return ms, len(data)


def main():
    kestrold = os.path.abspath(sys.argv[1])
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="kestrold-browse-")
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    t = time.time()
    start, n, blob = build_index(kestrold, home)
    print(f"index: {n:,} versions, {FOLDERS * FILES:,} paths ({time.time() - t:.0f} s to build)")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with open(os.path.join(home, "config", "config.toml"), "a") as f:
        f.write(f"\n[server]\nport = {port}\n")
    env = dict(os.environ, KESTROLD_HOME=home)
    server = subprocess.Popen([kestrold, "serve"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    server.stdout.readline()
    middle = start + VERSIONS * DAY // 2
    routes = [
        "/api/health",
        "/api/roots",
        "/api/scans",
        f"/api/ls/now/{ROOT.replace('/', '%2F')}",
        f"/api/ls/{middle}/{ROOT.replace('/', '%2F')}",
        f"/api/ls/{middle}/{ROOT.replace('/', '%2F')}%2Fd050",
        f"/api/history/{ROOT.replace('/', '%2F')}%2Fd050%2Ff050.txt",
        f"/api/blob/{blob}/sample.txt",
    ]
    try:
        results = {}
        for path in routes:
            ask(port, path)  # the first answer warms the page cache
            times = [ask(port, path) for _ in range(REPEAT)]
            results[path] = (statistics.median(t for t, _ in times), max(t for t, _ in times),
                             times[0][1])
        base = results["/api/health"][0]
        print(f"{'route':<58} {'median':>8} {'max':>8} {'bytes':>8} {'x health':>9}")
        failed = False
        for path, (med, worst, size) in results.items():
            ok = med <= LIMIT_MS
            failed |= not ok
            print(f"{path:<58} {med:7.2f}ms {worst:7.2f}ms {size:8d} {med / base:8.1f}x"
                  f"{'' if ok else '  over ' + str(LIMIT_MS) + ' ms'}")
    finally:
        server.terminate()
        server.wait(timeout=10)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
