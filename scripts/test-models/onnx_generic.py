"""Stand-ins for imported ("custom") and other generic ONNX speech models (group "generic")."""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmlib import F32, I64, const, main, model, node, value, writes_itself  # noqa: E402


def ids_model(input_name):
    # ids = round(samples * 10) as int64 [1, N]: a test picks the ids through the samples.
    return lambda: model("ids", [
        node("Mul", [input_name, "ten"], ["scaled"]),
        node("Round", ["scaled"], ["rounded"]),
        node("Cast", ["rounded"], ["ids"], to=I64),
    ], [value(input_name, F32, [1, "n"])], [value("ids", I64, [1, "n"])],
        [const("ten", np.array([10.0], np.float32))])


def scores_model():
    # scores = samples viewed as [1, N/3, 3]: rows of three class scores.
    return model("scores", [node("Reshape", ["audio_in", "shape"], ["scores"])],
                 [value("audio_in", F32, [1, "n"])], [value("scores", F32, [1, "t", 3])],
                 [const("shape", np.array([1, -1, 3], np.int64))])


def flat_scores_model():
    # A one-dimensional float output: not a score matrix.
    return model("flat", [node("Flatten", ["input"], ["f2"], axis=0), node("Squeeze", ["f2", "zero"], ["flat"])],
                 [value("input", F32, [1, "n"])], [value("flat", F32, ["m"])],
                 [const("zero", np.array([0], np.int64))])


def two_inputs_model(first, second):
    return lambda: model("two", [node("Add", [first, second], ["sum"]), node("Cast", ["sum"], ["ids"], to=I64)],
                         [value(first, F32, [1, "n"]), value(second, F32, [1, "n"])],
                         [value("ids", I64, [1, "n"])])


def audio_signal_model():
    # The encoder-style runner: audio_signal [1, N] + length [1] -> logprobs [1, N/2, 2].
    return model("v2", [
        node("Reshape", ["audio_signal", "shape"], ["r"]),
        node("Cast", ["length"], ["len_f"], to=F32),
        node("Mul", ["r", "zero"], ["z"]),
        node("Add", ["z", "r"], ["logprobs"]),
        node("Identity", ["len_f"], ["length_out"]),
    ], [value("audio_signal", F32, [1, "n"]), value("length", I64, [1])],
        [value("logprobs", F32, [1, "t", 2]), value("length_out", F32, [1])],
        [const("shape", np.array([1, -1, 2], np.int64)), const("zero", np.array([0.0], np.float32))])


def mel_model():
    # The mel runner: mel [1, 80, T] -> output_ids = round(mean over the 80 rows) [1, T].
    return model("mel", [
        node("ReduceMean", ["mel"], ["m"], axes=[1], keepdims=0),
        node("Round", ["m"], ["r"]),
        node("Cast", ["r"], ["output_ids"], to=I64),
    ], [value("mel", F32, [1, 80, "T"])], [value("output_ids", I64, [1, "T"])])


@writes_itself
def tokenizer(path):
    vocab = {"<pad>": 0, "hello": 1, "world": 2, "</s>": 3, "again": 4}
    doc = {
        "version": "1.0",
        "added_tokens": [{"id": 3, "content": "</s>", "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True}],
        "normalizer": None, "pre_tokenizer": {"type": "WhitespaceSplit"}, "post_processor": None,
        "decoder": None,
        "model": {"type": "WordLevel", "vocab": vocab, "unk_token": "<pad>"},
    }
    with open(path, "w") as f:
        json.dump(doc, f)


@writes_itself
def broken_tokenizer(path):
    with open(path, "w") as f:
        f.write("{ not json")


if __name__ == "__main__":
    main({
        "custom/model.onnx": ids_model("audio"),
        "custom/tokenizer.json": tokenizer,
        "custom_bare/model.onnx": ids_model("input_values"),
        "custom_scores/whatever.onnx": scores_model,
        "custom_flat/model.onnx": flat_scores_model,
        "custom_order/model.onnx": two_inputs_model("input_lengths", "audio"),
        "custom_speech/model.onnx": two_inputs_model("speech", "length"),
        "custom_badtok/model.onnx": ids_model("audio"),
        "custom_badtok/tokenizer.json": broken_tokenizer,
        "audio_signal/encoder.onnx": audio_signal_model,
        "mel/model.onnx": mel_model,
    })
