#!/usr/bin/env python3
"""Times `kestrold sync` against OpenSSH's `sftp -b` and `rsync -a` over ssh, on loopback and
through a relay that delays each direction by 5 ms (a 10 ms round trip).

usage: sync_bench.py KESTROLD_BINARY WORK_DIR [--runs N] [--resync-blobs N]

Starts its own sshd on a free loopback port with a host key, an authorized key and a client HOME
generated under WORK_DIR/sync (the system's sshd and the user's ~/.ssh are never touched), and
bench/delay_relay.py in front of it. Each run uploads the same files into a fresh remote
directory with each tool in turn, all through one session: kestrold and sftp flush every file on
the server (fsync@openssh.com, sftp -f), rsync does not. Cases: a first sync of 20 files of
8 MiB, a first sync of 1,000 blobs of 4 KiB, a repeated sync with nothing new (1,000 blobs, and
N blobs already on the remote, 100,000 by default), and a local `kestrold verify` of the large
blobs beside `sha256sum`. Prints medians and ratios and exits 1 when a target is missed.

Then the same against an object store: a Ceph RADOS Gateway started by scripts/s3-gateway on
loopback (skipped where it cannot run), directly and through the relay. Cases: a first sync of
20,000 files of 1-8 KiB beside `rclone copy` of the same files and `restic backup` to an s3
repository, `recover` of them into a new home beside `rclone copy` back and `restic restore`,
and a repeated sync with nothing new of N blobs already in the store. These cases have no target
yet.
"""
import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time
from benchlib import free_port

SSHD = "/usr/sbin/sshd"
HERE = os.path.dirname(os.path.abspath(__file__))
DELAY_MS = 5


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


class Relay:
    """bench/delay_relay.py in front of a port; stop() ends it."""

    def __init__(self, target_port):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "delay_relay.py"),
                                      str(target_port), str(DELAY_MS)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def make_tree(path, count, size_of, seed):
    rng = random.Random(seed)
    os.makedirs(path)
    for i in range(count):
        with open(os.path.join(path, f"f{i:06d}"), "wb") as f:
            f.write(rng.randbytes(size_of(rng)))


def spool_files(home):
    spool = os.path.join(home, "data", "spool")
    return sorted(os.path.join(d, n) for d, _, names in os.walk(spool) for n in names
                  if not n.startswith("."))


