"""Rules of the element-wise module: Reciprocal, Neg, Sum, Sub and Div by constants as Add
and Mul, merged and shrunk constants, Add and Mul folded into or replaced by a
BatchNormalization, explicit channel and spatial broadcasts; and the rules no table lists,
run through an entry added for the test."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, random_feeds, texts, unrecorded
from rule_case import check_rule, fuse, op_types, run_ort
from vexo.api import fuse_rules
from vexo.api.model_net import IRGraph
from vexo.api.rules import pointwise

RNG = np.random.default_rng(11)
n = helper.make_node


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def const_of(model, name):
    return next(numpy_helper.to_array(t) for t in model.graph.initializer if t.name == name)


def node_of(model, name):
    return next(x for x in model.graph.node if x.name == name)


def test_pointwise_tables_in_order():
    assert list(pointwise.fuse_pointwise) == ["fuse_two_add", "fuse_two_mul", "fuse_add_into_bn", "fuse_mul_into_bn",
                                              "shrink_mul_const", "shrink_add_const"]
    assert list(pointwise.cvt_pointwise) == [
        "convert_reciprocal_to_div", "convert_div_to_mul", "convert_neg_to_mul", "convert_sub_to_add",
        "convert_sum_to_add", "convert_sub_to_conv_sub", "convert_div_to_expand_div", "convert_sub_to_expand_sub",
        "replace_mul_add_by_bn"]
    for table, q_unequal in ((pointwise.fuse_pointwise, list(pointwise.fuse_pointwise)[:4]),
                             (pointwise.cvt_pointwise, ["replace_mul_add_by_bn"])):
        assert [k for k, e in table.items() if "q_equal" in e] == q_unequal
        assert all(e.get("q_equal") is False for k, e in table.items() if k in q_unequal)
    assert pointwise.fuse_pointwise["fuse_mul_into_bn"]["ops"] == ["BatchNormalization", "Mul"]
    assert all(pointwise.cvt_pointwise[k] is fuse_rules.convert_rules[k] for k in pointwise.cvt_pointwise)


# ---- one node by a constant

def one_node(op, inputs, inits=(), x_shape=(1, 3, 4, 4), x_type=TensorProto.FLOAT, name="nd"):
    ins = [("x", list(x_shape), x_type)] + [(i, list(x_shape), x_type) for i in inputs if i.startswith("y")]
    return make_model([n(op, list(inputs), ["z"], name=name)], ins, [("z", None, x_type)], list(inits))


C2 = np.array([1, 2], np.float32)


@pytest.mark.parametrize("model,keys,after", [
    (one_node("Reciprocal", ["x"]), ["convert_reciprocal_to_div"], ["Div"]),
    (one_node("Neg", ["x"]), ["convert_neg_to_mul"], ["Mul"]),
    (one_node("Neg", ["x"], x_type=TensorProto.INT32), ["convert_neg_to_mul"], ["Mul"]),
    (one_node("Sum", ["x", "y1", "y2"]), ["convert_sum_to_add"], ["Add", "Add"]),
    (one_node("Sum", ["x"]), ["convert_sum_to_add"], None),
    (one_node("Sub", ["x", "c"], [init("c", np.full([4], 1.5, np.float32))]), ["convert_sub_to_add"], ["Add"]),
    (one_node("Sub", ["x", "c"], [init("c", np.array([3, -128], np.int64))], x_shape=(2,), x_type=TensorProto.INT64),
     ["convert_sub_to_add"], ["Add"]),
    (one_node("Sub", ["c", "x"], [init("c", np.full([4], 1.5, np.float32))]), ["convert_sub_to_add"], None),
    (one_node("Sub", ["x", "y1"]), ["convert_sub_to_add"], None),
    (one_node("Div", ["x", "c"], [init("c", np.float32(4.0))]), ["convert_div_to_mul"], ["Mul"]),
    (one_node("Div", ["x", "c"], [init("c", np.array([3], np.int32))], x_type=TensorProto.INT32),
     ["convert_div_to_mul"], None),
])
def test_unary_and_constant_operands_become_add_mul_div(model, keys, after):
    check_rule(model, keys, after)


def test_converted_nodes_keep_the_names_and_constants_expected():
    fused = check_rule(one_node("Reciprocal", ["x"]), ["convert_reciprocal_to_div"], ["Div"])
    div = fused.graph.node[0]
    assert (div.name, div.input[1], div.output[0]) == ("nd", "x", "z")
    one = const_of(fused, div.input[0])
    assert one.shape == () and one.dtype == np.float32 and one == 1.0

    fused = check_rule(one_node("Neg", ["x"], x_type=TensorProto.FLOAT16), ["convert_neg_to_mul"], ["Mul"])
    c = const_of(fused, fused.graph.node[0].input[1])
    assert c.dtype == np.float16 and c.shape == () and c == -1

    fused = check_rule(one_node("Sum", ["x", "y1", "y2"], name="s"), ["convert_sum_to_add"], ["Add", "Add"])
    a1, a2 = fused.graph.node
    assert (a1.name, list(a1.input), a2.name, list(a2.input), a2.output[0]) == (
        "s_2add1", ["x", "y1"], "s_2add2", [a1.output[0], "y2"], "z")

    fused = check_rule(one_node("Div", ["x", "c"], [init("c", np.array([0.0, -0.0, 4.0, 8.0], np.float16))],
                                x_type=TensorProto.FLOAT16),
                       ["convert_div_to_mul"], ["Mul"], feeds={"x": np.ones([1, 3, 4, 4], np.float16)})
    mul = fused.graph.node[0]
    assert mul.name == "nd_2mul"
    np.testing.assert_array_equal(const_of(fused, mul.input[1]), np.array([np.inf, -np.inf, 0.25, 0.125], np.float16))


def test_sub_of_an_int8_constant_wraps_like_the_sub():
    model = one_node("Sub", ["x", "c"], [init("c", np.array([-128, 5], np.int8))], x_shape=(2,), x_type=TensorProto.INT8)
    ir, _ = fuse(model, ["convert_sub_to_add"])
    add = ir.model.graph.node[0]
    assert (add.name, add.op_type) == ("nd_2add", "Add")
    np.testing.assert_array_equal(const_of(ir.model, add.input[1]), np.array([-128, -5], np.int8))


# ---- chained and uniform constants

def two_nodes(op, c0, c1, swap0=False, swap1=False, c0_name="c0", c1_name="c1", extra=()):
    nodes = [n(op, ["c0_ref", "x"] if swap0 else ["x", "c0_ref"], ["t"], name="n0"),
             n(op, ["c1_ref", "t"] if swap1 else ["t", "c1_ref"], ["y"], name="n1")]
    for node in nodes:
        node.input[:] = [{"c0_ref": c0_name, "c1_ref": c1_name}.get(i, i) for i in node.input]
    inits = {c0_name: init(c0_name, c0)}
    if c1 is not None:
        inits[c1_name] = init(c1_name, c1)
    return make_model(nodes + list(extra), [("x", [1, 3, 4, 4])], [("y", None)] + [(e.output[0], None) for e in extra],
                      list(inits.values()))


@pytest.mark.parametrize("op,swap0,swap1", [("Add", False, False), ("Mul", True, True), ("Add", False, True)])
def test_two_constant_adds_or_muls_merge(op, swap0, swap1):
    c0, c1 = np.array([1, 2, 3], np.float32).reshape(1, 3, 1, 1), np.array([10], np.float32)
    fused = check_rule(two_nodes(op, c0, c1, swap0, swap1), ["fuse_two_add", "fuse_two_mul"], [op])
    node = fused.graph.node[0]
    assert node.name == "n1" and node.input[1 if swap1 else 0] == "x"
    want = c0 + c1 if op == "Add" else c0 * c1
    np.testing.assert_array_equal(const_of(fused, node.input[0 if swap1 else 1]), want)


@pytest.mark.parametrize("op,c0,c1,merged", [
    ("Add", 2**53 + 1, 1, False),            # past what a double holds exactly
    ("Mul", 3, 2**52 + 1, False),            # the product is
    ("Add", 2**52, -1, True),
    ("Mul", -(2**26), 2**26, True),
])
def test_int64_constants_merge_only_where_the_fold_is_exact(op, c0, c1, merged):
    model = two_nodes(op, np.array([c0], np.int64), np.array([c1], np.int64))
    model.graph.input[0].type.tensor_type.elem_type = TensorProto.INT64
    model.graph.output[0].type.tensor_type.elem_type = TensorProto.INT64
    feeds = {"x": np.arange(48, dtype=np.int64).reshape(1, 3, 4, 4)}
    check_rule(model, ["fuse_two_add", "fuse_two_mul"], [op] if merged else None, exact=True, feeds=feeds)


@pytest.mark.parametrize("dtype,elem,c0,c1,merged", [
    (np.float16, TensorProto.FLOAT16, 1e-4, 1e-4, False),    # the product falls to zero
    (np.float16, TensorProto.FLOAT16, 2e-3, 1e-2, False),    # and below the normal range
    (np.float32, TensorProto.FLOAT, 1e-30, 1e-30, False),
    (np.float16, TensorProto.FLOAT16, 0.0, 1e-4, True),      # a zero factor is zero either way
    (np.float16, TensorProto.FLOAT16, 0.5, 0.25, True),
])
def test_a_product_of_constants_that_underflows_is_not_merged(dtype, elem, c0, c1, merged):
    # x * c0 * c1 keeps a large x's magnitude in each step; x * (c0 * c1) would not
    model = two_nodes("Mul", np.array([c0], dtype), np.array([c1], dtype))
    model.graph.input[0].type.tensor_type.elem_type = elem
    model.graph.output[0].type.tensor_type.elem_type = elem
    feeds = {"x": np.full((1, 3, 4, 4), 6e4 if dtype == np.float16 else 1e30, dtype)}
    check_rule(model, ["fuse_two_mul"], ["Mul"] if merged else None, feeds=feeds)


def test_merge_of_a_constant_read_twice():
    # the same name on both nodes
    fused = check_rule(two_nodes("Mul", rand(1, 3, 1, 1), None, c1_name="c0"), ["fuse_two_mul"], ["Mul"])
    assert list(fused.graph.node[0].input)[0] == "x"
    # a constant another node reads keeps its value there
    other = n("Add", ["x", "c1"], ["w"], name="other")
    c1 = rand(1, 3, 1, 1)
    fused = check_rule(two_nodes("Add", rand(3, 1, 1), c1, extra=[other]), ["fuse_two_add"], ["Add", "Add"])
    np.testing.assert_array_equal(const_of(fused, "c1"), c1)
    assert node_of(fused, "n1").input[1] != "c1"


@pytest.mark.parametrize("op,shared", [("Add", False), ("Mul", False), ("Add", True)])
def test_merged_constant_gets_a_range_covering_its_values(op, shared):
    # A table read from a quantised model holds each constant's own range; the merged
    # constant under the second node's name must not keep the range of its old values.
    c0, c1 = np.array([1, 2, 3], np.float32).reshape(1, 3, 1, 1), np.array([10], np.float32)
    extra = [n("Neg", ["c1"], ["w"], name="other")] if shared else []
    tab = {"c0": dict(qpar("c0", 0.1), min=[1.0], max=[3.0]), "c1": dict(qpar("c1", 0.1), min=[10.0], max=[10.0]),
           "x": qpar("x", 0.1)}
    ir, tab = fuse(two_nodes(op, c0, c1, extra=extra), ["fuse_two_add", "fuse_two_mul"], quant_tab=tab)
    merged = node_of(ir.model, "n1").input[1]
    values = const_of(ir.model, merged)
    np.testing.assert_array_equal(values, c0 + c1 if op == "Add" else c0 * c1)
    assert tab[merged]["min"] == [values.min()] and tab[merged]["max"] == [values.max()]
    assert tab["x"]["max"] == [1.0]
    if shared:
        assert tab["c1"]["min"] == tab["c1"]["max"] == [10.0]


@pytest.mark.parametrize("op,inputs,keys", [
    ("Sub", ["r"], ["convert_sub_to_add", "convert_sub_to_conv_sub", "convert_sub_to_expand_sub"]),
    ("Div", ["r"], ["convert_div_to_mul", "convert_div_to_expand_div"]),
    ("Reciprocal", [], ["convert_reciprocal_to_div"]),
    ("Neg", [], ["convert_neg_to_mul"]),
])
def test_a_node_short_of_inputs_is_named(op, inputs, keys, logs):
    # A malformed model reaches the rules: the error names the node, not a read past its inputs.
    model = make_model([n("Relu", ["x"], ["r"], name="relu"), n(op, inputs, ["y"], name="bad")], [("x", [1, 3, 4, 4])],
                       [("y", None)])
    for key in keys:
        with pytest.raises(IndexError, match=f"The {op} node 'bad' has {len(inputs)} inputs"):
            fuse(model, [key])


def test_merge_refuses_a_first_node_of_another_kind(logs):
    ir = IRGraph(two_nodes("Sub", rand(1), rand(1)))
    with pytest.raises(ValueError, match="Not support Sub!"):
        pointwise.fuse_pointwise["fuse_two_add"]["proc"](ir, list(ir.model.graph.node), {})
    assert any("Not support Sub!" in t for t in texts(logs))


def shrink_model(c, x_shape=(1, 64, 8, 8), const_first=False, extra=()):
    ins = ["c", "x"] if const_first else ["x", "c"]
    return make_model([n("Mul", ins, ["y"], name="m")] + list(extra), [("x", list(x_shape))],
                      [("y", None)] + [(e.output[0], None) for e in extra], [init("c", c)])


@pytest.mark.parametrize("c,x_shape,shrunk", [
    (np.full([1, 64, 1, 1], 0.5, np.float32), (1, 64, 8, 8), [1, 1, 1, 1]),
    (np.full([8], 3.0, np.float32), (1, 64, 8, 8), [1]),
    (np.array([-0.0] + [0.0] * 7, np.float32), (1, 64, 8, 8), [1]),
    (np.array([0.5] * 7 + [0.5000001], np.float32), (1, 64, 8, 8), None),
    (np.array([np.nan] * 8, np.float32), (1, 64, 8, 8), None),
    (np.full([1, 1, 1, 1], 2.0, np.float32), (1, 64, 8, 8), None),
    (np.full([1, 64, 1, 1], 0.5, np.float32), (1, 1, 1, 1), None),
])
def test_uniform_constants_shrink_to_one_element(c, x_shape, shrunk):
    fused = check_rule(shrink_model(c, x_shape), ["shrink_mul_const"], ["Mul"] if shrunk else None)
    if shrunk:
        got = const_of(fused, "c")
        assert list(got.shape) == shrunk and got.dtype == c.dtype
        assert np.signbit(got.reshape(-1)[0]) == np.signbit(c.reshape(-1)[0])


@pytest.mark.parametrize("c,shrunk", [
    # one channel off by one beyond 2^53, where the values' doubles are equal
    (np.array([2**53, 2**53 + 1, 2**53, 2**53], np.int64), False),
    (np.array([-2**63, -2**63 + 1, -2**63, -2**63], np.int64), False),
    (np.full([4], 2**62 + 1, np.int64), True),
])
def test_integer_constants_shrink_only_when_every_element_is_equal(c, shrunk):
    c = c.reshape(1, 4, 1, 1)
    model = make_model([n("Add", ["x", "c"], ["y"], name="m")], [("x", [1, 4, 2, 2], TensorProto.INT64)],
                       [("y", None, TensorProto.INT64)], [init("c", c)])
    feeds = {"x": np.arange(16, dtype=np.int64).reshape(1, 4, 2, 2)}
    fused = check_rule(model, ["shrink_add_const"], ["Add"] if shrunk else None, exact=True, feeds=feeds)
    got = const_of(fused, "c")
    assert got.shape == ((1, 1, 1, 1) if shrunk else c.shape) and got.dtype == np.int64


def test_shrink_keeps_a_constant_that_may_widen_data_of_no_recorded_shape():
    # x is [1, 1, 1, 1] at run time: c widens it to 64 channels, as the output's unknown
    # shape may well say
    model = shrink_model(np.full([1, 64, 1, 1], 0.5, np.float32), (1, 1, 1, 1))
    fused = check_rule(unrecorded(model, {"x"}), ["shrink_mul_const"], None, feeds=random_feeds(model))
    assert const_of(fused, "c").shape == (1, 64, 1, 1)


def test_shrink_leaves_a_constant_that_widens_another_reader():
    c = np.full([1, 64, 1, 1], 0.5, np.float32)
    other = n("Mul", ["p", "c"], ["q"], name="other")
    model = shrink_model(c, extra=[other])
    model.graph.input.append(helper.make_tensor_value_info("p", TensorProto.FLOAT, [1, 1, 1, 1]))
    fused = check_rule(model, ["shrink_mul_const"], ["Mul", "Mul"])
    np.testing.assert_array_equal(const_of(fused, "c"), c)
    assert const_of(fused, node_of(fused, "m").input[1]).shape == (1, 1, 1, 1)


# ---- BatchNormalization

def bn_then(op, k, mean=0.0, var=1.0, const_first=False, c=4):
    ins = ["k", "t"] if const_first else ["t", "k"]
    inits = [init("s", rand(c)), init("b", rand(c)), init("m", np.full([c], mean, np.float32)),
             init("v", np.full([c], var, np.float32)), init("k", k)]
    return make_model([n("BatchNormalization", ["x", "s", "b", "m", "v"], ["t"], name="bn", epsilon=1e-3),
                       n(op, ins, ["y"], name="op")], [("x", [1, c, 4, 4])], [("y", None)], inits)


@pytest.mark.parametrize("op,k,kw,folded", [
    ("Mul", rand(1, 4, 1, 1), {}, True),
    ("Add", rand(4, 1, 1), {"const_first": True}, True),
    ("Add", np.float32(2.0), {}, True),
    ("Mul", rand(1, 1, 1, 1), {}, True),
    ("Add", rand(4), {}, False),
    ("Mul", rand(1, 1, 1, 4), {}, False),
    ("Add", rand(1, 4, 1, 1), {"mean": 0.1}, False),
    ("Mul", rand(1, 4, 1, 1), {"var": 2.0}, False),
])
def test_add_or_mul_folds_into_a_plain_batchnorm(op, k, kw, folded):
    model = bn_then(op, k, **kw)
    fused = check_rule(model, ["fuse_add_into_bn", "fuse_mul_into_bn"], ["BatchNormalization"] if folded else None)
    if folded:
        bn = fused.graph.node[0]
        assert (bn.name, bn.output[0]) == ("bn", "y")
        f = np.asarray(k).reshape(-1)
        want_b = const_of(model, "b") + f if op == "Add" else const_of(model, "b") * f
        np.testing.assert_allclose(const_of(fused, bn.input[2]), want_b, rtol=1e-6)


@pytest.mark.parametrize("op", ["Add", "Mul"])
def test_folded_batchnorm_parameters_get_ranges_covering_their_values(op):
    model = bn_then(op, np.full([1, 4, 1, 1], 10.0, np.float32))
    tab = {}
    for name in ("s", "b"):
        v = const_of(model, name)
        tab[name] = dict(qpar(name, 0.1), min=[float(v.min())], max=[float(v.max())])
    ir, tab = fuse(model, ["fuse_add_into_bn", "fuse_mul_into_bn"], quant_tab=tab)
    bn = node_of(ir.model, "bn")
    for name in bn.input[1:3]:
        values = const_of(ir.model, name)
        assert tab[name]["min"][0] <= values.min() and values.max() <= tab[name]["max"][0], name


@pytest.mark.parametrize("op", ["Add", "Mul"])
@pytest.mark.parametrize("k,folded", [(rand(1, 4, 1, 1), False), (np.float32(2.0), True)])
def test_batchnorm_with_parameters_per_activation_takes_one_value_only(op, k, folded):
    # spatial 0 (opset 7): scale, bias, mean and var of shape [C, H, W]; a value per channel
    # folded into them would land on W
    c, hw = 4, 4
    inits = [init("s", rand(c, hw, hw)), init("b", rand(c, hw, hw)), init("m", np.zeros([c, hw, hw], np.float32)),
             init("v", np.ones([c, hw, hw], np.float32)), init("k", k)]
    model = make_model([n("BatchNormalization", ["x", "s", "b", "m", "v"], ["t"], name="bn", spatial=0),
                        n(op, ["t", "k"], ["y"], name="op")], [("x", [2, c, hw, hw])], [("y", None)], inits, opset=7)
    check_rule(model, ["fuse_add_into_bn", "fuse_mul_into_bn"], ["BatchNormalization"] if folded else None)


def mul_add(ks, kb, x_shape=(1, 8, 16, 16), const_first=False):
    mul_in = ["ks", "x"] if const_first else ["x", "ks"]
    return make_model([n("Mul", mul_in, ["t"], name="mul"), n("Add", ["t", "kb"], ["y"], name="add")],
                      [("x", list(x_shape))], [("y", None)], [init("ks", ks), init("kb", kb)])


@pytest.mark.parametrize("ks,kb,kw,replaced", [
    (np.float32(2.0), np.float32(3.0), {}, True),
    (rand(1, 8, 1, 1), rand(1, 8, 1, 1), {}, True),
    (rand(8, 1, 1), rand(8, 1, 1), {}, True),
    (np.array([2.0], np.float32), rand(1, 8, 1, 1), {}, True),
    (np.float32(2.0), np.float32(3.0), {"x_shape": (1, 8, 5)}, True),
    (np.array([2.0], np.float32), rand(8, 1, 1), {}, False),
    (np.float32(2.0), np.float32(3.0), {"x_shape": (4, 8)}, False),
    (np.ones([1, 8, 1, 1], np.float32), rand(1, 8, 1, 1), {}, False),
    (rand(1, 8, 1, 1), rand(1, 8, 1, 1), {"const_first": True}, False),
    (rand(1, 4, 1, 1), rand(1, 4, 1, 1), {"x_shape": (1, 1, 16, 16)}, False),
    (rand(1, 8, 1, 2), rand(1, 8, 1, 2), {"x_shape": (1, 8, 16, 2)}, False),
])
def test_mul_then_add_becomes_a_batchnorm(ks, kb, kw, replaced):
    fused = check_rule(mul_add(ks, kb, **kw), ["replace_mul_add_by_bn"], ["BatchNormalization"] if replaced else None)
    if replaced:
        bn = fused.graph.node[0]
        assert (bn.name, bn.input[0], bn.output[0]) == ("mul_2bn", "x", "y")
        c = kw.get("x_shape", (1, 8))[1]
        np.testing.assert_array_equal(const_of(fused, bn.input[1]), np.broadcast_to(np.asarray(ks).reshape(-1), [c]))
        np.testing.assert_array_equal(const_of(fused, bn.input[3]), np.zeros(c, np.float32))
        np.testing.assert_array_equal(const_of(fused, bn.input[4]), np.ones(c, np.float32))
        attrs = {a.name: a.f for a in bn.attribute}
        assert attrs == {"epsilon": 0.0, "momentum": 1.0}


def test_mul_then_add_of_two_element_types_stays():
    ir = IRGraph(mul_add(rand(1, 8, 1, 1), rand(1, 8, 1, 1).astype(np.float16)))
    assert pointwise.cvt_pointwise["replace_mul_add_by_bn"]["proc"](ir, list(ir.model.graph.node)) == ([], [])


# ---- explicit broadcasts

def qpar(name, scale):
    return dict(name=name, dtype="int8", qtype="int8", qmethod="", min=[-1.0], max=[1.0], scale=[scale],
                zero_point=[0])


def two_inputs(op, a_shape, b_shape, a_type=TensorProto.FLOAT):
    return make_model([n(op, ["a", "b"], ["y"], name="op")], [("a", list(a_shape), a_type), ("b", list(b_shape), a_type)],
                      [("y", None, a_type)])


@pytest.mark.parametrize("a_shape,b_shape,a_type,conv_at", [
    ((1, 1, 16, 16), (1, 8, 16, 16), TensorProto.FLOAT, 0),
    ((1, 8, 16, 16), (1, 1, 16, 16), TensorProto.FLOAT, 1),
    ((1, 1, 1, 1), (1, 8, 4, 4), TensorProto.FLOAT, 0),
    ((1, 8, 4, 4), (1, 8, 4, 4), TensorProto.FLOAT, None),
    ((1, 1, 4, 4), (1, 8, 4, 4), TensorProto.INT32, None),
    ((1, 1, 4, 4), (1, 8, 4, 4), TensorProto.DOUBLE, None),  # onnxruntime has no float64 Conv
    ((1, 1, 4), (1, 8, 4), TensorProto.FLOAT, None),
])
def test_sub_across_channels_reads_a_convolution_of_ones(a_shape, b_shape, a_type, conv_at):
    fused = check_rule(two_inputs("Sub", a_shape, b_shape, a_type), ["convert_sub_to_conv_sub"],
                       None if conv_at is None else ["Conv", "Sub"])
    if conv_at is not None:
        conv, sub = fused.graph.node
        assert conv.input[0] == "ab"[conv_at] and sub.input[conv_at] == conv.output[0]
        w = const_of(fused, conv.input[1])
        assert w.dtype == np.float32 and w.shape == (8, 1, 1, 1) and (w == 1).all()


def test_channel_broadcast_copies_the_quantisation_of_its_source():
    ir = IRGraph(two_inputs("Sub", (1, 8, 4, 4), (1, 1, 4, 4)))
    tab = {"a": qpar("a", 0.5), "b": qpar("b", 0.25)}
    rm, (conv,) = pointwise.cvt_pointwise["convert_sub_to_conv_sub"]["proc"](ir, list(ir.model.graph.node), tab)
    assert rm == [] and conv.input[0] == "b" and tab[conv.output[0]]["scale"] == [0.25]
    # channel counts that cannot broadcast
    ir = IRGraph(make_model([n("Sub", ["a", "b"], ["y"])], [("a", [1, 3, 4, 4]), ("b", [1, 8, 4, 4])], [("y", [1, 8, 4, 4])]))
    assert pointwise.cvt_pointwise["convert_sub_to_conv_sub"]["proc"](ir, list(ir.model.graph.node)) == ([], [])


@pytest.mark.parametrize("op,a_shape,b_shape,expanded", [
    ("Div", (1, 3, 1, 1), (1, 3, 8, 8), {0: [1, 3, 8, 8]}),
    ("Sub", (1, 3, 8, 8), (1, 3, 1, 1), {1: [1, 3, 8, 8]}),
    ("Div", (1, 3, 1, 4), (1, 3, 5, 1), {0: [1, 3, 5, 4], 1: [1, 3, 5, 4]}),
    ("Sub", (2, 3, 1, 4), (1, 3, 5, 4), {0: [2, 3, 5, 4]}),
    ("Div", (1, 1, 8, 8), (1, 3, 8, 8), {}),
    ("Sub", (1, 3, 4, 4), (1, 3, 2, 2), {}),
])
def test_spatial_broadcast_reads_an_expand(op, a_shape, b_shape, expanded):
    keys = ["convert_div_to_expand_div", "convert_sub_to_expand_sub"]
    model = two_inputs(op, a_shape, b_shape)
    if op == "Sub" and a_shape == (1, 3, 4, 4):
        model = make_model(model.graph.node, [("a", list(a_shape)), ("b", list(b_shape))], [("y", [1, 3, 4, 4])])
        ir, _ = fuse(model, keys)
        assert op_types(ir.model) == ["Sub"]
        return
    fused = check_rule(model, keys, ["Expand"] * len(expanded) + [op] if expanded else None)
    if expanded:
        *exps, node = fused.graph.node
        for e, (k, shape) in zip(exps, expanded.items()):
            assert e.input[0] == "ab"[k] and node.input[k] == e.output[0]
            assert list(const_of(fused, e.input[1])) == shape


def test_spatial_broadcast_is_left_alone_with_dynamic_shapes(logs):
    model = two_inputs("Div", (1, 3, 1, 1), (1, 3, 8, 8))
    ir = IRGraph(model, dynamic_shapes={"a": [[1, 3, 1, 1]], "b": [[1, 3, 8, 8]]})
    node = list(ir.model.graph.node)
    assert pointwise.cvt_pointwise["convert_div_to_expand_div"]["proc"](ir, node, {}) == ([], [])
    assert any("disable convert_xxx_to_expand_xxx!" in t for t in texts(logs, "WARNING"))


# ---- rules no table lists, entered for the test under their own names

@pytest.fixture
def entered():
    """Adds an entry for a rule that no table lists; the set is restored afterwards."""
    saved = dict(fuse_rules.convert_rules)
    def enter(op, proc):
        key = proc.key
        fuse_rules.convert_rules[key] = {"ops": [op], "proc": proc}
        return [key]
    yield enter
    fuse_rules.convert_rules.clear()
    fuse_rules.convert_rules.update(saved)


def where_model(x=None, y=None, out_shape=(1, 3, 4, 4), softmax=False):
    inits = [init(k, v) for k, v in (("x", x), ("y", y)) if v is not None]
    ins = [("cond", list(out_shape), TensorProto.BOOL)] + [(k, list(out_shape)) for k, v in (("x", x), ("y", y))
                                                             if v is None]
    nodes = [n("Where", ["cond", "x", "y"], ["w"], name="wh")]
    if softmax:
        nodes.append(n("Softmax", ["w"], ["z"], name="sm"))
    return make_model(nodes, ins, [(nodes[-1].output[0], None)], inits)


@pytest.mark.parametrize("kw,after", [
    (dict(), ["Sub", "Cast", "Mul", "Add"]),
    (dict(x=np.zeros([1, 3, 4, 4], np.float32)), ["Cast", "Sub", "Mul"]),
    (dict(x=np.array([0, 0, 1], np.float32).reshape(1, 1, 1, 3), out_shape=(1, 3, 4, 3)), ["Sub", "Cast", "Mul", "Add"]),
    (dict(out_shape=(4,)), ["Sub", "Cast", "Mul", "Add"]),
    (dict(out_shape=(2, 1, 3, 4, 4)), ["Sub", "Cast", "Mul", "Add"]),
    (dict(out_shape=(3, 4, 4)), None),
    (dict(out_shape=(1, 1, 3, 4, 4)), None),
    # B·(X−Y)+Y is NaN where the condition drops an infinite operand
    (dict(y=np.full([1, 3, 4, 4], -np.inf, np.float32)), None),
    (dict(x=np.full([1, 3, 4, 4], np.nan, np.float32)), None),
])
def test_where_becomes_arithmetic_on_the_condition(entered, kw, after):
    fused = check_rule(where_model(**kw), entered("Where", pointwise._p_convert_where_to_sub_mul), after)
    if after:
        cast = next(x for x in fused.graph.node if x.op_type == "Cast")
        assert (cast.name, cast.output[0], cast.attribute[0].i) == ("wh_cast", "cond_float_wh", TensorProto.FLOAT)
        assert fused.graph.node[-1].output[0] == "w"


def filled_where_model(fill, value):
    """Where(x > 0, x, f) before a Softmax: f a Constant node's `value`, or `value` filled over
    x's run-time shape by a ConstantOfShape, or by an Expand or a Tile of a Constant node."""
    if fill == "Constant":
        filled = [n("Constant", [], ["f"], name="v", value_float=value)]
    elif fill == "ConstantOfShape":
        filled = [n("ConstantOfShape", ["sh"], ["f"], name="fill", value=numpy_helper.from_array(np.float32([value])))]
    else:
        one = numpy_helper.from_array(np.full([1, 1, 1, 1], value, np.float32))
        filled = [n("Constant", [], ["v"], name="v", value=one),
                  n(fill, ["v", "sh" if fill == "Expand" else "ones"], ["f"], name="fill")]
    nodes = [n("Greater", ["x", "zero"], ["cond"], name="gt"), n("Shape", ["x"], ["sh"], name="sh"), *filled,
             n("Where", ["cond", "x", "f"], ["w"], name="wh"), n("Softmax", ["w"], ["z"], name="sm")]
    inits = [init("zero", np.float32(0)), init("ones", np.ones(4, np.int64))]
    return make_model(nodes, [("x", [1, 3, "h", 4])], [("z", None)], inits)


