"""Shape and permutation algorithms: independent parts of a Reshape, least common shapes,
1-dim permutations, broadcast squeezing, constant remapping across a Reshape and the Gather
indices that stand for data movement, checked against NumPy on arange data."""
import re

import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api import vexo_utils as vu
from vexo.api.model_net import IRGraph


def arange(shape):
    return np.arange(int(np.prod(shape))).reshape(shape)


def random_grouping(rng, dims):
    """`dims` with random runs of adjacent entries merged."""
    out, cur = [], 1
    for i, d in enumerate(dims):
        cur *= d
        if i == len(dims) - 1 or rng.random() < 0.5:
            out.append(cur)
            cur = 1
    return out


def random_dims(rng, lo=1, hi=5, max_dim=4, p_one=0.2):
    return [1 if rng.random() < p_one else int(rng.integers(2, max_dim + 1))
            for _ in range(int(rng.integers(lo, hi + 1)))]


# ---- independent parts, least common shape ----

@pytest.mark.parametrize("src, dst, parts", [
    ([2, 3, 4], [6, 4], [[[0, 1], [0]], [[2], [1]]]),
    ([6, 4], [2, 3, 4], [[[0], [0, 1]], [[1], [2]]]),
    ([4, 6], [8, 3], [[[0, 1], [0, 1]]]),
    ([1, 3, 224, 224], [1, 3, 50176], [[[0], [0]], [[1], [1]], [[2, 3], [2]]]),
    ([8, 49, 96], [8, 7, 7, 96], [[[0], [0]], [[1], [1, 2]], [[2], [3]]]),
    ([2, 1, 3], [2, 1, 3], [[[0, 1], [0]], [[2], [1, 2]]]),
    ([2, 1, 1, 3], [2, 1, 3], [[[0, 1, 2], [0]], [[3], [1, 2]]]),
    ([1, 6], [1, 2, 3], [[[0], [0]], [[1], [1, 2]]]),
    ([1, 1, 6], [1, 6], [[[0, 1], [0]], [[2], [1]]]),
    ([6], [2, 3, 1], [[[0], [0, 1, 2]]]),
    ([6, 1], [6], [[[0, 1], [0]]]),
    ([1], [1, 1], [[[0], [0, 1]]]),
    ([1, 1], [1, 1], [[[0, 1], [0, 1]]]),
])
def test_independent_parts(src, dst, parts):
    assert vu.seperate_independent_part_for_reshape(src, dst) == parts


def test_independent_parts_cover_every_axis_with_equal_sizes():
    rng = np.random.default_rng(7)
    for _ in range(300):
        base = random_dims(rng, 1, 6)
        src, dst = random_grouping(rng, base), random_grouping(rng, base)
        parts = vu.seperate_independent_part_for_reshape(src, dst)
        assert sum((p[0] for p in parts), []) == list(range(len(src)))
        assert sum((p[1] for p in parts), []) == list(range(len(dst)))
        for i_axes, o_axes in parts:
            assert np.prod([src[a] for a in i_axes]) == np.prod([dst[a] for a in o_axes])


@pytest.mark.parametrize("call", [
    lambda: vu.seperate_independent_part_for_reshape([2, 3], [7]),
    lambda: vu.calc_shape_map([2, 3], [7]),
    lambda: vu.merge_split_dim_in_reshape([2, 3], [7], 0),
    lambda: vu.get_least_common_shape([2, 3], [7]),
])
def test_different_sizes_are_reported(call, logs):
    with pytest.raises(ValueError, match=re.escape("Can not reshape from [2, 3] to [7]")):
        call()
    assert any(level == "ERROR" and text.endswith("Can not reshape from [2, 3] to [7]") for level, text in logs)


def test_different_sizes_name_the_shapes_as_given():
    with pytest.raises(ValueError, match=re.escape("Can not reshape from (2, 3) to [7]")):
        vu.seperate_independent_part_for_reshape((2, 3), [7])


