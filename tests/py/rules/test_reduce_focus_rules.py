"""Focus blocks of the reduction module: four or six strided Slices joined by a Concat become
one selection convolution, alone or between two Transposes."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, retyped
from rule_case import check_rule

BIG = np.iinfo(np.int64).max
PHASES = [(0, 0), (1, 0), (0, 1), (1, 1)]


def slice_node(x, y, name, starts, ends, axes, steps):
    inits = [init(name + "_st", np.array(starts, np.int64)), init(name + "_en", np.array(ends, np.int64)),
             init(name + "_ax", np.array(axes, np.int64)), init(name + "_sp", np.array(steps, np.int64))]
    node = helper.make_node("Slice", [x, name + "_st", name + "_en", name + "_ax", name + "_sp"], [y], name=name)
    return node, inits


def focus4(x_shape, axes=(2, 3), steps=(2, 2), ends=(BIG, BIG), cat_axis=1, order=(0, 1, 2, 3), extra_reader=False):
    nodes, inits = [], []
    for p, st in enumerate(PHASES):
        n, i = slice_node("x", f"s{p}", f"slice{p}", list(st), list(ends), list(axes), list(steps))
        nodes.append(n), inits.extend(i)
    nodes.append(helper.make_node("Concat", [f"s{p}" for p in order], ["y"], name="cat", axis=cat_axis))
    outs = [("y", None)]
    if extra_reader:
        # reads the block's result too, so that it sorts behind the Concat
        nodes.append(helper.make_node("Concat", ["y", "s1"], ["r"], name="other", axis=cat_axis))
        outs.append(("r", None))
    return make_model(nodes, [("x", x_shape)], outs, inits)


def weight_of(fused):
    conv = next(n for n in fused.graph.node if n.op_type == "Conv")
    w = next(t for t in fused.graph.initializer if t.name == conv.input[1])
    return conv, numpy_helper.to_array(w)


@pytest.mark.parametrize("x_shape,kw,after", [
    # the 3-channel form: no group attribute
    ([1, 3, 64, 64], {}, ["Conv"]),
    ([1, 4, 64, 64], {}, ["Conv"]),
    # steps 3 dividing the sizes
    ([1, 4, 66, 66], {"steps": (3, 3)}, ["Conv"]),
    # channels last: the sliced axes go last through a Transpose and come back
    ([1, 64, 64, 3], {"axes": (1, 2), "cat_axis": 3}, ["Transpose", "Conv", "Transpose"]),
    # ends exactly at the axis end
    ([1, 4, 8, 6], {"ends": (8, 6)}, ["Conv"]),
])
def test_focus_block_becomes_a_selection_conv(x_shape, kw, after):
    fused = check_rule(focus4(x_shape, **kw), ["fuse_focus_slice"], after, exact=True)
    conv, w = weight_of(fused)
    assert conv.name == "cat_2conv"
    attrs = {a.name: helper.get_attribute_value(a) for a in conv.attribute}
    assert ("group" in attrs) == (x_shape[1] != 3 or after != ["Conv"])
    c = w.shape[1]
    assert w.shape == (4 * c, c, 2, 2) and w.sum() == 4 * c
    for p, (r, s) in enumerate(PHASES):
        for ch in range(c):
            assert w[p * c + ch, ch, r, s] == 1
    if after[0] == "Transpose":
        assert fused.graph.node[0].name == "slice0_2tp"
        assert list(fused.graph.node[0].attribute[0].ints) == [0, 3, 1, 2]
        assert list(fused.graph.node[2].attribute[0].ints) == [0, 2, 3, 1]


@pytest.mark.parametrize("x_shape,kw", [
    ([1, 4, 64, 64], {"order": (0, 2, 1, 3)}),           # phases 1 and 2 swapped
    ([1, 4, 64, 64], {"extra_reader": True}),            # a Slice output read elsewhere
    ([1, 4, 64, 64], {"ends": (62, BIG)}),               # ends stop short of the axis end
    ([1, 4, 64, 64], {"cat_axis": 2}),                   # Concat on a sliced axis
    ([1, 4, 64, 64], {"axes": (1, 3)}),                  # axes not neighbours
    ([1, 64, 64, 4], {"axes": (1, 2), "cat_axis": 0}),   # Concat axis is not the channel axis
    ([1, 2, 4, 64, 64], {"axes": (3, 4)}),               # not 4-D
])
def test_focus_blocks_that_are_not_a_selection_are_kept(x_shape, kw):
    check_rule(focus4(x_shape, **kw), ["fuse_focus_slice"], None)


@pytest.mark.parametrize("x_shape,kw", [
    ([1, 4, 63, 64], {}),                  # odd H
    ([1, 4, 64, 64], {"steps": (3, 3)}),   # 64 % 3
])
def test_focus_blocks_of_uneven_phases_are_kept(x_shape, kw):
    # the phases differ in length, so not even the Concat runs
    check_rule(focus4(x_shape, **kw), ["fuse_focus_slice"], None, same_outputs=False)


def test_focus_block_with_another_slice_in_between_is_kept():
    # five consecutive nodes, but the fourth Slice reads another tensor
    model = focus4([1, 4, 8, 8])
    model.graph.node[3].input[0] = "z"
    model.graph.input.append(helper.make_tensor_value_info("z", 1, [1, 4, 8, 8]))
    check_rule(model, ["fuse_focus_slice"], None)


def focus6(x_shape, axes=(2, 3), ends=None, cat_axis=1, order=((0, 0), (1, 0), (0, 1), (1, 1))):
    h, w = x_shape[axes[0]], x_shape[axes[1]]
    e1, e2 = ends if ends else (h, w)
    nodes, inits = [], []
    outs = {}
    for i in range(2):  # in the order the pass sorts them
        n, it = slice_node("x", f"l{i}", f"first{i}", [i], [e1], [axes[0]], [2])
        nodes.append(n), inits.extend(it)
        for j in range(2):
            n, it = slice_node(f"l{i}", f"m{i}{j}", f"second{i}{j}", [j], [e2], [axes[1]], [2])
            nodes.append(n), inits.extend(it)
            outs[(i, j)] = f"m{i}{j}"
    nodes.append(helper.make_node("Concat", [outs[p] for p in order], ["y"], name="cat", axis=cat_axis))
    return make_model(nodes, [("x", x_shape)], [("y", None)], inits)


@pytest.mark.parametrize("x_shape,kw,after", [
    ([1, 3, 32, 32], {}, ["Conv"]),
    # not square, each level ending at its own axis
    ([1, 3, 16, 32], {}, ["Conv"]),
    ([1, 32, 32, 3], {"axes": (1, 2), "cat_axis": 3}, ["Transpose", "Conv", "Transpose"]),
    ([1, 3, 16, 32], {"ends": (BIG, BIG)}, ["Conv"]),
])
def test_six_slice_focus_block_becomes_a_selection_conv(x_shape, kw, after):
    fused = check_rule(focus6(x_shape, **kw), ["fuse_focus_slice2"], after, exact=True)
    conv, w = weight_of(fused)
    assert conv.name == "cat_2conv" and w.shape == (12, 3, 2, 2)
    assert w[3, 0, 1, 0] == 1 and w[8, 2, 0, 1] == 1


@pytest.mark.parametrize("x_shape,kw", [
    ([1, 3, 32, 32], {"order": ((0, 0), (0, 1), (1, 0), (1, 1))}),
    ([1, 3, 16, 32], {"ends": (16, 16)}),    # second level stops short of W
    ([1, 3, 30, 31], {}),                    # odd W
    ([1, 3, 32, 32], {"cat_axis": 3}),
])
def test_six_slice_blocks_that_are_not_a_selection_are_kept(x_shape, kw):
    check_rule(focus6(x_shape, **kw), ["fuse_focus_slice2"], None, same_outputs=False)


@pytest.mark.parametrize("build,key", [(focus4, "fuse_focus_slice"), (focus6, "fuse_focus_slice2")])
@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan])
def test_focus_block_on_data_fed_by_a_non_finite_constant_is_kept(build, key, value):
    # The 2x2 window multiplies every element it covers, so 0·inf would put NaN where the
    # Slices pick finite elements beside an infinite one.
    model = build([1, 4, 8, 8])
    for n in model.graph.node:
        for i, name in enumerate(n.input):
            if name == "x":
                n.input[i] = "xc"
    c = np.zeros([1, 1, 1, 8], np.float32)
    c[0, 0, 0, 3] = value
    model.graph.initializer.append(init("c", c))
    model.graph.node.insert(0, helper.make_node("Add", ["x", "c"], ["xc"], name="add"))
    check_rule(model, [key], None)


@pytest.mark.parametrize("build,key", [(focus4, "fuse_focus_slice"), (focus6, "fuse_focus_slice2")])
@pytest.mark.parametrize("elem", [TensorProto.DOUBLE, TensorProto.INT32])
def test_focus_block_on_data_a_conv_cannot_take_is_kept(build, key, elem):
    check_rule(retyped(build([1, 4, 8, 8]), elem), [key], None, same_outputs=False)
