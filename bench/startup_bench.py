#!/usr/bin/env python3
"""Times what a command costs before its work: `kestrold --help` (the usage text) and
`kestrold stats` on a small home, beside `git --version`, the start-up users know.

usage: startup_bench.py KESTROLD_BINARY WORK_DIR [--runs N]

Each command is started without a shell (posix_spawn, output to /dev/null) and waited for; the
three alternate, in an order that turns round every round, N x 200 times each after 20 untimed
rounds, so that a change of the machine's load falls on all of them alike. Medians are compared:
the ratio is kestrold's over git's. The home holds 20 small files, recorded by one `add`.
Prints each median with its target (--help within 2 ms, stats within 2.5 ms), the ratios, the
shared libraries the program loads at start-up and the load average; exits 1 on a miss.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

TARGETS_MS = {"--help": 2.0, "stats": 2.5}
FILES = 20
ROUNDS_PER_RUN = 200
UNTIMED_ROUNDS = 20
MAX_LIBRARIES_NAMED = 12


def spawn_and_wait(argv, env, devnull):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"startup: {' '.join(argv)} failed ({os.waitstatus_to_exitcode(status)})")
    return elapsed


def alternating(cases, env, rounds):
    """cases: name -> argv. Median seconds of each."""
    times = {name: [] for name in cases}
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        for i in range(UNTIMED_ROUNDS + rounds):
            order = list(cases.items())
            if i % 2:
                order.reverse()
            for name, argv in order:
                t = spawn_and_wait(argv, env, devnull)
                if i >= UNTIMED_ROUNDS:
                    times[name].append(t)
    finally:
        os.close(devnull)
    return {name: statistics.median(t) for name, t in times.items()}, times


def loaded_libraries(binary):
    """The shared libraries the loader maps for the program, as ldd lists them."""
    proc = subprocess.run(["ldd", binary], capture_output=True, text=True)
    return [line.split()[0] for line in proc.stdout.splitlines()
            if line.strip() and not line.split()[0].startswith(("linux-vdso", "/"))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("work")
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    binary = os.path.abspath(a.binary)
    git = shutil.which("git")
    if not git:
        sys.exit("startup: git is not installed")
    work = os.path.join(os.path.abspath(a.work), "startup")
    shutil.rmtree(work, ignore_errors=True)
    tree, home = os.path.join(work, "tree"), os.path.join(work, "home")
    os.makedirs(tree)
    for i in range(FILES):
        with open(os.path.join(tree, f"file{i}.txt"), "w") as f:
            f.write(f"content {i}\n" * (i + 1))
    env = dict(os.environ, KESTROLD_HOME=home)
    subprocess.run([binary, "add", tree], env=env, check=True, stdout=subprocess.DEVNULL)

    rounds = max(a.runs, 1) * ROUNDS_PER_RUN
    cases = {"--help": [binary, "--help"], "stats": [binary, "stats"],
             "git": [git, "--version"]}
    med, times = alternating(cases, env, rounds)
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    libraries = loaded_libraries(binary)

    print(f"\nStart-up ({rounds} runs each, alternated; load average {load})")
    print(f"  {'command':<26} {'median ms':>10} {'min':>7} {'max':>8} {'/git':>6}")
    for name, label in (("--help", "kestrold --help"), ("stats", f"kestrold stats ({FILES} files)"),
                        ("git", "git --version")):
        t = times[name]
        print(f"  {label:<26} {med[name] * 1e3:10.3f} {min(t) * 1e3:7.3f} {max(t) * 1e3:8.3f} "
              f"{med[name] / med['git']:6.2f}")
    shown = f" ({', '.join(libraries)})" if len(libraries) <= MAX_LIBRARIES_NAMED else ""
    print(f"  shared libraries loaded at start-up: {len(libraries)}{shown}")

    print("\nTargets")
    missed = []
    for name, limit in TARGETS_MS.items():
        value = med[name] * 1e3
        ok = value <= limit
        if not ok:
            missed.append(name)
        print(f"  {'PASS' if ok else 'MISS'}  kestrold {name:<10} {value:8.3f} ms  <= {limit:g} ms "
              f"(git --version {med['git'] * 1e3:.3f} ms, ratio {med[name] / med['git']:.2f})")
    shutil.rmtree(work, ignore_errors=True)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