@pytest.mark.parametrize("src, dst, lcs", [
    ([2, 3], [6], [2, 3]),
    ([4, 6], [8, 3], [4, 2, 3]),
    ([2, 6], [4, 3], [2, 2, 3]),
    ([2, 3], [3, 2], []),
    ([2, 3, 4], [4, 3, 2], []),
    ([3, 693, 3], [297, 21], [3, 99, 7, 3]),
    ([1, 64, 56, 56], [1, 4, 16, 3136], [4, 16, 56, 56]),
    ([2, 3], [2, 1, 3], [2, 1, 3]),
    ([2, 1, 3], [2, 3], [2, 3]),
    ([2, 1, 3], [6], [2, 1, 3]),
    ([6], [2, 3, 1], [2, 3]),
    ([1, 6], [1, 1, 6], [1, 6]),
    ([1, 1], [1], [1]),
    ([1, 1], [5], [1]),  # one element: the target is not looked at
])
def test_least_common_shape(src, dst, lcs):
    assert vu.get_least_common_shape(src, dst) == lcs


def merges_into(fine, coarse):
    """Whether the non-1 entries of `coarse` are products of adjacent runs of `fine`."""
    fine = [d for d in fine if d != 1]
    i = 0
    for d in (d for d in coarse if d != 1):
        p = 1
        while p < d and i < len(fine):
            p *= fine[i]
            i += 1
        if p != d:
            return False
    return i == len(fine)


def test_least_common_shape_splits_into_both():
    rng = np.random.default_rng(11)
    for _ in range(300):
        base = random_dims(rng, 1, 6, p_one=0.1)
        src, dst = random_grouping(rng, base), random_grouping(rng, base)
        lcs = vu.get_least_common_shape(src, dst)
        if np.prod(src) == 1:
            assert lcs == [1]
            continue
        # `base` itself splits into both, so a whole-number common shape always exists.
        assert lcs and np.prod(lcs) == np.prod(src)
        assert merges_into(lcs, src) and merges_into(lcs, dst)
        assert len(lcs) <= len([d for d in base if d != 1]) + base.count(1)


@pytest.mark.parametrize("src, dst, axis, result", [
    ([2, 3, 4], [6, 4], 1, (True, [0, 1], [0])),
    ([2, 3, 4], [6, 4], 2, (True, [2], [1])),
    ([4, 6], [8, 3], 0, (False, [], [])),
    ([24], [2, 3, 4], 0, (True, [0], [0, 1, 2])),
    ([2, 1, 3], [6], 1, (True, [0, 1, 2], [0])),
    ([2, 3], [6], -1, (True, [0, 1], [0])),
    ([2, 3, 4], [6, 4], 5, (True, [2], [1])),  # no part holds it: the last part
])
def test_merge_split_dim(src, dst, axis, result):
    assert vu.merge_split_dim_in_reshape(src, dst, axis) == result


@pytest.mark.parametrize("src, dst, axis, result", [
    ([2, 3, 4], [6, 4], 2, (True, 1)),
    ([2, 3, 4], [6, 4], -1, (True, 1)),
    ([2, 3, 4], [6, 4], 0, (False, None)),
    ([2, 3, 4], [4, 6], 0, (False, None)),
    ([4, 3, 4], [12, 4], 2, (True, 1)),
    ([4, 3, 4], [12, 4], 0, (False, None)),
    ([2, 3, 4], [3, 2, 4], 2, (True, 2)),
    ([2, 1, 3], [2, 1, 1, 3], 1, (True, 1)),
])
def test_reshape_unchanged_on_axis(src, dst, axis, result):
    assert vu.reshape_unchanged_on_axis(src, dst, axis) == result


def test_reshape_unchanged_on_axis_outside_shape():
    with pytest.raises(IndexError):
        vu.reshape_unchanged_on_axis([2, 3], [6], 2)


# ---- 1-dims and permutations ----

def test_non_1_helpers():
    assert vu.squeeze_same([1, 3, 4], [3, 1, 1, 4]) and vu.squeeze_same([], [1, 1])
    assert not vu.squeeze_same([3, 4], [4, 3]) and not vu.squeeze_same([1, 2, 3], [2, 1, 1])
    assert vu.get_non_1_shape([1, 3, 1, 1, 4, 1]) == ([3, 4], [1, 2, 1])
    assert vu.get_non_1_shape([1, 1]) == ([], [2]) and vu.get_non_1_shape([]) == ([], [0])
    assert vu.get_non_1_tp([1, 3, 1, 4], [3, 0, 1, 2]) == [1, 0]
    assert vu.get_non_1_tp([2, 3, 4], [2, 0, 1]) == [2, 0, 1]
    assert vu.get_non_1_tp([1, 1], [1, 0]) == []
    with pytest.raises(IndexError):
        vu.get_non_1_tp([2, 3], [0, 2])


