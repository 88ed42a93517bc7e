"""Rules of the dimension tables that rewrite constants and shapes: redundant constant
dimensions cut, Expand before a merging Reshape as a Gather, a Reshape feeding 4-D
arithmetic made 4-D, and Gathers keeping their rank; outputs stay those of the original."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_rule, fuse
from vexo.api.rules import dims

RNG = np.random.default_rng(7)


def consts(model):
    return {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}


def test_entries_stand_at_their_positions():
    assert list(dims.fuse_dims) == ["fuse_reshape_tp_reshape_to_exTaper"] + [f"eliminate_{op}_redundancy_const_dim" for op in
                                    ("add", "sub", "mul", "div", "greater", "less")] + \
        ["convert_expand_to_gather_before_rs"]
    assert dims.fuse_dims["convert_expand_to_gather_before_rs"]["ops"] == ["Expand", "Reshape"]
    keys = list(dims.cvt_dims)
    at = {k: i + 1 for i, k in enumerate(keys)}
    assert at["unsqueeze_to_4d_resize"] == 61 and at["unsqueeze_to_4d_reshape_with_elementwise_op"] == 62
    assert at["unsqueeze_to_4d_erf"] == 63 and at["unsqueeze_to_4d_lpnormalization"] == 68
    assert keys[68:73] == ["input_align_4D_mul", "input_align_4D_add", "input_align_4D_sub", "input_align_4D_div",
                           "input_output_align_nd_expand"]
    assert keys[-1] == "keepdims_gather" and dims.cvt_dims["keepdims_gather"]["ops"] == ["Gather"]
    assert keys.index("convert_reduce_L2_to_pow_sum_pow") < keys.index("convert_keepdims_to_1_argmax")


# ---- redundant constant dimensions

CONST_KEYS = [f"eliminate_{op}_redundancy_const_dim" for op in ("add", "sub", "mul", "div", "greater", "less")]


def const_model(op, x_shape, c, const_first=False, share=False):
    ins = ["c", "x"] if const_first else ["x", "c"]
    out_type = TensorProto.BOOL if op in ("Greater", "Less") else TensorProto.FLOAT
    nodes = [helper.make_node(op, ins, ["y"], name="ew")]
    outputs = [("y", None, out_type)]
    if share:  # another reader of the same constant
        nodes.append(helper.make_node("Neg", ["c"], ["y2"], name="neg"))
        outputs.append(("y2", None))
    return make_model(nodes, [("x", x_shape)], outputs, [init("c", np.asarray(c, np.float32))])


PER_CHANNEL = np.broadcast_to(np.arange(3, dtype=np.float32).reshape(1, 3, 1, 1) + 0.5, (1, 3, 4, 4))
PER_COLUMN = np.broadcast_to(np.arange(4, dtype=np.float32) + 1.5, (1, 3, 4, 4))


@pytest.mark.parametrize("op, x_shape, c, const_first, share, new_shape", [
    ("Mul", [1, 3, 4, 4], PER_CHANNEL, False, False, (1, 3, 1, 1)),
    ("Add", [1, 1, 4, 4], np.full([1, 3, 4, 4], 0.5), False, False, (1, 3, 1, 1)),  # the feature is no output shape
    ("Sub", [1, 3, 4, 4], PER_COLUMN, True, False, (1, 1, 1, 4)),
    ("Div", [1, 3, 4, 4], PER_COLUMN, True, True, (1, 1, 1, 4)),
    ("Greater", [1, 3, 4, 4], PER_CHANNEL, False, False, (1, 3, 1, 1)),
    ("Less", [1, 3, 4, 4], PER_CHANNEL, True, False, (1, 3, 1, 1)),
])
def test_repeated_constant_dimensions_are_cut(op, x_shape, c, const_first, share, new_shape):
    after = [op] + (["Neg"] if share else [])
    fused = check_rule(const_model(op, x_shape, c, const_first, share), CONST_KEYS, after, exact=True)
    ew = next(n for n in fused.graph.node if n.op_type == op)
    c_idx = 0 if const_first else 1
    assert ew.input[1 - c_idx] == "x" and list(ew.output) == ["y"]
    got = consts(fused)
    assert got[ew.input[c_idx]].shape == new_shape
    if share:  # the other reader keeps the whole constant
        assert ew.input[c_idx] != "c" and got["c"].shape == (1, 3, 4, 4)


@pytest.mark.parametrize("c, share", [(np.full([1, 3, 4, 4], 0.5), False), (np.full([3, 1, 1], 2.0), False),
                                      (np.full([1, 3, 4, 4], 0.5), True)])
def test_uniform_constant_becomes_one_element_of_the_feature_rank(c, share):
    model = const_model("Add", [1, 3, 4, 4], c, share=share)
    fused = check_rule(model, CONST_KEYS, None if not share else ["Add", "Neg"], exact=True)
    ew = fused.graph.node[0]
    got = consts(fused)
    assert got[ew.input[1]].shape == (1, 1, 1, 1) and got[ew.input[1]].item() == c.flat[0]
    if share:
        assert got["c"].shape == c.shape


NAN_C = PER_CHANNEL.copy()
NAN_C[0, 0, 0, 0] = np.nan


@pytest.mark.parametrize("op, x_shape, c", [
    ("Mul", [1, 3, 4, 4], np.arange(3, dtype=np.float32).reshape(1, 3, 1, 1)),  # nothing repeats
    ("Mul", [1, 3, 4, 4], NAN_C),                                                # a NaN equals nothing
    ("Mul", [1, 3, 4, 4], np.arange(12, dtype=np.float32).reshape(3, 4, 1)),    # another rank
    ("Div", [2, 3], np.float32([[-0.0, 0.0, 0.0], [0.0, 0.0, 0.0]])),            # x / -0 is the other infinity
])
def test_constants_without_repeats_stay(op, x_shape, c):
    fused = check_rule(const_model(op, x_shape, c), CONST_KEYS, None, exact=True)
    assert consts(fused)["c"].shape == c.shape


def test_zeros_of_two_signs_are_cut_only_where_they_repeat():
    c = np.float32([[0.0, -0.0, 0.0]] * 2)
    fused = check_rule(const_model("Div", [2, 3], c), CONST_KEYS, ["Div"], exact=True)
    cut = consts(fused)[fused.graph.node[0].input[1]]
    assert cut.shape == (1, 3) and np.signbit(cut).tolist() == [[False, True, False]]


# ---- Expand as a Gather before a merging Reshape

def expand_rs_model(x_shape, e_shape, r_shape, extra_reader=False):
    nodes = [helper.make_node("Expand", ["x", "es"], ["e"], name="expand"),
             helper.make_node("Reshape", ["e", "rs"], ["y"], name="rs")]
    outputs = [("y", None)]
    if extra_reader:
        outputs.append(("e", None))
    return make_model(nodes, [("x", x_shape)], outputs,
                      [init("es", np.array(e_shape, np.int64)), init("rs", np.array(r_shape, np.int64))])


@pytest.mark.parametrize("x_shape, e_shape, r_shape, axis, index", [
    ([3, 1], [3, 2], [6], 0, [0, 0, 1, 1, 2, 2]),
    ([1, 3], [2, 3], [6], 1, [0, 1, 2, 0, 1, 2]),           # the broadcast axis is the outer one
    ([1, 3, 1], [1, 3, 2], [6], 1, [0, 0, 1, 1, 2, 2]),     # unit axes in the group do not count
    ([1, 8, 16, 1], [1, 8, 16, 4], [1, 8, 64], 2, list(np.repeat(np.arange(16), 4))),
])
def test_expand_before_a_merging_reshape_becomes_a_gather(x_shape, e_shape, r_shape, axis, index):
    fused = check_rule(expand_rs_model(x_shape, e_shape, r_shape), ["convert_expand_to_gather_before_rs"],
                       ["Gather", "Reshape"], exact=True)
    gather, rs = fused.graph.node
    assert helper.get_attribute_value(gather.attribute[0]) == axis and list(gather.output) == ["e"]
    assert consts(fused)[gather.input[1]].tolist() == index
    assert list(rs.input) == ["e", "rs"]


@pytest.mark.parametrize("x_shape, e_shape, r_shape, extra", [
    ([1, 1], [2, 3], [6], False),            # two axes broadcast
    ([3, 1], [3, 2], [3, 2, 1], False),      # the axis is not merged
    ([4, 3, 1], [4, 3, 2], [24], False),     # merged with two others
    ([6, 1], [6, 4], [2, 12], False),        # merged and split again
    ([3], [2, 3], [6], False),               # ranks differ
    ([3, 1], [3, 2], [6], True),             # the Expand's tensor is read outside too
])
def test_other_expands_stay(x_shape, e_shape, r_shape, extra):
    check_rule(expand_rs_model(x_shape, e_shape, r_shape, extra), ["convert_expand_to_gather_before_rs"], None,
               exact=True)


# ---- a Reshape feeding 4-D arithmetic makes the 4-D shape itself

RS_KEY = ["unsqueeze_to_4d_reshape_with_elementwise_op"]


def rs_model(x_shape, target, readers, as_output=False, share=False, computed=False):
    """Reshape(x, target) -> r, read by each (op, other shape) of `readers`."""
    nodes = [helper.make_node("Reshape", ["x", "t"], ["r"], name="rs")]
    inputs, outputs = [("x", x_shape)], []
    for i, (op, shape) in enumerate(readers):
        if shape is None:
            nodes.append(helper.make_node(op, ["r"] * (1 if op == "Relu" else 2), [f"o{i}"], name=f"n{i}"))
        else:
            nodes.append(helper.make_node(op, [f"p{i}", "r"], [f"o{i}"], name=f"n{i}"))
            inputs.append((f"p{i}", shape))
        outputs.append((f"o{i}", None))
    if as_output:
        outputs.append(("r", None))
    inits = [] if computed else [init("t", np.array(target, np.int64))]
    if computed:
        inputs.append(("t", [len(target)], TensorProto.INT64))
    if share:
        nodes.append(helper.make_node("Reshape", ["x2", "t"], ["z"], name="other"))
        inputs.append(("x2", x_shape))
        outputs.append(("z", None))
    return make_model(nodes, inputs, outputs, inits)


@pytest.mark.parametrize("target, readers, new", [
    ([4, 5], [("Add", [1, 1, 4, 5])], [1, 1, 4, 5]),
    ([-1, 5], [("Add", [1, 1, 4, 5])], [1, 1, 4, 5]),
    ([20], [("Mul", [1, 3, 1, 20]), ("Div", [2, 1, 1, 20])], [1, 1, 1, 20]),
])
def test_reshape_before_4d_arithmetic_makes_4d(target, readers, new):
    fused = check_rule(rs_model([1, 20], target, readers), RS_KEY, None, exact=True)
    assert consts(fused)["t"].tolist() == new


def test_shared_target_shape_is_copied():
    model = rs_model([1, 20], [4, 5], [("Sub", [1, 1, 4, 5])], share=True)
    ir, _ = fuse(model, RS_KEY)
    rs = ir.model.graph.node[0]
    assert rs.input[1] != "t" and consts(ir.model)[rs.input[1]].tolist() == [1, 1, 4, 5]
    assert consts(ir.model)["t"].tolist() == [4, 5] and ir.get_shape("z") == [4, 5]
    from rule_case import assert_same_outputs
    from onnx_models import random_feeds
    assert_same_outputs(model, ir.model, random_feeds(model), exact=True)


@pytest.mark.parametrize("target, readers, kw", [
    ([4, 5], [("Relu", None), ("Add", [1, 1, 4, 5])], {}),
    ([4, 5], [("Add", None)], {}),                   # both inputs are the Reshape's
    ([4, 5], [("Sub", [1, 4, 5])], {}),              # the other input is 3-D
    ([1, 1, 4, 5], [("Add", [1, 1, 4, 5])], {}),     # already 4-D
    ([4, 5], [], {"as_output": True}),               # no reader but the graph output
    ([4, 5], [("Add", [1, 1, 4, 5])], {"as_output": True}),  # the output would change shape
    ([4, 5], [("Add", [1, 1, 4, 5])], {"computed": True}),
])
def test_other_reshapes_stay(target, readers, kw):
    model = rs_model([1, 20], target, readers, **kw)
    feeds = None
    if kw.get("computed"):
        feeds = {"x": RNG.standard_normal([1, 20]).astype(np.float32), "t": np.array(target, np.int64),
                 "p0": RNG.standard_normal([1, 1, 4, 5]).astype(np.float32)}
    fused = check_rule(model, RS_KEY, None, exact=True, feeds=feeds)
    if not kw.get("computed"):
        assert consts(fused)["t"].tolist() == target


# ---- a Gather keeps its rank

def gather_model(x_shape, indices, axis, share=False, computed=False):
    nodes = [helper.make_node("Gather", ["x", "idx"], ["g"], name="gather", axis=axis)]
    inputs, outputs = [("x", x_shape)], [("g", None)]
    if share:
        nodes.append(helper.make_node("Gather", ["x", "idx"], ["g2"], name="gather2", axis=axis))
        outputs.append(("g2", None))
    if computed:
        inputs.append(("idx", list(np.shape(indices)), TensorProto.INT64))
        return make_model(nodes, inputs, outputs)
    return make_model(nodes, inputs, outputs, [init("idx", np.array(indices, np.int64))])


@pytest.mark.parametrize("x_shape, indices, axis, share, out", [
    ([1, 3, 8, 8], [[0, 2], [1, 1]], 1, False, [1, 4, 8, 8]),
    ([5, 4], 3, 0, False, [1, 4]),
    ([1, 3, 8, 8], [[0, 2], [1, 1]], 1, True, [1, 4, 8, 8]),   # two Gathers on one indices constant
])
def test_gather_indices_are_flattened_and_reshaped_back(x_shape, indices, axis, share, out):
    after = ["Gather", "Reshape"] * (2 if share else 1)
    model = gather_model(x_shape, indices, axis, share)
    ir, _ = fuse(model, ["keepdims_gather"])
    fused = ir.model
    assert sorted(n.op_type for n in fused.graph.node) == sorted(after)
    gather = next(n for n in fused.graph.node if n.name == "gather")
    assert consts(fused)[gather.input[1]].tolist() == np.ravel(indices).tolist()
    assert ir.get_shape(gather.output[0]) == out
    rs = next(n for n in fused.graph.node if n.op_type == "Reshape" and n.input[0] == gather.output[0])
    assert list(rs.output) == ["g"]
    from rule_case import assert_same_outputs
    from onnx_models import random_feeds
    assert_same_outputs(model, fused, random_feeds(model), exact=True)


@pytest.mark.parametrize("indices, computed", [([0, 2, 1, 1, 0, 2], False), ([[0, 2], [1, 1]], True)])
def test_flat_or_computed_indices_stay(indices, computed):
    feeds = {"x": RNG.standard_normal([1, 3, 8, 8]).astype(np.float32),
             "idx": np.array(indices, np.int64)} if computed else None
    check_rule(gather_model([1, 3, 8, 8], indices, 1, computed=computed), ["keepdims_gather"], None, exact=True,
               feeds=feeds)
