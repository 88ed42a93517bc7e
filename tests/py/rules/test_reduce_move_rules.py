"""Data-movement rules of the reduction module: a Transpose-Reshape-Transpose chain loses its
first Transpose, a Split joined again becomes a Reshape, a strided 1x1 pool becomes a Gather."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_rule


def consts(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def attr(node, name):
    return next(helper.get_attribute_value(a) for a in node.attribute if a.name == name)


# ---- Transpose-Reshape-Transpose

def trt(a_shape, perm0, c_shape, perm1, shared_shape=False):
    nodes = [helper.make_node("Transpose", ["a"], ["b"], name="tp0", perm=perm0),
             helper.make_node("Reshape", ["b", "shape"], ["c"], name="rs"),
             helper.make_node("Transpose", ["c"], ["d"], name="tp1", perm=perm1)]
    outs = [("d", None)]
    if shared_shape:
        nodes.append(helper.make_node("Reshape", ["a2", "shape"], ["e"], name="other"))
        outs.append(("e", None))
    inputs = [("a", a_shape)] + ([("a2", [int(np.prod(a_shape))])] if shared_shape else [])
    return make_model(nodes, inputs, outs, [init("shape", np.array(c_shape, np.int64))])


@pytest.mark.parametrize("shared", [False, True])
def test_transpose_reshape_transpose_loses_its_first_transpose(shared):
    model = trt([1, 4, 6, 8], [0, 2, 3, 1], [2, 3, 8, 4], [0, 3, 1, 2], shared_shape=shared)
    after = ["Reshape", "Transpose"] + (["Reshape"] if shared else [])
    fused = check_rule(model, ["fuse_transpose_reshape_transpose"], after, exact=True)
    rs, tp1 = fused.graph.node[0], fused.graph.node[1]
    assert rs.input[0] == "a" and consts(fused)[rs.input[1]].tolist() == [4, 2, 3, 8]
    assert attr(tp1, "perm") == [1, 0, 2, 3] and tp1.output[0] == "d"
    if shared:
        assert consts(fused)["shape"].tolist() == [2, 3, 8, 4]


@pytest.mark.parametrize("a_shape,perm0,c_shape,perm1", [
    ([1, 4, 6, 8], [0, 2, 1, 3], [1, 6, 2, 16], [0, 3, 1, 2]),    # no dimension map (8 merges into 2 and 4)
    ([1, 6, 8], [0, 2, 1], [1, 2, 4, 6], [0, 3, 1, 2]),           # rank changes
])
def test_transpose_reshape_transpose_without_a_map_is_kept(a_shape, perm0, c_shape, perm1):
    check_rule(trt(a_shape, perm0, c_shape, perm1), ["fuse_transpose_reshape_transpose"], None)


def test_transpose_reshape_transpose_with_a_perm_that_is_no_permutation_is_kept():
    # The perms are composed by position: an axis named twice leaves the new middle shape a
    # dimension short.
    model = trt([1, 4, 6, 8], [0, 2, 3, 1], [2, 3, 8, 4], [0, 1, 1, 3])
    model.graph.value_info.append(helper.make_tensor_value_info("b", 1, [1, 6, 8, 4]))
    model.graph.output[0].CopyFrom(helper.make_tensor_value_info("d", 1, [2, 3, 3, 4]))
    check_rule(model, ["fuse_transpose_reshape_transpose"], None, same_outputs=False)


def test_transpose_reshape_transpose_of_unknown_output_shape_is_kept():
    model = trt([1, 4, 6, 8], [0, 2, 3, 1], [2, 3, 8, 4], [0, 3, 1, 2])
    model.graph.value_info.extend([helper.make_tensor_value_info("b", 1, [1, 6, 8, 4]),
                                   helper.make_tensor_value_info("c", 1, [2, 3, 8, 4])])
    fused = check_rule(model, ["fuse_transpose_reshape_transpose"], ["Reshape", "Transpose"], exact=True)
    assert fused.graph.node[0].input[0] == "a"


# ---- Split-Concat

def split_concat(x_shape, split_axis, sizes, concat_axis, order=None, extra_cat=False, opset=13, no_sizes=False,
                 fed_sizes=False):
    outs = [f"p{i}" for i in range(len(sizes))]
    ins = ["x"]
    inits = []
    attrs = {"axis": split_axis}
    if not no_sizes:
        ins.append("sizes")
        if not fed_sizes:
            inits.append(init("sizes", np.array(sizes, np.int64)))
    nodes = [helper.make_node("Split", ins, outs, name="sp", **attrs)]
    cat_in = [outs[i] for i in (order or range(len(outs)))] + (["x"] if extra_cat else [])
    nodes.append(helper.make_node("Concat", cat_in, ["y"], name="cat", axis=concat_axis))
    inputs = [("x", x_shape)] + ([("sizes", [len(sizes)], TensorProto.INT64)] if fed_sizes else [])
    value_info = [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outs] if fed_sizes else []
    return make_model(nodes, inputs, [("y", x_shape if fed_sizes else None)], inits, value_info, opset=opset)


@pytest.mark.parametrize("x_shape,split_axis,sizes,concat_axis,out", [
    ([1, 6, 4, 4], 1, [2, 4], 1, [1, 6, 4, 4]),   # same axis
    ([1, 1, 6, 4], 2, [3, 3], 1, [1, 2, 3, 4]),   # Concat axis first, 1s up to the Split axis
    ([1, 1, 1, 8], 3, [4, 4], 1, [1, 2, 1, 4]),
    ([1, 3, 1, 4], 1, [1, 1, 1], 3, [1, 1, 1, 12]),   # pieces of 1, 1s between
    ([1, 3, 4], 1, [1, 1, 1], 2, [1, 1, 12]),
])
def test_split_concat_that_keeps_the_order_becomes_a_reshape(x_shape, split_axis, sizes, concat_axis, out):
    model = split_concat(x_shape, split_axis, sizes, concat_axis)
    fused = check_rule(model, ["replace_split_concat_by_reshape"], ["Reshape"], exact=True)
    rs = fused.graph.node[0]
    assert rs.name == "sp_2rs" and rs.input[0] == "x" and rs.output[0] == "y"
    assert consts(fused)[rs.input[1]].tolist() == out and consts(fused)[rs.input[1]].dtype == np.int64


def test_split_of_equal_parts_without_sizes_becomes_a_reshape():
    model = split_concat([1, 3, 1, 4], 1, [1, 1, 1], 3, no_sizes=True)
    check_rule(model, ["replace_split_concat_by_reshape"], ["Reshape"], exact=True)


@pytest.mark.parametrize("x_shape,split_axis,sizes,concat_axis,kw", [
    ([1, 6, 4, 4], 1, [2, 4], 1, {"order": [1, 0]}),
    ([1, 6, 4, 4], 1, [3, 3], 1, {"extra_cat": True}),
    ([1, 2, 6, 4], 2, [3, 3], 1, {}),
    ([1, 3, 2, 4], 1, [1, 1, 1], 3, {}),
    ([1, 4, 1, 4], 1, [2, 2], 3, {}),
])
def test_split_concat_that_moves_elements_is_kept(x_shape, split_axis, sizes, concat_axis, kw):
    check_rule(split_concat(x_shape, split_axis, sizes, concat_axis, **kw), ["replace_split_concat_by_reshape"], None)


def test_split_concat_with_sizes_fed_at_run_time_is_kept():
    # The sizes are a graph input: the Reshape would leave them unread, and the model without them.
    model = split_concat([1, 6, 4, 4], 1, [2, 4], 1, fed_sizes=True)
    check_rule(model, ["replace_split_concat_by_reshape"], None,
               feeds={"x": np.ones([1, 6, 4, 4], np.float32), "sizes": np.array([2, 4], np.int64)})


@pytest.mark.parametrize("opt_level,after", [(2, None), (3, ["Reshape"])])
def test_split_concat_of_a_quantised_pair_waits_for_level_3(opt_level, after):
    model = split_concat([1, 6, 4, 4], 1, [2, 4], 1)
    tab = {"x": dict(name="x", dtype="int8", qtype="int8", qmethod="", min=[-1.0], max=[1.0], scale=[0.01],
                     zero_point=[0])}
    check_rule(model, ["replace_split_concat_by_reshape"], after, quant_tab=tab, opt_level=opt_level, exact=True)


# ---- step-pick pools

def pool(op, x_shape, second_out=False, **attrs):
    outs = ["y"] + (["ind"] if second_out else [])
    nodes = [helper.make_node(op, ["x"], outs, name="pool", **attrs)]
    graph_outs = [("y", None)]
    if second_out:
        nodes.append(helper.make_node("Cast", ["ind"], ["z"], name="c", to=1))
        graph_outs.append(("z", None))
    return make_model(nodes, [("x", x_shape)], graph_outs)


@pytest.mark.parametrize("op,key", [("MaxPool", "replace_step_pick_maxpool_to_gather"),
                                    ("AveragePool", "replace_step_pick_avgpool_to_gather")])
@pytest.mark.parametrize("x_shape,strides,axis,idx", [
    ([1, 16, 32, 32], [1, 2], 3, list(range(0, 32, 2))),
    ([1, 8, 10, 6], [2, 1], 2, [0, 2, 4, 6, 8]),
    ([1, 2, 3, 4], [1, 4], 3, [0]),
])
def test_step_pick_pool_becomes_a_gather(op, key, x_shape, strides, axis, idx):
    fused = check_rule(pool(op, x_shape, kernel_shape=[1, 1], strides=strides), [key], ["Gather"], exact=True)
    g = fused.graph.node[0]
    assert g.name == "pool_2gather" and attr(g, "axis") == axis and g.output[0] == "y"
    index = consts(fused)[g.input[1]]
    assert index.tolist() == idx and index.dtype == np.int64


@pytest.mark.parametrize("x_shape,attrs,kw", [
    ([1, 2, 8, 8], {"strides": [1, 1]}, {}),
    ([1, 2, 8, 8], {"strides": [2, 2]}, {}),
    ([1, 2, 8, 8], {}, {}),
    ([1, 2, 8, 32], {"strides": [1, 3]}, {}),
    ([1, 2, 8, 4], {"strides": [1, 8]}, {}),
    # the positions of the maxima are read
    ([1, 2, 8, 8], {"strides": [1, 2]}, {"second_out": True}),
])
def test_pools_that_do_not_only_pick_are_kept(x_shape, attrs, kw):
    model = pool("MaxPool", x_shape, kernel_shape=[1, 1], **attrs, **kw)
    check_rule(model, ["replace_step_pick_maxpool_to_gather"], None)


@pytest.mark.parametrize("attrs", [{"strides": [1, 0]}, {"strides": [1, 2], "pads": [0, 0, 0, 1]}])
def test_invalid_pools_are_kept(attrs):
    # neither runs in onnxruntime
    model = pool("MaxPool", [1, 2, 8, 8], kernel_shape=[1, 1], **attrs)
    check_rule(model, ["replace_step_pick_maxpool_to_gather"], None, same_outputs=False)
