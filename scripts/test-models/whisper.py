"""Tiny Whisper models for the tensor engine's tests (run with Debian's /usr/bin/python3).

`whisper.py <out-dir>` writes model directories with config.json, tokenizer.json and the
weights under the Hugging Face Transformers tensor names, as model.safetensors (F32, F16,
BF16) and as GGUF v3 (F32, F16, Q8_0, Q4_0, Q4_K), plus reference outputs of a numpy
forward pass on exactly the weights each file holds (quantised weights as they decode):

  random/<variant>/          random weights, 80 mel bands
  random128/f32/             random weights, 128 mel bands
  scripted/{f32,q8_0}/       the decoder ignores the audio and follows a script by position
                             ("<|notimestamps|>" -> " hello", " world", ".", end of text)
  ref/<variant>.encoder.f32  encoder output for ref/mel.f32 (1 x 80 x 3000), raw little-endian
  ref/<variant>.logits.f32   logits (4 x vocab) of the prompt over that encoder output
  ref/mel_in.f32, ref/mel_out_{80,128}.f32   log-mel of a test signal (numpy, float64)
  dtypes.gguf + dtypes.json  one 2 x 256 tensor of every supported block type, random blocks,
                             with their decoded values; activation rows (q8.x, 3 x 256) and
                             their 8-bit products with each type that has them (q8.<type>)

The references of the GGUF variants' logits compute the decoder as the quantised network does:
8-bit activations for the products that have them, half-precision keys and values.
"""
import json
import math
import os
import struct
import sys

import numpy as np

D = 64
HEADS = 2
LAYERS = 2
VOCAB = 64
MAX_SOURCE = 1500
MAX_TARGET = 448

NORMAL = [chr(c) for c in range(ord("a"), ord("z") + 1)] + ["Ġ", ".", ",", "!", "?", "'"] + [
    "Ġhello", "Ġworld", "Ġthe", "Ġcat", "Ġsat", "Ġon", "Ġmat", "Ġa", "Ġis", "Ġit", "Hello", "World",
    "Ġtest", "ing", "er", "ed"]
SPECIAL = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|translate|>", "<|transcribe|>",
           "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>", "<|notimestamps|>"]
TIMESTAMPS = ["<|0.00|>", "<|0.02|>", "<|0.04|>", "<|0.06|>", "<|0.08|>", "<|0.10|>"]
TOKENS = NORMAL + SPECIAL + TIMESTAMPS
assert len(TOKENS) == VOCAB
ID = {t: i for i, t in enumerate(TOKENS)}
SOT, EN, TRANSCRIBE, NOTS, EOT = ID["<|startoftranscript|>"], ID["<|en|>"], ID["<|transcribe|>"], ID[
    "<|notimestamps|>"], ID["<|endoftext|>"]
PROMPT = [SOT, EN, TRANSCRIBE, NOTS]


