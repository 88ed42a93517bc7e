"""Softmax, LogSoftmax and Hardmax below opset 13 work on the flattened block of every axis
from their own on; from 13 on, along that axis alone. A rule that moves the axis through a
Transpose or a Reshape must keep the meaning at every opset from 11 to 19, and where the
block is one axis it may still move it."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from rule_fuzz import catalog, oracle  # noqa: E402

RULES = {r.key: r for r in catalog.rules()}
OPSETS = range(11, 20)


def model(nodes, x_shape, y_shape, opset, inits=()):
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_shape)], list(inits))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)], ir_version=8)
    return onnx.shape_inference.infer_shapes(m)


def mesh(op, opset, axis, x_shape=(1, 3, 4, 5)):
    """x -> Transpose(0,2,3,1) -> op(axis) -> Transpose(0,3,1,2) -> y: both Transposes go."""
    n, c, hh, w = x_shape
    nodes = [helper.make_node("Transpose", ["x"], ["t"], "tp1", perm=[0, 2, 3, 1]),
             helper.make_node(op, ["t"], ["s"], "sm", axis=axis),
             helper.make_node("Transpose", ["s"], ["y"], "tp2", perm=[0, 3, 1, 2])]
    return model(nodes, list(x_shape), list(x_shape), opset), ("Transpose",)


def transpose_first(op, opset, axis):
    nodes = [helper.make_node("Transpose", ["x"], ["t"], "tp1", perm=[0, 2, 3, 1]),
             helper.make_node(op, ["t"], ["y"], "sm", axis=axis)]
    return model(nodes, [1, 3, 4, 5], [1, 4, 5, 3], opset), ("Transpose", op)


def reshape_first(op, opset, axis):
    nodes = [helper.make_node("Reshape", ["x", "sh"], ["t"], "rs"), helper.make_node(op, ["t"], ["y"], "sm", axis=axis)]
    sh = numpy_helper.from_array(np.array([1, 3, 20], np.int64), "sh")
    return model(nodes, [1, 3, 4, 5], [1, 3, 20], opset, [sh]), ("Reshape", op)


CASES = [(key, op, mesh) for key in ("reduce_tp_in_mesh_forward", "reduce_tp_in_mesh_backward")
         for op in ("LogSoftmax", "Softmax", "Hardmax")] + \
        [(f"swap_{first}_{op.lower()}", op, build) for op in ("Softmax", "LogSoftmax")
         for first, build in [("transpose", transpose_first), ("reshape", reshape_first)]]


def outcome(key, inst_model, chain, seed):
    feeds = {"x": np.random.default_rng(seed).standard_normal(
        [d.dim_value for d in inst_model.graph.input[0].type.tensor_type.shape.dim]).astype(np.float32) * 2}
    inst = oracle.Instance(inst_model, feeds, {"npu_target": "w2", "opt_level": 2}, origin="test")
    return oracle.check(inst, RULES[key], chain)


@pytest.mark.parametrize("key,op,build", CASES, ids=[f"{k}-{op}" for k, op, _ in CASES])
def test_axis_keeps_its_meaning_at_every_opset(key, op, build):
    for opset in OPSETS:
        for axis in (1, 2):
            m, chain = build(op, opset, axis)
            out = outcome(key, m, chain, opset * 10 + axis)
            assert out.status in ("kept", "declined"), f"opset {opset}, axis {axis}: {out.detail}"


@pytest.mark.parametrize("opset", [11, 12, 13])
def test_mesh_still_moves_a_one_axis_block(opset):
    # [1, 1, 1, 3] along its last axis is one axis at any opset, before and after the move.
    m, chain = mesh("LogSoftmax", opset, 3, x_shape=(1, 3, 1, 1))
    assert outcome("reduce_tp_in_mesh_forward", m, chain, opset).status == "kept"
