"""One generated Whisper model of the large-v3-turbo shape, for timing only (run with Debian's
/usr/bin/python3): 128 mel bands, d_model 1280, 32 encoder and 4 decoder layers, 20 heads,
1500 audio and 448 text positions and a generated vocabulary of 51 866 tokens. The weights are
random (normal, small scales): they make no sense as speech, but every product has the real
shape and the real stored type.

`turbo_models.py <out-dir> [TYPE ...]` writes, for each TYPE of F16, Q8_0 and Q5_0 (default: all
three), the same weights twice:

  <out-dir>/<TYPE>/model.gguf      GGUF v3 under the Hugging Face Transformers names (ours)
  <out-dir>/<TYPE>/ggml-model.bin  whisper.cpp's own file format (the reference engine's)

Matrices (attention, MLP and the token embedding) are stored in TYPE, convolution kernels in
F16, vectors and position tables in F32, in both files, with identical bytes. Files are
written under a temporary name and renamed when complete.

`turbo_models.py --from-ggml <ggml-model.bin> <model.gguf>` copies the tensors of a file in
whisper.cpp's format (such as one its own quantiser made, e.g. at Q4_K) into GGUF, byte for
byte, under our names.
"""
import os
import struct
import sys

import numpy as np

D, MELS, ENC, DEC, HEADS, VOCAB, AUDIO_CTX, TEXT_CTX = 1280, 128, 32, 4, 20, 51866, 1500, 448
GGML = {"F32": 0, "F16": 1, "Q5_0": 6, "Q8_0": 8, "Q4_K": 12}
# whisper.cpp's file type of a model whose matrices are TYPE (with quantisation version 2).
FTYPE = {"F16": 1, "Q8_0": 2000 + 7, "Q5_0": 2000 + 8}
BLOCK = {"F32": (1, 4), "F16": (1, 2), "Q8_0": (32, 34), "Q5_0": (32, 22), "Q4_K": (256, 144)}


def tensors():
    """(our name, whisper.cpp name, shape, role) of every weight; role picks type and scale."""
    out = [("model.encoder.conv1.weight", "encoder.conv1.weight", (D, MELS, 3), "conv"),
           ("model.encoder.conv1.bias", "encoder.conv1.bias", (D,), "convbias"),
           ("model.encoder.conv2.weight", "encoder.conv2.weight", (D, D, 3), "conv"),
           ("model.encoder.conv2.bias", "encoder.conv2.bias", (D,), "convbias"),
           ("model.encoder.embed_positions.weight", "encoder.positional_embedding", (AUDIO_CTX, D), "pos")]

    def attn(ours, theirs, kv_bias=False):
        r = []
        for o, t in (("q_proj", "query"), ("k_proj", "key"), ("v_proj", "value"), ("out_proj", "out")):
            r.append((f"{ours}.{o}.weight", f"{theirs}.{t}.weight", (D, D), "matrix"))
            if o != "k_proj":
                r.append((f"{ours}.{o}.bias", f"{theirs}.{t}.bias", (D,), "bias"))
        return r

    def norm(ours, theirs):
        return [(f"{ours}.weight", f"{theirs}.weight", (D,), "gain"), (f"{ours}.bias", f"{theirs}.bias", (D,), "bias")]

    def mlp(ours, theirs):
        return [(f"{ours}.fc1.weight", f"{theirs}.mlp.0.weight", (4 * D, D), "matrix"),
                (f"{ours}.fc1.bias", f"{theirs}.mlp.0.bias", (4 * D,), "bias"),
                (f"{ours}.fc2.weight", f"{theirs}.mlp.2.weight", (D, 4 * D), "matrix"),
                (f"{ours}.fc2.bias", f"{theirs}.mlp.2.bias", (D,), "bias")]

    for i in range(ENC):
        o, t = f"model.encoder.layers.{i}", f"encoder.blocks.{i}"
        out += norm(f"{o}.self_attn_layer_norm", f"{t}.attn_ln") + attn(f"{o}.self_attn", f"{t}.attn")
        out += norm(f"{o}.final_layer_norm", f"{t}.mlp_ln") + mlp(o, t)
    out += norm("model.encoder.layer_norm", "encoder.ln_post")
    out += [("model.decoder.embed_tokens.weight", "decoder.token_embedding.weight", (VOCAB, D), "matrix"),
            ("model.decoder.embed_positions.weight", "decoder.positional_embedding", (TEXT_CTX, D), "pos")]
    for i in range(DEC):
        o, t = f"model.decoder.layers.{i}", f"decoder.blocks.{i}"
        out += norm(f"{o}.self_attn_layer_norm", f"{t}.attn_ln") + attn(f"{o}.self_attn", f"{t}.attn")
        out += norm(f"{o}.encoder_attn_layer_norm", f"{t}.cross_attn_ln") + attn(f"{o}.encoder_attn", f"{t}.cross_attn")
        out += norm(f"{o}.final_layer_norm", f"{t}.mlp_ln") + mlp(o, t)
    out += norm("model.decoder.layer_norm", "decoder.ln")
    return out


