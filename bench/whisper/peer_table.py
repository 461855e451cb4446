"""Summarises peer-bench.sh's JSON lines (one or more files): per thread count and type, the
time ratio ours / peer of the encoder and of the per-step decoder time, round by round (the
two runs of a round are interleaved), as min and median over the rounds, and the step's
ratio to its memory floor (the bytes one step reads / the single-core bandwidth, both printed
by our benchmark in the same round: "plain" the plain read loop of the earlier figures, "vector"
the read through vector registers, the fastest one processor reads, both measured before the
steps; "span" ours only: each iteration's steps beside the same vector read of the same bytes
right after them, so that both meet the memory as it was at that moment, the best such pair);
then each engine's own wall and CPU times per step.

A round is void, and left out of the ratios, when the peer's CPU time per step was not about
its threads x its wall time per step (outside 0.67-1.25 of it): then its threads did not all run
through the steps (preempted; its barriers then wait for the scheduler), or more ran than it
was given, and the ratio measures the machine rather than the engines; at one thread the same
holds for ours. The CPU times say directly whether each run kept its processors, so on a shared
machine whose load average is above its processor count a run pinned to a few processors that
kept them still counts (the load is printed beside the ratios). Lines without CPU times are void
when the load average at the start or end of either run was above the processor count; lines
from before these fields were recorded count as fair.

When a round has the peer with its flash attention on ("whisper.cpp fa") and off ("whisper.cpp"),
it also gets "whisper.cpp best": per phase the faster of the two in that round (the encoder of
one run, the steps of the other if so), so that ours is set against the peer at its best; the
line after the tables says which setting won each phase how often. Such a round is void when
either setting's run did not keep its processors.

The encoder ratios pair on a rule of their own: a round's encoders count when both runs kept
their processors through them (CPU seconds within 0.67-1.25 of threads x the encoder's wall
time), whatever became of the steps after them."""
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


def spread(v):
    if not v:
        return "-"
    return f"{min(v):.2f}" if len(v) == 1 else f"{min(v):.2f} / {statistics.median(v):.2f}"


def share(r):
    """CPU time per step over threads x wall time per step, or None when not recorded."""
    if not r.get("step_cpu_ms"):
        return None
    return statistics.median(r["step_cpu_ms"]) / (r["threads"] * statistics.median(r["step_ms"]))


def kept_processors(r):
    s = share(r)
    return s is None or 0.67 <= s <= 1.25


def encoder_kept(r):
    """Whether a run kept its processors through its encoder: its CPU seconds (the encoder's and
    a few steps', which are a small part of them) against threads x the encoders' wall time."""
    wall_s = sum(r["encode_ms"]) / 1e3
    if wall_s < 1.0 or "cpu_s" not in r:
        return True
    return 0.67 <= r["cpu_s"] / (r["threads"] * wall_s) <= 1.25


def best_of(a, b):
    """The peer at its best in one round: per phase the faster of two flash settings. When either
    run lost its processors, the faster may be so by the scheduler's doing: the pair is void."""
    enc = min((a, b), key=lambda r: min(r["encode_ms"]))
    step = min((a, b), key=lambda r: min(r["step_ms"]))
    void = next((f"peer ({r['engine']}) CPU / (threads x wall) {share(r):.2f}" for r in (a, b)
                 if not kept_processors(r)), None)
    return dict(step, engine="whisper.cpp best", encode_ms=enc["encode_ms"], void=void,
                encoder_kept=encoder_kept(a) and encoder_kept(b),
                load=max(a["load"], b["load"]),
                load_end=max(a.get("load_end", a["load"]), b.get("load_end", b["load"])),
                won=(enc["engine"], step["engine"]))


pairs = defaultdict(dict)  # (file, round, threads, type) -> engine -> row
for r in rows:
    if r["engine"] in ("whisper.cpp fa", "whisper.cpp"):
        pairs[(r["file"], r["round"], r["threads"], r["type"])][r["engine"]] = r
bests = [best_of(p["whisper.cpp fa"], p["whisper.cpp"]) for p in pairs.values() if len(p) == 2]
for b in bests:
    runs[(b["threads"], b["type"], b["engine"])].append(b)
peers = sorted({r["engine"] for r in rows + bests} - {"ours"})


def void_reason(ours, theirs):
    if theirs.get("void"):
        return theirs["void"]
    s = share(theirs)
    if s is not None and not 0.67 <= s <= 1.25:
        return f"peer CPU / (threads x wall) {s:.2f}"
    s = share(ours) if ours["threads"] == 1 else None
    if s is not None and not 0.67 <= s <= 1.25:
        return f"ours CPU / wall {s:.2f}"
    if share(theirs) is None:  # lines without CPU times: the load average is all there is
        for r in (ours, theirs):
            cores = r.get("cores")
            if cores and max(r["load"], r.get("load_end", r["load"])) > cores:
                return f"load above {cores}"
    return None


def span_ratio(r):
    spans = r.get("bandwidth_span_gbs")
    if "step_bytes" not in r or not spans or len(spans) != len(r["step_ms"]):
        return None
    return min(ms / (r["step_bytes"] / (gbs * 1e9) * 1e3) for ms, gbs in zip(r["step_ms"], spans))


