#!/usr/bin/python3
"""Writes bench/results/summary.md: sizes and ratios across every pair in bench/results/data."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_data import load  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
results = os.path.join(root, "bench", "results")
pairs = load(os.path.join(results, "data"))


def ratio(a, b, fmt):
    return "-" if a is None or not b else fmt % (a / b)


out = ["# Summary across pairs", "",
       "Written by bench/summary.py from bench/results/data/*.tsv; each pair's figures come from one",
       "run of bench/run.sh in which every tool ran on that pair (the date and the load average are",
       "in each pair's file). Peers' sizes are per-file patches of the files that differ; "
       "tar+zstd is the whole new tree.", "",
       "| pair | files old -> new | new MiB | ours: patch bytes | xdelta3 / ours | bsdiff / ours | zstd / ours "
       "| tar+zstd / ours | ours: build MiB/s | build peak MiB | apply s | apply / (cp -r + sync) "
       "| apply peak MiB | all trees verified | run |",
       "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"]
for name, info, tools in pairs:
    ours = tools.get("ixotool", {})
    new_mib = float(info["new_bytes"]) / 1048576
    row = [f"[{name}]({name if not name.startswith('synthetic') else 'synthetic'}.md)",
           f"{info['old_files']} -> {info['new_files']}", f"{new_mib:.1f}", "%d" % ours["bytes"]]
    for t in ["xdelta3", "bsdiff", "zstd", "tar+zstd"]:
        row.append(ratio(tools.get(t, {}).get("bytes"), ours["bytes"], "%.3f"))
    row.append(ratio(new_mib, ours["build_s"], "%.2f"))
    row.append("%.1f" % ours["build_mib"])
    row.append("%.2f" % ours["apply_s"])
    row.append(ratio(ours["apply_s"], tools.get("cp-r+sync", {}).get("apply_s"), "%.2f"))
    row.append("%.1f" % ours["apply_mib"])
    row.append("yes" if all(t["verified"] == "yes" for t in tools.values()) else "NO")
    row.append(f"{info['date']}, load {info['load_before'].split()[0]} -> {info['load_after'].split()[0]}")
    out.append("| " + " | ".join(row) + " |")
out += ["", "A ratio above 1 means the peer's patch is larger than ours. Apply / (cp -r + sync) is our durable,",
        "verifying apply over copying the new tree and syncing, timed in the same run. Load is the",
        "1-minute load average before and after the pair, on a 2-core machine shared with other work.", "",
        "![patch sizes](../../docs/bench-sizes.png)", ""]
with open(os.path.join(results, "summary.md"), "w") as f:
    f.write("\n".join(out))
print("\n".join(out))