def stored_type(role, kind):
    return kind if role == "matrix" else ("F16" if role == "conv" else "F32")


def values(rng, shape, role):
    n = int(np.prod(shape))
    if role == "gain":
        return (1.0 + 0.05 * rng.standard_normal(n, dtype=np.float32)).reshape(shape)
    scale = {"matrix": 0.02, "conv": 0.02, "pos": 0.1}.get(role, 0.01)
    return (scale * rng.standard_normal(n, dtype=np.float32)).reshape(shape)


def quant_q8_0(x):
    b = x.reshape(-1, 32)
    d = np.abs(b).max(axis=1) / 127.0
    inv = np.divide(1.0, d, out=np.zeros_like(d), where=d > 0)
    out = np.zeros(len(b), dtype=[("d", "<f2"), ("q", "i1", 32)])
    out["d"] = d
    out["q"] = np.clip(np.round(b * inv[:, None]), -127, 127)
    return out.tobytes()


def quant_q5_0(x):
    b = x.reshape(-1, 32)
    mx = b[np.arange(len(b)), np.argmax(np.abs(b), axis=1)]
    d = mx / -16.0
    inv = np.divide(1.0, d, out=np.zeros_like(d), where=d != 0)
    q = np.minimum(31, (b * inv[:, None] + 16.5).astype(np.int8)).astype(np.uint32)
    out = np.zeros(len(b), dtype=[("d", "<f2"), ("qh", "<u4"), ("qs", "u1", 16)])
    out["d"] = d
    out["qh"] = ((q >> 4) << np.arange(32, dtype=np.uint32)).sum(axis=1, dtype=np.uint32)
    out["qs"] = (q[:, :16] & 0xF) | ((q[:, 16:] & 0xF) << 4)
    return out.tobytes()


def raw_bytes(a, t):
    if t == "F32":
        return a.astype("<f4").tobytes()
    if t == "F16":
        return a.astype("<f2").tobytes()
    return {"Q8_0": quant_q8_0, "Q5_0": quant_q5_0}[t](a)


def nbytes(shape, t):
    elems, size = BLOCK[t]
    return int(np.prod(shape)) // elems * size


def gstr(s):
    s = s.encode()
    return struct.pack("<Q", len(s)) + s


def gguf_header(items, kind, alignment=32, types=None):
    """items: (our name, _, shape, role); the stored type is types[i] if given, else by role."""
    kv = gstr("general.architecture") + struct.pack("<I", 8) + gstr("whisper")
    kv += gstr("general.alignment") + struct.pack("<II", 4, alignment)
    infos, offset, offsets = b"", 0, []
    for i, (ours, _, shape, role) in enumerate(items):
        t = types[i] if types else stored_type(role, kind)
        offset += (-offset) % alignment
        offsets.append(offset)
        dims = list(reversed(shape))
        infos += gstr(ours) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        infos += struct.pack("<IQ", GGML[t], offset)
        offset += nbytes(shape, t)
    head = b"GGUF" + struct.pack("<IQQ", 3, len(items), 2) + kv + infos
    return head + b"\0" * ((-len(head)) % alignment), offsets


