"""Helpers the benchmark scripts share."""
import contextlib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    """A loopback TCP port nobody listens on at the moment of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed_with_peak(argv, env=None, what="bench"):
    """Seconds and peak resident MiB of one run of argv (GNU time around it); exits with its
    standard error when it fails."""
    with tempfile.NamedTemporaryFile("r") as rss:
        start = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, *argv], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.monotonic() - start
        if proc.returncode != 0:
            sys.exit(f"{what}: {argv} failed: {proc.stderr.decode(errors='replace')}")
        return elapsed, int(rss.read().split()[-1]) / 1024.0


@contextlib.contextmanager
def serving(kestrold, home):
    """`kestrold serve` of home on a free port, which it yields once the server listens; the
    server is ended with SIGTERM and home's config.toml put back as it was afterwards."""
    config = os.path.join(home, "config", "config.toml")
    with open(config) as f:
        original = f.read()
    port = free_port()
    with open(config, "w") as f:
        f.write(original + f"\n[server]\nport = {port}\n")
    server = subprocess.Popen([kestrold, "serve"], env=dict(os.environ, KESTROLD_HOME=home),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        server.stdout.readline()  # "serve host:port": listening
        yield port
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)
        with open(config, "w") as f:
            f.write(original)
