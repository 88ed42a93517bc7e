"""Tiles that only broadcast become Expands, and an extended softmax along axis 0 or 2 moves
to axis 1; outputs stay those of the original model."""
import copy

import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, random_feeds
from rule_case import assert_same_outputs, check_rule, fuse, op_types
from vexo.api import pass_driver
from vexo.api.rules import dims


@pytest.fixture
def fuse_audit():
    was = pass_driver._set_fuse_audit(True)
    yield
    pass_driver._set_fuse_audit(was)


def test_tables_hold_the_rules():
    assert dims.cvt_dims["convert_tile_to_expand"]["ops"] == ["Tile"]
    assert list(dims.hw_dims) == ["gather_to_conv", "fix_exsoftmax_axis"]
    assert dims.hw_dims["fix_exsoftmax_axis"]["ops"] == ["exSoftmax13"]


def tile_model(x_shape, repeats, repeats_const=True):
    nodes = [helper.make_node("Tile", ["x", "r"], ["t"], name="tile"), helper.make_node("Relu", ["t"], ["y"], name="relu")]
    inits = [init("r", np.array(repeats, np.int64))] if repeats_const else []
    inputs = [("x", x_shape)] + ([] if repeats_const else [("r", [len(repeats)], TensorProto.INT64)])
    return make_model(nodes, inputs, [("y", None)], inits)


@pytest.mark.parametrize("x_shape, repeats, expand", [
    ([1, 3, 1, 1], [2, 1, 4, 5], [2, 3, 4, 5]),
    ([2, 3, 4, 5], [1, 1, 1, 1], [2, 3, 4, 5]),
    ([1, 3, 1, 1], [1, 1, 0, 2], [1, 3, 0, 2]),
])
def test_tile_of_unit_axes_becomes_an_expand(x_shape, repeats, expand):
    fused = check_rule(tile_model(x_shape, repeats), ["convert_tile_to_expand"], ["Expand", "Relu"], exact=True)
    ex = fused.graph.node[0]
    assert ex.name == "tile" and list(ex.output) == ["t"] and ex.input[0] == "x"
    consts = {i.name: i for i in fused.graph.initializer}
    assert list(np.frombuffer(consts[ex.input[1]].raw_data, np.int64)) == expand or \
        list(consts[ex.input[1]].int64_data) == expand
    assert "r" not in consts or list(np.frombuffer(consts["r"].raw_data, np.int64)) == repeats


@pytest.mark.parametrize("x_shape, repeats, const", [
    ([1, 3, 2, 2], [1, 1, 2, 1], True),   # data repeated along an axis of extent 2
    ([1, 3, 2, 2], [1, 0, 1, 1], True),   # a zero repeat over extent 3
    ([1, 3, 1, 1], [1, 1, 2], True),      # repeats of another rank
    ([1, 3, 1, 1], [2, 1, 4, 5], False),  # computed repeats
])
def test_tile_that_repeats_data_stays(x_shape, repeats, const):
    model = tile_model(x_shape, repeats, const)
    feeds = random_feeds(model) if const else {"x": np.ones(x_shape, np.float32), "r": np.array(repeats, np.int64)}
    # Repeats of another rank are no valid Tile to run; the rule must only leave it alone.
    check_rule(model, ["convert_tile_to_expand"], None, exact=True, feeds=feeds, same_outputs=len(repeats) == len(x_shape))


def softmax_model(x_shape, axis):
    attrs = {} if axis is None else {"axis": axis}
    nodes = [helper.make_node("exSoftmax13", ["x"], ["s"], name="sm", **attrs), helper.make_node("Relu", ["s"], ["y"], name="relu")]
    return make_model(nodes, [("x", x_shape)], [("y", x_shape)])


def as_onnx_softmax(model):
    """The extended softmax computes as the opset-13 Softmax; that is its reference."""
    m = copy.deepcopy(model)
    for n in m.graph.node:
        if n.op_type == "exSoftmax13":
            n.op_type = "Softmax"
            n.domain = ""
    return m


