"""Strides over 7 folded into the channels, and dilations of 32 or more (or filters the
buffer splits into more than four groups) gathered for an undilated Conv."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, texts
from rule_case import check_rule, fuse, nodes_text

STRIDE, DILATION = "minimize_conv_stride", "convert_large_dilation_conv_to_normal_conv"
RNG = np.random.default_rng(43)


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def conv(x_shape, w_shape, bias=False, weight_const=True, out=None, **attrs):
    inits = [init("w", RNG.standard_normal(w_shape).astype(np.float32))] if weight_const else []
    inputs = [("x", x_shape)] + ([] if weight_const else [("w", w_shape)])
    ins = ["x", "w"]
    if bias:
        inits.append(init("b", RNG.standard_normal(w_shape[0]).astype(np.float32)))
        ins.append("b")
    return make_model([helper.make_node("Conv", ins, ["y"], name="conv", **attrs)], inputs, [("y", out)], inits)


# ---- strides over 7

@pytest.mark.parametrize("x_shape,w_shape,bias,attrs,new_w,new_attrs", [
    ([1, 3, 32, 32], [8, 3, 8, 8], True, dict(strides=[8, 8]), [8, 192, 1, 1], ([1, 1], [1, 1])),
    ([1, 8, 64, 30], [16, 8, 8, 3], False, dict(strides=[8, 1], pads=[0, 1, 0, 1]), [16, 64, 1, 3], ([1, 3], [1, 1])),
    ([1, 4, 32, 40], [4, 1, 16, 3], True, dict(strides=[8, 2], group=4, dilations=[1, 2]), [4, 8, 2, 3],
     ([2, 3], [1, 2])),
])
def test_large_stride_folded_into_channels(x_shape, w_shape, bias, attrs, new_w, new_attrs):
    fused = check_rule(conv(x_shape, w_shape, bias, **attrs), [STRIDE], ["Reshape", "Transpose", "Reshape", "Conv"])
    new = fused.graph.node[-1]
    w = {t.name: numpy_helper.to_array(t) for t in fused.graph.initializer}[new.input[1]]
    assert list(w.shape) == new_w and (attr(new, "kernel_shape"), attr(new, "strides")) == new_attrs
    assert list(new.output) == ["y"] and len(new.input) == (3 if bias else 2)
    assert attr(new, "group") == attrs.get("group", 1) and attr(new, "pads") == attrs.get("pads", [0] * 4)


@pytest.mark.parametrize("model", [
    conv([1, 3, 56, 56], [8, 3, 7, 7], strides=[7, 7]),
    conv([1, 3, 100, 64], [8, 3, 8, 16], strides=[8, 16]),                 # an axis of 100 under stride 8
    conv([1, 3, 64, 64], [8, 3, 3, 3], strides=[8, 8]),                    # kernel under the stride
    conv([1, 3, 64, 64], [8, 3, 8, 8], strides=[8, 8], pads=[1, 0, 0, 0]),
    conv([1, 3, 64, 64], [8, 3, 8, 8], strides=[8, 8], dilations=[2, 1]),
    conv([1, 3, 64], [8, 3, 8], strides=[8]),
    conv([1, 3, 64, 64], [8, 3, 8, 8], weight_const=False, strides=[8, 8]),
])
def test_large_stride_left_alone(model):
    check_rule(model, [STRIDE], None, same_outputs=False)


# ---- large dilations

def test_middle_tap_only_needs_no_gather():
    model = conv([1, 4, 3, 8], [2, 4, 3, 1], True, dilations=[32, 1], pads=[32, 0, 32, 0])
    fused = check_rule(model, [DILATION], ["Conv"])
    (new,) = fused.graph.node
    assert list(new.input) == ["x", "w", "b"] and attr(new, "kernel_shape") == [1, 1]
    assert (attr(new, "strides"), attr(new, "dilations"), attr(new, "pads")) == ([1, 1], [1, 1], [0, 0, 0, 0])


@pytest.mark.parametrize("x_shape,w_shape,attrs,ops,kernel", [
    ([1, 2, 40, 6], [3, 2, 3, 3], dict(dilations=[32, 1], pads=[32, 1, 32, 1]), ["Pad", "Gather", "Conv"], [3, 3]),
    ([1, 2, 5, 70], [3, 2, 1, 3], dict(dilations=[1, 33]), ["Gather", "Conv"], [1, 3]),
    ([1, 2, 70, 70], [3, 2, 2, 2], dict(dilations=[40, 40], strides=[2, 1]), ["Gather", "Gather", "Conv"], [2, 2]),
])
def test_large_dilation_gathered(x_shape, w_shape, attrs, ops, kernel):
    fused = check_rule(conv(x_shape, w_shape, True, **attrs), [DILATION], ops)
    new = fused.graph.node[-1]
    assert attr(new, "kernel_shape") == kernel and attr(new, "dilations") == [1, 1] and new.name == "conv"


def test_weight_shared_with_another_conv_keeps_its_taps():
    w = RNG.standard_normal((2, 4, 3, 1)).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["y"], name="conv", dilations=[32, 1], pads=[32, 0, 32, 0]),
             helper.make_node("Conv", ["x", "w"], ["z"], name="other", pads=[1, 0, 1, 0])]
    model = make_model(nodes, [("x", [1, 4, 3, 8])], [("y", None), ("z", None)], [init("w", w)])
    fused = check_rule(model, [DILATION], ["Conv", "Conv"])
    consts = {t.name: numpy_helper.to_array(t) for t in fused.graph.initializer}
    other = next(n for n in fused.graph.node if n.name == "other")
    np.testing.assert_array_equal(consts[other.input[1]], w)


def test_shape_sets_that_are_not_run_one_by_one_leave_the_conv():
    # A model of fixed input shapes takes each set's sizes only when that set's model is
    # made: positions gathered for the first set's 40 rows would read past the second's 36.
    model = conv([1, 2, 40, 6], [3, 2, 3, 3], True, dilations=[32, 1], pads=[32, 1, 32, 1])
    sets = {"x": [[1, 2, 40, 6], [1, 2, 36, 6]]}
    check_rule(model, [DILATION], None, dynamic_shapes=sets)
    check_rule(model, [DILATION], ["Pad", "Gather", "Conv"], dynamic_shapes=sets, dynamic_diff={})


@pytest.mark.parametrize("model", [
    conv([1, 4, 20, 20], [2, 4, 3, 3], dilations=[2, 2], pads=[2, 2, 2, 2]),    # small filter, small dilation
    conv([1, 4, 20, 20], [2, 4, 3, 3]),
    conv([1, 4, 20], [2, 4, 3], dilations=[32]),
    conv([1, 4, 40, 8], [2, 4, 3, 1], weight_const=False, dilations=[32, 1], pads=[32, 0, 32, 0]),
    conv([1, 64, 8, 1024], [1, 64, 2, 1], dilations=[32, 1], pads=[0, 0, 32 * 80, 0]),  # gathered over the guard
])
def test_large_dilation_left_alone(model):
    check_rule(model, [DILATION], None, same_outputs=False)


def test_point_count_mismatch_warns(logs):
    model = conv([1, 4, 40, 8], [2, 4, 3, 1], out=[1, 2, 41, 8], dilations=[32, 1], pads=[32, 0, 32, 0])
    ir, _ = fuse(model, [DILATION])
    assert nodes_text(ir.model) == nodes_text(model)
    assert any("optimize dilation conv failed. point num not match" in t for t in texts(logs, "WARNING"))