def floor_ms(r, key="bandwidth_gbs"):
    if "step_bytes" not in r or not r.get(key):
        return None
    return r["step_bytes"] / (r[key] * 1e9) * 1e3


print("| threads | type | peer | encoder ours/peer (min / median) | step ours/peer (min / median) "
      "| step ours/floor plain; vector; span | step peer/floor plain; vector | rounds (void) | load |")
print("|---|---|---|---|---|---|---|---|---|")
voids = []
for n, t in keys:
    ours = {(r["file"], r["round"]): r for r in runs.get((n, t, "ours"), [])}
    for e in peers:
        theirs = {(r["file"], r["round"]): r for r in runs.get((n, t, e), [])}
        both = sorted(set(ours) & set(theirs))
        if not both:
            continue
        fair = []
        for k in both:
            why = void_reason(ours[k], theirs[k])
            if why:
                wall = min(ours[k]["step_ms"]) / min(theirs[k]["step_ms"])
                cpu = ""
                if ours[k].get("step_cpu_ms") and theirs[k].get("step_cpu_ms"):
                    cpu = f", CPU per step {min(ours[k]['step_cpu_ms']) / min(theirs[k]['step_cpu_ms']):.2f}"
                voids.append(f"{n} threads {t} round {k[1]}: {why} (ours/peer: wall per step {wall:.2f}{cpu})")
            else:
                fair.append(k)
        # Steps-only runs leave the peer's encoder out: no encoder ratio then.
        # The encoders pair on their own rule: both runs kept their processors through them.
        enc = [min(ours[k]["encode_ms"]) / min(theirs[k]["encode_ms"]) for k in both
               if min(theirs[k]["encode_ms"]) > 1.0 and encoder_kept(ours[k])
               and theirs[k].get("encoder_kept", encoder_kept(theirs[k]))]
        step = [min(ours[k]["step_ms"]) / min(theirs[k]["step_ms"]) for k in fair]
        def to_floor(engine, key):
            floors = {k: floor_ms(ours[k], key) for k in fair}
            return spread([min(engine[k]["step_ms"]) / floors[k] for k in fair if floors[k]])

        spans = [v for v in (span_ratio(ours[k]) for k in fair) if v is not None]
        ours_floor = (f"{to_floor(ours, 'bandwidth_gbs')}; {to_floor(ours, 'bandwidth_vector_gbs')}; "
                      f"{spread(spans)}")
        peer_floor = f"{to_floor(theirs, 'bandwidth_gbs')}; {to_floor(theirs, 'bandwidth_vector_gbs')}"
        loads = [v for k in both for r in (ours[k], theirs[k]) for v in (r["load"], r.get("load_end", r["load"]))]
        print(f"| {n} | {t} | {e} | {spread(enc)} | {spread(step)} | {ours_floor} | "
              f"{peer_floor} | {len(fair)} ({len(both) - len(fair)}) | {min(loads):.0f}-{max(loads):.0f} |")
for v in voids:
    print(f"void: {v}")
wins = defaultdict(lambda: defaultdict(int))  # (threads, type) -> "phase: setting" -> rounds
for b in bests:
    steps_only = min(b["encode_ms"]) <= 1.0
    for phase, engine in zip(("encoder", "step"), b["won"]):
        if phase == "step" or not steps_only:
            wins[(b["threads"], b["type"])][f"{phase} {'fa on' if engine.endswith(' fa') else 'fa off'}"] += 1
isas = sorted({r["vector_isa"] for r in rows if r.get("vector_isa")})
if isas:
    print("vector floor read with " + ", ".join(isas) + " loads")
for (n, t), w in wins.items():
    print(f"faster peer setting, {n} threads {t}: " + ", ".join(f"{k} in {v}" for k, v in sorted(w.items())))
print()
print("| threads | type | engine | encoder ms (min / median) | step wall ms (min / median) "
      "| step CPU ms (median) | CPU / (threads x wall) | floor ms plain; vector | runs |")
print("|---|---|---|---|---|---|---|---|---|")
for n, t in keys:
    for e in ["ours"] + peers:
        k = runs.get((n, t, e))
        if not k:
            continue
        enc = [v for r in k for v in r["encode_ms"]]
        step = [v for r in k for v in r["step_ms"]]
        cpu = [v for r in k for v in r.get("step_cpu_ms", [])]
        shares = [s for s in map(share, k) if s is not None]
        floors = [f for f in map(floor_ms, k) if f]
        vector = [f for f in (floor_ms(r, "bandwidth_vector_gbs") for r in k) if f]
        cpu_text = f"{statistics.median(cpu):.1f}" if cpu else "-"
        print(f"| {n} | {t} | {e} | {min(enc):.0f} / {statistics.median(enc):.0f} | "
              f"{min(step):.1f} / {statistics.median(step):.1f} | {cpu_text} | "
              f"{spread(shares)} | {spread(floors)}; {spread(vector)} | {len(k)} |")