@pytest.mark.parametrize("x_shape, axis, after", [
    ([2, 4, 6, 8], 2, ["Transpose", "exSoftmax13", "Transpose", "Relu"]),
    ([5, 4, 6, 8], 0, ["Transpose", "exSoftmax13", "Transpose", "Relu"]),
    ([1, 4, 6, 8], 2, ["Reshape", "exSoftmax13", "Reshape", "Relu"]),
    ([5, 1, 6, 8], 0, ["Reshape", "exSoftmax13", "Reshape", "Relu"]),
    ([5, 4, 6, 8], -4, ["Transpose", "exSoftmax13", "Transpose", "Relu"]),
    ([1, 4, 6, 8], -2, ["Reshape", "exSoftmax13", "Reshape", "Relu"]),
])
def test_softmax_moves_to_axis_1(x_shape, axis, after):
    model = softmax_model(x_shape, axis)
    ir, _ = fuse(model, ["fix_exsoftmax_axis"])
    fused = ir.model
    assert op_types(fused) == after
    sm = fused.graph.node[1]
    assert sm.name == "sm" and helper.get_attribute_value(sm.attribute[0]) == 1
    assert fused.graph.node[2].output[0] == "s"
    assert_same_outputs(as_onnx_softmax(model), as_onnx_softmax(fused), random_feeds(model), exact=False)


@pytest.mark.parametrize("x_shape, axis", [
    ([1, 3, 8, 8], 1), ([1, 3, 8, 8], 3),
    ([1, 3, 8, 8], None),  # no axis: the last one, which the NPU runs
    ([1, 3, 8, 8], -3),
    ([1, 4, 6, 8], 0), ([2, 4, 1, 8], 2),  # a softmax over one element
    ([4, 6, 8], 0), ([2, 2, 4, 6, 8], 0),
])
def test_softmax_on_a_run_axis_stays(x_shape, axis):
    model = softmax_model(x_shape, axis)
    ir, _ = fuse(model, ["fix_exsoftmax_axis"])
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]


def expand_model(x_shape, out_shape, const_shape=True):
    nodes = [helper.make_node("Expand", ["x", "shp"], ["e"], name="expand"),
             helper.make_node("Relu", ["e"], ["y"], name="relu")]
    if const_shape:
        return make_model(nodes, [("x", x_shape)], [("y", None)], [init("shp", np.array(out_shape, np.int64))])
    # A computed target shape leaves the output's shape unknown.
    return make_model(nodes, [("x", x_shape), ("shp", [len(out_shape)], TensorProto.INT64)], [("y", None)])


@pytest.mark.parametrize("x_shape, out_shape, new_shape", [
    ([3, 1], [2, 3, 4], [1, 3, 1]),
    ([5], [1, 1, 4, 5], [1, 1, 1, 5]),
    ([2, 1, 4], [6, 1, 2, 3, 4], [1, 1, 2, 1, 4]),
])
def test_expand_input_gets_the_output_rank(x_shape, out_shape, new_shape):
    fused = check_rule(expand_model(x_shape, out_shape), ["input_output_align_nd_expand"],
                       ["Reshape", "Expand", "Relu"], exact=True)
    rs, ex = fused.graph.node[0], fused.graph.node[1]
    assert rs.input[0] == "x" and ex.input[0] == rs.output[0] and ex.input[1] == "shp"
    consts = {i.name: i for i in fused.graph.initializer}
    from onnx import numpy_helper
    assert numpy_helper.to_array(consts[rs.input[1]]).tolist() == new_shape
    assert numpy_helper.to_array(consts["shp"]).tolist() == out_shape


@pytest.mark.parametrize("x_shape, out_shape, record", [
    ([1, 3, 1, 1], [2, 3, 4, 4], True),  # ranks already equal
    ([3, 1, 1], [3, 1, 4], False),       # a computed target of the data's rank
])
def test_expand_of_equal_or_unknown_rank_stays(x_shape, out_shape, record):
    feeds = {"x": np.ones(x_shape, np.float32), "shp": np.array(out_shape, np.int64)}
    check_rule(expand_model(x_shape, out_shape, record), ["input_output_align_nd_expand"], None, exact=True,
               feeds=None if record else feeds)


def gather_model(x_shape, indices, axis=1, dtype=TensorProto.FLOAT, second=False):
    attrs = {} if axis is None else {"axis": axis}
    nodes = [helper.make_node("Gather", ["x", "idx"], ["g"], name="gather", **attrs),
             helper.make_node("Relu", ["g"], ["y"], name="relu")]
    outputs = [("y", None, dtype)]
    if second:  # another Gather reading the same indices constant
        nodes.append(helper.make_node("Gather", ["z", "idx"], ["y2"], name="gather_z", axis=0))
        outputs.append(("y2", None, dtype))
    inputs = [("x", x_shape, dtype)] + ([("z", [9, 2], dtype)] if second else [])
    return make_model(nodes, inputs, outputs, [init("idx", np.array(indices, np.int64))])