@pytest.mark.parametrize("src, dst, perm", [
    ([1, 3, 4], [3, 1, 4], [1, 0, 2]),
    ([1, 2, 1, 3], [2, 1, 1, 3], [1, 0, 2, 3]),
    ([3, 3, 1], [3, 1, 3], [0, 2, 1]),
    ([1, 3], [1, 3], []),
    ([1, 3], [3], []),
    ([1, 3, 4], [4, 1, 3], []),
    ([2, 3], [3, 2], []),
    ([], [], []),
])
def test_equivalent_perm_for_reshape(src, dst, perm):
    assert vu.get_equivalent_perm_for_reshape(src, dst) == perm


@pytest.mark.parametrize("args, perms", [
    (([0, 2, 1, 3], [1, 3, 1, 4]), [[2, 0, 1, 3], [0, 2, 1, 3]]),
    (([0, 2, 3, 1], None, [1, 1, 4, 3]), [[2, 0, 3, 1], [0, 2, 3, 1]]),
    (([0, 2, 3, 1], [1, 3, 1, 4], [9]), [[2, 0, 3, 1], [0, 2, 3, 1]]),
    (([0, 1, 2], [1, 1, 1]), [[2, 1, 0], [1, 2, 0], [2, 0, 1], [0, 2, 1], [1, 0, 2], [0, 1, 2]]),
    (([1, 0], [2, 3]), [[1, 0]]),
    (([1, 0],), []),
    (([1, 0], []), []),
    (([1, 0], [], [3, 1]), [[1, 0]]),
])
def test_equivalent_perm_for_tp(args, perms):
    assert vu.get_equivalent_perm_for_tp(*args) == perms


def test_perms_agree_with_numpy_on_random_shapes():
    rng = np.random.default_rng(3)
    for _ in range(200):
        shape = random_dims(rng, 1, 5, p_one=0.4)
        perm = list(rng.permutation(len(shape)))
        data = arange(shape)
        moved = np.transpose(data, perm)
        # Every equivalent permutation moves the same data the same way.
        for p in vu.get_equivalent_perm_for_tp(perm, shape):
            assert np.array_equal(np.transpose(data, p), moved)
        # The permutation restated without 1-dims.
        non_1, _ = vu.get_non_1_shape(shape)
        squeezed = data.reshape(non_1)
        expect = moved.reshape([d for d in moved.shape if d != 1])
        assert np.array_equal(np.transpose(squeezed, vu.get_non_1_tp(shape, perm)), expect)
        # A Reshape that only moves the 1-dims is the Transpose it names.
        ones = [i for i, d in enumerate(shape) if d == 1]
        out_shape = [d for d in shape if d != 1]
        for _ in ones:
            out_shape.insert(int(rng.integers(0, len(out_shape) + 1)), 1)
        p = vu.get_equivalent_perm_for_reshape(shape, out_shape)
        if p:
            assert np.array_equal(np.transpose(data, p), data.reshape(out_shape))
        else:
            assert out_shape == shape or not ones


# ---- broadcast ----

@pytest.mark.parametrize("src, dst, ok", [
    ([3], [2, 3], True), ([1, 3], [4, 2, 3], True), ([4, 1], [4, 5], True), ([2, 3], [2, 3], True),
    ([2, 3], [2, 1], False), ([3, 1], [1, 5], False), ([2, 3], [3], False), ([], [2], False),
    ([2], [], False), (None, [2], False),
])
def test_can_broadcast_to(src, dst, ok):
    assert vu.can_broadcast_to(src, dst) is ok


