#!/usr/bin/python3
"""First-call WAV read beside sox, interleaved.

    bench/audio/wav_read_vs_sox.py [build-dir] [rounds]

Makes a 60 s, 48 kHz, 16-bit stereo WAV, then in each round runs, one after the other,
our one-call binary (bench_wav_first_read: a fresh process reading the file into 16 kHz
mono) and sox converting the same file to 16 kHz mono (its default resampler, output
discarded). Prints the medians and ours / sox; goal: ours at or below sox's time.
sox is installed with apt-get when missing (it is only a peer for measuring).
"""
import os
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
    call, proc, sox = [], [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        out = subprocess.run([ours, wav], capture_output=True, text=True, check=True).stdout.split()
        proc.append((time.perf_counter() - t0) * 1e3)
        call.append(float(out[0]))
        assert int(out[1]) == 960000, out
        t0 = time.perf_counter()
        subprocess.run(["sox", wav, "-t", "f32", "-c", "1", "-r", "16000", "/dev/null"], check=True)
        sox.append((time.perf_counter() - t0) * 1e3)
    m_call, m_proc, m_sox = (statistics.median(v) for v in (call, proc, sox))
    print(f"60 s 48 kHz stereo -> 16 kHz mono, {rounds} rounds interleaved, load {os.getloadavg()[0]:.1f}")
    print(f"ours, first call in a process:  median {m_call:7.2f} ms  (min {min(call):.2f}, max {max(call):.2f})")
    print(f"ours, whole process:            median {m_proc:7.2f} ms  (min {min(proc):.2f}, max {max(proc):.2f})")
    print(f"sox, whole process:             median {m_sox:7.2f} ms  (min {min(sox):.2f}, max {max(sox):.2f})")
    print(f"ours first call / sox: {m_call / m_sox:.3f}   ours process / sox: {m_proc / m_sox:.3f}   (goal <= 1)")
