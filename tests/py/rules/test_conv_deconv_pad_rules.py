"""A ConvTranspose with a stride the lite and v2 NPUs cannot run, as exUpFilterPad and a
stride-1 Conv; the pair is checked through Session, which computes exUpFilterPad."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds
from rule_case import check_rule, fuse, op_types, run_ort
from vexo.api.model_net import IRGraph

RNG = np.random.default_rng(109)
KEY = "convert_deconv_to_exupfilterpad_conv"
Q_REC = dict(name="x", dtype="int8", qtype="int8", qmethod="", min=[0.0], max=[1.0], scale=[0.1], zero_point=[0])


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def const(model, name):
    return numpy_helper.to_array(next(t for t in model.graph.initializer if t.name == name))


def deconv_model(x_shape=(1, 16, 10, 10), w_shape=(16, 8, 4, 4), bias=False, w_const=True, extra=(), **attrs):
    inputs, inits = [("x", list(x_shape))], []
    w = RNG.standard_normal(w_shape).astype(np.float32)
    (inits if w_const else inputs).append(init("W", w) if w_const else ("W", list(w_shape)))
    ins = ["x", "W"]
    if bias:
        inits.append(init("B", RNG.standard_normal(w_shape[1] * attrs.get("group", 1)).astype(np.float32)))
        ins.append("B")
    nodes = [helper.make_node("ConvTranspose", ins, ["y"], name="deconv", **attrs)] + list(extra)
    outputs = [("y", None)] + [(n.output[0], None) for n in extra]
    return make_model(nodes, inputs, outputs, inits)


def session_run(model, feeds):
    from vexo.api.session import Session
    return Session(IRGraph(model)).run(feeds)


def assert_same(before, after):
    feeds = random_feeds(before)
    for got, want in zip(session_run(after, feeds), run_ort(before, feeds)):
        assert got.shape == want.shape
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("target,kw,out_hw", [
    ("v2", dict(strides=[3, 3], pads=[1, 1, 1, 1]), [29, 29]),
    ("v2", dict(w_shape=(16, 4, 3, 3), group=2, strides=[2, 3], pads=[1, 0, 1, 0], output_padding=[1, 2],
                  bias=True), [20, 32]),
    ("lite", dict(w_shape=(16, 8, 3, 3), strides=[5, 1], pads=[3, 0, 3, 1]), [42, 11]),   # negative border
    ("lite", dict(w_shape=(16, 2, 3, 3), group=8, strides=[3, 3], bias=True), [30, 30]),
])
def test_unsupported_stride_runs_as_spread_input_and_conv(target, kw, out_hw):
    model = deconv_model(**kw)
    ir, _ = fuse(model, [KEY], npu_target=target)
    fused = ir.model
    assert op_types(fused) == ["exUpFilterPad", "Conv"]
    pad, conv = fused.graph.node
    group = kw.get("group", 1)
    assert pad.input[0] == "x" and conv.input[0] == pad.output[0] and list(conv.output) == ["y"]
    assert attr(pad, "strides") == kw["strides"] and attr(pad, "pads") == kw.get("pads", [0, 0, 0, 0])
    assert attr(pad, "output_padding") is None and attr(pad, "auto_pad") == b"NOTSET"
    assert conv.name == "deconv" and attr(conv, "strides") == [1, 1] and attr(conv, "group") == group
    assert attr(conv, "pads") == [0, 0] + kw.get("output_padding", [0, 0])
    assert list(conv.input[2:]) == (["B"] if kw.get("bias") else [])
    # The Conv reads a weight of its own: per group transposed, then mirrored.
    w = const(model, "W")
    ci, cog, kh, kw_ = w.shape
    want = w.reshape(group, ci // group, cog, kh, kw_).transpose(0, 2, 1, 3, 4).reshape(cog * group, ci // group,
                                                                                       kh, kw_)[:, :, ::-1, ::-1]
    assert conv.input[1] != "W"
    np.testing.assert_array_equal(const(fused, conv.input[1]), want)
    assert [d.dim_value for d in fused.graph.output[0].type.tensor_type.shape.dim][2:] == out_hw
    assert_same(model, fused)


def test_weight_shared_with_a_kept_deconvolution_stays():
    kept = helper.make_node("ConvTranspose", ["x", "W"], ["y2"], name="kept", strides=[2, 2])
    model = deconv_model(strides=[3, 3], extra=[kept])
    ir, _ = fuse(model, [KEY], npu_target="v2")
    assert op_types(ir.model) == ["exUpFilterPad", "Conv", "ConvTranspose"]
    np.testing.assert_array_equal(const(ir.model, "W"), const(model, "W"))
    assert_same(model, ir.model)


def test_spread_input_takes_the_input_record():
    ir, tab = fuse(deconv_model(strides=[3, 3]), [KEY], quant_tab={"x": dict(Q_REC)}, npu_target="lite")
    pad = ir.model.graph.node[0]
    assert tab[pad.output[0]]["scale"] == Q_REC["scale"] and tab[pad.output[0]]["name"] == pad.output[0]


def test_rewrite_is_taken_once_with_two_shape_sets():
    model = deconv_model(strides=[3, 3], pads=[1, 1, 1, 1])
    ir, _ = fuse(model, [KEY], npu_target="v2", dynamic_shapes={"x": [[1, 16, 10, 10], [2, 16, 10, 10]]},
                 dynamic_diff={})
    assert op_types(ir.model) == ["exUpFilterPad", "Conv"]
    assert_same(model, ir.model)


@pytest.mark.parametrize("model,target", [
    (deconv_model(strides=[3, 3]), "t3"),
    (deconv_model(strides=[3, 3]), "f2"),
    (deconv_model(strides=[2, 2]), "v2"),
    (deconv_model(strides=[1, 8]), "v2"),
    (deconv_model(strides=[4, 1]), "lite"),
    (deconv_model(), "lite"),                                                    # no strides: 1
    (deconv_model(x_shape=(1, 16, 10), w_shape=(16, 8, 4), strides=[3]), "lite"),
    (deconv_model(strides=[3, 3], w_const=False), "lite"),
    (deconv_model(strides=[3, 3], dilations=[2, 2]), "lite"),
    (deconv_model(strides=[3, 3], dilations=[1, 2]), "lite"),
    (deconv_model(strides=[3, 3], auto_pad="SAME_UPPER"), "lite"),
    (deconv_model(strides=[3, 3], output_shape=[30, 30]), "lite"),
    (deconv_model(x_shape=(1, 15, 10, 10), w_shape=(15, 4, 3, 3), group=2, strides=[3, 3]), "lite"),  # C_in % group
    # The top pad crops the single spread row away: the output holds only the output padding.
    (deconv_model(x_shape=(1, 16, 1, 5), w_shape=(16, 8, 1, 2), strides=[3, 3], pads=[2, 2, 0, 1],
                  output_padding=[2, 0]), "lite"),
])
def test_deconvolution_left_alone(model, target):
    tab = {"x": dict(Q_REC)}
    check_rule(model, [KEY], None, same_outputs=False, quant_tab=tab, npu_target=target)
    assert list(tab) == ["x"]                                                   # no stray record