@pytest.mark.parametrize("s1, s2, result", [
    ([1, 3, 4, 5], [1, 3, 1, 1], ([3, 20], [3, 1])),
    ([2, 1, 3, 1], [2, 1, 3, 5], ([6, 1], [6, 5])),
    ([1, 4, 1], [1, 1, 6], ([4, 1], [1, 6])),
    ([4, 1, 4], [1, 4, 4], ([4, 1, 4], [1, 4, 4])),
    ([2, 3, 4], [2, 3, 4], ([24], [24])),
    ([1, 1], [1, 1], ([1], [1])),
    ([], [], ([], [])),
    # zero-size positions: the side of size 1 broadcasts, whatever the other size
    ([1, 0], [3, 1], ([1, 0], [3, 1])),
    ([0, 1, 2], [1, 3, 2], ([0, 1, 2], [1, 3, 2])),
    ([0, 4], [1, 1], ([0], [1])),
])
def test_squeeze_broadcast_dims(s1, s2, result):
    assert vu.squeeze_broadcast_dims(s1, s2) == result


@pytest.mark.parametrize("s1, s2", [([2, 3], [3, 3]), ([2, 3, 4], [2, 3])])
def test_squeeze_broadcast_dims_refuses(s1, s2):
    msg = f"The two input shape {s1} and {s2} can not be broadcast!"
    with pytest.raises(ValueError, match=re.escape(msg)):
        vu.squeeze_broadcast_dims(s1, s2)


def test_squeezed_broadcast_computes_the_same():
    rng = np.random.default_rng(5)
    for _ in range(200):
        full = [0 if rng.random() < 0.05 else d for d in random_dims(rng, 1, 6, p_one=0.2)]
        s1 = [d if rng.random() < 0.6 else 1 for d in full]
        s2 = [d if d == 1 or rng.random() < 0.6 else 1 for d in full]
        q1, q2 = vu.squeeze_broadcast_dims(s1, s2)
        a, b = arange(s1), arange(s2) * 7
        expect = a + b
        got = a.reshape(q1) + b.reshape(q2)
        assert np.array_equal(got.reshape(expect.shape), expect)
        assert len(q1) <= len(s1)


# ---- constants across a Reshape ----

def test_const_shape_fillup():
    c = np.arange(3.0)
    assert vu.const_shape_fillup(c, 4).shape == (1, 1, 1, 3)
    assert vu.const_shape_fillup(np.ones(()), 3).shape == (1, 1, 1)
    same_rank = np.ones((2, 3))
    out = vu.const_shape_fillup(same_rank, 2)
    assert out.shape == (2, 3) and out is not same_rank
    more = np.ones((1, 2, 3))
    assert vu.const_shape_fillup(more, 2) is more


@pytest.mark.parametrize("s1, s2, parts", [
    ([2, 3, 4], [6, 4], [[[0, 1], [0]], [[2], [1]]]),
    ([1, 3, 4], [3, 1, 4], [[[1], [0]], [[2], [2]]]),
    ([2, 3], [2, 3, 1], [[[0], [0]], [[1], [1]]]),
    ([1], [1], [[[], []]]),
])
def test_calc_shape_map_ignoring_ones(s1, s2, parts):
    assert vu.calc_shape_map(s1, s2, True) == parts
    assert vu.calc_shape_map(s1, s2) == vu.seperate_independent_part_for_reshape(s1, s2)


@pytest.mark.parametrize("i_shape, o_shape, c_shape, target", [
    ([1, 64, 32], [1, 64, 4, 8], [1, 64, 1, 1], [1, 64, 1]),
    ([2, 12], [2, 3, 4], [1, 4], [1, 12]),
    ([6, 4], [2, 3, 4], [4], [1, 4]),
    ([6, 4], [2, 3, 4], [1, 4], None),
])
def test_pointwise_const_map_computes_the_same(i_shape, o_shape, c_shape, target):
    c = (np.arange(int(np.prod(c_shape))) + 100).reshape(c_shape).astype(np.float32)
    new = vu.pointwise_const_map(c, vu.calc_shape_map(i_shape, o_shape), i_shape, o_shape)
    if target is None:
        assert new is None
        new = c
    else:
        assert list(new.shape) == target and new.dtype == np.float32
    x = arange(i_shape).astype(np.float32)
    assert np.array_equal((x + new).reshape(o_shape), x.reshape(o_shape) + c)


def test_pointwise_const_map_zero_dim_constant():
    assert vu.pointwise_const_map(np.ones((), np.float32), [[[0], [0]]], [3], [3]) is None


def test_pointwise_const_map_checks_the_map():
    with pytest.raises(ValueError):
        vu.pointwise_const_map(np.ones((1, 4)), [[[0], [0], [1]]], [2, 12], [2, 3, 4])


