"""Softmax rewrites of the activation module: Softmax as the single-axis exSoftmax13."""
import pytest
from onnx import helper

from onnx_models import make_model
from rule_case import fuse
from vexo.api.model_net import IRGraph
from vexo.api.rules import active


def softmax_model(shape, opset, axis=None, out_shape=None):
    kw = {} if axis is None else {"axis": axis}
    node = helper.make_node("Softmax", ["x"], ["y"], name="sm", **kw)
    out = out_shape if out_shape is not None else shape
    return make_model([node], [("x", shape)], [("y", out)], opset=opset)


def axis_of(node):
    return [helper.get_attribute_value(a) for a in node.attribute if a.name == "axis"]


@pytest.mark.parametrize("opset,axis,after_axis", [
    (12, 1, None), (13, 1, [1]), (13, None, []), (18, -1, [-1])])
def test_softmax_becomes_exsoftmax13_from_opset_13(opset, axis, after_axis):
    model = softmax_model([2, 3, 4], opset, axis)
    ir, _ = fuse(model, ["convert_softmax_to_exsoftmax13"])
    (node,) = ir.model.graph.node
    if after_axis is None:
        assert node == model.graph.node[0]
        return
    assert node.op_type == "exSoftmax13"
    assert (node.name, list(node.input), list(node.output)) == ("sm", ["x"], ["y"])
    assert axis_of(node) == after_axis


@pytest.mark.parametrize("shape,opset,axis,after_axis", [
    ([1, 8, 1, 1], 12, 1, 1),
    ([1, 8, 4, 1], 12, 1, None),
    ([1, 8, 4, 2], 13, -1, 3),
    ([2, 3, 5, 1], 13, -2, 2),
    ([2, 3, 5, 7], 13, -2, None),
    ([4, 10], 12, None, 1),   # default axis 1 below opset 13
    ([4, 10], 13, None, 1),   # default -1, written non-negative
    ([], 13, -1, None),       # unknown input shape
])
def test_softmax_with_unit_trailing_dims_becomes_exsoftmax13(shape, opset, axis, after_axis):
    model = softmax_model(shape, opset, axis)
    ir = IRGraph(model)
    ir.verbose = True
    rm, add = active._p_convert_convert_softmax_to_exsoftmax13_equal(ir, [ir.model.graph.node[0]])
    if after_axis is None:
        assert (rm, add) == ([], [])
        return
    (node,) = add
    assert [r.name for r in rm] == ["sm"]
    assert (node.op_type, node.name, list(node.input), list(node.output)) == ("exSoftmax13", "sm", ["x"], ["y"])
    assert axis_of(node) == [after_axis]


def test_unknown_output_shape_keeps_softmax():
    model = softmax_model([1, 8, 1, 1], 13, 1, out_shape=[])
    ir = IRGraph(model)
    ir.verbose = True
    assert active._p_convert_convert_softmax_to_exsoftmax13_equal(ir, [ir.model.graph.node[0]]) == ([], [])
