"""numpy version of the Qwen3-ASR log-mel front end, as a reference for the C++ code.

Usage: /usr/bin/python3 qwen3_log_mel.py <samples.f32> <out.f32>
Reads little-endian float32 samples (16 kHz); writes the [128, T] matrix (band-major,
float32) and prints "128 T" on stdout. Uses numpy's FFT and reflect padding, independent of
the C++ framing code.
"""
import sys

import numpy as np


def mel_filters():
    m = np.arange(130, dtype=np.float64) * 45.245640471924965 / 129
    f = np.where(m < 14.999999999999998, m * 66.66666666666667,
                 1000.0 * np.exp((m - 14.999999999999998) * 0.06875177742094912))
    b = np.arange(201, dtype=np.float64) * 16000 / 400
    b[200] = 8000.0
    w = np.zeros((128, 201))
    for j in range(128):
        lo, c, hi = f[j], f[j + 1], f[j + 2]
        s = 2 / (hi - lo)
        rise = (b > lo) & (b < c)
        fall = (b >= c) & (b < hi)
        w[j, rise] = (b[rise] - lo) * s / (c - lo)
        w[j, fall] = (hi - b[fall]) * s / (hi - c)
    return w


def log_mel(x):
    n = len(x)
    if n < 201:
        return np.zeros((128, 0), np.float32)
    t = n // 160
    padded = np.pad(x.astype(np.float64), 200, mode="reflect")
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(400) / 400))
    frames = np.stack([padded[m * 160:m * 160 + 400] for m in range(t + 1)])
    spec = np.fft.rfft(frames * window, axis=1)
    power = (spec.real ** 2 + spec.imag ** 2).T  # [201, t+1]
    e = mel_filters() @ power[:, :t]
    e = np.where(np.isnan(e), 1e-10, e)
    lg = np.log10(np.maximum(e, 1e-10)).astype(np.float32)
    lg = np.maximum(lg, lg.max() - np.float32(8))
    return ((lg + np.float32(4)) * np.float32(0.25)).astype(np.float32)


if __name__ == "__main__":
    samples = np.fromfile(sys.argv[1], dtype="<f4")
    out = log_mel(samples)
    out.astype("<f4").tofile(sys.argv[2])
    print(out.shape[0], out.shape[1])
