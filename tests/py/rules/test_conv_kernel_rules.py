"""Convolution kernels in 2-D shapes of at most 16 taps: a 3-D Conv with its depth folded
into the channels between two Reshapes, and a long kernel cut into pieces whose outputs are
added."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import behind_inf, init, make_model
from rule_case import check_rule, fuse, fuse_audit, run_ort  # noqa: F401 - a fixture

CONV3, LARGE = "convert_3dconv_to_2dconv", "seperate_large_kernel_conv"
RNG = np.random.default_rng(29)


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def consts(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def conv(x_shape, w_shape, bias=False, weight_const=True, **attrs):
    w = RNG.standard_normal(w_shape).astype(np.float32)
    inits = [init("w", w)] if weight_const else []
    ins = ["x", "w"]
    inputs = [("x", x_shape)] + ([] if weight_const else [("w", w_shape)])
    if bias:
        inits.append(init("b", RNG.standard_normal(w_shape[0]).astype(np.float32)))
        ins.append("b")
    return make_model([helper.make_node("Conv", ins, ["y"], name="conv", **attrs)], inputs, [("y", None)], inits)


# ---- 3-D Conv folded into 2-D

@pytest.mark.parametrize("x_shape,w_shape,bias,attrs", [
    ([1, 2, 4, 8, 8], [3, 2, 3, 3, 3], True, dict(pads=[1] * 6)),
    ([1, 2, 5, 6, 6], [3, 2, 3, 3, 3], True, dict(strides=[2, 1, 1], pads=[1, 1, 1, 1, 1, 1])),
    ([1, 2, 5, 6, 6], [3, 2, 3, 3, 3], False, dict(strides=[2, 1, 1], pads=[1, 1, 1, 1, 1, 1])),
    ([1, 3, 7, 5, 5], [2, 3, 2, 3, 3], True, dict(dilations=[2, 1, 1], pads=[1, 0, 0, 2, 0, 0])),
    ([1, 2, 5, 6, 6], [4, 2, 3, 3, 3], True, dict(strides=[2, 2, 1], auto_pad="SAME_UPPER")),
    ([1, 2, 6, 6, 6], [4, 2, 4, 3, 3], False, dict(strides=[3, 1, 1], auto_pad="SAME_LOWER")),
    ([1, 2, 5, 6, 6], [4, 2, 3, 3, 3], False, dict(auto_pad="VALID")),
    ([1, 3, 4, 6, 6], [3, 1, 3, 3, 3], True, dict(group=3, pads=[1] * 6)),
    ([1, 3, 4, 6, 6], [6, 1, 3, 3, 3], True, dict(group=3, pads=[1] * 6)),          # channel multiplier 2
    ([1, 2, 3, 6, 6], [3, 2, 1, 3, 3], True, dict(pads=[1, 0, 0, 1, 0, 0])),         # pad-only depths
])
def test_3d_conv_folds_into_2d(x_shape, w_shape, bias, attrs):
    fused = check_rule(conv(x_shape, w_shape, bias, **attrs), [CONV3], ["Reshape", "Conv", "Reshape"])
    rs1, c2, rs2 = fused.graph.node
    c = consts(fused)
    assert c2.name == "conv_2d" and list(rs2.output) == ["y"] and attr(c2, "group") == 1 and len(c2.input) == 3
    assert c[rs1.input[1]].tolist() == [1, x_shape[1] * x_shape[2], *x_shape[3:]]
    assert (attr(c2, "pads") is None) == ("auto_pad" in attrs)


def test_3d_conv_depth_taps_by_stride_and_pad():
    # Di 5, Kd 3, stride 2, pad 1: output depths see input depths {0,1}, {1,2,3}, {3,4}.
    model = make_model([helper.make_node("Conv", ["x", "w"], ["y"], name="conv", strides=[2, 1, 1],
                                         pads=[1, 0, 0, 1, 0, 0])], [("x", [1, 1, 5, 2, 2])], [("y", None)],
                       [init("w", np.arange(1, 4, dtype=np.float32).reshape(1, 1, 3, 1, 1))])
    fused = check_rule(model, [CONV3], ["Reshape", "Conv", "Reshape"])
    c = consts(fused)
    conv2 = fused.graph.node[1]
    assert c[conv2.input[1]][:, :, 0, 0].tolist() == [[2, 3, 0, 0, 0], [0, 1, 2, 3, 0], [0, 0, 0, 1, 2]]
    assert c[conv2.input[2]].tolist() == [0, 0, 0]


@pytest.mark.parametrize("model", [
    conv([1, 2, 6, 6], [3, 2, 3, 3]),                                     # a 2-D Conv
    conv([1, 4, 3, 6, 6], [4, 2, 3, 3, 3], group=2),
    conv([1, 2, 3, 6, 6], [3, 2, 3, 3, 3], weight_const=False),
    make_model([helper.make_node("Conv", ["x", "w", "b"], ["y"], name="conv")],
               [("x", [1, 2, 3, 6, 6]), ("b", [3])], [("y", None)],
               [init("w", RNG.standard_normal((3, 2, 3, 3, 3)).astype(np.float32))]),  # computed bias
    make_model([helper.make_node("Conv", ["x", "w"], ["y"], name="conv", strides=[1, 1])],   # short strides
               [("x", [1, 2, 3, 6, 6])], [("y", [1, 3, 1, 4, 4])],
               [init("w", RNG.standard_normal((3, 2, 3, 3, 3)).astype(np.float32))]),
    behind_inf(conv([1, 2, 4, 3, 3], [3, 2, 2, 2, 2], pads=[1, 0, 0, 1, 0, 0])),
    # a depth of 2^17 both sides: the folded weight would pair 2^34 depths
    conv([1, 1, 2**17, 1, 1], [1, 1, 1, 1, 1]),
])
def test_3d_conv_left_alone(model):
    check_rule(model, [CONV3], None, same_outputs=False)


@pytest.mark.parametrize("values,folds", [
    ((0.5, -0.5), True),
    ((0.5, np.inf), False),   # an infinity in the second set only
    ((np.inf, 0.5), False),
])
def test_3d_conv_chain_under_shape_sets_reads_each_sets_constant(fuse_audit, values, folds):
    # x + b -> three 3-D Convs, two shape sets, b of other values in each: every Conv asks
    # whether a non-finite constant reaches its data under each set in turn.
    shape = [1, 2, 2, 4, 4]
    nodes = [helper.make_node("Add", ["x", "b"], ["t0"], name="add")]
    inits = [init("b", np.zeros(shape, np.float32))]
    for i in range(3):
        inits.append(init(f"w{i}", RNG.standard_normal((2, 2, 1, 3, 3)).astype(np.float32)))
        nodes.append(helper.make_node("Conv", [f"t{i}", f"w{i}"], ["y" if i == 2 else f"t{i + 1}"], name=f"c{i}",
                                      kernel_shape=[1, 3, 3], pads=[0, 1, 1, 0, 1, 1]))
    model = make_model(nodes, [("x", shape)], [("y", shape)], inits)
    diff = {"b": [np.full(shape, v, np.float32) for v in values]}
    ir, _ = fuse(model, [CONV3], dynamic_shapes={"x": [shape, [2] + shape[1:]]}, dynamic_diff=diff)
    convs = [n for n in ir.model.graph.node if n.op_type == "Conv"]
    assert [len(attr(n, "kernel_shape")) for n in convs] == [2 if folds else 3] * 3


# ---- long kernels cut into pieces of 16 taps

def conv_kernels(model):
    return [attr(n, "kernel_shape") for n in model.graph.node if n.op_type == "Conv"]


@pytest.mark.parametrize("x_shape,w_shape,bias,attrs,ops", [
    ([1, 8, 1, 100], [4, 8, 1, 40], True, dict(pads=[0, 3, 0, 3]),
     ["Pad", "Slice", "Conv", "Slice", "Conv", "Slice", "Conv", "Add", "Add"]),
    ([1, 3, 4, 64], [2, 3, 1, 33], True, {}, ["Slice", "Conv", "Slice", "Conv", "Slice", "Conv", "Add", "Add"]),
    ([1, 3, 4, 64], [2, 3, 3, 32], False, dict(strides=[1, 3], pads=[1, 2, 1, 5]),
     ["Pad", "Slice", "Conv", "Slice", "Conv", "Add"]),
    ([1, 4, 5, 40], [4, 2, 3, 17], False, dict(group=2, dilations=[2, 1], strides=[2, 2]),
     ["Slice", "Conv", "Slice", "Conv", "Add"]),
    ([1, 3, 9, 50], [2, 3, 3, 20], True, dict(strides=[2, 3], auto_pad="SAME_UPPER"),
     ["Pad", "Slice", "Conv", "Slice", "Conv", "Add"]),
    ([1, 2, 40], [3, 2, 18], True, dict(pads=[2, 1]), ["Pad", "Slice", "Conv", "Slice", "Conv", "Add"]),
])
def test_large_kernel_split(x_shape, w_shape, bias, attrs, ops):
    # ops in the graph's order, which places the Add chain after the pieces it sums
    fused = check_rule(conv(x_shape, w_shape, bias, **attrs), [LARGE], ops)
    convs = [n for n in fused.graph.node if n.op_type == "Conv"]
    assert sorted(len(n.input) for n in convs) == [2] * (len(convs) - 1) + [3 if bias else 2]
    assert list(fused.graph.node[-1].output) == ["y"] and all(attr(n, "auto_pad") is None for n in convs)
    assert max(k[-1] for k in conv_kernels(fused)) <= 16


def test_large_kernel_on_both_axes_is_split_to_16_taps():
    model = conv([1, 2, 30, 30], [3, 2, 20, 20], True, pads=[2, 3, 4, 1])
    ir, _ = fuse(model, [LARGE])
    assert sorted(conv_kernels(ir.model)) == [[4, 4], [4, 16], [16, 4], [16, 16]]
    # 800 products a sum, added in another order: compared at 1e-5 of the output's scale
    feeds = {"x": RNG.standard_normal((1, 2, 30, 30)).astype(np.float32)}
    (ref,), (got,) = run_ort(model, feeds), run_ort(ir.model, feeds)
    assert ref.shape == got.shape
    np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-5 * np.abs(ref).max())


@pytest.mark.parametrize("model", [
    conv([1, 3, 4, 64], [2, 3, 16, 16]),
    conv([1, 3, 4, 64], [2, 3, 1, 20], dilations=[1, 2]),
    conv([1, 3, 4, 64], [2, 3, 1, 20], weight_const=False),
])
def test_large_kernel_left_alone(model):
    check_rule(model, [LARGE], None, same_outputs=False)


def test_large_kernel_split_in_an_old_opset_takes_pad_and_slice_attributes():
    w = RNG.standard_normal((2, 3, 1, 20)).astype(np.float32)
    model = make_model([helper.make_node("Conv", ["x", "w"], ["y"], name="conv", pads=[0, 2, 0, 3])],
                       [("x", [1, 3, 4, 30])], [("y", None)], [init("w", w)], opset=9)
    fused = check_rule(model, [LARGE], ["Pad", "Slice", "Conv", "Slice", "Conv", "Add"])
    pad, first = fused.graph.node[:2]
    assert len(pad.input) == 1 and attr(pad, "pads") == [0, 0, 0, 2, 0, 0, 0, 3]
    assert len(first.input) == 1 and attr(first, "axes") == [3]
