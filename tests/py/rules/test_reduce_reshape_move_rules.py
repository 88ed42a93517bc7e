"""Reshapes and equal-constant Muls moved past element-wise operators: a Reshape feeding only
Reshapes goes, a Reshape pair in front of an Add or Mul becomes one Reshape behind it, two Muls
by one constant in front of an Add become one Mul behind it."""
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds, unrecorded
from rule_case import BRANCH_COND, branch_feeds, check_rule, fuse_audit, with_branch  # noqa: F401 - a fixture

n = helper.make_node


def shape_const(name, shape):
    return init(name, np.array(shape, np.int64))


# ---- a Reshape that feeds only Reshapes

def fan_out_model(readers=("Reshape", "Reshape"), top_is_output=False, top_fed=False, branch_readers=False):
    """x -> Reshape [1, 48] (its target a graph input when `top_fed`) -> t, read by `readers`
    (and by a Reshape in each branch of an If with `branch_readers`)."""
    nodes = [n("Reshape", ["x", "s0"], ["t"], name="top")]
    inits, outs = ([] if top_fed else [shape_const("s0", [1, 48])]), []
    for i, op in enumerate(readers):
        if op == "Reshape":
            inits.append(shape_const(f"s{i + 1}", [1, 3, 16] if i % 2 else [3, 16]))
            nodes.append(n("Reshape", ["t", f"s{i + 1}"], [f"y{i}"], name=f"r{i}"))
        else:
            nodes.append(n(op, ["t"], [f"y{i}"], name=f"r{i}"))
        outs.append((f"y{i}", None))
    if top_is_output:
        outs.append(("t", None))
    inputs = [("x", [1, 3, 4, 4])] + ([("s0", [2], onnx.TensorProto.INT64)] if top_fed else [])
    model = make_model(nodes, inputs, outs, inits)
    if not branch_readers:
        return model
    model.graph.initializer.extend([shape_const("b0", [48]), shape_const("b1", [4, 12])])
    return with_branch(model, [n("Reshape", ["t", "b0"], ["branch_value"], name="br0")],
                       [n("Reshape", ["t", "b1"], ["branch_value"], name="br1")])


@pytest.mark.parametrize("branch_readers", [False, True])
def test_fan_out_reshapes_read_the_top_reshapes_input(branch_readers, fuse_audit):
    # The branches' Reshapes are rewired through the If, which the firing then holds.
    model = fan_out_model(("Reshape", "Reshape", "Reshape"), branch_readers=branch_readers)
    for feeds in branch_feeds(model) if branch_readers else [None]:
        fused = check_rule(model, ["remove_top_reshape"], ["Reshape"] * 3 + ["If"] * branch_readers, exact=True,
                           feeds=feeds)
    assert [x.input[0] for x in fused.graph.node] == ["x"] * 3 + [BRANCH_COND] * branch_readers
    if branch_readers:
        assert [b.g.node[0].input[0] for b in fused.graph.node[-1].attribute] == ["x", "x"]


@pytest.mark.parametrize("kw", [
    {"readers": ("Reshape",)},
    {"readers": ("Reshape", "Relu", "Reshape")},
    {"readers": ("Relu", "Reshape", "Reshape")},
    {"top_is_output": True},
])
def test_top_reshape_stays_unless_it_feeds_only_reshapes(kw):
    check_rule(fan_out_model(**kw), ["remove_top_reshape"], None)


@pytest.mark.parametrize("readers", [("Reshape", "Reshape"), ("Reshape", "Reshape", "Reshape")])
def test_top_reshape_whose_target_is_fed_stays(readers):
    # the target is the graph input's only reader: the model's callers feed it
    model = fan_out_model(readers, top_fed=True)
    feeds = {"x": np.ones([1, 3, 4, 4], np.float32), "s0": np.array([1, 48], np.int64)}
    check_rule(model, ["remove_top_reshape"], None, feeds=feeds)


def test_top_reshape_stays_when_a_reader_takes_its_target_shape_from_it():
    model = make_model([n("Reshape", ["s", "s0"], ["t"], name="top"), n("Reshape", ["x", "t"], ["y"], name="r0"),
                        n("Reshape", ["t", "s1"], ["z"], name="r1")],
                       [("x", [1, 3, 4, 4])], [("y", None), ("z", None, 7)],
                       [shape_const("s", [[1, 48]]), shape_const("s0", [2]), shape_const("s1", [2, 1])])
    check_rule(model, ["remove_top_reshape"], None)


# ---- a Reshape pair in front of an Add or Mul

