#!/usr/bin/env python3
"""A tree of thousands of small files with a few edits, for bench/run.sh: deterministic, seeded.

    make_headers.py SRC DST [lines|copies]

DST/old is a copy of the regular files under SRC (symbolic links are left out, as a client
folder has none). DST/new is DST/old with about 10 % of the files edited by one short
insertion at a line start, 199 files removed and 300 files added (header-like text made of
lines drawn from the tree; with "copies", each a kept file under a new name with one short
insertion, as when a header is split off another). Prints one line with the counts and sizes.
"""
import os
import random
import shutil
import sys

EDIT_SHARE = 0.10
REMOVED = 199
ADDED = 300


def regular_files(root):
    out = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(d, f)
            if os.path.isfile(p) and not os.path.islink(p):
                out.append(os.path.relpath(p, root))
    return sorted(out)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def insertion(rng):
    # A short edit as a maintainer makes it: a declaration or a comment, 20 to 120 bytes.
    name = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(4, 16)))
    kind = rng.randrange(3)
    if kind == 0:
        return f"// {name}: keep in step with the {rng.randint(1, 99)}.{rng.randint(0, 9)} update\n".encode()
    if kind == 1:
        return f"#define BOOST_{name.upper()}_FIX {rng.randint(0, 1 << 16)}\n".encode()
    return f"    inline constexpr int {name}_limit = {rng.randint(0, 1 << 20)};\n".encode()


def main(src, dst, added_kind="lines"):
    rng = random.Random(20261213)
    shutil.rmtree(dst, ignore_errors=True)
    files = regular_files(src)
    for f in files:
        write(os.path.join(dst, "old", f), open(os.path.join(src, f), "rb").read())

    order = files[:]
    rng.shuffle(order)
    n_edit = round(len(files) * EDIT_SHARE)
    edited = set(order[:n_edit])
    removed = set(order[n_edit:n_edit + REMOVED])
    pool_lines = []
    for f in order[:2000]:
        pool_lines += open(os.path.join(src, f), "rb").read().splitlines(keepends=True)[:200]

    new_bytes = 0
    for f in files:
        if f in removed:
            continue
        data = open(os.path.join(src, f), "rb").read()
        if f in edited:
            cuts = [0] + [i + 1 for i, b in enumerate(data) if b == 0x0A]
            at = rng.choice(cuts)
            data = data[:at] + insertion(rng) + data[at:]
        write(os.path.join(dst, "new", f), data)
        new_bytes += len(data)

    folders = sorted({os.path.dirname(f) for f in files})
    added = 0
    for i in range(ADDED):
        rel = os.path.join(rng.choice(folders), f"added_{i:03d}.hpp")
        if added_kind == "copies":
            kept = [f for f in order[n_edit + REMOVED:] if os.path.getsize(os.path.join(src, f)) >= 512]
            data = open(os.path.join(src, rng.choice(kept)), "rb").read()
            cuts = [0] + [i + 1 for i, b in enumerate(data) if b == 0x0A]
            at = rng.choice(cuts)
            body = data[:at] + insertion(rng) + data[at:]
        else:
            body = bytearray(f"// added in this build\n#pragma once\n".encode())
            target = rng.randint(512, 16384)
            while len(body) < target:
                body += rng.choice(pool_lines)
        write(os.path.join(dst, "new", rel), bytes(body))
        new_bytes += len(body)
        added += 1

    old_bytes = sum(os.path.getsize(os.path.join(src, f)) for f in files)
    print(f"{len(files)} files ({old_bytes} bytes) -> {len(files) - len(removed) + added} files "
          f"({new_bytes} bytes): {len(edited)} edited by one insertion of 20-120 bytes, "
          f"{len(removed)} removed, {added} added ("
          f"{'copies of kept files, each with one insertion' if added_kind == 'copies' else '512-16384 bytes of lines drawn from the tree'}); "
          f"seed 20261213.")


if __name__ == "__main__":
    main(*sys.argv[1:4])
