"""Attention blocks fused into exDotAttend: as exporters write them with MatMul and Softmax,
in the exDotProduct form the MatMul conversion leaves, and a scale Mul in front of the fused
node folded into its `scale`. The reference session computes the extended operators."""
import math

import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds
from rule_case import fuse, nodes_text, op_types
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph
from vexo.api.session import Session

RNG = np.random.default_rng(7)
SDPA = "fuse_matmul_softmax_matmul_to_sdpa"
DOT_SDPA = "fuse_exdotproduct_add_mul_exsoftmax13_exdotproduct_to_sdpa"
MUL_SDPA = "fuse_mul_into_sdpa"
CONVERT = "convert_matmul_to_exdotproduct"


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def run(model, feeds):
    return Session(IRGraph(model)).run(feeds)


def fused(model, keys, target="v2", fires=True, **graph_kw):
    """The model after `keys`; equal outputs within 1e-5 when they fire, else unchanged."""
    feeds = random_feeds(model)
    ir, _ = fuse(model, keys, npu_target=target, **graph_kw)
    if not fires:
        assert nodes_text(ir.model) == nodes_text(model)
        return ir.model
    ref, got = run(model, feeds), Session(ir).run(feeds)
    for r, g in zip(ref, got):
        assert r.shape == g.shape
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)
    return ir.model


def attention_model(a=1, heads=4, n=6, m=5, d=8, c=8, scale="mul", mask=None, mask_first=False,
                    mask_const=True, softmax="Softmax", opset=13, q_shape=None):
    """q [a, h, n, d] · kᵀ, scaled by a Mul of 0.125 or a Div by √d, masked, softmax, · v."""
    q_shape = q_shape or [a, heads, n, d]
    inputs = [("q", q_shape), ("k", [a, heads, m, d]), ("v", [a, heads, m, c])]
    inits = []
    nodes = [helper.make_node("Transpose", ["k"], ["kt"], perm=[0, 1, 3, 2], name="k_t"),
             helper.make_node("MatMul", ["q", "kt"], ["s0"], name="qk")]
    cur = "s0"

    def scale_node(src):
        if scale == "mul":
            inits.append(init("sc", np.array([0.125], np.float32)))
            return helper.make_node("Mul", [src, "sc"], ["scaled"], name="scale")
        if scale == "mul4d":
            inits.append(init("sc", np.full((1, 1, 1, 1), 0.125, np.float32)))
            return helper.make_node("Mul", [src, "sc"], ["scaled"], name="scale")
        if scale == "two":
            inits.append(init("sc", np.array([0.5], np.float32)))
            nodes.append(helper.make_node("Mul", [src, "sc"], ["t1"], name="scale1"))
            return helper.make_node("Div", ["t1", "sc"], ["scaled"], name="scale2")
        if scale == "div":
            inits.append(init("sc", np.array(math.sqrt(d), np.float32)))
            return helper.make_node("Div", [src, "sc"], ["scaled"], name="scale")
        if scale == "computed":
            inputs.append(("sc", [1]))
            return helper.make_node("Mul", [src, "sc"], ["scaled"], name="scale")
        raise AssertionError(scale)

    def mask_node(src):
        if mask_const:
            inits.append(init("mask", rand(*mask)))
        else:
            inputs.append(("mask", list(mask)))
        return helper.make_node("Add", ["mask", src], ["masked"], name="add")

    order = ([mask_node, scale_node] if mask_first else [scale_node, mask_node])
    for make in order:
        if make is mask_node and mask is None or make is scale_node and scale is None:
            continue
        node = make(cur)
        nodes.append(node)
        cur = node.output[0]
    attrs = {"axis": -1} if softmax == "Softmax" and opset >= 13 else {}
    # The block's output is no model output: a reader follows, as in a transformer layer.
    nodes += [helper.make_node(softmax, [cur], ["p"], name="softmax", **attrs),
              helper.make_node("MatMul", ["p", "v"], ["y"], name="pv"),
              helper.make_node("Relu", ["y"], ["out"], name="after")]
    return make_model(nodes, inputs, [("out", None)], inits, opset=opset)


def sdpa_of(model):
    (node,) = [n for n in model.graph.node if n.op_type == "exDotAttend"]
    return node, {a.name: helper.get_attribute_value(a) for a in node.attribute}


