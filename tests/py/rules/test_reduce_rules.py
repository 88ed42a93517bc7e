"""Rules of the reduction module: Transpose and Reshape pairs that cancel or merge, a boolean
Cast folded into an Equal, two chained data conversions."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, random_feeds, vi
from rule_case import check_every_set, check_rule, fuse, op_types
from vexo.api import fuse_rules
from vexo.api.rules import reduce


def tp(x, y, perm, name):
    return helper.make_node("Transpose", [x], [y], name=name, perm=perm)


def rs(x, y, shape, name):
    return helper.make_node("Reshape", [x, name + "_s"], [y], name=name), init(name + "_s", np.array(shape, np.int64))


def relu(x, y, name):
    return helper.make_node("Relu", [x], [y], name=name)


# The reduce table as a whole: key, operator chain and options of each entry, in table order.
# Entries land family by family; the ones present must keep this order and these fields.
FUSE_REDUCE = [
    ("bypass_two_transpose", ["Transpose"], {}),
    ("bypass_two_reshape", ["Reshape"], {}),
    ("fuse_two_reshape", ["Reshape", "Reshape"], {}),
    ("fuse_two_transpose", ["Transpose", "Transpose"], {}),
    ("fuse_two_dataconvert", ["exDataConvert", "exDataConvert"], {}),
    ("fuse_focus_slice", ["Slice", "Slice", "Slice", "Slice", "Concat"], {"n_pre_nodes": [1, 1, 1, 1, 4]}),
    ("fuse_focus_slice2", ["Slice", "Slice", "Slice", "Slice", "Slice", "Slice", "Concat"], {"n_pre_nodes": [1, 1, 1, 1, 1, 1, 4]}),
    ("fuse_two_slice", ["Slice", "Slice"], {}),
    ("fuse_cast_into_equal", ["Cast", "Equal"], {}),
    ("fuse_transpose_reshape_transpose", ["Transpose", "Reshape", "Transpose"], {}),
    ("fuse_reshape_transpose", ["Reshape", "Transpose"], {}),
    ("fuse_transpose_reshape", ["Transpose", "Reshape"], {}),
    ("fuse_transformer_FFN_reshape", ["Reshape", "Add"], {}),
    ("fuse_channel_shuffle_split_concat_to_gather", ["Split", "Concat"], {}),
    ("fuse_two_concat", ["Concat", "Concat"], {}),
    ("fuse_two_scatternd", ["ScatterND", "ScatterND"], {}),
    ("fuse_two_scatternd2", ["ScatterND", "ScatterND"], {}),
    ("fuse_gather_add_scatternd", ["Gather", "Add", "ScatterND"], {}),
    ("fuse_two_gather", ["Gather", "Gather"], {}),
    ("fuse_conv_gather", ["Conv", "Gather"], {}),
    ("fuse_exdotproduct_gather", ["exDotProduct", "Gather"], {}),
    ("fuse_split_split_elements_op", ["Split"], {}),
    ("fuse_mul_mul_add_to_mul", ["Mul", "Add"], {}),
    ("fuse_multihead_attention_reshape_to_gather_split", ["Split"], {"q_equal": False}),
    ("replace_inner_dim_shuffle_tp_rs_to_rs_gather", ["Transpose", "Reshape"], {"limit": True}),
    ("replace_inner_dim_shuffle_rs_tp_to_gather_rs", ["Reshape", "Transpose"], {"limit": True}),
    ("replace_split_concat_by_reshape", ["Split", "Concat"], {"q_equal": False}),
    ("replace_parallel_slice_by_split", ["Slice"], {}),
    ("replace_step_pick_maxpool_to_gather", ["MaxPool"], {}),
    ("replace_step_pick_avgpool_to_gather", ["AveragePool"], {}),
    ("remove_invalid_reshape", ["Reshape"], {}),
    ("remove_invalid_transpose", ["Transpose"], {}),
    ("remove_invalid_cast", ["Cast"], {}),
    ("remove_invalid_slice", ["Slice"], {}),
    ("remove_invalid_dataconvert", ["exDataConvert"], {}),
    ("remove_invalid_add", ["Add"], {}),
    ("remove_invalid_sub", ["Sub"], {}),
    ("remove_invalid_mul", ["Mul"], {}),
    ("remove_invalid_expand", ["Expand"], {}),
    ("remove_invalid_concat", ["Concat"], {}),
    ("remove_invalid_split", ["Split"], {}),
    ("remove_invalid_resize", ["Resize"], {}),
    ("remove_invalid_pad", ["Pad"], {}),
    ("remove_invalid_where", ["Where"], {}),
    ("remove_invalid_relu", ["Relu"], {}),
    ("remove_invalid_scatternd", ["ScatterND"], {}),
    ("remove_invalid_bn", ["BatchNormalization"], {}),
    ("remove_invalid_reducemen", ["ReduceMean"], {}),
    ("remove_invalid_reducesum", ["ReduceSum"], {}),
    ("remove_invalid_reducemax", ["ReduceMax"], {}),
    ("remove_redundant_scatternd", ["ScatterND", "ScatterND"], {}),
    ("remove_invalid_maxpool", ["MaxPool"], {}),
    ("remove_invalid_avgpool", ["AveragePool"], {}),
    ("remove_parallel_relu", ["Relu"], {}),
    ("remove_parallel_maxpool", ["MaxPool"], {}),
    ("remove_parallel_avgpool", ["AveragePool"], {}),
    ("remove_parallel_reshape", ["Reshape"], {}),
    ("remove_parallel_transpose", ["Transpose"], {}),
    ("remove_parallel_slice", ["Slice"], {}),
    ("remove_parallel_softmax", ["Softmax"], {}),
    ("remove_parallel_exsoftmax13", ["exSoftmax13"], {}),
    ("remove_parallel_cast", ["Cast"], {}),
    ("remove_parallel_sub", ["Sub"], {}),
    ("remove_parallel_leakyrelu", ["LeakyRelu"], {}),
    ("remove_parallel_1x1_conv", ["Conv"], {}),
    ("remove_parallel_swish", ["exSelfGate"], {}),
    ("remove_parallel_equal", ["Equal"], {}),
    ("remove_parallel_mul", ["Mul"], {}),
    ("remove_parallel_expand", ["Expand"], {}),
    ("remove_parallel_split", ["Split"], {}),
    ("remove_parallel_gather", ["Gather"], {}),
    ("remove_parallel_scatternd", ["ScatterND"], {}),
    ("remove_parallel_exdataconvert", ["exDataConvert"], {}),
    ("remove_parallel_floor", ["Floor"], {}),
    ("remove_parallel_concat", ["Concat"], {}),
    ("remove_parallel_exstandardize", ["exStandardize"], {}),
    ("merge_parallel_op_after_split", ["Split"], {}),
    ("merge_parallel_op_before_concat", ["Concat"], {}),
    ("merge_inner_math_op_between_split_concat", ["Split"], {}),
    ("merge_parallel_slice_exstandardize", ["Slice", "exStandardize"], {}),
    ("remove_top_reshape", ["Reshape"], {}),
    ("remove_reshape_after_add", ["Add"], {}),
    ("remove_reshape_after_mul", ["Mul"], {}),
    ("remove_reshape_after_div", ["Div"], {}),
    ("remove_reshape_before_add", ["Add"], {}),
    ("remove_reshape_before_mul", ["Mul"], {}),
    ("remove_mul_before_add", ["Add"], {}),
    ("remove_dataconvert_for_q_op", ["exDataConvert"], {}),
    ("remove_concat_split", ["Concat", "Split"], {}),
    ("remove_concat_slice", ["Concat", "Slice"], {}),
    ("fuse_split_concat", ["Split"], {}),
    ("fuse_split_split", ["Split"], {}),
    ("fuse_gather_gather_reshape", ["Gather", "Gather", "Reshape"], {}),
    ("reduce_transpose_op_around_split_sub_graph", ["Split"], {"limit": True}),
    ("reduce_reshape_op_around_concat", ["Concat"], {"limit": True}),
    ("reduce_reshape_op_around_split", ["Split"], {"limit": True}),
    ("reduce_tp_in_mesh_forward", ["Transpose"], {"limit": True}),
    ("reduce_tp_in_mesh_backward", ["Transpose"], {"limit": True}),
    ("relocate_tp_rs_split_axis", ["Transpose", "Reshape", "Split"], {}),
    ("relocate_rs_split_axis", ["Reshape", "Split"], {}),
    ("absorb_gather_into_attention_conv", ["Conv"], {}),
]

CVT_REDUCE = [
    ("convert_reshape_to_transpose", ["Reshape"], {"limit": True}),
    ("convert_squeeze_to_reshape", ["Squeeze"], {}),
    ("convert_unsqueeze_to_reshape", ["Unsqueeze"], {}),
    ("convert_flatten_to_reshape", ["Flatten"], {}),
    ("convert_dropout_to_reshape", ["Dropout"], {}),
    ("convert_identity_to_reshape", ["Identity"], {}),
    ("convert_expand_to_reshape", ["Expand"], {}),
    ("convert_gather_to_reshape", ["Gather"], {"limit": True}),
    ("convert_gather_to_slice_reshape", ["Gather"], {"limit": True}),
    ("convert_rs_add_rs_to_rs_gather_elements", ["Reshape", "Add", "Reshape"], {}),
    ("convert_rs_mul_rs_to_rs_gather_elements", ["Reshape", "Mul", "Reshape"], {}),
    ("convert_rs_sub_rs_to_rs_gather_elements", ["Reshape", "Sub", "Reshape"], {}),
    ("convert_rs_div_rs_to_rs_gather_elements", ["Reshape", "Div", "Reshape"], {}),
]


def test_reduce_table_keys_in_order():
    # Entries land family by family: the ones present keep the table's order and its fields.
    landed = list(reduce.fuse_reduce)
    for table, full in ((reduce.fuse_reduce, FUSE_REDUCE), (reduce.cvt_reduce, CVT_REDUCE)):
        expected = [k for k, _, _ in full]
        assert list(table) == [k for k in expected if k in table]
        for key, ops, options in full:
            if key in table:
                e = table[key]
                assert e["ops"] == ops and {k: v for k, v in e.items() if k not in ("ops", "proc")} == options, key
    assert all(reduce.cvt_reduce[k] is fuse_rules.convert_rules[k] for k in reduce.cvt_reduce)
    # the module's entries are those of the set the pass walks, in the same order
    assert list(fuse_rules.fuse_rules)[:len(reduce.fuse_reduce)] == landed
    assert all(reduce.fuse_reduce[k] is fuse_rules.fuse_rules[k] for k in reduce.fuse_reduce)


@pytest.mark.parametrize("nodes,key", [
    ([helper.make_node("Reshape", [], ["m"], name="bad"), tp("m", "y", [1, 0], "tp")], "fuse_reshape_transpose"),
    ([helper.make_node("Transpose", [], ["m"], name="bad", perm=[1, 0]), rs("m", "y", [3, 2], "rs")[0]],
     "fuse_transpose_reshape"),
    ([helper.make_node("Relu", [], ["y"], name="bad")], "remove_invalid_relu"),
    ([helper.make_node("Squeeze", [], ["y"], name="bad")], "convert_squeeze_to_reshape"),
])
def test_a_node_without_inputs_is_named(nodes, key):
    # A malformed model reaches the rules: the error names the node, not a read past its inputs.
    model = make_model(nodes, [("x", [2, 3])], [("y", None)], [init("rs_s", np.array([3, 2], np.int64))])
    with pytest.raises(IndexError, match=f"The {nodes[0].op_type} node 'bad' has 0 inputs"):
        fuse(model, [key])


# ---- Transpose pairs

X4 = ("x", [1, 3, 4, 5])


def tp_model(perms, x_shape, branches=("relu",), y_shape=None):
    """x -> Transpose(perms[0]) -> t0, then per branch: "tp" a Transpose(perms[1]) read by a Relu,
    "tp_out" a Transpose(perms[1]) writing a model output, "relu" a Relu on t0, "add2" a
    Transpose(perms[1]) read twice by an Add."""
    nodes, outs = [tp("x", "t0", perms[0], "root")], []
    for i, b in enumerate(branches):
        o = f"y{i}"
        if b == "relu":
            nodes.append(relu("t0", o, f"r{i}"))
        elif b == "tp":
            nodes += [tp("t0", f"b{i}", perms[1], f"tp{i}"), relu(f"b{i}", o, f"r{i}")]
        elif b == "tp_out":
            nodes.append(tp("t0", o, perms[1], f"tp{i}"))
        elif b == "add2":
            nodes += [tp("t0", f"b{i}", perms[1], f"tp{i}"),
                      helper.make_node("Add", [f"b{i}", f"b{i}"], [o], name=f"a{i}")]
        outs.append((o, None))
    return make_model(nodes, [("x", x_shape)], outs)


@pytest.mark.parametrize("perms,x_shape,branches,after", [
    # cancelling pair: both go
    ([[0, 2, 3, 1], [0, 3, 1, 2]], [1, 3, 4, 5], ["tp"], ["Relu"]),
    # cancelling only up to axes of extent 1
    ([[2, 0, 1], [2, 1, 0]], [1, 1, 5], ["tp"], ["Relu"]),
    # the root stays for its other reader
    ([[0, 2, 3, 1], [0, 3, 1, 2]], [1, 3, 4, 5], ["tp", "relu"], ["Transpose", "Relu", "Relu"]),
    # two cancelling branches, then the root
    ([[0, 2, 3, 1], [0, 3, 1, 2]], [1, 3, 4, 5], ["tp", "tp"], ["Relu", "Relu"]),
    # a reader of both slots
    ([[0, 2, 3, 1], [0, 3, 1, 2]], [1, 3, 4, 5], ["add2"], ["Add"]),
    # a cancelling Transpose that writes a model output stays
    ([[0, 2, 3, 1], [0, 3, 1, 2]], [1, 3, 4, 5], ["tp_out"], None),
    # no cancelling
    ([[0, 2, 3, 1], [0, 2, 3, 1]], [1, 3, 4, 5], ["tp"], None),
])
def test_transposes_that_cancel_the_root_are_bypassed(perms, x_shape, branches, after):
    check_rule(tp_model(perms, x_shape, branches), ["bypass_two_transpose"], after, exact=True)


# A perm is checked before it indexes anything (the inverse of [0, -2, -1, 1] wrote outside
# its array): a pair holding a list that is no permutation of the axes is left alone.
@pytest.mark.parametrize("key", ["bypass_two_transpose", "fuse_two_transpose"])
@pytest.mark.parametrize("perms", [
    [[0, -2, -1, 1], [0, 3, 1, 2]], [[0, 9, 3, 1], [0, 3, 1, 2]], [[0, 0, 3, 1], [0, 3, 1, 2]],
    [[0, 2, 3, 1], [0, 9, 1, 2]], [[0, 2, 3, 1], [0, -1, 1, 2]], [[0, 2, 3, 1], [0, 3, 1, 2, 4]],
])
def test_transpose_pairs_leave_a_perm_that_is_no_permutation(key, perms):
    check_rule(tp_model(perms, [1, 3, 4, 5], ["tp"]), [key], None, same_outputs=False)


def test_bypass_keeps_a_root_writing_a_model_output():
    nodes = [tp("x", "t0", [0, 2, 3, 1], "root"), tp("t0", "b", [0, 3, 1, 2], "tp"), relu("b", "y", "r")]
    model = make_model(nodes, [X4], [("t0", None), ("y", None)])
    check_rule(model, ["bypass_two_transpose"], ["Transpose", "Relu"], exact=True)


@pytest.mark.parametrize("perms,x_shape,branches,after,perm_left", [
    # composed identity: both go
    ([[0, 2, 3, 1], [0, 3, 1, 2]], [1, 3, 4, 5], ["tp"], ["Relu"], None),
    ([[0, 2, 3, 1], [0, 2, 3, 1]], [1, 3, 4, 5], ["tp"], ["Transpose", "Relu"], [0, 3, 1, 2]),
    # moving only axes of extent 1 leaves the data as it is
    ([[2, 1, 0, 3], [0, 1, 2, 3]], [1, 3, 1, 5], ["tp"], ["Relu"], None),
    # two equal extents other than 1 swapped: a real transpose
    ([[2, 1, 0], [0, 1, 2]], [3, 1, 3], ["tp"], ["Transpose", "Relu"], [2, 1, 0]),
    # the second writes a model output: merged, kept even as the identity
    ([[0, 2, 3, 1], [0, 3, 1, 2]], [1, 3, 4, 5], ["tp_out"], ["Transpose"], [0, 1, 2, 3]),
    ([[0, 2, 3, 1], [0, 3, 1, 2]], [1, 3, 4, 5], ["add2"], ["Add"], None),
])
def test_two_transposes_merge(perms, x_shape, branches, after, perm_left):
    fused = check_rule(tp_model(perms, x_shape, branches), ["fuse_two_transpose"], after, exact=True)
    if perm_left is not None:
        assert list(fused.graph.node[0].attribute[0].ints) == perm_left
        assert fused.graph.node[0].input[0] == "x"


@pytest.mark.parametrize("key,perms,x_shape,sets,after", [
    # extent 1 in the first set only: no cancelling, no identity in the second
    ("bypass_two_transpose", [[2, 0, 1], [2, 1, 0]], [1, "A", "B"], [[1, 1, 8], [1, 2, 3]],
     ["Transpose", "Transpose", "Relu"]),
    ("fuse_two_transpose", [[0, 2, 1, 3], [2, 0, 1, 3]], [1, "A", "B", 4], [[1, 1, 6, 4], [1, 2, 3, 4]],
     ["Transpose", "Relu"]),
    # extent 1 in every set
    ("bypass_two_transpose", [[2, 0, 1], [2, 1, 0]], [1, 1, "B"], [[1, 1, 8], [1, 1, 3]], ["Relu"]),
])
def test_transposes_equal_through_axes_of_extent_1_in_every_shape_set(key, perms, x_shape, sets, after):
    check_every_set(tp_model(perms, x_shape, ["tp"]), [key], sets, after)


@pytest.mark.parametrize("perm1,after", [([0, 3, 1, 2], ["Relu"]), ([0, 2, 3, 1], ["Transpose", "Relu"])])
def test_transposes_of_unknown_shape_vanish_only_as_the_identity(perm1, after):
    model = tp_model([[0, 2, 3, 1], perm1], None, ["tp"])
    check_rule(model, ["fuse_two_transpose"], after, exact=True, feeds={"x": np.ones([1, 2, 3, 4], np.float32)})


def test_transposes_do_not_merge_across_a_model_output():
    nodes = [tp("x", "t0", [0, 2, 3, 1], "a"), tp("t0", "y", [0, 3, 1, 2], "b")]
    check_rule(make_model(nodes, [X4], [("t0", None), ("y", None)]), ["fuse_two_transpose"], None, exact=True)


# ---- Reshape pairs

def rs_model(branches, x_from_relu=True, also_q=False, root_fed=False):
    """x (written by a Relu P when `x_from_relu`) -> Reshape [8, 16] (its target a graph input
    when `root_fed`) -> m, then branches: "back" a Reshape back to [1, 8, 4, 4] read by a Relu,
    "back_out" one writing a model output, "relu" a Relu on m, "other" a Reshape to [2, 64]."""
    nodes, inits, outs = [], [], []
    x = "x"
    if x_from_relu:
        nodes.append(relu("x", "p", "P"))
        x = "p"
    if also_q:
        nodes.append(helper.make_node("Sigmoid", [x], ["q"], name="Q"))
        outs.append(("q", None))
    n, i = rs(x, "m", [8, 16], "root")
    nodes.append(n), inits.append(i)
    for k, b in enumerate(branches):
        o = f"y{k}"
        if b in ("back", "other"):
            n, i = rs("m", f"b{k}", [1, 8, 4, 4] if b == "back" else [2, 64], f"rs{k}")
            nodes += [n, relu(f"b{k}", o, f"r{k}")]
            inits.append(i)
        elif b == "back_out":
            n, i = rs("m", o, [1, 8, 4, 4], f"rs{k}")
            nodes.append(n), inits.append(i)
        else:
            nodes.append(relu("m", o, f"r{k}"))
        outs.append((o, None))
    inputs = [("x", [1, 8, 4, 4])]
    if root_fed:
        inits = [i for i in inits if i.name != "root_s"]
        inputs.append(("root_s", [2], TensorProto.INT64))
    return make_model(nodes, inputs, outs, inits)


@pytest.mark.parametrize("branches,kw,after", [
    (["back"], {}, ["Relu", "Relu"]),
    (["back", "relu"], {}, ["Relu", "Reshape", "Relu", "Relu"]),
    (["back", "back"], {}, ["Relu", "Relu", "Relu"]),
    (["other"], {}, None),
    # the model output's name passes to x, whose other reader follows it
    (["back_out"], {"also_q": True}, ["Relu", "Sigmoid"]),
    # x is a model input and cannot take the name; two outputs cannot both give theirs
    (["back_out"], {"x_from_relu": False}, None),
    (["back_out", "back_out"], {}, None),
    # the root's target is fed: removed with the branch, it would leave the model
    (["back"], {"root_fed": True}, None),
])
def test_reshapes_that_restore_the_root_input_are_bypassed(branches, kw, after):
    model = rs_model(branches, **kw)
    feeds = {**random_feeds(model), **({"root_s": np.array([8, 16], np.int64)} if kw.get("root_fed") else {})}
    fused = check_rule(model, ["bypass_two_reshape"], after, exact=True, feeds=feeds)
    if "back_out" in branches and after:
        assert fused.graph.node[0].output[0] == "y0" and fused.graph.node[1].input[0] == "y0"


def test_two_reshapes_merge():
    fused = check_rule(rs_model(["other"]), ["fuse_two_reshape"], ["Relu", "Reshape", "Relu"], exact=True)
    assert fused.graph.node[1].input[0] == "p"


def test_two_reshapes_around_another_rank_keep_the_middle_name():
    # P -> x -> Reshape [8, 16] -> m -> Reshape [1, 8, 4, 4]: the source model's name is m
    nodes = [relu("x", "p", "P"), helper.make_node("Sigmoid", ["p"], ["q"], name="Q")]
    n0, i0 = rs("p", "m", [8, 16], "rs0")
    n1, i1 = rs("m", "y", [1, 8, 4, 4], "rs1")
    model = make_model(nodes + [n0, n1], [("x", [1, 8, 4, 4])], [("q", None), ("y", None)], [i0, i1])
    fused = check_rule(model, ["fuse_two_reshape"], ["Relu", "Sigmoid", "Reshape"], exact=True)
    assert fused.graph.node[0].output[0] == "m" and fused.graph.node[1].input[0] == "m"
    assert fused.graph.node[2].input[0] == "m"
    # m declared twice at its old rank: neither declaration may survive the rename
    twice = make_model(nodes + [n0, n1], [("x", [1, 8, 4, 4])], [("q", None), ("y", None)], [i0, i1],
                       value_info=[vi("m", [8, 16]), vi("m", [8, 16])])
    fused = check_rule(twice, ["fuse_two_reshape"], ["Relu", "Sigmoid", "Reshape"], exact=True)
    onnx.shape_inference.infer_shapes(fused, strict_mode=True)



def branch(name, reads, depth=1):
    """A graph of an If's branch whose Relu reads `reads` from the outer graph, `depth` Ifs down."""
    out = helper.make_tensor_value_info(name + "_o", TensorProto.FLOAT, None)
    if depth == 1:
        return helper.make_graph([relu(reads, name + "_o", name + "_r")], name, [], [out])
    inner = helper.make_node("If", ["c"], [name + "_o"], name=name + "_if", then_branch=branch(name + "t", reads, depth - 1),
                             else_branch=branch(name + "e", reads, depth - 1))
    return helper.make_graph([inner], name, [], [out])