@pytest.mark.parametrize("indices, ones", [
    ([2, 0, 5], [(0, 2), (1, 0), (2, 5)]),
    ([4, 4], [(0, 4), (1, 4)]),
    ([-1], [(0, 7)]),
])
def test_channel_gather_becomes_a_1x1_conv(indices, ones):
    fused = check_rule(gather_model([1, 8, 4, 4], indices), ["gather_to_conv"], ["Conv", "Relu"], exact=True)
    conv = fused.graph.node[0]
    assert conv.name == "gather_2conv" and list(conv.output) == ["g"] and conv.input[0] == "x"
    from onnx import numpy_helper
    consts = {i.name: numpy_helper.to_array(i) for i in fused.graph.initializer}
    w = consts[conv.input[1]]
    expect = np.zeros([len(indices), 8, 1, 1], np.float32)
    for k, c in ones:
        expect[k, c, 0, 0] = 1
    np.testing.assert_array_equal(w, expect)


def test_gathers_sharing_indices_keep_them():
    model = gather_model([1, 8, 4, 4], [2, 0], second=True)
    fused = check_rule(model, ["gather_to_conv"], ["Conv", "Relu", "Gather"], exact=True)
    from onnx import numpy_helper
    consts = {i.name: numpy_helper.to_array(i) for i in fused.graph.initializer}
    assert consts["idx"].tolist() == [2, 0] and fused.graph.node[0].input[1] != "idx"


@pytest.mark.parametrize("x_shape, indices, axis, dtype", [
    ([1, 8, 4, 4], [1, 2], 2, TensorProto.FLOAT),
    ([2, 8, 4, 4], [1, 0], None, TensorProto.FLOAT),  # no axis: the batch one
    ([1, 8, 4, 4], [1, 2], -3, TensorProto.FLOAT),
    ([1, 8, 4, 4], [[1, 2], [3, 4]], 1, TensorProto.FLOAT),
    ([1, 8, 4, 4], 3, 1, TensorProto.FLOAT),
    ([1, 8, 4, 4], [1, 2], 1, TensorProto.FLOAT16),
    ([1, 8, 10], [1, 2], 1, TensorProto.FLOAT),
])
def test_other_gathers_stay(x_shape, indices, axis, dtype):
    check_rule(gather_model(x_shape, indices, axis, dtype), ["gather_to_conv"], None, exact=True)


@pytest.mark.parametrize("c", [np.inf, -np.inf, np.nan, 2.0])
def test_channel_gather_declines_where_a_non_finite_constant_reaches_the_data(c):
    # x + c, then a Neg before the Gather: the 0/1 weight would make NaN of every infinity
    # in a channel left out, in every channel it gathers.
    k = np.zeros([1, 8, 1, 1], np.float32)
    k[0, 5] = c
    nodes = [helper.make_node("Add", ["x", "k"], ["s"], name="add"), helper.make_node("Neg", ["s"], ["n"], name="neg"),
             helper.make_node("Gather", ["n", "idx"], ["g"], name="gather", axis=1),
             helper.make_node("Relu", ["g"], ["y"], name="relu")]
    model = make_model(nodes, [("x", [1, 8, 4, 4])], [("y", None)],
                       [init("k", k), init("idx", np.array([2, 0], np.int64))])
    check_rule(model, ["gather_to_conv"], ["Add", "Neg", "Conv", "Relu"] if np.isfinite(c) else None, exact=True)


def reduce_sum_model(x_shape, axes, keepdims=1, dtype=TensorProto.FLOAT):
    nodes = [helper.make_node("ReduceSum", ["x", "ax"], ["r"], name="rsum", keepdims=keepdims),
             helper.make_node("Relu", ["r"], ["y"], name="relu")]
    return make_model(nodes, [("x", x_shape, dtype)], [("y", None, dtype)], [init("ax", np.array(axes, np.int64))])


T2 = ["Transpose", "Conv", "Transpose"]


