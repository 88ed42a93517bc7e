"""Ranges of constant inputs per layer, output channel and group, against NumPy slices of
the same constants, with the fallback to one range where a method does not apply."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, vi
from vexo.api import calib_kit as ck
from vexo.api.model_net import IRGraph

N = helper.make_node
rng = np.random.default_rng(7)


def graph(node, consts, inputs=(("x", [1, 4, 6, 6]),)):
    model = make_model([node], list(inputs), [vi("y")], [init(k, v) for k, v in consts.items()])
    return IRGraph(model)


def ranges(slices):
    return [float(s.min()) for s in slices], [float(s.max()) for s in slices]


def arr(*shape):
    return rng.normal(size=shape).astype(np.float32)


def test_conv_weight_bias_and_groups():
    w, b = arr(2, 10, 1, 1), arr(2)
    ir = graph(N("Conv", ["x", "w", "b"], ["y"]), {"w": w, "b": b}, [("x", [1, 10, 4, 4])])
    node = ir.graph.node[0]
    assert ck.get_const_min_max(ir, node, "w", "channel") == (*ranges([w[0], w[1]]), "channel")
    assert ck.get_const_min_max(ir, node, "b", "channel") == (*ranges([b[0:1], b[1:2]]), "channel")
    # Group-major: (group 0, channel 0), (group 0, channel 1), (group 1, channel 0), ...
    groups = [w[c, s:s + 4] for s in (0, 4, 8) for c in (0, 1)]
    assert ck.get_const_min_max(ir, node, "w", "group4") == (*ranges(groups), "group4")
    assert ck.get_const_min_max(ir, node, "w", "group16") == (*ranges([w[0], w[1]]), "group16")
    for inp, method in [("b", "group4"), ("x", "channel"), ("w", "layer")]:
        whole = ir.get_const(inp) if inp != "x" else arr(1, 10, 4, 4)
        got = ck.get_const_min_max(ir, node, inp, method, whole)
        assert got == (*ranges([whole]), "layer")
    # A caller's array is measured instead of the graph's.
    assert ck.get_const_min_max(ir, node, "w", "channel", w * 2) == (*ranges([w[0] * 2, w[1] * 2]), "channel")


@pytest.mark.parametrize("group,want", [(2, lambda w: [w[0:2, i] for i in range(3)] + [w[2:4, i] for i in range(3)]),
                                        (1, lambda w: [w[:, i] for i in range(3)])])
def test_conv_transpose_weight(group, want):
    w = arr(4, 3, 5, 5)
    ir = graph(N("ConvTranspose", ["x", "w"], ["y"], group=group), {"w": w})
    assert ck.get_const_min_max(ir, ir.graph.node[0], "w", "channel") == (*ranges(want(w)), "channel")


@pytest.mark.parametrize("attrs,inp,axis", [({}, "b", 1), ({"transB": 1}, "b", 0), ({}, "a", 0),
                                            ({"transA": 1}, "a", 1)])
def test_gemm_matrices(attrs, inp, axis):
    a = arr(3, 5) if not attrs.get("transA") else arr(5, 3)
    b = arr(5, 4) if not attrs.get("transB") else arr(4, 5)
    ir = graph(N("Gemm", ["a", "b"], ["y"], **attrs), {"a": a, "b": b}, [])
    m = {"a": a, "b": b}[inp]
    slices = [m[k] for k in range(m.shape[0])] if axis == 0 else [m[:, k] for k in range(m.shape[1])]
    assert ck.get_const_min_max(ir, ir.graph.node[0], inp, "channel") == (*ranges(slices), "channel")


@pytest.mark.parametrize("bias_shape", [(4,), (1, 4), ()])
def test_gemm_bias(bias_shape):
    b, c = arr(5, 4), arr(*bias_shape)
    ir = graph(N("Gemm", ["x", "b", "c"], ["y"]), {"b": b, "c": c}, [("x", [3, 5])])
    if c.ndim == 0:  # one value broadcast to every channel
        assert ck.get_const_min_max(ir, ir.graph.node[0], "c", "channel") == (*ranges([c]), "layer")
        return
    slices = [c[k:k + 1] for k in range(4)] if c.ndim == 1 else [c[:, k] for k in range(4)]
    assert ck.get_const_min_max(ir, ir.graph.node[0], "c", "channel") == (*ranges(slices), "channel")
    # Neither matrix a constant: one range.
    ir = graph(N("Gemm", ["x", "z", "c"], ["y"]), {"c": c}, [("x", [3, 5]), ("z", [5, 4])])
    assert ck.get_const_min_max(ir, ir.graph.node[0], "c", "channel") == (*ranges([c]), "layer")


# A constant A makes the output's rows the channels: the bias is measured by row, and a bias
# of one row, or none, gives every channel the same range.
@pytest.mark.parametrize("trans_a", [0, 1])
@pytest.mark.parametrize("bias_shape", [(3, 4), (3, 1), (1, 4), (4,), ()])
def test_gemm_bias_beside_a_constant_a(trans_a, bias_shape):
    a, c = arr(5, 3) if trans_a else arr(3, 5), arr(*bias_shape)
    ir = graph(N("Gemm", ["a", "x", "c"], ["y"], transA=trans_a), {"a": a, "c": c}, [("x", [5, 4])])
    slices = [c[k] for k in range(3)] if c.ndim == 2 and c.shape[0] == 3 else [c]
    assert ck.get_const_min_max(ir, ir.graph.node[0], "c", "channel") == (*ranges(slices), "channel")


def test_recurrent_inputs():
    h = 2
    w, r, b = arr(2, 4 * h, 3), arr(2, 4 * h, h), arr(2, 8 * h)
    ir = graph(N("LSTM", ["x", "w", "r", "b"], ["y"], direction="bidirectional", hidden_size=h),
               {"w": w, "r": r, "b": b}, [("x", [5, 1, 3])])
    node = ir.graph.node[0]
    assert ck.get_const_min_max(ir, node, "w", "channel") == (*ranges([w[d, c] for d in (0, 1) for c in range(8)]),
                                                             "channel")
    assert ck.get_const_min_max(ir, node, "b", "channel")[0] == [float(v) for v in b.ravel()]
    halves = b.reshape(2, 2, -1)
    assert ck.get_const_min_max(ir, node, "b", "layer") == (*ranges([halves[:, 0], halves[:, 1]]), "layer")


def test_scalar_and_bad_group_size():
    ir = graph(N("Mul", ["x", "k"], ["y"]), {"k": np.float32(2.5)})
    assert ck.get_const_min_max(ir, ir.graph.node[0], "k", "channel") == ([2.5], [2.5], "layer")
    w = arr(2, 4, 1, 1)
    ir = graph(N("Conv", ["x", "w"], ["y"]), {"w": w})
    with pytest.raises(ValueError, match="int"):
        ck.get_const_min_max(ir, ir.graph.node[0], "w", "groupx")
    # A size past the input channels is one group, up to the int64 limit.
    for size in (5, 2**63 - 1):
        assert ck.get_const_min_max(ir, ir.graph.node[0], "w", f"group{size}") == (*ranges([w[0], w[1]]),
                                                                                    f"group{size}")


# A constant without elements has no range: the error names it and its node, where the bare
# reduction error named nothing (a Concat with an empty constant stopped an int8 build so).
@pytest.mark.parametrize("op, const, method, attrs", [
    ("Concat", np.zeros((1, 0, 6, 6), np.float32), "layer", {"axis": 1}),
    ("Conv", np.zeros((0, 4, 1, 1), np.float32), "channel", {}),
    # More groups than rows: every group's slice is empty.
    ("ConvTranspose", arr(4, 3, 1, 1), "channel", {"group": 8}),
])
def test_empty_constant_or_slice_is_named(op, const, method, attrs):
    ir = graph(N(op, ["x", "e"], ["y"], name="n1", **attrs), {"e": const})
    with pytest.raises(ValueError, match=r"^get_const_min_max: (the|a slice of the) constant 'e' \(input 1 of node "
                                         r"'n1'\) has no elements.*a zero-size array has no range!$"):
        ck.get_const_min_max(ir, ir.graph.node[0], "e", method)