def if_reading(reads, depth):
    return helper.make_node("If", ["c"], ["z"], name="if", then_branch=branch("th", reads, depth),
                            else_branch=branch("el", reads, depth))


@pytest.mark.parametrize("key,make,after", [
    # a Transpose pair undone, its result read only by a branch of an If in a branch
    ("bypass_two_transpose", lambda: [tp("x", "t0", [0, 2, 3, 1], "root"), tp("t0", "u", [0, 3, 1, 2], "tp")],
     ["If"]),
    ("fuse_two_transpose", lambda: [tp("x", "t0", [0, 2, 3, 1], "root"), tp("t0", "u", [0, 3, 1, 2], "tp")],
     ["If"]),
    # a Reshape restoring the shape of the x the nested branch reads through u
    ("bypass_two_reshape", lambda: [rs("x", "t0", [8, 16], "root")[0], rs("t0", "u", [1, 8, 4, 4], "rs")[0]],
     ["If"]),
])
def test_pair_rules_move_the_reads_of_a_nested_branch(key, make, after):
    # The branches two Ifs down read x in place of u.
    inits = [rs("x", "t0", [8, 16], "root")[1], rs("t0", "u", [1, 8, 4, 4], "rs")[1]]
    model = make_model(make() + [if_reading("u", 2)], [("x", [1, 8, 4, 4]), ("c", [], TensorProto.BOOL)],
                       [("z", None)], inits)
    feeds = {"x": np.ones([1, 8, 4, 4], np.float32), "c": np.array(True)}
    fused = check_rule(model, [key], after, exact=True, feeds=feeds)
    assert '"u"' not in str(fused.graph.node[-1]) and '"x"' in str(fused.graph.node[-1])


