"""A grouped Conv whose per-group channel count is not aligned, as one dense Conv with a
block-diagonal weight."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import behind_inf, init, make_model
from rule_case import assert_same_outputs, check_rule, nodes_text

GROUP = "convert_group_conv2d_to_conv2d"
RNG = np.random.default_rng(31)
W_REC = dict(name="w", dtype="int8", qtype="int8", qmethod="", min=[-1.0], max=[1.0], scale=[0.01], zero_point=[0])


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def gconv(x_shape, w_shape, bias=False, **attrs):
    inits = [init("w", RNG.standard_normal(w_shape).astype(np.float32))]
    ins = ["x", "w"]
    if bias:
        inits.append(init("b", RNG.standard_normal(w_shape[0]).astype(np.float32)))
        ins.append("b")
    return make_model([helper.make_node("Conv", ins, ["y"], name="gconv", **attrs)], [("x", x_shape)],
                      [("y", None)], inits)


def fuse_on(model, target="v2", dtype="int8", quant_tab=None):
    from vexo.api import pass_driver as pd
    from vexo.api.model_net import IRGraph
    ir = IRGraph(model, npu_target=target)
    ir.act_quant_dtype = dtype
    ir.verbose = True
    tab = {} if quant_tab is None else quant_tab
    pd.GraphOptimizer(ir, None, None, None).fuse_ops(tab, passes=[GROUP], check_disable=True)
    return ir, tab


@pytest.mark.parametrize("x_shape,w_shape,bias,attrs", [
    ([1, 6, 12, 12], [8, 3, 3, 3], True, dict(group=2, kernel_shape=[3, 3])),
    ([1, 32, 10, 10], [64, 1, 3, 3], False, dict(group=32, pads=[1, 1, 1, 1])),
    ([1, 3, 9, 9], [6, 1, 3, 3], True, dict(group=3, strides=[2, 2], dilations=[1, 2])),
    ([1, 9, 8, 8], [6, 3, 3, 3], True, dict(group=3, pads=[1, 0, 1, 2])),
])
def test_grouped_conv_becomes_dense(x_shape, w_shape, bias, attrs):
    model = gconv(x_shape, w_shape, bias, **attrs)
    fused = check_rule(model, [GROUP], ["Conv"], npu_target="lite")
    (node,) = fused.graph.node
    assert node.name == "gconv" and list(node.output) == ["y"] and attr(node, "group") == 1
    assert list(node.input[::2]) == (["x", "b"] if bias else ["x"]) and attr(node, "pads") == attrs.get("pads")
    w = numpy_helper.to_array(next(t for t in model.graph.initializer if t.name == "w"))
    dense = numpy_helper.to_array(next(t for t in fused.graph.initializer if t.name == node.input[1]))
    g, (m, cg) = attrs["group"], w_shape[:2]
    expect = np.zeros((m, cg * g, *w_shape[2:]), np.float32)
    per = m // g
    for o in range(per * g):
        expect[o, (o // per) * cg:(o // per + 1) * cg] = w[o]
    np.testing.assert_array_equal(dense, expect)


def test_group_3_of_3_channels_on_lite_and_the_alignment_unit():
    model = gconv([1, 3, 9, 9], [6, 1, 3, 3], True, group=3)
    ir, _ = fuse_on(model, "lite", "int8")
    assert [attr(n, "group") for n in ir.model.graph.node] == [1]
    assert_same_outputs(model, ir.model, {"x": RNG.standard_normal((1, 3, 9, 9)).astype(np.float32)}, False)
    # 8 channels a group: aligned on lite (8), not on v2 with int8 (16)
    eight = gconv([1, 16, 8, 8], [4, 8, 1, 1], group=2)
    assert nodes_text(fuse_on(eight, "lite", "int8")[0].model) == nodes_text(eight)
    assert [attr(n, "group") for n in fuse_on(eight, "v2", "int8")[0].model.graph.node] == [1]


@pytest.mark.parametrize("model", [
    gconv([1, 6, 8, 8], [4, 6, 3, 3]),                                         # group 1
    gconv([1, 6, 8, 8], [6, 1, 3, 3], group=6),                                # depthwise
    gconv([1, 32, 8, 8], [4, 16, 1, 1], group=2),                              # 16 a group: aligned
    gconv([1, 1026, 2, 2], [6, 1, 1, 1], group=513),
    gconv([1, 1025, 2, 2], [5, 205, 1, 1], group=5),
    gconv([1, 6, 8], [4, 3, 3], group=2),                                      # 1-D
    make_model([helper.make_node("Conv", ["x", "w"], ["y"], name="gconv", group=2)],
               [("x", [1, 6, 8, 8]), ("w", [4, 3, 3, 3])], [("y", None)]),   # computed weight
    behind_inf(gconv([1, 6, 8, 8], [4, 3, 3, 3], group=2)),
])
def test_grouped_conv_left_alone(model):
    ir, _ = fuse_on(model)
    assert nodes_text(ir.model) == nodes_text(model)


def test_weight_record_copied_only_when_it_exists():
    model = gconv([1, 6, 8, 8], [4, 3, 3, 3], group=2)
    ir, tab = fuse_on(model, quant_tab={})
    assert tab == {}
    ir, tab = fuse_on(model, quant_tab={"w": dict(W_REC)})
    new_w = ir.model.graph.node[0].input[1]
    assert new_w != "w"
    assert tab[new_w]["scale"] == W_REC["scale"] and tab[new_w]["name"] == new_w
