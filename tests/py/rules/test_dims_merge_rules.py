"""Split and Concat of five or more dimensions as 4-D ones by merging the dimensions around
their axis, with a Gather where the parts would interleave."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, random_feeds
from rule_case import assert_same_outputs, fuse, op_types
from vexo.api.model_net import IRGraph
from vexo.api.rules import dims

KEYS = ["merge_dims_and_convert_ND_to_4D_split", "merge_dims_and_convert_ND_to_4D_concat"]


def test_table_places_merge_dims_near_the_end():
    keys = list(dims.cvt_dims)
    assert keys[138:] == KEYS + ["keepdims_gather"] and len(keys) == 141


def split_model(shape, axis, sizes, form, opset=13):
    outs = [f"y{k}" for k in range(len(sizes))]
    inits = []
    if form == "input":
        n = helper.make_node("Split", ["x", "s"], outs, name="sp", axis=axis)
        inits = [init("s", np.array(sizes, np.int64))]
    elif form == "attribute":
        n = helper.make_node("Split", ["x"], outs, name="sp", axis=axis, split=sizes)
    else:
        n = helper.make_node("Split", ["x"], outs, name="sp", axis=axis)
    relus = [helper.make_node("Relu", [o], [o + "r"], name=o + "_relu") for o in outs]
    return make_model([n] + relus, [("x", shape)], [(o + "r", None) for o in outs], inits, opset=opset)


def concat_model(shapes, axis):
    ins = [f"x{k}" for k in range(len(shapes))]
    n = helper.make_node("Concat", ins, ["y"], name="cc", axis=axis)
    return make_model([n, helper.make_node("Relu", ["y"], ["z"], name="r")], list(zip(ins, shapes)), [("z", None)])


def check_merged(model, op):
    ir, _ = fuse(model, KEYS)
    fused = ir.model
    ir2 = IRGraph(fused)
    (node,) = [n for n in fused.graph.node if n.op_type == op]
    shapes = [ir2.get_shape(t) for t in list(node.input[:1 if op == "Split" else None]) + list(node.output)]
    assert all(len(s) == 4 for s in shapes), shapes
    assert node.name.endswith("_to4D")
    assert_same_outputs(model, fused, random_feeds(model), exact=True)
    return fused


def cases_split():
    out = []
    for shape in ([2, 3, 4, 5, 6], [2, 3, 4, 5, 6, 3]):
        for axis in range(len(shape)):
            n = shape[axis]
            sizes = [1, n - 1] if n > 2 else [1, 1]
            out.append((shape, axis, sizes, "input"))
    out += [([2, 3, 4, 5, 6], 4, [2, 4], "attribute"), ([2, 3, 4, 6, 5], 3, [3, 3], "equal"),
            ([2, 3, 4, 5, 6], -1, [1, 5], "input"), ([1, 2, 3, 4, 5, 6, 2], 6, [1, 1], "input")]
    return out


@pytest.mark.parametrize("shape,axis,sizes,form", cases_split(), ids=lambda v: str(v))
def test_split_on_every_axis_becomes_4d(shape, axis, sizes, form):
    opset = 11 if form == "attribute" else 13
    fused = check_merged(split_model(shape, axis, sizes, form, opset), "Split")
    assert "Split" in op_types(fused)


@pytest.mark.parametrize("shape,axis", [(s, a) for s in ([2, 3, 4, 5, 6], [2, 3, 2, 5, 2, 3]) for a in range(len(s))])
def test_concat_on_every_axis_becomes_4d(shape, axis):
    second = list(shape)
    second[axis] += 1
    check_merged(concat_model([shape, second, shape], axis), "Concat")


@pytest.mark.parametrize("shape,axis,sizes", [([2, 3, 4, 5, 6], 2, [1, 3]), ([1, 1, 2, 6, 1], 3, [2, 4]),
                                               ([2, 3, 4, 5, 6, 3], -1, [1, 1, 1])])
def test_split_whose_sizes_are_fed_stays(shape, axis, sizes):
    # The new Split takes constant sizes: the graph input that holds them would go unread.
    outs = [(f"y{k}", shape[:axis % len(shape)] + [n] + shape[axis % len(shape) + 1:]) for k, n in enumerate(sizes)]
    sp = helper.make_node("Split", ["x", "s"], [o for o, _ in outs], name="sp", axis=axis)
    model = make_model([sp], [("x", shape), ("s", [len(sizes)], TensorProto.INT64)], outs)
    ir, _ = fuse(model, KEYS)
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]


def test_split_and_concat_that_stay():
    for model in (split_model([2, 3, 4, 5], 1, [1, 2], "input"), concat_model([[2, 3, 4, 5], [2, 3, 4, 5]], 2)):
        ir, _ = fuse(model, KEYS)
        assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]


@pytest.mark.parametrize("shape,axis,sizes", [([2, 3, 4, 5, 6], 4, [0, 6]), ([2, 3, 4, 5, 6], 4, [2, 0, 4]),
                                               ([1, 2, 3, 2, 8], 4, [3, 5, 0])])
def test_split_with_an_empty_part_stays(shape, axis, sizes):
    # The empty part's Reshape back would hold a 0, which a Reshape reads as "copy this
    # dimension of the input".
    model = split_model(shape, axis, sizes, "input")
    ir, _ = fuse(model, KEYS)
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]
