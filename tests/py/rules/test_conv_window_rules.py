"""Sliding windows and tilings spelled with Pad, Gather and Reshape around a convolution,
folded into one convolution."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import behind_inf, init, make_model, vi
from rule_case import check_rule, fuse
from vexo.api import fuse_rules

RNG = np.random.default_rng(3)
PGRC = "fuse_pad_gather_rs_conv_to_conv:"


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def initializer_names(model):
    return sorted(t.name for t in model.graph.initializer)


def attr(node, name):
    return helper.get_attribute_value(next(a for a in node.attribute if a.name == name))


def window_model(axis=3, c=2, length=8, k=3, begin=1, end=1, indices=None, bias=True, pad_mode=None,
                 pad_value=None, gather_axis=None, group=1, conv_pads=None, kernel=3, pad_axes=None):
    """X[1,c,1,L] (axis 3) or X[1,c,L,1] (axis 2) -> Pad -> Gather(K windows) -> Reshape -> Conv.
    `pad_axes`: the Pad's axes input (opset 18), its amounts given in that order."""
    spatial = [1, length] if axis == 3 else [length, 1]
    pads = [0] * 8
    pads[axis], pads[axis + 4] = begin, end
    if pad_axes is not None:
        pads = [pads[a % 4] for a in pad_axes] + [pads[a % 4 + 4] for a in pad_axes]
    if indices is None:
        indices = [w + t for w in range(k) for t in range(length)]
    ins = ["x", "pads"] + (["pv"] if pad_value is not None else [""] if pad_axes is not None else [])
    ins += ["pad_axes"] if pad_axes is not None else []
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
    if pad_axes is not None:
        inits.append(init("pad_axes", np.array(pad_axes, np.int64)))
    return make_model(nodes, [("x", [1, c] + spatial)], [("y", None)], inits, opset=13 if pad_axes is None else 18)


