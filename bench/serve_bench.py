#!/usr/bin/env python3
"""Times one request to `kestrold serve` while other clients hold connections open, against
Python's threading http.server (a thread per connection) serving the same body from a file.

usage: serve_bench.py KESTROLD_BINARY WORK_DIR [--runs N]

For each server, on a free loopback port: a request alone, a request behind 8 clients that
connected and send nothing, and a request behind 1,000 such clients. Each request is timed from
connect to the server's close, N * 40 times per case (the silent clients are opened anew for
every batch of 40, well inside the 3 s a silent client is given). Prints the median, the 99th
percentile and the maximum in milliseconds and the ratio of the medians kestrold/peer, and exits
1 when the answer behind 8 silent clients misses its target (99th percentile <= 50 ms).
"""
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import time
from benchlib import free_port

REQUEST = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
BODY = b'{"ok":true}'
BATCH = 40
TARGET_MS = 50.0


def wait_listening(port, proc):
    for _ in range(500):
        if proc.poll() is not None:
            sys.exit(f"bench: server exited with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
    sys.exit("bench: server did not start")


def one_request(port):
    """Seconds from connect to the server's close, and the answer's body."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(REQUEST)
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
    elapsed = time.perf_counter() - start
    return elapsed, b"".join(chunks).partition(b"\r\n\r\n")[2]


def silent_clients(port, n):
    clients = []
    for _ in range(n):
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        clients.append(c)
    return clients


def measure(port, silent, runs):
    times = []
    for _ in range(runs):
        held = silent_clients(port, silent)
        time.sleep(0.05)  # let the server take every one of them first
        for _ in range(BATCH):
            secs, body = one_request(port)
            if body != BODY:
                sys.exit(f"bench: unexpected answer {body[:80]!r}")
            times.append(secs * 1000.0)
        for c in held:
            c.close()
        time.sleep(0.05)
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    return statistics.median(times), p99, times[-1]


def start_kestrold(kestrold, work):
    home = os.path.join(work, "serve-home")
    shutil.rmtree(home, ignore_errors=True)
    env = dict(os.environ, KESTROLD_HOME=home)
    subprocess.run([kestrold, "stats"], env=env, check=True, stdout=subprocess.DEVNULL)
    port = free_port()
    with open(os.path.join(home, "config", "config.toml"), "a") as f:
        f.write(f"\n[server]\nport = {port}\n")
    proc = subprocess.Popen([kestrold, "serve"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    proc.stdout.readline()  # "serve host:port": listening
    return proc, port


def start_python(work):
    site = os.path.join(work, "serve-site")
    os.makedirs(os.path.join(site, "api"), exist_ok=True)
    with open(os.path.join(site, "api", "health"), "wb") as f:
        f.write(BODY)
    port = free_port()
    # Its listen queue holds 5 by default, which makes 1,000 clients connecting in a row wait for
    # SYN retransmissions; given kestrold's queue length, only the serving is compared.
    script = ("import functools, http.server as h\n"
              "h.ThreadingHTTPServer.request_queue_size = 128\n"
              f"handler = functools.partial(h.SimpleHTTPRequestHandler, directory={site!r})\n"
              f"h.ThreadingHTTPServer(('127.0.0.1', {port}), handler).serve_forever()\n")
    proc = subprocess.Popen([sys.executable, "-c", script],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port, proc)
    return proc, port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kestrold")
    ap.add_argument("work")
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 1200
    if soft < want and (hard == resource.RLIM_INFINITY or hard >= want):
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    cases = [("alone", 0), ("behind 8 silent clients", 8), ("behind 1,000 idle clients", 1000)]
    results = {}
    for name, start in (("kestrold serve", lambda: start_kestrold(os.path.abspath(a.kestrold),
                                                                   work)),
                        ("python http.server", lambda: start_python(work))):
        proc, port = start()
        try:
            for case, silent in cases:
                results[(name, case)] = measure(port, silent, a.runs)
        finally:
            proc.kill()
            proc.wait()

    print(f"\nHTTP request latency on loopback, /api/health ({a.runs * BATCH} requests per case)")
    print(f"  {'case':<26} {'kestrold median':>16} {'p99':>7} {'max':>7} "
          f"{'http.server median':>19} {'kestrold/peer':>14}")
    for case, _ in cases:
        k = results[("kestrold serve", case)]
        p = results[("python http.server", case)]
        print(f"  {case:<26} {k[0]:13.2f} ms {k[1]:7.2f} {k[2]:7.2f} {p[0]:16.2f} ms "
              f"{k[0] / p[0]:14.2f}")
    p99 = results[("kestrold serve", "behind 8 silent clients")][1]
    ok = p99 <= TARGET_MS
    print("\nTargets")
    print(f"  {'PASS' if ok else 'FAIL'}  {'p99 ms behind 8 silent clients':<40} {p99:10.2f} "
          f"<= {TARGET_MS:.0f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
