#!/usr/bin/env python3
"""A small-files case for bench/synthetic.sh: two builds of a tree of C headers (the .h
files of an extracted Debian package), seeded.

8,301 headers are drawn: 8,001 make the old build, the other 300 appear only in the new one;
199 of the old ones are removed and a tenth of the rest edited by one short line inserted
at the start of a random line (the new build has 8,102 files).
Usage: make_headers.py SOURCE ROOT (writes ROOT/old and ROOT/new).
"""
import os
import random
import shutil
import sys



# Names a Windows folder cannot hold (the kernel has an aux.h).
RESERVED = {"CON", "PRN", "AUX", "NUL"} | {f"COM{i}" for i in range(1, 10)} | {f"LPT{i}" for i in range(1, 10)}


def headers(source):
    out = []
    for folder, _, names in os.walk(source):
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith(".h") and os.path.isfile(path) and not os.path.islink(path) and \
                    name.split(".")[0].upper() not in RESERVED:
                out.append(os.path.relpath(path, source))
    # Two names that differ only in case cannot live in one client folder.
    seen, unique = set(), []
    for rel in sorted(out):
        if rel.lower() not in seen:
            seen.add(rel.lower())
            unique.append(rel)
    return unique


def copy(source, rel, root):
    dst = os.path.join(root, rel)
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(os.path.join(source, rel), dst)
    return dst


def main(source, root):
    rng = random.Random(20261213)
    files = headers(source)
    rng.shuffle(files)
    added, old = files[:300], sorted(files[300:8301])
    removed = set(rng.sample(old, 199))
    kept = [f for f in old if f not in removed]
    edited = set(rng.sample(kept, len(kept) // 10))
    shutil.rmtree(root, ignore_errors=True)
    for rel in old:
        copy(source, rel, os.path.join(root, "old"))
    for rel in kept + added:
        dst = copy(source, rel, os.path.join(root, "new"))
        if rel in edited:
            with open(dst, "rb") as f:
                lines = f.read().split(b"\n")
            at = rng.randrange(len(lines))
            lines.insert(at, b"/* ixo build 1041: tuned %d */" % rng.randrange(1 << 20))
            with open(dst, "wb") as f:
                f.write(b"\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