def test_two_reshapes_rename_for_a_branch_too():
    # An If branch reads p from the outer graph: the middle name m takes p's place there too.
    n0, i0 = rs("p", "m", [8, 16], "rs0")
    n1, i1 = rs("m", "y", [1, 8, 4, 4], "rs1")
    nodes = [relu("x", "p", "P"), n0, n1, if_reading("p", 1)]
    model = make_model(nodes, [("x", [1, 8, 4, 4]), ("c", [], TensorProto.BOOL)], [("z", None), ("y", None)], [i0, i1])
    feeds = {"x": np.ones([1, 8, 4, 4], np.float32), "c": np.array(True)}
    fused = check_rule(model, ["fuse_two_reshape"], ["Relu", "Reshape", "If"], exact=True, feeds=feeds)
    assert fused.graph.node[0].output[0] == "m" and fused.graph.node[1].input[0] == "m"
    assert '"m"' in str(fused.graph.node[2]) and '"p"' not in str(fused.graph.node[2])


# ---- Cast into Equal

def cast_equal_model(x_type, to, const, const_first=False, shared=False):
    x_shape = [2, 3]
    nodes = [helper.make_node("Cast", ["x"], ["c"], name="cast", to=to),
             helper.make_node("Equal", ["k", "c"] if const_first else ["c", "k"], ["y"], name="eq")]
    outs = [("y", None, TensorProto.BOOL)]
    inputs = [("x", x_shape, x_type)]
    if shared:
        # another reader of the same constant, in the Cast's output type
        nodes.append(helper.make_node("Equal", ["z", "k"], ["w"], name="eq2"))
        inputs.append(("z", x_shape, to))
        outs.append(("w", None, TensorProto.BOOL))
    return make_model(nodes, inputs, outs, [numpy_helper.from_array(const, "k")])