def ggml_header(kind):
    h = struct.pack("<I", 0x67676D6C)
    h += struct.pack("<11i", VOCAB, AUDIO_CTX, D, HEADS, ENC, TEXT_CTX, D, HEADS, DEC, MELS, FTYPE[kind])
    h += struct.pack("<ii", MELS, 201) + np.zeros(MELS * 201, "<f4").tobytes()
    h += struct.pack("<i", VOCAB)
    words = (f"tok{i}".encode() for i in range(VOCAB))
    return h + b"".join(struct.pack("<I", len(w)) + w for w in words)


def ggml_tensor_header(theirs, shape, role, t):
    ne = list(reversed(shape))
    if role == "convbias":
        ne = [1, shape[0]]  # whisper.cpp keeps the convolution biases as 1 x d
    name = theirs.encode()
    return struct.pack("<iii", len(ne), len(name), GGML[t]) + struct.pack(f"<{len(ne)}i", *ne) + name


def main(out, kinds):
    items = tensors()
    os.makedirs(out, exist_ok=True)
    files = {}
    for kind in kinds:
        d = os.path.join(out, kind)
        os.makedirs(d, exist_ok=True)
        g = open(os.path.join(d, "model.gguf.tmp"), "wb")
        head, offsets = gguf_header(items, kind)
        g.write(head)
        p = open(os.path.join(d, "ggml-model.bin.tmp"), "wb")
        p.write(ggml_header(kind))
        files[kind] = (g, len(head), offsets, p)
    rng = np.random.default_rng(24)
    for i, (ours, theirs, shape, role) in enumerate(items):
        a = values(rng, shape, role)
        cache = {}
        for kind in kinds:
            g, base, offsets, p = files[kind]
            t = stored_type(role, kind)
            if t not in cache:
                cache[t] = raw_bytes(a, t)
            g.write(b"\0" * (base + offsets[i] - g.tell()))
            g.write(cache[t])
            p.write(ggml_tensor_header(theirs, shape, role, t))
            p.write(cache[t])
    for kind in kinds:
        g, _, _, p = files[kind]
        for f, name in ((g, "model.gguf"), (p, "ggml-model.bin")):
            f.flush()
            os.fsync(f.fileno())
            f.close()
            os.replace(os.path.join(out, kind, name + ".tmp"), os.path.join(out, kind, name))
    print(f"wrote {', '.join(kinds)} under {out}")


def from_ggml(src, dst):
    names = {theirs: (ours, shape, role) for ours, theirs, shape, role in tensors()}
    ids = {v: k for k, v in GGML.items()}
    with open(src, "rb") as f:
        data = f.read()
    pos = 4 + 11 * 4
    mels, fft = struct.unpack_from("<ii", data, pos)
    pos += 8 + 4 * mels * fft
    (words,) = struct.unpack_from("<i", data, pos)
    pos += 4
    for _ in range(words):
        pos += 4 + struct.unpack_from("<I", data, pos)[0]
    items, types, chunks = [], [], []
    while pos < len(data):
        dims, length, ttype = struct.unpack_from("<iii", data, pos)
        pos += 12 + 4 * dims
        theirs = data[pos:pos + length].decode()
        pos += length
        ours, shape, role = names[theirs]
        t = ids[ttype]
        size = nbytes(shape, t)
        items.append((ours, theirs, shape, role))
        types.append(t)
        chunks.append(data[pos:pos + size])
        pos += size
    head, offsets = gguf_header(items, None, types=types)
    with open(dst + ".tmp", "wb") as g:
        g.write(head)
        for off, chunk in zip(offsets, chunks):
            g.write(b"\0" * (len(head) + off - g.tell()))
            g.write(chunk)
        g.flush()
        os.fsync(g.fileno())
    os.replace(dst + ".tmp", dst)
    print(f"wrote {dst} ({len(items)} tensors)")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--from-ggml":
        sys.exit(from_ggml(sys.argv[2], sys.argv[3]))
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    kinds = sys.argv[2:] or ["F16", "Q8_0", "Q5_0"]
    for k in kinds:
        if k not in FTYPE:
            sys.exit(f"unknown type {k} (F16, Q8_0 or Q5_0)")
    main(sys.argv[1], kinds)
