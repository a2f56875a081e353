#!/usr/bin/env python3
"""Times one request to `kestrold serve` while other clients hold connections open, against
Python's threading http.server (a thread per connection) serving the same body from a file;
then loads kestrold with listings of a large folder and times /api/health meanwhile.

usage: serve_bench.py KESTROLD_BINARY WORK_DIR [--runs N]

For each server, on a free loopback port: a request alone, a request behind 8 clients that
connected and send nothing, and a request behind 1,000 such clients. Each request is timed from
connect to the server's close, N * 40 times per case (the silent clients are opened anew for
every batch of 40, well inside the 3 s a silent client is given). Prints the median, the 99th
percentile and the maximum in milliseconds and the ratio of the medians kestrold/peer.

Under load: the index of 10,000,000 versions of scale_bench.py (built once under WORK_DIR/scale,
shared with it), its folder of 1,000 files listed by wrk over 8 connections for 10 s, with
/api/health timed from connect to close 500 times a second meanwhile; beside it, the same load
of /api/history of one path (50 versions), the cheapest route that reads the index.

Exits 1 when a target is missed: the answer behind 8 silent clients at the 99th percentile
within 50 ms; /api/ls of the folder at 2,000 requests/s or more; /api/health within 5 ms at the
99th percentile while it runs.
"""
import argparse
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
from benchlib import free_port, serving
import scale_bench

REQUEST = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
BODY = b'{"ok":true}'
BATCH = 40
TARGET_MS = 50.0
LOAD_SECONDS = 10
LOAD_CLIENTS = 8
LS_TARGET_RPS = 2000
HEALTH_UNDER_LOAD_MS = 5.0
PROBE_INTERVAL_S = 0.002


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


def wrk(url, seconds, connections):
    """Requests per second of wrk's load (0 when any answer was not 200)."""
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout", "5s",
                          url], capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    if bad:
        print(f"  wrk: {bad.group(0)}")
    return float(m.group(1)) if m and not bad else 0.0


def probe_health(port, stop):
    """Milliseconds of /api/health requests, connect to close, one every PROBE_INTERVAL_S until
    stop is set."""
    times = []
    while not stop.is_set():
        secs, body = one_request(port)
        if body != BODY:
            sys.exit(f"bench: unexpected answer {body[:80]!r}")
        times.append(secs * 1000.0)
        time.sleep(PROBE_INTERVAL_S)
    return times


def p99(times):
    times = sorted(times)
    return times[min(len(times) - 1, int(len(times) * 0.99))]


def under_load(url, port, seconds):
    """wrk's requests/s over url and the health probes' times while it runs (from its second
    second on, so that wrk's start is not in them)."""
    stop = threading.Event()
    probes = []

    def probe():
        time.sleep(1)
        probes.extend(probe_health(port, stop))
    prober = threading.Thread(target=probe)
    prober.start()
    try:
        rate = wrk(url, seconds, LOAD_CLIENTS)
    finally:
        stop.set()
        prober.join()
    return rate, probes


def load_case(kestrold, work):
    """/api/ls of 1,000 files at 10,000,000 versions under 8 clients, /api/health meanwhile."""
    if not shutil.which("wrk"):
        print("\nServer under load: wrk not installed, skipped")
        return None
    _, homes = scale_bench.cached_homes(kestrold, work)
    with serving(kestrold, homes["10m"]) as port:
        base = f"http://127.0.0.1:{port}"
        ls = f"{base}/api/ls/now/{scale_bench.WIDE_DIR.replace('/', '%2F')}"
        history = f"{base}/api/history/{scale_bench.wide_path(0).replace('/', '%2F')}"
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(f"GET {ls[len(base):]} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            answer = b""
            while chunk := s.recv(1 << 16):
                answer += chunk
        entries = answer.count(b'"type":"file"')
        wide = scale_bench.TEN_MILLION.wide_files
        if not answer.startswith(b"HTTP/1.1 200 ") or entries != wide:
            sys.exit(f"bench: the folder's listing gave {entries} files: {answer[:200]!r}")
        alone = [one_request(port)[0] * 1000.0 for _ in range(500)]
        ls_rate, ls_probes = under_load(ls, port, LOAD_SECONDS)
        history_rate, history_probes = under_load(history, port, LOAD_SECONDS)
    print(f"\nServer under load: {LOAD_CLIENTS} clients (wrk) for {LOAD_SECONDS} s at "
          f"10,000,000 versions, /api/health probed meanwhile (connect to close)")
    print(f"  {'load':<44} {'requests/s':>11} {'health p99':>11} {'median':>8} {'probes':>7}")
    print(f"  {'none':<44} {'':>11} {p99(alone):8.2f} ms {statistics.median(alone):8.2f} "
          f"{len(alone):7d}")
    for name, rate, probes in (
            (f"/api/ls of {scale_bench.TEN_MILLION.wide_files:,} files", ls_rate, ls_probes),
            ("/api/history of one path (50 versions)", history_rate, history_probes)):
        print(f"  {name:<44} {rate:11.0f} {p99(probes):8.2f} ms "
              f"{statistics.median(probes):8.2f} {len(probes):7d}")
    print(f"  /api/ls / /api/history requests/s {ls_rate / max(history_rate, 1):.3f}")
    print("load average %.1f %.1f %.1f on %d cores" % (*os.getloadavg(), os.cpu_count()))
    return ls_rate, p99(ls_probes)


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
    loaded = load_case(os.path.abspath(a.kestrold), work)
    behind = results[("kestrold serve", "behind 8 silent clients")][1]
    checks = [("p99 ms behind 8 silent clients", behind, f"<= {TARGET_MS:.0f}",
               behind <= TARGET_MS)]
    if loaded:
        rate, health = loaded
        checks += [(f"/api/ls requests/s, {LOAD_CLIENTS} clients", rate, f">= {LS_TARGET_RPS:,}",
                    rate >= LS_TARGET_RPS),
                   ("/api/health p99 ms meanwhile", health, f"<= {HEALTH_UNDER_LOAD_MS:g}",
                    health <= HEALTH_UNDER_LOAD_MS)]
    print("\nTargets")
    for label, value, limit, ok in checks:
        print(f"  {'PASS' if ok else 'FAIL'}  {label:<40} {value:10.2f} {limit}")
    return 0 if all(ok for *_, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
