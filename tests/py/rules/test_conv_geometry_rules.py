"""Convolution geometry within the NPU's limits: pads of 16 and more moved into a Pad node,
strides above 7 split between the Conv and a selecting 1x1 depthwise Conv."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_rule, fuse

PAD, STRIDE = "convert_conv_to_pad_conv", "convert_large_stride_conv_to_two_conv"
RNG = np.random.default_rng(11)


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def conv_model(x_shape, w_shape, bias=False, opset=13, **attrs):
    ins = ["x", "w"] + (["b"] if bias else [])
    inits = [init("w", RNG.standard_normal(w_shape).astype(np.float32))]
    if bias:
        inits.append(init("b", RNG.standard_normal(w_shape[0]).astype(np.float32)))
    node = helper.make_node("Conv", ins, ["y"], name="conv", **attrs)
    return make_model([node], [("x", x_shape)], [("y", None)], inits, opset=opset)


# ---- pads into a Pad node

@pytest.mark.parametrize("pads,opset", [
    ([16, 0, 0, 0], 13), ([1, 2, 20, 3], 13), ([16, 16, 16, 16], 13), ([-1, 17, 2, 18], 13), ([16, 1, 0, 2], 10),
])
def test_large_pads_move_into_a_pad_node(pads, opset):
    model = conv_model([1, 3, 10, 10], [4, 3, 3, 3], opset=opset, pads=pads)
    ir, _ = fuse(model, [PAD])
    # onnxruntime's Conv refuses negative pads; the Pad crops with them
    fused = check_rule(model, [PAD], ["Pad", "Conv"], same_outputs=min(pads) >= 0)
    pad, conv = fused.graph.node
    want = [0, 0, pads[0], pads[1], 0, 0, pads[2], pads[3]]
    if opset >= 11:
        amounts = numpy_helper.to_array(next(t for t in fused.graph.initializer if t.name == pad.input[1]))
        assert amounts.dtype == np.int64 and amounts.tolist() == want
    else:
        assert attr(pad, "pads") == want
    assert pad.input[0] == "x" and conv.input[0] == pad.output[0] and conv.name == "conv"
    assert attr(conv, "pads") is None and attr(conv, "auto_pad") == b"VALID"
    assert not ir.op_convert_history


def test_the_padded_tensor_takes_zero_into_the_datas_range():
    # x in [1, 3] (say after a shift): the Pad's zeros lie outside the range the pass would copy
    rec = dict(name="x", dtype="int8", qtype="int8", qmethod="", min=[1.0], max=[3.0], scale=[0.01], zero_point=[-128])
    ir, tab = fuse(conv_model([1, 3, 10, 10], [4, 3, 3, 3], pads=[16, 0, 0, 0]), [PAD], quant_tab={"x": dict(rec)})
    pad = next(n for n in ir.model.graph.node if n.op_type == "Pad")
    assert tab[pad.output[0]]["min"] == [0.0] and tab[pad.output[0]]["max"] == [3.0]
    assert tab["x"]["min"] == [1.0]  # the data's own record is left as it was


@pytest.mark.parametrize("model", [
    conv_model([1, 3, 10, 10], [4, 3, 3, 3], pads=[15, 15, 15, 15]),
    conv_model([1, 3, 10, 10], [4, 3, 3, 3], auto_pad="SAME_UPPER"),
    conv_model([1, 3, 10, 10], [4, 3, 3, 3]),
    conv_model([1, 3, 10], [4, 3, 3], pads=[16, 16]),
    conv_model([1, 3, 4, 4, 4], [4, 3, 3, 3, 3], pads=[16] * 6),
])
def test_small_pads_and_other_ranks_stay(model):
    check_rule(model, [PAD], None, same_outputs=False)


def test_pad_conv_runs_once_per_conv():
    # the edited Conv has no pads left, so the next sweep leaves it
    fused = check_rule(conv_model([1, 3, 6, 6], [4, 3, 3, 3], pads=[16, 16, 16, 16]), [PAD], ["Pad", "Conv"])
    assert sum(n.op_type == "Pad" for n in fused.graph.node) == 1


# ---- large strides split

@pytest.mark.parametrize("strides,split,select", [
    ([8, 8], [4, 4], [2, 2]), ([6, 8], [6, 4], [1, 2]), ([7, 8], [7, 4], [1, 2]), ([8, 1], [4, 1], [2, 1]),
    ([10, 10], [5, 5], [2, 2]), ([12, 12], [6, 6], [2, 2]), ([14, 14], [7, 7], [2, 2]), ([16, 16], [4, 4], [4, 4]),
    ([20, 20], [5, 5], [4, 4]), ([24, 24], [6, 6], [4, 4]),
])
def test_large_stride_splits_in_two(strides, split, select):
    model = conv_model([1, 3, 40, 40], [6, 3, 3, 3], bias=True, strides=strides, pads=[1, 2, 1, 0])
    fused = check_rule(model, [STRIDE], ["Conv", "Conv"])
    sp, sel = fused.graph.node
    assert (sp.name, sel.name) == ("conv_split", "conv_select")
    assert list(sp.input) == ["x", "w", "b"] and sel.input[0] == sp.output[0] and list(sel.output) == ["y"]
    assert attr(sp, "strides") == split and attr(sp, "pads") == [1, 2, 1, 0] and attr(sp, "kernel_shape") == [3, 3]
    assert attr(sel, "strides") == select and attr(sel, "group") == 6 and attr(sel, "kernel_shape") == [1, 1]
    assert [a.name for a in sel.attribute] == ["group", "kernel_shape", "strides"] and len(sel.input) == 2
    w = numpy_helper.to_array(next(t for t in fused.graph.initializer if t.name == sel.input[1]))
    assert w.shape == (6, 1, 1, 1) and w.dtype == np.float32 and (w == 1).all()


def test_stride_32_splits_again_on_the_next_sweep():
    model = conv_model([1, 2, 70, 70], [4, 1, 3, 3], strides=[32, 32], group=2)
    fused = check_rule(model, [STRIDE], ["Conv"] * 3)
    by_name = {n.name: n for n in fused.graph.node}
    assert set(by_name) == {"conv_split", "conv_select_split", "conv_select_select"}
    assert attr(by_name["conv_split"], "strides") == [4, 4] and attr(by_name["conv_split"], "group") == 2
    assert attr(by_name["conv_select_split"], "strides") == [4, 4]
    assert attr(by_name["conv_select_select"], "strides") == [2, 2]
    assert attr(by_name["conv_split"], "pads") is None


@pytest.mark.parametrize("model", [
    conv_model([1, 3, 40, 40], [6, 3, 3, 3], strides=[7, 7]),
    conv_model([1, 3, 40, 40], [6, 3, 3, 3], strides=[9, 9]),
    conv_model([1, 3, 40, 40], [6, 3, 3, 3], strides=[8, 9]),
    conv_model([1, 3, 40, 40], [6, 3, 3, 3], strides=[18, 18]),
    conv_model([1, 3, 40, 40], [6, 3, 3, 3], strides=[11, 2]),
    conv_model([1, 3, 40], [6, 3, 3], strides=[8]),
    conv_model([1, 3, 40, 40, 40], [6, 3, 3, 3, 3], strides=[8, 8, 8]),
    # a SAME padding is laid out for the stride it has: another stride samples elsewhere
    conv_model([1, 3, 45, 45], [6, 3, 3, 3], strides=[8, 8], auto_pad="SAME_UPPER"),
])
def test_large_stride_left_alone(model):
    check_rule(model, [STRIDE], None, same_outputs=False)