def write_atomic(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


# ---- files ---------------------------------------------------------------------------------

def config_json(mels=80, max_target=MAX_TARGET):
    return json.dumps({
        "architectures": ["WhisperForConditionalGeneration"], "activation_function": "gelu",
        "num_mel_bins": mels, "max_source_positions": MAX_SOURCE, "d_model": D,
        "encoder_attention_heads": HEADS, "encoder_layers": LAYERS, "encoder_ffn_dim": 4 * D,
        "vocab_size": VOCAB, "max_target_positions": max_target, "decoder_attention_heads": HEADS,
        "decoder_layers": LAYERS, "decoder_ffn_dim": 4 * D, "decoder_start_token_id": SOT,
        "eos_token_id": EOT, "pad_token_id": EOT, "suppress_tokens": [ID["!"], ID["?"]],
        "begin_suppress_tokens": [ID["Ġ"], EOT], "model_type": "whisper", "torch_dtype": "float32",
    }, indent=2).encode()


def tokenizer_json():
    added = [{"id": ID[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for t in SPECIAL + TIMESTAMPS]
    return json.dumps({
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "vocab": ID, "merges": ["e r", "e d"]},
    }, ensure_ascii=False, indent=1).encode()


def sinusoids(length, channels):
    inc = math.log(10000) / (channels // 2 - 1)
    inv = np.exp(-inc * np.arange(channels // 2))
    t = np.arange(length)[:, None] * inv[None, :]
    return np.concatenate([np.sin(t), np.cos(t)], axis=1).astype(np.float32)


def random_weights(rng, mels):
    w = {}

    def mat(name, shape, scale=None):
        fan_in = int(np.prod(shape[1:]))
        s = scale if scale is not None else 1.0 / math.sqrt(fan_in)
        w[name] = (rng.standard_normal(shape) * s).astype(np.float32)

    def norm(p):
        w[p + ".weight"] = (1.0 + 0.1 * rng.standard_normal(D)).astype(np.float32)
        w[p + ".bias"] = (0.1 * rng.standard_normal(D)).astype(np.float32)

    def bias(name, n):
        w[name] = (0.05 * rng.standard_normal(n)).astype(np.float32)

    def attn(p):
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            mat(f"{p}.{proj}.weight", (D, D))
            if proj != "k_proj":
                bias(f"{p}.{proj}.bias", D)

    def block(p, decoder):
        norm(p + ".self_attn_layer_norm")
        attn(p + ".self_attn")
        if decoder:
            norm(p + ".encoder_attn_layer_norm")
            attn(p + ".encoder_attn")
        norm(p + ".final_layer_norm")
        mat(p + ".fc1.weight", (4 * D, D))
        bias(p + ".fc1.bias", 4 * D)
        mat(p + ".fc2.weight", (D, 4 * D))
        bias(p + ".fc2.bias", D)

    mat("model.encoder.conv1.weight", (D, mels, 3))
    bias("model.encoder.conv1.bias", D)
    mat("model.encoder.conv2.weight", (D, D, 3))
    bias("model.encoder.conv2.bias", D)
    w["model.encoder.embed_positions.weight"] = sinusoids(MAX_SOURCE, D)
    for i in range(LAYERS):
        block(f"model.encoder.layers.{i}", False)
    norm("model.encoder.layer_norm")
    mat("model.decoder.embed_tokens.weight", (VOCAB, D), scale=1.0)
    w["model.decoder.embed_positions.weight"] = (0.1 * rng.standard_normal((MAX_TARGET, D))).astype(np.float32)
    for i in range(LAYERS):
        block(f"model.decoder.layers.{i}", True)
    norm("model.decoder.layer_norm")
    return w


def scripted_weights(rng, script):
    """Decoder blocks add nothing, so hidden = LN(embed[token] + pos[position]); each position
    of the script points at the token it should produce."""
    w = random_weights(rng, 80)
    for name in list(w):
        if name.startswith("model.decoder.layers.") and (
                name.endswith("out_proj.weight") or name.endswith("out_proj.bias") or ".fc2." in name):
            w[name] = np.zeros_like(w[name])
    q, _ = np.linalg.qr(rng.standard_normal((D, D)))
    emb = np.zeros((VOCAB, D), np.float32)
    emb[:D] = q.T[:VOCAB] * 4.0
    # Ids past D share directions with others; the script never asks for them.
    emb[D:] = q.T[:VOCAB - D] * 4.0
    w["model.decoder.embed_tokens.weight"] = emb.astype(np.float32)
    pos = np.zeros((MAX_TARGET, D), np.float32)
    for p, token in script.items():
        pos[p] = 12.0 * emb[token]
    w["model.decoder.embed_positions.weight"] = pos
    w["model.decoder.layer_norm.weight"] = np.ones(D, np.float32)
    w["model.decoder.layer_norm.bias"] = np.zeros(D, np.float32)
    return w


def safetensors_bytes(weights, dtype):
    header, blobs, off = {}, [], 0
    for name in sorted(weights):
        a = weights[name]
        if dtype == "F32":
            raw = a.astype("<f4").tobytes()
        elif dtype == "F16":
            raw = a.astype("<f2").tobytes()
        else:  # BF16: round to nearest even
            bits = a.astype("<f4").view("<u4").astype(np.uint64)
            bits = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype("<u2")
            raw = bits.tobytes()
        header[name] = {"dtype": dtype, "shape": list(a.shape), "data_offsets": [off, off + len(raw)]}
        blobs.append(raw)
        off += len(raw)
    header["__metadata__"] = {"format": "pt"}
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    return struct.pack("<Q", len(h)) + h + b"".join(blobs)


def safetensors_decoded(weights, dtype):
    if dtype == "F32":
        return weights
    if dtype == "F16":
        return {k: v.astype(np.float16).astype(np.float32) for k, v in weights.items()}
    out = {}
    for k, v in weights.items():
        bits = v.astype("<f4").view("<u4").astype(np.uint64)
        bits = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint32) << 16
        out[k] = bits.astype("<u4").view("<f4").reshape(v.shape)
    return out


# ---- GGUF ----------------------------------------------------------------------------------

GGML = {"F32": 0, "F16": 1, "Q4_0": 2, "Q4_1": 3, "Q5_0": 6, "Q5_1": 7, "Q8_0": 8, "Q2_K": 10, "Q4_K": 12,
        "Q5_K": 13, "Q6_K": 14, "BF16": 30}
BLOCK = {"Q4_0": (32, 18), "Q4_1": (32, 20), "Q5_0": (32, 22), "Q5_1": (32, 24), "Q8_0": (32, 34),
         "Q2_K": (256, 84), "Q4_K": (256, 144), "Q5_K": (256, 176), "Q6_K": (256, 210)}


def f16(x):
    return np.float16(x).astype(np.float32)


def quant_q8_0(x):
    out = bytearray()
    for b in x.reshape(-1, 32):
        d = np.abs(b).max() / 127.0
        q = np.zeros(32, np.int8) if d == 0 else np.clip(np.round(b / f16(d)), -127, 127).astype(np.int8)
        out += np.float16(d).tobytes() + q.tobytes()
    return bytes(out)


def quant_q4_0(x):
    out = bytearray()
    for b in x.reshape(-1, 32):
        mx = b[np.argmax(np.abs(b))]
        d = mx / -8.0
        q = np.zeros(32, np.uint8) if d == 0 else np.clip(np.round(b / f16(d)) + 8, 0, 15).astype(np.uint8)
        out += np.float16(d).tobytes() + (q[:16] | (q[16:] << 4)).astype(np.uint8).tobytes()
    return bytes(out)


def quant_q4_k(x):
    out = bytearray()
    for b in x.reshape(-1, 256):
        sub = b.reshape(8, 32)
        mins = -np.minimum(sub.min(axis=1), 0)
        scales = (sub.max(axis=1) + mins) / 15.0
        d = scales.max() / 63.0
        dmin = mins.max() / 63.0
        sc = np.zeros(8, np.uint8) if d == 0 else np.clip(np.round(scales / f16(d)), 0, 63).astype(np.uint8)
        m = np.zeros(8, np.uint8) if dmin == 0 else np.clip(np.round(mins / f16(dmin)), 0, 63).astype(np.uint8)
        packed = np.zeros(12, np.uint8)
        for j in range(4):
            packed[j] = (sc[j] & 63) | ((sc[j + 4] >> 4) << 6)
            packed[j + 4] = (m[j] & 63) | ((m[j + 4] >> 4) << 6)
            packed[j + 8] = (sc[j + 4] & 0xF) | ((m[j + 4] & 0xF) << 4)
        q = np.zeros((8, 32), np.uint8)
        for s in range(8):
            d1 = f16(d) * sc[s]
            m1 = f16(dmin) * m[s]
            if d1 > 0:
                q[s] = np.clip(np.round((sub[s] + m1) / d1), 0, 15).astype(np.uint8)
        qs = np.zeros(128, np.uint8)
        for c in range(4):
            qs[c * 32:(c + 1) * 32] = q[2 * c] | (q[2 * c + 1] << 4)
        out += np.float16(d).tobytes() + np.float16(dmin).tobytes() + packed.tobytes() + qs.tobytes()
    return bytes(out)


def h16(b, o):
    return float(np.frombuffer(b[o:o + 2], "<f2")[0])


def scale_min_k4(j, q):
    if j < 4:
        return q[j] & 63, q[j + 4] & 63
    return (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4), (q[j + 4] >> 4) | ((q[j] >> 6) << 4)


def dequant_block(kind, b):
    """Decodes one block of `kind` (bytes) to float32 values, as ggml defines the formats."""
    u = np.frombuffer(b, np.uint8).astype(np.int64)
    y = np.zeros(BLOCK[kind][0], np.float64)
    if kind == "Q8_0":
        return h16(b, 0) * np.frombuffer(b[2:], np.int8).astype(np.float64)
    if kind in ("Q4_0", "Q4_1"):
        d = h16(b, 0)
        qs = u[2:] if kind == "Q4_0" else u[4:]
        lo, hi = qs & 0xF, qs >> 4
        if kind == "Q4_0":
            return np.concatenate([(lo - 8) * d, (hi - 8) * d])
        m = h16(b, 2)
        return np.concatenate([lo * d + m, hi * d + m])
    if kind in ("Q5_0", "Q5_1"):
        d = h16(b, 0)
        off = 2 if kind == "Q5_0" else 4
        qh = int.from_bytes(b[off:off + 4], "little")
        qs = u[off + 4:]
        for j in range(16):
            x0 = (qs[j] & 0xF) | (((qh >> j) << 4) & 0x10)
            x1 = (qs[j] >> 4) | ((qh >> (j + 12)) & 0x10)
            if kind == "Q5_0":
                y[j], y[j + 16] = (x0 - 16) * d, (x1 - 16) * d
            else:
                m = h16(b, 2)
                y[j], y[j + 16] = x0 * d + m, x1 * d + m
        return y
    if kind == "Q2_K":
        scales, q = u[:16], u[16:80]
        d, dmin = h16(b, 80), h16(b, 82)
        i, is_ = 0, 0
        for n in range(2):
            qq = q[n * 32:(n + 1) * 32]
            for shift in (0, 2, 4, 6):
                for half in (0, 16):
                    sc = scales[is_]
                    is_ += 1
                    y[i:i + 16] = d * (sc & 0xF) * ((qq[half:half + 16] >> shift) & 3) - dmin * (sc >> 4)
                    i += 16
        return y
    if kind in ("Q4_K", "Q5_K"):
        d, dmin = h16(b, 0), h16(b, 2)
        scales = u[4:16]
        qh = u[16:48] if kind == "Q5_K" else None
        ql = u[48:] if kind == "Q5_K" else u[16:]
        for c in range(4):
            q = ql[c * 32:(c + 1) * 32]
            sc1, m1 = scale_min_k4(2 * c, scales)
            sc2, m2 = scale_min_k4(2 * c + 1, scales)
            lo, hi = q & 0xF, q >> 4
            if kind == "Q5_K":
                lo = lo + np.where(qh & (1 << (2 * c)), 16, 0)
                hi = hi + np.where(qh & (2 << (2 * c)), 16, 0)
            y[c * 64:c * 64 + 32] = d * sc1 * lo - dmin * m1
            y[c * 64 + 32:c * 64 + 64] = d * sc2 * hi - dmin * m2
        return y
    if kind == "Q6_K":
        ql, qh = u[:128], u[128:192]
        sc = np.frombuffer(b[192:208], np.int8).astype(np.int64)
        d = h16(b, 208)
        for n in range(2):
            l_ = ql[n * 64:(n + 1) * 64]
            h_ = qh[n * 32:(n + 1) * 32]
            s_ = sc[n * 8:(n + 1) * 8]
            for l in range(32):
                is_ = l // 16
                q1 = ((l_[l] & 0xF) | (((h_[l] >> 0) & 3) << 4)) - 32
                q2 = ((l_[l + 32] & 0xF) | (((h_[l] >> 2) & 3) << 4)) - 32
                q3 = ((l_[l] >> 4) | (((h_[l] >> 4) & 3) << 4)) - 32
                q4 = ((l_[l + 32] >> 4) | (((h_[l] >> 6) & 3) << 4)) - 32
                base = n * 128
                y[base + l] = d * s_[is_] * q1
                y[base + l + 32] = d * s_[is_ + 2] * q2
                y[base + l + 64] = d * s_[is_ + 4] * q3
                y[base + l + 96] = d * s_[is_ + 6] * q4
        return y
    raise ValueError(kind)


def dequant(kind, raw, shape):
    be, bb = BLOCK[kind]
    vals = [dequant_block(kind, raw[i:i + bb]) for i in range(0, len(raw), bb)]
    return np.concatenate(vals).astype(np.float32).reshape(shape)


def gguf_pieces(weights, kind):
    """(name, shape, type name, raw bytes, decoded float32) for each tensor of a GGUF variant:
    matrices in `kind` where their rows fit its blocks (else Q8_0), convolution kernels F16,
    vectors and position tables F32."""
    out = []
    for name in sorted(weights):
        a = weights[name]
        t = "F32"
        if a.ndim == 3:
            t = "F16"
        elif a.ndim == 2 and "embed_positions" not in name:
            t = kind
            if kind in BLOCK and a.shape[1] % BLOCK[kind][0] != 0:
                t = "Q8_0"
        if t == "F32":
            raw, dec = a.astype("<f4").tobytes(), a
        elif t == "F16":
            raw, dec = a.astype("<f2").tobytes(), a.astype(np.float16).astype(np.float32)
        else:
            raw = {"Q8_0": quant_q8_0, "Q4_0": quant_q4_0, "Q4_K": quant_q4_k}[t](a)
            dec = dequant(t, raw, a.shape)
        out.append((name, a.shape, t, raw, dec))
    return out


def gguf_bytes(pieces, alignment=32):
    def s(x):
        x = x.encode()
        return struct.pack("<Q", len(x)) + x

    kv = s("general.architecture") + struct.pack("<I", 8) + s("whisper")
    kv += s("general.alignment") + struct.pack("<II", 4, alignment)
    kv += s("whisper.tokens.sample") + struct.pack("<IIQ", 9, 8, 2) + s("a") + s("b")
    infos, data = b"", b""
    for name, shape, t, raw, _ in pieces:
        pad = (-len(data)) % alignment
        data += b"\0" * pad
        dims = list(reversed(shape))
        infos += s(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        infos += struct.pack("<IQ", GGML[t], len(data))
        data += raw
    head = b"GGUF" + struct.pack("<IQQ", 3, len(pieces), 3) + kv + infos
    head += b"\0" * ((-len(head)) % alignment)
    return head + data


# ---- numpy reference forward pass ----------------------------------------------------------

def erf(x):
    # Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), vectorised.
    t = 1.0 / (1.0 + 0.3275911 * np.abs(x))
    y = 1.0 - (((((1.061405429 * t - 1.453152027) * t) + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t * np.exp(
        -x * x)
    return np.sign(x) * y


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def layer_norm(x, w, b):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * w + b


def conv1d(x, w, b, stride):
    cout, cin, k = w.shape
    t = x.shape[1]
    xp = np.pad(x, ((0, 0), (1, 1)))
    tout = (t + 2 - k) // stride + 1
    cols = np.stack([xp[:, o * stride:o * stride + k].reshape(-1) for o in range(tout)], axis=1)
    return w.reshape(cout, -1) @ cols + b[:, None]


# Weight types whose products with fewer than 16 input rows run on 8-bit activations, and the
# activation block size each pairs with; Q4_K's products run on them with any number of rows.
INT8_BLOCK = {"Q8_0": 32, "Q4_0": 32, "Q5_0": 32, "Q4_K": 256, "Q6_K": 256}
INT8_ANY_ROWS = {"Q4_K"}


def q8_activations(x, block):
    """Activation rows as the 8-bit products see them: per block, d = amax / 127 and
    q = x * (127 / amax) rounded to nearest (ties to even), all in float32; gives d * q."""
    b = np.asarray(x, np.float32).reshape(-1, block)
    amax = np.abs(b).max(axis=1, keepdims=True)
    d = amax / np.float32(127)
    inv = (np.float32(127) / np.where(amax > 0, amax, np.float32(1))).astype(np.float32)
    inv = np.where(amax > 0, inv, np.float32(0))
    q = np.rint(b * inv)
    return (q.astype(np.float64) * d.astype(np.float64)).reshape(np.shape(x))


def product(w, types, name, x):
    """x @ W.T as our kernels compute it: with 8-bit activations for the types above when x
    has fewer than 16 rows, or for Q4_K (types None: 32-bit floats throughout)."""
    t = types.get(name) if types else None
    if t in INT8_BLOCK and (x.shape[0] < 16 or t in INT8_ANY_ROWS):
        x = q8_activations(x, INT8_BLOCK[t])
    return x @ w[name].T


def attention(w, p, x, kv, causal, types=None, half_kv=False):
    q = (product(w, types, p + ".q_proj.weight", x) + w[p + ".q_proj.bias"]) * (D // HEADS) ** -0.5
    k = product(w, types, p + ".k_proj.weight", kv)
    v = product(w, types, p + ".v_proj.weight", kv) + w[p + ".v_proj.bias"]
    if half_kv:  # a quantised network keeps its decoder's keys and values in half precision
        k = k.astype(np.float16).astype(np.float64)
        v = v.astype(np.float16).astype(np.float64)
    n, m, dh = q.shape[0], k.shape[0], D // HEADS
    out = np.zeros_like(q)
    for h in range(HEADS):
        s = q[:, h * dh:(h + 1) * dh] @ k[:, h * dh:(h + 1) * dh].T
        if causal:
            s = s + np.triu(np.full((n, m), -np.inf), 1)
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        out[:, h * dh:(h + 1) * dh] = s @ v[:, h * dh:(h + 1) * dh]
    return product(w, types, p + ".out_proj.weight", out) + w[p + ".out_proj.bias"]


def mlp(w, p, x, types=None):
    h = layer_norm(x, w[p + ".final_layer_norm.weight"], w[p + ".final_layer_norm.bias"])
    h = gelu(product(w, types, p + ".fc1.weight", h) + w[p + ".fc1.bias"])
    return x + product(w, types, p + ".fc2.weight", h) + w[p + ".fc2.bias"]


def encode(w, mel, types=None):
    """The encoder's output; `types` of a GGUF variant makes its products those of our
    quantised network (8-bit activations for Q4_K, as in product())."""
    w = {k: v.astype(np.float64) for k, v in w.items()}
    x = gelu(conv1d(mel, w["model.encoder.conv1.weight"], w["model.encoder.conv1.bias"], 1))
    x = gelu(conv1d(x, w["model.encoder.conv2.weight"], w["model.encoder.conv2.bias"], 2)).T
    x = x + w["model.encoder.embed_positions.weight"][:x.shape[0]]
    for i in range(LAYERS):
        p = f"model.encoder.layers.{i}"
        h = layer_norm(x, w[p + ".self_attn_layer_norm.weight"], w[p + ".self_attn_layer_norm.bias"])
        x = x + attention(w, p + ".self_attn", h, h, False, types)
        x = mlp(w, p, x, types)
    return layer_norm(x, w["model.encoder.layer_norm.weight"], w["model.encoder.layer_norm.bias"])


def decode_logits(w, tokens, feats, types=None):
    """Logits of every position; `types` (tensor name -> stored type) of a GGUF variant makes
    the products and the key/value cache those of our quantised network, position by position
    for the output projection as the engine projects one position at a time."""
    w = {k: v.astype(np.float64) for k, v in w.items()}
    half_kv = bool(types) and types["model.decoder.embed_tokens.weight"] != "F32"
    emb = w["model.decoder.embed_tokens.weight"]
    x = emb[tokens] + w["model.decoder.embed_positions.weight"][:len(tokens)]
    for i in range(LAYERS):
        p = f"model.decoder.layers.{i}"
        h = layer_norm(x, w[p + ".self_attn_layer_norm.weight"], w[p + ".self_attn_layer_norm.bias"])
        x = x + attention(w, p + ".self_attn", h, h, True, types, half_kv)
        h = layer_norm(x, w[p + ".encoder_attn_layer_norm.weight"], w[p + ".encoder_attn_layer_norm.bias"])
        x = x + attention(w, p + ".encoder_attn", h, feats, False, types, half_kv)
        x = mlp(w, p, x, types)
    x = layer_norm(x, w["model.decoder.layer_norm.weight"], w["model.decoder.layer_norm.bias"])
    return np.concatenate([product(w, types, "model.decoder.embed_tokens.weight", x[i:i + 1]) for i in range(len(x))])


# ---- log-mel reference ---------------------------------------------------------------------

def mel_filters(n):
    def hz_to_mel(f):
        return f / (200.0 / 3) if f < 1000 else 15.0 + math.log(f / 1000.0) / (math.log(6.4) / 27.0)

    def mel_to_hz(m):
        return m * 200.0 / 3 if m < 15 else 1000.0 * math.exp(math.log(6.4) / 27.0 * (m - 15.0))

    top = hz_to_mel(8000.0)
    p = np.array([mel_to_hz(top * i / (n + 1)) for i in range(n + 2)])
    f = 40.0 * np.arange(201)
    t = np.zeros((n, 201))
    for m in range(n):
        up = (f - p[m]) / (p[m + 1] - p[m])
        down = (p[m + 2] - f) / (p[m + 2] - p[m + 1])
        t[m] = np.maximum(0, np.minimum(up, down)) * 2.0 / (p[m + 2] - p[m])
    return t


def log_mel(samples, n_mels):
    n = len(samples) // 160
    content = (n + 1499) // 1500 * 1500 + 1500
    s = np.zeros(content * 160 + 400)
    s[:len(samples)] = samples
    win = 0.5 * (1 - np.cos(2 * np.pi * np.arange(400) / 400))
    frames = np.stack([s[i * 160:i * 160 + 400] * win for i in range(content)])
    spec = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    spec[:, 1:200] *= 2
    e = spec @ mel_filters(n_mels).T
    v = np.log10(np.maximum(e, 1e-10)).T
    return (np.maximum(v, v.max() - 8.0) * 0.25 + 1.0).astype(np.float32)


# ---- main ----------------------------------------------------------------------------------

def f32file(path, a):
    write_atomic(path, np.ascontiguousarray(a, dtype="<f4").tobytes())


def model_dir(out, rel, mels=80, max_target=MAX_TARGET):
    d = os.path.join(out, rel)
    write_atomic(os.path.join(d, "config.json"), config_json(mels, max_target))
    write_atomic(os.path.join(d, "tokenizer.json"), tokenizer_json())
    return d


def dtypes_file(out, rng):
    pieces, expect = [], {}
    for kind in ["Q4_0", "Q4_1", "Q5_0", "Q5_1", "Q8_0", "Q2_K", "Q4_K", "Q5_K", "Q6_K"]:
        be, bb = BLOCK[kind]
        raw = bytearray(rng.integers(0, 256, size=(512 // be) * bb, dtype=np.uint8).tobytes())
        # Keep the f16 scales finite and small; the remaining bytes stay random.
        f16_at = {"Q4_0": [0], "Q4_1": [0, 2], "Q5_0": [0], "Q5_1": [0, 2], "Q8_0": [0], "Q2_K": [80, 82],
                  "Q4_K": [0, 2], "Q5_K": [0, 2], "Q6_K": [208]}[kind]
        for blk in range(0, len(raw), bb):
            for o in f16_at:
                raw[blk + o:blk + o + 2] = np.float16(rng.uniform(-0.1, 0.1)).tobytes()
        raw = bytes(raw)
        dec = dequant(kind, raw, (2, 256))
        pieces.append((f"t.{kind}", (2, 256), kind, raw, dec))
        expect[f"t.{kind}"] = [float(v) for v in dec.reshape(-1)]
    # Activation rows for the 8-bit products: row 0 has 127 for its largest magnitude, so that
    # x * (127 / amax) is x itself and its halves test rounding ties to even; row 2 starts with
    # an all-zero block of 32. Expected: each weight row against each quantised activation row.
    x = rng.uniform(-1, 1, (3, 256)).astype(np.float32)
    x[0] = rng.integers(-127, 127, 256) + np.where(rng.random(256) < 0.5, 0.5, 0.0)
    x[0, 7] = 127.0
    x[0, 200] = -127.0
    x[2, :32] = 0.0
    expect["q8.x"] = [float(v) for v in x.reshape(-1)]
    for name, _, kind, _, dec in pieces:
        if kind in INT8_BLOCK:
            expect[f"q8.{kind}"] = [float(v) for v in (q8_activations(x, INT8_BLOCK[kind]) @ dec.astype(np.float64).T).reshape(-1)]
    a = rng.standard_normal((2, 256)).astype(np.float32)
    pieces.append(("t.F16", (2, 256), "F16", a.astype("<f2").tobytes(), None))
    expect["t.F16"] = [float(v) for v in a.astype(np.float16).astype(np.float32).reshape(-1)]
    bits = (a.view("<u4") >> 16).astype("<u2")
    pieces.append(("t.BF16", (2, 256), "BF16", bits.tobytes(), None))
    expect["t.BF16"] = [float(v) for v in (bits.astype(np.uint32) << 16).view("<f4").reshape(-1)]
    write_atomic(os.path.join(out, "dtypes.gguf"), gguf_bytes(pieces))
    write_atomic(os.path.join(out, "dtypes.json"), json.dumps(expect).encode())


def main(out):
    rng = np.random.default_rng(20261215)
    ref = os.path.join(out, "ref")
    mel = rng.uniform(-1.0, 1.0, size=(80, 3000)).astype(np.float32)
    f32file(os.path.join(ref, "mel.f32"), mel)

    base = random_weights(rng, 80)
    variants, types = {}, {}
    for dt in ("F32", "F16", "BF16"):
        d = model_dir(out, f"random/st-{dt.lower()}")
        write_atomic(os.path.join(d, "model.safetensors"), safetensors_bytes(base, dt))
        variants[f"st-{dt.lower()}"] = safetensors_decoded(base, dt)
    for kind in ("F32", "F16", "Q8_0", "Q4_0", "Q4_K"):
        d = model_dir(out, f"random/gguf-{kind.lower()}")
        pieces = gguf_pieces(base, kind)
        write_atomic(os.path.join(d, "model.gguf"), gguf_bytes(pieces))
        variants[f"gguf-{kind.lower()}"] = {name: dec for name, _, _, _, dec in pieces}
        types[f"gguf-{kind.lower()}"] = {name: t for name, _, t, _, _ in pieces}
    for name, w in variants.items():
        feats = encode(w, mel.astype(np.float64), types.get(name))
        f32file(os.path.join(ref, f"{name}.encoder.f32"), feats)
        f32file(os.path.join(ref, f"{name}.logits.f32"), decode_logits(w, PROMPT, feats, types.get(name)))
    # A 1500-frame window (the last window of a recording can be this short).
    feats = encode(variants["st-f32"], mel[:, :1500].astype(np.float64))
    f32file(os.path.join(ref, "st-f32.encoder1500.f32"), feats)

    w128 = random_weights(rng, 128)
    d = model_dir(out, "random128/st-f32", mels=128)
    write_atomic(os.path.join(d, "model.safetensors"), safetensors_bytes(w128, "F32"))

    script = {3: ID["Ġhello"], 4: ID["Ġworld"], 5: ID["."], 6: EOT, 0: ID["Ġthe"], 1: ID["Ġthe"], 2: ID["Ġthe"]}
    sw = scripted_weights(rng, script)
    d = model_dir(out, "scripted/st-f32")
    write_atomic(os.path.join(d, "model.safetensors"), safetensors_bytes(sw, "F32"))
    d = model_dir(out, "scripted/gguf-q8_0")
    write_atomic(os.path.join(d, "model.gguf"), gguf_bytes(gguf_pieces(sw, "Q8_0")))
    # Silence: "<|nocaptions|>" at the first position, an even spread over the vocabulary after.
    silent = scripted_weights(rng, {0: ID["<|nocaptions|>"]})
    emb = silent["model.decoder.embed_tokens.weight"]
    spread = emb[:ID["<|endoftext|>"]].sum(axis=0) * 3.0
    silent["model.decoder.embed_positions.weight"][3:] = spread
    d = model_dir(out, "scripted/silence")
    write_atomic(os.path.join(d, "model.safetensors"), safetensors_bytes(silent, "F32"))

    samples = (0.3 * np.sin(2 * np.pi * 440 * np.arange(20000) / 16000) +
               0.05 * rng.standard_normal(20000)).astype(np.float32)
    f32file(os.path.join(ref, "mel_in.f32"), samples)
    f32file(os.path.join(ref, "mel_out_80.f32"), log_mel(samples.astype(np.float64), 80))
    f32file(os.path.join(ref, "mel_out_128.f32"), log_mel(samples.astype(np.float64), 128))
    dtypes_file(out, rng)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} <out-dir>")
    main(sys.argv[1])
