"""Split axes relocated across a Transpose and Reshape or across a Reshape alone, and a
shuffling Gather behind a Split folded into the Conv in front of it."""
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model
from rule_case import branch_feeds, check_rule, fuse_audit, with_branch_reader  # noqa: F401 - a fixture
from onnx_models import random_feeds

rng = np.random.default_rng(7)


def n(op, ins, outs, name, **kw):
    return helper.make_node(op, ins, outs, name=name, **kw)


def rand(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def tp_rs_split(x_shape, perm, rs_shape, split, axis=0):
    outs = [f"y{i}" for i in range(len(split))]
    nodes = [n("Transpose", ["x"], ["t"], "tp", perm=perm), n("Reshape", ["t", "shp"], ["r"], "rs"),
             n("Split", ["r", "sp"], outs, "split", axis=axis)]
    inits = [init("shp", np.array(rs_shape, np.int64)), init("sp", np.array(split, np.int64))]
    return make_model(nodes, [("x", x_shape)], [(o, None) for o in outs], inits)


@pytest.mark.parametrize("x_shape,perm,rs_shape,split,axis,after", [
    # the worked case: the Split moves to a merged axis of x
    ([2, 3, 4, 5], [0, 3, 1, 2], [10, 3, 4], [5, 5], 0, ["Reshape", "Transpose", "Split"]),
    # the new Transpose is the identity and stays
    ([2, 3, 4], [1, 0, 2], [6, 4], [2, 2, 2], 0, ["Reshape", "Transpose", "Split"]),
    # a 1-axis behind the unit axes joins the merged run
    ([2, 1, 2, 3], [0, 1, 3, 2], [6, 2], [3, 3], 0, ["Reshape", "Transpose", "Split"]),
    # pieces of different lengths would change shape where the axis moves
    ([2, 3, 2], [1, 0, 2], [6, 2], [2, 4], 0, None),
    # the traced axes are not in order
    ([1, 4, 3, 8], [0, 2, 1, 3], [1, 12, 8], [4, 4, 4], 1, None),
    # the run ends at the last input axis
    ([4, 3], [1, 0], [12], [4, 4, 4], 0, None),
    # an axis counted from the end
    ([2, 3, 4, 5], [0, 3, 1, 2], [10, 3, 4], [5, 5], -3, None),
])
def test_relocate_tp_rs_split_axis(x_shape, perm, rs_shape, split, axis, after):
    model = tp_rs_split(x_shape, perm, rs_shape, split, axis)
    check_rule(model, ["relocate_tp_rs_split_axis"], after, exact=True)


@pytest.mark.parametrize("perm", [[0, 9, 1, 2], [-1, 3, 1, 2], [0, 3, 3, 2]])
def test_relocate_tp_rs_split_axis_keeps_a_perm_that_is_no_permutation(perm):
    # The perm's entries index the input's shape.
    model = tp_rs_split([2, 3, 4, 5], perm, [10, 3, 4], [5, 5], 0)
    model.graph.value_info.append(helper.make_tensor_value_info("t", 1, [2, 5, 3, 4]))
    check_rule(model, ["relocate_tp_rs_split_axis"], None, same_outputs=False)


def producer_rs_split(rs_shape, split, axis, producer="Gather"):
    """A Gather (axis 1, moving no value) or a Conv writes [1, 8, 4, 4] -> Reshape -> Split."""
    outs = [f"y{i}" for i in range(len(split))]
    if producer == "Gather":
        head, x_shape = n("Gather", ["x", "gi"], ["c"], "gather", axis=1), [1, 8, 4, 4]
    else:
        head, x_shape = n("Conv", ["x", "w"], ["c"], "conv", kernel_shape=[1, 1]), [1, 3, 4, 4]
    nodes = [head, n("Reshape", ["c", "shp"], ["r"], "rs"), n("Split", ["r", "sp"], outs, "split", axis=axis)]
    inits = [init("w", rand(8, 3, 1, 1)), init("gi", np.arange(8)[::-1].copy()),
             init("shp", np.array(rs_shape, np.int64)), init("sp", np.array(split, np.int64))]
    return make_model(nodes, [("x", x_shape)], [(o, None) for o in outs], inits)


@pytest.mark.parametrize("rs_shape,split,axis,after", [
    ([1, 2, 16, 4], [4, 4, 4, 4], 2, ["Gather", "Gather", "Reshape", "Split"]),
    ([1, 4, 8, 4], [4, 4], 2, ["Gather", "Gather", "Reshape", "Split"]),
    # the height would mix with the pieces: no single Gather does it
    ([1, 4, 4, 8], [4, 4], 3, None),
    ([1, 2, 16, 4], [8, 4, 4], 2, None),    # unequal pieces
    ([1, 2, 16, 4], [1, 1], 1, None),       # already on axis 1
    ([1, 2, 16, 4], [16], 2, None),         # one piece
])
def test_relocate_rs_split_axis(rs_shape, split, axis, after):
    # the pieces are moved, not computed: the same bits
    check_rule(producer_rs_split(rs_shape, split, axis), ["relocate_rs_split_axis"], after, exact=True)


def test_relocate_rs_split_axis_behind_a_conv():
    check_rule(producer_rs_split([1, 2, 16, 4], [4, 4, 4, 4], 2, "Conv"), ["relocate_rs_split_axis"],
               ["Conv", "Gather", "Reshape", "Split"])


def assert_bits_kept(before, after, feeds=None):
    """The same bits from both models, each run by onnxruntime without its graph rewrites
    (which pick kernels by the graph's form and so may round the same sums differently)."""
    import onnxruntime as ort
    feeds = random_feeds(before) if feeds is None else feeds

    def run(m):
        opts = ort.SessionOptions()
        opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
        opts.log_severity_level = 3
        return ort.InferenceSession(m.SerializeToString(), opts, providers=["CPUExecutionProvider"]).run(None, feeds)
    for r, g in zip(run(before), run(after)):
        np.testing.assert_array_equal(g, r)


def attention_model(gather_out=1, gather_axis=1, index=(1, 0), share=False, bias=True, group=1, branch_reader=False):
    """Conv [1,6,1,4] -> Reshape [2,3,1,4] -> Split(axis 1, [1,2]) -> Gather on one output;
    `branch_reader`: an If's branches read the Gather's output too."""
    ins = ["x", "w"] + (["b"] if bias else [])
    nodes = [n("Conv", ins, ["c"], "conv", kernel_shape=[1, 1], group=group), n("Reshape", ["c", "shp"], ["r"], "rs"),
             n("Split", ["r", "sp"], ["s0", "s1"], "split", axis=1),
             n("Gather", [f"s{gather_out}", "idx"], ["g"], "gather", axis=gather_axis),
             n("Relu", ["g"], ["o"], "relu")]
    outs = [("o", None), (f"s{1 - gather_out}", None)]
    inits = [init("w", rand(6, 3 // group, 1, 1)), init("b", rand(6)), init("shp", np.array([2, 3, 1, 4], np.int64)),
             init("sp", np.array([1, 2], np.int64)), init("idx", np.array(index, np.int64))]
    if share:
        nodes.append(n("Conv", ["x", "w", "b"], ["o2"], "conv2", kernel_shape=[1, 1]))
        outs.append(("o2", None))
    model = make_model(nodes, [("x", [1, 3, 1, 4])], outs, inits)
    return with_branch_reader(model, "g") if branch_reader else model


@pytest.mark.parametrize("kw,after", [
    ({}, ["Conv", "Reshape", "Split", "Relu"]),
    ({"bias": False}, ["Conv", "Reshape", "Split", "Relu"]),
    ({"gather_out": 0, "index": (0,)}, ["Conv", "Reshape", "Split", "Relu"]),
    # another Conv reads the same weight and bias
    ({"share": True}, ["Conv", "Reshape", "Split", "Relu", "Conv"]),
    ({"gather_axis": 0}, None),     # not the split axis of a two-way Split
    ({"index": (0, 0)}, None),      # not a shuffle
    # a grouped Conv: output channel k reads input group k // 2, so the order [0,2,1,3,5,4]
    # would move channels across groups; the identity order keeps them in theirs
    ({"group": 3}, None),
    ({"group": 3, "gather_out": 0, "index": (0,)}, ["Conv", "Reshape", "Split", "Relu"]),
    # the branches read the Split's piece through the If, which the firing holds
    ({"branch_reader": True}, ["Conv", "Reshape", "Split", "Relu", "If"]),
])
def test_absorb_gather_into_attention_conv(kw, after, fuse_audit):
    model = attention_model(**kw)
    fused = check_rule(model, ["absorb_gather_into_attention_conv"], after, same_outputs=False)
    onnx.checker.check_model(fused, full_check=True)
    for feeds in branch_feeds(model) if "branch_reader" in kw else [None]:
        assert_bits_kept(model, fused, feeds)
    if after and kw == {}:
        conv = next(x for x in fused.graph.node if x.name == "conv")
        w = numpy_helper.to_array(next(t for t in fused.graph.initializer if t.name == conv.input[1]))
        np.testing.assert_array_equal(w, numpy_helper.to_array(model.graph.initializer[0])[[0, 2, 1, 3, 5, 4]])
