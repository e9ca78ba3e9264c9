#!/usr/bin/python3
"""Draws docs/bench-sizes.png: patch size of ours and of the peers for every pair in
bench/results/data (grouped bars, log scale), with each peer's size as a multiple of ours."""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_data import load  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
pairs = load(os.path.join(root, "bench", "results", "data"))
tools = [("ixotool", "ours (ixotool)", "#1f5fa8"), ("xdelta3", "xdelta3 -9", "#e08a2c"),
         ("bsdiff", "bsdiff", "#4a9a4a"), ("zstd", "zstd -19 --patch-from", "#b0413e"),
         ("tar+zstd", "tar | zstd -19 (no delta)", "#9a9a9a")]

fig, ax = plt.subplots(figsize=(max(8, 1.6 * len(pairs) + 2), 5.2), dpi=110)
width = 0.8 / len(tools)
for i, (key, label, color) in enumerate(tools):
    xs, ys = [], []
    for j, (_, _, t) in enumerate(pairs):
        b = t.get(key, {}).get("bytes")
        if b:
            xs.append(j + (i - (len(tools) - 1) / 2) * width)
            ys.append(b)
    bars = ax.bar(xs, ys, width, label=label, color=color)
    if key != "ixotool":
        for x, y, (_, _, t) in zip(xs, ys, [p for p in pairs if p[2].get(key, {}).get("bytes")]):
            ours = t["ixotool"]["bytes"]
            r = y / ours
            label = f"{r:.2f}x" if r < 10 else f"{r:.1f}x" if r < 100 else f"{r:,.0f}x"
            ax.text(x, y * 1.08, label, ha="center", va="bottom", fontsize=6.5, rotation=90)
ax.set_yscale("log")
ax.set_ylabel("patch bytes (log scale)")
ax.set_xticks(range(len(pairs)))
ax.set_xticklabels([f"{n}\n{float(i['new_bytes']) / 1048576:.1f} MiB, {i['new_files']} files" for n, i, _ in pairs],
                   fontsize=8)
ax.set_title("Patch size per pair: ours against per-file delta peers and a no-delta archive\n"
             "(label: size as a multiple of ours; lower is better)", fontsize=10)
ax.grid(axis="y", which="major", alpha=0.3)
ax.set_ylim(top=ax.get_ylim()[1] * 4)
ax.legend(fontsize=8, ncol=len(tools), loc="upper center")
fig.tight_layout()
out = os.path.join(root, "docs", "bench-sizes.png")
fig.savefig(out)
print(out)
