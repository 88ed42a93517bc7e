"""TensorFlow's space-to-batch atrous convolution (Pad, a layout change, SpaceToDepth, the
Conv of the block images, DepthToSpace back and the crop) collapsed into one dilated Conv."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_rule, nodes_text, fuse

KEYS = ["replace_tf_dilation_conv", "replace_tf_dilation_conv2", "replace_tf_dilation_conv_transpose"]
RNG = np.random.default_rng(37)


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def chain(k=3, rate=2, same=True, bias=True, hw=(13, 10), c=3, m=4, layout="Transpose", tail=False,
          d2s_block=None, pad_mode=None, conv_attrs=None, const_pads=True):
    """The chain a converter writes for an atrous Conv of kernel k and rate `rate` on an
    NCHW input, the Pad pushed above the input's layout change."""
    h, w = hw
    begin, end, crop = [], [], []
    for n in (h, w):
        total = (k - 1) * rate if same else 0
        extra = (rate - (n + total) % rate) % rate
        begin.append(total // 2)
        end.append(total - total // 2 + extra)
        crop.append(extra)
    hp, wp = h + begin[0] + end[0], w + begin[1] + end[1]
    out_h, out_w = (h, w) if same else (h - rate * (k - 1), w - rate * (k - 1))
    inits = [init("w", RNG.standard_normal((m, c, k, k)).astype(np.float32)),
             init("starts", np.array([0, 0], np.int64)), init("ends", np.array([out_h, out_w], np.int64)),
             init("axes", np.array([1, 2], np.int64)), init("rs", np.array([c, 1, hp, wp], np.int64))]
    amounts = np.array([0, 0, begin[0], begin[1], 0, 0, end[0], end[1]], np.int64)
    inputs = [("x", [1, c, h, w])]
    if const_pads:
        inits.append(init("pads", amounts))
    else:
        inputs.append(("pads", [8]))
    conv_in = ["t2", "w"]
    if bias:
        inits.append(init("b", RNG.standard_normal(m).astype(np.float32)))
        conv_in.append("b")
    first = (helper.make_node("Transpose", ["p"], ["t1"], perm=[1, 0, 2, 3]) if layout == "Transpose"
             else helper.make_node("Reshape", ["p", "rs"], ["t1"]))
    nodes = [helper.make_node("Pad", ["x", "pads"], ["p"], **({"mode": pad_mode} if pad_mode else {})),
             first,
             helper.make_node("SpaceToDepth", ["t1"], ["s2d"], blocksize=rate),
             helper.make_node("Transpose", ["s2d"], ["t2"], perm=[1, 0, 2, 3]),
             helper.make_node("Conv", conv_in, ["c"], name="atrous", kernel_shape=[k, k], **(conv_attrs or {})),
             helper.make_node("Transpose", ["c"], ["t3"], perm=[1, 0, 2, 3]),
             helper.make_node("DepthToSpace", ["t3"], ["d2s"], blocksize=d2s_block or rate),
             helper.make_node("Transpose", ["d2s"], ["t4"], perm=[1, 2, 3, 0]),
             helper.make_node("Slice", ["t4", "starts", "ends", "axes"], ["sl" if tail else "y"])]
    if tail:
        nodes.append(helper.make_node("Transpose", ["sl"], ["y"], perm=[0, 3, 1, 2]))
    for i, n in enumerate(nodes):
        n.name = n.name or f"n{i}"
    return make_model(nodes, inputs, [("y", None)], inits)


@pytest.mark.parametrize("k,same,bias", [(3, True, True), (5, True, True), (3, False, True), (5, False, False)])
@pytest.mark.parametrize("layout,tail", [("Transpose", False), ("Reshape", False), ("Transpose", True)])
def test_space_to_batch_chain_becomes_one_dilated_conv(k, same, bias, layout, tail):
    hw = (13, 10) if same else (17, 14)
    model = chain(k=k, same=same, bias=bias, hw=hw, layout=layout, tail=tail)
    # The nine-node entry comes first and matches the head of the ten-node chain too.
    fused = check_rule(model, KEYS[2:] if tail else KEYS, ["Conv"] if tail else ["Conv", "Transpose"])
    conv = fused.graph.node[0]
    assert conv.name == "atrous" and list(conv.input) == ["x", "w"] + (["b"] if bias else [])
    assert attr(conv, "dilations") == [2, 2] and attr(conv, "kernel_shape") == [k, k]
    if not tail:
        assert attr(fused.graph.node[1], "perm") == [0, 2, 3, 1] and list(fused.graph.node[1].output) == ["y"]
    total = (k - 1) * 2 if same else 0
    assert attr(conv, "pads") == [total // 2] * 2 + [total - total // 2] * 2


@pytest.mark.parametrize("kw", [
    dict(d2s_block=1),                                     # block sizes differ
    dict(pad_mode="reflect"),
    dict(const_pads=False),
    dict(conv_attrs=dict(pads=[1, 1, 1, 1])),
    dict(conv_attrs=dict(dilations=[2, 2])),
])
def test_chain_left_alone(kw):
    model = chain(**kw)
    ir, _ = fuse(model, KEYS)
    assert nodes_text(ir.model) == nodes_text(model)
