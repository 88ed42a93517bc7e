"""Softmax rewrites of the activation module: Softmax as the single-axis exSoftmax13."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from rule_case import check_rule, fuse, op_types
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


@pytest.mark.parametrize("shape,axis", [
    ([2, 3, 4], 3), ([2, 3, 4], -4), ([2, 3, 4], 2**31 - 1), ([2, 3, 4], -2**31), ([2, 3, 4], 2**40),
    ([1], 2**40), (None, 2)])   # None: no shape recorded, where only axes 0 and -1 surely exist
def test_softmax_with_an_axis_outside_the_rank_stays(shape, axis):
    model = softmax_model(shape, 18, axis, out_shape=shape)
    ir, _ = fuse(model, ["convert_softmax_to_exsoftmax13"])
    assert list(ir.model.graph.node) == list(model.graph.node)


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


# ---- softmax written out in primitive operators ----

def reduce(op, src, out, opset, axes, keepdims=1, name=None):
    """A Reduce node with its axes as attribute or input, as the opset wants; the init or None."""
    input_form = opset >= 18 or (op == "ReduceSum" and opset >= 13)
    kw = {} if keepdims is None else {"keepdims": keepdims}
    if input_form:
        axes_name = f"{out}_axes"
        return helper.make_node(op, [src, axes_name], [out], name=name or out, **kw), init(axes_name, np.array(axes, np.int64))
    return helper.make_node(op, [src], [out], name=name or out, axes=axes, **kw), None


def torch_softmax(opset, max_axes=(-1,), sum_axes=(-1,), max_keepdims=1, sub_inputs=("x", "m"),
                  div_inputs=("e", "s"), extra=(), shape=(1, 8, 16), sum_keepdims=1):
    rmax, i1 = reduce("ReduceMax", "x", "m", opset, list(max_axes), max_keepdims, name="rmax")
    rsum, i2 = reduce("ReduceSum", "e", "s", opset, list(sum_axes), sum_keepdims, name="rsum")
    nodes = [rmax, helper.make_node("Sub", list(sub_inputs), ["d"], name="sub"),
             helper.make_node("Exp", ["d"], ["e"], name="exp"), rsum,
             helper.make_node("Div", list(div_inputs), ["y"], name="div")] + list(extra)
    outs = [("y", list(shape))] + [(o, None) for n in extra for o in n.output]
    return make_model(nodes, [("x", list(shape))], outs, [i for i in (i1, i2) if i is not None], opset=opset)


def mxnet_softmax(opset, axes=(1,), keepdims=1, shape=(2, 3, 4, 5), extra=()):
    rsum, i = reduce("ReduceSum", "e", "s", opset, list(axes), keepdims, name="rsum")
    nodes = [helper.make_node("Exp", ["x"], ["e"], name="exp"), rsum,
             helper.make_node("Div", ["e", "s"], ["y"], name="div")] + list(extra)
    outs = [("y", list(shape))] + [(o, None) for n in extra for o in n.output]
    return make_model(nodes, [("x", list(shape))], outs, [i] if i is not None else [], opset=opset)


def only_node(model):
    (node,) = model.graph.node
    return node.op_type, list(node.input), list(node.output), axis_of(node), node.name


@pytest.mark.parametrize("opset", [11, 12])
@pytest.mark.parametrize("axes", [(-1,), (2,)])
def test_torch_softmax_becomes_one_softmax(opset, axes):
    fused = check_rule(torch_softmax(opset, axes, axes), ["replace_torch_softmax"], ["Softmax"])
    assert only_node(fused) == ("Softmax", ["x"], ["y"], [2], "rmax_2sm")


TORCH_LEFT_ALONE = [
    ("axes_differ_before_normalising", dict(max_axes=(-1,), sum_axes=(2,))),
    ("not_the_last_axis", dict(max_axes=(1,), sum_axes=(1,))),
    ("two_axes", dict(max_axes=(1, 2), sum_axes=(1, 2))),
    ("max_drops_dims", dict(max_keepdims=0)),
    # the sum without its axis broadcasts against other rows of the exponentials
    ("sum_drops_dims", dict(sum_keepdims=0, shape=(4, 4, 4))),
    ("sub_operands_swapped", dict(sub_inputs=("m", "x"))),
    ("div_numerator_not_summed", dict(div_inputs=("x", "s"))),
    ("exp_read_elsewhere", dict(extra=[helper.make_node("Neg", ["e"], ["z"], name="neg")])),
    ("div_not_by_the_sum", dict(div_inputs=("e", "m"))),
]


@pytest.mark.parametrize("kw", [k for _, k in TORCH_LEFT_ALONE], ids=[i for i, _ in TORCH_LEFT_ALONE])
def test_torch_softmax_left_alone(kw):
    # A ReduceMax without kept dims makes a model onnxruntime refuses: compare nodes only.
    check_rule(torch_softmax(12, **kw), ["replace_torch_softmax"], None, same_outputs="max_keepdims" not in kw)


@pytest.mark.parametrize("opset", [13, 18])
def test_torch_softmax_from_opset_13_warns_and_stays(opset, logs):
    check_rule(torch_softmax(opset), ["replace_torch_softmax"], None)
    warnings = [t for level, t in logs if level == "WARNING"]
    assert warnings and all("Not support convert to softmax in opset15!" in t for t in warnings)


def test_torch_softmax_takes_a_free_name():
    model = torch_softmax(12, extra=[helper.make_node("Identity", ["x"], ["z"], name="rmax_2sm")])
    ir, _ = fuse(model, ["replace_torch_softmax"])
    assert [n.name for n in ir.model.graph.node if n.op_type == "Softmax"] == ["rmax_2sm+"]


@pytest.mark.parametrize("opset,axes,op,axis", [
    (12, (1,), "exSoftmax13", 1), (13, (1,), "Softmax", 1), (13, (-1,), "Softmax", 3), (12, (-1,), "exSoftmax13", 3)])
def test_mxnet_softmax_becomes_one_softmax(opset, axes, op, axis):
    model = mxnet_softmax(opset, axes)
    # onnxruntime runs no exSoftmax13: the opset-13 Softmax is its meaning.
    fused = check_rule(model, ["replace_mxnet_softmax"], [op], same_outputs=op == "Softmax")
    assert only_node(fused) == (op, ["x"], ["y"], [axis], "rsum_2sm")


@pytest.mark.parametrize("kw", [dict(keepdims=0), dict(axes=(1, 2)),
                                dict(extra=[helper.make_node("Neg", ["e"], ["z"], name="neg")])],
                         ids=["drops_dims", "two_axes", "exp_read_elsewhere"])
def test_mxnet_softmax_left_alone(kw):
    check_rule(mxnet_softmax(13, **kw), ["replace_mxnet_softmax"], None, same_outputs="keepdims" not in kw)
