"""Summarises peer-bench.sh's JSON lines: per type, min and median of the encoder time and of
the per-step decoder time for each engine, and ours / peer's as ratios of the minima (and of
the medians), with the load average seen at the start of the runs."""
import json
import statistics
import sys
from collections import defaultdict

rows = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
runs = defaultdict(lambda: {"encode": [], "step": [], "load": []})
for r in rows:
    k = runs[(r["type"], r["engine"])]
    k["encode"] += r["encode_ms"]
    k["step"] += r["step_ms"]
    k["load"].append(r["load"])
types = list(dict.fromkeys(r["type"] for r in rows))
peers = sorted({r["engine"] for r in rows} - {"ours"})


def fmt(v):
    return f"{min(v):.0f} / {statistics.median(v):.0f}"


def ratio(a, b, f):
    return f"{f(a) / f(b):.2f}"


print("| type | engine | encoder ms (min / median) | step ms (min / median) | runs | load avg |")
print("|---|---|---|---|---|---|")
for t in types:
    for e in ["ours"] + peers:
        k = runs.get((t, e))
        if not k:
            continue
        print(f"| {t} | {e} | {fmt(k['encode'])} | {fmt(k['step'])} | "
              f"{len(k['encode'])} | {min(k['load']):.0f}-{max(k['load']):.0f} |")
print()
print("| type | peer | encoder ours/peer (min, median) | step ours/peer (min, median) |")
print("|---|---|---|---|")
for t in types:
    o = runs.get((t, "ours"))
    for e in peers:
        p = runs.get((t, e))
        if not o or not p:
            continue
        print(f"| {t} | {e} | {ratio(o['encode'], p['encode'], min)}, {ratio(o['encode'], p['encode'], statistics.median)} | "
              f"{ratio(o['step'], p['step'], min)}, {ratio(o['step'], p['step'], statistics.median)} |")
