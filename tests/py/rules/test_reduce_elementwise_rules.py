"""Element-wise folds of the reduction module: chunk-wise operators of two equal Splits become
one operator and one Split, x·a + x·b becomes x·(a + b)."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds, unrecorded
from rule_case import check_rule, fuse


def consts(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def two_splits(op="Add", lens=([2, 6], [2, 6]), axes=(1, 1), b_shape=(1, 8, 4, 4), swap=(False, False),
               crossed=False, extra_reader=None, extra_b_reader=False, n_out=None):
    inits, nodes = [], []
    for name, src, ln, ax in (("spa", "A", lens[0], axes[0]), ("spb", "B", lens[1], axes[1])):
        k = len(ln) if ln is not None else n_out
        ins = [src]
        if ln is not None:
            ins.append(name + "_len")
            inits.append(init(name + "_len", np.array(ln, np.int64)))
        kw = {} if ax is None else {"axis": ax}
        nodes.append(helper.make_node("Split", ins, [f"{src.lower()}{i}" for i in range(k)], name=name, **kw))
    k = len(lens[0]) if lens[0] is not None else n_out
    outs = []
    for i in range(k):
        a, b = f"a{i}", f"b{(k - 1 - i) if crossed else i}"
        ins = [b, a] if swap[min(i, 1)] else [a, b]
        nodes.append(helper.make_node(op, ins, [f"y{i}"], name=f"op{i}"))
        outs.append((f"y{i}", None))
    if extra_reader:
        nodes.append(helper.make_node("Neg", [extra_reader], ["z"], name="neg"))
        outs.append(("z", None))
    return make_model(nodes, [("A", [1, 8, 4, 4]), ("B", list(b_shape))], outs, inits)


@pytest.mark.parametrize("kw,ins", [
    ({}, ["A", "B"]),
    ({"op": "Mul", "swap": (True, True)}, ["B", "A"]),
    ({"axes": (None, 0), "lens": ([1], [1]), "op": "Sub"}, ["A", "B"]),
    ({"lens": ([8], [8]), "op": "Div"}, ["A", "B"]),
    ({"lens": (None, None), "n_out": 2}, ["A", "B"]),
])
def test_two_splits_under_element_wise_operators_become_one_operator_and_one_split(kw, ins):
    model = two_splits(**kw)
    fused = check_rule(model, ["fuse_split_split_elements_op"], [kw.get("op", "Add"), "Split"])
    op, split = fused.graph.node
    assert list(op.input) == ins and op.name == "op0"
    assert split.name == "spa" and list(split.output) == [o.name for o in model.graph.output]


@pytest.mark.parametrize("kw", [
    {"op": "Sub"},                               # two Subs: only one-output Splits
    {"crossed": True, "lens": ([4, 4], [4, 4])},
    {"axes": (-3, 1)},
    {"lens": ([2, 6], [6, 2])},
    {"b_shape": (1, 8, 1, 1), "lens": ([2, 6], [2, 6])},
    {"extra_reader": "a0"},                      # a chunk of the first Split read elsewhere
    {"extra_reader": "b1"},                      # ... of the second
])
def test_two_splits_that_do_not_pair_are_kept(kw):
    # in the pass's node order, so that an unchanged graph compares equal
    model = fuse(two_splits(**kw), ["fuse_two_gather"])[0].model
    check_rule(model, ["fuse_split_split_elements_op"], None, same_outputs="b_shape" not in kw and "lens" not in kw)


@pytest.mark.parametrize("rank_kept", [False, True])
def test_two_splits_of_inputs_of_unknown_shapes_are_kept(rank_kept):
    # A [1, 8, 4, 4] and B [1, 2, 4, 4] halved: the chunks broadcast, A + B would not; the
    # graph knows neither shape, and two unknown shapes are not equal
    model = two_splits(lens=(None, None), n_out=2, b_shape=(1, 2, 4, 4))
    check_rule(unrecorded(model, {"A", "B"}, rank_kept), ["fuse_split_split_elements_op"], None,
               feeds=random_feeds(model))


def test_two_splits_with_different_output_counts_are_kept():
    model = two_splits(lens=(None, None), n_out=2)
    # the second Split cuts three pieces, the third read elsewhere
    spb = model.graph.node[1]
    spb.output.append("b2")
    model.graph.node.append(helper.make_node("Neg", ["b2"], ["z"], name="neg"))
    model.graph.output.append(helper.make_tensor_value_info("z", 1, None))
    model.graph.input[1].CopyFrom(helper.make_tensor_value_info("B", 1, [1, 8, 4, 4]))
    check_rule(model, ["fuse_split_split_elements_op"], None, same_outputs=False)


# ---- x·a + x·b

def mul_mul_add(a, b, feature2="x", const_first=(False, False), mul2_reader=False, second="Mul"):
    def ins(const, first):
        return [const, "x"] if first else ["x", const]
    nodes = [helper.make_node("Mul", ins("a", const_first[0]), ["m1"], name="mul1")]
    if second == "Mul":
        m2 = ins("b", const_first[1])
        m2[m2.index("x")] = feature2
        nodes.append(helper.make_node("Mul", m2, ["m2"], name="mul2"))
    else:
        nodes.append(helper.make_node("Relu", ["x"], ["m2"], name="mul2"))
    nodes.append(helper.make_node("Add", ["m1", "m2"], ["y"], name="add"))
    outs = [("y", None)]
    if mul2_reader:
        nodes.append(helper.make_node("Neg", ["m2"], ["z"], name="neg"))
        outs.append(("z", None))
    inits = [init("a", np.asarray(a, np.float32))]
    if feature2 != "b":
        inits.append(init("b", np.asarray(b, np.float32)))
    inputs = [("x", [1, 3, 4, 4])] + ([(feature2, [1, 3, 4, 4])] if feature2 not in ("x", "b") else [])
    return make_model(nodes, inputs, outs, inits)


C = np.arange(3, dtype=np.float32).reshape(1, 3, 1, 1) / 7


@pytest.mark.parametrize("const_first", [(False, False), (True, False), (False, True)])
def test_mul_mul_add_becomes_one_mul(const_first):
    fused = check_rule(mul_mul_add(C, C * 3, const_first=const_first), ["fuse_mul_mul_add_to_mul"], ["Mul"])
    mul = fused.graph.node[0]
    assert mul.name == "mul1" and mul.input[0] == "x" and mul.output[0] == "y"
    np.testing.assert_array_equal(consts(fused)[mul.input[1]], C + C * 3)


@pytest.mark.parametrize("kw", [
    {"feature2": "w"},                          # different features
    {"second": "Relu"},
    {"mul2_reader": True},                      # the second Mul is read elsewhere
])
def test_mul_mul_add_that_does_not_fold_is_kept(kw):
    check_rule(mul_mul_add(C, C * 3, **kw), ["fuse_mul_mul_add_to_mul"], None)


def test_mul_mul_add_of_unequal_constant_shapes_is_kept():
    check_rule(mul_mul_add(C, np.float32(2.0).reshape(1), ), ["fuse_mul_mul_add_to_mul"], None)
