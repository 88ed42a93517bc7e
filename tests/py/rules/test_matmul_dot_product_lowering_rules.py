"""exDotProduct lowered to a 1x1 Conv, to tiles of at most 8192 channels, to a Mul, with its
broadcast batch moved into the width; GatherElements as an Einsum. The original runs in the
reference session (which computes exDotProduct), the lowered one in onnxruntime where it
holds standard operators only."""
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds
from rule_case import check_rule, fuse, op_types, run_ort
from test_matmul_einsum_rules import check_standard_nodes
from vexo.api.model_net import IRGraph
from vexo.api.session import Session

RNG = np.random.default_rng(3)
CONV = "convert_exdotproduct_to_conv"
TILE = "p_tiling_exdotproduct_channel"
MUL = "convert_exdotproduct_to_mul"
B2W = "exdotproduct_bcast_batch2width"
GE = "gatherelements_to_conv"


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def consts(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def dot_model(a, b, c=None, a_const=False, b_const=False, c_const=True, c_type=None, opset=13, extra=()):
    ins, inits, inputs = ["a", "b"], [], []
    for name, shape, const in (("a", a, a_const), ("b", b, b_const)):
        (inits.append(init(name, rand(*shape))) if const else inputs.append((name, list(shape))))
    if c is not None:
        ins.append("c")
        (inits.append(init("c", rand(*c))) if c_const else inputs.append(("c", list(c))))
    kw = {} if c_type is None else {"c_type": c_type}
    nodes = [helper.make_node("exDotProduct", ins, ["y"], name="dp", **kw)] + list(extra)
    outputs = [("y", None)] + [(n.output[0], None) for n in extra]
    return make_model(nodes, inputs, outputs, inits, opset=opset)


def lower(model, keys, quant_tab=None, ort=True):
    """The lowered model, its outputs equal to the original's within float32 tolerance."""
    feeds = random_feeds(model)
    ref = Session(IRGraph(model)).run(feeds)
    ir, _ = fuse(model, keys, quant_tab=quant_tab)
    got = run_ort(ir.model, feeds) if ort else Session(ir).run(feeds)
    for r, g in zip(ref, got):
        assert r.shape == g.shape
        np.testing.assert_allclose(g, r, rtol=1e-4, atol=1e-4)
    assert [o.name for o in ir.model.graph.output] == [o.name for o in model.graph.output]
    return ir.model


@pytest.mark.parametrize("c,c_const,c_type,ops,bias", [
    (None, True, None, ["Conv"], False),
    ((1,), True, "add", ["Conv"], True),
    ((), True, None, ["Conv"], True),
    ((1, 32, 1, 1), True, "add", ["Conv"], True),
    ((100,), True, "add", ["Conv", "Add"], False),
    ((1, 32, 1, 100), True, "add", ["Conv", "Add"], False),
    ((1, 32, 1, 100), False, "add", ["Conv", "Add"], False),
    ((1, 32, 1, 1), True, "mul", ["Conv", "Mul"], False),
    ((1, 32, 1, 100), False, "mul", ["Conv", "Mul"], False),
])
def test_constant_weight_becomes_1x1_conv(c, c_const, c_type, ops, bias):
    model = dot_model((1, 64, 1, 32), (1, 64, 1, 100), c, a_const=True, c_const=c_const, c_type=c_type)
    fused = lower(model, [CONV])
    assert op_types(fused) == ops
    conv = fused.graph.node[0]
    assert conv.name == "dp" and len(conv.input) == (3 if bias else 2)
    w = consts(fused)[conv.input[1]]
    np.testing.assert_array_equal(w, consts(model)["a"].transpose(3, 1, 0, 2))
    if bias:
        assert consts(fused)[conv.input[2]].shape == (32,)
    elif c is not None and c_const:
        np.testing.assert_array_equal(consts(fused)["c"], consts(model)["c"])


def test_conv_keeps_a_weight_another_product_reads():
    other = helper.make_node("exDotProduct", ["a", "b2"], ["y2"], name="dp2")
    model = dot_model((1, 8, 1, 4), (1, 8, 1, 6), a_const=True, extra=[other])
    model.graph.input.append(helper.make_tensor_value_info("b2", onnx.TensorProto.FLOAT, [1, 8, 1, 3]))
    ir, _ = fuse(model, [CONV])
    assert op_types(ir.model) == ["Conv", "Conv"]
    feeds = random_feeds(model)
    for r, g in zip(Session(IRGraph(model)).run(feeds), run_ort(ir.model, feeds)):
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)


def float64_dot():
    # onnxruntime has no float64 Conv: the lowered model would not run
    nodes = [helper.make_node("exDotProduct", ["a", "b"], ["y"], name="dp")]
    return make_model(nodes, [("b", [1, 8, 1, 6], onnx.TensorProto.DOUBLE)], [("y", None)],
                      [init("a", RNG.standard_normal((1, 8, 1, 4)))])


