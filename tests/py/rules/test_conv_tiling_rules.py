"""Convolutions cut for the NPU: input channels split to fit the filter buffer, long
depthwise kernels split into two bands, and a one-to-two grouped convolution before
exSelfGate split into two depthwise ones."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds, texts
from rule_case import check_rule, fuse, op_types, run_ort
from vexo.api.model_net import IRGraph

RNG = np.random.default_rng(47)
CONV_CI, DECONV_CI = "tiling_conv_channelin", "tiling_deconv_channelin"
DW, GROUP = "tiling_depthwise_conv", "tiling_group_conv_act"
Q_REC = dict(name="x", dtype="int8", qtype="int8", qmethod="", min=[0.0], max=[1.0], scale=[0.1], zero_point=[0])


def rand(*shape, scale=1.0):
    return (RNG.standard_normal(shape) * scale).astype(np.float32)


def attr(node, name):
    return helper.get_attribute_value(next(a for a in node.attribute if a.name == name))


def const(model, name):
    return numpy_helper.to_array(next(t for t in model.graph.initializer if t.name == name))


def conv_model(op, x_shape, w_shape, bias=True, w_const=True, b_const=True, scale=0.02, **attrs):
    inputs, inits = [("x", x_shape)], []
    w = rand(*w_shape, scale=scale)
    if w_const:
        inits.append(init("W", w))
    else:
        inputs.append(("W", list(w_shape)))
    ins = ["x", "W"]
    if bias:
        n_out = w_shape[1] * attrs.get("group", 1) if op == "ConvTranspose" else w_shape[0]
        if b_const:
            inits.append(init("B", rand(n_out)))
        else:
            inputs.append(("B", [n_out]))
        ins.append("B")
    return make_model([helper.make_node(op, ins, ["y"], name="conv", **attrs)], inputs, [("y", None)], inits)


def assert_declined(model, keys, **kw):
    check_rule(model, keys, None, same_outputs=False, **kw)


def session_run(model, feeds):
    from vexo.api.session import Session
    return Session(IRGraph(model)).run(feeds)


# ---- input-channel tiling

@pytest.mark.parametrize("op,ci,target,pieces,attrs", [
    ("Conv", 2048, "lite", [1024, 1024], {"pads": [1, 1, 1, 1]}),
    ("Conv", 1000, "t3", [784, 216], {}),
    ("Conv", 3000, "v2", [1248, 1248, 504], {"strides": [2, 2]}),
    ("ConvTranspose", 2048, "lite", [1024, 1024], {"strides": [2, 2], "pads": [1, 1, 1, 1]}),
    ("Conv", 64, "v2", [32, 32], {"dilations": [7, 7]}),
])
def test_wide_filter_is_split_over_input_channels(op, ci, target, pieces, attrs):
    w_shape = [ci, 4, 3, 3] if op == "ConvTranspose" else [4, ci, 3, 3]
    side = 16 if "dilations" in attrs else 5
    model = conv_model(op, [1, ci, side, side], w_shape, **attrs)
    n = len(pieces)
    key = DECONV_CI if op == "ConvTranspose" else CONV_CI
    # The pass places each Add after the pieces it reads.
    after = ["Split", op, op] + ["Add", op] * (n - 2) + ["Add"]
    fused = check_rule(model, [key], after, npu_target=target)
    (split,) = [nd for nd in fused.graph.node if nd.op_type == "Split"]
    convs = [nd for nd in fused.graph.node if nd.op_type == op]
    adds = [nd for nd in fused.graph.node if nd.op_type == "Add"]
    assert attr(split, "axis") == 1 and const(fused, split.input[1]).tolist() == pieces
    w, start = const(model, "W"), 0
    for i, (c, size) in enumerate(zip(convs, pieces)):
        assert c.name == f"conv_tile{i}" and c.input[0] == split.output[i]
        assert list(c.input[2:]) == (["B"] if i == 0 else [])           # the bias once
        part = w[start:start + size] if op == "ConvTranspose" else w[:, start:start + size]
        np.testing.assert_array_equal(const(fused, c.input[1]), part)
        assert attr(c, "dilations") == attrs.get("dilations", [1, 1])
        assert not {a.name for a in c.attribute} & {"group", "auto_pad"}
        start += size
    # Add 0 sums pieces 0 and 1; Add k sums piece k + 1 and Add k - 1; the last writes y.
    for k, add in enumerate(adds):
        want = [convs[0].output[0], convs[1].output[0]] if k == 0 else [convs[k + 1].output[0], adds[k - 1].output[0]]
        assert list(add.input) == want
    assert adds[-1].output[0] == "y"


@pytest.mark.parametrize("model,kw", [
    (conv_model("Conv", [1, 2048, 5, 5], [4, 1024, 3, 3], group=2), {}),
    (conv_model("Conv", [1, 2048, 5, 5], [4, 2048, 3, 3]), {"quant_tab": {"x": dict(Q_REC)}}),
    (conv_model("Conv", [1, 2048, 5], [4, 2048, 3]), {}),                        # 1-D
    (conv_model("Conv", [1, 2048, 5, 5], [4, 2048, 3, 3], w_const=False), {}),
    (conv_model("Conv", [1, 256, 5, 5], [4, 256, 3, 3]), {}),                    # fits
    (conv_model("Conv", [1, 16, 31, 31], [4, 16, 31, 31]), {"npu_target": "t3"}),  # not one granule fits
    (conv_model("ConvTranspose", [1, 2048, 5, 5], [2048, 4, 3, 3], strides=[2, 2], output_padding=[1, 1]), {}),
    (conv_model("Conv", [1, 2048, 5, 5], [4, 2048, 3, 3], auto_pad="SAME_UPPER"), {}),
])
def test_channel_tiling_left_alone(model, kw):
    assert_declined(model, [CONV_CI, DECONV_CI], **kw)


def test_channel_tiling_on_an_unknown_target_warns(logs):
    assert_declined(conv_model("Conv", [1, 2048, 5, 5], [4, 2048, 3, 3]), [CONV_CI], npu_target="x9")
    assert any("platform-[x9] not valid" in t for t in texts(logs, "WARNING"))


# ---- depthwise band tiling

@pytest.mark.parametrize("kh,kw,x_hw,axis,bands", [
    (9, 8, [9, 20], 2, [8, 1]),
    (7, 12, [30, 12], 3, [7, 5]),
    (15, 8, [15, 10], 2, [8, 7]),
    (5, 9, [6, 9], 3, [5, 4]),
])
def test_long_depthwise_kernel_runs_as_two_bands(kh, kw, x_hw, axis, bands):
    c = 4
    model = conv_model("Conv", [1, c] + x_hw, [c, 1, kh, kw], scale=1.0, group=c)
    fused = check_rule(model, [DW], ["Split", "Conv", "Conv", "Add"])
    split, b0, b1, add = fused.graph.node
    assert attr(split, "axis") == axis and const(fused, split.input[1]).tolist() == bands
    w, b = const(model, "W"), const(model, "B")
    for i, band in enumerate([b0, b1]):
        assert band.name == f"conv_{i}" and band.input[0] == split.output[i]
        cut = slice(sum(bands[:i]), sum(bands[:i + 1]))
        want = w[:, :, cut] if axis == 2 else w[:, :, :, cut]
        np.testing.assert_array_equal(const(fused, band.input[1]), want)
        np.testing.assert_array_equal(const(fused, band.input[2]), b / 2)
        assert attr(band, "kernel_shape") == list(want.shape[2:]) and attr(band, "group") == c
        assert attr(band, "pads") == [0, 0, 0, 0] and attr(band, "auto_pad") == b"NOTSET"
    assert band.input[2] != b0.input[2]                             # a half bias each
    assert list(add.input) == [b0.output[0], b1.output[0]] and list(add.output) == ["y"]


DW_X = [1, 4, 9, 20]


@pytest.mark.parametrize("model", [
    conv_model("Conv", [1, 4, 9, 20], [4, 1, 9, 9], group=4),                     # both sides long
    conv_model("Conv", [1, 4, 9, 20], [4, 1, 8, 8], group=4),
    conv_model("Conv", [1, 4, 16, 20], [4, 1, 16, 8], group=4),                   # long side >= 2 short
    conv_model("Conv", [1, 4, 9, 20], [4, 1, 9, 4], group=4),
    conv_model("Conv", [1, 4, 20, 7], [4, 1, 12, 7], group=4),                    # no single band row
    conv_model("Conv", [1, 4, 1, 15], [4, 1, 1, 15], group=4),                    # 15 >= 2 x 1
    conv_model("Conv", DW_X, [4, 1, 9, 8], bias=False, group=4),
    conv_model("Conv", DW_X, [4, 1, 9, 8], w_const=False, group=4),
    conv_model("Conv", DW_X, [4, 1, 9, 8], b_const=False, group=4),
    conv_model("Conv", [1, 4, 9, 40], [4, 1, 9, 8], group=4, strides=[1, 2]),
    conv_model("Conv", [1, 4, 17, 20], [4, 1, 9, 8], group=4, dilations=[2, 1]),
    conv_model("Conv", [1, 4, 8, 20], [4, 1, 9, 8], group=4, pads=[1, 0, 0, 0]),
    conv_model("Conv", [1, 4, 9], [4, 1, 9], group=4),                            # 1-D
    conv_model("Conv", DW_X, [4, 2, 9, 8], group=2),                              # grouped
    conv_model("Conv", DW_X, [8, 1, 9, 8], group=4),                              # two filters per channel
    conv_model("Conv", DW_X, [4, 1, 9, 8], group=4, auto_pad="SAME_UPPER"),
])
def test_depthwise_bands_left_alone(model):
    assert_declined(model, [DW])


# ---- grouped convolution split before exSelfGate

def gate_model(c=8, bias=True, k=3, w1_const=True, w2_const=True, b_const=True, extra_reader=False,
               share_w2=False, conv2_group=1, m=5, **attrs):
    attrs = {"group": c, "pads": [k // 2] * 4, **attrs} if c > 1 else attrs
    inputs, inits = [("x", [1, c, 6, 6])], []
    w1, b1 = rand(2 * c, 1, k, k), rand(2 * c)
    w2 = rand(m, 2 * c // conv2_group, 1, 1)
    (inits if w1_const else inputs).append(init("W1", w1) if w1_const else ("W1", list(w1.shape)))
    (inits if w2_const else inputs).append(init("W2", w2) if w2_const else ("W2", list(w2.shape)))
    ins = ["x", "W1"]
    if bias:
        (inits if b_const else inputs).append(init("B1", b1) if b_const else ("B1", [2 * c]))
        ins.append("B1")
    nodes = [helper.make_node("Conv", ins, ["g"], name="gconv", **attrs),
             helper.make_node("exSelfGate", ["g"], ["a"], name="act"),
             helper.make_node("Conv", ["a", "W2"], ["y"], name="conv2", group=conv2_group)]
    outputs = [("y", None)]
    if extra_reader:
        nodes.append(helper.make_node("Relu", ["a"], ["r"], name="relu"))
        outputs.append(("r", None))
    if share_w2:
        nodes.append(helper.make_node("Conv", ["a", "W2"], ["y2"], name="conv3"))
        outputs.append(("y2", None))
    return make_model(nodes, inputs, outputs, inits)


def assert_same_by_session(before, after, feeds=None):
    feeds = random_feeds(before) if feeds is None else feeds
    for got, want in zip(session_run(after, feeds), session_run(before, feeds)):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("c,bias", [(8, True), (8, False), (1, True)])
def test_one_to_two_grouped_conv_splits_into_two_depthwise(c, bias):
    model = gate_model(c=c, bias=bias)
    ir, _ = fuse(model, [GROUP])
    fused = ir.model
    assert op_types(fused) == ["Conv", "Conv", "Concat", "exSelfGate", "Conv"]
    by_name = {nd.name: nd for nd in fused.graph.node}
    cat, conv2 = by_name[fused.graph.node[2].name], by_name["conv2"]
    assert cat.op_type == "Concat"
    w1 = const(model, "W1")
    for name, sl in [("gconv_1", slice(0, None, 2)), ("gconv_2", slice(1, None, 2))]:
        node = by_name[name]
        assert node.input[0] == "x" and node.output[0] == cat.input[int(name[-1]) - 1]
        np.testing.assert_array_equal(const(fused, node.input[1]), w1[sl])
        if bias:
            np.testing.assert_array_equal(const(fused, node.input[2]), const(model, "B1")[sl])
        assert len(node.input) == (3 if bias else 2)
        assert attr(node, "group") == c and attr(node, "auto_pad") == b"NOTSET"
    assert attr(cat, "axis") == 1 and list(cat.output) == ["g"]
    # The second Conv reads a permuted copy; the old weight is not rewritten.
    w2 = const(model, "W2")
    assert conv2.input[1] != "W2"
    np.testing.assert_array_equal(const(fused, conv2.input[1]), np.concatenate([w2[:, ::2], w2[:, 1::2]], axis=1))
    assert_same_by_session(model, fused)


def test_grouped_split_is_taken_once_with_two_shape_sets():
    model = gate_model()
    ir, _ = fuse(model, [GROUP], dynamic_shapes={"x": [[1, 8, 6, 6], [2, 8, 6, 6]]}, dynamic_diff={})
    assert op_types(ir.model) == ["Conv", "Conv", "Concat", "exSelfGate", "Conv"]
    assert_same_by_session(model, ir.model)


@pytest.mark.parametrize("model", [
    gate_model(b_const=False),
    gate_model(w1_const=False),
    gate_model(w2_const=False),
    gate_model(extra_reader=True),                   # the activation feeds another node
    gate_model(share_w2=True),                       # the second weight has another reader
    gate_model(conv2_group=2),
    gate_model(dilations=[2, 2], pads=[2, 2, 2, 2]),
    gate_model(auto_pad="SAME_UPPER", pads=None),
])
def test_grouped_split_left_alone(model):
    ir, _ = fuse(model, [GROUP])
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]
    assert sorted(t.name for t in ir.model.graph.initializer) == sorted(t.name for t in model.graph.initializer)


def plain_gate_model(c_out, group, x_shape=(1, 8, 6, 6)):
    """A first Conv that is no one-to-two grouped one."""
    c = x_shape[1]
    w1 = rand(c_out, c // group, *([3] * (len(x_shape) - 2)))
    nodes = [helper.make_node("Conv", ["x", "W1"], ["g"], name="gconv", group=group),
             helper.make_node("exSelfGate", ["g"], ["a"], name="act"),
             helper.make_node("Conv", ["a", "W2"], ["y"], name="conv2")]
    w2 = rand(5, c_out, *([1] * (len(x_shape) - 2)))
    return make_model(nodes, [("x", list(x_shape))], [("y", None)], [init("W1", w1), init("W2", w2)])


@pytest.mark.parametrize("model", [
    plain_gate_model(8, 8),                           # ordinary depthwise
    plain_gate_model(16, 1),                          # 2C outputs, one group
    plain_gate_model(16, 8, x_shape=(1, 8, 6)),       # 1-D
])
def test_grouped_split_needs_a_one_to_two_grouped_conv(model):
    ir, _ = fuse(model, [GROUP])
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]
