"""Stand-ins for the Qwen3-ASR model (group "qwen3_asr").

Each directory is a complete model directory: config.json, tokenizer.json, embed_tokens.bin
and the three graphs with the real names, element types and ranks.

encoder: mel [1,128,T] -> audio_features [1,N,8] of zeros, N computed in the graph exactly as
  the recogniser expects it (13 per 100 frames, the rest halved three times rounding up);
  the "badframes" directory gives N-1.
decoder_init: the first token is `first_auto`, or `first_hint` when the prompt ends with the
  transcript marker, shifted by (audio_offset - 9) and by (last position id - (L-1)), so a
  wrong offset or position list changes the transcript. Logits [1,L,V]: zeros, one-hot last.
decoder_step: logits = input_embeds @ W (W: identity on the first V of H columns), so the
  embedding table scripts the decoder: row t is one-hot at the token that follows t. The key
  cache grows by one position per step; the value cache is passed through.
"""
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmlib import F32, I64, const, main, model, node, value, writes_itself  # noqa: E402

V = 40   # vocabulary
H = 48   # hidden size
D = 8    # audio feature width

NORMAL = ["language", "ĠEnglish", "Hello", "Ġworld", ".", "ĠGerman", "Hallo", "Ġ", "Ċ", "[UNK]"]
SPECIAL = {30: "<|endoftext|>", 31: "<|im_start|>", 32: "<|im_end|>", 33: "<|audio_start|>",
           34: "<|audio_end|>", 35: "<|audio_pad|>"}
ASR_TEXT = 36
EOS = 32

LANGUAGE, ENGLISH, HELLO, WORLD, DOT, GERMAN = 0, 1, 2, 3, 4, 5

CONFIG = {
    "encoder": {"num_mel_bins": 128, "output_dim": D},
    "decoder": {"num_layers": 1, "hidden_size": H, "num_attention_heads": 1, "num_key_value_heads": 1,
                "head_dim": 4, "vocab_size": V},
    "mel": {"sample_rate": 16000, "n_fft": 400, "hop_length": 160, "n_mels": 128, "fmin": 0, "fmax": 8000.0},
    "special_tokens": {"eos_token_ids": [30, EOS], "pad_token_id": 30, "im_start_token_id": 31,
                       "im_end_token_id": 32, "audio_start_token_id": 33, "audio_end_token_id": 34,
                       "audio_pad_token_id": 35, "asr_text_token_id": ASR_TEXT},
}

# Token -> following token. Tokens not listed are followed by the end token.
SPEECH = {LANGUAGE: ENGLISH, ENGLISH: ASR_TEXT, ASR_TEXT: HELLO, HELLO: WORLD, WORLD: DOT}
NO_MARKER = {LANGUAGE: ENGLISH, HELLO: WORLD, WORLD: DOT}
LOOP = {HELLO: HELLO}
OUT_OF_RANGE = {HELLO: 45}


