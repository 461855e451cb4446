"""Stand-ins for the Parakeet TDT and end-of-utterance models (group "parakeet").

TDT: the encoder turns [1,128,T] features into F = ceil(T/8) frames whose channel 0 is the
frame index, so the decoder-joint can see where the search is. The decoder-joint reads an
emission counter from input_states_1[0,0,0] (its output states are the input + 1, and the
recogniser only adopts them after a non-blank token) and looks up a scripted row of logits
for that counter; while the search is before the row's frame it answers the blank. That
drives ties, the per-frame cap, durations and timestamps deterministically.

EOU: the encoder passes the features through (F = n) and counts in its caches (runs in
cache_last_channel, frames fed in cache_last_channel_len). The decoder-joint answers a
token for loud frames (mean log-mel above a threshold) and the blank for quiet ones.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmlib import F32, I32, I64, const, main, model, node, value, writes_itself  # noqa: E402

D = 4  # TDT encoder channels
NEG = -10.0
POS = 10.0


# ----------------------------------------------------------------------------- TDT

def tdt_encoder(rank3=True, lengths_name="encoded_lengths"):
    nodes = [
        node("Shape", ["audio_signal"], ["shape"]),
        node("Gather", ["shape", "two"], ["t"], axis=0),
        node("Add", ["t", "seven"], ["t7"]),
        node("Div", ["t7", "eight"], ["f"]),
        node("Range", ["zero", "f", "one"], ["r"]),
        node("Cast", ["r"], ["rf"], to=F32),
        node("Unsqueeze", ["rf", "axes01"], ["r3"]),
        node("Mul", ["r3", "zerof"], ["z"]),
        node("Reshape", ["f", "shape1"], [lengths_name]),
    ]
    if rank3:
        nodes.append(node("Concat", ["r3"] + ["z"] * (D - 1), ["outputs"], axis=1))
        out_shape = [1, D, "F"]
    else:
        nodes.append(node("Reshape", ["rf", "shape_1f"], ["outputs"]))
        out_shape = [1, "F"]
    return model("tdt_encoder", nodes,
                 [value("audio_signal", F32, [1, 128, "T"]), value("length", I64, [1])],
                 [value("outputs", F32, out_shape), value(lengths_name, I64, [1])],
                 [const("two", np.array(2, np.int64)), const("seven", np.array(7, np.int64)),
                  const("eight", np.array(8, np.int64)), const("zero", np.array(0, np.int64)),
                  const("one", np.array(1, np.int64)), const("axes01", np.array([0, 1], np.int64)),
                  const("zerof", np.array(0.0, np.float32)), const("shape1", np.array([1], np.int64)),
                  const("shape_1f", np.array([1, -1], np.int64))])


def row(vocab, durations, token=None, duration=0, token_logits=None, duration_logits=None):
    """One scripted output: one-hot token and duration unless given in full."""
    if token_logits is None:
        token_logits = [NEG] * vocab
        token_logits[token if token is not None else vocab - 1] = POS
    if duration_logits is None:
        duration_logits = [NEG] * durations
        duration_logits[duration] = POS
    return list(token_logits) + list(duration_logits)


def tdt_decoder(vocab, durations, script, state_rank=3, logits_type=F32):
    """script: list of (frame, row). After the script the decoder answers the blank."""
    rows = [r for _, r in script] + [row(vocab, durations)]
    frames = [float(f) for f, _ in script] + [1e9]
    width = vocab + durations
    state_shape = [2, 1, 640] if state_rank == 3 else [2, 640]
    nodes = [
        node("Reshape", ["encoder_outputs", "flat"], ["enc_flat"]),
        node("Gather", ["enc_flat", "idx0"], ["t"], axis=0),
        node("Reshape", ["input_states_1", "flat"], ["s_flat"]),
        node("Gather", ["s_flat", "idx0"], ["s"], axis=0),
        node("Cast", ["s"], ["s_i"], to=I64),
        node("Min", ["s_i", "last"], ["s_c"]),
        node("Gather", ["rows", "s_c"], ["picked"], axis=0),
        node("Gather", ["frames", "s_c"], ["frame"], axis=0),
        node("Less", ["t", "frame"], ["early"]),
        node("Where", ["early", "blank_row", "picked"], ["chosen"]),
        node("Reshape", ["chosen", "out_shape"], ["logits"]),
        node("Add", ["input_states_1", "onef"], ["st1"]),
        node("Add", ["input_states_2", "onef"], ["st2"]),
        node("Reshape", ["st1", "state_shape"], ["output_states_1"]),
        node("Reshape", ["st2", "state_shape"], ["output_states_2"]),
    ]
    if logits_type == F32:
        nodes.append(node("Identity", ["logits"], ["outputs"]))
    else:
        nodes.append(node("Cast", ["logits"], ["outputs"], to=logits_type))
    return model("tdt_decoder_joint", nodes,
                 [value("encoder_outputs", F32, [1, D, 1]), value("targets", I32, [1, 1]),
                  value("target_length", I32, [1]), value("input_states_1", F32, [2, 1, 640]),
                  value("input_states_2", F32, [2, 1, 640])],
                 [value("outputs", logits_type, [1, 1, 1, width]),
                  value("output_states_1", F32, state_shape), value("output_states_2", F32, state_shape)],
                 [const("flat", np.array([-1], np.int64)), const("idx0", np.array(0, np.int64)),
                  const("last", np.array(len(rows) - 1, np.int64)),
                  const("rows", np.array(rows, np.float32)), const("frames", np.array(frames, np.float32)),
                  const("blank_row", np.array(row(vocab, durations), np.float32)),
                  const("out_shape", np.array([1, 1, 1, width], np.int64)),
                  const("onef", np.array(1.0, np.float32)),
                  const("state_shape", np.array(state_shape, np.int64))])


def vocab_file(pieces):
    @writes_itself
    def write(path):
        with open(path, "w", encoding="utf-8") as f:
            for i, p in enumerate(pieces):
                f.write(f"{p} {i}\n")
    return write


K = 5  # duration logits 0..4

WORDS = ["\u2581Hello", ",", "\u2581world", "<|nospeech|>", "\u2581COVID", "19", "\u2581it", "'s", "<unk>", "<blk>"]
WORDS_SCRIPT = [(0, row(10, K, 0, 1)), (1, row(10, K, 1, 0)), (1, row(10, K, 2, 2)), (3, row(10, K, 3, 1)),
                (5, row(10, K, 4, 1)), (6, row(10, K, 5, 1)), (10, row(10, K, 6, 0)), (10, row(10, K, 7, 1))]

CAP = [f"\u2581w{i}" for i in range(11)] + ["<blk>"]
CAP_SCRIPT = [(0, row(12, K, i, 0)) for i in range(11)]

TIES = ["\u2581x", "\u2581y", "\u2581z", "<blk>"]
TIES_SCRIPT = [
    (0, row(4, K, token_logits=[5.0, 5.0, 1.0, 0.0], duration_logits=[0.0, 2.0, 0.0, 2.0, 0.0])),
    (3, row(4, K, token_logits=[3.0, float("nan"), 1.0, 0.0], duration=1)),
    (0, row(4, K, token_logits=[1.0, 1.0, 1.0, 1.0])),
]


def tdt_dir(name, pieces, script, **decoder_args):
    vocab, out = len(pieces), {}
    out[f"{name}/vocab.txt"] = vocab_file(pieces)
    out[f"{name}/encoder-model.onnx"] = tdt_encoder
    out[f"{name}/decoder_joint-model.onnx"] = lambda: tdt_decoder(vocab, K, script, **decoder_args)
    return out


# ----------------------------------------------------------------------------- EOU

EOU_VOCAB = 1027  # logits up to the fixed blank id 1026
LOUD = -8.0


def eou_encoder(len_type=I64):
    nodes = [
        node("Identity", ["audio_signal"], ["outputs"]),
        node("Add", ["cache_last_channel", "onef"], ["new_cache_last_channel"]),
        node("Identity", ["cache_last_time"], ["new_cache_last_time"]),
        node("Add", ["cache_last_channel_len", "length"], ["len_next"]),
    ]
    if len_type == I64:
        nodes.append(node("Identity", ["len_next"], ["new_cache_last_channel_len"]))
    else:
        nodes.append(node("Cast", ["len_next"], ["new_cache_last_channel_len"], to=len_type))
    return model("eou_encoder", nodes,
                 [value("audio_signal", F32, [1, 128, "n"]), value("length", I64, [1]),
                  value("cache_last_channel", F32, [17, 1, 70, 512]),
                  value("cache_last_time", F32, [17, 1, 512, 8]),
                  value("cache_last_channel_len", I64, [1])],
                 [value("outputs", F32, [1, 128, "n"]),
                  value("new_cache_last_channel", F32, [17, 1, 70, 512]),
                  value("new_cache_last_time", F32, [17, 1, 512, 8]),
                  value("new_cache_last_channel_len", len_type, [1])],
                 [const("onef", np.array(1.0, np.float32))])


def one_hot(i):
    r = [NEG] * EOU_VOCAB
    r[i] = POS
    return r


def eou_decoder(tokens_before_eou, token=1, eou=3):
    """Loud frames: `token` until `tokens_before_eou` symbols were adopted, then <EOU>."""
    nodes = [
        node("ReduceMean", ["encoder_outputs"], ["m"], keepdims=0),
        node("Greater", ["m", "loud"], ["is_loud"]),
        node("Reshape", ["input_states_1", "flat"], ["s_flat"]),
        node("Gather", ["s_flat", "idx0"], ["s"], axis=0),
        node("Less", ["s", "limit"], ["before"]),
        node("Where", ["before", "tok_row", "eou_row"], ["speech_row"]),
        node("Where", ["is_loud", "speech_row", "blank_row"], ["chosen"]),
        node("Reshape", ["chosen", "out_shape"], ["outputs"]),
        node("Add", ["input_states_1", "onef"], ["output_states_1"]),
        node("Identity", ["input_states_2"], ["output_states_2"]),
    ]
    return model("eou_decoder_joint", nodes,
                 [value("encoder_outputs", F32, [1, 128, 1]), value("targets", I32, [1, 1]),
                  value("target_length", I32, [1]), value("input_states_1", F32, [1, 1, 640]),
                  value("input_states_2", F32, [1, 1, 640])],
                 [value("outputs", F32, [1, 1, 1, EOU_VOCAB]),
                  value("output_states_1", F32, [1, 1, 640]), value("output_states_2", F32, [1, 1, 640])],
                 [const("loud", np.array(LOUD, np.float32)), const("flat", np.array([-1], np.int64)),
                  const("idx0", np.array(0, np.int64)),
                  const("limit", np.array(float(tokens_before_eou), np.float32)),
                  const("tok_row", np.array(one_hot(token), np.float32)),
                  const("eou_row", np.array(one_hot(eou), np.float32)),
                  const("blank_row", np.array(one_hot(1026), np.float32)),
                  const("out_shape", np.array([1, 1, 1, EOU_VOCAB], np.int64)),
                  const("onef", np.array(1.0, np.float32))])


@writes_itself
def eou_tokenizer(path):
    tok = {
        "version": "1.0",
        "added_tokens": [{"id": 3, "content": "<EOU>", "special": True, "normalized": False,
                          "lstrip": False, "rstrip": False, "single_word": False}],
        "normalizer": None, "pre_tokenizer": None, "post_processor": None, "decoder": None,
        "model": {"type": "WordLevel", "unk_token": "<unk>",
                  "vocab": {"<unk>": 0, "\u2581a": 1, "\u2581b": 2}},
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)


def eou_dir(name, encoder=eou_encoder, decoder=lambda: eou_decoder(1000)):
    return {f"{name}/tokenizer.json": eou_tokenizer, f"{name}/encoder.onnx": encoder,
            f"{name}/decoder_joint.onnx": decoder}


if __name__ == "__main__":
    models = {}
    models.update(tdt_dir("tdt_words", WORDS, WORDS_SCRIPT))
    models.update(tdt_dir("tdt_cap", CAP, CAP_SCRIPT))
    models.update(tdt_dir("tdt_ties", TIES, TIES_SCRIPT))
    models.update(tdt_dir("tdt_blank", TIES, []))
    models.update(tdt_dir("tdt_bad_state", TIES, [(0, row(4, K, 0, 1))], state_rank=2))
    models.update(tdt_dir("tdt_bad_logits", TIES, [], logits_type=I64))
    bad_enc = tdt_dir("tdt_bad_encoder", TIES, [])
    bad_enc["tdt_bad_encoder/encoder-model.onnx"] = lambda: tdt_encoder(rank3=False)
    models.update(bad_enc)
    renamed = tdt_dir("tdt_renamed_output", TIES, [])
    renamed["tdt_renamed_output/encoder-model.onnx"] = lambda: tdt_encoder(lengths_name="lengths")
    models.update(renamed)
    models.update(eou_dir("eou_speech"))
    models.update(eou_dir("eou_marker", decoder=lambda: eou_decoder(3)))
    models.update(eou_dir("eou_bad_cache", encoder=lambda: eou_encoder(len_type=F32)))
    main(models)
