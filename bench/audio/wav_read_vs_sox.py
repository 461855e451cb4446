#!/usr/bin/python3
"""First-call WAV read beside sox, interleaved.

    taskset -c N bench/audio/wav_read_vs_sox.py [build-dir] [rounds]

Makes a 60 s, 48 kHz, 16-bit stereo WAV, then in each round runs, one after the other (the
order turned round every other round), our one-call binary (bench_wav_first_read: a fresh
process reading the file into 16 kHz mono by linear interpolation) and sox converting the same
file to 16 kHz mono at its `quick` quality (`rate -q`: cubic interpolation with no
anti-aliasing filter, the sox setting nearest to ours), output discarded: like against like.
sox's default `high` quality (a band-limited filter, far more work per sample) runs in the same
rounds and is printed as a side figure, not the comparison. Prints the medians, ours / sox per
round (median of the round ratios), the whole processes' processor times (what a busy
machine's waits for a processor leave alone) and the load average; goal: ours at or below sox
quick.
sox is installed with apt-get when missing (it is only a peer for measuring).
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 21
ours = os.path.join(build, "bench", "bench_wav_first_read")

if shutil.which("sox") is None:
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "sox"], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))

with tempfile.TemporaryDirectory() as tmp:
    wav = os.path.join(tmp, "in.wav")
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", "60",
                    "sine", "300-3000", "sine", "440", "gain", "-3"], check=True)
    # Both read the file from the page cache.
    subprocess.run(["cat", wav], stdout=subprocess.DEVNULL, check=True)
    sox_cmd = ["sox", wav, "-t", "f32", "-c", "1", "/dev/null", "rate"]

    def children_cpu_ms():
        u = resource.getrusage(resource.RUSAGE_CHILDREN)
        return (u.ru_utime + u.ru_stime) * 1e3

    cpu = {}  # command name -> processor times of its whole processes

    def timed(cmd, name):
        c0, t0 = children_cpu_ms(), time.perf_counter()
        out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
        ms = (time.perf_counter() - t0) * 1e3
        cpu.setdefault(name, []).append(children_cpu_ms() - c0)
        return ms, out

    def run_ours():
        ms, out = timed([ours, wav], "ours")
        out = out.split()
        assert int(out[1]) == 960000, out
        proc.append(ms)
        call.append(float(out[0]))

    call, proc, quick, high, loads = [], [], [], [], []
    for r in range(rounds):
        loads.append(os.getloadavg()[0])
        steps = [run_ours, lambda: quick.append(timed(sox_cmd + ["-q", "16000"], "quick")[0]),
                 lambda: high.append(timed(sox_cmd + ["16000"], "high")[0])]
        for step in (steps if r % 2 == 0 else steps[::-1]):
            step()
    med = statistics.median
    print(f"60 s 48 kHz stereo -> 16 kHz mono, {rounds} rounds interleaved, "
          f"load average {min(loads):.1f}-{max(loads):.1f} (median {med(loads):.1f}), "
          f"{os.cpu_count()} processors, affinity {sorted(os.sched_getaffinity(0))}")
    for name, v in (("ours, first call in a process", call), ("ours, whole process", proc),
                    ("sox -q (quick), whole process", quick), ("sox default (high), whole process", high)):
        print(f"{name + ':':36s} median {med(v):7.2f} ms  (min {min(v):.2f}, max {max(v):.2f})")
    def ratio(a, b):
        return med([x / y for x, y in zip(a, b)])
    print(f"ours / sox quick (like for like), median of the rounds: first call {ratio(call, quick):.3f}, "
          f"whole process {ratio(proc, quick):.3f}   (goal <= 1)")
    print(f"whole processes' processor time (user + system), medians: ours {med(cpu['ours']):.2f} ms, "
          f"sox quick {med(cpu['quick']):.2f}, sox high {med(cpu['high']):.2f}; ours / sox quick "
          f"{ratio(cpu['ours'], cpu['quick']):.3f}")
    print(f"ours / sox default high (not like for like): first call {ratio(call, high):.3f}, "
          f"whole process {ratio(proc, high):.3f}")