@pytest.mark.parametrize("fill", ["Constant", "ConstantOfShape", "Expand", "Tile"])
@pytest.mark.parametrize("value, fires", [(-5.0, True), (-1e9, False), (-np.inf, False)])
def test_where_of_a_coarse_filled_operand_stays(entered, fill, value, fires):
    # -1e9 from a Constant node, or filled over a shape known only at run time, as masked_fill,
    # full_like and expand_as export a mask: x − (−1e9) rounds x to a multiple of 64, and the
    # softmax came out uniform.
    model = filled_where_model(fill, value)
    feeds = {"x": RNG.standard_normal([1, 3, 2, 4]).astype(np.float32) * 3}
    ir, _ = fuse(model, entered("Where", pointwise._p_convert_where_to_sub_mul))
    assert ("Where" not in op_types(ir.model)) == fires
    np.testing.assert_allclose(run_ort(ir.model, feeds)[0], run_ort(model, feeds)[0], rtol=1e-5, atol=1e-6)


def test_where_is_kept_for_quantised_graphs_and_some_targets():
    proc = pointwise._p_convert_where_to_sub_mul
    ir = IRGraph(where_model(), npu_target="w2")
    assert proc(ir, list(ir.model.graph.node)) == ([], [])
    ir = IRGraph(where_model())
    assert proc(ir, list(ir.model.graph.node), {"cond": qpar("cond", 1.0)}) == ([], [])
    ir = IRGraph(where_model(), npu_target="t3")
    assert [x.op_type for x in proc(ir, list(ir.model.graph.node))[1]] == ["Cast", "Sub", "Mul", "Add"]