@pytest.mark.parametrize("kw,scale", [
    (dict(), 0.125),
    (dict(heads=1, scale="div"), 1 / math.sqrt(8)),
    (dict(scale=None), 1.0),
    (dict(mask=(6, 5)), 0.125),
    (dict(mask=(6, 5), mask_first=True), 0.125),                     # the mask scaled with the scores
    (dict(mask=(1, 1, 1, 5), mask_const=False, scale="div"), 1 / math.sqrt(8)),
    (dict(a=2, mask=(2, 1, 1, 5), mask_const=False, mask_first=True), 0.125),  # Expand to the heads
    (dict(a=2, mask=(2, 1, 1, 5), mask_first=True, scale="div"), 1 / math.sqrt(8)),
    (dict(a=2, mask=(4, 6, 5), mask_const=False, mask_first=True, scale="div"), 1 / math.sqrt(8)),
    (dict(mask=(6, 5), mask_const=False), 0.125),
    # a factor of more axes than the mask it scales leaves the mask its own rank
    (dict(mask=(6, 5), mask_const=False, mask_first=True, scale="mul4d"), 0.125),
    (dict(softmax="exSoftmax13"), 0.125),
])
def test_attention_block_becomes_one_exdotattend(kw, scale):
    model = fused(attention_model(**kw), [SDPA])
    node, attrs = sdpa_of(model)
    assert node.name == "pv_2sdpa"
    assert attrs["scale"] == pytest.approx(scale, rel=1e-6)
    assert len(node.input) == (4 if "mask" in kw else 3)
    assert not {"MatMul", "Softmax", "Div"} & set(op_types(model))


@pytest.mark.parametrize("kw,target", [
    (dict(), "lite"),
    (dict(), "w2"),
    (dict(scale="two"), "v2"),
    (dict(scale="computed"), "v2"),
    (dict(d=9000, n=2, m=2, heads=1, c=2), "v2"),
    (dict(q_shape=[4, 6, 8]), "v2"),                # a 3-D query
    (dict(opset=12), "v2"),                         # softmax on axis 1 by default
    (dict(a=1, mask=(2, 4, 6, 5)), "v2"),           # the mask would widen the scores
])
def test_attention_block_left_alone(kw, target):
    fused(attention_model(**kw), [SDPA], target=target, fires=False)


def test_attention_block_with_a_second_reader_is_left_alone():
    model = attention_model()
    model.graph.output.append(helper.make_tensor_value_info("p", 1, None))
    fused(model, [SDPA], fires=False)
    model = attention_model()
    model.graph.output.append(helper.make_tensor_value_info("y", 1, None))
    fused(model, [SDPA], fires=False)



@pytest.mark.parametrize("batches", [(2, 1), (1, 2)], ids=["batch-2-first", "batch-1-first"])
def test_a_mask_of_the_batch_fuses_under_sets_whose_batch_differs(batches):
    # A [batch, 1, 1, m] mask needs widening to the heads at batch 2, not at batch 1: the
    # sets' runs took two forms, the firing was undone, and the mask (-10000 where padded)
    # went to int8 beside the scores it hides, wiping them out.
    from rule_fuzz import oracle
    model = attention_model(a=batches[0], mask=(batches[0], 1, 1, 5), mask_const=False, mask_first=True)
    sets = {"q": [[b, 4, 6, 8] for b in batches], "k": [[b, 4, 5, 8] for b in batches],
            "v": [[b, 4, 5, 8] for b in batches], "mask": [[b, 1, 1, 5] for b in batches]}
    ir, _ = fuse(model, [SDPA], npu_target="v2", dynamic_shapes=sets, dynamic_diff={})
    assert "exDotAttend" in op_types(ir.model)
    diff, shapes = dict(ir.dynamic_diff or {}), dict(ir.dynamic_shapes or {})
    for k in range(len(batches)):
        feeds = {n: rand(*s[k]) for n, s in sets.items()}
        per_set = oracle.per_set_model(ir.model, diff, shapes, sets, k)
        for r, g in zip(run(model, feeds), Session(IRGraph(per_set)).run(feeds)):
            assert r.shape == g.shape
            np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)

# ---- the exDotProduct form

def dot_attention_model(scale=0.125, mask=None, mul_epilogue=None, middle_tp=False, out_epilogue=None,
                        b=4, n=6, m=5, d=8, c=8):
    """k4 [b, d, 1, m], q4 [b, d, 1, n] -> exDotProduct -> scale -> exSoftmax13 -> · v."""
    inputs = [("k4", [b, d, 1, m]), ("q4", [b, d, 1, n]), ("vt", [b, m, 1, c])]
    inits = []
    first_in, attrs = (["q4", "k4"], {}) if middle_tp else (["k4", "q4"], {})
    score_shape = [b, n, 1, m] if middle_tp else [b, m, 1, n]
    if mask is not None:
        (inputs.append(("mask", score_shape)) if mask == "computed" else inits.append(init("mask", rand(*score_shape))))
        first_in.append("mask")
        attrs["c_type"] = "add"
    elif mul_epilogue is not None:
        inits.append(init("e", np.array([mul_epilogue], np.float32)))
        first_in.append("e")
        attrs["c_type"] = "mul"
    nodes = [helper.make_node("exDotProduct", first_in, ["s"], name="qk", **attrs)]
    cur = "s"
    if scale is not None:
        inits.append(init("sc", np.array([scale], np.float32)))
        nodes.append(helper.make_node("Mul", [cur, "sc"], ["scaled"], name="scale"))
        cur = "scaled"
    nodes.append(helper.make_node("exSoftmax13", [cur], ["p"], name="softmax", axis=3 if middle_tp else 1))
    cur = "p"
    if middle_tp:
        nodes.append(helper.make_node("Transpose", ["p"], ["pt"], perm=[0, 3, 2, 1], name="tp"))
        cur = "pt"
    last_in, last_attrs = ["vt", cur], {}
    if out_epilogue:
        inits.append(init("oe", rand(1, c, 1, 1)))
        last_in.append("oe")
        last_attrs["c_type"] = out_epilogue
    nodes += [helper.make_node("exDotProduct", last_in, ["y"], name="pv", **last_attrs),
              helper.make_node("Relu", ["y"], ["out"], name="after")]
    return make_model(nodes, inputs, [("out", None)], inits)


