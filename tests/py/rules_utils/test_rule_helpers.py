"""The helpers of vexo.api.rules.utils: fresh names, the quantisation-table helpers and the
Slice and Reshape shape helpers."""
import copy

import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api.model_net import IRGraph
from vexo.api.rules.utils import (calc_map_fuse, clean_min_max, copy_par, oper_name_join,
                                  remove_slice_invalid_param, reshape_is_bypass)


@pytest.fixture
def ir():
    """Node n_a; tensors x (input), t, y (output); constant W."""
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="n_a"),
             helper.make_node("Add", ["t", "W"], ["y"], name="add")]
    return IRGraph(make_model(nodes, [("x", [2])], [("y", [2])], [init("W", np.ones(2, np.float32))]))


# --------------------------------------------------------------------------- oper_name_join

@pytest.mark.parametrize("name, suffix", [("n", "_a"), ("", "x"), ("", "t"), ("W", ""), ("y", ""), ("ad", "d")])
def test_oper_name_join_avoids_every_graph_name(ir, name, suffix):
    got = oper_name_join(ir, name, suffix)
    assert got.startswith(name + suffix)
    taken = set(ir.operands) | set(ir.consts) | set(ir.nodes) | set(ir.inputs) | set(ir.outputs)
    assert got not in taken


def test_oper_name_join_is_pure_and_distinct(ir):
    before = ir.model.SerializeToString()
    assert oper_name_join(ir, "t", "_new") == "t_new"
    # nothing is reserved: the same call gives the same name
    assert oper_name_join(ir, "t", "_new") == oper_name_join(ir, "t", "_new")
    assert oper_name_join(ir, "t", "_new", ["t_new"]) not in ("t_new",)
    assert oper_name_join(ir, "t", "_new", avoid=None) == "t_new"
    assert oper_name_join(ir, "t", "_new", ("t_new",)) != "t_new"
    # one name given bare would be read letter by letter, and the name itself not avoided
    with pytest.raises(TypeError, match=r"oper_name_join\(avoid\) must be a list of names, not the str 't_new'"):
        oper_name_join(ir, "t", "_new", "t_new")
    assert oper_name_join(ir, "t", "_a") != oper_name_join(ir, "t", "_b")
    assert oper_name_join(ir, "t", "_a") != oper_name_join(ir, "x", "_a")
    assert ir.model.SerializeToString() == before


# --------------------------------------------------------------------------- quantisation table

def entry(name, lo=-1.0, hi=1.0):
    return {"name": name, "dtype": "int8", "qtype": "asymmetric", "qmethod": "minmax", "min": [lo], "max": [hi],
            "scale": [0.5], "zero_point": [3]}


def test_copy_par_is_deep_and_renamed():
    tab = {"a": entry("a"), "b": entry("b", -5.0, 5.0)}
    copy_par(tab, "b", "a")
    assert list(tab) == ["a", "b"]  # replaced in place
    assert tab["b"] == dict(entry("a"), name="b")
    tab["b"]["min"].append(9.0)
    assert tab["a"]["min"] == [-1.0]

    copy_par(tab, "c", "a")
    assert list(tab) == ["a", "b", "c"] and tab["c"]["name"] == "c"


@pytest.mark.parametrize("tab", [{}, {"a": entry("a")}])
def test_copy_par_without_source_does_nothing(tab):
    before = copy.deepcopy(tab)
    copy_par(tab, "n", "missing")
    assert tab == before


def test_clean_min_max_forgets_the_range_in_place():
    e = dict(entry("w"), ori_min=[-2.0], ori_max=[2.0])
    tab = {"w": e, "o": entry("o")}
    clean_min_max(tab, "w")
    assert tab["w"] is e
    for key in ("min", "max", "scale", "zero_point", "ori_min", "ori_max"):
        assert e[key] == [], key
    assert (e["name"], e["dtype"], e["qtype"], e["qmethod"]) == ("w", "int8", "asymmetric", "minmax")
    assert tab["o"] == entry("o")


@pytest.mark.parametrize("tab, name", [({}, "w"), ({"o": entry("o")}, "w"), ({"o": entry("o")}, None)])
def test_clean_min_max_leaves_other_tables(tab, name):
    before = copy.deepcopy(tab)
    clean_min_max(tab, name)
    assert tab == before


# --------------------------------------------------------------------------- Slice parameters