def const_of(model, name):
    return next(numpy_helper.to_array(t) for t in model.graph.initializer if t.name == name)


@pytest.mark.parametrize("x_type,to,const,kw,folded", [
    (TensorProto.BOOL, TensorProto.FLOAT, np.ones([2, 3], np.float32), {}, np.ones([2, 3], bool)),
    (TensorProto.BOOL, TensorProto.FLOAT, np.array([1.0, 0.0, 1.0], np.float32), {"const_first": True},
     np.array([True, False, True])),
    (TensorProto.INT32, TensorProto.BOOL, np.array(False), {}, np.array(0, np.int32)),
    # folds that would change the answer: 2.0 never equals a cast boolean, and a true after
    # a Cast to bool stands for every non-zero input, not only 1
    (TensorProto.BOOL, TensorProto.FLOAT, np.array([0.5, 2.0, 0.0], np.float32), {}, None),
    (TensorProto.INT32, TensorProto.BOOL, np.array(True), {}, None),
    # a Cast that neither reads nor writes booleans stays
    (TensorProto.FLOAT, TensorProto.INT64, np.array(1, np.int64), {}, None),
])
def test_boolean_cast_folds_into_the_equal_constant(x_type, to, const, kw, folded):
    feeds = {"x": (np.arange(6).reshape(2, 3) % 3).astype(helper.tensor_dtype_to_np_dtype(x_type))}
    fused = check_rule(cast_equal_model(x_type, to, const, **kw), ["fuse_cast_into_equal"],
                       ["Equal"] if folded is not None else None, exact=True, feeds=feeds)
    if folded is not None:
        got = const_of(fused, "k")
        assert got.dtype == folded.dtype and np.array_equal(got, folded)
        assert list(fused.graph.node[0].input) == (["k", "x"] if kw.get("const_first") else ["x", "k"])