def tokenizer_json():
    vocab = {}
    for i, t in enumerate(NORMAL):
        vocab[t] = i
    for i in range(len(NORMAL), V):
        if i in SPECIAL:
            vocab[SPECIAL[i]] = i
        elif i == ASR_TEXT:
            vocab["<asr_text>"] = i
        else:
            vocab[f"filler{i}"] = i
    added = [{"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, c in SPECIAL.items()]
    added.append({"id": ASR_TEXT, "content": "<asr_text>", "single_word": False, "lstrip": False,
                  "rstrip": False, "normalized": False, "special": False})
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": True}
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
            "pre_tokenizer": byte_level, "post_processor": None, "decoder": byte_level,
            "model": {"type": "WordLevel", "vocab": vocab, "unk_token": "[UNK]"}}


def embed_table(following):
    t = np.zeros((V, H), np.float32)
    for tok in range(V):
        t[tok, following.get(tok, EOS)] = 1.0
    return t


def encoder(short=False):
    i = lambda name, v: const(name, np.array(v, np.int64))  # noqa: E731
    nodes = [
        node("Shape", ["mel"], ["shape"]),
        node("Gather", ["shape", "two"], ["t"], axis=0),
        node("Div", ["t", "hundred"], ["q"]),
        node("Mul", ["q", "hundred"], ["q100"]),
        node("Sub", ["t", "q100"], ["r"]),
        node("Div", ["r", "two"], ["r_2"]), node("Sub", ["r", "r_2"], ["h1"]),
        node("Div", ["h1", "two"], ["h1_2"]), node("Sub", ["h1", "h1_2"], ["h2"]),
        node("Div", ["h2", "two"], ["h2_2"]), node("Sub", ["h2", "h2_2"], ["h3"]),
        node("Mul", ["q", "thirteen"], ["q13"]),
        node("Add", ["q13", "h3"], ["n0"]),
        node("Sub", ["n0", "shrink"], ["n"]),
        node("Unsqueeze", ["n", "axis0"], ["n1"]),
        node("Concat", ["one1", "n1", "d1"], ["out_shape"], axis=0),
        node("ConstantOfShape", ["out_shape"], ["audio_features"]),
    ]
    return model("qwen3_encoder", nodes, [value("mel", F32, [1, 128, "T"])],
                 [value("audio_features", F32, [1, "N", D])],
                 [i("two", 2), i("hundred", 100), i("thirteen", 13), i("shrink", 1 if short else 0),
                  i("axis0", [0]), i("one1", [1]), i("d1", [D])])


def decoder_init(first_auto, first_hint):
    eye = (np.eye(V, dtype=np.float32) * 10.0)
    nodes = [
        node("Shape", ["input_ids"], ["ishape"]),
        node("Gather", ["ishape", "one"], ["l"], axis=0),
        node("Sub", ["l", "one"], ["lm1"]),
        node("Gather", ["input_ids", "lm1"], ["last_id"], axis=1),        # [1]
        node("Equal", ["last_id", "asr_text"], ["ends_marked"]),
        node("Cast", ["ends_marked"], ["k"], to=I64),
        node("Gather", ["firsts", "k"], ["first"], axis=0),               # [1]
        node("Sub", ["audio_offset", "nine"], ["off_shift"]),
        node("Gather", ["position_ids", "lm1"], ["last_pos"], axis=1),    # [1]
        node("Sub", ["last_pos", "lm1"], ["pos_shift"]),
        node("Add", ["first", "off_shift"], ["t1"]),
        node("Add", ["t1", "pos_shift"], ["tok"]),
        node("Gather", ["eye", "tok"], ["row"], axis=0),                  # [1, V]
        node("Reshape", ["row", "row_shape"], ["last_row"]),
        node("Unsqueeze", ["lm1", "axis0"], ["lm1_1"]),
        node("Concat", ["one1", "lm1_1", "v1"], ["prev_shape"], axis=0),
        node("ConstantOfShape", ["prev_shape"], ["prev"]),
        node("Concat", ["prev", "last_row"], ["logits"], axis=1),
        node("Identity", ["cache0"], ["present_keys"]),
        node("Identity", ["cache0"], ["present_values"]),
    ]
    i = lambda name, v: const(name, np.array(v, np.int64))  # noqa: E731
    return model("qwen3_decoder_init", nodes,
                 [value("input_ids", I64, [1, "L"]), value("position_ids", I64, [1, "L"]),
                  value("audio_features", F32, [1, "N", D]), value("audio_offset", I64, [1])],
                 [value("logits", F32, [1, "L", V]), value("present_keys", F32, [1, 2, 1, 4]),
                  value("present_values", F32, [1, 2, 1, 4])],
                 [i("one", 1), i("nine", 9), i("asr_text", ASR_TEXT), i("firsts", [first_auto, first_hint]),
                  i("axis0", [0]), i("one1", [1]), i("v1", [V]), i("row_shape", [1, 1, V]),
                  const("eye", eye), const("cache0", np.zeros((1, 2, 1, 4), np.float32))])


def decoder_step(width=V):
    w = np.zeros((H, width), np.float32)
    for j in range(min(H, width)):
        w[j, j] = 10.0
    nodes = [
        node("MatMul", ["input_embeds", "w"], ["logits"]),
        node("Concat", ["past_keys", "slot"], ["present_keys"], axis=2),
        node("Identity", ["past_values"], ["present_values"]),
    ]
    return model("qwen3_decoder_step", nodes,
                 [value("input_embeds", F32, [1, 1, H]), value("position_ids", I64, [1, 1]),
                  value("past_keys", F32, [1, 2, "P", 4]), value("past_values", F32, [1, 2, "P0", 4])],
                 [value("logits", F32, [1, 1, width]), value("present_keys", F32, [1, 2, "P1", 4]),
                  value("present_values", F32, [1, 2, "P0", 4])],
                 [const("w", w), const("slot", np.ones((1, 2, 1, 4), np.float32))])


def files(following, dtype="float32"):
    @writes_itself
    def write(path):
        d = os.path.dirname(path)
        cfg = dict(CONFIG)
        cfg["embed_tokens_dtype"] = dtype
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump(cfg, f, indent=2)
        with open(os.path.join(d, "tokenizer.json"), "w", encoding="utf-8") as f:
            json.dump(tokenizer_json(), f, ensure_ascii=False)
        table = embed_table(following)
        data = table.astype("<f2" if dtype == "float16" else "<f4").tobytes()
        with open(path, "wb") as f:
            f.write(data)
    return write


def directory(name, following, first_auto=LANGUAGE, first_hint=HELLO, dtype="float32", short=False,
              step_width=V):
    return {
        f"{name}/embed_tokens.bin": files(following, dtype),
        f"{name}/encoder.int4.onnx": lambda: encoder(short),
        f"{name}/decoder_init.int4.onnx": lambda: decoder_init(first_auto, first_hint),
        f"{name}/decoder_step.int4.onnx": lambda: decoder_step(step_width),
    }


if __name__ == "__main__":
    builders = {}
    builders.update(directory("speech", SPEECH))
    builders.update(directory("speech_f16", SPEECH, dtype="float16"))
    builders.update(directory("no_marker", NO_MARKER))
    builders.update(directory("first_eos", SPEECH, first_auto=EOS, first_hint=EOS))
    builders.update(directory("loop", LOOP, first_auto=HELLO))
    builders.update(directory("out_of_range", OUT_OF_RANGE, first_auto=HELLO, step_width=H))
    builders.update(directory("badframes", SPEECH, short=True))
    main(builders)