@pytest.mark.parametrize("starts, ends, axes, steps, in_shape, out_shape, want", [
    # whole axes 0 and 2 go; the cut axis stays
    ([0, 1, 0], [1, 3, 8], [0, 1, 2], [1, 1, 1], [1, 4, 8], [1, 2, 8], ([1], [3], [1], [1])),
    # a negative axis is looked up from the end
    ([0, 2], [4, 6], [-1, -2], None, [3, 5, 4], [3, 4, 4], ([2], [6], [-2], None)),
    # a reversing Slice keeps its extent but still moves data
    ([-1, 0], [-9, 2], [1, 2], [-1, 1], [2, 4, 4], [2, 4, 2], ([-1, 0], [-9, 2], [1, 2], [-1, 1])),
    # unknown dims are kept
    ([0, 0], [2, 4], [0, 1], [1, 1], ["N", 4], ["N", 2], ([0, 0], [2, 4], [0, 1], [1, 1])),
    # every axis whole: the last one stays so the Slice has an axis
    ([0, 0], [2, 4], [0, 1], [1, 1], [2, 4], [2, 4], ([0], [4], [1], [1])),
])
def test_remove_slice_invalid_param(starts, ends, axes, steps, in_shape, out_shape, want):
    remove_slice_invalid_param(starts, ends, axes, steps, in_shape, out_shape)
    assert (starts, ends, axes, steps) == want


def test_remove_slice_invalid_param_without_bounds():
    axes, steps = [0, 1], [1, 1]
    remove_slice_invalid_param(None, None, axes, steps, [2, 4], [2, 1])
    assert (axes, steps) == ([1], [1])


def test_remove_slice_invalid_param_with_one_list_in_two_slots():
    # starts and steps equal, passed as one list: it keeps its kept entry instead of losing it
    both, ends, axes = [1, 1, 1], [8, 4, 3], [1, 2, 3]
    remove_slice_invalid_param(both, ends, axes, both, [1, 8, 4, 6], [1, 8, 4, 2])
    assert (both, ends, axes) == ([1], [3], [3])


def test_remove_slice_result_slices_the_same():
    import onnxruntime  # noqa: F401  (the kept parameters must still describe the Slice)
    from onnx_models import run_ort
    x = np.arange(64, dtype=np.float32).reshape(1, 4, 2, 8)
    starts, ends, axes, steps = [0, 1, 0, 0], [1, 3, 2, 8], [0, 1, 2, 3], [1, 1, 1, 1]
    remove_slice_invalid_param(starts, ends, axes, steps, list(x.shape), [1, 2, 2, 8])
    inits = [init(n, np.array(v, np.int64)) for n, v in zip("sea", [starts, ends, axes])] + [
        init("p", np.array(steps, np.int64))]
    m = make_model([helper.make_node("Slice", ["x", "s", "e", "a", "p"], ["y"])], [("x", [1, 4, 2, 8])],
                   [("y", [1, 2, 2, 8])], inits)
    (got,) = run_ort(m, {"x": x})
    np.testing.assert_array_equal(got, x[:, 1:3])


# --------------------------------------------------------------------------- Reshape maps

@pytest.mark.parametrize("a, b, want", [
    ([1, 6, 8, 4], [2, 3, 8, 4], [[], [0, 1], [2], [3]]),
    ([1, 64, 1024], [1, 64, 32, 32], [[0], [1], [2, 3]]),
    ([64, 1024], [1, 64, 32, 32], [[0, 1], [2, 3]]),
    ([2, 3, 8, 4], [1, 6, 8, 4], []),          # an axis of b would be split
    ([6, 4], [4, 6], []),
    ([6, 4], [6, 5], []),                      # element counts differ
    ([6, 0], [6, 0], []),
    (["N", 4], [4], []),
    ([6, 4], [6, 4, 1, 1], [[0], [1, 2, 3]]),  # left-over 1s join the last entry
    ([1, 1, 6], [1, 6], [[0], [], [1]]),
])
def test_calc_map_fuse(a, b, want):
    got = calc_map_fuse(a, b)
    assert got == want
    if got:  # every axis of b exactly once, in order
        assert [i for e in got for i in e] == list(range(len(b)))


@pytest.mark.parametrize("a, b, want", [
    ([1, 256, 20, 20], [1, 256, 20, 20], True),
    ([1, 256, 20, 20], [1, 64, 80, 20], False),
    ([2, 128, 20, 20], [256, 20, 20], True),  # batch and channel regrouped
    ([4, 5], [1, 1, 4, 5], True),
    ([4, 5], [5, 4], False),
    ([], [1], False),
    ([2, 3], [7], False),
    ([0, 3], [0, 3], False),
    ([-1, 3], [3, -1], False),
    ([1, 2, 3, 4, 5], [2, 1, 3, 4, 5], False),
])
def test_reshape_is_bypass(ir, a, b, want):
    before = ir.model.SerializeToString()
    assert bool(reshape_is_bypass(ir, a, b)) is want
    assert bool(reshape_is_bypass(ir, b, a)) is want
    assert ir.model.SerializeToString() == before
