"""numpy version of the Parakeet front ends, as a reference for the C++ code.

Usage: /usr/bin/python3 parakeet_features.py tdt|eou <samples.f32> <out.f32>
Reads little-endian float32 samples; writes the feature matrix (n_mels rows, row-major,
float32) and prints "n_mels frames" on stdout.
"""
import sys

import numpy as np


def slaney_filterbank(n_fft=512, n_mels=128, sr=16000):
    f_sp = 200.0 / 3.0
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0

    def hz_to_mel(f):
        return f / f_sp if f < min_log_hz else min_log_mel + np.log(f / min_log_hz) / logstep

    def mel_to_hz(m):
        return m * f_sp if m < min_log_mel else min_log_hz * np.exp(logstep * (m - min_log_mel))

    mel_max = hz_to_mel(sr / 2.0)
    hz = np.array([mel_to_hz(i * mel_max / (n_mels + 1)) for i in range(n_mels + 2)], dtype=np.float64)
    f = np.arange(n_fft // 2 + 1, dtype=np.float64) * sr / n_fft
    fb = np.zeros((n_mels, n_fft // 2 + 1), dtype=np.float32)
    for i in range(n_mels):
        lower = (f - hz[i]) / (hz[i + 1] - hz[i])
        upper = (hz[i + 2] - f) / (hz[i + 2] - hz[i + 1])
        w = np.maximum(0.0, np.minimum(lower, upper)).astype(np.float32)
        fb[i] = w * np.float32(2.0 / (hz[i + 2] - hz[i]))
    return fb


def htk_filterbank(n_fft=512, n_mels=128):
    mel = np.arange(n_mels + 2, dtype=np.float32) * np.float32(2840.0232) / np.float32(n_mels + 1)
    f = np.float32(700.0) * (np.power(np.float32(10.0), mel / np.float32(2595.0)) - np.float32(1.0))
    b = np.arange(n_fft // 2 + 1, dtype=np.float32) * np.float32(31.25)
    b[-1] = np.float32(8000.0)
    fb = np.zeros((n_mels, n_fft // 2 + 1), dtype=np.float32)
    for m in range(n_mels):
        lo, c, hi = f[m], f[m + 1], f[m + 2]
        rise = (b - lo) / (c - lo)
        fall = (hi - b) / (hi - c)
        w = np.where((b >= lo) & (b <= c), rise, np.where((b > c) & (b <= hi), fall, np.float32(0.0)))
        fb[m] = w.astype(np.float32) * (np.float32(2.0) / (hi - lo))
    return fb


def hann(win=400):
    n = np.arange(win, dtype=np.float32)
    return (np.float32(0.5) - np.float32(0.5) * np.cos(np.float32(6.2831855) * n / np.float32(win - 1))).astype(np.float32)


def power_frames(padded, n_frames, n_fft=512, win=400, hop=160):
    w = hann(win)
    frames = np.zeros((n_frames, n_fft), dtype=np.float32)
    for t in range(n_frames):
        frames[t, :win] = padded[t * hop:t * hop + win] * w
    spec = np.fft.rfft(frames.astype(np.float64), axis=1)
    return (spec.real ** 2 + spec.imag ** 2).astype(np.float32)  # [T, 257]


def tdt(x):
    y = np.empty_like(x)
    y[0] = x[0]
    y[1:] = x[1:] - np.float32(0.97) * x[:-1]
    padded = np.concatenate([np.zeros(256, np.float32), y, np.zeros(256, np.float32)])
    n_frames = (len(padded) - 512) // 160 + 1
    p = power_frames(padded, n_frames)
    mel = slaney_filterbank() @ p.T  # [128, T]
    mel = np.log(mel + np.float32(2.0 ** -24)).astype(np.float32)
    mean = mel.mean(axis=1, keepdims=True)
    var = ((mel - mean) ** 2).sum(axis=1, keepdims=True) / max(n_frames - 1, 1)
    if n_frames == 1:
        var = np.zeros_like(var)
    return ((mel - mean) / (np.sqrt(var) + np.float32(1e-5))).astype(np.float32)


def eou(x):
    x = np.where(np.isfinite(x), x, np.float32(0.0)).astype(np.float32)
    y = np.empty_like(x)
    y[0] = x[0]
    y[1:] = x[1:] - np.float32(0.97) * x[:-1]
    padded = np.concatenate([np.zeros(256, np.float32), y, np.zeros(256, np.float32)])
    n_frames = (len(padded) - 400) // 160 + 1
    p = power_frames(padded, n_frames)
    p = np.where(np.isfinite(p), p, np.float32(0.0))
    mel = htk_filterbank() @ p.T
    return np.log(np.maximum(mel, 0) + np.float32(2.0 ** -24)).astype(np.float32)


if __name__ == "__main__":
    kind, src, dst = sys.argv[1:4]
    samples = np.fromfile(src, dtype="<f4")
    feats = tdt(samples) if kind == "tdt" else eou(samples)
    feats.astype("<f4").tofile(dst)
    print(feats.shape[0], feats.shape[1])
