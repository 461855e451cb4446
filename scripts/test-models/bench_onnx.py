"""A model of realistic size for the ONNX Runtime benchmarks (group "bench_onnx"):
12 MatMul+Relu layers of 1024x1024 float32 weights, about 50 MB."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmlib import F32, const, main, model, node, value  # noqa: E402

LAYERS = 12
WIDTH = 1024


def matmul_stack():
    rng = np.random.default_rng(7)
    nodes, inits, x = [], [], "x"
    for i in range(LAYERS):
        w = (rng.standard_normal((WIDTH, WIDTH)) / np.sqrt(WIDTH)).astype(np.float32)
        inits.append(const(f"w{i}", w))
        nodes.append(node("MatMul", [x, f"w{i}"], [f"m{i}"]))
        out = "y" if i == LAYERS - 1 else f"h{i}"
        nodes.append(node("Relu", [f"m{i}"], [out]))
        x = out
    return model("matmul_stack", nodes, [value("x", F32, ["batch", WIDTH])], [value("y", F32, ["batch", WIDTH])],
                 inits)


if __name__ == "__main__":
    main({"matmul_stack.onnx": matmul_stack})