# ---- Gather for a Split or Concat moved across a Reshape ----

@pytest.mark.parametrize("args, result", [
    (([2, 6], [12], 1, 0, [2, 4], "Split"), (0, [0, 1, 6, 7, 2, 3, 4, 5, 8, 9, 10, 11], False)),
    (([2, 6], [12], 1, 0, [2, 4], "Concat"), (0, [0, 1, 4, 5, 6, 7, 2, 3, 8, 9, 10, 11], True)),
    (([12], [2, 6], 0, 1, [4, 8], "Split"), (0, [0, 1, 4, 5, 6, 7, 2, 3, 8, 9, 10, 11], True)),
    (([12], [2, 6], 0, 1, [4, 8], "concat"), (0, [0, 1, 6, 7, 2, 3, 4, 5, 8, 9, 10, 11], False)),
    (([12], [2, 6], 0, 1, [4, 8], "SPLIT"), (0, [0, 1, 4, 5, 6, 7, 2, 3, 8, 9, 10, 11], True)),
    (([4, 6], [2, 2, 6], 1, 2, [2, 4], "Split"), (0, [0, 1, 2, 3], True)),
    (([4, 6], [2, 2, 6], 1, 2, [2, 4], "Concat"), (0, [0, 1, 2, 3], True)),
    (([4, 6], [4, 2, 3], 1, 1, [2, 4], "Split"), (None, None, None)),
    (([4, 1], [4], 1, 0, [1], "Split"), (0, [0, 1, 2, 3], False)),
])
def test_gather_for_change_split_shape(args, result):
    assert vu.gen_gather_for_change_split_shape(*args) == result


def test_gather_for_change_split_shape_refuses_other_ops():
    with pytest.raises(ValueError, match="Relu"):
        vu.gen_gather_for_change_split_shape([2, 6], [12], 1, 0, [2, 4], "Relu")


def split_sizes(lens):
    return np.cumsum(lens)[:-1]


def gather(x, idx, axis):
    return x if axis is None else np.take(x, idx, axis=axis)


