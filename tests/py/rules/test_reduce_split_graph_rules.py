"""Transposes around a Split sub-graph: one permutation moved across a Split, an activation
and an element-wise operator so that the Transposes on both sides cancel."""
import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model
from rule_case import branch_feeds, check_rule, fuse_audit, with_branch, with_branch_reader  # noqa: F401 - a fixture

KEY = "reduce_transpose_op_around_split_sub_graph"
rng = np.random.default_rng(5)


def n(op, ins, outs, name, **kw):
    return helper.make_node(op, ins, outs, name=name, **kw)


def split_model(act="Sigmoid", alu="Mul", tail="tp", slope=None, axis=3, y0_out=False, head="tp",
                tail_perm=(0, 3, 1, 2), outside_in=False, branch_reader=None, branch_tp=False):
    """x [1,6,4,4] -> T(0,2,3,1) -> Split(axis, [3,3]) -> act(y0) -> alu(z, y1) -> m, m -> tail;
    `branch_reader`: a tensor an If's branches read too; `branch_tp`: an If's then branch
    transposes m as tail_perm does, its else branch takes the Abs of x."""
    inits = [init("sp", np.array([3, 3], np.int64)), init("w", rng.standard_normal((2, 3, 1, 1)).astype(np.float32))]
    nodes = []
    src = "x"
    if head == "tp":
        nodes.append(n("Transpose", ["x"], ["t"], "tp_a", perm=[0, 2, 3, 1]))
        src = "t"
    nodes.append(n("Split", [src, "sp"], ["y0", "y1"], "split", axis=axis))
    act_in = ["y0"]
    if slope is not None:
        inits.append(init("slope", np.asarray(slope, np.float32)))
        act_in.append("slope")
    nodes += [n(act, act_in, ["z"], "act"), n(alu, ["z", "v" if outside_in else "y1"], ["m"], "alu")]
    outs = [("o", None)]
    if tail == "tp":
        nodes += [n("Transpose", ["m"], ["o0"], "tp_b", perm=list(tail_perm)),
                  n("Conv", ["o0", "w"], ["o"], "conv", kernel_shape=[1, 1])]
    elif tail == "tp_out":
        nodes.append(n("Transpose", ["m"], ["o"], "tp_b", perm=list(tail_perm)))
    elif tail == "two_tp":
        nodes += [n("Transpose", ["m"], ["o0"], "tp_b", perm=list(tail_perm)),
                  n("Conv", ["o0", "w"], ["o"], "conv", kernel_shape=[1, 1]),
                  n("Transpose", ["m"], ["o1"], "tp_c", perm=list(tail_perm)),
                  n("Conv", ["o1", "w"], ["o2"], "conv2", kernel_shape=[1, 1])]
        outs.append(("o2", None))
    elif tail is None:
        outs = [("m", None)]
    elif tail == "two_tp_out":
        nodes += [n("Transpose", ["m"], ["o"], "tp_b", perm=list(tail_perm)),
                  n("Transpose", ["m"], ["o2"], "tp_c", perm=list(tail_perm))]
        outs.append(("o2", None))
    if y0_out:
        outs.append(("y0", None))
    x_shape = [1, 6, 4, 4] if head == "tp" else [1, 4, 4, 6]
    ins = [("x", x_shape)] + ([("v", [1, 4, 4, 3])] if outside_in else [])
    model = make_model(nodes, ins, outs, inits)
    if branch_tp:
        return with_branch(model, [n("Transpose", ["m"], ["bt"], "btp", perm=list(tail_perm)),
                                   n("Neg", ["bt"], ["branch_value"], "bneg")],
                           [n("Abs", ["x"], ["branch_value"], "babs")])
    return with_branch_reader(model, branch_reader) if branch_reader else model


@pytest.mark.parametrize("kw,after", [
    # the worked case: both Transposes cancel, the Split cuts axis 1 of x
    ({}, ["Split", "Sigmoid", "Mul", "Conv"]),
    ({"act": "Relu", "alu": "Add"}, ["Split", "Relu", "Add", "Conv"]),
    # the Split's axis given from the end
    ({"axis": -1}, ["Split", "Sigmoid", "Mul", "Conv"]),
    # a one-element slope keeps its name and value
    ({"act": "PRelu", "slope": [0.2]}, ["Split", "PRelu", "Mul", "Conv"]),
    # a Transpose that writes the model output hands the name to the exit node
    ({"tail": "tp_out"}, ["Split", "Sigmoid", "Mul"]),
    # without a Transpose in front: one is inserted there; the two behind go
    ({"head": None, "tail": "two_tp"}, ["Transpose", "Split", "Sigmoid", "Mul", "Conv", "Conv"]),
    # votes split evenly: the input side's wins, the output side gets its Transpose back
    ({"tail": "tp_out", "tail_perm": (0, 2, 1, 3)}, ["Split", "Sigmoid", "Mul", "Transpose", "Transpose"]),
    # the branches read what the cancelled Transpose wrote: through the If, which the firing holds
    ({"branch_reader": "o0"}, ["Split", "Sigmoid", "Mul", "Conv", "If"]),
    # a Transpose inside a branch cannot go: it reads the exit through a Transpose back
    ({"branch_tp": True}, ["Split", "Sigmoid", "Mul", "Transpose", "Conv", "If"]),
])
def test_split_sub_graph(kw, after, fuse_audit):
    model = split_model(**kw)
    for feeds in branch_feeds(model) if {"branch_reader", "branch_tp"} & set(kw) else [None]:
        onnx.checker.check_model(check_rule(model, [KEY], after, feeds=feeds), full_check=True)


@pytest.mark.parametrize("kw", [
    {"act": "PRelu", "slope": np.full((1, 1, 1, 3), 0.2)},  # a slope would need the new layout
    {"y0_out": True},                                        # a Split output is a model output
    {"tail": "two_tp_out"},                                  # two model outputs on one exit
    {"tail": None},                                          # no reader outside: no exit node
    {"head": None, "tail": "tp"},                            # one Transpose against the model input
    {"outside_in": True},                                    # an exit input from outside (y1 unread)
])
def test_split_sub_graph_refused(kw):
    check_rule(split_model(**kw), [KEY], None)