@pytest.mark.parametrize("make", [lambda: dot_model((1, 8, 1, 4), (1, 8, 1, 6)),
                                  lambda: dot_model((2, 8, 1, 4), (2, 8, 1, 6), a_const=True), float64_dot])
def test_conv_declines(make):
    model = make()
    ir, _ = fuse(model, [CONV])
    assert op_types(ir.model) == ["exDotProduct"]
    for name, value in consts(model).items():
        np.testing.assert_array_equal(consts(ir.model)[name], value)


@pytest.mark.parametrize("k,widths", [(8193, [8192, 1]), (16384, [8192, 8192]), (20000, [8192, 8192, 3616])])
@pytest.mark.parametrize("opset", [12, 13, 18])
def test_tiling_above_8192_channels(k, widths, opset):
    model = dot_model((1, k, 1, 3), (1, k, 1, 5), opset=opset)
    fused = lower(model, [TILE], ort=False)
    tiles = [n for n in fused.graph.node if n.op_type == "exDotProduct"]
    assert len(tiles) == len(widths) and op_types(fused).count("Add") == len(widths) - 1
    assert op_types(fused).count("Split") == 2
    check_standard_nodes(fused, opset)


@pytest.mark.parametrize("c_type,with_c", [("mul", [True, True, True]), ("add", [True, False, False]),
                                           (None, [True, False, False])])
def test_tiling_epilogue_and_constant_tiles(c_type, with_c):
    model = dot_model((1, 20000, 1, 3), (1, 20000, 1, 5), c=(1, 3, 1, 5), a_const=True, c_type=c_type)
    fused = lower(model, [TILE], ort=False)
    tiles = [n for n in fused.graph.node if n.op_type == "exDotProduct"]
    assert [len(n.input) == 3 for n in tiles] == with_c
    assert [consts(fused)[n.input[0]].shape[1] for n in tiles] == [8192, 8192, 3616]
    assert op_types(fused).count("Split") == 1


def test_tiling_declines_at_8192_and_for_a_quantised_input():
    ir, _ = fuse(dot_model((1, 8192, 1, 3), (1, 8192, 1, 5)), [TILE])
    assert op_types(ir.model) == ["exDotProduct"]
    # a third axis above 1 joins the product's batch, which tiles of axis 1 would regroup
    ir, _ = fuse(dot_model((1, 8200, 2, 3), (1, 8200, 1, 5)), [TILE])
    assert op_types(ir.model) == ["exDotProduct"]
    # an epilogue the operator does not know stays the node's error, not a dropped operand
    ir, _ = fuse(dot_model((1, 8200, 1, 3), (1, 8200, 1, 5), c=(1, 3, 1, 5), c_type="sub"), [TILE])
    assert op_types(ir.model) == ["exDotProduct"]
    ir, _ = fuse(dot_model((1, 20000, 1, 3), (1, 20000, 1, 5)), [TILE], quant_tab={"a": dict(name="a", dtype="int8", qtype="int8", qmethod="", min=[0.0], max=[1.0],
                                                    scale=[0.1], zero_point=[0])})
    assert op_types(ir.model) == ["exDotProduct"]


@pytest.mark.parametrize("kw,ops", [
    (dict(a=(1, 1, 1, 8), b=(1, 1, 1, 100), a_const=True), ["Mul"]),
    (dict(a=(3, 1, 1, 8), b=(1, 1, 1, 100), a_const=True), ["Mul"]),
    (dict(a=(2, 1, 1, 8), b=(2, 1, 1, 100)), ["Reshape", "Mul"]),
    (dict(a=(2, 1, 1, 8), b=(2, 1, 1, 100), c=(1, 8, 1, 1), c_type="add"), ["Reshape", "Mul", "Add"]),
    (dict(a=(1, 1, 1, 8), b=(1, 1, 1, 100), c=(1, 8, 1, 100), a_const=True, c_type="mul"), ["Mul", "Mul"]),
])
def test_unit_inner_dimension_becomes_mul(kw, ops):
    fused = lower(dot_model(**kw), [MUL])
    assert op_types(fused) == ops
    ir, _ = fuse(dot_model((1, 2, 1, 8), (1, 2, 1, 100)), [MUL])
    assert op_types(ir.model) == ["exDotProduct"]


def tr(name, inp, out, perm):
    return helper.make_node("Transpose", [inp], [out], name=name, perm=perm)


