#!/usr/bin/env python3
"""Synthetic client folders for bench/synthetic.sh: deterministic, seeded.

blocks/   one 64 MiB file of build N and its build N+1 with a block inserted, one removed,
          one moved, and scattered byte edits
rename/   a file renamed unchanged, and one moved to another folder and edited
"""
import os
import random
import sys

MiB = 1 << 20


def structured(rng, n):
    # Compressible but not trivial: words from a small vocabulary mixed with binary runs.
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4096)]
    out = bytearray()
    while len(out) < n:
        if rng.random() < 0.2:
            out += rng.randbytes(rng.randint(16, 256))
        else:
            out += b" ".join(rng.choice(words) for _ in range(rng.randint(4, 40))) + b"\n"
    return bytes(out[:n])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main(root):
    rng = random.Random(20261212)
    base = structured(rng, 64 * MiB)
    new = bytearray(base[:8 * MiB] + structured(rng, MiB) + base[8 * MiB:20 * MiB] +  # inserted
                    base[22 * MiB:40 * MiB] +                                          # 2 MiB removed
                    base[44 * MiB:48 * MiB] + base[40 * MiB:44 * MiB] +                # 4 MiB moved
                    base[48 * MiB:])
    for _ in range(1000):
        new[rng.randrange(len(new))] = rng.randrange(256)
    write(f"{root}/blocks/old/data/world.pak", base)
    write(f"{root}/blocks/new/data/world.pak", bytes(new))

    a = structured(rng, 8 * MiB)
    b = structured(rng, 2 * MiB)
    edited = bytearray(a)
    edited[MiB:MiB + 100] = structured(rng, 300)
    write(f"{root}/rename/old/maps/town.map", a)
    write(f"{root}/rename/old/sound/theme.ogg", b)
    write(f"{root}/rename/new/maps/v2/town.map", bytes(edited))
    write(f"{root}/rename/new/music/theme.ogg", b)


if __name__ == "__main__":
    main(sys.argv[1])
