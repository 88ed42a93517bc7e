"""The update of one table entry: refusals, the four merge modes, the dtype fill and the
ranges kept for quantisation-aware-trained graphs."""
import copy
import math

import pytest

from ra_helpers import graph, node, q
from vexo.api.range_align import _update_tab


@pytest.fixture(scope="module")
def ir():
    return graph([node("Relu", ["x"], ["y"])], {"x": [1, 4]}, ["y"])


@pytest.mark.parametrize("key, l_min, l_max, forbid, mode", [
    ("x", [0.0], [1.0], ["x"], "cover"),          # forbidden: not even the dtype is filled
    ("nope", [0.0], [1.0], [], "cover"),          # no entry is created
    ("x", [], [1.0], [], "cover"),
    ("x", [0.0], None, [], "cover"),
    ("x", [0.0], [math.nan], [], "cover"),
    ("x", [math.nan], [1.0], [], "expand"),
    ("x", [0.0], [1.0], [], "widen"),             # unknown mode, tested before the dtype fill
])
def test_refused_proposals_change_nothing(ir, key, l_min, l_max, forbid, mode):
    tab = {"x": q("x", -1, 2, dtype="")}
    before = copy.deepcopy(tab)
    assert _update_tab(ir, tab, key, "int16", l_min, l_max, forbid, mode) is False
    assert tab == before


@pytest.mark.parametrize("mode, old, new, want, changed", [
    ("cover", ([-1.0], [2.0]), ([0.0], [3.0]), ([0.0], [3.0]), True),
    ("cover", ([-1.0], [2.0]), ([-1.0], [2.0]), ([-1.0], [2.0]), False),
    ("cover", ([-1.0, -2.0], [2.0, 2.0]), ([-1.0], [2.0]), ([-1.0], [2.0]), True),   # lengths differ
    ("narrow", ([0.0], [2.0]), ([0.0], [3.0]), ([0.0], [2.0]), False),               # strict comparisons
    ("narrow", ([0.0], [2.0]), ([0.25], [1.0]), ([0.25], [1.0]), True),
    ("narrow", ([0.0], [2.0]), ([-1.0], [1.0]), ([0.0], [1.0]), True),
    ("narrow", ([0.0, -5.0], [2.0]), ([0.5, -9.0], [3.0]), ([0.5, -9.0], [2.0]), True),  # first elements only
    # a proposal beside the range: onto its nearest bound, never an empty range
    ("narrow", ([-1.5], [0.5]), ([1.0], [2.0]), ([1.0], [1.0]), True),
    ("narrow", ([3.0], [4.0]), ([0.0], [2.0]), ([2.0], [2.0]), True),
    ("expand", ([0.0], [2.0]), ([-1.0], [1.0]), ([-1.0], [2.0]), True),
    ("expand", ([0.0], [2.0]), ([0.0], [2.0]), ([0.0], [2.0]), False),
    ("create", ([0.0], [2.0]), ([-5.0], [5.0]), ([0.0], [2.0]), False),
    ("create", ([0.0], []), ([-5.0], [5.0]), ([-5.0], [5.0]), True),                # no range: covered
    ("narrow", ([], []), ([-5.0], [5.0]), ([-5.0], [5.0]), True),
])
def test_modes(ir, mode, old, new, want, changed):
    tab = {"x": dict(q("x"), min=old[0], max=old[1])}
    assert _update_tab(ir, tab, "x", "int8", new[0], new[1], [], mode) is changed
    assert (tab["x"]["min"], tab["x"]["max"]) == want


def test_unset_dtype_is_filled_even_without_a_change(ir):
    tab = {"x": q("x", -1, 2, dtype="")}
    assert _update_tab(ir, tab, "x", "int16", [-1.0], [2.0], set()) is False
    assert tab["x"]["dtype"] == "int16"
    tab["x"]["dtype"] = "int8"
    _update_tab(ir, tab, "x", "int16", [0.0], [2.0], {})
    assert tab["x"]["dtype"] == "int8"


@pytest.mark.parametrize("opt_level, want_ranged", [(2, ([-1.0], [2.0])), (3, ([0.0], [1.0]))])
def test_qat_graph_below_full_optimisation_keeps_calibrated_ranges(opt_level, want_ranged):
    ir = graph([node("Relu", ["x"], ["y"])], {"x": [1, 4]}, ["y"], qat=True, opt_level=opt_level)
    tab = {"x": q("x", -1, 2, dtype=""), "y": q("y")}
    assert _update_tab(ir, tab, "x", "int16", [0.0], [1.0], []) is (opt_level == 3)
    assert (tab["x"]["min"], tab["x"]["max"]) == want_ranged and tab["x"]["dtype"] == "int16"
    # An entry without a range still receives one.
    assert _update_tab(ir, tab, "y", "int8", [0.0], [1.0], []) is True
    assert tab["y"]["min"] == [0.0]
