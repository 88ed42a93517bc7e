"""A Conv of a constant by a computed weight, with the roles swapped: the windows of the
padded constant become the weight of a Conv over the computed tensor."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_rule

KEY = "convert_dynamic_weight_conv_to_static_weight"
RNG = np.random.default_rng(47)


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def dyn_conv(x, w_shape, extra=(), outputs=(("y", None),), bias=False, data_const=True, **attrs):
    ins = ["x", "wt"] + (["b"] if bias else [])
    inits = ([init("x", x)] if data_const else []) + ([init("b", np.zeros(w_shape[0], np.float32))] if bias else [])
    inputs = [("wt", w_shape)] + ([] if data_const else [("x", list(x.shape))])
    nodes = [helper.make_node("Conv", ins, ["y"], name="conv_7", **attrs)] + list(extra)
    return make_model(nodes, inputs, list(outputs), inits)


def consts(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def test_worked_example_windows():
    x = np.arange(1, 10, dtype=np.float32).reshape(1, 1, 3, 3)
    fused = check_rule(dyn_conv(x, [2, 1, 2, 2], kernel_shape=[2, 2], pads=[1, 0, 0, 0]), [KEY], ["Conv", "Reshape"])
    conv, rs = fused.graph.node
    assert conv.name == "conv_7_2static_weight" and conv.input[0] == "wt" and list(rs.output) == ["y"]
    assert attr(conv, "pads") == [0, 0, 0, 0]
    windows = consts(fused)[conv.input[1]]
    assert windows.reshape(6, 4).tolist() == [[0, 0, 1, 2], [0, 0, 2, 3], [1, 2, 4, 5], [2, 3, 5, 6], [4, 5, 7, 8],
                                              [5, 6, 8, 9]]


@pytest.mark.parametrize("x_shape,w_shape,attrs", [
    ([1, 3, 6, 5], [4, 3, 3, 3], dict(kernel_shape=[3, 3], pads=[1, 0, 0, 2])),
    ([1, 2, 4, 4], [3, 2, 3, 3], dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1])),
    ([1, 2, 5, 4], [3, 2, 2, 1], dict(kernel_shape=[2, 1])),
])
def test_constant_convolved_by_a_computed_weight(x_shape, w_shape, attrs):
    x = RNG.standard_normal(x_shape).astype(np.float32)
    check_rule(dyn_conv(x, w_shape, **attrs), [KEY], ["Conv", "Reshape"])


def test_shared_data_constant_keeps_its_values():
    x = RNG.standard_normal((1, 2, 4, 4)).astype(np.float32)
    other = helper.make_node("Relu", ["x"], ["z"], name="other")
    model = dyn_conv(x, [3, 2, 3, 3], extra=[other], outputs=(("y", None), ("z", None)), kernel_shape=[3, 3])
    fused = check_rule(model, [KEY], ["Conv", "Reshape", "Relu"])
    np.testing.assert_array_equal(consts(fused)["x"], x)


X = RNG.standard_normal((1, 2, 6, 6)).astype(np.float32)


@pytest.mark.parametrize("model", [
    dyn_conv(X, [3, 2, 3, 3], bias=True, kernel_shape=[3, 3]),
    dyn_conv(X, [3, 2, 3, 3], data_const=False, kernel_shape=[3, 3]),
    dyn_conv(X, [3, 2, 3, 3], kernel_shape=[3, 3], strides=[2, 1]),
    dyn_conv(X, [3, 2, 3, 3], kernel_shape=[3, 3], dilations=[1, 2]),
    dyn_conv(X, [2, 1, 3, 3], kernel_shape=[3, 3], group=2),
    dyn_conv(np.concatenate([X, X]), [3, 2, 3, 3], kernel_shape=[3, 3]),            # batch 2
    dyn_conv(X, [3, 2, 3, 3], kernel_shape=[3, 3], auto_pad="SAME_UPPER"),         # extents not from pads
    # a 300x300 kernel over a constant padded by 299: 599 * 599 windows of 90,000 values
    dyn_conv(np.ones((1, 1, 300, 300), np.float32), [1, 1, 300, 300], kernel_shape=[300, 300], pads=[299] * 4),
    make_model([helper.make_node("Conv", ["x", "w"], ["y"], name="conv_7")], [], [("y", None)],
               [init("x", X), init("w", RNG.standard_normal((3, 2, 3, 3)).astype(np.float32))]),
])
def test_dynamic_weight_conv_left_alone(model):
    check_rule(model, [KEY], None, same_outputs=False)
