"""Helpers the benchmark scripts share."""
import contextlib
import os
import signal
import socket
import subprocess


def free_port():
    """A loopback TCP port nobody listens on at the moment of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
