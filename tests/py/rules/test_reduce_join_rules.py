"""Joins one node can do: a channel shuffle written as Split then Concat becomes a Gather, the
residual Add of a reshaped feed-forward block moves into the block's shape, and a Concat that
only feeds a Concat on the same axis merges into it."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_rule
from vexo.api.model_net import IRGraph


def make(*args, **kw):
    """A model in the node order the fusion pass sorts into."""
    ir = IRGraph(make_model(*args, **kw))
    ir.rebuild(sort_nodes=True)
    return ir.model


def initializers(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


# ---- channel shuffle ----

def shuffle(order, sizes=(2, 2, 2), opset=13, rank=4, cat_axis=1, extra=None, part_output=False, sizes_computed=False,
            no_sizes=False):
    """x [1, sum, 4, 4] -> Split(axis 1, sizes) -> s0.. -> Concat(order) -> y."""
    parts = ["s%d" % k for k in range(len(sizes))]
    shape = [1, sum(sizes), 4, 4][:rank] if rank <= 4 else [1, sum(sizes), 4, 4, 2]
    inits, nodes = [], []
    if opset < 13:
        nodes.append(helper.make_node("Split", ["x"], parts, name="sp", axis=1, split=list(sizes)))
    elif no_sizes:
        nodes.append(helper.make_node("Split", ["x"], parts, name="sp", axis=1))
    else:
        if sizes_computed:
            inits.append(init("sz_f", np.array(sizes, np.float32)))
            nodes.append(helper.make_node("Cast", ["sz_f"], ["sz"], name="cast", to=7))
        else:
            inits.append(init("sz", np.array(sizes, np.int64)))
        nodes.append(helper.make_node("Split", ["x", "sz"], parts, name="sp", axis=1))
    inputs = [("x", shape)]
    names = [("s%d" % k) if isinstance(k, int) else k for k in order]
    if "w" in names:
        inputs.append(("w", [1, 2] + shape[2:]))
    nodes.append(helper.make_node("Concat", names, ["y"], name="cat_7", axis=cat_axis))
    outputs = [("y", None)]
    if extra:
        nodes.append(helper.make_node("Relu", [extra], ["r"], name="relu_r"))
        outputs.append(("r", None))
    if part_output:
        outputs.append(("s0", None))
    return make(nodes, inputs, outputs, inits, opset=opset)


@pytest.mark.parametrize("order,sizes,opset,gather_idx", [
    ([2, 0, 1, 0], (2, 2, 2), 13, [4, 5, 0, 1, 2, 3, 0, 1]),
    ([2, 0, 1, 0], (2, 2, 2), 11, [4, 5, 0, 1, 2, 3, 0, 1]),
    ([2, 0, 1], (2, 3, 1), 13, [5, 0, 1, 2, 3, 4]),
    ([0, 1, 2], (2, 3, 1), 13, [0, 1, 2, 3, 4, 5]),
    ([1, 1], (2, 3, 1), 13, [2, 3, 4, 2, 3, 4]),
], ids=["shuffle-13", "shuffle-11", "worked-example", "own-order", "part-twice"])
def test_channel_shuffle_becomes_gather(order, sizes, opset, gather_idx):
    fused = check_rule(shuffle(order, sizes, opset), ["fuse_channel_shuffle_split_concat_to_gather"], ["Gather"],
                       exact=True)
    gather = fused.graph.node[0]
    assert gather.name == "cat_7_2gather" and list(gather.output) == ["y"] and gather.input[0] == "x"
    assert initializers(fused)[gather.input[1]].tolist() == gather_idx


@pytest.mark.parametrize("kw", [
    {"rank": 3}, {"rank": 5}, {"cat_axis": -3}, {"order": [0, "w", 1, 2]}, {"extra": "s1"},
    {"part_output": True}, {"sizes_computed": True}, {"no_sizes": True},
], ids=["rank-3", "rank-5", "other-sign-axis", "outside-input", "part-read-elsewhere", "part-is-output",
        "sizes-computed", "no-sizes"])
def test_channel_shuffle_declines(kw):
    kw = {"order": [2, 0, 1], **kw}
    check_rule(shuffle(**kw), ["fuse_channel_shuffle_split_concat_to_gather"], None)


# ---- feed-forward block between Reshapes ----

def ffn(block="Sigmoid", add_in=("t", "r"), add_next="Reshape", extra=None, outputs=("y",), top="Relu",
        post_shape=(1, 128), head=True, top_shape=(1, 8, 4, 4), block_shape=(1, 8, 16)):
    """x [1, 8, 4, 4] -> top -> t -> Reshape [1, 8, 16] -> h -> block -> f -> Reshape [1, 8, 4, 4] -> r;
    Add(t, r) -> a -> Reshape [1, 128] -> y. Without `head` the tail reshapes t to its own shape."""
    inits = [init("shp_h", np.array(block_shape, np.int64)), init("shp_t", np.array(top_shape, np.int64)),
             init("shp_y", np.array(post_shape, np.int64)), init("k", np.ones(top_shape, np.float32))]
    x_shape = list(top_shape)
    if top == "Split":  # the Add and the head read the second output of a two-output node
        nodes = [helper.make_node("Split", ["x", "sz"], ["t0", "t"], name="top", axis=1)]
        inits.append(init("sz", np.array([8, 8], np.int64)))
        x_shape = [1, 16, 4, 4]
        outputs = tuple(outputs) + ("t0",)
    else:
        nodes = [helper.make_node(top, ["x"], ["t"], name="top")]
    if head:
        nodes.append(helper.make_node("Reshape", ["t", "shp_h"], ["h"], name="head"))
    if not head:
        f = "t"
    elif block is None:
        f = "h"
    elif block == "Transpose":
        nodes.append(helper.make_node("Transpose", ["h"], ["f"], name="blk", perm=[0, 2, 1]))
        f = "f"
    else:
        nodes.append(helper.make_node(block, ["h"], ["f"], name="blk"))
        f = "f"
    nodes.append(helper.make_node("Reshape", [f, "shp_t"], ["r"], name="tail"))
    nodes.append(helper.make_node("Add", list(add_in), ["a"], name="add"))
    if add_next == "Reshape":
        nodes.append(helper.make_node("Reshape", ["a", "shp_y"], ["y"], name="post"))
    else:
        nodes.append(helper.make_node(add_next, ["a"], ["y"], name="post"))
    if extra:
        nodes.append(helper.make_node("Relu", [extra], ["e"], name="extra"))
        outputs = tuple(outputs) + ("e",)
    return make(nodes, [("x", x_shape)], [(o, None) for o in outputs], inits)


@pytest.mark.parametrize("kw,after", [
    ({}, ["Relu", "Reshape", "Sigmoid", "Add", "Reshape"]),
    ({"add_in": ("r", "t")}, ["Relu", "Reshape", "Sigmoid", "Add", "Reshape"]),
    ({"block": None}, ["Relu", "Reshape", "Add", "Reshape"]),            # the head feeds the tail
    # the Reshape behind copies dims 0 and 1, which [1, 8, 16] and [1, 8, 4, 4] share
    ({"post_shape": (0, 0, -1)}, ["Relu", "Reshape", "Sigmoid", "Add", "Reshape"]),
    # a 4-D block that moves a unit axis: no dimension rule lifts the Add again
    ({"top_shape": (1, 8, 1, 16), "block_shape": (1, 8, 16, 1)}, ["Relu", "Reshape", "Sigmoid", "Add", "Reshape"]),
], ids=["block", "inputs-swapped", "empty-block", "post-copies-shared-dims", "unit-axis-moved-in-4d"])
def test_ffn_reshape_fused(kw, after):
    fused = check_rule(ffn(**kw), ["fuse_transformer_FFN_reshape"], after, exact=True)
    add = next(n for n in fused.graph.node if n.op_type == "Add")
    assert list(add.input) == ["h", "h" if kw.get("block", 1) is None else "f"]
    assert next(n for n in fused.graph.node if n.op_type == "Reshape").name == "head_ffn_fuse"


@pytest.mark.parametrize("kw", [
    {"add_in": ("r", "k")}, {"block": "Transpose"}, {"extra": "r"}, {"extra": "t"}, {"extra": "a"},
    {"add_next": "Sigmoid"}, {"outputs": ("y", "a")}, {"outputs": ("y", "r")}, {"top": "Split"},
    # a 0 in the Reshape behind copies dim 2 of the Add's output, 4 before and 16 after
    {"post_shape": (1, 8, 0, -1)},
    # t + Reshape(t): the one Reshape would be the head and the tail
    {"head": False},
    # the head only drops a unit axis, the tail puts it back: the lifting of a 3-D block's
    # operators, which would lift the moved Add again
    {"top_shape": (1, 8, 1, 16)}, {"top_shape": (1, 1, 8, 16)},
], ids=["constant-residual", "block-changes-shape", "tail-read-twice", "top-read-thrice", "add-read-twice",
        "add-feeds-no-reshape", "add-is-output", "tail-is-output", "top-second-output", "post-copies-a-changed-dim",
        "one-reshape-head-and-tail", "head-drops-unit-axis", "head-drops-leading-unit-axis"])
def test_ffn_reshape_declines(kw):
    check_rule(ffn(**kw), ["fuse_transformer_FFN_reshape"], None)


# ---- Concat of a Concat ----

def two_concat(inner=("a", "b"), outer=("x", "t", "z"), axes=(1, 1), extra=False, t_output=False):
    nodes = [helper.make_node("Concat", list(inner), ["t"], name="cat_1", axis=axes[0]),
             helper.make_node("Concat", list(outer), ["u"], name="cat_2", axis=axes[1])]
    outputs = [("u", None)]
    if extra:
        nodes.append(helper.make_node("Concat", ["t", "a"], ["v"], name="cat_3", axis=1))
        outputs.append(("v", None))
    if t_output:
        outputs.append(("t", None))
    names = {n for n in list(inner) + list(outer) if n not in ("t", "c")}
    inputs = [(n, [1, 2, 4, 4]) for n in sorted(names)]
    inits = [init("c", np.arange(32, dtype=np.float32).reshape(1, 2, 4, 4))]
    return make(nodes, inputs, outputs, inits)


@pytest.mark.parametrize("kw,inputs", [
    ({}, ["x", "a", "b", "z"]),
    ({"outer": ("t", "z", "t")}, ["a", "b", "z", "a", "b"]),
    ({"inner": ("a",)}, ["x", "a", "z"]),
    ({"inner": ("a", "c"), "outer": ("c", "t")}, ["c", "a", "c"]),
], ids=["merge", "read-twice", "single-input", "constants"])
def test_concat_of_concat_merges(kw, inputs):
    fused = check_rule(two_concat(**kw), ["fuse_two_concat"], ["Concat"], exact=True)
    cat = fused.graph.node[0]
    assert list(cat.input) == inputs and cat.name == "cat_2" and list(cat.output) == ["u"]
    assert [(a.name, a.i) for a in cat.attribute] == [("axis", 1)]


@pytest.mark.parametrize("kw", [{"axes": (1, -3)}, {"extra": True}, {"t_output": True}],
                         ids=["other-sign-axis", "read-elsewhere", "inner-is-output"])
def test_concat_of_concat_declines(kw):
    check_rule(two_concat(**kw), ["fuse_two_concat"], None)
