"""Helpers for writing tiny ONNX stand-in models (run with Debian's /usr/bin/python3).

onnx 1.12 writes IR version 8 and knows opsets up to 17; ONNX Runtime 1.29 runs both.
See README.md in this folder for how a test group uses these.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

F32 = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I32 = TensorProto.INT32
I64 = TensorProto.INT64
BOOL = TensorProto.BOOL


def value(name, elem_type, shape):
    """A graph input/output. `shape` entries: int, a name for a dynamic dim, or None."""
    return helper.make_tensor_value_info(name, elem_type, shape)


def const(name, array):
    """An initializer from a numpy array (dtype decides the element type)."""
    return numpy_helper.from_array(np.asarray(array), name=name)


def node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


def model(name, nodes, inputs, outputs, initializers=(), opset=OPSET):
    graph = helper.make_graph(list(nodes), name, list(inputs), list(outputs), list(initializers))
    m = helper.make_model(graph, producer_name="murmurline-test-models",
                          opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = IR_VERSION
    onnx.checker.check_model(m)
    return m


def save(m, path):
    """Writes atomically so a half-written file never looks like a model."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".tmp"
    onnx.save(m, tmp)
    os.replace(tmp, path)


def main(builders):
    """Entry point of a group script: `script.py <out-dir>` writes every model of the group.

    `builders` maps a relative output path ("affine.onnx", "custom/model.onnx") to a function
    returning an onnx.ModelProto, or to a function taking the absolute path that writes the
    file(s) itself (for directories with tokenizer.json, vocab.txt and the like).
    """
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} <out-dir>")
    out = sys.argv[1]
    for rel, build in builders.items():
        path = os.path.join(out, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if getattr(build, "writes_itself", False):
            build(path)
        else:
            save(build(), path)


def writes_itself(fn):
    fn.writes_itself = True
    return fn