def gateway_cases(kestrold, work, runs, resync_blobs, env):
    """The object-store cases; returns nothing, prints its table (or why it was skipped)."""
    top = os.path.dirname(HERE)
    state = os.path.join(work, "s3")
    genv = dict(env, S3_GATEWAY_MEMSTORE_BYTES=str(6 << 30))
    start = subprocess.run(["bash", os.path.join(top, "scripts", "s3-gateway"), "start", state],
                           env=genv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if start.returncode != 0:
        print(f"\nSync to an object store: the gateway did not start, skipped\n{start.stderr}")
        return
    fields = dict(w.split("=", 1) for w in start.stdout.split())
    address = fields["endpoint"].split("://", 1)[1]
    port = int(address.rsplit(":", 1)[1])
    bucket = fields["bucket"]
    relay = Relay(port)
    try:
        senv = dict(env, AWS_ACCESS_KEY_ID=fields["access_key"],
                    AWS_SECRET_ACCESS_KEY=fields["secret_key"], RESTIC_PASSWORD="bench",
                    RCLONE_CONFIG=os.path.join(state, "rclone.conf"))
        with open(senv["RCLONE_CONFIG"], "w") as f:
            for name, p in (("loop", port), ("far", relay.port)):
                f.write(f"[{name}]\ntype = s3\nprovider = Ceph\nenv_auth = true\n"
                        f"endpoint = http://127.0.0.1:{p}\n\n")
        tree = os.path.join(work, "tree-s3")
        count = 20000
        make_tree(tree, count, lambda rng: rng.randint(1024, 8192), 13)
        home = os.path.join(work, "home-s3")
        timed([kestrold, "add", tree], dict(senv, KESTROLD_HOME=home))
        blobs = spool_files(home)
        links = {"loopback": (port, "loop"), "10 ms RTT": (relay.port, "far")}
        have_rclone = shutil.which("rclone") is not None
        have_restic = shutil.which("restic") is not None
        times = {}
        serial = 0
        for run in range(runs):
            for link, (p, rname) in links.items():
                serial += 1
                url = f"s3+http://127.0.0.1:{p}/{bucket}/k{serial}"
                kenv = dict(senv, KESTROLD_HOME=home)
                with open(os.path.join(home, "config", "config.toml"), "w") as f:
                    f.write(f"[remote]\nurl = \"{url}\"\n")
                expect = f"sync={len(blobs)}\n"
                # recover names the root it registers before its count.
                recovered = f"root {os.path.realpath(tree)}\nrecover={len(blobs)}\n"
                t = times.setdefault
                t(("sync", link, "kestrold"), []).append(timed([kestrold, "sync"], kenv, expect))
                new = os.path.join(work, f"recover-s3-{serial}")
                nenv = dict(senv, KESTROLD_HOME=new)
                timed([kestrold, "stats"], nenv)
                shutil.copy(os.path.join(home, "config", "config.toml"),
                            os.path.join(new, "config", "config.toml"))
                t(("recover", link, "kestrold"), []).append(
                    timed([kestrold, "recover"], nenv, recovered))
                shutil.rmtree(new)
                if have_rclone:
                    dest = f"{rname}:{bucket}/r{serial}"
                    rc = ["rclone", "--transfers", "32", "--checkers", "32", "copy"]
                    t(("sync", link, "rclone copy"), []).append(timed(rc + [tree, dest], senv))
                    back = os.path.join(work, f"rclone-back-{serial}")
                    t(("recover", link, "rclone copy"), []).append(timed(rc + [dest, back], senv))
                    shutil.rmtree(back)
                if have_restic:
                    repo = f"s3:http://127.0.0.1:{p}/{bucket}/s{serial}"
                    renv = dict(senv, RESTIC_REPOSITORY=repo)
                    timed(["restic", "init"], renv)
                    t(("sync", link, "restic backup"), []).append(
                        timed(["restic", "backup", "-q", tree], renv))
                    back = os.path.join(work, f"restic-back-{serial}")
                    t(("recover", link, "restic restore"), []).append(
                        timed(["restic", "restore", "-q", "latest", "--target", back], renv))
                    shutil.rmtree(back)

        big_resync = None
        if resync_blobs > 0:
            many = os.path.join(work, "tree-s3-many")
            make_tree(many, resync_blobs, lambda rng: rng.randint(64, 512), 17)
            mhome = os.path.join(work, "home-s3-many")
            menv = dict(senv, KESTROLD_HOME=mhome)
            timed([kestrold, "add", many], menv)
            shutil.rmtree(many)
            with open(os.path.join(mhome, "config", "config.toml"), "w") as f:
                f.write(f"[remote]\nurl = \"s3+http://127.0.0.1:{relay.port}/{bucket}/many\"\n")
            n = len(spool_files(mhome))
            timed([kestrold, "sync"], menv, f"sync={n}\n")  # places them all once
            big_resync = statistics.median(
                timed([kestrold, "sync"], menv, f"sync={n}\n") for _ in range(max(1, runs // 2)))

        med = {k: statistics.median(v) for k, v in times.items()}
        print(f"\nSync to an object store (a RADOS Gateway on loopback; {runs} runs each, medians "
              f"in seconds; no targets yet)")
        refs = {"sync": ["rclone copy", "restic backup"], "recover": ["rclone copy", "restic restore"]}
        for case in ("sync", "recover"):
            for link in links:
                k = med[(case, link, "kestrold")]
                cells = [f"{case + ', 20,000 files of 1-8 KiB':<38} {link:<10} kestrold {k:7.3f}"]
                for ref in refs[case]:
                    if (case, link, ref) in med:
                        r = med[(case, link, ref)]
                        cells.append(f"{ref} {r:7.3f} ({k / r:.2f})")
                print("  " + "  ".join(cells))
        if big_resync is not None:
            print(f"  {f'repeat sync, {resync_blobs:,} blobs':<38} {'10 ms RTT':<10} "
                  f"kestrold {big_resync:7.3f}")
    finally:
        relay.stop()
        subprocess.run(["bash", os.path.join(top, "scripts", "s3-gateway"), "stop", state],
                       stdin=subprocess.DEVNULL, capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kestrold")
    ap.add_argument("work")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--resync-blobs", type=int, default=100000)
    args, _ = ap.parse_known_args()  # the other benchmark's options are passed along too
    kestrold = os.path.abspath(args.kestrold)
    for tool in ("sftp", "rsync", "ssh"):
        if not shutil.which(tool) or not os.access(SSHD, os.X_OK):
            print(f"\nSync: {tool} or sshd not installed, skipped")
            return 0

    work = os.path.abspath(os.path.join(args.work, "sync"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    client = os.path.join(work, "client")
    key = os.path.join(client, ".ssh", "id_ed25519")
    keygen(key)
    sshd = Sshd(work, key + ".pub")
    relay = Relay(sshd.port)
    try:
        known_hosts = os.path.join(client, ".ssh", "known_hosts")
        host_key = public_key(sshd.host_key + ".pub")
        with open(known_hosts, "w") as f:
            for port in (sshd.port, relay.port):
                f.write(f"[127.0.0.1]:{port} {host_key}\n")
        env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
        env["HOME"] = client
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        ssh_opts = ["-F", "/dev/null", "-i", key, "-o", f"UserKnownHostsFile={known_hosts}",
                    "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
                    "-o", "IdentitiesOnly=yes"]

        cases = {
            "20 files of 8 MiB": (20, lambda rng: 8 << 20),
            "1,000 blobs of 4 KiB": (1000, lambda rng: 4096),
        }
        homes = {}
        for i, (name, (count, size_of)) in enumerate(cases.items()):
            tree = os.path.join(work, f"tree{i}")
            make_tree(tree, count, size_of, 7 + i)
            home = os.path.join(work, f"home{i}")
            timed([kestrold, "add", tree], dict(env, KESTROLD_HOME=home))
            blobs = spool_files(home)
            if len(blobs) != count:
                sys.exit(f"sync bench: {len(blobs)} blobs recorded, {count} expected")
            flat = os.path.join(work, f"flat{i}")  # the same files side by side, for rsync
            os.makedirs(flat)
            for b in blobs:
                os.link(b, os.path.join(flat, os.path.basename(b)))
            homes[name] = (home, blobs, flat)

        remote = os.path.join(work, "remote")
        links = {"loopback": sshd.port, "10 ms RTT": relay.port}
        times = {}  # (case, link, tool) -> seconds of each run
        serial = 0
        for run in range(args.runs):
            for link, port in links.items():
                for name, (home, blobs, flat) in homes.items():
                    serial += 1
                    kenv = dict(env, KESTROLD_HOME=home)
                    base = os.path.join(remote, f"k{serial}")
                    with open(os.path.join(home, "config", "config.toml"), "w") as f:
                        f.write(f"[remote]\nurl = \"sftp://127.0.0.1:{port}\"\n"
                                f"base_path = \"{base}/\"\n")
                    expect = f"sync={len(blobs)}\n"
                    t = times.setdefault
                    t((name, link, "kestrold"), []).append(timed([kestrold, "sync"], kenv, expect))
                    t((name, link, "kestrold again"), []).append(
                        timed([kestrold, "sync"], kenv, expect))

                    target = os.path.join(remote, f"s{serial}")
                    batch = os.path.join(work, "batch")
                    with open(batch, "w") as f:
                        f.write(f"mkdir {target}\n")
                        for b in blobs:
                            f.write(f"put {b} {target}/{os.path.basename(b)}\n")
                    sftp = ["sftp", "-q", "-f", "-P", str(port)] + ssh_opts + ["-b", batch]
                    t((name, link, "sftp -b"), []).append(
                        timed(sftp + [f"{user}@127.0.0.1"], env))

                    target_r = os.path.join(remote, f"r{serial}")
                    rsh = " ".join(["ssh", "-p", str(port)] + ssh_opts)
                    t((name, link, "rsync -a"), []).append(
                        timed(["rsync", "-a", "-e", rsh, flat + "/",
                               f"{user}@127.0.0.1:{target_r}/"], env))
                    for d in (base, target, target_r):
                        held = [n for n in os.listdir(d) if n != "index.sqlite"]
                        if len(held) != len(blobs):
                            sys.exit(f"sync bench: {d} holds {len(held)} files, not {len(blobs)}")
                        shutil.rmtree(d)

        # A repeated sync with many blobs already on the remote: they are linked into place.
        big_resync = None
        if args.resync_blobs > 0:
            tree = os.path.join(work, "tree-many")
            make_tree(tree, args.resync_blobs, lambda rng: rng.randint(64, 512), 11)
            home = os.path.join(work, "home-many")
            kenv = dict(env, KESTROLD_HOME=home)
            timed([kestrold, "add", tree], kenv)
            shutil.rmtree(tree)
            base = os.path.join(remote, "many")
            os.makedirs(base)
            blobs = spool_files(home)
            for b in blobs:
                os.link(b, os.path.join(base, os.path.basename(b)))
            with open(os.path.join(home, "config", "config.toml"), "w") as f:
                f.write(f"[remote]\nurl = \"sftp://127.0.0.1:{relay.port}\"\n"
                        f"base_path = \"{base}/\"\n")
            expect = f"sync={len(blobs)}\n"
            timed([kestrold, "sync"], kenv, expect)  # places the index once
            big_resync = statistics.median(
                timed([kestrold, "sync"], kenv, expect) for _ in range(max(1, args.runs // 2)))

        # Local verify of the large blobs, beside sha256sum over the same files.
        home, blobs, _ = homes["20 files of 8 MiB"]
        volume = sum(os.path.getsize(b) for b in blobs)
        kenv = dict(env, KESTROLD_HOME=home)
        timed([kestrold, "verify"], kenv)
        verify_s = statistics.median(timed([kestrold, "verify"], kenv) for _ in range(args.runs))
        sha_s = statistics.median(timed(["sha256sum"] + blobs, env) for _ in range(args.runs))

        med = {k: statistics.median(v) for k, v in times.items()}
        print(f"\nSync over SSH ({args.runs} runs each, medians in seconds; 10 ms RTT through a "
              f"relay delaying each direction by {DELAY_MS} ms)")
        print(f"  {'case':<36} {'link':<10} {'kestrold':>9} {'sftp -b':>8} {'rsync -a':>9} "
              f"{'k/sftp':>7} {'target':>9}")
        missed = []
        for name in homes:
            for link in links:
                k, s_, r = (med[(name, link, tool)] for tool in ("kestrold", "sftp -b", "rsync -a"))
                ratio = k / s_
                target = ""
                if link != "loopback":
                    limit = 1.0 if "8 MiB" in name else 0.5
                    target = f"<= {limit}"
                    if ratio > limit:
                        missed.append(f"first sync of {name} at {link}: {ratio:.2f} of sftp")
                print(f"  {'first sync, ' + name:<36} {link:<10} {k:9.3f} {s_:8.3f} {r:9.3f} "
                      f"{ratio:7.2f} {target:>9}")
        name = "1,000 blobs of 4 KiB"
        for link in links:
            again = med[(name, link, "kestrold again")]
            target = "<= 1 s" if link != "loopback" else ""
            if link != "loopback" and again > 1.0:
                missed.append(f"repeat sync of 1,000 blobs at {link}: {again:.2f} s")
            print(f"  {'repeat sync, 1,000 blobs':<36} {link:<10} {again:9.3f} {'':>8} {'':>9} "
                  f"{'':>7} {target:>9}")
        if big_resync is not None:
            if big_resync > 10.0:
                missed.append(f"repeat sync of {args.resync_blobs} blobs: {big_resync:.2f} s")
            print(f"  {f'repeat sync, {args.resync_blobs:,} blobs':<36} {'10 ms RTT':<10} "
                  f"{big_resync:9.3f} {'':>8} {'':>9} {'':>7} {'<= 10 s':>9}")
        gbs = volume / verify_s / 1e9
        print(f"\n  local verify of {volume >> 20} MiB of 8 MiB blobs: {verify_s:.3f} s "
              f"({gbs:.2f} GB/s; sha256sum {sha_s:.3f} s, {volume / sha_s / 1e9:.2f} GB/s; "
              f"target >= 1 GB/s)")
        if gbs < 1.0:
            missed.append(f"local verify at {gbs:.2f} GB/s")
        gateway_cases(kestrold, work, args.runs, args.resync_blobs, env)
        for m in missed:
            print(f"sync bench: target missed: {m}", file=sys.stderr)
        return 1 if missed else 0
    finally:
        relay.stop()
        sshd.stop()


if __name__ == "__main__":
    sys.exit(main())