def pair_model(op="Add", a=(1, 3, 4, 4), b=(1, 3, 4, 4), ta=(1, 48), tb=(1, 48), same_input=False,
               one_reshape=False, extra_reader=False, mid_is_output=False):
    nodes = [n("Reshape", ["a", "sa"], ["ra"], name="rsa")]
    inits = [shape_const("sa", ta), shape_const("sb", tb)]
    if one_reshape:
        nodes.append(n(op, ["ra", "ra"], ["y"], name="op"))
    else:
        nodes.append(n("Reshape", ["a" if same_input else "b", "sb"], ["rb"], name="rsb"))
        nodes.append(n(op, ["rb", "ra"], ["y"], name="op"))
    outs = [("y", None)]
    if extra_reader:
        nodes.insert(1, n("Neg", ["ra"], ["z"], name="neg"))
        outs.append(("z", None))
    if mid_is_output:
        outs.append(("rb", None))
    ins = [("a", list(a))] + ([] if same_input or one_reshape else [("b", list(b))])
    return make_model(nodes, ins, outs, inits)


@pytest.mark.parametrize("key,kw,ins", [
    ("remove_reshape_before_add", {}, ["b", "a"]),
    ("remove_reshape_before_mul", {"op": "Mul"}, ["b", "a"]),
    ("remove_reshape_before_add", {"a": (2, 3, 4), "b": (2, 3, 4), "ta": (6, 4), "tb": (6, 4)}, ["b", "a"]),
    ("remove_reshape_before_add", {"same_input": True}, ["a", "a"]),
])
def test_reshape_pair_moves_behind_the_operator(key, kw, ins):
    model = pair_model(**kw)
    fused = check_rule(model, [key], [kw.get("op", "Add"), "Reshape"], exact=True)
    onnx.checker.check_model(fused)
    op, rs = fused.graph.node
    assert list(op.input) == ins and rs.input[0] == op.output[0] and rs.output[0] == "y"
    target = numpy_helper.to_array(next(t for t in fused.graph.initializer if t.name == rs.input[1]))
    assert list(target) == list(kw.get("ta", (1, 48)))


@pytest.mark.parametrize("kw", [
    {"a": (1, 48), "b": (1, 48), "ta": (1, 3, 4, 4), "tb": (1, 3, 4, 4)},   # 2-D in front of a 4-D output
    {"one_reshape": True},
    {"same_input": True, "tb": (48,)},
    {"extra_reader": True},
    {"mid_is_output": True},
    {"a": (2, 6), "b": (2, 6), "ta": (12,), "tb": (1, 12)},
    {"a": (2, 6), "b": (3, 4), "ta": (12,), "tb": (12,)},
])
def test_reshape_pair_that_does_not_match_stays(kw):
    check_rule(pair_model(**kw), ["remove_reshape_before_add"], None)


def test_reshape_pair_stays_when_the_graph_does_not_know_the_input_sizes():
    # a [2, 6] and b [1, 12] both become [3, 4]; unreshaped they do not broadcast, and the
    # graph records the rank of each without a size
    model = pair_model(a=(2, 6), b=(1, 12), ta=(3, 4), tb=(3, 4))
    check_rule(unrecorded(model, {"a", "b"}, rank_kept=True), ["remove_reshape_before_add"], None,
               feeds=random_feeds(model))


def test_reshape_pair_stays_when_the_output_shape_is_unknown():
    # a batch of unknown size gives the Add's output no sizes to reshape back to
    model = pair_model(a=("N", 3, 4, 4), b=("N", 3, 4, 4), ta=(-1, 48), tb=(-1, 48))
    check_rule(model, ["remove_reshape_before_add"], None, same_outputs=False)


# ---- two Muls by one constant in front of an Add

def muls_model(x=(1, 8, 4, 4), y=(1, 8, 4, 4), c0=None, c1=None, shared=True, c_first=(False, False),
               same_feature=False, extra_reader=False, computed=False, mid_is_output=False):
    c0 = np.linspace(0.5, 2, 8, dtype=np.float32).reshape(1, 8, 1, 1) if c0 is None else c0
    inits = [init("c0", c0)]
    if not shared:
        inits.append(init("c1", c0.copy() if c1 is None else c1))
    names = ("c0", "c0" if shared else "c1")
    feats = ("x", "x" if same_feature else "y")
    nodes = []
    for i in range(2):
        k = names[i] if not (computed and i == 1) else "w"
        ins = [k, feats[i]] if c_first[i] else [feats[i], k]
        nodes.append(n("Mul", ins, [f"m{i}"], name=f"mul{i}"))
    nodes.append(n("Add", ["m0", "m1"], ["s"], name="add"))
    outs = [("s", None)]
    if extra_reader:
        nodes.append(n("Neg", ["m1"], ["z"], name="neg"))
        outs.append(("z", None))
    if mid_is_output:
        outs.append(("m0", None))
    ins = [("x", list(x))] + ([] if same_feature else [("y", list(y))]) + ([("w", list(x))] if computed else [])
    return make_model(nodes, ins, outs, inits)