def test_where_before_a_softmax_protects_its_arithmetic():
    ir = IRGraph(where_model(softmax=True))
    pointwise._p_convert_where_to_sub_mul(ir, list(ir.model.graph.node)[:1])
    assert list(ir.op_convert_stop) == ["wh_sub", "wh_mul", "wh_add"]
    ir = IRGraph(where_model(x=np.zeros([1], np.float32), softmax=True))
    pointwise._p_convert_where_to_sub_mul(ir, list(ir.model.graph.node)[:1])
    assert list(ir.op_convert_stop) == []


@pytest.mark.parametrize("x_shape,shape,x_type", [
    ([1, 3, 1, 1], [1, 3, 4, 4], TensorProto.FLOAT),
    ([3], [2, 3], TensorProto.FLOAT),
    ([2, 5], [2, 1], TensorProto.FLOAT),
    ([2, 5], [], TensorProto.FLOAT),
    ([2, 5], [2, 5], TensorProto.INT64),
])
def test_expand_by_a_constant_shape_becomes_a_mul_by_ones(entered, x_shape, shape, x_type):
    model = make_model([n("Expand", ["x", "s"], ["y"], name="ex")], [("x", x_shape, x_type)], [("y", None, x_type)],
                       [init("s", np.array(shape, np.int64))])
    fused = check_rule(model, entered("Expand", pointwise._p_convert_expand_to_mul), ["Mul"], exact=True)
    mul = fused.graph.node[0]
    ones = const_of(fused, mul.input[1])
    assert (mul.name, mul.output[0], list(ones.shape)) == ("ex", "y", shape) and (ones == 1).all()
    assert ones.dtype == helper.tensor_dtype_to_np_dtype(x_type)