@pytest.mark.parametrize("x_shape, axes, keepdims, after, kernel, group", [
    ([2, 5, 4, 6], [1], 1, ["Conv"], [1, 1], 1),
    ([2, 5, 4, 6], [1], 0, ["Conv", "Reshape"], [1, 1], 1),
    ([2, 5, 4, 6], [2], 1, ["Conv"], [4, 1], 5),
    ([2, 5, 4, 7], [-1], 0, ["Conv", "Reshape"], [1, 7], 5),  # 7 is still a kernel
    ([2, 5, 4, 8], [3], 1, T2, [1, 1], 1),                    # 8 is moved to the channels
    ([2, 5, 9, 3], [2], 0, T2 + ["Reshape"], [1, 1], 1),
])
def test_one_axis_reduce_sum_becomes_a_conv(x_shape, axes, keepdims, after, kernel, group):
    fused = check_rule(reduce_sum_model(x_shape, axes, keepdims), ["convert_reduce_sum_to_conv"], after + ["Relu"])
    conv = next(n for n in fused.graph.node if n.op_type == "Conv")
    attrs = {a.name: helper.get_attribute_value(a) for a in conv.attribute}
    assert conv.name == "rsum_2conv" and attrs["kernel_shape"] == kernel and attrs["group"] == group
    assert fused.graph.node[len(after) - 1].output[0] == "r"


@pytest.mark.parametrize("x_shape, axes, dtype", [
    ([2, 5, 4, 6], [0], TensorProto.FLOAT),     # the batch axis
    ([2, 5, 4, 6], [2, 3], TensorProto.FLOAT),  # two axes
    ([5, 4, 6], [1], TensorProto.FLOAT),        # not 4-D
    ([2, 5, 4, 6], [1], TensorProto.INT64),
])
def test_other_reduce_sums_stay(x_shape, axes, dtype):
    model = reduce_sum_model(x_shape, axes, dtype=dtype)
    if dtype == TensorProto.INT64:
        model.graph.node.pop()  # Relu takes no integers
        model.graph.output[0].name = "r"
    check_rule(model, ["convert_reduce_sum_to_conv"], None, exact=True,
               feeds={"x": np.ones(x_shape, np.int64)} if dtype == TensorProto.INT64 else None)


def reduce_l2_model(x_shape, axes, keepdims, opset):
    attrs = {} if keepdims is None else {"keepdims": keepdims}
    if opset >= 18 and axes is not None:
        nodes = [helper.make_node("ReduceL2", ["x", "ax"], ["r"], name="rl2", **attrs)]
        inits = [init("ax", np.array(axes, np.int64))]
    else:
        if axes is not None:
            attrs["axes"] = axes
        nodes, inits = [helper.make_node("ReduceL2", ["x"], ["r"], name="rl2", **attrs)], []
    nodes.append(helper.make_node("Relu", ["r"], ["y"], name="relu"))
    return make_model(nodes, [("x", x_shape)], [("y", None)], inits, opset=opset)


@pytest.mark.parametrize("opset", [12, 13, 18])
@pytest.mark.parametrize("axes, keepdims", [([2, 3], 1), ([-1], 0), (None, None)])
def test_reduce_l2_becomes_pow_sum_pow(opset, axes, keepdims):
    import onnx
    fused = check_rule(reduce_l2_model([1, 6, 5, 5], axes, keepdims, opset), ["convert_reduce_L2_to_pow_sum_pow"],
                       ["Pow", "ReduceSum", "Pow", "Relu"])
    onnx.checker.check_model(fused, full_check=True)
    rsum = fused.graph.node[1]
    assert rsum.name == "rl2_2rsum" and fused.graph.node[2].output[0] == "r"
    # Below opset 13 the axes can only travel as an attribute.
    if opset < 13:
        assert len(rsum.input) == 1


def test_reduce_l2_of_another_rank_stays():
    check_rule(reduce_l2_model([6, 5, 5], [2], 1, 13), ["convert_reduce_L2_to_pow_sum_pow"], None, exact=True)


KEEP_KEYS = ["convert_keepdims_to_1_" + k for k in ("reducemean", "reducemax", "reducemin", "reducesum", "argmin",
                                                    "argmax")]


def reduction_model(op, casts, keepdims=0, x_shape=(1, 10, 5), **attrs):
    if keepdims is not None:
        attrs["keepdims"] = keepdims
    nodes = [helper.make_node(op, ["x"], ["r0"], name="red", **attrs)]
    to = [TensorProto.INT32, TensorProto.FLOAT]
    for i in range(casts):
        nodes.append(helper.make_node("Cast", [f"r{i}"], [f"r{i + 1}"], name=f"cast{i}", to=to[i % 2 if casts > 1 else 1]))
    last = f"r{casts}"
    out_type = TensorProto.INT64 if casts == 0 and op.startswith("Arg") else TensorProto.FLOAT
    if out_type == TensorProto.FLOAT:
        nodes.append(helper.make_node("Relu", [last], ["y"], name="relu"))
        last = "y"
    return make_model(nodes, [("x", list(x_shape))], [(last, None, out_type)], opset=13)