@pytest.mark.parametrize("kw,ins", [
    ({}, ["x", "y"]),
    ({"shared": False}, ["x", "y"]),
    ({"c_first": (True, False)}, ["x", "y"]),
    ({"same_feature": True}, ["x", "x"]),
])
def test_equal_constant_muls_move_behind_the_add(kw, ins):
    fused = check_rule(muls_model(**kw), ["remove_mul_before_add"], ["Add", "Mul"])
    onnx.checker.check_model(fused)
    add, mul = fused.graph.node
    assert list(add.input) == ins and list(mul.input) == [add.output[0], "c0"] and mul.output[0] == "s"


@pytest.mark.parametrize("kw", [
    {"extra_reader": True},
    {"mid_is_output": True},
    {"computed": True},
    {"y": (1, 8, 1, 1)},
    {"shared": False, "c0": np.ones([1], np.float32), "c1": np.ones([1, 1], np.float32)},
    {"shared": False, "c0": np.ones([1, 8, 1, 1], np.float32),
     "c1": np.array([1, 1, 1, 2, 1, 1, 1, 1], np.float32).reshape(1, 8, 1, 1)},
])
def test_muls_that_do_not_pair_stay(kw):
    check_rule(muls_model(**kw), ["remove_mul_before_add"], None)


# ---- the Reshapes around an Add, Mul or Div

def around_model(op="Add", x=(1, 64, 32, 32), t=(1, 64, 1024), b=None, b_const=True, back=None, add_is_output=False,
                 mid_is_output=False, extra_reader=False, b_from_relu=False, b_is_mid=False, b_name="c"):
    back = x if back is None else back
    inits = [shape_const("st", t), shape_const("sx", back)]
    nodes = [n("Reshape", ["x", "st"], ["r0"], name="rs0")]
    ins = [("x", list(x))]
    other = b_name
    if b_is_mid:
        other = "r0"
    elif b_const:
        inits.append(init(b_name, b))
    elif b_from_relu:
        ins.append(("bb", list(b.shape)))
        nodes.append(n("Relu", ["bb"], [b_name], name="relu"))
    else:
        ins.append((b_name, list(b.shape)))
    nodes += [n(op, ["r0", other], ["e"], name="op"), n("Reshape", ["e", "sx"], ["y"], name="rs1")]
    outs = [("y", None)]
    if add_is_output:
        outs.append(("e", None))
    if mid_is_output:
        outs.append(("r0", None))
    if extra_reader:
        nodes.append(n("Neg", ["e"], ["z"], name="neg"))
        outs.append(("z", None))
    return make_model(nodes, ins, outs, inits)


def rand(*shape):
    return np.random.default_rng(1).uniform(0.5, 2, shape).astype(np.float32)


@pytest.mark.parametrize("key,kw,after,new_shape", [
    ("remove_reshape_after_add", {"b": rand(1, 64, 1)}, ["Add"], (1, 64, 1, 1)),
    ("remove_reshape_after_mul", {"op": "Mul", "b": rand(1, 1, 1024)}, ["Mul"], (1, 1, 32, 32)),
    ("remove_reshape_after_div", {"op": "Div", "b": rand(1, 64, 1024)}, ["Div"], (1, 64, 32, 32)),
    # a constant that broadcast over part of a merged axis is tiled
    ("remove_reshape_after_add", {"x": (2, 12), "t": (2, 3, 4), "b": rand(1, 3, 1)}, ["Add"], (1, 12)),
    ("remove_reshape_after_add", {"b": np.float32(2.0)}, ["Add"], None),
    ("remove_reshape_after_add", {"b": rand(1)}, ["Add"], None),
    ("remove_reshape_after_add", {"b": rand(1, 64, 1024), "b_const": False}, ["Reshape", "Add"], None),
    ("remove_reshape_after_mul", {"op": "Mul", "b": rand(1, 64, 1024), "b_const": False}, ["Reshape", "Mul"], None),
    ("remove_reshape_after_add", {"b": rand(1, 64, 1), "add_is_output": True}, ["Add", "Reshape"], (1, 64, 1, 1)),
    ("remove_reshape_after_add", {"b": rand(1, 64, 1), "mid_is_output": True}, ["Reshape", "Add"], (1, 64, 1, 1)),
])
def test_reshapes_around_an_element_wise_op_go(key, kw, after, new_shape):
    fused = check_rule(around_model(**kw), [key], after, exact=kw.get("x") is None)
    onnx.checker.check_model(fused)
    op = next(x for x in fused.graph.node if x.op_type == kw.get("op", "Add"))
    assert op.input[0] == "x" and op.output[0] == "y"
    c = {t.name: numpy_helper.to_array(t) for t in fused.graph.initializer}
    if new_shape:
        assert op.input[1] == "c_tile" and c["c_tile"].shape == new_shape
    elif kw.get("b_const", True):
        assert op.input[1] == "c" and "c_tile" not in c


