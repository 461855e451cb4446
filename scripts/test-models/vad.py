"""Stand-ins for the voice-activity model.

loudness.onnx: the real model's names and ranks; `output` is the chunk's peak (clipped to
               [0, 1]), so tests script speech and silence exactly; `stateN` = state + peak.
wrong_names.onnx: takes `x` instead of `input`, so every run fails.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy as np
from tmlib import F32, I64, const, main, model, node, value


def io(first_input):
    return [value(first_input, F32, [1, "N"]), value("state", F32, [2, "B", 128]),
            value("sr", I64, [1])], [value("output", F32, ["B", 1]),
                                     value("stateN", F32, [2, "B", 128])]


def loudness(first_input="input"):
    inputs, outputs = io(first_input)
    nodes = [
        node("Abs", [first_input], ["abs"]),
        node("ReduceMax", ["abs"], ["peak"], axes=[1], keepdims=1),
        node("Clip", ["peak", "lo", "hi"], ["output"]),
        node("Add", ["state", "peak"], ["stateN"]),
    ]
    inits = [const("lo", np.array(0.0, np.float32)), const("hi", np.array(1.0, np.float32))]
    return model("vad_loudness", nodes, inputs, outputs, inits)


if __name__ == "__main__":
    main({"loudness.onnx": loudness, "wrong_names.onnx": lambda: loudness("x")})
