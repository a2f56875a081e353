"""Helpers the benchmark scripts share."""
import socket


def free_port():
    """A loopback TCP port nobody listens on at the moment of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
