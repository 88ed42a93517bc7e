"""DepthToSpace, ReverseSequence and channel Pads rewritten as convolutions with 0/1 weights."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import behind_inf, init, make_model, retyped
from rule_case import check_rule, fuse, op_types

RNG = np.random.default_rng(5)
D2S, REV, PAD = "convert_depth2space_to_deconv2d", "convert_reverse_by_conv", "convert_pad_to_conv"


def initializer_names(model):
    return sorted(t.name for t in model.graph.initializer)


def assert_declined(model, key, **graph_kw):
    ir, _ = fuse(model, [key], **graph_kw)
    assert initializer_names(ir.model) == initializer_names(model)
    check_rule(model, [key], None, same_outputs=False, **graph_kw)


def attr(node, name):
    return helper.get_attribute_value(next(a for a in node.attribute if a.name == name))


# ---- DepthToSpace

def d2s_model(c, b, mode=None, elem=TensorProto.FLOAT, shape=None):
    kw = {"blocksize": b} if b is not None else {}
    if mode is not None:
        kw["mode"] = mode
    node = helper.make_node("DepthToSpace", ["x"], ["y"], name="d2s", **kw)
    return make_model([node], [("x", shape or [1, c, 3, 4], elem)], [("y", None, elem)])


@pytest.mark.parametrize("mode", [None, "DCR", "CRD"])
@pytest.mark.parametrize("b,target", [(2, "lite"), (3, "other")])
def test_depth_to_space_becomes_a_deconvolution(mode, b, target):
    fused = check_rule(d2s_model(2 * b * b, b, mode), [D2S], ["ConvTranspose"], exact=True, npu_target=target)
    (node,) = fused.graph.node
    assert node.name == "d2s_2deconv" and list(node.output) == ["y"]
    assert attr(node, "strides") == [b, b] and attr(node, "kernel_shape") == [b, b] and attr(node, "group") == 1


@pytest.mark.parametrize("model,kw", [
    (d2s_model(18, 3), dict(npu_target="lite")),     # the NPU's block sizes only
    (d2s_model(10, 2), {}),                           # channels not a multiple of b²
    (d2s_model(81 * 2, 9), dict(npu_target="other")),
    (d2s_model(8, 2, elem=TensorProto.INT32), {}),
    (d2s_model(8, 2, elem=TensorProto.DOUBLE), {}),  # onnxruntime has no float64 ConvTranspose
    (d2s_model(8, 2, shape=[8, 3, 4]), {}),
    (behind_inf(d2s_model(8, 2)), {}),
    (d2s_model(2**17, 2, shape=[1, 2**17, 1, 1]), {}),  # a weight of 2^34 values
])
def test_depth_to_space_left_alone(model, kw):
    assert_declined(model, D2S, **kw)


def d2s_chain(blocks, inf_at):
    """SpaceToDepth and DepthToSpace pairs one after the other; with `inf_at`, an Add of a
    constant holding one infinity stands in front of that pair."""
    nodes, inits, x = [], [], "x"
    for b in range(blocks):
        if b == inf_at:
            big = np.zeros([1, 4, 4, 4], np.float32)
            big.flat[5] = np.inf
            inits.append(init("big", big))
            nodes.append(helper.make_node("Add", [x, "big"], ["lifted"], name="lift"))
            x = "lifted"
        nodes += [helper.make_node("SpaceToDepth", [x], [f"s{b}"], name=f"s2d{b}", blocksize=2),
                  helper.make_node("Relu", [f"s{b}"], [f"r{b}"], name=f"relu{b}"),
                  helper.make_node("DepthToSpace", [f"r{b}"], [f"d{b}"], name=f"d2s{b}", blocksize=2)]
        x = f"d{b}"
    return make_model(nodes, [("x", [1, 4, 4, 4])], [(x, None)], inits)


@pytest.mark.parametrize("inf_at", [None, 0, 3, 5])
def test_a_chain_converts_up_to_an_infinity(inf_at):
    """Each firing puts a new node in front of the next DepthToSpace, which the rule's look for
    constants upstream must see through (the pass remembers what it found), and the infinity
    holds back every DepthToSpace behind it, not one in front. The audit also checks each
    remembered answer against a walk made afresh."""
    from vexo.api import pass_driver
    was = pass_driver._set_fuse_audit(True)
    try:
        ir, _ = fuse(d2s_chain(6, inf_at), [D2S])
    finally:
        pass_driver._set_fuse_audit(was)
    kept = [n.name for n in ir.model.graph.node if n.op_type == "DepthToSpace"]
    assert kept == [f"d2s{b}" for b in range(6) if inf_at is not None and b >= inf_at]
    assert sum(n.op_type == "ConvTranspose" for n in ir.model.graph.node) == 6 - len(kept)


# ---- ReverseSequence

def reverse_model(lengths, shape=(6, 2, 8), elem=TensorProto.FLOAT, out_shape=None, **attrs):
    node = helper.make_node("ReverseSequence", ["x", "len"], ["y"], name="rev", **attrs)
    return make_model([node], [("x", list(shape), elem)], [("y", out_shape, elem)],
                      [init("len", np.array(lengths, np.int64))])


def test_full_length_reverse_becomes_a_conv():
    fused = check_rule(reverse_model([6, 6]), [REV], ["Reshape", "Conv", "Reshape"], exact=True)
    conv = fused.graph.node[1]
    assert conv.name == "rev_2conv" and conv.output[0] != "y" and fused.graph.node[2].output[0] == "y"
    w = numpy_helper.to_array(next(t for t in fused.graph.initializer if t.name == conv.input[1]))
    assert w.dtype == np.float32 and w.shape == (6, 6, 1, 1)
    np.testing.assert_array_equal(w[:, :, 0, 0], np.eye(6)[::-1])


@pytest.mark.parametrize("model", [
    reverse_model([6, 4]),
    reverse_model([4, 4]),
    reverse_model([]),                                     # no lengths
    reverse_model([6, 6], batch_axis=0, time_axis=1),
    reverse_model([6, 6], elem=TensorProto.INT64),
    reverse_model([6, 6], elem=TensorProto.DOUBLE),
    reverse_model([6, 6], out_shape=[6, 2, 9]),            # shapes that disagree
    behind_inf(reverse_model([6, 6])),
    reverse_model([2**17], shape=(2**17, 1, 1)),           # an anti-identity of 2^34 values
])
def test_partial_or_odd_reverse_left_alone(model):
    ir, _ = fuse(model, [REV])
    assert [n.op_type for n in ir.model.graph.node if n.name != "upstream"] == ["ReverseSequence"]
    assert initializer_names(ir.model) == initializer_names(model)


# ---- Pad on the channel axis

def pad_model(pads, mode=None, value=None, c=3, out_c=None, axes=False):
    """x[1, c, 5, 5] -> Pad -> y; `value` or `axes` "input" makes that input a graph input."""
    ins = ["x", "pads"] + (["v"] if value is not None else ([""] if axes else [])) + (["axes"] if axes else [])
    kw = {"mode": mode} if mode else {}
    inits = [init("pads", np.array(pads, np.int64))]
    if value is not None and value != "input":
        inits.append(init("v", np.array(value, np.float32)))
    if axes and axes != "input":
        inits.append(init("axes", np.arange(4, dtype=np.int64)))
    out = [1, out_c if out_c is not None else c + pads[1] + pads[5], 5 + pads[2] + pads[6], 5 + pads[3] + pads[7]]
    node = helper.make_node("Pad", ins, ["y"], name="pad", **kw)
    inputs = [("x", [1, c, 5, 5])] + ([("v", [])] if value == "input" else []) + \
        ([("axes", [4], TensorProto.INT64)] if axes == "input" else [])
    return make_model([node], inputs, [("y", out)], inits, opset=18 if axes else 13)


CONVERTED_PADS = [
    ([0, 2, 0, 0, 0, 1, 0, 0], "constant", 0.5, 3),
    ([0, 2, 0, 0, 0, 1, 0, 0], None, None, 3),
    ([0, 2, 0, 0, 0, 1, 0, 0], "reflect", None, 3),
    ([0, 2, 0, 0, 0, 1, 0, 0], "edge", None, 3),
    ([0, 1, 0, 0, 0, 0, 0, 0], "edge", None, 3),
    ([0, -1, 0, 0, 0, 2, 0, 0], "constant", 0.25, 3),   # a crop in front, a pad behind
    ([0, 1, 0, 0, 0, -2, 0, 0], "reflect", None, 4),    # mirrored within the channels the crop keeps
    ([0, -1, 0, 0, 0, 2, 0, 0], "reflect", None, 4),
    ([0, 2, 0, 0, 0, -3, 0, 0], "edge", None, 4),       # one channel kept, copied three times
]


@pytest.mark.parametrize("pads,mode,value,c", CONVERTED_PADS)
def test_channel_pad_becomes_a_conv(pads, mode, value, c):
    model = pad_model(pads, mode, value, c=c)
    ir, _ = fuse(model, [PAD])
    (node,) = ir.model.graph.node
    assert node.name == "pad_2conv" and list(node.output) == ["y"]
    assert len(node.input) == (3 if value else 2)
    assert dict(ir.op_convert_history["pad_2conv"]) == {"from": "pad", "from_op": "Pad"}
    check_rule(model, [PAD], ["Conv"], exact=True)


def test_channel_pad_conv_record_follows_it_past_a_taken_name():
    model = pad_model([0, 2, 0, 0, 0, 1, 0, 0])
    model.graph.node.append(helper.make_node("Relu", ["y"], ["z"], name="pad_2conv"))
    model.graph.output.append(helper.make_tensor_value_info("z", TensorProto.FLOAT, None))
    ir, _ = fuse(model, [PAD])
    conv = next(n for n in ir.model.graph.node if n.op_type == "Conv")
    assert conv.name != "pad_2conv"
    assert {k: dict(v) for k, v in ir.op_convert_history.items()} == {conv.name: {"from": "pad", "from_op": "Pad"}}


@pytest.mark.parametrize("model", [
    pad_model([0, 0, 0, 0, 0, 2, 0, 0]),                    # no leading channel pad
    pad_model([0, 1, 1, 0, 0, 1, 0, 0]),                    # pads on H
    pad_model([1, 1, 0, 0, 0, 0, 0, 0]),
    pad_model([0, 3, 0, 0, 0, 0, 0, 0], "reflect"),         # beyond a single mirror
    pad_model([0, 2, 0, 0, 0, -3, 0, 0], "reflect", c=4),   # the crop behind keeps too few to mirror
    pad_model([0, -1, 0, 0, 0, 3, 0, 0], "reflect", c=4),
    pad_model([0, 1, 0, 0, 0, -2, 0, 0], "edge", c=2),      # nothing kept to copy
    pad_model([0, 2, 0, 0, 0, 1, 0, 0], "constant", "input"),  # the pad value fed at run time
    pad_model([0, 1, 0, 0, 0, 1, 0, 0], "wrap"),
    pad_model([0, 1, 0, 0, 0, 1, 0, 0], axes=True),
    pad_model([0, 1, 0, 0, 0, 0, 0, 0], c=512, out_c=513),  # weight above 1 MiB
    behind_inf(pad_model([0, 2, 0, 0, 0, 1, 0, 0])),
    retyped(pad_model([0, 2, 0, 0, 0, 1, 0, 0], "constant", 0.25), TensorProto.DOUBLE),
    retyped(pad_model([0, 2, 0, 0, 0, 1, 0, 0], "constant", 0.25), TensorProto.INT32),
])
def test_pad_left_alone(model):
    ir, _ = fuse(model, [PAD])
    assert [n.op_type for n in ir.model.graph.node if n.name != "upstream"] == ["Pad"]
    assert initializer_names(ir.model) == initializer_names(model) and not ir.op_convert_history


@pytest.mark.parametrize("fed", ["value", "axes"])
@pytest.mark.parametrize("pads,mode,value,c", CONVERTED_PADS)
def test_channel_pad_with_value_or_axes_fed_at_run_time_left_alone(pads, mode, value, c, fed):
    # a fed pad value cannot go into the bias, and a mirror or an edge copy, which ignores
    # it, would leave it unread; fed axes could name other axes than the pads read
    model = pad_model(pads, mode, "input" if fed == "value" else value, c=c, axes="input" if fed == "axes" else False)
    feeds = {"x": RNG.standard_normal((1, c, 5, 5)).astype(np.float32),
             **({"v": np.array(0.75, np.float32)} if fed == "value" else {"axes": np.arange(4, dtype=np.int64)})}
    check_rule(model, [PAD], None, feeds=feeds)


@pytest.mark.parametrize("mode", ["constant", "reflect", "edge"])
@pytest.mark.parametrize("c", [1, 2, 4])
def test_every_channel_pad_and_crop_is_converted_exactly_or_left_alone(mode, c):
    # Every pair of leading and trailing amounts, crops included: a Pad onnxruntime refuses
    # (a mirror longer than what the crop keeps) must stay a Pad.
    from onnxruntime.capi.onnxruntime_pybind11_state import Fail, InvalidArgument
    from rule_case import run_ort
    feeds = {"x": RNG.standard_normal((1, c, 5, 5)).astype(np.float32)}
    for begin in (-2, -1, 1, 2, 3):
        for end in (-3, -1, 0, 1, 2):
            if c + begin + end <= 0:
                continue
            model = pad_model([0, begin, 0, 0, 0, end, 0, 0], mode, 0.5 if mode == "constant" else None, c=c)
            ir, _ = fuse(model, [PAD])
            try:
                want = run_ort(model, feeds, refusal_handled=True)[0]
            except (Fail, InvalidArgument):  # onnxruntime's refusal of the Pad itself
                assert op_types(ir.model) == ["Pad"], (begin, end)
                continue
            if op_types(ir.model) == ["Conv"]:
                np.testing.assert_array_equal(run_ort(ir.model, feeds)[0], want, err_msg=str((begin, end)))


# ---- Resize as a depthwise ConvTranspose (no table lists it)

def resize_model(scales=(1, 1, 2, 2), sizes=None, shape=(1, 4, 6, 8), out=None, inputs=None, **attrs):
    inputs = inputs or (3 if scales else 4)
    names = ["x", "roi", "scales"] + (["sizes"] if inputs == 4 else [])
    inits = [init("roi", np.zeros(0, np.float32)), init("scales", np.array(scales, np.float32))]
    if inputs == 4:
        inits.append(init("sizes", np.array(sizes if sizes is not None else [], np.int64)))
    if inputs == 2:
        names, inits = ["x", "scales"], [init("scales", np.array(scales, np.float32))]
    factor = scales[2] if scales else (sizes[2] / shape[2] if sizes else 2)
    out = out or [shape[0], shape[1], int(shape[2] * factor), int(shape[3] * factor)]
    node = helper.make_node("Resize", names, ["y"], name="rs", **attrs)
    return make_model([node], [("x", list(shape))], [("y", out)], inits, opset=10 if inputs == 2 else 13)


def convert_resize(model, opt_level=3):
    from vexo.api.model_net import IRGraph
    from vexo.api.rules import conv as conv_rules
    ir = IRGraph(model, opt_level=opt_level)
    rm, add = conv_rules._p_convert_resize_to_deconv(ir, list(ir.model.graph.node), {})
    return ir, rm, add


@pytest.mark.parametrize("model,k,pads", [
    (resize_model(mode="linear"), 4, [1, 1, 1, 1]),
    (resize_model((1, 1, 4, 4), mode="linear", coordinate_transformation_mode="asymmetric"), 8, [3, 3, 1, 1]),
    (resize_model((1, 1, 4, 4), mode="linear"), 8, [2, 2, 2, 2]),  # half-pixel centres sit s/2 further in
    (resize_model(), 4, [1, 1, 1, 1]),                                        # nearest by default
    (resize_model((), sizes=[1, 4, 12, 16], mode="linear"), 4, [1, 1, 1, 1]),  # sizes instead of scales
])
def test_resize_becomes_a_depthwise_deconvolution(model, k, pads, logs):
    from onnx_models import texts
    from rule_case import run_ort
    ir, rm, add = convert_resize(model)
    assert [n.name for n in rm] == ["rs"]
    (node,) = add
    assert node.name == "rs_2deconv" and list(node.output) == ["y"]
    assert attr(node, "kernel_shape") == [k, k] and attr(node, "pads") == pads and attr(node, "group") == 4
    (warned,) = [t for t in texts(logs, "WARNING") if "convert to Deconvolution" in t]
    assert "_p_convert_resize_to_deconv" in warned and "Resize [rs]" in warned
    # the border differs by design; the interior must match the resize
    fused = ir.model  # a copy: the graph's own model stays as it is
    del fused.graph.node[:]
    fused.graph.node.extend(add)
    feeds = {"x": RNG.standard_normal((1, 4, 6, 8)).astype(np.float32)}
    want, = run_ort(model, feeds)
    got, = run_ort(fused, feeds)
    m = k
    np.testing.assert_allclose(got[..., m:-m, m:-m], want[..., m:-m, m:-m], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("model,opt_level", [
    (resize_model(mode="linear"), 2),
    (resize_model((1, 1, 4, 4)), 3),                                  # nearest by 4
    (resize_model(mode="nearest", nearest_mode="floor"), 3),
    (resize_model(mode="linear", coordinate_transformation_mode="align_corners"), 3),
    (resize_model((1, 1, 2, 3), mode="linear"), 3),
    (resize_model((), sizes=[1, 4, 13, 16], mode="linear", out=[1, 4, 13, 16]), 3),
    (resize_model((), sizes=None, mode="linear", out=[1, 4, 12, 16]), 3),   # neither scales nor sizes
    (resize_model((), sizes=[1, 4, 12, 16], mode="linear", out=[1, 4, 6, 8]), 3),  # a record the node contradicts
    (resize_model(mode="linear", inputs=2), 3),                         # the opset-10 form
    (resize_model(mode="linear", shape=("n", 4, 6, 8), out=["n", 4, 12, 16]), 3),
    (retyped(resize_model(mode="linear"), TensorProto.DOUBLE, keep=("roi", "scales")), 3),
    (retyped(resize_model(), TensorProto.INT32, keep=("roi", "scales")), 3),
    (resize_model(mode="linear", shape=(1, 0, 6, 8)), 3),                  # a group of 0 channels
])
def test_resize_left_alone(model, opt_level, logs):
    from onnx_models import texts
    ir, rm, add = convert_resize(model, opt_level)
    assert (rm, add) == ([], [])
    assert not [t for t in texts(logs, "WARNING") if "Deconvolution" in t]


# ---- Reshape -> Transpose -> Reshape: depth-to-space and channel shuffles

def rtr_model(x_shape, shape0, perm, shape1, extra_reader=False):
    nodes = [helper.make_node("Reshape", ["x", "s0"], ["r0"], name="rs0"),
             helper.make_node("Transpose", ["r0"], ["t"], name="tp", perm=perm),
             helper.make_node("Reshape", ["t", "s1"], ["y"], name="rs1")]
    outs = [("y", None)]
    if extra_reader:  # another Reshape reads the same shape constant
        nodes.append(helper.make_node("Reshape", ["x2", "s0"], ["y2"], name="other"))
        outs.append(("y2", None))
    inputs = [("x", x_shape)] + ([("x2", [int(np.prod(shape0))])] if extra_reader else [])
    return make_model(nodes, inputs, outs, [init("s0", np.array(shape0, np.int64)),
                                             init("s1", np.array(shape1, np.int64))])


TPD = "replace_transpose_by_deconv"


@pytest.mark.parametrize("x_shape,b,extra", [([1, 12, 4, 5], 2, False), ([1, 18, 3, 2], 3, False),
                                             ([1, 12, 4, 5], 2, True)])
def test_spelled_out_depth_to_space_becomes_a_deconvolution(x_shape, b, extra):
    n, c, h, w = x_shape
    co = c // (b * b)
    model = rtr_model(x_shape, [n, co, b, b, h, w], [0, 1, 4, 2, 5, 3], [n, co, h * b, w * b], extra)
    after = ["Reshape", "ConvTranspose"] + (["Reshape"] if extra else [])
    fused = check_rule(model, [TPD], after, exact=True)
    deconv = fused.graph.node[1]
    assert deconv.name == "tp_2deconv" and fused.graph.node[0].output[0] == deconv.input[0]
    if extra:  # the other reader keeps its shape constant
        assert fused.graph.node[2].input[1] == "s0" and fused.graph.node[0].input[1] != "s0"


@pytest.mark.parametrize("shape0,perm,shape1", [
    ([1, 3, 2, 2, 4, 5], [0, 3, 4, 1, 5, 2], [1, 3, 8, 10]),   # the DCR order
    ([1, 3, 2, 2, 4, 5], [0, 1, 4, 2, 5, 3], [1, 3, 10, 8]),   # height and width swapped
    ([1, 2, 2, 3, 4, 5], [0, 1, 4, 2, 5, 3], [1, 2, 8, 15]),   # unequal blocks
])
def test_other_reshape_transpose_chains_stay(shape0, perm, shape1):
    assert_declined(rtr_model([1, 12, 4, 5], shape0, perm, shape1), TPD)


@pytest.mark.parametrize("elem", [TensorProto.DOUBLE, TensorProto.INT32])
def test_spelled_out_depth_to_space_and_shuffle_decline_data_a_conv_cannot_take(elem):
    d2s = retyped(rtr_model([1, 12, 4, 5], [1, 3, 2, 2, 4, 5], [0, 1, 4, 2, 5, 3], [1, 3, 8, 10]), elem)
    assert_declined(d2s, TPD)
    ir, rm, add = shuffle(retyped(rtr_model([1, 6, 3, 5], [1, 2, 3, 3, 5], [0, 2, 1, 3, 4], [1, 6, 3, 5]), elem))
    assert (rm, add) == ([], [])


def shuffle(model):
    from vexo.api.model_net import IRGraph
    from vexo.api.rules import conv as conv_rules
    ir = IRGraph(model)
    rm, add = conv_rules._p_replace_channel_shuffle_by_conv(ir, list(ir.model.graph.node), {})
    return ir, rm, add


@pytest.mark.parametrize("groups,per_group,lead", [(2, 3, [1]), (4, 2, [1]), (2, 4, [1, 1])])
def test_channel_shuffle_becomes_a_permuting_conv(groups, per_group, lead):
    from rule_case import run_ort
    c = groups * per_group
    shape0 = lead + [groups, per_group, 3, 5]
    perm = list(range(len(shape0)))
    perm[-4], perm[-3] = perm[-3], perm[-4]
    model = rtr_model([1, c, 3, 5], shape0, perm, [1, c, 3, 5])
    ir, rm, add = shuffle(model)
    assert [n.name for n in rm] == ["rs0", "tp", "rs1"]
    assert [n.name for n in add] == ["tp_2_conv_reshape0", "tp_2_conv", "tp_2_conv_reshape1"]
    assert add[-1].output[0] == "y"
    fused = ir.model  # a copy: the graph's own model stays as it is
    del fused.graph.node[:]
    fused.graph.node.extend(add)
    feeds = {"x": RNG.standard_normal((1, c, 3, 5)).astype(np.float32)}
    np.testing.assert_array_equal(run_ort(fused, feeds)[0], run_ort(model, feeds)[0])


@pytest.mark.parametrize("shape0,perm", [
    ([1, 3, 683, 1, 1], [0, 2, 1, 3, 4]),    # 2049 channels
    ([1, 2, 3, 5], [0, 2, 1, 3]),            # rank 4
    ([1, 2, 3, 5, 1], [0, 1, 2, 4, 3]),      # another pair of axes
])
def test_channel_shuffle_declined(shape0, perm):
    c = shape0[1] * shape0[2]
    model = rtr_model([1, c, shape0[3], shape0[4] if len(shape0) > 4 else 1], shape0, perm,
                      [1, c, shape0[3], shape0[4] if len(shape0) > 4 else 1])
    ir, rm, add = shuffle(model)
    assert (rm, add) == ([], []) and initializer_names(ir.model) == initializer_names(model)


@pytest.mark.parametrize("model,rule", [
    (rtr_model([1, 6, 3, 5], [1, 2, 3, 3, 5], [0, 2, 1, 3, 4], [1, 6, 3, 5]), "_p_replace_channel_shuffle_by_conv"),
    (resize_model(), "_p_convert_resize_to_deconv"),
    (resize_model(mode="linear", coordinate_transformation_mode="asymmetric"), "_p_convert_resize_to_deconv"),
])
def test_unlisted_rules_behind_an_infinity_declined(model, rule):
    from vexo.api.model_net import IRGraph
    from vexo.api.rules import conv as conv_rules
    model = behind_inf(model)
    ir = IRGraph(model, opt_level=3)
    chain = [n for n in ir.model.graph.node if n.name != "upstream"]
    assert getattr(conv_rules, rule)(ir, chain, {}) == ([], [])
    assert initializer_names(ir.model) == initializer_names(model)