def test_expand_of_data_of_unknown_type_stays():
    # An operator of another domain: the graph records no type for its output.
    nodes = [n("Foo", ["x"], ["c"], domain="user.dom", name="foo"), n("Expand", ["c", "s"], ["y"], name="ex")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.INT64, [2, 1])],
                              [helper.make_tensor_value_info("y", TensorProto.INT64, None)],
                              [init("s", np.array([2, 3], np.int64))])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid("user.dom", 1)])
    ir = IRGraph(model)
    assert ir.get_dtype("c") is None
    assert pointwise._p_convert_expand_to_mul(ir, [ir.model.graph.node[1]]) == ([], [])


def test_expand_by_a_negative_size_stays(entered):
    # A malformed target: the Expand stays, where ones of a size below zero were asked for.
    model = make_model([n("Expand", ["x", "s"], ["y"], name="ex")], [("x", [2, 1])], [("y", None)],
                       [init("s", np.array([-1, 3], np.int64))])
    check_rule(model, entered("Expand", pointwise._p_convert_expand_to_mul), None, same_outputs=False)


def test_expand_by_a_computed_shape_stays(entered):
    model = make_model([n("Shape", ["r"], ["s"], name="sh"), n("Expand", ["x", "s"], ["y"], name="ex")],
                       [("x", [1, 3]), ("r", [2, 3])], [("y", None)])
    check_rule(model, entered("Expand", pointwise._p_convert_expand_to_mul), None)