def test_tiled_constant_holds_the_repeated_values():
    b = np.arange(3, dtype=np.float32).reshape(1, 3, 1)
    fused = check_rule(around_model(x=(2, 12), t=(2, 3, 4), b=b), ["remove_reshape_after_add"], ["Add"], exact=True)
    tiled = numpy_helper.to_array(next(t for t in fused.graph.initializer if t.name == "c_tile"))
    np.testing.assert_array_equal(tiled, np.tile(b, (1, 1, 4)).reshape(1, 12))


def test_tile_name_in_use_gets_a_fresh_name_and_keeps_the_other_value():
    model = around_model(b=rand(1, 64, 1))
    model.graph.initializer.append(init("c_tile", np.zeros([3], np.float32)))
    model.graph.node.append(n("Neg", ["c_tile"], ["z"], name="neg"))
    model.graph.output.append(helper.make_tensor_value_info("z", 1, None))
    fused = check_rule(model, ["remove_reshape_after_add"], ["Add", "Neg"], exact=True)
    c = {t.name: numpy_helper.to_array(t) for t in fused.graph.initializer}
    assert c["c_tile"].shape == (3,) and fused.graph.node[0].input[1] != "c_tile"


@pytest.mark.parametrize("kw", [
    {"x": (2, 12), "t": (2, 3, 4), "b": rand(1, 3, 1), "b_const": False},   # only a constant can be tiled
    {"x": (1, 10001 * 2), "t": (1, 2, 10001), "b": rand(1, 2, 1)},          # tiling adds 20002 elements
    {"b": rand(1, 64, 1), "extra_reader": True},
    {"b": rand(1, 64, 1), "back": (64, 32, 32)},                            # no Reshape back to the source
    {"x": (1, 64, 1024), "t": (1, 64, 32, 32), "b": rand(1, 64, 1, 1)},     # 3-D source, 4-D result
    {"b": rand(1, 64, 1024), "b_const": False, "b_from_relu": True, "add_is_output": True},
    {"b": rand(64, 1)},                                                     # operand of another rank
    {"b_is_mid": True},
])
def test_reshapes_around_an_element_wise_op_that_cannot_go_stay(kw):
    check_rule(around_model(**kw), ["remove_reshape_after_add"], None)


def test_tiling_up_to_ten_thousand_new_elements_is_taken():
    # (tile - 1) x elements = (5001 - 1) x 2 = 10000
    model = around_model(x=(1, 2 * 5001), t=(1, 2, 5001), b=rand(1, 2, 1))
    check_rule(model, ["remove_reshape_after_add"], ["Add"], exact=True)


@pytest.mark.parametrize("data", ["input", "const"])
def test_a_reshape_that_takes_the_result_as_its_target_shape_stays(data):
    # s = r0 + b holds [2, 1], the target shape of d's Reshape, whose [2, 1] output equals the
    # source's shape but holds d's values: it is no Reshape back of the Add's result.
    i64 = onnx.TensorProto.INT64
    nodes = [n("Abs", ["x"], ["a"], name="abs"), n("Reshape", ["a", "t0"], ["r0"], name="rs0"),
             n("Add", ["r0", "b"], ["s"], name="op"), n("Reshape", ["d", "s"], ["y"], name="rs1")]
    inits = [shape_const("t0", [2]), shape_const("b", [1, 0])]
    ins = [("x", [2, 1], i64)]
    if data == "input":
        ins.append(("d", [2]))
    else:
        inits.append(init("d", np.array([5, 6], np.float32)))
    model = make_model(nodes, ins, [("y", [2, 1])], inits,
                       value_info=[helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [2, 1])])
    feeds = {"x": np.ones([2, 1], np.int64), **({"d": np.array([5, 6], np.float32)} if data == "input" else {})}
    check_rule(model, ["remove_reshape_after_add"], None, feeds=feeds)
