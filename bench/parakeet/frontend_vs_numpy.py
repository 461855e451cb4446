#!/usr/bin/python3
"""Parakeet TDT front end beside numpy, interleaved, at 1, 10, 60 and 300 s of audio.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE bench/parakeet/frontend_vs_numpy.py [build-dir] [rounds] [other-binary]

Both compute the same features (pre-emphasis, padding, Hann frames, power spectrum, Slaney
filterbank built on every call, log, per-band normalisation) from the same samples file.
numpy does it the vectorised way (strided frames, one batched rfft, one matrix product).
Each round runs, per length, our binary (median of `reps` calls in one process, and its
first call apart) and then numpy (median of as many calls). Prints per length the medians over the rounds, ms per
audio second, and numpy / ours. With `other-binary` (e.g. a build of an earlier front end, same
command line), it runs in the same rounds right after ours and is shown beside it. Goals: ours <= 0.4 ms per audio second and >= 5x numpy.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "reference"))
from parakeet_features import hann, slaney_filterbank  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
ours = os.path.join(build, "bench", "bench_tdt_frontend")
other = sys.argv[3] if len(sys.argv) > 3 else None
lengths = [1, 10, 60, 300]
reps = {1: 21, 10: 11, 60: 7, 300: 5}


def numpy_features(x):
    y = np.empty_like(x)
    y[0] = x[0]
    y[1:] = x[1:] - np.float32(0.97) * x[:-1]
    padded = np.concatenate([np.zeros(256, np.float32), y, np.zeros(256, np.float32)])
    t = (len(padded) - 512) // 160 + 1
    frames = np.lib.stride_tricks.as_strided(padded, shape=(t, 400), strides=(640, 4)) * hann()
    spec = np.fft.rfft(frames, n=512, axis=1)
    power = (spec.real ** 2 + spec.imag ** 2).astype(np.float32)
    mel = np.log(slaney_filterbank() @ power.T + np.float32(2.0 ** -24))
    mean = mel.mean(axis=1, keepdims=True)
    var = ((mel - mean) ** 2).sum(axis=1, keepdims=True) / max(t - 1, 1)
    return (mel - mean) / (np.sqrt(var) + np.float32(1e-5))


def signal(seconds):
    i = np.arange(seconds * 16000, dtype=np.float64)
    return (0.3 * np.sin(i * 0.01 + 1e-6 * i * i) + 0.01 * np.sin(i * 1.3)).astype(np.float32)


with tempfile.TemporaryDirectory() as tmp:
    files, audio = {}, {}
    for s in lengths:
        audio[s] = signal(s)
        files[s] = os.path.join(tmp, f"{s}.f32")
        audio[s].tofile(files[s])
    ours_ms = {s: [] for s in lengths}
    first_ms = {s: [] for s in lengths}
    numpy_ms = {s: [] for s in lengths}
    other_ms = {s: [] for s in lengths}
    for _ in range(rounds):
        for s in lengths:
            out = subprocess.run([ours, files[s], str(reps[s])], capture_output=True, text=True, check=True)
            ours_ms[s].append(float(out.stdout.split()[0]))
            first_ms[s].append(float(out.stdout.split()[2]))
            if other:
                out = subprocess.run([other, files[s], str(reps[s])], capture_output=True, text=True, check=True)
                other_ms[s].append(float(out.stdout.split()[0]))
            times = []
            for _ in range(reps[s]):
                t0 = time.perf_counter()
                numpy_features(audio[s])
                times.append((time.perf_counter() - t0) * 1e3)
            numpy_ms[s].append(statistics.median(times))
    fresh = np.empty(16 << 20, np.uint8)  # 4096 fresh pages
    t0 = time.perf_counter()
    fresh[::4096] = 1
    fault_us = (time.perf_counter() - t0) * 1e6 / 4096
    print(f"rounds {rounds}, load average {os.getloadavg()[0]:.1f}, numpy {np.__version__}, "
          f"first touch of a fresh page {fault_us:.1f} us")
    print(f"{'audio':>6} {'ours ms':>9} {'ms/s':>7} {'numpy ms':>9} {'ms/s':>7} {'numpy/ours':>10}"
          f" {'ours 1st call':>13} {'ms/s':>7}  goals: <= 0.4 ms/s, >= 5x")
    for s in lengths:
        o, n, f = (statistics.median(v[s]) for v in (ours_ms, numpy_ms, first_ms))
        line = f"{s:>5}s {o:9.2f} {o / s:7.3f} {n:9.2f} {n / s:7.3f} {n / o:9.1f}x {f:13.2f} {f / s:7.3f}"
        if other:
            b = statistics.median(other_ms[s])
            line += f"   other {b:8.2f} ms, numpy/other {n / b:5.1f}x"
        print(line)
    print("(ours and numpy: medians of repeated calls in one process; ours 1st call: a process's first,"
          " fresh pages included)")
