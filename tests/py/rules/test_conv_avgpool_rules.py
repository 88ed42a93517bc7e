"""AveragePools in the NPU's forms: a whole-plane window as GlobalAveragePool (and from
there a Conv cascade), and a pool the target or its geometry rules out as a depthwise Conv."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import make_model
from rule_case import assert_same_outputs, check_rule, fuse

TO_GLOBAL, TO_CONV, GAP = "convert_avgpool_to_global", "convert_avgpool_to_conv", "convert_global_avgpool_to_conv"


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def avgpool_model(x_shape, out_shape="infer", extra_nodes=(), **attrs):
    nodes = [helper.make_node("AveragePool", ["x"], ["y"], name="pool", **attrs)] + list(extra_nodes)
    return make_model(nodes, [("x", x_shape)], [("y", None if out_shape == "infer" else out_shape)])


def fuse_on(model, keys, target="lite", dtype=None):
    from vexo.api import pass_driver as pd
    from vexo.api.model_net import IRGraph
    ir = IRGraph(model, npu_target=target)
    ir.act_quant_dtype = dtype
    ir.verbose = True
    pd.GraphOptimizer(ir, None, None, None).fuse_ops({}, passes=list(keys), check_disable=True)
    return ir


# ---- whole-plane window as GlobalAveragePool

def test_whole_plane_avgpool_becomes_global_and_then_a_cascade():
    model = avgpool_model([1, 3, 7, 7], kernel_shape=[7, 7])
    ir, _ = fuse(model, [TO_GLOBAL])
    (node,) = ir.model.graph.node
    assert (node.op_type, node.name, list(node.input), list(node.output)) == ("GlobalAveragePool", "pool_2gavg",
                                                                            ["x"], ["y"])
    assert list(node.attribute) == []
    assert {k: dict(v) for k, v in ir.op_convert_history.items()} == {
        "pool_2gavg": {"from": "pool", "from_op": "AveragePool"}}
    big = avgpool_model([1, 3, 20, 20], kernel_shape=[20, 20])
    check_rule(big, [TO_GLOBAL, GAP], ["Conv", "Conv"])
    # pads smaller than the stride still give 1x1, but the window then covers pad cells in
    # place of the last row and column: no global pool
    for include in (0, 1):
        padded = avgpool_model([1, 3, 7, 7], kernel_shape=[7, 7], pads=[1, 1, 1, 1], strides=[8, 8],
                               count_include_pad=include)
        ir, _ = fuse(padded, [TO_GLOBAL])
        assert [n.op_type for n in ir.model.graph.node] == ["AveragePool"]


def test_global_name_steps_over_a_taken_one():
    extra = [helper.make_node("Relu", ["y"], ["z"], name="pool_2gavg")]
    model = make_model([helper.make_node("AveragePool", ["x"], ["y"], name="pool", kernel_shape=[5, 5])] + extra,
                       [("x", [1, 2, 5, 5])], [("z", None)])
    fused = check_rule(model, [TO_GLOBAL], ["GlobalAveragePool", "Relu"])
    assert fused.graph.node[0].name == "pool_2gavg+"


@pytest.mark.parametrize("model", [
    avgpool_model([1, 3, 7, 8], kernel_shape=[7, 7]),
    avgpool_model([1, 3, 7, 7], kernel_shape=[7, 7], pads=[1, 1, 1, 1], count_include_pad=1),   # 3x3 out
    avgpool_model([1, 3, 7], kernel_shape=[7]),
    avgpool_model([1, 3, 4, 4, 4], kernel_shape=[4, 4, 4]),
])
def test_avgpool_to_global_left_alone(model):
    check_rule(model, [TO_GLOBAL], None, same_outputs=False)


# ---- AveragePool as a depthwise Conv

@pytest.mark.parametrize("target,dtype,attrs,converts", [
    ("lite", None, dict(kernel_shape=[3, 3], strides=[2, 2]), False),
    ("v2", "fp16", dict(kernel_shape=[3, 3], strides=[2, 2]), False),
    ("t3", "fp16", dict(kernel_shape=[3, 3], strides=[2, 2]), False),
    ("lite", None, dict(kernel_shape=[9, 9], pads=[1, 1, 1, 1], count_include_pad=1), True),
    ("t3", None, dict(kernel_shape=[3, 3], strides=[8, 8]), True),
    ("lite", None, dict(kernel_shape=[7, 7], strides=[7, 7]), False),
    ("t4", "fp16", dict(kernel_shape=[3, 3]), True),
    ("f2", "fp16", dict(kernel_shape=[3, 3]), True),
    ("w2", "fp16", dict(kernel_shape=[3, 3]), True),
    ("f3", "int8", dict(kernel_shape=[3, 3]), False),
    ("w1", None, dict(kernel_shape=[3, 3], strides=[2, 2]), True),
    ("w1", "int8", dict(kernel_shape=[2, 3]), True),
    ("w1", None, dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1]), False),                        # pads not counted
    ("w1", None, dict(kernel_shape=[3, 3], pads=[0, 0, 0, 1]), False),
    ("w1", None, dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], count_include_pad=1), True),
    ("w1", None, dict(kernel_shape=[3, 3], strides=[2, 2], ceil_mode=1), True),              # 7 - 3 divides by 2
    ("w1", None, dict(kernel_shape=[3, 3], strides=[2, 2], ceil_mode=0), True),
    ("w1", None, dict(kernel_shape=[3, 3], auto_pad="VALID"), False),
    ("w1", None, dict(kernel_shape=[3, 3], auto_pad="SAME_UPPER"), False),
])
def test_avgpool_as_depthwise_conv(target, dtype, attrs, converts):
    model = avgpool_model([1, 16, 7, 7], **attrs)
    ir = fuse_on(model, [TO_CONV], target, dtype)
    if not converts:
        assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]
        assert not ir.op_convert_history
        return
    (node,) = ir.model.graph.node
    assert (node.op_type, node.name, list(node.output)) == ("Conv", "pool_2dw", ["y"])
    k = attrs["kernel_shape"]
    assert [a.name for a in node.attribute] == ["auto_pad", "group", "kernel_shape", "pads", "strides"]
    assert attr(node, "group") == 16 and attr(node, "kernel_shape") == k
    assert attr(node, "pads") == attrs.get("pads", [0, 0, 0, 0]) and attr(node, "strides") == attrs.get("strides",
                                                                                                       [1, 1])
    w = numpy_helper.to_array(next(t for t in ir.model.graph.initializer if t.name == node.input[1]))
    assert w.shape == (16, 1, *k) and w.dtype == np.float32 and (w == np.float32(1.0 / (k[0] * k[1]))).all()
    assert {k_: dict(v) for k_, v in ir.op_convert_history.items()} == {
        "pool_2dw": {"from": "pool", "from_op": "AveragePool"}}
    feeds = {"x": np.random.default_rng(1).standard_normal((1, 16, 7, 7)).astype(np.float32)}
    assert_same_outputs(model, ir.model, feeds, exact=False)


def test_avgpool_conv_record_follows_its_node_past_a_taken_name():
    # A user's node already bears the made name: the record must name the Conv, not that node.
    relu = helper.make_node("Relu", ["y"], ["z"], name="pool_2dw")
    model = avgpool_model([1, 4, 7, 7], extra_nodes=[relu], kernel_shape=[3, 3], strides=[2, 2])
    model.graph.output.append(helper.make_tensor_value_info("z", TensorProto.FLOAT, None))
    ir = fuse_on(model, [TO_CONV], "w1")
    conv = next(n for n in ir.model.graph.node if n.op_type == "Conv")
    assert conv.name != "pool_2dw"
    assert {k: dict(v) for k, v in ir.op_convert_history.items()} == {
        conv.name: {"from": "pool", "from_op": "AveragePool"}}


@pytest.mark.parametrize("x_shape,attrs", [
    ([1, 4, 8, 7], dict(kernel_shape=[3, 3], strides=[2, 2], ceil_mode=1)),      # the height leaves a partial window
    ([1, 4, 7, 8], dict(kernel_shape=[3, 3], strides=[2, 2], ceil_mode=1)),      # the width does
    ([1, 4, 7, 7], dict(kernel_shape=[3], strides=[2, 2], ceil_mode=1)),         # too short for a 4-D pool
    ([1, 4, 7, 7], dict(kernel_shape=[3, 3], strides=[2], ceil_mode=1)),
    ([1, 4, 7, 7], dict(kernel_shape=[3, 3], pads=[0, 0], ceil_mode=1)),
    ([1, 4, 7, 7], dict(kernel_shape=[0, 3])),
    ([1, 4, 7], dict(kernel_shape=[3])),
    ([1, 4, 7, 7, 7], dict(kernel_shape=[3, 3, 3])),
    (["n", "c", 7, 7], dict(kernel_shape=[3, 3])),
])
def test_avgpool_to_conv_declines_on_w1(x_shape, attrs):
    from vexo.api.model_net import IRGraph
    from vexo.api import fuse_rules
    ir = IRGraph(avgpool_model(x_shape, out_shape=[1, 4, 3, 3], **attrs), npu_target="w1")
    rm, add = fuse_rules.convert_rules[TO_CONV]["proc"](ir, list(ir.model.graph.node), {})
    assert (rm, add) == ([], []) and not ir.op_convert_history and not list(ir.model.graph.initializer)