@pytest.mark.parametrize("opset, x_type, folds", [
    (7, TensorProto.FLOAT, False), (10, TensorProto.UINT8, False), (10, TensorProto.FLOAT16, False),
    (10, TensorProto.INT32, True), (11, TensorProto.FLOAT, True),
])
def test_cast_fold_keeps_to_the_types_the_opsets_equal_takes(opset, x_type, folds):
    # Before opset 11 Equal compares only bool, int32 and int64.
    model = cast_equal_model(x_type, TensorProto.BOOL, np.array(False))
    model.opset_import[0].version = opset
    feeds = {"x": (np.arange(6).reshape(2, 3) % 3).astype(helper.tensor_dtype_to_np_dtype(x_type))}
    fused = check_rule(model, ["fuse_cast_into_equal"], ["Equal"] if folds else None, exact=True, feeds=feeds)
    onnx.checker.check_model(fused, full_check=True)


def test_cast_fold_gives_the_equal_its_own_copy_of_a_shared_constant():
    model = cast_equal_model(TensorProto.BOOL, TensorProto.FLOAT, np.ones([2, 3], np.float32), shared=True)
    feeds = {"x": np.array([[True, False, True]] * 2), "z": np.ones([2, 3], np.float32)}
    fused = check_rule(model, ["fuse_cast_into_equal"], ["Equal", "Equal"], exact=True, feeds=feeds)
    eq, eq2 = fused.graph.node
    assert eq2.input[1] == "k" and const_of(fused, "k").dtype == np.float32
    assert eq.input[1] != "k" and const_of(fused, eq.input[1]).dtype == bool