def check_split(src, tgt, src_axis, new_axis, lens, axis, idx, before):
    data = arange(src)
    expect = np.split(data, split_sizes(lens), axis=src_axis)
    g = int(np.gcd.reduce(lens))
    coprime = [n // g for n in lens]
    unit = tgt[new_axis] // sum(coprime)
    x = gather(data, idx, axis) if before else data
    x = x.reshape(tgt)
    if not before:
        x = gather(x, idx, axis)
    got = np.split(x, split_sizes([k * unit for k in coprime]), axis=new_axis)
    assert len(got) == len(expect)
    for a, b in zip(got, expect):
        assert np.array_equal(a.ravel(), b.ravel())


def check_concat(src, tgt, src_axis, new_axis, lens, axis, idx, before):
    data = arange(src)
    sections = np.split(data, split_sizes(lens), axis=src_axis)
    g = int(np.gcd.reduce(lens))
    unit = tgt[new_axis] // sum(n // g for n in lens)
    inputs = []
    for s, n in zip(sections, lens):
        shape = list(tgt)
        shape[new_axis] = n // g * unit
        inputs.append(s.reshape(shape))
    y = np.concatenate(inputs, axis=new_axis)
    if before:
        y = gather(y, idx, axis)
    y = y.reshape(src)
    if not before:
        y = gather(y, idx, axis)
    assert np.array_equal(y, data)


def test_gather_for_change_split_shape_keeps_the_sections():
    rng = np.random.default_rng(2024)
    found = {"split": 0, "concat": 0}
    for _ in range(600):
        base = random_dims(rng, 2, 5, max_dim=4, p_one=0.1)
        src, tgt = random_grouping(rng, base), random_grouping(rng, base)
        src_axis = int(rng.integers(len(src)))
        new_axis = int(rng.integers(len(tgt)))
        ext = src[src_axis]
        if ext < 2:
            continue
        cuts = sorted(set(int(c) for c in rng.integers(1, ext, size=int(rng.integers(1, 3)))))
        lens = list(np.diff([0] + cuts + [ext]))
        for op, check in (("Split", check_split), ("Concat", check_concat)):
            axis, idx, before = vu.gen_gather_for_change_split_shape(src, tgt, src_axis, new_axis, lens, op)
            if axis is None:
                continue
            if idx == list(range(len(idx))):
                # A Gather that changes nothing: the sections must line up without it.
                axis = None
            check(src, tgt, src_axis, new_axis, lens, axis, idx, before)
            found[op.lower()] += axis is not None
    assert found["split"] > 20 and found["concat"] > 20


# ---- Gather for a Reshape-Transpose-Reshape chain ----

@pytest.mark.parametrize("args, result", [
    (([6], [2, 3], [1, 0], [6]), (0, [0, 3, 1, 4, 2, 5], False)),
    (([6], [2, 3], [1, 0], []), (0, [0, 3, 1, 4, 2, 5], True)),
    (([6], [2, 3], [1, 0], [1, 6]), (1, [0, 3, 1, 4, 2, 5], False)),
    (([2, 3], [2, 3], [1, 0], [3, 2]), (None, None, False)),
    (([6], [2, 3], [1, 0], [3, 2]), (0, [0, 3, 1, 4, 2, 5], True)),
    (([6], [2, 1, 3], [0, 2, 1], [6]), (None, None, False)),
    (([2, 3], [2, 3], [0, 1], [6]), (None, None, False)),
    (([1, 1], [2, 3], [1, 0], []), (None, None, False)),
])
def test_gather_for_rs_tp_rs(args, result):
    assert vu.gen_gather_for_rs_tp_rs(*args) == result


def test_gather_for_rs_tp_rs_fixed_axes_inside_the_block():
    axis, idx, before = vu.gen_gather_for_rs_tp_rs([24], [2, 3, 4], [2, 1, 0], [24])
    assert (axis, before) == (0, False) and idx[:8] == [0, 12, 4, 16, 8, 20, 1, 13]


def test_gather_for_rs_tp_rs_stands_for_the_chain():
    rng = np.random.default_rng(99)
    found = {False: 0, True: 0}
    for _ in range(800):
        rs = random_dims(rng, 2, 5, p_one=0.15)
        perm = list(int(p) for p in rng.permutation(len(rs)))
        src = random_grouping(rng, rs)
        if rng.random() < 0.3:
            src.insert(int(rng.integers(len(src) + 1)), 1)
        moved = [rs[p] for p in perm]
        out = [] if rng.random() < 0.4 else random_grouping(rng, moved)
        data = arange(src)
        chain = np.transpose(data.reshape(rs), perm)
        if out:
            chain = chain.reshape(out)
        axis, idx, before = vu.gen_gather_for_rs_tp_rs(src, rs, perm, out)
        if axis is None:
            continue
        if before:
            got = np.take(data, idx, axis=axis).reshape(chain.shape)
        else:
            got = np.take(data.reshape(out), idx, axis=axis)
        assert np.array_equal(got, chain)
        found[before] += 1
    assert found[False] > 20 and found[True] > 20


# ---- graph queries: constants, alignment, neighbours, user-given attributes ----

def add_graph():
    nodes = [helper.make_node("Conv", ["x", "W"], ["c"], name="conv"),
             helper.make_node("Relu", ["x"], ["r"], name="relu0"),
             helper.make_node("Add", ["c", "r"], ["a"], name="add"),
             helper.make_node("Relu", ["a"], ["r1"], name="relu1"),
             helper.make_node("Relu", ["a"], ["r2"], name="relu2"),
             helper.make_node("Concat", ["a", "r1"], ["cat"], name="cat", axis=1),
             helper.make_node("Add", ["r2", "B"], ["b"], name="addb"),
             helper.make_node("Mul", ["B", "b"], ["m"], name="mulb"),
             helper.make_node("Mul", ["B", "B2"], ["m2"], name="mulc"),
             helper.make_node("Mul", ["cat", "cat"], ["sq"], name="sq"),
             helper.make_node("exLaneNorm", ["m"], ["ln"], name="ln", domain="vexo"),
             helper.make_node("exStandardize", ["m2"], ["st"], name="st", domain="vexo")]
    inits = [init("W", np.ones((3, 3, 1, 1), np.float32)), init("B", np.ones((1, 3, 1, 1), np.float32)),
             init("B2", np.ones((1, 3, 1, 1), np.float32))]
    model = make_model(nodes, [("x", [1, 3, 4, 4])], [("ln", [1, 3, 4, 4]), ("st", [1, 3, 1, 1]), ("sq", None)],
                       inits)
    model.opset_import.append(helper.make_opsetid("vexo", 1))
    return IRGraph(model)


@pytest.fixture(scope="module")
def graph():
    return add_graph()


def node(ir, name):
    return ir.model.graph.node[ir.nodes[name]]


@pytest.mark.parametrize("name, result", [
    ("addb", ("B", 1, "r2", 0)), ("mulb", ("B", 0, "b", 1)), ("mulc", ("B", 0, "B2", 1)),
    ("add", (None, None, None, None)),
])
def test_get_pointwise_const(graph, name, result):
    assert vu.get_pointwise_const(graph, node(graph, name)) == result


@pytest.mark.parametrize("target, dtype, align", [
    ("w2", "int8", 8), ("w2", "int16", 4), ("lite", None, 4), ("t3", None, 8), ("v2", "int8", 16),
    ("x9", "int8", 16), ("v2", "fp16", 8),
])
def test_align_sub_c(graph, target, dtype, align):
    graph.npu_target, graph.act_quant_dtype = target, dtype
    assert vu.align_sub_c(graph) == align


@pytest.mark.parametrize("name, counts", [
    ("add", {"Conv": 1, "Relu": 3, "Concat": 1}),
    ("sq", {"Concat": 1}),
    ("mulc", {"exStandardize": 1}),
])
def test_get_op_type_around_node(graph, name, counts):
    got = vu.get_op_type_around_node(graph, node(graph, name))
    assert got == counts and list(got) == list(counts)


def test_setting_op_attr_stores_integers():
    ir = add_graph()
    assert vu.setting_op_attr(ir, {"ln": {"pre_norm": True}, "st": {}}) is ir
    assert ir.get_attr(node(ir, "ln"), "pre_norm") == 1
    assert ir.get_attr(node(ir, "st"), "pre_norm", False) is None
    vu.setting_op_attr(ir, {"ln": {"pre_norm": False}})
    assert ir.get_attr(node(ir, "ln"), "pre_norm") == 0
    assert [a.name for a in node(ir, "ln").attribute].count("pre_norm") == 1


@pytest.mark.parametrize("attr_dict, msg", [
    ({"ln": {"pre_norm": 1}}, "Attr [pre_norm] type error, expect [bool], but got [int]"),
    ({"ln": {"pre_norm": np.True_}}, "Attr [pre_norm] type error, expect [bool], but got [numpy.bool"),
    ({"x": {"pre_norm": True}}, "Can not find node with output name [x] in graph"),
    ({"W": {"pre_norm": True}}, "Can not find node with output name [W] in graph"),
    ({"nowhere": {}}, "Can not find node with output name [nowhere] in graph"),
    ({"c": [1]}, "Op [Conv] not support set attr"),
    ({"ln": {"eps": True}}, "Op [exLaneNorm] not support set attr [eps]"),
    ({"ln": [1]}, "Type error, value [[1]] should be dict, but got list"),
])
def test_setting_op_attr_refuses(attr_dict, msg):
    ir = add_graph()
    with pytest.raises(ValueError, match=re.escape(msg)):
        vu.setting_op_attr(ir, attr_dict)
    assert ir.get_attr(node(ir, "ln"), "pre_norm", False) is None


def test_setting_op_attr_keeps_earlier_entries_on_failure():
    ir = add_graph()
    with pytest.raises(ValueError, match=re.escape("Op [Conv] not support set attr")):
        vu.setting_op_attr(ir, {"ln": {"pre_norm": True}, "c": {"pre_norm": True}})
    assert ir.get_attr(node(ir, "ln"), "pre_norm") == 1


@pytest.mark.parametrize("args, msg", [
    (lambda ir: (ir.model, {}), "ir must be an IRGraph, not onnx.onnx_ml_pb2.ModelProto"),
    (lambda ir: (ir, [("ln", {"pre_norm": True})]), "attr_dict must be a dict of tensor name to attributes, not list"),
])
def test_setting_op_attr_names_a_wrong_argument(args, msg):
    ir = add_graph()
    with pytest.raises(TypeError, match=re.escape(msg)):
        vu.setting_op_attr(*args(ir))
