"""Stacking: like nodes on the branches of a Split or a Concat become one node over the
joined inputs; one-element arithmetic between a Split and a Concat moves in front of the
Split."""
from collections import Counter

import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model, random_feeds
from rule_case import assert_same_outputs, fuse

F = np.float32
S = [1, 6, 4, 4]


def split_concat(branch, n=3, extra_nodes=(), extra_inits=(), extra_outputs=(), y_shape=None):
    """x -> Split(axis 1, 2 each) -> branch(piece i) -> Concat(axis 1) -> y."""
    pieces = [f"p{i}" for i in range(n)]
    nodes = [helper.make_node("Split", ["x", "sz"], pieces, name="split", axis=1)]
    inits = [init("sz", np.full([n], 2, np.int64))] + list(extra_inits)
    outs = []
    for i, p in enumerate(pieces):
        made, c = branch(p, f"b{i}", i)
        nodes += made
        inits += c
        outs.append(f"b{i}" if made else p)
    nodes.append(helper.make_node("Concat", outs, ["y"], name="concat", axis=1))
    nodes += list(extra_nodes)
    model = make_model(nodes, [("x", [1, 2 * n, 4, 4])], [("y", y_shape or [1, 2 * n, 4, 4])] + list(extra_outputs),
                       inits)
    return onnx.shape_inference.infer_shapes(model)


def one(op_type, consts=(), **attrs):
    def br(a, b, i):
        names = [f"{n}{i}" if shared is False else n for n, _, shared in consts]
        inits = [init(f"{n}{i}" if shared is False else n, v) for n, v, shared in consts if shared is False or i == 0]
        return [helper.make_node(op_type, [a] + names, [b], name=f"op{i}", **attrs)], inits
    return br