@pytest.mark.parametrize("kw,kernel,pads", [
    (dict(axis=3), [1, 5], [0, 1, 0, 1]),                          # K = 3 on W
    (dict(axis=2), [5, 1], [1, 0, 1, 0]),                          # K = 3 on H
    (dict(axis=3, begin=0, end=2), [1, 5], [0, 0, 0, 2]),
    (dict(axis=3, k=1, begin=0, end=1, bias=False), [1, 3], [0, 0, 0, 0]),
    # the amounts placed by an axes input
    (dict(axis=3, pad_axes=[0, 1, 3, 2]), [1, 5], [0, 1, 0, 1]),
    (dict(axis=2, pad_axes=[-2]), [5, 1], [1, 0, 1, 0]),
    (dict(axis=3, begin=0, end=2, pad_axes=[3, 2]), [1, 5], [0, 0, 0, 2]),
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
    dict(pad_axes=[3, -1]),                                         # an axis named twice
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


def test_reshape_target_fed_at_run_time_stays():
    # The fold would drop the Reshape, the only reader of the graph input.
    model = window_model()
    kept = [t for t in model.graph.initializer if t.name != "rs"]
    del model.graph.initializer[:]
    model.graph.initializer.extend(kept)
    model.graph.input.append(vi("rs", [4], TensorProto.INT64))
    model.graph.value_info.append(vi("r", [1, 6, 1, 8]))
    ir, _ = fuse(model, [PGRC])
    assert [n.op_type for n in ir.model.graph.node] == ["Pad", "Gather", "Reshape", "Conv"]


# ---- Reshape (channels stacked along H) -> Conv -> Reshape back

RCR = "fuse_reshape_conv_reshape"


def retile_model(c=4, h=8, w=5, r=2, o=3, kh=2, sh=None, kw=3, bias=True, group=1, pads=None, dilations=None,
                 bias_input=False, extra_reader=False, inf_upstream=False, fed_target=None):
    sh = kh if sh is None else sh
    cin, hin = c // r, h * r
    pads = pads or [0, 1, 0, 1]
    h2 = (hin + pads[0] + pads[2] - kh) // sh + 1
    w2 = w + pads[1] + pads[3] - kw + 1
    attrs = dict(kernel_shape=[kh, kw], strides=[sh, 1], pads=pads, group=group)
    if dilations:
        attrs["dilations"] = dilations
    nodes = [helper.make_node("Reshape", ["x", "s1"], ["r1"], name="rs1"),
             helper.make_node("Conv", ["r1", "w"] + (["b"] if bias else []), ["c"], name="conv", **attrs),
             helper.make_node("Reshape", ["c", "s2"], ["y"], name="rs2")]
    outs = [("y", None)]
    if extra_reader:
        nodes.append(helper.make_node("Relu", ["r1"], ["z"], name="other"))
        outs.append(("z", None))
    inits = [init("s1", np.array([1, cin, hin, w], np.int64)), init("s2", np.array([1, o * r, h2 // r, w2], np.int64)),
             init("w", rand(o, cin // group, kh, kw))]
    inputs = [("x", [1, c, h, w])]
    if fed_target:  # a target shape fed at run time, the shapes it gives recorded
        inits = [i for i in inits if i.name != fed_target]
        inputs.append((fed_target, [4], TensorProto.INT64))
        value_info = [("r1", [1, cin, hin, w]), ("c", [1, o, h2, w2])]
        outs = [("y", [1, o * r, h2 // r, w2])] + outs[1:]
    if bias and not bias_input:
        inits.append(init("b", rand(o)))
    if bias_input:
        inputs.append(("b", [o]))
    model = make_model(nodes, inputs, outs, inits, value_info=[vi(*v) for v in value_info] if fed_target else ())
    return behind_inf(model) if inf_upstream else model


@pytest.mark.parametrize("kw,after", [
    (dict(), ["Conv"]),
    (dict(r=1, bias=False), ["Conv"]),
    (dict(c=6, r=3, kh=1, h=4), ["Conv"]),
])
def test_stacked_tiles_become_channels_of_one_conv(kw, after):
    fused = check_rule(retile_model(**kw), [RCR], after)
    conv = next(n for n in fused.graph.node if n.op_type == "Conv")
    assert conv.name == "conv" and conv.input[0] == "x" and conv.output[0] == "y"
    assert conv.input[1].startswith("w_retile")


@pytest.mark.parametrize("kw", [
    dict(kh=3, sh=1),                       # windows across tiles
    dict(pads=[1, 1, 0, 1]),                # a top pad
    dict(dilations=[2, 1]),
    dict(group=2, o=4),
    dict(bias_input=True),                  # a computed bias
    dict(inf_upstream=True),
    dict(fed_target="s1"),                  # a target fed at run time: the fold would leave it unread
    dict(fed_target="s2"),
])
def test_tilings_that_do_not_fold_stay(kw):
    model = retile_model(**kw)
    ir, _ = fuse(model, [RCR])
    assert [n.op_type for n in ir.model.graph.node if n.name != "upstream"] == ["Reshape", "Conv", "Reshape"]
    assert initializer_names(ir.model) == initializer_names(model)


def test_retile_keeps_a_first_reshape_that_others_read():
    # the pass matches only single-reader chains; a direct call sees the other reader
    from vexo.api.model_net import IRGraph
    ir = IRGraph(retile_model(extra_reader=True))
    rm, add = fuse_rules.fuse_rules[RCR]["proc"](ir, list(ir.model.graph.node)[:3], {})
    assert [n.name for n in rm] == ["conv", "rs2"] and [n.input[0] for n in add] == ["x"]


# ---- sibling Convs on one tensor, merged (no table lists the rule)

def siblings_model(biases=(True, False, True), strides=None, group=1, bias_dtype=np.float32, c=4):
    nodes, inits, outs = [], [], []
    for i, has_b in enumerate(biases):
        attrs = dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=(strides or {}).get(i, [1, 1]), group=group)
        ins = ["x", f"w{i}"] + ([f"b{i}"] if has_b else [])
        nodes.append(helper.make_node("Conv", ins, [f"y{i}"], name=f"c{i}", **attrs))
        m = 2 + i if group == 1 else 2 * group
        inits.append(init(f"w{i}", rand(m, c // group, 3, 3)))
        if has_b:
            inits.append(init(f"b{i}", rand(m).astype(bias_dtype if i == 2 else np.float32)))
        outs.append((f"y{i}", None))
    return make_model(nodes, [("x", [1, c, 6, 6])], outs, inits)


def merge(model, anchor=0):
    from rule_case import run_ort
    from vexo.api.model_net import IRGraph
    from vexo.api.rules import conv as conv_rules
    ir = IRGraph(model)
    rm, add = conv_rules._p_fuse_parallel_conv(ir, [list(ir.model.graph.node)[anchor]], {})
    return ir, rm, add, run_ort


def test_three_sibling_convs_merge_into_one_and_a_split():
    model = siblings_model()
    ir, rm, add, run_ort = merge(model)
    assert [n.name for n in rm] == ["c0", "c1", "c2"]
    conv, split = add
    assert conv.name == "c0" and list(conv.input) == ["x", "concat_w0_w1_w2", "concat_b0_c1_bias_b2"]
    assert split.op_type == "Split" and list(split.output) == ["y0", "y1", "y2"]
    assert split.input[1] == "concat_w0_w1_w2_split_num"
    feeds = {"x": rand(1, 4, 6, 6)}
    want = run_ort(model, feeds)
    fused = ir.model  # a copy: the graph's own model stays as it is
    del fused.graph.node[:]
    fused.graph.node.extend(add)
    for g, r in zip(run_ort(fused, feeds), want):
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("model,anchor", [
    (siblings_model(strides={1: [2, 2], 2: [2, 2]}), 0),      # the others differ in stride
    (siblings_model(group=2), 0),
    (siblings_model(bias_dtype=np.float64), 0),               # biases of two types
])
def test_siblings_that_cannot_merge_stay(model, anchor):
    ir, rm, add, _ = merge(model, anchor)
    assert (rm, add) == ([], [])
    assert initializer_names(ir.model) == initializer_names(model)


def test_merge_takes_only_the_siblings_with_equal_attributes():
    ir, rm, add, _ = merge(siblings_model(strides={1: [2, 2]}), 2)
    assert [n.name for n in rm] == ["c0", "c2"] and add[0].name == "c2"


def test_a_sibling_inside_an_if_branch_stays_there(monkeypatch):
    # The reader list of x holds the branch's Conv, which the pass can neither remove nor
    # place: the pass refused the whole firing. The Convs of the node list merge; the
    # branch keeps its own.
    import onnx
    from rule_case import BRANCH_COND, run_ort, with_branch
    from vexo.api.rules import conv as conv_rules
    model = siblings_model(biases=(True, False))
    model = with_branch(model, [helper.make_node("Conv", ["x", "w1"], ["branch_value"], name="bc",
                                                 kernel_shape=[3, 3], pads=[1, 1, 1, 1])],
                        [helper.make_node("Abs", ["x"], ["branch_value"], name="ba")])
    monkeypatch.setitem(fuse_rules.fuse_rules, "parallel_conv", {"ops": ["Conv"], "proc": conv_rules._p_fuse_parallel_conv})
    fused = fuse(model, ["parallel_conv"])[0].model
    assert [n.op_type for n in fused.graph.node] == ["Conv", "Split", "If"]
    assert list(fused.graph.node[1].output) == ["y0", "y1"]
    old_if, new_if = (next(n for n in m.graph.node if n.op_type == "If") for m in (model, fused))
    assert [list(a.g.node) for a in new_if.attribute] == [list(a.g.node) for a in old_if.attribute]
    onnx.checker.check_model(fused, full_check=True)
    for cond in (True, False):
        feeds = {"x": rand(1, 4, 6, 6), BRANCH_COND: np.array(cond)}
        for got, want in zip(run_ort(fused, feeds), run_ort(model, feeds)):
            np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
