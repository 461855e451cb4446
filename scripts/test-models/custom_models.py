"""Imported ("bring your own") models for the custom-model store tests (group "custom_models").

valid/model.onnx      ids = round(audio * 10) as int64, with a word-level tokenizer.json beside it
external/encoder.onnx weights in the external-data file "encoder.onnx.data" (its own name)
external/model.onnx   the same graph with its weights in "model.onnx.data"
escape/model.onnx     external data pointing outside its folder ("../outside.bin")
absolute/model.onnx   external data at an absolute path
not_onnx/model.onnx   text, not a model
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmlib import F32, I64, const, main, model, node, value, writes_itself  # noqa: E402


def ids_model():
    return model("ids", [
        node("Mul", ["audio", "ten"], ["scaled"]),
        node("Round", ["scaled"], ["rounded"]),
        node("Cast", ["rounded"], ["ids"], to=I64),
    ], [value("audio", F32, [1, "n"])], [value("ids", I64, [1, "n"])],
        [const("ten", np.array([10.0], np.float32))])


def weighted_model():
    # y = x + w with w large enough (16 KiB) that it is worth storing outside the graph.
    return model("weighted", [node("Add", ["x", "w"], ["y"])],
                 [value("x", F32, [4096])], [value("y", F32, [4096])],
                 [const("w", np.arange(4096, dtype=np.float32))])


def external(location, data=True):
    """Writes the weighted model with `w` stored at `location` (relative to the model)."""
    @writes_itself
    def build(path):
        m = weighted_model()
        w = m.graph.initializer[0]
        raw = w.raw_data if w.raw_data else np.arange(4096, dtype=np.float32).tobytes()
        w.ClearField("raw_data")
        w.ClearField("float_data")
        w.data_location = TensorProto.EXTERNAL
        for k, v in (("location", location), ("offset", "0"), ("length", str(len(raw)))):
            e = w.external_data.add()
            e.key, e.value = k, v
        if data:
            target = location if os.path.isabs(location) else os.path.join(os.path.dirname(path), location)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(raw)
        with open(path + ".tmp", "wb") as f:
            f.write(m.SerializeToString())
        os.replace(path + ".tmp", path)
    return build


@writes_itself
def tokenizer(path):
    vocab = {"<pad>": 0, "hello": 1, "world": 2, "</s>": 3, "again": 4, "now": 8}
    doc = {
        "version": "1.0", "added_tokens": [], "normalizer": None,
        "pre_tokenizer": {"type": "WhitespaceSplit"}, "post_processor": None, "decoder": None,
        "model": {"type": "WordLevel", "vocab": vocab, "unk_token": "<pad>"},
    }
    with open(path, "w") as f:
        json.dump(doc, f)


@writes_itself
def text(path):
    with open(path, "w") as f:
        f.write("this is not an ONNX model\n")


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) == 2 else "."
    main({
        "valid/model.onnx": ids_model,
        "valid/tokenizer.json": tokenizer,
        "external/encoder.onnx": external("encoder.onnx.data"),
        "external/model.onnx": external("model.onnx.data"),
        "escape/inner/model.onnx": external("../outside.bin"),
        "absolute/model.onnx": external(os.path.join(os.path.abspath(out), "absolute", "abs-weights.bin")),
        "not_onnx/model.onnx": text,
    })