def parallel_model(x_shape, readers):
    """x (a graph input of rank < 4) read by each (op, other shape) of `readers`. `x_shape`
    None: x is z[8, 1, 1] reshaped to a target fed at run time, whose shape the graph does
    not record; the readers' outputs are declared with their shapes."""
    nodes, ins = [], [("x", list(x_shape))] if x_shape is not None else [("z", [8, 1, 1]), ("s", ["k"], TensorProto.INT64)]
    if x_shape is None:
        nodes.append(n("Reshape", ["z", "s"], ["x"], name="unknown"))
    outs = []
    for i, (op, shape) in enumerate(readers):
        if op == "Relu":
            nodes.append(n("Relu", ["x"], [f"o{i}"], name=f"r{i}"))
        else:
            nodes.append(n(op, [f"p{i}", "x"], [f"o{i}"], name=f"r{i}"))
            ins.append((f"p{i}", list(shape)))
        outs.append((f"o{i}", shape if x_shape is None else None))
    return make_model(nodes, ins, outs)


def parallel_feeds(model):
    feeds = random_feeds(model)
    if "s" in feeds:
        feeds["s"] = np.array([8, 1, 1], np.int64)
    return feeds


@pytest.mark.parametrize("x_shape,readers,lifted", [
    ([8, 1, 1], [("Add", [1, 8, 4, 4]), ("Mul", [1, 8, 4, 4])], [1, 8, 1, 1]),
    ([], [("Relu", None), ("Add", [1, 8, 4, 4]), ("Sub", [1, 8, 4, 4])], [1, 1, 1, 1]),
    ([4], [("Mul", [1, 8, 4, 4]), ("Add", [1, 8, 4, 4]), ("Add", [1, 8, 8, 4])], [1, 1, 1, 4]),
    ([8, 1, 1], [("Add", [1, 8, 4, 4]), ("Mul", [1, 8, 2, 2])], None),
    ([1, 8, 1, 1], [("Add", [1, 8, 4, 4]), ("Mul", [1, 8, 4, 4])], None),
    ([8, 1], [("Add", [8, 4]), ("Mul", [8, 4])], None),
    (None, [("Add", [1, 8, 4, 4]), ("Mul", [1, 8, 4, 4])], None),  # a shape not recorded is no scalar
])
def test_parallel_math_readers_share_one_reshape(entered, x_shape, readers, lifted):
    keys = entered("Add", pointwise._p_pre_reshape_for_parallel_math_op)
    math = [(op, shape) for op, shape in readers if op != "Relu"]
    fuse_rules.convert_rules[keys[0]]["ops"] = [math[0][0]]
    after = ["Relu"] * (len(math) < len(readers)) + ["Reshape"] + [op for op, _ in math]
    model = parallel_model(x_shape, readers)
    fused = check_rule(model, keys, None if lifted is None else after, feeds=parallel_feeds(model))
    if lifted:
        rs = next(x for x in fused.graph.node if x.op_type == "Reshape")
        assert list(const_of(fused, rs.input[1])) == lifted
        o_shape = math[0][1]
        for node, (op, shape) in zip([x for x in fused.graph.node if x is not rs], readers):
            reads_rs = rs.output[0] in node.input
            assert reads_rs == (op != "Relu" and shape == o_shape)