@pytest.mark.parametrize("kw,scale,n_in", [
    (dict(), 0.125, 3),
    (dict(scale=None), 1.0, 3),
    (dict(mul_epilogue=0.5), 0.0625, 3),
    (dict(mask=True), 0.125, 4),                    # the mask was added before the scale
    (dict(mask=True, middle_tp=True), 0.125, 4),
    (dict(mask=True, scale=None), 1.0, 4),
    (dict(mask="computed", middle_tp=True), 0.125, 4),
    (dict(out_epilogue="add"), 0.125, 3),
    (dict(out_epilogue="mul", middle_tp=True), 0.125, 3),
])
def test_exdotproduct_block_becomes_one_exdotattend(kw, scale, n_in):
    model = fused(dot_attention_model(**kw), [DOT_SDPA])
    node, attrs = sdpa_of(model)
    assert attrs["scale"] == pytest.approx(scale, rel=1e-6) and len(node.input) == n_in
    assert "exDotProduct" not in op_types(model)


@pytest.mark.parametrize("kw,target", [
    (dict(), "lite"),
    (dict(scale=[0.5] * 5), "v2"),                 # one scale per key
    (dict(d=9000, n=2, m=2, c=2, b=1), "v2"),
])
def test_exdotproduct_block_left_alone(kw, target):
    if isinstance(kw.get("scale"), list):
        model = dot_attention_model()
        model.graph.initializer[0].CopyFrom(init("sc", np.array(kw["scale"], np.float32).reshape(1, -1, 1, 1)))
    else:
        model = dot_attention_model(**kw)
    fused(model, [DOT_SDPA], target=target, fires=False)


def test_block_whose_own_tensor_is_read_again_is_left_alone():
    # The last product reads the softmax output in its other slot too (as its values, or as
    # its epilogue): the fused node would leave that reader a tensor nothing writes.
    model = attention_model(n=5, m=5)
    (pv,) = [n for n in model.graph.node if n.name == "pv"]
    pv.input[1] = "p"
    fused(model, [SDPA], fires=False)
    model = dot_attention_model(out_epilogue="mul", c=5)
    (pv,) = [n for n in model.graph.node if n.name == "pv"]
    pv.input[2] = "p"
    fused(model, [DOT_SDPA], fires=False)


def test_converted_matmul_block_fuses_through_the_exdotproduct_form():
    """The exDotProduct form is the MatMul block in the converted layout (keys first, the
    softmax on the key channel): fused, it gives the MatMul block's values."""
    b, n, m, d, c = 2, 6, 5, 8, 4
    matmul_block = make_model([
        helper.make_node("MatMul", ["qt", "k"], ["s"], name="qk"),       # [b, n, d] x [b, d, m]
        helper.make_node("Mul", ["s", "sc"], ["scaled"], name="scale"),
        helper.make_node("Softmax", ["scaled"], ["p"], axis=-1, name="softmax"),
        helper.make_node("MatMul", ["p", "v"], ["y"], name="pv"),
    ], [("qt", [b, n, d]), ("k", [b, d, m]), ("v", [b, m, c])], [("y", None)],
        [init("sc", np.array([0.125], np.float32))])
    feeds = random_feeds(matmul_block)
    (ref,) = run(matmul_block, feeds)
    ir, _ = fuse(dot_attention_model(b=b, n=n, m=m, d=d, c=c), [DOT_SDPA], npu_target="v2")
    assert op_types(ir.model) == ["Transpose", "exDotAttend", "Relu"]
    (got,) = Session(ir).run({"k4": feeds["k"].reshape(b, d, 1, m),
                              "q4": feeds["qt"].transpose(0, 2, 1).reshape(b, d, 1, n),
                              "vt": feeds["v"].reshape(b, m, 1, c)})
    np.testing.assert_allclose(got.reshape(b, c, n).transpose(0, 2, 1), np.maximum(ref, 0), rtol=1e-5, atol=1e-5)


