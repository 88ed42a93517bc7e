"""Five-dimensional nodes in 4-D or depthwise forms: a 3-D GlobalAveragePool as a 2-D one
between Reshapes, a 3-D AveragePool as a depthwise 3-D Conv, a 3-D ConvTranspose with its
depth folded into the channels."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import behind_inf, init, make_model
from rule_case import check_rule, fuse

GAP3, AVG3, DECONV3 = ("convert_3d_global_avgpool_to_2d_global_avgpool", "convert_3d_avgpool_to_3d_conv",
                       "convert_3dconvtranspose_to_2dconvtranspose")
RNG = np.random.default_rng(13)


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def consts(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def one_node(op, x_shape, inits=(), ins=("x",), **attrs):
    return make_model([helper.make_node(op, list(ins), ["y"], name="pool", **attrs)], [("x", x_shape)],
                      [("y", None)], list(inits))


# ---- 3-D GlobalAveragePool

@pytest.mark.parametrize("d,plane", [(8, [28, 14]), (1, [7, 7]), (2, [14, 7]), (3, [21, 7]), (7, [7, 49]),
                                     (18, [21, 42])])
def test_3d_global_avgpool_as_2d(d, plane):
    fused = check_rule(one_node("GlobalAveragePool", [1, 4, d, 7, 7]), [GAP3], ["Reshape", "GlobalAveragePool",
                                                                               "Reshape"])
    rs1, pool, rs2 = fused.graph.node
    c = consts(fused)
    assert c[rs1.input[1]].tolist() == [1, 4] + plane and c[rs2.input[1]].tolist() == [1, 4, 1, 1, 1]
    assert pool.name == "pool_2d" and list(rs2.output) == ["y"] and rs1.input[0] == "x"


@pytest.mark.parametrize("shape", [[1, 4, 7, 7], [1, 4, 0, 7, 7], [1, 4, "d", 7, 7], None])
def test_3d_global_avgpool_left_alone(shape):
    check_rule(one_node("GlobalAveragePool", shape), [GAP3], None, same_outputs=False)


# ---- 3-D AveragePool as a depthwise Conv

@pytest.mark.parametrize("attrs", [
    dict(kernel_shape=[2, 2, 2], strides=[2, 2, 2]),
    dict(kernel_shape=[3, 3, 3]),
    dict(kernel_shape=[1, 3, 3], strides=[1, 2, 2]),
    dict(kernel_shape=[3, 3, 3], pads=[1, 1, 1, 1, 1, 1], count_include_pad=1),
    dict(kernel_shape=[2, 3, 3], strides=[2, 2, 2], ceil_mode=1),        # every window whole
])
def test_3d_avgpool_as_depthwise_conv(attrs):
    model = one_node("AveragePool", [1, 16, 8, 9, 9], **attrs)
    ir, _ = fuse(model, [AVG3])
    fused = check_rule(model, [AVG3], ["Conv"])
    (node,) = fused.graph.node
    k = attrs["kernel_shape"]
    assert node.name == "pool_2_3d_dw_conv" and list(node.output) == ["y"] and len(node.input) == 2
    assert attr(node, "group") == 16 and attr(node, "kernel_shape") == k and attr(node, "auto_pad") == b"NOTSET"
    assert attr(node, "pads") == attrs.get("pads", [0] * 6) and attr(node, "strides") == attrs.get("strides", [1] * 3)
    w = consts(fused)[node.input[1]]
    assert w.shape == (16, 1, *k) and (w == np.float32(1.0 / np.prod(k))).all()
    assert {n: dict(v) for n, v in ir.op_convert_history.items()} == {
        "pool_2_3d_dw_conv": {"from": "pool", "from_op": "AveragePool"}}


@pytest.mark.parametrize("shape,attrs", [
    ([1, 16, 8, 9, 9], dict(kernel_shape=[3, 3, 3], pads=[0, 1, 1, 0, 1, 1])),            # pads not counted
    ([1, 16, 8, 9, 9], dict(kernel_shape=[3, 3, 3], auto_pad="SAME_UPPER")),
    ([1, 16, 8, 9, 9], dict(kernel_shape=[2, 2, 2], strides=[2, 2, 2], ceil_mode=1)),    # a partial last window
    ([1, 16, 9, 9], dict(kernel_shape=[3, 3])),
    ([1, "c", 8, 9, 9], dict(kernel_shape=[3, 3, 3])),
])
def test_3d_avgpool_left_alone(shape, attrs):
    check_rule(one_node("AveragePool", shape, **attrs), [AVG3], None, same_outputs=False)


# ---- 3-D ConvTranspose folded into 2-D

def deconv(x_shape, w, b=None, **attrs):
    inits = [init("w", w)] + ([init("b", b)] if b is not None else [])
    ins = ["x", "w"] + (["b"] if b is not None else [])
    return one_node("ConvTranspose", x_shape, inits, ins, **attrs)


@pytest.mark.parametrize("x_shape,w_shape,bias,attrs", [
    ([1, 3, 1, 5, 5], [3, 4, 1, 3, 3], True, {}),
    ([1, 3, 4, 5, 5], [3, 2, 3, 3, 3], True, dict(strides=[2, 2, 2], pads=[1, 1, 1, 0, 1, 1])),
    ([1, 2, 3, 4, 6], [2, 3, 2, 2, 3], False, dict(strides=[1, 2, 1], pads=[0, 0, 1, 1, 0, 0])),
    ([1, 2, 3, 4, 4], [2, 3, 3, 2, 2], True, dict(strides=[3, 2, 2], dilations=[1, 2, 1])),
])
def test_3d_deconv_folds_into_2d(x_shape, w_shape, bias, attrs):
    w = RNG.standard_normal(w_shape).astype(np.float32)
    b = RNG.standard_normal(w_shape[1]).astype(np.float32) if bias else None
    fused = check_rule(deconv(x_shape, w, b, **attrs), [DECONV3], ["Reshape", "ConvTranspose", "Reshape"])
    rs1, dc, rs2 = fused.graph.node
    assert dc.name == "pool_to2dconvtranspose" and list(rs2.output) == ["y"] and attr(dc, "group") == 1
    c = consts(fused)
    ci, di = x_shape[1], x_shape[2]
    assert c[rs1.input[1]].tolist() == [1, ci * di, *x_shape[3:]]
    assert c[dc.input[2]].dtype == np.float32 and c[dc.input[1]].shape[:2] == (ci * di, c[dc.input[2]].size)
    if b is not None:
        do = c[dc.input[2]].size // w_shape[1]
        assert (c[dc.input[2]] == np.repeat(b, do)).all()


def test_3d_deconv_depth_taps_by_stride_and_pad():
    w = np.arange(1, 4, dtype=np.float32).reshape(1, 1, 3, 1, 1)      # depth taps w0, w1, w2 = 1, 2, 3
    b = np.array([0.5], np.float32)
    fused = check_rule(deconv([1, 1, 2, 2, 2], w, b, strides=[2, 1, 1], pads=[1, 0, 0, 0, 0, 0]), [DECONV3],
                       ["Reshape", "ConvTranspose", "Reshape"])
    c = consts(fused)
    dc = fused.graph.node[1]
    assert c[dc.input[1]][:, :, 0, 0].tolist() == [[2, 3, 0, 0], [0, 1, 2, 3]]
    assert c[dc.input[2]].tolist() == [0.5] * 4


@pytest.mark.parametrize("model", [
    deconv([1, 2, 3, 4, 4], RNG.standard_normal((2, 2, 2, 2, 2)).astype(np.float32), group=2),
    deconv([1, 2, 4, 4], RNG.standard_normal((2, 3, 2, 2)).astype(np.float32)),
    make_model([helper.make_node("ConvTranspose", ["x", "w"], ["y"], name="pool")],
               [("x", [1, 2, 3, 4, 4]), ("w", [2, 3, 2, 2, 2])], [("y", None)]),          # weight not a constant
    deconv([1, 2, 3, 4, 4], RNG.standard_normal((2, 3, 2, 2, 2)).astype(np.float32), auto_pad="SAME_UPPER",
           strides=[2, 2, 2]),
    deconv([1, 2, 3, 4, 4], RNG.standard_normal((2, 3, 2, 2, 2)).astype(np.float32), dilations=[2, 1, 1]),
    deconv([1, 2, 3, 4, 4], RNG.standard_normal((2, 3, 2, 2, 2)).astype(np.float32), strides=[2, 2, 2],
           output_padding=[0, 1, 1]),
    behind_inf(deconv([1, 2, 3, 4, 4], RNG.standard_normal((2, 3, 2, 2, 2)).astype(np.float32))),
    # a depth of 2^17 both sides: the folded weight would pair 2^34 depths
    deconv([1, 1, 2**17, 1, 1], np.ones((1, 1, 1, 1, 1), np.float32)),
])
def test_3d_deconv_left_alone(model):
    check_rule(model, [DECONV3], None, same_outputs=False)


def test_3d_deconv_with_a_computed_bias_or_mismatched_ranks_declines():
    from vexo.api.model_net import IRGraph
    from vexo.api import fuse_rules
    model = make_model([helper.make_node("ConvTranspose", ["x", "w", "b"], ["y"], name="pool")],
                       [("x", [1, 2, 3, 4, 4]), ("b", [3])], [("y", None)],
                       [init("w", RNG.standard_normal((2, 3, 2, 2, 2)).astype(np.float32))])
    check_rule(model, [DECONV3], None, same_outputs=False)
    # a 5-D weight on a 4-D input: the shapes cannot be read as 5-D alike
    bad = make_model([helper.make_node("ConvTranspose", ["x", "w"], ["y"], name="pool")],
                     [("x", [1, 2, 4, 4])], [("y", [1, 3, 5, 5, 5])],
                     [init("w", RNG.standard_normal((2, 3, 2, 2, 2)).astype(np.float32))])
    ir = IRGraph(bad)
    assert fuse_rules.convert_rules[DECONV3]["proc"](ir, list(ir.model.graph.node), {}) == ([], [])