@pytest.mark.parametrize("op, casts, attrs, after, tail", [
    ("ReduceMean", 0, {"axes": [2]}, ["ReduceMean", "Reshape", "Relu"], "red"),
    ("ReduceMax", 1, {"axes": [1]}, ["ReduceMax", "Reshape", "Cast", "Relu"], "red"),
    ("ArgMax", 1, {"axis": 1}, ["ArgMax", "Cast", "Reshape", "Relu"], "cast0"),
    ("ArgMin", 2, {"axis": -1}, ["ArgMin", "Cast", "Cast", "Reshape", "Relu"], "cast1"),
    ("ArgMax", 0, {"axis": 1}, ["ArgMax", "Reshape"], "red"),
])
def test_reduction_keeps_its_dimensions(op, casts, attrs, after, tail, fuse_audit):
    model = reduction_model(op, casts, **attrs)
    feeds = {"x": np.random.default_rng(0).permutation(50).reshape(1, 10, 5).astype(np.float32)}
    # the audit: the Casts the Reshape moves behind are rewired as nodes the firing holds
    fused = check_rule(model, KEEP_KEYS, after, exact=True, feeds=feeds)
    nodes = {n.name: n for n in fused.graph.node}
    red = nodes["red"]
    assert [helper.get_attribute_value(a) for a in red.attribute if a.name == "keepdims"] == [1]
    rs = fused.graph.node[after.index("Reshape")]
    assert rs.input[0] == nodes[tail].output[0]


@pytest.mark.parametrize("keepdims", [1, None])
def test_reduction_keeping_dimensions_stays(keepdims):
    check_rule(reduction_model("ReduceMean", 0, keepdims, axes=[2]), KEEP_KEYS, None, exact=True)


ALIGN_KEYS = ["input_align_4D_mul", "input_align_4D_add", "input_align_4D_sub", "input_align_4D_div"]


def align_model(op, a_shape, b_shape, b_const=True, b_first=False, share=False):
    ins = ["b", "a"] if b_first else ["a", "b"]
    nodes = [helper.make_node(op, ins, ["o"], name="ew"), helper.make_node("Relu", ["o"], ["y"], name="relu")]
    outputs = [("y", None)]
    if share:  # another reader of the same constant
        nodes.append(helper.make_node("Neg", ["b"], ["y2"], name="neg"))
        outputs.append(("y2", None))
    inputs = [("a", a_shape)] + ([] if b_const else [("b", b_shape)])
    inits = [init("b", np.random.default_rng(1).random(b_shape).astype(np.float32) + 0.5)] if b_const else []
    return make_model(nodes, inputs, outputs, inits)


@pytest.mark.parametrize("op, b_shape, b_first, share", [
    ("Mul", [3, 1, 1], False, False),
    ("Add", [], False, False),
    ("Sub", [5], True, False),
    ("Div", [3, 1, 5], False, True),
])
def test_lower_rank_constant_gets_four_dimensions(op, b_shape, b_first, share):
    after = [op, "Relu"] + (["Neg"] if share else [])
    fused = check_rule(align_model(op, [1, 3, 4, 5], b_shape, b_first=b_first, share=share), ALIGN_KEYS, after,
                       exact=True)
    from onnx import numpy_helper
    consts = {i.name: numpy_helper.to_array(i) for i in fused.graph.initializer}
    ew = fused.graph.node[0]
    c = consts[ew.input[0 if b_first else 1]]
    assert c.shape == (1,) * (4 - len(b_shape)) + tuple(b_shape)
    assert ew.input[1 if b_first else 0] == "a"
    if share:
        assert consts["b"].shape == tuple(b_shape)


def test_lower_rank_computed_input_gets_a_reshape():
    fused = check_rule(align_model("Div", [1, 3, 4, 5], [4, 5], b_const=False, b_first=True), ALIGN_KEYS,
                       ["Reshape", "Div", "Relu"])
    assert fused.graph.node[1].input[0] == fused.graph.node[0].output[0]


@pytest.mark.parametrize("a_shape, b_shape", [([1, 3, 4, 5], [1, 3, 4, 5]), ([3, 4, 5], [5])])
def test_aligned_or_lower_rank_operators_stay(a_shape, b_shape):
    check_rule(align_model("Mul", a_shape, b_shape), ALIGN_KEYS, None, exact=True)
