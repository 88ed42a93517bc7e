"""TensorFlow's space-to-batch atrous convolution (Pad, a layout change, SpaceToDepth, the
Conv of the block images, DepthToSpace back and the crop) collapsed into one dilated Conv."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_rule, nodes_text, fuse

KEYS = ["replace_tf_dilation_conv", "replace_tf_dilation_conv2", "replace_tf_dilation_conv_transpose"]
RNG = np.random.default_rng(37)


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def chain(k=3, rate=2, same=True, bias=True, hw=(13, 10), c=3, m=4, layout="Transpose", tail=False,
          d2s_block=None, pad_mode=None, conv_attrs=None, const_pads=True, pad_axes=None, const_axes=True):
    """The chain a converter writes for an atrous Conv of kernel k and rate `rate` on an
    NCHW input, the Pad pushed above the input's layout change. `pad_axes`: the Pad's axes
    input (opset 18), its amounts given in that order."""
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
    amounts = [0, 0, begin[0], begin[1], 0, 0, end[0], end[1]]
    if pad_axes is not None:
        amounts = [amounts[a % 4] for a in pad_axes] + [amounts[a % 4 + 4] for a in pad_axes]
    amounts = np.array(amounts, np.int64)
    inputs = [("x", [1, c, h, w])]
    if const_pads:
        inits.append(init("pads", amounts))
    else:
        inputs.append(("pads", [8]))
    pad_in = ["x", "pads"]
    if pad_axes is not None:
        pad_in += ["", "pad_axes"]
        if const_axes:
            inits.append(init("pad_axes", np.array(pad_axes, np.int64)))
        else:
            inputs.append(("pad_axes", [len(pad_axes)], TensorProto.INT64))
    conv_in = ["t2", "w"]
    if bias:
        inits.append(init("b", RNG.standard_normal(m).astype(np.float32)))
        conv_in.append("b")
    first = (helper.make_node("Transpose", ["p"], ["t1"], perm=[1, 0, 2, 3]) if layout == "Transpose"
             else helper.make_node("Reshape", ["p", "rs"], ["t1"]))
    nodes = [helper.make_node("Pad", pad_in, ["p"], **({"mode": pad_mode} if pad_mode else {})),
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
    return make_model(nodes, inputs, [("y", None)], inits, opset=13 if pad_axes is None else 18)


# H and W padded by different amounts (13 rows take one more at the end), so that amounts
# read off the wrong axes show.
@pytest.mark.parametrize("k,same,bias,pad_axes", [
    (3, True, True, None), (5, True, True, None), (3, False, True, None), (5, False, False, None),
    # the amounts placed by an axes input, in another order or for H and W alone
    (3, True, True, [0, 1, 3, 2]), (5, True, False, [-1, -2]),
])
@pytest.mark.parametrize("layout,tail", [("Transpose", False), ("Reshape", False), ("Transpose", True)])
def test_space_to_batch_chain_becomes_one_dilated_conv(k, same, bias, pad_axes, layout, tail):
    hw = (13, 10) if same else (17, 14)
    model = chain(k=k, same=same, bias=bias, hw=hw, layout=layout, tail=tail, pad_axes=pad_axes)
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
    dict(pad_axes=[2, 3], const_axes=False),               # axes computed at run time
    dict(pad_axes=[2, -2]),                                # an axis named twice
])
def test_chain_left_alone(kw):
    model = chain(**kw)
    ir, _ = fuse(model, KEYS)
    assert nodes_text(ir.model) == nodes_text(model)