def test_batch_into_width_input_side():
    # constant batched input 0, with a constant and with a computed epilogue
    fused = lower(dot_model((4, 64, 1, 1), (1, 64, 1, 100), a_const=True), [B2W], ort=False)
    assert op_types(fused) == ["exDotProduct", "Transpose"]
    assert consts(fused)[fused.graph.node[0].input[0]].shape == (1, 64, 1, 4)
    fused = lower(dot_model((4, 64, 1, 1), (1, 64, 1, 100), c=(4, 1, 1, 100), a_const=True, c_type="add"), [B2W],
                  ort=False)
    assert consts(fused)["c"].shape == (1, 4, 1, 100)
    fused = lower(dot_model((4, 64, 1, 1), (1, 64, 1, 100), c=(4, 1, 1, 100), c_const=False, a_const=True,
                            c_type="mul"), [B2W], ort=False)
    assert sorted(op_types(fused)) == ["Transpose", "Transpose", "exDotProduct"]
    # batched input 1
    fused = lower(dot_model((1, 64, 1, 8), (4, 64, 1, 1), b_const=True), [B2W], ort=False)
    assert consts(fused)[fused.graph.node[0].input[1]].shape == (1, 64, 1, 4)
    # a Transpose in front that did the reverse move is absorbed
    nodes = [tr("t", "x", "a", [3, 1, 2, 0]), helper.make_node("exDotProduct", ["a", "b"], ["y"], name="dp")]
    model = make_model(nodes, [("x", [1, 64, 1, 4]), ("b", [1, 64, 1, 100])], [("y", None)])
    fused = lower(model, [B2W], ort=False)
    assert op_types(fused) == ["exDotProduct", "Transpose"] and fused.graph.node[0].input[0] == "x"


def test_batch_into_width_output_side():
    nodes = [helper.make_node("exDotProduct", ["a", "b"], ["p"], name="dp"), tr("t", "p", "y", [2, 0, 1, 3])]
    model = make_model(nodes, [("a", [4, 64, 1, 1]), ("b", [1, 64, 1, 100])], [("y", None)])
    fused = lower(model, [B2W], ort=False)
    assert sorted(op_types(fused)) == ["Transpose", "exDotProduct"]
    assert [n.attribute[0].ints for n in fused.graph.node if n.op_type == "Transpose"] == [[3, 1, 2, 0]]


@pytest.mark.parametrize("make", [
    # the Transpose in front has another reader: it must stay, so the output side is tried
    lambda: make_model([tr("t", "x", "a", [3, 1, 2, 0]), helper.make_node("exDotProduct", ["a", "b"], ["y"], name="dp"),
                        helper.make_node("Relu", ["a"], ["r"], name="r")],
                       [("x", [1, 64, 1, 4]), ("b", [1, 64, 1, 100])], [("y", None), ("r", None)]),
    # ... or is read by the node as its epilogue operand too
    lambda: make_model([tr("t", "x", "a", [3, 1, 2, 0]),
                        helper.make_node("exDotProduct", ["a", "b", "a"], ["y"], name="dp", c_type="add")],
                       [("x", [1, 1, 1, 4]), ("b", [1, 1, 1, 5])], [("y", None)]),
    # the product is a graph output too
    lambda: make_model([helper.make_node("exDotProduct", ["a", "b"], ["p"], name="dp"), tr("t", "p", "y", [1, 0, 2, 3])],
                       [("a", [4, 64, 1, 1]), ("b", [1, 64, 1, 100])], [("y", None), ("p", None)]),
    # input 1 batched with N above 1: the exchanged product is another tensor
    lambda: make_model([helper.make_node("exDotProduct", ["a", "b"], ["p"], name="dp"), tr("t", "p", "y", [1, 0, 2, 3])],
                       [("a", [1, 64, 1, 8]), ("b", [4, 64, 1, 1])], [("y", None)]),
    lambda: dot_model((4, 64, 1, 2), (1, 64, 1, 100), a_const=True),
    lambda: dot_model((4, 64, 1, 1), (4, 64, 1, 100), a_const=True),
    # a computed epilogue of fewer than four axes: the output's permutation does not fit it
    lambda: dot_model((4, 64, 1, 1), (1, 64, 1, 100), c=(1, 100), c_const=False, a_const=True, c_type="add"),
    lambda: dot_model((4, 64, 1, 1), (1, 64, 1, 100), c=(100,), c_const=False, a_const=True, c_type="mul"),
    # a third axis above 1 joins the product's batch
    lambda: dot_model((4, 6, 3, 1), (1, 6, 1, 5), a_const=True),
])
def test_batch_into_width_declines(make):
    model = make()
    ir, _ = fuse(model, [B2W])
    assert sorted(str(n) for n in ir.model.graph.node) == sorted(str(n) for n in model.graph.node)


