"""Sliding windows and tilings spelled with Pad, Gather and Reshape around a convolution,
folded into one convolution."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from rule_case import check_rule, fuse

RNG = np.random.default_rng(3)
PGRC = "fuse_pad_gather_rs_conv_to_conv:"


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def initializer_names(model):
    return sorted(t.name for t in model.graph.initializer)


def attr(node, name):
    return helper.get_attribute_value(next(a for a in node.attribute if a.name == name))


def window_model(axis=3, c=2, length=8, k=3, begin=1, end=1, indices=None, bias=True, pad_mode=None,
                 pad_value=None, gather_axis=None, group=1, conv_pads=None, kernel=3):
    """X[1,c,1,L] (axis 3) or X[1,c,L,1] (axis 2) -> Pad -> Gather(K windows) -> Reshape -> Conv."""
    spatial = [1, length] if axis == 3 else [length, 1]
    pads = [0] * 8
    pads[axis], pads[axis + 4] = begin, end
    if indices is None:
        indices = [w + t for w in range(k) for t in range(length)]
    ins = ["x", "pads"] + (["pv"] if pad_value is not None else [])
    kw = {"mode": pad_mode} if pad_mode else {}
    nodes = [helper.make_node("Pad", ins, ["p"], name="pad", **kw),
             helper.make_node("Gather", ["p", "idx"], ["g"], name="gather",
                              axis=axis if gather_axis is None else gather_axis),
             helper.make_node("Reshape", ["g", "rs"], ["r"], name="rs")]
    kshape = [1, kernel] if axis == 3 else [kernel, 1]
    attrs = dict(kernel_shape=kshape, pads=conv_pads or [0, 0, 0, 0], strides=[1, 1])
    if group != 1:
        attrs["group"] = group
    nodes.append(helper.make_node("Conv", ["r", "w"] + (["b"] if bias else []), ["y"], name="conv", **attrs))
    r_shape = [1, c * k] + spatial
    inits = [init("pads", np.array(pads, np.int64)), init("idx", np.array(indices, np.int64)),
             init("rs", np.array(r_shape, np.int64)), init("w", rand(4, c * k // group, *kshape))]
    if bias:
        inits.append(init("b", rand(4)))
    if pad_value is not None:
        inits.append(init("pv", np.array(pad_value, np.float32)))
    return make_model(nodes, [("x", [1, c] + spatial)], [("y", None)], inits)


@pytest.mark.parametrize("kw,kernel,pads", [
    (dict(axis=3), [1, 5], [0, 1, 0, 1]),                          # K = 3 on W
    (dict(axis=2), [5, 1], [1, 0, 1, 0]),                          # K = 3 on H
    (dict(axis=3, begin=0, end=2), [1, 5], [0, 0, 0, 2]),
    (dict(axis=3, k=1, begin=0, end=1, bias=False), [1, 3], [0, 0, 0, 0]),
])
def test_windows_fold_into_one_longer_kernel(kw, kernel, pads):
    fused = check_rule(window_model(**kw), [PGRC], ["Conv"])
    (node,) = fused.graph.node
    assert node.name == "conv_1xn" and node.input[0] == "x" and list(node.output) == ["y"]
    assert attr(node, "kernel_shape") == kernel and attr(node, "pads") == pads
    assert len(node.input) == (3 if kw.get("bias", True) else 2)


@pytest.mark.parametrize("kw", [
    dict(pad_mode="reflect"),
    dict(pad_value=1.0),
    dict(gather_axis=-1),                                           # compared as written
    dict(group=2),
    dict(conv_pads=[0, 1, 0, 1]),                                   # pads on the window axis
    dict(indices=[t + 1 for w in range(3) for t in range(8)]),       # windows not shifted
    dict(begin=3, end=0, indices=[w + t for w in range(3) for t in range(8)]),  # s0 above K-1
])
def test_windows_that_do_not_fold_stay(kw):
    model = window_model(**kw)
    ir, _ = fuse(model, [PGRC])
    assert [n.op_type for n in ir.model.graph.node] == ["Pad", "Gather", "Reshape", "Conv"]
    assert initializer_names(ir.model) == initializer_names(model)


def test_pad_with_attribute_amounts_stays():
    model = window_model()
    pad = model.graph.node[0]
    del pad.input[1:]
    pad.attribute.append(helper.make_attribute("pads", [0, 0, 0, 1, 0, 0, 0, 1]))
    model.opset_import[0].version = 10
    ir, _ = fuse(model, [PGRC])
    assert [n.op_type for n in ir.model.graph.node] == ["Pad", "Gather", "Reshape", "Conv"]
