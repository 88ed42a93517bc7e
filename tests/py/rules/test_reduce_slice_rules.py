"""Slice merges of the reduction module: a Slice of a Slice into one Slice, parallel Slices of
one tensor into a Split."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_rule

BIG = np.iinfo(np.int64).max


def slice_node(x, y, name, starts, ends, axes=None, steps=None, prefix=None):
    p = prefix or name
    ins, inits = [x, p + "_st", p + "_en"], [init(p + "_st", np.array(starts, np.int64)),
                                             init(p + "_en", np.array(ends, np.int64))]
    for suffix, v in (("_ax", axes), ("_sp", steps)):
        if v is None:
            break
        if v == "":
            ins.append("")
            continue
        ins.append(p + suffix)
        inits.append(init(p + suffix, np.array(v, np.int64)))
    return helper.make_node("Slice", ins, [y], name=name), inits


def two_slice(x_shape, first, second, shared_reader=False):
    n0, i0 = slice_node("x", "m", "s0", *first)
    n1, i1 = slice_node("m", "y", "s1", *second)
    nodes, inits, outs = [n0, n1], i0 + i1, [("y", None)]
    if shared_reader:
        # another Slice reads the same constants as s0
        n2, _ = slice_node("x", "z", "s2", *first, prefix="s0")
        nodes.append(n2)
        outs.append(("z", None))
    return make_model(nodes, [("x", x_shape)], outs, inits)


def params(model, name):
    node = next(n for n in model.graph.node if n.name == name)
    consts = {t.name: numpy_helper.to_array(t).tolist() for t in model.graph.initializer}
    return [consts[i] for i in node.input[1:]]


@pytest.mark.parametrize("first,second,merged", [
    # shared axis: the window moves by the first start
    (([2], [10], [1], [1]), ([1], [4], [1], [1]), [[3], [6], [1], [1]]),
    # the second end past the first's output, and ends left at the largest value, clamp
    (([2], [10], [1], [1]), ([1], [BIG], [1], [1]), [[3], [10], [1], [1]]),
    (([2], [BIG], [1], [1]), ([1], [BIG], [1], [1]), [[3], [12], [1], [1]]),
    (([2], [10], [1], [1]), ([9], [20], [1], [1]), [[10], [10], [1], [1]]),
    # separate axes
    (([0], [8], [1], [1]), ([2], [6], [3], [1]), [[0, 2], [8, 6], [1, 3], [1, 1]]),
    # an added axis in front, with values counted from the end and another step
    (([1], [5], [2], [1]), ([-3], [-1], [0], [1]), [[-3, 1], [-1, 5], [0, 2], [1, 1]]),
    (([1], [5], [2], [1]), ([0], [BIG], [3], [2]), [[1, 0], [5, BIG], [2, 3], [1, 2]]),
    # no axes and steps inputs: they read as the defaults and become constants
    (([1, 1], [3, 4]), ([1], [3], [2], [1]), [[1, 1, 1], [3, 4, 3], [0, 1, 2], [1, 1, 1]]),
    # present with empty names
    (([1], [3], "", ""), ([1], [2], [0], [1]), [[2], [3], [0], [1]]),
])
def test_two_slices_merge_into_one(first, second, merged):
    fused = check_rule(two_slice([4, 12, 12, 9], first, second), ["fuse_two_slice"], ["Slice"], exact=True)
    node = fused.graph.node[0]
    assert node.name == "s0" and node.output[0] == "y" and len(node.input) == 5 and all(node.input)
    assert params(fused, "s0") == merged


@pytest.mark.parametrize("first,second", [
    (([2], [10], [1], [2]), ([1], [4], [1], [1])),    # unequal steps on a shared axis
    (([2], [10], [1], [2]), ([1], [4], [1], [2])),    # equal steps other than 1
    (([-4], [10], [1], [1]), ([1], [4], [1], [1])),   # negative first start
    (([2], [-1], [1], [1]), ([1], [4], [1], [1])),    # negative first end
    (([2], [10], [1], [1]), ([-2], [4], [1], [1])),   # negative second start
    (([2], [10], [1], [1]), ([1], [-1], [1], [1])),   # negative second end
    # axis 3 taken first, then a decline on axis 1: nothing changed
    (([2], [10], [1], [1]), ([0, 1], [4, 4], [3, 1], [1, 2])),
])
def test_two_slices_that_do_not_merge_exactly_are_kept(first, second):
    check_rule(two_slice([4, 6, 12, 9], first, second), ["fuse_two_slice"], None)


def test_merge_keeps_a_shared_constant_for_its_other_reader():
    model = two_slice([4, 6, 12, 9], ([2], [10], [1], [1]), ([1], [4], [1], [1]), shared_reader=True)
    fused = check_rule(model, ["fuse_two_slice"], ["Slice", "Slice"], exact=True)
    assert params(fused, "s2") == [[2], [10], [1], [1]]
    assert params(fused, "s0") == [[3], [6], [1], [1]]


def test_slice_with_computed_starts_is_kept():
    n0, i0 = slice_node("x", "m", "s0", [0], [4], [0], [1])
    n1, i1 = slice_node("m", "y", "s1", [0], [2], [0], [1])
    n1.input[1] = "st"
    sh = helper.make_node("Shape", ["x"], ["sx"], name="sh")
    g = helper.make_node("Gather", ["sx", "g_i"], ["st"], name="g", axis=0)
    model = make_model([n0, sh, g, n1], [("x", [8, 3])], [("y", None)], i0 + i1 + [init("g_i", np.array([1], np.int64))])
    check_rule(model, ["fuse_two_slice"], None)


# ---- parallel Slices

def parallel(ranges, e=8, extra=()):
    nodes, inits, outs = [], [], []
    for k, (a, b) in enumerate(ranges):
        n, i = slice_node("x", f"y{k}", f"s{k}", [a], [b], [1], [1])
        nodes.append(n), inits.extend(i)
        outs.append((f"y{k}", None))
    for n, i in extra:
        nodes.append(n), inits.extend(i)
        outs.append((n.output[0], None))
    return make_model(nodes, [("x", [2, e, 3])], outs, inits)


def splits(model):
    consts = {t.name: numpy_helper.to_array(t).tolist() for t in model.graph.initializer}
    return [(n.name, consts[n.input[1]], list(n.output)) for n in model.graph.node if n.op_type == "Split"]


@pytest.mark.parametrize("ranges,e,after,want", [
    ([(0, 2), (2, 5), (5, 8)], 8, ["Split"], [("s0_2sp", [2, 3, 3], ["y0", "y1", "y2"])]),
    # gaps take filler outputs
    ([(1, 3), (5, 6)], 8, ["Split"], [("s0_2sp", [1, 2, 2, 1, 2],
                                        ["s0_2sp_invalid0", "y0", "s0_2sp_invalid2", "y1", "s0_2sp_invalid4"])]),
    # an end past the extent is clamped; starts and ends from the end are brought in
    ([(0, 4), (4, BIG)], 8, ["Split"], [("s0_2sp", [4, 4], ["y0", "y1"])]),
    ([(-8, -4), (-4, 8)], 8, ["Split"], [("s0_2sp", [4, 4], ["y0", "y1"])]),
    # overlapping: nothing
    ([(0, 4), (2, 6)], 8, None, None),
    # the longest chain first; A stays
    ([(0, 4), (0, 2), (2, 4), (4, 6)], 6, ["Split", "Slice"], [("s0_2sp", [2, 2, 2], ["y1", "y2", "y3"])]),
    # two groups, two Splits
    ([(0, 2), (2, 4), (0, 2), (2, 4)], 4, ["Split", "Split"], [("s0_2sp", [2, 2], ["y0", "y1"]),
                                                                ("s0_2sp1", [2, 2], ["y2", "y3"])]),
])
def test_parallel_slices_become_a_split(ranges, e, after, want):
    fused = check_rule(parallel(ranges, e), ["replace_parallel_slice_by_split"], after, exact=True)
    if want:
        assert sorted(splits(fused)) == want


def test_parallel_slices_of_an_old_opset_are_kept():
    # Below opset 10 the bounds are attributes: no starts input to read.
    nodes = [helper.make_node("Slice", ["x"], [f"y{k}"], name=f"s{k}", starts=[a], ends=[b], axes=[1])
             for k, (a, b) in enumerate([(0, 2), (2, 8)])]
    model = make_model(nodes, [("x", [2, 8, 3])], [("y0", None), ("y1", None)], opset=9)
    check_rule(model, ["replace_parallel_slice_by_split"], None)


def test_sliding_window_of_many_overlapping_slices_becomes_two_splits():
    # 64 windows of 2 sliding by 1: the chains of every other window, the even starts first.
    # A search over all chains of such windows grows exponentially with their number.
    fused = check_rule(parallel([(i, i + 2) for i in range(64)], 65), ["replace_parallel_slice_by_split"],
                       ["Split", "Split"], exact=True)
    (_, even, even_outs), (_, odd, odd_outs) = sorted(splits(fused))
    assert even == [2] * 32 + [1] and even_outs[:32] == [f"y{k}" for k in range(0, 64, 2)]
    assert odd == [1] + [2] * 32 and odd_outs[1:] == [f"y{k}" for k in range(1, 64, 2)]


def test_parallel_slices_of_other_steps_or_axes_are_not_grouped():
    step2 = slice_node("x", "z0", "t0", [2], [4], [1], [2])
    axis_neg = slice_node("x", "z1", "t1", [4], [6], [-2], [1])
    fused = check_rule(parallel([(0, 2), (2, 4)], 8, extra=[step2, axis_neg]), ["replace_parallel_slice_by_split"],
                       ["Split", "Slice", "Slice"], exact=True)
    assert splits(fused)[0][1] == [2, 2, 4]