@pytest.mark.parametrize("axis", [0, 1, 2, -1, -2])
def test_gather_elements_with_constant_indices(axis):
    data_shape = [2, 3, 4]
    ax = axis % 3
    idx_shape = list(data_shape)
    idx_shape[ax] = 5
    n = data_shape[ax]
    indices = RNG.integers(-n, n, size=idx_shape).astype(np.int64)
    node = helper.make_node("GatherElements", ["x", "i"], ["y"], name="ge", axis=axis)
    model = make_model([node], [("x", data_shape)], [("y", idx_shape)], [init("i", indices)])
    fused = check_rule(model, [GE], ["Einsum"])
    assert fused.graph.node[0].name == "ge_2einsum"
    onnx.checker.check_model(fused)
    # and on through the two-input lowering
    ir, _ = fuse(model, [GE, "convert_2in_einsum_to_exdotproduct"])
    assert "Einsum" not in op_types(ir.model)
    feeds = random_feeds(model)
    np.testing.assert_allclose(Session(ir).run(feeds)[0], run_ort(model, feeds)[0], rtol=1e-5, atol=1e-5)


def test_gather_elements_declines_and_refuses_bad_indices():
    node = helper.make_node("GatherElements", ["x", "i"], ["y"], name="ge", axis=1)
    model = make_model([node], [("x", [2, 3, 4])], [("y", [1, 5, 4])], [init("i", np.zeros((1, 5, 4), np.int64))])
    check_rule(model, [GE], None)
    model = make_model([node], [("x", [2, 3, 4]), ("i", [2, 5, 4], onnx.TensorProto.INT64)], [("y", [2, 5, 4])])
    check_rule(model, [GE], None, feeds={"x": rand(2, 3, 4), "i": np.zeros((2, 5, 4), np.int64)})
    bad = np.full((2, 5, 4), 3, np.int64)
    model = make_model([node], [("x", [2, 3, 4])], [("y", [2, 5, 4])], [init("i", bad)])
    with pytest.raises(Exception, match="outside"):
        fuse(model, [GE])
    # 4096 indices along an axis of 2^30: the one-hot constant would hold 2^42 values
    node0 = helper.make_node("GatherElements", ["x", "i"], ["y"], name="ge", axis=0)
    model = make_model([node0], [("x", [2**30])], [("y", [4096])], [init("i", np.arange(4096, dtype=np.int64))])
    # (no feeds: 2^30 random floats would take gigabytes and are never run)
    check_rule(model, [GE], None, feeds={}, same_outputs=False)


@pytest.mark.parametrize("c", [np.inf, -np.inf, np.nan, 2.0])
@pytest.mark.parametrize("key", [GE, "convert_cumsum_to_einsum"])
def test_data_moving_einsum_declines_where_a_non_finite_constant_reaches_the_data(key, c):
    # x + c, then a Reshape (whose integer shape is not followed) and a Neg before the
    # gather or running sum: the 0/1 weight would make NaN of every infinity it multiplies by 0.
    op = (helper.make_node("GatherElements", ["n", "i"], ["y"], name="ge", axis=1) if key == GE else
          helper.make_node("CumSum", ["n", "axis"], ["y"], name="cs"))
    nodes = [helper.make_node("Add", ["x", "c"], ["s"], name="add"),
             helper.make_node("Reshape", ["s", "shape"], ["r"], name="rs"),
             helper.make_node("Neg", ["r"], ["n"], name="neg"), op]
    inits = [init("c", np.full((1, 1), c, np.float32)), init("shape", np.array([2, 5], np.int64)),
             init("i", np.array([[4, 0, 1], [3, 3, -1]], np.int64)), init("axis", np.array(1, np.int64))]
    model = make_model(nodes, [("x", [2, 5])], [("y", [2, 3] if key == GE else [2, 5])], inits)
    check_rule(model, [key], ["Add", "Reshape", "Neg", "Einsum"] if np.isfinite(c) else None)


@pytest.mark.parametrize("key,a,b,c_const", [(CONV, (1, 8, 1, 4), (1, 8, 1, 6), True), (CONV, (1, 8, 1, 4), (1, 8, 1, 6), False),
                                              (MUL, (1, 1, 1, 4), (1, 1, 1, 6), True)])
def test_lowerings_decline_an_epilogue_that_widens_the_product(key, a, b, c_const):
    # C of five axes makes the output five-axis, as the output declares: the product itself
    # has four, so a bias or an epilogue laid out for four does not give it.
    model = dot_model(a, b, (1, 1, 1, 1, 1), a_const=True, c_const=c_const, c_type="add")
    y = model.graph.output[0]
    y.type.tensor_type.shape.CopyFrom(helper.make_tensor_type_proto(1, [1, 1, a[3], 1, b[3]]).tensor_type.shape)
    ir, _ = fuse(model, [key])
    assert op_types(ir.model) == ["exDotProduct"]
