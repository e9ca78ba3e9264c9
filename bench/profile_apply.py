#!/usr/bin/python3
"""Where the time of one `ixotool apply` goes, from `perf script` output of a run recorded with

    perf record -g --switch-events -e cpu-clock/freq=999/ \
        -e raw_syscalls:sys_enter/call-graph=no/ -e raw_syscalls:sys_exit/call-graph=no/

    profile_apply.py PERF_SCRIPT_TEXT   prints a markdown table: phase | seconds | share | on / off CPU

The process's wall time (first to last event) is the first thread's timeline, cut into its
time off the CPU and on it; a last column gives the CPU time of every thread (the workers
that decode streams, hash and remove files) by phase. Off the CPU, from the switch events: preempted while runnable is waiting for a CPU (another
program had it); blocked is charged to the system call the process was in (syncing: waiting
for the device), or outside calls (a page fault's I/O); the kernel stack of the switch
(sched:sched_switch) tells where it waited. On the CPU, the time is shared out
by the CPU samples: a sample inside a system call goes to that kind of call (reading,
writing, syncing, renaming and removing, other); outside calls, to the first frame from the leaf up that names a
phase: libgcrypt or a SHA-256 function is hashing, liblzma, zlib or an LZMA or inflate function is decoding,
other code of the tool is the engine's own work (the delta's add and copy loops, buffers);
libc frames are skipped, so memcpy counts for its caller when the stack shows it.
"""
import re
import sys
from collections import defaultdict

SAMPLE_S = 1 / 999

SYNC = {74: "fsync", 75: "fdatasync", 162: "sync", 277: "sync_file_range", 306: "syncfs"}
WRITE = {1: "write", 18: "pwrite64", 20: "writev", 296: "pwritev", 77: "ftruncate", 285: "fallocate"}
READ = {0: "read", 17: "pread64", 19: "readv", 295: "preadv"}
RENAME = {82: "rename", 264: "renameat", 316: "renameat2", 87: "unlink", 263: "unlinkat", 84: "rmdir"}
NAMES = {2: "open", 3: "close", 86: "link", 202: "futex", 4: "stat", 5: "fstat", 6: "lstat", 8: "lseek", 9: "mmap", 11: "munmap",
         12: "brk", 82: "rename", 83: "mkdir", 84: "rmdir", 87: "unlink", 90: "chmod", 91: "fchmod",
         137: "statfs", 138: "fstatfs", 217: "getdents64", 257: "openat", 258: "mkdirat", 262: "newfstatat",
         263: "unlinkat", 264: "renameat", 268: "fchmodat", 280: "utimensat", 316: "renameat2", 332: "statx"}
NAMES.update(SYNC)
NAMES.update(WRITE)
NAMES.update(READ)
NAMES.update(RENAME)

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
        m = HEADER.match(line.strip())
        if m:  # a sample without a call chain is printed indented, on one line
            if ev:
                yield ev
            ev = {"comm": m[1], "tid": int(m[2]), "t": float(m[3]), "event": m[4].rstrip(":"),
                  "rest": m[5], "frames": []}
            continue
        m = FRAME.match(line)
        if ev is not None and m:
            ev["frames"].append((m[1], m[2]))
    if ev:
        yield ev


def classify(frames):
    if not frames:
        return "other user code (libc, loader)"
    if "kernel" in frames[0][1]:
        if any("page_fault" in s for s, _ in frames):
            return "page faults"
        return "kernel"
    for sym, dso in frames:
        if "libgcrypt" in dso or re.search(r"sha256", sym, re.I):
            return "hashing (SHA-256)"
        if "libz" in dso or "liblzma" in dso or re.search(r"inflate|lzma", sym, re.I):
            return "decoding (LZMA, inflate)"
        if dso.endswith("/ixotool") or dso == "ixotool":
            return "engine code (delta add/copy, buffers)"
    return "other user code (libc, loader)"


CALL_KINDS = {"sync": "syncing (syncfs, fsync)", "write": "writing (write calls)", "read": "reading (read calls)",
              "rename": "renaming and removing (rename, unlink, rmdir)",
              "other": "other calls (open, stat, close, mmap, ...)"}
WAIT_CPU = "waiting for a CPU (runnable, preempted: the machine is busy)"
OUTSIDE = "page faults and kernel work outside calls"


def call_kind(nr):
    return CALL_KINDS["sync" if nr in SYNC else "write" if nr in WRITE else "read" if nr in READ
                      else "rename" if nr in RENAME else "other"]