@pytest.mark.parametrize("x_type,to,const,folded", [
    (TensorProto.BOOL, TensorProto.INT64, np.array([1], np.int64), np.array([True])),
    (TensorProto.BOOL, TensorProto.FLOAT, np.array([1.0, 0.0, 1.0], np.float32), np.array([True, False, True])),
    (TensorProto.INT32, TensorProto.BOOL, np.array(False), np.array(0, np.int32)),
])
def test_cast_fold_converts_the_constant_under_several_shape_sets(x_type, to, const, folded):
    # The sets differ only on another input: the converted constant holds the same values
    # in another type, which must not count as no change.
    model = cast_equal_model(x_type, to, const)
    model.graph.node.append(helper.make_node("Relu", ["u"], ["v"], name="relu"))
    model.graph.input.append(helper.make_tensor_value_info("u", TensorProto.FLOAT, ["n"]))
    model.graph.output.append(helper.make_tensor_value_info("v", TensorProto.FLOAT, None))
    ir, _ = fuse(model, ["fuse_cast_into_equal"], dynamic_shapes={"x": [[2, 3], [2, 3]], "u": [[4], [2]]},
                 dynamic_diff={})
    assert op_types(ir.model) == ["Equal", "Relu"]
    got = const_of(ir.model, "k")
    assert got.dtype == folded.dtype and np.array_equal(got, folded)