# ---- a scale folded into the fused node

def scaled_sdpa_model(into=(0,), const=(0.5,), const_first=False, between=False, scale=None, c_shape=None,
                      x_shape=None):
    """x -> Mul(c) feeding the exDotAttend inputs `into` (0 q, 1 k, 2 v)."""
    shapes = {"q": [2, 8, 1, 5], "k": [2, 8, 1, 5], "v": [2, 4, 1, 5]}
    roles = ["q", "k", "v"]
    inputs = [("x", x_shape or shapes[roles[into[0]]])] + [(r, shapes[r]) for i, r in enumerate(roles) if i not in into]
    c_shape = c_shape or [-1, 1, 1, 1][:1 if len(const) == 1 else 4]
    inits = [init("c", np.array(const, np.float32).reshape(c_shape))]
    nodes = [helper.make_node("Mul", ["c", "x"] if const_first else ["x", "c"], ["xs"], name="mul")]
    fed = "xs"
    if between:
        inits.append(init("shp", np.array(shapes[roles[into[0]]], np.int64)))
        nodes.append(helper.make_node("Reshape", ["xs", "shp"], ["xr"], name="r"))
        fed = "xr"
    attrs = {} if scale is None else {"scale": scale}
    attn_in = [fed if i in into else r for i, r in enumerate(roles)]
    nodes.append(helper.make_node("exDotAttend", attn_in, ["y"], name="sdpa", **attrs))
    return make_model(nodes, inputs, [("y", None)], inits)


@pytest.mark.parametrize("kw,scale", [
    (dict(into=(0,)), 0.5),
    (dict(into=(1,), const_first=True, scale=0.25), 0.125),
    (dict(into=(0,), c_shape=[1, 1, 1, 1]), 0.5),
])
def test_scale_mul_folds_into_exdotattend(kw, scale):
    out = fused(scaled_sdpa_model(**kw), [MUL_SDPA])
    node, attrs = sdpa_of(out)
    assert op_types(out) == ["exDotAttend"] and node.input[kw["into"][0]] == "x"
    assert attrs["scale"] == pytest.approx(scale)


@pytest.mark.parametrize("kw", [
    dict(into=(0, 1)),          # feeds q and k: the scores take the factor twice
    dict(into=(0, 2)),          # feeds q and v: the values keep the factor
    dict(into=(2,)),
    dict(const=(0.5, 0.5)),
    dict(between=True),
    # the constant's extra axis is what gives q its fourth axis
    dict(c_shape=[1, 1, 1, 1], x_shape=[8, 1, 5]),
    dict(c_shape=[1, 1, 1, 1], x_shape=[8, 1, 5], into=(1,), const_first=True),
])
def test_scale_mul_left_alone(kw):
    model = scaled_sdpa_model(**kw)
    ir, _ = fuse(model, [MUL_SDPA], npu_target="v2")
    assert nodes_text(ir.model) == nodes_text(model)


# ---- precision over many keys

@pytest.mark.parametrize("disable", [[], [SDPA, DOT_SDPA]])
def test_attention_over_many_keys_keeps_float32_precision(disable):
    """Thousands of nearly equal weights on values far from 0: the whole pass puts the
    softmax on the key channel (in exDotAttend, or exSoftmax13 on axis 1 unfused), whose sum
    must not drift by a rounding per key. Six queries: four-row lanes and single rows."""
    h, n, m, d, c = 2, 6, 4096, 8, 4
    rng = np.random.default_rng(0)
    q, k = ((rng.standard_normal((1, h, t, d)) * 0.3).astype(np.float32) for t in (n, m))
    v = (rng.standard_normal((1, h, m, c)) + 100).astype(np.float32)
    s = q.astype(np.float64) @ k.astype(np.float64).transpose(0, 1, 3, 2) * 0.125
    p = np.exp(s - s.max(-1, keepdims=True))
    ref = np.maximum(p / p.sum(-1, keepdims=True) @ v.astype(np.float64), 0)
    ir = IRGraph(attention_model(heads=h, n=n, m=m, d=d, c=c), npu_target="v2")
    ir.verbose = True
    pd.GraphOptimizer(ir, None, None, None).fuse_ops({}, passes_dis=disable, check_disable=True)
    kinds = op_types(ir.model)
    assert ("exDotAttend" in kinds) == (not disable) and ("exSoftmax13" in kinds) == bool(disable)
    (got,) = Session(ir).run({"q": q, "k": k, "v": v})
    # A few float32 roundings of the largest output (100); a float32 sum in order drifted 1.5e-4.
    assert np.abs(np.asarray(got, np.float64).reshape(ref.shape) - ref).max() < 5e-7 * 100
