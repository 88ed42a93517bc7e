"""Gather folds of the reduction module: Gather-Gather-Reshape to Reshape-Gather, two Gathers
into one, a channel Gather into the Conv or exDotProduct before it, Gather-Add-ScatterND into
a reduction ScatterND."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, random_feeds
from rule_case import check_rule, fuse, op_types


def consts(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def attr(node, name):
    return next(helper.get_attribute_value(a) for a in node.attribute if a.name == name)


def gather(x, idx_name, y, name, axis=None):
    kw = {} if axis is None else {"axis": axis}
    return helper.make_node("Gather", [x, idx_name], [y], name=name, **kw)


# ---- Gather-Gather-Reshape

def ggr(x_shape, a0, i0, a1, i1, out_shape, dtype=np.int64):
    nodes = [gather("x", "i0", "g0", "ga", a0), gather("g0", "i1", "g1", "gb", a1),
             helper.make_node("Reshape", ["g1", "shape"], ["y"], name="rs")]
    inits = [init("i0", np.array(i0, dtype)), init("i1", np.array(i1, dtype)),
             init("shape", np.array(out_shape, np.int64))]
    return make_model(nodes, [("x", x_shape)], [("y", None)], inits)


@pytest.mark.parametrize("x_shape,a0,i0,a1,i1,out_shape,rs_shape,axis,idx", [
    # the worked example, and the Gathers the other way round
    ([2, 4, 6, 5], 1, [0, 2], 2, [1, 4, 5], [2, 6, 5], [2, 24, 5], 1, [1, 4, 5, 13, 16, 17]),
    ([2, 4, 6, 5], 2, [1, 4, 5], 1, [0, 2], [2, 6, 5], [2, 24, 5], 1, [1, 4, 5, 13, 16, 17]),
    # a size-1 axis between the two
    ([2, 4, 1, 6], 1, [1, 3], 3, [0, 5], [2, 4], [2, 24], 1, [6, 11, 18, 23]),
    # indices counted from the end come into range
    ([2, 4, 6, 5], 1, [0, -2], 2, [1, -1], [2, 4, 5], [2, 24, 5], 1, [1, 5, 13, 17]),
    # axes counted from the end
    ([2, 4, 6, 5], -3, [0, 2], -2, [1, 4, 5], [2, 6, 5], [2, 24, 5], 1, [1, 4, 5, 13, 16, 17]),
])
def test_gather_gather_reshape_becomes_reshape_and_one_gather(x_shape, a0, i0, a1, i1, out_shape, rs_shape, axis,
                                                              idx):
    fused = check_rule(ggr(x_shape, a0, i0, a1, i1, out_shape), ["fuse_gather_gather_reshape"],
                       ["Reshape", "Gather"], exact=True)
    rs, g = fused.graph.node
    assert rs.input[0] == "x" and consts(fused)[rs.input[1]].tolist() == rs_shape
    assert g.name == "ga" and g.output[0] == "y" and attr(g, "axis") == axis
    assert consts(fused)[g.input[1]].tolist() == idx


def test_gather_gather_reshape_keeps_the_index_type():
    fused = check_rule(ggr([2, 4, 6, 5], 1, [0, 2], 2, [1, 4], [2, 4, 5], np.int32), ["fuse_gather_gather_reshape"],
                       ["Reshape", "Gather"], exact=True)
    assert consts(fused)[fused.graph.node[1].input[1]].dtype == np.int32


@pytest.mark.parametrize("x_shape,a0,i0,a1,i1,out_shape", [
    ([2, 4, 6, 5], 1, [0, 2], 1, [1], [2, 1, 6, 5]),           # same axis
    ([2, 4, 6, 5], 1, [0, 2], 2, [1, 4, 5], [2, 2, 15]),       # axes kept apart
    ([2, 4, 6, 5], 1, [0, 2], 2, [1, 4, 5], [2, 3, 2, 5]),     # merged axes split again
    ([2, 4, 6, 5], 1, [0, 2], 2, [1, 4, 5], [2, 30]),          # merged with a third axis
    ([2, 4, 6, 5], 1, [3], 2, [0, 1, 2], [2, 3, 5]),           # single index joins the part before
    ([2, 4, 6, 5], 1, [0, 0], 2, [1, 4, 5], [2, 6, 5]),        # duplicate indices
    ([2, 4, 6, 5], 1, [[0, 2]], 3, [1, 4, 5], [2, 1, 6, 5]),   # indices not 1-D
])
def test_gather_gather_reshape_that_does_not_merge_is_kept(x_shape, a0, i0, a1, i1, out_shape):
    check_rule(ggr(x_shape, a0, i0, a1, i1, out_shape), ["fuse_gather_gather_reshape"], None)


def test_gather_gather_reshape_to_a_fed_target_whose_record_contradicts_it_is_kept():
    # the target is fed at run time, and the recorded output holds another element count:
    # no shape the Reshape makes, and no parts to fold (the rule stopped with a ValueError)
    model = ggr([2, 4, 6, 5], 1, [0, 2], 2, [1, 4, 5], [2, 6, 5])
    model.graph.initializer.pop()
    model.graph.input.append(helper.make_tensor_value_info("shape", TensorProto.INT64, [3]))
    model.graph.output[0].CopyFrom(helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 6, 5]))
    ir, _ = fuse(model, ["fuse_gather_gather_reshape"])
    assert op_types(ir.model) == ["Gather", "Gather", "Reshape"]


# ---- Gather-Gather

def two_gather(i0, i1, a0=None, a1=None, x_shape=(10, 3), dtype0=np.int64):
    nodes = [gather("x", "i0", "g0", "ga", a0), gather("g0", "i1", "y", "gb", a1)]
    inits = [init("i0", np.array(i0, dtype0)), init("i1", np.array(i1, np.int64))]
    return make_model(nodes, [("x", None if x_shape is None else list(x_shape))], [("y", None)], inits)


@pytest.mark.parametrize("i0,i1,a0,a1,new_idx", [
    ([4, 0, 2], [2, 2, 0], None, None, [2, 2, 4]),
    ([4, 0, 2], [2, 2, 0], 0, None, [2, 2, 4]),
    ([[1, 2], [3, 4], [5, 6]], [2, 0], 0, 0, [[5, 6], [1, 2]]),
    ([7, 8, 9], [-1], 0, 0, [9]),
    ([5, 6], [[1, 0], [0, 0]], 0, 0, [[6, 5], [5, 5]]),
    ([1, 2], [1, 0], 1, 1, [2, 1]),
    ([1, 2], [1, 0], -1, -1, [2, 1]),
])
def test_two_gathers_become_one(i0, i1, a0, a1, new_idx):
    fused = check_rule(two_gather(i0, i1, a0, a1), ["fuse_two_gather"], ["Gather"], exact=True)
    g = fused.graph.node[0]
    assert g.name == "gb" and g.input[0] == "x" and g.input[1].startswith("i1_fuse")
    assert consts(fused)[g.input[1]].tolist() == new_idx


def test_two_gathers_keep_the_first_index_type():
    fused = check_rule(two_gather([4, 0, 2], [1], dtype0=np.int32), ["fuse_two_gather"], ["Gather"], exact=True)
    assert consts(fused)[fused.graph.node[0].input[1]].dtype == np.int32


@pytest.mark.parametrize("i0,i1,a0,a1", [
    ([1, 2], [1], 1, -1),       # axes differ as stored
    (1, [0], 0, 0),             # scalar index
    ([1, 2], 0, 0, 0),
])
def test_two_gathers_that_do_not_compose_are_kept(i0, i1, a0, a1):
    check_rule(two_gather(i0, i1, a0, a1), ["fuse_two_gather"], None)


@pytest.mark.parametrize("i0,i1,a0,a1,x_shape", [
    ([4, 0, 12], [0, 1], 0, 0, (10, 3)),        # past the end, not picked by the second
    ([4, 0, -11], [1], None, None, (10, 3)),    # before the start, from the end
    ([1, 3], [0], 1, 1, (10, 3)),
    ([-4, 0], [1], -1, -1, (10, 3)),
    ([[0, 2], [5, 1]], [0], 0, 0, (4, 3)),      # 2-D indices
    ([0, 1], [0], 0, 0, None),                  # the axis size is not known
])
def test_two_gathers_with_a_first_index_off_the_axis_are_kept(i0, i1, a0, a1, x_shape):
    # The one Gather would run where onnxruntime refuses the first.
    model = two_gather(i0, i1, a0, a1, x_shape)
    ir, _ = fuse(model, ["fuse_two_gather"])
    assert op_types(ir.model) == ["Gather", "Gather"]


# ---- Conv-Gather

def conv_gather(idx, m=4, k=3, group=1, axis=1, bias=True, c=8, extra_reader=False):
    rng = np.random.default_rng(1)
    ins = ["x", "w"] + (["b"] if bias else [])
    attrs = {"kernel_shape": [k, k], "pads": [k // 2] * 4}
    if group != 1:
        attrs["group"] = group
    nodes = [helper.make_node("Conv", ins, ["c"], name="conv", **attrs), gather("c", "idx", "y", "g", axis)]
    inits = [init("w", rng.standard_normal((m, c // group, k, k)).astype(np.float32)),
             init("idx", np.array(idx, np.int64))]
    if bias:
        inits.append(init("b", rng.standard_normal(m).astype(np.float32)))
    outs = [("y", None)]
    if extra_reader:
        nodes.append(helper.make_node("Relu", ["c"], ["r"], name="relu"))
        outs.append(("r", None))
    return make_model(nodes, [("x", [1, c, 6, 6])], outs, inits)


@pytest.mark.parametrize("idx,kw", [
    ([2, 0], {}),
    ([3, 1, 0, 2], {}),
    ([-1], {"bias": False}),
    (list(range(10)) + [0, 1], {"m": 10}),        # 12 of 10 channels is within the limit
    ([0, 1, 2] * 10, {"m": 10, "k": 1}),          # no limit on a 1x1 kernel
])
def test_channel_gather_folds_into_the_conv(idx, kw):
    fused = check_rule(conv_gather(idx, **kw), ["fuse_conv_gather"], ["Conv"], exact=False)
    conv = fused.graph.node[0]
    assert conv.name == "conv" and conv.output[0] == "y" and len(conv.input) == (3 if kw.get("bias", True) else 2)
    assert consts(fused)[conv.input[1]].shape[0] == len(idx)


@pytest.mark.parametrize("idx,kw", [
    ([0], {"axis": 0}),
    ([0], {"axis": None}),
    ([2, 0], {"axis": -3}),
    ([[2, 0]], {}),                       # indices not 1-D
    ([2, 0], {"group": 2}),
    ([2, 0], {"extra_reader": True}),
    (list(range(10)) * 2, {"m": 10}),     # past the channel-growth limit
])
def test_channel_gathers_that_do_not_fold_are_kept(idx, kw):
    check_rule(conv_gather(idx, **kw), ["fuse_conv_gather"], None)


# ---- exDotProduct-Gather, run through Session (the product by its reference function)

def session_outputs(model, feeds):
    from vexo.api.model_net import IRGraph
    from vexo.api.session import Session
    return Session(IRGraph(model)).run(feeds, {})


def dot_gather(const_first, axis, idx, a_shape, b_shape, c=None, shared=False):
    rng = np.random.default_rng(2)
    w_shape, f_shape = (a_shape, b_shape) if const_first else (b_shape, a_shape)
    ins = ["w", "f"] if const_first else ["f", "w"]
    inits = [init("w", rng.standard_normal(w_shape).astype(np.float32)), init("idx", np.array(idx, np.int64))]
    if c is not None:
        ins.append("c")
        inits.append(init("c", rng.standard_normal(c).astype(np.float32)))
    nodes = [helper.make_node("exDotProduct", ins, ["p"], name="dp", c_type="add"), gather("p", "idx", "y", "g", axis)]
    outs = [("y", None)]
    inputs = [("f", f_shape)]
    if shared:
        nodes.append(helper.make_node("exDotProduct", ins[:2] if const_first else ins[:2], ["q"], name="dp2"))
        outs.append(("q", None))
    return make_model(nodes, inputs, outs, inits)


@pytest.mark.parametrize("const_first,axis,idx,a_shape,b_shape,c,shared", [
    (False, 3, [2, 0], [1, 3, 1, 4], [1, 3, 1, 5], None, False),
    (True, 1, [3, 1], [1, 3, 1, 4], [1, 3, 1, 5], None, False),
    (True, 0, [3, 0], [4, 3, 1, 4], [1, 3, 1, 5], None, False),
    (True, 1, [3, 1], [1, 3, 1, 4], [1, 3, 1, 5], [1, 4, 1, 1], False),
    (False, 3, [2, 0], [1, 3, 1, 4], [1, 3, 1, 5], [1, 4, 1, 1], False),
    # the weight is read by another product too: that one keeps its weight
    (True, 1, [3, 1], [1, 3, 1, 4], [1, 3, 1, 5], None, True),
])
def test_gather_folds_into_the_exdotproduct_weight(const_first, axis, idx, a_shape, b_shape, c, shared):
    model = dot_gather(const_first, axis, idx, a_shape, b_shape, c, shared)
    ir, _ = fuse(model, ["fuse_exdotproduct_gather"])
    fused = ir.model
    assert op_types(fused) == ["exDotProduct"] + (["exDotProduct"] if shared else [])
    dp = next(n for n in fused.graph.node if n.name == "dp")
    assert dp.output[0] == "y"
    feeds = random_feeds(model)
    for r, g in zip(session_outputs(model, feeds), session_outputs(fused, feeds)):
        np.testing.assert_allclose(g, r, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("per_channel", [True, False])
def test_exdotproduct_weight_picked_in_place_keeps_no_stale_channel_ranges(per_channel):
    model = dot_gather(False, 3, [2, 0], [1, 3, 1, 4], [1, 3, 1, 5])
    w = numpy_helper.to_array(model.graph.initializer[0])
    lo, hi = (w.min(axis=(0, 1, 2)), w.max(axis=(0, 1, 2))) if per_channel else (w.min(keepdims=True)[0, 0, 0],
                                                                                   w.max(keepdims=True)[0, 0, 0])
    tab = {"w": {"name": "w", "dtype": "int8", "qtype": "asym", "qmethod": "channel" if per_channel else "layer",
                 "min": [float(v) for v in lo], "max": [float(v) for v in hi], "scale": [], "zero_point": []}}
    ir, tab = fuse(model, ["fuse_exdotproduct_gather"], quant_tab=tab)
    dp = next(n for n in ir.model.graph.node if n.name == "dp")
    assert dp.input[1] == "w"  # its only reader: rewritten in place
    # five channel ranges for the two picked channels, in the old order, would misquantise
    # both; one range still covers the picked values
    assert ("w" in tab) == (not per_channel)


@pytest.mark.parametrize("const_first,axis,idx,a_shape,b_shape", [
    (True, 3, [2, 0], [1, 3, 1, 4], [1, 3, 1, 5]),     # the weight's axis is not the picked one
    (False, 2, [0], [1, 3, 1, 4], [1, 3, 1, 5]),
    (False, -1, [0], [1, 3, 1, 4], [1, 3, 1, 5]),
    (True, 0, [1, 0], [4, 3, 1, 4], [4, 3, 1, 5]),     # the batch is not the weight's alone
    (False, 3, [[2, 0]], [1, 3, 1, 4], [1, 3, 1, 5]),  # indices not 1-D
])
def test_gathers_not_fixed_by_the_exdotproduct_weight_are_kept(const_first, axis, idx, a_shape, b_shape):
    model = dot_gather(const_first, axis, idx, a_shape, b_shape)
    ir, _ = fuse(model, ["fuse_exdotproduct_gather"])
    assert op_types(ir.model) == ["exDotProduct", "Gather"]


# ---- Gather-Add-ScatterND

def gather_add_scatter(g_idx, s_idx, axis=0, x_shape=(5, 3), y_shape=None, swap=False, opset=16, both=False):
    g_out_shape = list(x_shape)
    g_out_shape[axis] = len(g_idx)
    add_in = ["t", "t"] if both else (["y_in", "t"] if swap else ["t", "y_in"])
    nodes = [gather("x", "gi", "t", "g", axis), helper.make_node("Add", add_in, ["u"], name="add"),
             helper.make_node("ScatterND", ["x", "si", "u"], ["out"], name="sc")]
    inits = [init("gi", np.array(g_idx, np.int64)), init("si", np.array(s_idx, np.int64))]
    return make_model(nodes, [("x", list(x_shape)), ("y_in", y_shape or g_out_shape)], [("out", None)], inits,
                      opset=opset)


@pytest.mark.parametrize("kw", [
    {"g_idx": [1, 3], "s_idx": [[1], [3]]},
    {"g_idx": [1, 3], "s_idx": [[1], [3]], "swap": True},
    {"g_idx": [2, 0], "s_idx": [[[0, 2], [0, 0]], [[1, 2], [1, 0]]], "axis": 1, "x_shape": (2, 3)},
])
def test_gather_add_scatternd_becomes_a_reduction_scatternd(kw):
    fused = check_rule(gather_add_scatter(**kw), ["fuse_gather_add_scatternd"], ["ScatterND"])
    sc = fused.graph.node[0]
    assert sc.name == "sc" and list(sc.input) == ["x", "si", "y_in"] and attr(sc, "reduction") == b"add"


@pytest.mark.parametrize("kw", [
    {"g_idx": [1, 3], "s_idx": [[1], [3]], "opset": 15},
    {"g_idx": [1, 3], "s_idx": [[1], [3]], "y_shape": [1, 3]},         # the Add broadcasts
    {"g_idx": [1, 3], "s_idx": [[3], [1]]},
    {"g_idx": [1, 1], "s_idx": [[1], [1]]},                            # duplicate positions
    # a tuple that does not address its own row
    {"g_idx": [2, 0], "s_idx": [[[0, 2], [1, 0]], [[1, 2], [1, 0]]], "axis": 1, "x_shape": (2, 3)},
])
def test_gather_add_scatternd_that_is_no_reduction_is_kept(kw):
    check_rule(gather_add_scatter(**kw), ["fuse_gather_add_scatternd"], None)


@pytest.mark.parametrize("kw", [
    {"g_idx": [1, 3], "s_idx": [[1], [3]], "both": True},
    {"g_idx": [1, 2], "s_idx": [[1], [2]], "axis": 1, "x_shape": (3, 3)},   # tuples too short
])
def test_gather_add_scatternd_without_an_update_operand_is_kept(kw):
    # neither model has an input y_in that onnxruntime would take
    check_rule(gather_add_scatter(**kw), ["fuse_gather_add_scatternd"], None, same_outputs=False)