def test_cast_between_two_computed_tensors_stays():
    nodes = [helper.make_node("Cast", ["x"], ["c"], name="cast", to=TensorProto.FLOAT),
             helper.make_node("Equal", ["c", "z"], ["y"], name="eq")]
    model = make_model(nodes, [("x", [3], TensorProto.BOOL), ("z", [3])], [("y", None, TensorProto.BOOL)])
    check_rule(model, ["fuse_cast_into_equal"], None, exact=True,
               feeds={"x": np.array([True, False, True]), "z": np.ones(3, np.float32)})


# ---- two data conversions (the toolkit's own operator: checked on the graph, not run)

def dc_model(types0, types1):
    nodes = [helper.make_node("exDataConvert", ["x"], ["m"], name="dc0", i_dtype=types0[0], o_dtype=types0[1]),
             helper.make_node("exDataConvert", ["m"], ["y"], name="dc1", i_dtype=types1[0], o_dtype=types1[1])]
    return make_model(nodes, [("x", [2, 3])], [("y", [2, 3])])


@pytest.mark.parametrize("types0,types1,qat,merged", [
    (("float32", "float16"), ("float16", "float32"), False, ("float32", "float32")),
    (("float32", "int8"), ("int8", "float16"), False, ("float32", "float16")),
    (("float32", "int8"), ("int8", "float16"), True, None),
    (("float32", "int16"), ("int16", "float32"), True, None),
    (("float32", "float16"), ("float16", "float32"), True, ("float32", "float32")),
])
def test_two_data_conversions_merge(types0, types1, qat, merged):
    ir, _ = fuse(dc_model(types0, types1), ["fuse_two_dataconvert"], qat=qat)
    nodes = list(ir.model.graph.node)
    if merged is None:
        assert [n.name for n in nodes] == ["dc0", "dc1"]
        return
    assert len(nodes) == 1
    n = nodes[0]
    assert (n.name, list(n.input), list(n.output)) == ("dc0", ["x"], ["y"])
    assert [(a.name, a.s.decode()) for a in n.attribute] == [("i_dtype", merged[0]), ("o_dtype", merged[1])]


@pytest.mark.parametrize("types0,types1,qat", [
    (("float32", "float16"), ("float32", "float16"), False),
    (("float32", "int8"), ("int16", "float32"), True),
])
def test_data_conversions_that_do_not_chain_are_an_error(types0, types1, qat, logs):
    with pytest.raises(ValueError) as e:
        fuse(dc_model(types0, types1), ["fuse_two_dataconvert"], qat=qat)
    assert f"o_dtype_0 '{types0[1]}' != i_dtype_1 '{types1[0]}' in 'dc0'" in str(e.value)
