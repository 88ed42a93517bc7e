"""Attention masks as a Where with a huge negative constant before the softmax, fused to one
exMaskedExpNorm; checked with its reference computation against onnxruntime on the original."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model
from rule_case import check_rule, fuse, run_ort
from vexo.api.model_net import IRGraph
from vexo.api.rules import active
from vexo.base.addon_kind import exMaskedExpNorm

SCORES = [1, 2, 8, 64]
KEYS = ["fuse_where_softmax_to_exmaskedexpnorm", "fuse_where_softmax13_to_exmaskedexpnorm"]


def where_softmax(value=-1e4, const_at=1, mask_shape=(1, 1, 1, 64), axis=3, op="Softmax", opset=13,
                  extra=(), value_shape=()):
    ins = ["cond", "c", "s"] if const_at == 1 else ["cond", "s", "c"]
    kw = {} if axis is None else {"axis": axis}
    nodes = [helper.make_node("Where", ins, ["w"], name="where"),
             helper.make_node(op, ["w"], ["y"], name="sm", **kw)] + list(extra)
    outs = [("y", SCORES)] + [(o, None) for n in extra for o in n.output]
    value = np.full(value_shape, value, np.float32)
    return make_model(nodes, [("cond", list(mask_shape), TensorProto.BOOL), ("s", SCORES)], outs,
                      [init("c", value)], opset=opset)


def feeds(mask_shape=(1, 1, 1, 64)):
    rng = np.random.default_rng(5)
    return {"cond": rng.random(mask_shape) < 0.3, "s": rng.standard_normal(SCORES).astype(np.float32)}


@pytest.mark.parametrize("value,const_at,mask_value,target", [
    (-1e4, 1, 1, "v2"), (-1e9, 2, 0, "t3"), (-np.inf, 1, 1, "w2"), (-10.5, 2, 0, "f2")])
def test_where_softmax_becomes_exmaskedexpnorm(value, const_at, mask_value, target):
    model = where_softmax(value, const_at)
    ir, _ = fuse(model, KEYS, npu_target=target)
    (node,) = ir.model.graph.node
    attrs = {a.name: a.i for a in node.attribute}
    assert (node.op_type, node.name, list(node.input), list(node.output)) == ("exMaskedExpNorm", "sm", ["s", "cond"], ["y"])
    assert attrs == {"axis": 3, "mask_value": mask_value}
    f = feeds()
    (want,) = run_ort(model, f)
    (got,) = exMaskedExpNorm.exMaskedExpNorm_infer(ir, node, [f["s"], f["cond"]], None, {})
    # The original leaves exp(value) of weight on masked positions; the fused node none.
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=max(1e-6, float(np.exp(value))))


@pytest.mark.parametrize("value", [-1e4, -1e9])
def test_a_wholly_masked_row_is_uniform_as_the_suppressed_softmax(value):
    # Batch 0 masks every position, batch 1 some: each row by itself, no 0 / 0.
    x_shape, m_shape = [2, 2, 4, 16], [2, 1, 1, 16]
    nodes = [helper.make_node("Where", ["cond", "c", "s"], ["w"], name="where"),
             helper.make_node("Softmax", ["w"], ["y"], name="sm", axis=3)]
    model = make_model(nodes, [("cond", m_shape, TensorProto.BOOL), ("s", x_shape)], [("y", x_shape)],
                       [init("c", np.float32(value))])
    rng = np.random.default_rng(2)
    f = {"cond": np.zeros(m_shape, bool), "s": rng.standard_normal(x_shape).astype(np.float32)}
    f["cond"][0] = True
    f["cond"][1, ..., ::3] = True
    (want,) = run_ort(model, f)
    node = helper.make_node("exMaskedExpNorm", ["s", "cond"], ["y"], name="sm", axis=3, mask_value=1)
    ir = IRGraph(make_model([node], [("s", x_shape), ("cond", m_shape, TensorProto.BOOL)], [("y", x_shape)]))
    (got,) = exMaskedExpNorm.exMaskedExpNorm_infer(ir, node, [f["s"], f["cond"]], None, {})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("model,target", [
    (where_softmax(), "lite"),
    (where_softmax(-10.0), "v2"),                                   # the threshold is strict
    (where_softmax(value_shape=(1, 2, 1, 1)), "v2"),                        # not one element
    (where_softmax(mask_shape=(1, 1, 8, 64)), "v2"),                # mask varies off the axis
    (where_softmax(mask_shape=(1, 64)), "v2"),                      # not 4-D
    (where_softmax(axis=1, opset=12), "v2"),                        # old Softmax spans axes 1..3
], ids=["lite", "minus_ten", "two_elements", "mask_off_axis", "mask_2d", "old_softmax_spans"])
def test_where_softmax_left_alone(model, target):
    check_rule(model, KEYS, None, feeds=None if len(model.graph.input[0].type.tensor_type.shape.dim) != 4
               else feeds([d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]), npu_target=target)


def test_exsoftmax13_and_negative_axis_are_accepted():
    model = where_softmax(op="exSoftmax13", axis=-1)
    ir, _ = fuse(model, KEYS, npu_target="v2")
    (node,) = ir.model.graph.node
    assert node.op_type == "exMaskedExpNorm" and {a.name: a.i for a in node.attribute} == {"axis": 3, "mask_value": 1}


@pytest.mark.parametrize("handed_out", [False, True], ids=["second_reader", "graph_output"])
def test_where_with_a_second_reader_stays(handed_out):
    if handed_out:
        model = where_softmax()
        model.graph.output.append(helper.make_tensor_value_info("w", TensorProto.FLOAT, SCORES))
    else:
        model = where_softmax(extra=[helper.make_node("Identity", ["w"], ["z"], name="id")])
    ir = IRGraph(model, npu_target="v2")
    ir.verbose = True
    g = ir.model.graph.node
    rm, add = active._p_fuse_where_softmax_to_exmaskedexpnorm(ir, [g[0], g[1]])
    assert [n.name for n in rm] == ["sm"] and [n.op_type for n in add] == ["exMaskedExpNorm"]


# ---- exMaskedExpNorm moved to axis 1 ----

def masked_model(shape, axis, mask_value=1, name="mm"):
    mask_shape = [d if i == (axis % 4) else 1 for i, d in enumerate(shape)]
    node = helper.make_node("exMaskedExpNorm", ["x", "m"], ["y"], name=name, axis=axis, mask_value=mask_value)
    return make_model([node], [("x", list(shape)), ("m", mask_shape, TensorProto.BOOL)], [("y", list(shape))])


def run_axis_rule(model):
    ir = IRGraph(model)
    ir.verbose = True
    return ir, *active._p_convert_exmaskedexpnorm_axis_to_1(ir, [ir.model.graph.node[0]])


@pytest.mark.parametrize("shape,axis,perm", [
    ([2, 8, 64, 1], -2, [3, 2, 1, 0]),
    ([1, 8, 64, 1], 2, [0, 2, 1, 3]),
    ([2, 8, 64, 16], 2, [0, 2, 1, 3]),
    ([6, 1, 4, 5], 0, [1, 0, 2, 3]),
    ([6, 3, 4, 5], -4, [1, 0, 2, 3]),
])
def test_masked_softmax_moves_to_axis_1(shape, axis, perm):
    model = masked_model(shape, axis, mask_value=0)
    ir, rm, add = run_axis_rule(model)
    assert [n.name for n in rm] == ["mm"]
    assert [(n.op_type, n.name) for n in add] == [
        ("Transpose", "mm_pre_tp"), ("Transpose", "mm_mask_pre_tp"), ("exMaskedExpNorm", "mm_new"), ("Transpose", "mm_after_tp")]
    assert all(list(n.attribute[0].ints) == perm for n in add if n.op_type == "Transpose")
    assert {a.name: a.i for a in add[2].attribute} == {"axis": 1, "mask_value": 0} and list(add[3].output) == ["y"]
    # The chain computes what the node did.
    rng = np.random.default_rng(1)
    x = rng.standard_normal(shape).astype(np.float32)
    m = rng.random([d.dim_value for d in model.graph.input[1].type.tensor_type.shape.dim]) < 0.4
    (want,) = exMaskedExpNorm.exMaskedExpNorm_infer(ir, model.graph.node[0], [x, m], None, {})
    (t,) = exMaskedExpNorm.exMaskedExpNorm_infer(ir, add[2], [x.transpose(perm), m.transpose(perm)], None, {})
    np.testing.assert_allclose(t.transpose(perm), want, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("shape,axis", [
    ([2, 8, 64, 4], 1), ([2, 8, 64, 4], -1), ([2, 8, 64, 4], -3),
    ([6, 3, 1, 5], 0),   # no single perm brings a 1 to the front and undoes itself
])
def test_masked_softmax_axis_left_alone(shape, axis):
    assert run_axis_rule(masked_model(shape, axis))[1:] == ([], [])


def test_masked_softmax_axis_leaves_other_ranks_alone():
    # A valid model of another rank is no error: the rule only moves 4-D axes.
    node = helper.make_node("exMaskedExpNorm", ["x", "m"], ["y"], name="mm", axis=0, mask_value=1)
    model = make_model([node], [("x", [4, 8, 16]), ("m", [4, 1, 1], TensorProto.BOOL)], [("y", [4, 8, 16])])
    assert run_axis_rule(model)[1:] == ([], [])


# ---- the boolean Cast in front of the mask ----

MASK = [1, 1, 1, 64]
BOOL_KEY = ["fuse_bool_op_to_exmaskedexpnorm"]


def cast_masked(pre=(), cast_to=TensorProto.BOOL, cast_in="m", readers=1, extra=()):
    nodes = list(pre) + [helper.make_node("Cast", [cast_in], ["b"], name="cast", to=cast_to)]
    for k in range(readers):
        nodes.append(helper.make_node("exMaskedExpNorm", ["s", "b"], [f"y{k}"], name=f"mm{k}", axis=3, mask_value=0))
    nodes += list(extra)
    outs = [(f"y{k}", SCORES) for k in range(readers)] + [(o, None) for n in extra for o in n.output]
    return make_model(nodes, [("s", SCORES), ("m", MASK)], outs)


def warnings_of(logs):
    return [t for level, t in logs if level == "WARNING"]


@pytest.mark.parametrize("readers", [1, 2])
def test_bool_cast_from_a_model_input_is_removed_at_level_3(readers, logs):
    ir, _ = fuse(cast_masked(readers=readers), BOOL_KEY)
    assert [n.op_type for n in ir.model.graph.node] == ["exMaskedExpNorm"] * readers
    assert all(list(n.input) == ["s", "m"] for n in ir.model.graph.node)
    (w,) = warnings_of(logs)
    assert ("Cast op [cast] input value is unchange from model source input. This op will be removed for inference "
            "speedup, but the input ['m'] should be feed as [0., 0., 1. ...], instead of float value not equal to 0/1."
            "\nTo disable this optimization, please set 'optimization_level = 2' in 'vexo.config'") in w


def test_bool_cast_behind_layout_nodes_is_removed_and_names_the_input(logs):
    pre = [helper.make_node("Unsqueeze", ["m0", "ax"], ["u"], name="unsq"),
           helper.make_node("Transpose", ["u"], ["m"], name="tp", perm=[0, 1, 2, 3])]
    model = cast_masked(pre)
    model.graph.input[1].CopyFrom(helper.make_tensor_value_info("m0", TensorProto.FLOAT, [1, 1, 64]))
    model.graph.initializer.append(init("ax", np.array([0], np.int64)))
    ir, _ = fuse(model, BOOL_KEY)
    assert "Cast" not in [n.op_type for n in ir.model.graph.node]
    (w,) = warnings_of(logs)
    assert "the input ['m0'] should be feed" in w


def test_bool_cast_below_level_3_gets_a_cast_back(logs):
    ir, _ = fuse(cast_masked(readers=2), BOOL_KEY, opt_level=2)
    g = ir.model.graph.node
    casts = [n for n in g if n.op_type == "Cast"]
    assert [c.attribute[0].i for c in casts] == [TensorProto.BOOL, TensorProto.FLOAT]
    assert all(n.input[1] == casts[1].output[0] for n in g if n.op_type == "exMaskedExpNorm")
    assert warnings_of(logs) == []


@pytest.mark.parametrize("model", [
    cast_masked(cast_to=TensorProto.FLOAT),
    cast_masked(extra=[helper.make_node("Not", ["b"], ["z"], name="not")]),
    cast_masked(pre=[helper.make_node("Relu", ["m0"], ["m"], name="relu")]),   # computed: no model input reached
], ids=["float_cast", "other_reader", "computed_mask"])
def test_bool_cast_left_alone(model, logs):
    if model.graph.node[0].op_type == "Relu":
        model.graph.input[1].name = "m0"
    ir, _ = fuse(model, BOOL_KEY)
    assert sorted(str(n) for n in ir.model.graph.node) == sorted(str(n) for n in model.graph.node)
    assert warnings_of(logs) == []


def test_bool_cast_below_many_residual_blocks_is_left_alone_at_once(logs):
    # the walk above the Cast must end at the first computing node: each residual block
    # doubles the paths to the model input, 2**40 of them here
    pre, t = [], "m0"
    for i in range(40):
        pre += [helper.make_node("Relu", [t], [f"r{i}"], name=f"r{i}"),
                helper.make_node("Add", [t, f"r{i}"], [f"a{i}"], name=f"a{i}")]
        t = f"a{i}"
    model = cast_masked(pre, cast_in=t)
    model.graph.input[1].name = "m0"
    ir, _ = fuse(model, BOOL_KEY)
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]
    assert warnings_of(logs) == []


# ---- a mask built by a one-element convolution ----

CONV_KEYS = ["fuse_conv_add_to_where_for_softmax", "fuse_conv_add_to_where_for_exsoftmax13",
             "fuse_conv_add_to_where_for_transpose_softmax", "fuse_conv_add_to_where_for_transpose_exsoftmax13"]


def conv_mask(w=1e4, b=-1e4, conv_first=False, transpose=False, opset=13, axis=3, **conv_kw):
    conv = helper.make_node("Conv", ["m", "w", "b"], ["c"], name="conv", kernel_shape=[1, 1], **conv_kw)
    add = helper.make_node("Add", ["c", "s"] if conv_first else ["s", "c"], ["a"], name="add")
    nodes = [conv, add]
    src = "a"
    if transpose:
        nodes.append(helper.make_node("Transpose", ["a"], ["t"], name="tp", perm=[0, 1, 3, 2]))
        src = "t"
    nodes.append(helper.make_node("Softmax", [src], ["y"], name="sm", axis=axis))
    out = [1, 2, 64, 8] if transpose else SCORES
    return make_model(nodes, [("s", SCORES), ("m", MASK)], [("y", out)],
                      [init("w", np.full([1, 1, 1, 1], w, np.float32)), init("b", np.full([1], b, np.float32))], opset=opset)


def mask_feeds():
    rng = np.random.default_rng(7)
    return {"s": rng.standard_normal(SCORES).astype(np.float32), "m": (rng.random(MASK) < 0.7).astype(np.float32)}


@pytest.mark.parametrize("kw", [dict(), dict(conv_first=True), dict(b=1e4), dict(transpose=True, axis=2)],
                         ids=["conv_on_input_1", "conv_on_input_0", "positive_bias", "transposed"])
def test_conv_mask_becomes_where(kw, logs):
    model = conv_mask(**kw)
    if kw.get("b", -1e4) > 0:   # w·m + |w| is not a mask: only the rule's view of it is checked
        ir, _ = fuse(model, CONV_KEYS)
        assert "Where" in [n.op_type for n in ir.model.graph.node]
        return
    after = ["Transpose", "Cast", "Transpose", "Where", "Softmax"] if kw.get("transpose") else ["Cast", "Where", "Softmax"]
    fused = check_rule(model, CONV_KEYS, after, feeds=mask_feeds())
    where = next(n for n in fused.graph.node if n.op_type == "Where")
    assert where.input[1] in ("s", "s_tp") or where.input[1].startswith("t")
    (w,) = [t for level, t in logs if level == "WARNING"][:1]
    assert ("Conv op [conv] is used to suppress softmax output. Convert it to exmaskedexpnorm op for inference speedup."
            "\nTo disable this optimization, please set 'optimization_level = 2' in 'vexo.config'") in w


def test_conv_mask_goes_on_to_the_masked_softmax(logs):
    model = conv_mask()
    ir, _ = fuse(model, CONV_KEYS + KEYS, npu_target="v2")
    (node,) = [n for n in ir.model.graph.node if n.op_type != "Cast"]
    assert node.op_type == "exMaskedExpNorm" and {a.name: a.i for a in node.attribute}["mask_value"] == 0
    f = mask_feeds()
    (want,) = run_ort(model, f)
    (got,) = exMaskedExpNorm.exMaskedExpNorm_infer(ir, node, [f["s"], f["m"].astype(bool)], None, {})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("model,graph_kw", [
    (conv_mask(), dict(opt_level=2)),
    (conv_mask(w=10, b=-10), {}),               # -10 is not below the threshold
    (conv_mask(w=-1e4, b=1e4), {}),             # the weight must be the large positive one
    (conv_mask(opset=12, axis=2), {}),          # the old Softmax spans axis 3 as well
    # Padding and a stride that cancel out in the shape still move the mask along W.
    (conv_mask(pads=[0, 32, 0, 32], strides=[1, 2]), {}),
], ids=["level_2", "ten", "negative_weight", "old_softmax_spans", "padded_strided_conv"])
def test_conv_mask_left_alone(model, graph_kw, logs):
    check_rule(model, CONV_KEYS, None, feeds=mask_feeds(), **graph_kw)
    assert [t for level, t in logs if level == "WARNING"] == []


@pytest.mark.parametrize("perm", [None, [0, 2, 1, 3]], ids=["default_perm", "perm"])
def test_conv_mask_with_a_transpose_fires_on_every_shape_set(perm, logs):
    # Under two sets every set runs the rule; the Transpose it copies onto the new mask reads
    # a tensor it has just made, and a default perm over unit axes has several equivalents.
    sets = [[1, 1, 3, 1], [1, 1, 4, 1]]
    kw = {} if perm is None else {"perm": perm}
    nodes = [helper.make_node("Conv", ["m", "w", "b"], ["c"], name="conv", kernel_shape=[1, 1]),
             helper.make_node("Add", ["s", "c"], ["a"], name="add"),
             helper.make_node("Transpose", ["a"], ["t"], name="tp", **kw),
             helper.make_node("Softmax", ["t"], ["y"], name="sm", axis=-1)]
    model = make_model(nodes, [("s", [1, 1, "n", 1]), ("m", [1, 1, "n", 1])], [("y", None)],
                       [init("w", np.full([1, 1, 1, 1], 1e4, np.float32)), init("b", np.full([1], -1e4, np.float32))])
    ir, _ = fuse(model, CONV_KEYS, dynamic_shapes={"s": sets, "m": sets}, dynamic_diff={})
    assert [n.op_type for n in ir.model.graph.node].count("Where") == 1
    rng = np.random.default_rng(3)
    for shape in sets:
        f = {"s": rng.standard_normal(shape).astype(np.float32), "m": (rng.random(shape) < 0.6).astype(np.float32)}
        for r, g in zip(run_ort(model, f), run_ort(ir.model, f)):
            np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("axis", [4, -5, 2 ** 31 - 1, -2 ** 31, 2 ** 40])
@pytest.mark.parametrize("build", [
    lambda axis: where_softmax(axis=axis, mask_shape=(1, 1, 1, 1)),
    lambda axis: where_softmax(axis=axis, mask_shape=(1, 1, 1, 1), opset=12),
    lambda axis: conv_mask(axis=axis, opset=12),
    lambda axis: conv_mask(axis=axis, transpose=True, opset=12),
], ids=["where", "where_old_softmax", "conv", "conv_transposed"])
def test_a_softmax_axis_outside_the_rank_is_left_alone(build, axis, logs):
    # The axis indexed the shape before anything checked it: past the rank it read memory
    # outside it (the process died with -2**31).
    model = build(axis)
    ir, _ = fuse(model, KEYS + CONV_KEYS, npu_target="v2")
    assert [n.op_type for n in ir.model.graph.node] == [n.op_type for n in model.graph.node]