GI = np.array([1, 0], np.int64)
CASES = {
    "relu": (one("Relu"), {"Relu": 1}),
    "add-shared-const": (one("Add", [("c", np.full([1, 1, 1, 1], 0.5, F), True)]), {"Add": 1}),
    "add-equal-consts": (one("Add", [("c", np.full([1, 1, 1, 1], 0.5, F), False)]), {"Add": 1}),
    "reducesum-stack-axis": (one("ReduceSum", [("ax", np.array([1], np.int64), True)], keepdims=1),
                             {"ReduceSum": 0, "Einsum": 1}),
    "reducesum-other-axis": (one("ReduceSum", [("ax", np.array([2], np.int64), True)], keepdims=1),
                             {"ReduceSum": 1, "Einsum": 0}),
    "gather-stack-axis": (one("Gather", [("gi", GI, True)], axis=1), {"Gather": 1}),
    # a slope per channel of a piece does not cover the joined channels
    "prelu-channel-slope": (one("PRelu", [("sl", np.full([2, 1, 1], 0.25, F), True)]), {"PRelu": 3}),
    "prelu-one-slope": (one("PRelu", [("sl", np.full([1, 1, 1], 0.25, F), True)]), {"PRelu": 1}),
    # the same two Adds cost three new nodes: nothing changes
    "two-adds-decline": (None, {"Add": 2}),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_split_branches_stack(case):
    branch, counts = CASES[case]
    model = split_concat(one("Add", [("c", np.full([1, 1, 1, 1], 0.5, F), True)]), n=2) if branch is None \
        else split_concat(branch)
    ir, _ = fuse(model, ["merge_parallel_op_after_split"])
    fused = ir.model
    got = Counter(n.op_type for n in fused.graph.node)
    assert {k: got[k] for k in counts} == counts
    onnx.checker.check_model(fused)
    assert_same_outputs(model, fused, random_feeds(model), exact=case != "reducesum-stack-axis")
    if branch is None:
        assert [str(n) for n in fused.graph.node] == [str(n) for n in model.graph.node]


def test_divisions_by_zeros_of_other_signs_keep_their_own_zero():
    # 0.0 == -0.0, yet x / 0.0 and x / -0.0 are infinities of opposite signs.
    zeros = [0.0, -0.0, 0.0]

    def br(a, b, i):
        return ([helper.make_node("Div", [a, f"z{i}"], [b], name=f"op{i}")],
                [init(f"z{i}", np.full([1, 1, 1, 1], zeros[i], F))])
    model = split_concat(br)
    ir, _ = fuse(model, ["merge_parallel_op_after_split"])
    assert_same_outputs(model, ir.model, random_feeds(model), exact=True)


@pytest.mark.parametrize("value", [np.inf, np.nan])
def test_reducesums_over_data_fed_by_a_non_finite_constant_stay(value):
    # The Einsum's 0/1 matrix multiplies every slice: 0·inf would reach the other sums.
    c = np.zeros([1, 6, 1, 1], F)
    c[0, 0, 0, 0] = value
    model = split_concat(one("ReduceSum", [("ax", np.array([1], np.int64), True)], keepdims=1),
                         extra_inits=[init("c", c)])
    model.graph.input[0].name = "x0"
    model.graph.node.insert(0, helper.make_node("Add", ["x0", "c"], ["x"], name="add"))
    ir, _ = fuse(model, ["merge_parallel_op_after_split"])
    assert Counter(n.op_type for n in ir.model.graph.node)["ReduceSum"] == 3


def test_stacked_gather_keeps_a_shared_index_constant():
    # Another Gather outside the branches reads the same indices: they must keep their values.
    other = helper.make_node("Gather", ["x", "gi"], ["z"], name="other", axis=1)
    model = split_concat(one("Gather", [("gi", GI, True)], axis=1), extra_nodes=[other],
                         extra_outputs=[("z", [1, 2, 4, 4])])
    ir, _ = fuse(model, ["merge_parallel_op_after_split"])
    fused = ir.model
    assert Counter(n.op_type for n in fused.graph.node)["Gather"] == 2
    values = {t.name: onnx.numpy_helper.to_array(t) for t in fused.graph.initializer}
    np.testing.assert_array_equal(values["gi"], GI)
    assert_same_outputs(model, fused, random_feeds(model), exact=True)


@pytest.mark.parametrize("indices, stacked", [
    ([[0, 1], [0, 1], [0, 1]], True),
    ([[0, 1], [[0, 1]], [0, 1]], False),     # the same values in another shape: a rank more
    ([[[0], [1]], [[0, 1]], [[0], [1]]], False),
    ([[0, 1], [0, 1, 2], [0, 1]], False),
    ([[0, 1], [1, 0], [0, 1]], False),
])
def test_gathers_off_the_stack_axis_stack_only_with_equal_indices(indices, stacked):
    # x -> Split(axis 1) -> Gather(piece i, indices i, axis 2) -> graph output i
    nodes = [helper.make_node("Split", ["x"], ["p0", "p1", "p2"], name="split", axis=1)]
    nodes += [helper.make_node("Gather", [f"p{i}", f"gi{i}"], [f"g{i}"], name=f"g{i}", axis=2) for i in range(3)]
    inits = [init(f"gi{i}", np.array(v, np.int64)) for i, v in enumerate(indices)]
    model = onnx.shape_inference.infer_shapes(
        make_model(nodes, [("x", S)], [(f"g{i}", None) for i in range(3)], inits))
    ir, _ = fuse(model, ["merge_parallel_op_after_split"])
    fused = ir.model
    assert Counter(n.op_type for n in fused.graph.node)["Gather"] == (1 if stacked else 3)
    onnx.checker.check_model(fused, full_check=True)
    assert_same_outputs(model, fused, random_feeds(model), exact=True)


@pytest.mark.parametrize("key", ["merge_parallel_op_after_split", "merge_parallel_op_before_concat"])
@pytest.mark.parametrize("op_type, attrs, opset", [
    ("HardSigmoid", [dict(alpha=0.3), dict(beta=0.3)], 13),
    ("Clip", [dict(min=0.0), dict(max=0.0)], 10),  # bounds as attributes before opset 11
])
def test_nodes_setting_other_attributes_to_one_value_stay_apart(key, op_type, attrs, opset):
    # Four branches alternating the two nodes: stacked together, half of them would take the
    # other node's attribute.
    pieces = [f"p{i}" for i in range(4)]
    nodes = [helper.make_node("Split", ["x"], pieces, name="split", axis=1)]
    nodes += [helper.make_node(op_type, [p], [f"b{i}"], name=f"op{i}", **attrs[i % 2]) for i, p in enumerate(pieces)]
    nodes.append(helper.make_node("Concat", [f"b{i}" for i in range(4)], ["y"], name="concat", axis=1))
    model = onnx.shape_inference.infer_shapes(
        make_model(nodes, [("x", [1, 8, 4, 4])], [("y", [1, 8, 4, 4])], opset=opset))
    ir, _ = fuse(model, [key])
    assert_same_outputs(model, ir.model, {"x": np.linspace(-3, 3, 128, dtype=F).reshape(1, 8, 4, 4)}, exact=True)


def test_relus_before_concat_stack():
    model = split_concat(one("Relu"))
    ir, _ = fuse(model, ["merge_parallel_op_before_concat"])
    assert Counter(n.op_type for n in ir.model.graph.node)["Relu"] == 1
    assert_same_outputs(model, ir.model, random_feeds(model), exact=True)


def math(kind, c, const_first=False):
    def br(a, b, i):
        if c[i] is None:
            return [], []
        ins = [f"k{i}", a] if const_first else [a, f"k{i}"]
        return [helper.make_node(kind, ins, [b], name=f"m{i}")], [init(f"k{i}", np.array(c[i], F))]
    return br


@pytest.mark.parametrize("order,after", [([0, 1, 2], ["Add"]), ([2, 0, 1], ["Add", "Split", "Concat"])])
def test_math_between_split_and_concat_moves_before_the_split(order, after):
    model = split_concat(math("Add", [[0.5], None, 0.25]))
    concat = model.graph.node[-1]
    ins = list(concat.input)
    del concat.input[:]
    concat.input.extend([ins[k] for k in order])
    ir, _ = fuse(model, ["merge_inner_math_op_between_split_concat"])
    fused = ir.model
    assert [n.op_type for n in fused.graph.node] == after
    const = next(onnx.numpy_helper.to_array(t) for t in fused.graph.initializer if t.name != "sz")
    np.testing.assert_array_equal(const.ravel(), [0.5, 0.5, 0, 0, 0.25, 0.25])
    assert_same_outputs(model, fused, random_feeds(model), exact=True)


@pytest.mark.parametrize("model", [
    split_concat(math("Sub", [[1.0], None, None], const_first=True)),  # c - x
    split_concat(math("Add", [[1.0], None, [1.0, 2.0]])),               # two elements
    split_concat(lambda a, b, i: ([], [])),                               # no operator at all
    split_concat(math("Mul", [np.full([1] * 5, 2.0), np.full([1] * 5, 3.0), np.full([1] * 5, 4.0)]),
                 y_shape=[1, 3, 2, 4, 4]),                                 # one element of rank 5 on 4-D pieces
], ids=["const-minus-piece", "two-element-const", "all-direct", "const-of-higher-rank"])
def test_math_between_split_and_concat_declines(model):
    ir, _ = fuse(model, ["merge_inner_math_op_between_split_concat"])
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]


def test_merged_int64_constant_keeps_values_beyond_double_precision():
    # 2^60 + 1 has no float64 of its own: the merged constant must hold the integer itself.
    big = 2 ** 60 + 1
    nodes = [helper.make_node("Split", ["x", "sz"], ["p0", "p1"], name="split", axis=1),
             helper.make_node("Add", ["p1", "k"], ["b1"], name="m1"),
             helper.make_node("Concat", ["p0", "b1"], ["y"], name="concat", axis=1)]
    model = onnx.shape_inference.infer_shapes(make_model(
        nodes, [("x", [1, 4], onnx.TensorProto.INT64)], [("y", [1, 4], onnx.TensorProto.INT64)],
        [init("sz", np.array([2, 2], np.int64)), init("k", np.array([big], np.int64))]))
    ir, _ = fuse(model, ["merge_inner_math_op_between_split_concat"])
    assert [n.op_type for n in ir.model.graph.node] == ["Add"]
    feeds = {"x": np.zeros([1, 4], np.int64)}
    assert_same_outputs(model, ir.model, feeds, exact=True)
