#!/usr/bin/env python3
"""Times `kestrold sync` of 1,000 small blobs to a local sshd against OpenSSH's own `sftp -b`.

usage: sync_bench.py KESTROLD_BINARY WORK_DIR [--runs N] [--blobs N]

Starts its own sshd on a free loopback port with a host key, an authorized key and a client HOME
generated under WORK_DIR/sync (the system's sshd and the user's ~/.ssh are never touched). Each
run uploads the same blobs into a fresh remote directory, once with kestrold and once with a
batch of `put` lines for sftp; both flush every file on the server (kestrold through
fsync@openssh.com, sftp with -f) and both work through one session. Prints the median, min and
max of each, the ratio kestrold/sftp, and the time of a repeated sync that has nothing to send.
"""
import argparse
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

SSHD = "/usr/sbin/sshd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench", "-f", path],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def public_key(path):
    return " ".join(open(path).read().split()[:2])


class Sshd:
    """sshd -D on 127.0.0.1 letting in the holder of one key; stop() ends it and its sessions."""

    def __init__(self, work, authorized_pub):
        os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation directory
        self.host_key = os.path.join(work, "host_key")
        keygen(self.host_key)
        auth = os.path.join(work, "authorized_keys")
        shutil.copy(authorized_pub, auth)
        self.pidfile = os.path.join(work, "sshd.pid")
        self.log = os.path.join(work, "sshd.log")
        for _ in range(5):
            self.port = free_port()
            cfg = os.path.join(work, "sshd_config")
            with open(cfg, "w") as f:
                f.write(f"ListenAddress 127.0.0.1\nHostKey {self.host_key}\nPidFile {self.pidfile}\n"
                        f"AuthorizedKeysFile {auth}\nUsePAM no\nStrictModes no\n"
                        "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                        "Subsystem sftp internal-sftp\n")
            if os.path.exists(self.pidfile):
                os.remove(self.pidfile)
            self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", cfg, "-p", str(self.port)],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=open(self.log, "a"))
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                if os.path.exists(self.pidfile):
                    return
                time.sleep(0.02)
            self.stop()
        sys.exit(f"sync bench: sshd did not start:\n{open(self.log).read()}")

    def known_hosts_line(self):
        return f"[127.0.0.1]:{self.port} {public_key(self.host_key + '.pub')}\n"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def timed(cmd, env, expect=None):
    start = time.monotonic()
    proc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    elapsed = time.monotonic() - start
    if proc.returncode != 0 or (expect is not None and proc.stdout != expect):
        sys.exit(f"sync bench: {' '.join(cmd)} failed ({proc.returncode}):\n"
                 f"{proc.stdout}{proc.stderr}")
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kestrold")
    ap.add_argument("work")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--blobs", type=int, default=1000)
    args, _ = ap.parse_known_args()  # the other benchmark's options are passed along too
    kestrold = os.path.abspath(args.kestrold)
    if not os.access(SSHD, os.X_OK) or not shutil.which("sftp"):
        print("\nSync: openssh-server or openssh-client not installed, skipped")
        return 0

    work = os.path.abspath(os.path.join(args.work, "sync"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    client = os.path.join(work, "client")
    key = os.path.join(client, ".ssh", "id_ed25519")
    keygen(key)
    sshd = Sshd(work, key + ".pub")
    try:
        known_hosts = os.path.join(client, ".ssh", "known_hosts")
        with open(known_hosts, "w") as f:
            f.write(sshd.known_hosts_line())
        env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
        env["HOME"] = client

        # The blobs: small files of incompressible bytes, recorded by one add.
        rng = random.Random(7)
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        for i in range(args.blobs):
            with open(os.path.join(tree, f"f{i:05d}"), "wb") as f:
                f.write(rng.randbytes(rng.randint(1024, 4096)))
        home = os.path.join(work, "home")
        kenv = dict(env, KESTROLD_HOME=home)
        timed([kestrold, "add", tree], kenv)
        spool = os.path.join(home, "data", "spool")
        blobs = sorted(os.path.join(d, n) for d, _, names in os.walk(spool) for n in names)
        if len(blobs) != args.blobs:
            sys.exit(f"sync bench: {len(blobs)} blobs recorded, {args.blobs} expected")

        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        sftp = ["sftp", "-q", "-f", "-F", "/dev/null", "-P", str(sshd.port), "-i", key,
                "-o", f"UserKnownHostsFile={known_hosts}", "-o", "StrictHostKeyChecking=yes",
                "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-b"]
        remote = os.path.join(work, "remote")
        config = os.path.join(home, "config", "config.toml")
        times = {"kestrold sync": [], "sftp -b": [], "kestrold re-sync": []}
        expect = f"sync={args.blobs}\n"
        for run in range(args.runs):
            base = os.path.join(remote, f"k{run}")
            with open(config, "w") as f:
                f.write(f"[remote]\nurl = \"sftp://127.0.0.1:{sshd.port}\"\n"
                        f"base_path = \"{base}/\"\n")
            times["kestrold sync"].append(timed([kestrold, "sync"], kenv, expect))
            times["kestrold re-sync"].append(timed([kestrold, "sync"], kenv, expect))

            target = os.path.join(remote, f"s{run}")
            batch = os.path.join(work, "batch")
            with open(batch, "w") as f:
                f.write(f"mkdir {target}\n")
                for b in blobs:
                    f.write(f"put {b} {target}/{os.path.basename(b)}\n")
            times["sftp -b"].append(timed(sftp + [batch, f"{user}@127.0.0.1"], env))
            if len(os.listdir(target)) != args.blobs or len(os.listdir(base)) != args.blobs:
                sys.exit("sync bench: a remote directory does not hold every blob")

        med = {name: statistics.median(t) for name, t in times.items()}
        print(f"\nSync of {args.blobs} blobs of 1-4 KiB to sshd on loopback ({args.runs} runs each)")
        print(f"  {'tool':<18} {'median s':>9} {'min':>7} {'max':>7} {'kestrold/sftp':>14}")
        for name, t in times.items():
            ratio = med[name] / med["sftp -b"]
            print(f"  {name:<18} {med[name]:9.3f} {min(t):7.3f} {max(t):7.3f} {ratio:14.2f}")
    finally:
        sshd.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
