"""What a long collection costs everyone else: `ingest` and `/api/stats` while `gc` runs.

A home gets 100 versions recorded by `kestrold add` and 150,000 blobs that no version names,
written straight into the store and the index (as a purge of a long history leaves them). Then
`gc` starts; as soon as it is at work (the first blob file is gone, or 1 s has passed), rounds
begin, each starting an `ingest` of a new file and a request for `/api/stats` of a running
`serve` at the same moment, until `gc` ends or the rounds are done. Each answer is timed; a
stats answer counts as true when its counts lie between what was committed before the round
and after it. Finally every version an ingest reported must still find its blob.
"""
import hashlib
import http.client
import json
import os
import shutil
import sqlite3
import subprocess
import threading
import time
from benchlib import free_port

UNREFERENCED = 150000
REFERENCED = 100
FAN_OUT = 256
# How long the probes wait for gc to show that it has started removing before they begin anyway.
START_WAIT_S = 1.0
POLL_S = 0.05
# Far beyond any answer worth having; only there so that a hung server cannot hang the bench.
PROBE_TIMEOUT_S = 120


def write_file(path, data, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def plant_unreferenced(home):
    """Writes UNREFERENCED distinct blobs and their rows; returns the blob files' fan-out dirs."""
    spool = os.path.join(home, "data", "spool")
    dirs = [os.path.join(spool, f"{i:02x}") for i in range(FAN_OUT)]
    for d in dirs:
        os.makedirs(d, 0o700, exist_ok=True)
    rows = []
    for i in range(UNREFERENCED):
        data = f"unreferenced blob {i}\n".encode()
        digest = hashlib.sha256(data).hexdigest()
        write_file(os.path.join(spool, digest[:2], digest), data)
        rows.append((digest, len(data)))
    db = sqlite3.connect(os.path.join(home, "data", "index.sqlite"))
    db.executemany("INSERT INTO blobs(digest,size) VALUES(?,?)", rows)
    db.commit()
    db.close()
    return dirs


def count_files(dirs):
    n = 0
    for d in dirs:
        try:
            with os.scandir(d) as it:
                n += sum(1 for _ in it)
        except FileNotFoundError:
            pass
    return n


def get_stats(port):
    """Returns (seconds, parsed body or None, error text or None)."""
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PROBE_TIMEOUT_S)
        conn.request("GET", "/api/stats")
        body = conn.getresponse().read()
        conn.close()
        return time.monotonic() - start, json.loads(body), None
    except (OSError, ValueError, http.client.HTTPException) as e:
        return time.monotonic() - start, None, str(e)


def run(kestrold, work, rounds):
    """Returns a dict of figures; prints what it measured."""
    home = os.path.join(work, "gc-home")
    tree = os.path.join(work, "gc-tree")
    probes = os.path.join(work, "gc-probes")
    for d in (home, tree, probes):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(tree)
    os.makedirs(probes)
    env = dict(os.environ, KESTROLD_HOME=home)
    for i in range(REFERENCED):
        write_file(os.path.join(tree, f"f{i:03d}"), f"referenced {i}\n".encode(), 0o644)
    subprocess.run([kestrold, "add", tree], env=env, check=True, stdout=subprocess.DEVNULL)
    port = free_port()
    with open(os.path.join(home, "config", "config.toml"), "a") as f:
        f.write(f"\n[server]\nport = {port}\n")
    setup = time.monotonic()
    dirs = plant_unreferenced(home)
    subprocess.run(["sync"], check=True)
    print(f"\nCollection of {UNREFERENCED:,} unreferenced blobs beside {REFERENCED} versions "
          f"(planted in {time.monotonic() - setup:.1f} s)")

    server = subprocess.Popen([kestrold, "serve"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    server.stdout.readline()  # "serve host:port": listening
    results = {"ingest_s": [], "ingest_ok": [], "stats_s": [], "stats_true": [], "during": []}
    reported = []  # (probe file content) of each ingest that printed an id
    try:
        _, before, err = get_stats(port)
        if before != {"versions": REFERENCED, "blobs": REFERENCED + UNREFERENCED}:
            print(f"  warning: /api/stats before gc answered {before or err}")
        gc_start = time.monotonic()
        gc = subprocess.Popen([kestrold, "gc"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        while (gc.poll() is None and time.monotonic() - gc_start < START_WAIT_S and
               count_files(dirs) >= UNREFERENCED + REFERENCED):
            time.sleep(POLL_S)
        print(f"  probes start {time.monotonic() - gc_start:.2f} s after gc started")
        print(f"  {'round':>5} {'ingest s':>9} {'ingest says':<14} {'stats s':>8} "
              f"{'stats says':<32} {'during gc':>9}")
        for r in range(rounds):
            if r > 0 and gc.poll() is not None:
                break
            committed = REFERENCED + len(reported)
            content = f"probe {r} {time.time_ns()}\n".encode()
            path = os.path.join(probes, f"p{r}.txt")
            write_file(path, content, 0o644)
            during = gc.poll() is None
            answer = {}
            probe = threading.Thread(target=lambda: answer.update(res=get_stats(port)))
            t = time.monotonic()
            probe.start()
            ing = subprocess.run([kestrold, "ingest", path], env=env, capture_output=True,
                                 text=True, timeout=PROBE_TIMEOUT_S)
            ingest_s = time.monotonic() - t
            probe.join()
            stats_s, body, err = answer["res"]
            out = ing.stdout.strip()
            ok = ing.returncode == 0 and out.startswith("id=") and out[3:].isdigit() and \
                int(out[3:]) > 0
            if ok:
                reported.append(content)
            # Both counts grow by one when this round's ingest commits, and blobs shrink as gc
            # commits; anything outside that span was never the index's state.
            true = (isinstance(body, dict) and
                    committed <= body.get("versions", -1) <= REFERENCED + len(reported) and
                    committed <= body.get("blobs", -1) <= UNREFERENCED + REFERENCED + len(reported))
            results["ingest_s"].append(ingest_s)
            results["ingest_ok"].append(ok)
            results["stats_s"].append(stats_s)
            results["stats_true"].append(true)
            results["during"].append(during)
            said = f"{out or '(nothing)'} rc={ing.returncode}"
            stats_said = json.dumps(body, separators=(",", ":")) if body is not None else err
            print(f"  {r + 1:>5} {ingest_s:9.3f} {said:<14} {stats_s:8.3f} {stats_said:<32} "
                  f"{'yes' if during else 'no':>9}")
        gc_out, gc_err = gc.communicate(timeout=3600)
        gc_s = time.monotonic() - gc_start
    finally:
        server.terminate()
        server.wait(timeout=10)

    spool = os.path.join(home, "data", "spool")
    kept = all(os.path.isfile(os.path.join(spool, d[:2], d))
               for d in (hashlib.sha256(c).hexdigest() for c in reported))
    left = count_files(dirs)
    print(f"  gc: {gc_out.strip() or '(nothing)'} rc={gc.returncode} in {gc_s:.2f} s; "
          f"{left} blob files left, {REFERENCED + len(reported)} named by versions" +
          (f"; stderr: {gc_err.strip()}" if gc_err.strip() else ""))
    if not any(results["during"]):
        print("  warning: gc had ended before the first round started, so nothing waited for it")
    results.update(gc_s=gc_s, kept=kept and gc.returncode == 0)
    shutil.rmtree(home, ignore_errors=True)
    return results
