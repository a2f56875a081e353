#!/usr/bin/env python3
"""Writes a deterministic tree of incompressible files for the benchmarks.

usage: gentree.py DIR small|large
  small: 20,000 files of 1 to 8 KiB in 200 directories
  large: 40 files of 8 MiB
"""
import os
import random
import sys


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("small", "large"):
        sys.exit(__doc__)
    root, kind = sys.argv[1], sys.argv[2]
    rng = random.Random(20261220)
    if kind == "small":
        files = [(f"d{i % 200:03d}/f{i:05d}.bin", rng.randint(1024, 8192)) for i in range(20000)]
    else:
        files = [(f"big{i:02d}.bin", 8 << 20) for i in range(40)]
    for rel, size in files:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            # A seeded Mersenne Twister: incompressible, and the same bytes on every machine.
            f.write(rng.randbytes(size))


if __name__ == "__main__":
    main()