def wait_site(frames):
    names = [f for f, _ in frames]
    for key, label in (("blkdev_issue_discard", "discard of freed blocks (rename over a file, unlink)"),
                       ("blkdev_issue_flush", "device cache flush (syncfs, fsync)"),
                       ("wb_wait_for_completion", "waiting for writeback (syncfs)"),
                       ("folio_wait", "waiting for a page under I/O"),
                       ("jbd2", "waiting for the file system journal")):
        if any(key in n for n in names):
            return label
    if any("exit_to_user_mode" in n or "preempt" in n or "cond_resched" in n for n in names):
        return "preempted"
    return "other (" + next((n for n in names if not re.match(r"_*(schedule|trace|perf)", n)), "?") + ")"


def main(path):
    in_call, off = {}, {}
    last_site = {}
    sites = defaultdict(float)
    main_samples = defaultdict(int)  # the first thread's CPU samples, by phase
    all_samples = defaultdict(int)   # every thread's
    blocked = defaultdict(float)     # the first thread's time off the CPU, by kind
    by_name = defaultdict(float)
    counts = defaultdict(int)
    first = last = None
    main_tid = None
    for ev in events(open(path, errors="replace")):
        if ev["comm"] != "ixotool":
            continue
        t, tid, e = ev["t"], ev["tid"], ev["event"]
        if main_tid is None:
            main_tid = tid
        first = t if first is None else min(first, t)
        last = t if last is None else max(last, t)
        if e.startswith("sched:sched_switch"):
            last_site[tid] = wait_site(ev["frames"])
        elif e == "PERF_RECORD_SWITCH":
            if ev["rest"].startswith("OUT"):
                if "preempt" in ev["rest"]:
                    kind = WAIT_CPU
                elif tid in in_call:
                    kind = call_kind(in_call[tid][0])
                else:
                    kind = OUTSIDE
                off[tid] = (t, kind, last_site.pop(tid, "?") if kind != WAIT_CPU else None)
            elif tid in off:
                t0, kind, site = off.pop(tid)
                if tid == main_tid:
                    blocked[kind] += t - t0
                if site and not site.startswith("other (futex"):
                    sites[site] += t - t0
        elif e.startswith("raw_syscalls:sys_enter"):
            in_call[tid] = (int(re.match(r"NR (\d+)", ev["rest"])[1]), t)
        elif e.startswith("raw_syscalls:sys_exit"):
            if tid in in_call:
                nr, t0 = in_call.pop(tid)
                name = NAMES.get(nr, f"nr{nr}")
                by_name[name] += t - t0
                counts[name] += 1
        elif e.startswith("cpu-clock"):
            if tid in in_call:
                phase = call_kind(in_call[tid][0])
            else:
                c = classify(ev["frames"])
                phase = OUTSIDE if c.startswith("page faults") or c.startswith("kernel") else c
            all_samples[phase] += 1
            if tid == main_tid:
                main_samples[phase] += 1
    wall = last - first
    waits = blocked.pop(WAIT_CPU, 0.0)
    on_cpu = max(wall - waits - sum(blocked.values()), 0.0)
    n = sum(main_samples.values())
    names = set(main_samples) | set(blocked) | set(all_samples)
    rows = [(k, on_cpu * main_samples.get(k, 0) / max(n, 1), blocked.get(k, 0.0), all_samples.get(k, 0) * SAMPLE_S)
            for k in names]
    rows.sort(key=lambda r: -(r[1] + r[2] + r[3]))
    rows.append((WAIT_CPU, 0.0, waits, 0.0))
    print("| phase | first thread s | share of the wall time | on CPU s | off CPU s | CPU of all threads s |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, c, b, a in rows:
        print(f"| {name} | {c + b:.3f} | {100 * (c + b) / wall:.1f} % | {c:.3f} | {b:.3f} | {a:.3f} |")
    total_cpu = sum(all_samples.values()) * SAMPLE_S
    print(f"| **total (wall time under perf)** | **{wall:.3f}** | 100 % | {on_cpu:.3f} | {wall - on_cpu:.3f} |"
          f" {total_cpu:.3f} |")
    print()
    top = sorted(by_name.items(), key=lambda r: -r[1])[:8]
    print(f"CPU samples: {sum(all_samples.values())}, {n} of them on the first thread. Calls by time, summed "
          "over the threads: " + ", ".join(f"{k} {v:.3f} s ({counts[k]} calls)" for k, v in top) + ".")
    print()
    print("Where a thread was blocked (off the CPU, not preempted, not waiting for another thread), by the "
          "kernel's stack when it stopped, summed over the threads: "
          + ", ".join(f"{k} {v:.3f} s" for k, v in sorted(sites.items(), key=lambda r: -r[1])) + ".")


if __name__ == "__main__":
    main(sys.argv[1])
