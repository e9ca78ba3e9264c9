#!/usr/bin/python3
"""Where the time of one `ixotool apply` goes, from `perf script` output of a run recorded with

    perf record -F 999 -g -e cpu-clock -e raw_syscalls:sys_enter -e raw_syscalls:sys_exit

    profile_apply.py PERF_SCRIPT_TEXT   prints a markdown table: phase | seconds | share

Time inside system calls comes from the enter and exit events (wall time, on or off the CPU),
by kind of call. Time outside them comes from the CPU samples (1/999 s each), each charged
to the first frame from the leaf up that names a phase: libgcrypt or a SHA-256 function is
hashing, zlib or an inflate function is decoding, other code of the tool is the engine's own
work (the delta's add and copy loops, buffers), a page fault is a page fault. What is left of
the process's wall time (first to last event) is time the process waited outside a call:
runnable but not running on a busy machine, or not sampled.
"""
import re
import sys
from collections import defaultdict

SAMPLE_S = 1 / 999

SYNC = {74: "fsync", 75: "fdatasync", 162: "sync", 277: "sync_file_range", 306: "syncfs"}
WRITE = {1: "write", 18: "pwrite64", 20: "writev", 296: "pwritev", 77: "ftruncate", 285: "fallocate"}
READ = {0: "read", 17: "pread64", 19: "readv", 295: "preadv"}
NAMES = {2: "open", 3: "close", 4: "stat", 5: "fstat", 6: "lstat", 8: "lseek", 9: "mmap", 11: "munmap",
         12: "brk", 82: "rename", 83: "mkdir", 84: "rmdir", 87: "unlink", 90: "chmod", 91: "fchmod",
         137: "statfs", 138: "fstatfs", 217: "getdents64", 257: "openat", 258: "mkdirat", 262: "newfstatat",
         263: "unlinkat", 264: "renameat", 268: "fchmodat", 280: "utimensat", 316: "renameat2", 332: "statx"}
NAMES.update(SYNC)
NAMES.update(WRITE)
NAMES.update(READ)

HEADER = re.compile(r"^(\S+)\s+(\d+)\s+([\d.]+):\s+(\S+)\s*(.*)$")
FRAME = re.compile(r"^\s+[0-9a-f]+\s+(.*?)\s+\((.*)\)$")


def events(lines):
    ev = None
    for line in lines:
        line = line.rstrip("\n")
        if not line.strip():
            if ev:
                yield ev
            ev = None
            continue
        if not line[0].isspace():
            if ev:
                yield ev
            m = HEADER.match(line)
            ev = None if not m else {"comm": m[1], "tid": int(m[2]), "t": float(m[3]), "event": m[4].rstrip(":"),
                                     "rest": m[5], "frames": []}
            continue
        m = FRAME.match(line)
        if ev is not None and m:
            ev["frames"].append((m[1], m[2]))
    if ev:
        yield ev


def classify(frames):
    if not frames:
        return "other"
    if "kernel" in frames[0][1]:
        if any("page_fault" in s for s, _ in frames):
            return "page faults (outside calls)"
        return "kernel, other (interrupts, scheduling)"
    for sym, dso in frames:
        if "libgcrypt" in dso or re.search(r"sha256", sym, re.I):
            return "hashing (SHA-256)"
        if "libz" in dso or re.search(r"inflate", sym, re.I):
            return "decoding (inflate)"
        if dso.endswith("/ixotool") or dso == "ixotool":
            return "engine code (delta add/copy, buffers)"
    return "other user code (libc, loader)"


def main(path):
    in_call = {}
    syscalls = defaultdict(float)
    by_name = defaultdict(float)
    counts = defaultdict(int)
    cpu = defaultdict(float)
    first = last = None
    for ev in events(open(path, errors="replace")):
        if ev["comm"] != "ixotool":
            continue
        t = ev["t"]
        first = t if first is None else min(first, t)
        last = t if last is None else max(last, t)
        e = ev["event"]
        if e.startswith("raw_syscalls:sys_enter"):
            nr = int(re.match(r"NR (\d+)", ev["rest"])[1])
            in_call[ev["tid"]] = (nr, t)
        elif e.startswith("raw_syscalls:sys_exit"):
            if ev["tid"] not in in_call:
                continue
            nr, t0 = in_call.pop(ev["tid"])
            kind = ("syncing (syncfs, fsync)" if nr in SYNC else "writing (write calls)" if nr in WRITE
                    else "reading (read calls)" if nr in READ else "other calls (open, stat, rename, remove, mmap, ...)")
            syscalls[kind] += t - t0
            by_name[NAMES.get(nr, f"nr{nr}")] += t - t0
            counts[NAMES.get(nr, f"nr{nr}")] += 1
        elif e.startswith("cpu-clock"):
            if ev["tid"] in in_call:
                continue  # counted as the call's time
            cpu[classify(ev["frames"])] += SAMPLE_S
    wall = last - first
    rows = list(syscalls.items()) + list(cpu.items())
    accounted = sum(s for _, s in rows)
    rows.append(("waiting outside calls (runnable on a busy machine) or unsampled", max(0.0, wall - accounted)))
    rows.sort(key=lambda r: -r[1])
    print("| phase | seconds | share |")
    print("|---|---:|---:|")
    for name, s in rows:
        print(f"| {name} | {s:.3f} | {100 * s / wall:.1f} % |")
    print(f"| **total (process wall time under perf)** | **{wall:.3f}** | 100 % |")
    print()
    top = sorted(by_name.items(), key=lambda r: -r[1])[:8]
    print("Calls by time: " + ", ".join(f"{n} {s:.3f} s ({counts[n]} calls)" for n, s in top) + ".")


if __name__ == "__main__":
    main(sys.argv[1])
