"""Summarises peer-bench.sh's JSON lines (one or more files): per thread count and type, the
time ratio ours / peer of the encoder and of the per-step decoder time, round by round (the
two runs of a round are interleaved), as min and median over the rounds; then each engine's
own times, with the load average seen at the start of its runs."""
import json
import statistics
import sys
from collections import defaultdict

# A round is named by its file and number, so that runs of several files pair only within one.
rows = [dict(json.loads(line), file=i) for i, f in enumerate(sys.argv[1:]) for line in open(f) if line.strip()]
runs = defaultdict(list)  # (threads, type, engine) -> rows
for r in rows:
    runs[(r["threads"], r["type"], r["engine"])].append(r)
keys = list(dict.fromkeys((r["threads"], r["type"]) for r in rows))
peers = sorted({r["engine"] for r in rows} - {"ours"})


def spread(v):
    return f"{min(v):.2f}" if len(v) == 1 else f"{min(v):.2f} / {statistics.median(v):.2f}"


print("| threads | type | peer | encoder ours/peer (min / median) | step ours/peer (min / median) | rounds | load |")
print("|---|---|---|---|---|---|---|")
for n, t in keys:
    ours = {(r["file"], r["round"]): r for r in runs.get((n, t, "ours"), [])}
    for e in peers:
        theirs = {(r["file"], r["round"]): r for r in runs.get((n, t, e), [])}
        both = sorted(set(ours) & set(theirs))
        if not both:
            continue
        enc = [min(ours[k]["encode_ms"]) / min(theirs[k]["encode_ms"]) for k in both]
        step = [min(ours[k]["step_ms"]) / min(theirs[k]["step_ms"]) for k in both]
        loads = [ours[k]["load"] for k in both] + [theirs[k]["load"] for k in both]
        print(f"| {n} | {t} | {e} | {spread(enc)} | {spread(step)} | {len(both)} | {min(loads):.0f}-{max(loads):.0f} |")
print()
print("| threads | type | engine | encoder ms (min / median) | step ms (min / median) | CPU s (encoder + steps) | runs |")
print("|---|---|---|---|---|---|---|")
for n, t in keys:
    for e in ["ours"] + peers:
        k = runs.get((n, t, e))
        if not k:
            continue
        enc = [v for r in k for v in r["encode_ms"]]
        step = [v for r in k for v in r["step_ms"]]
        cpu = [r["cpu_s"] for r in k]
        print(f"| {n} | {t} | {e} | {min(enc):.0f} / {statistics.median(enc):.0f} | "
              f"{min(step):.1f} / {statistics.median(step):.1f} | {statistics.median(cpu):.0f} | {len(k)} |")