def test_parallel_math_rewrite_runs_at_the_first_reader_only():
    ir = IRGraph(parallel_model([8, 1, 1], [("Add", [1, 8, 4, 4]), ("Mul", [1, 8, 4, 4])]))
    assert pointwise._p_pre_reshape_for_parallel_math_op(ir, [ir.model.graph.node[1]]) == ([], [])


@pytest.mark.parametrize("a_shape,b_shape,graph_kw,form,at", [
    ([1, 8, 16, 16], [1, 1, 16, 16], {}, "Reshape", 1),
    ([1, 8, 64, 64], [1, 1, 64, 64], {}, "Conv", 1),
    ([1, 8, 64, 64], [1, 1, 64, 64], {"npu_target": "v2"}, "Reshape", 1),
    ([1, 8, 16, 16], [1, 1, 16, 16], {"qat": True}, "Conv", 1),
    ([1, 1, 64, 64], [1, 8, 1, 1], {}, "Conv", 0),
    ([1, 8, 1, 1], [1, 1, 64, 64], {}, "Reshape", 1),
    ([1, 8, 4, 4], [1, 8, 4, 4], {}, None, None),
    ([2, 1, 4, 4], [2, 8, 4, 4], {}, None, None),
])
def test_pixel_mul_reads_a_reshape_or_a_convolution(entered, a_shape, b_shape, graph_kw, form, at):
    keys = entered("Mul", pointwise._p_convert_mul_to_channel_pixel_mul)
    fused = check_rule(two_inputs("Mul", a_shape, b_shape), keys, None if form is None else [form, "Mul"], **graph_kw)
    if form:
        made, mul = fused.graph.node
        assert made.input[0] == "ab"[at] and mul.input[at] == made.output[0]
        assert made.name == ("op_2reshape" if form == "Reshape" else "op_conv")
        assert made.output[0] == ("op_reshape" if form == "Reshape" else "opwhere_conv_out")


def test_pixel_mul_convolution_declines_float64(entered):
    # onnxruntime has no float64 Conv; the Reshape form would still do
    keys = entered("Mul", pointwise._p_convert_mul_to_channel_pixel_mul)
    check_rule(two_inputs("Mul", [1, 8, 64, 64], [1, 1, 64, 64], TensorProto.DOUBLE), keys, None)


def test_pixel_mul_convolution_gets_a_free_name():
    taken = n("Relu", ["a"], ["r"], name="op_conv")
    model = make_model([taken, n("Mul", ["r", "b"], ["y"], name="op")], [("a", [1, 8, 64, 64]), ("b", [1, 1, 64, 64])],
                       [("y", None)], [])
    ir = IRGraph(model)
    rm, (conv,) = pointwise._p_convert_mul_to_channel_pixel_mul(ir, [ir.model.graph.node[1]])
    assert conv.op_type == "Conv" and conv.name not in ("op_conv", "op") and rm == []
