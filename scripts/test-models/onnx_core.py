"""Stand-ins for the ONNX Runtime wrapper's own tests (group "onnx")."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmlib import F16, F32, I32, I64, const, main, model, node, value, writes_itself  # noqa: E402


def affine():
    # y = 2x + 1 over a dynamic length.
    return model("affine",
                 [node("Mul", ["x", "two"], ["x2"]), node("Add", ["x2", "one"], ["y"])],
                 [value("x", F32, ["n"])], [value("y", F32, ["n"])],
                 [const("two", np.array([2.0], np.float32)), const("one", np.array([1.0], np.float32))])


def mixed():
    # One input and one output of each element type the wrapper reads.
    return model("mixed",
                 [node("ReduceSum", ["a"], ["total"], keepdims=0),
                  node("Cast", ["a"], ["half"], to=F16),
                  node("Add", ["b", "one64"], ["b_next"]),
                  node("Mul", ["c", "two32"], ["c_twice"])],
                 [value("a", F32, [1, "t"]), value("b", I64, ["k"]), value("c", I32, [2, 2])],
                 [value("total", F32, []), value("half", F16, [1, "t"]),
                  value("b_next", I64, ["k"]), value("c_twice", I32, [2, 2])],
                 [const("one64", np.array([1], np.int64)), const("two32", np.array([2], np.int32))])


def features():
    # [1,T,80] -> logits [1,T,4] (MatMul) and energy [1,T] (mean over the last axis).
    w = (np.arange(80 * 4, dtype=np.float32).reshape(80, 4) / 1000.0)
    return model("features",
                 [node("MatMul", ["features", "w"], ["logits"]),
                  node("ReduceMean", ["features"], ["energy"], axes=[2], keepdims=0)],
                 [value("features", F32, [1, "T", 80])],
                 [value("logits", F32, [1, "T", 4]), value("energy", F32, [1, "T"])],
                 [const("w", w)])


def reshape3():
    # Reshape to [3]: any other length fails a check inside the kernel when it runs.
    return model("reshape3", [node("Reshape", ["x", "shape"], ["y"])],
                 [value("x", F32, ["n"])], [value("y", F32, [3])],
                 [const("shape", np.array([3], np.int64))])


@writes_itself
def not_a_model(path):
    with open(path, "wb") as f:
        f.write(b"this is not an onnx model\n")


if __name__ == "__main__":
    main({
        "affine.onnx": affine,
        "mixed.onnx": mixed,
        "features.onnx": features,
        "reshape3.onnx": reshape3,
        "junk.onnx": not_a_model,
    })
