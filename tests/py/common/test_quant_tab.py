"""The quantisation table crossing into the core and back."""
import re

import numpy as np
import pytest

from vexo import _probe


def entry(name, **extra):
    e = {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-1.0], "max": [1.0],
         "scale": [0.0078], "zero_point": [0]}
    e.update(extra)
    return e


def test_round_trip_keeps_order_fields_and_kinds():
    tab = {
        "b": entry("b", ori_min=[-2.0], ori_max=[2.0], shape=[4, 3], sparse=2, narrow_range=True, is_inter=True,
                   fake_convert={"c": {"min": [0.0], "max": [1.0], "dtype": "float16", "qtype": None}},
                   custom={"min_from": [0.0], "max_from": [1.0], "min_to": [0.5], "max_to": [2.0]},
                   s=[1, 8, 0.25], qmode="replace", qmode_dtype="int8", qmode_scale=[0.1], qmode_zero_point=[3]),
        "a": entry("a", qtype=None, min=[np.float32(-0.5)], zero_point=[np.int64(-3)]),
    }
    back = _probe.quant_tab_roundtrip(tab)
    assert list(back) == ["b", "a"]
    assert back["b"] == tab["b"]
    assert [type(v) for v in back["b"]["s"]] == [int, int, float]
    assert back["a"]["qtype"] is None and back["a"]["min"] == [-0.5] and back["a"]["zero_point"] == [-3]
    assert list(back["a"]) == ["name", "dtype", "qtype", "qmethod", "min", "max", "scale", "zero_point"]


@pytest.mark.parametrize("bad, message", [
    ({"x": {"name": "x"}}, "has no 'dtype'"),
    ({"x": entry("x", min="low")}, r"\['min'\] must be a list of numbers"),
    ({"x": entry("x", zero_point=[0.5])}, "must be a list of integers"),
    ({1: entry("x")}, "quant_tab's keys must be tensor names, not 1"),  # found by the description fuzz target
    ({"x": entry("x", fake_convert={"c": {"dtype": "int8"}})}, r"^quant_tab\['x'\]\['fake_convert'\]\['c'\] has no 'min'$"),
    ({"x": entry("x", fake_convert={"c": "int8"})}, r"\['fake_convert'\] must be a dict of dicts"),
])
def test_malformed_entries_are_refused(bad, message):
    with pytest.raises(TypeError, match=message):
        _probe.quant_tab_roundtrip(bad)


# Integer fields arriving as numbers no 64-bit integer holds (from a pickled table or a
# description): refused naming the field, before any conversion.
@pytest.mark.parametrize("bad, field, shown", [
    ({"x": entry("x", zero_point=[float("inf")])}, "zero_point", "inf"),
    ({"x": entry("x", zero_point=[float("nan")])}, "zero_point", "nan"),
    ({"x": entry("x", zero_point=[0, 1e30])}, "zero_point", "1e+30"),
    ({"x": entry("x", zero_point=[np.float64(-np.inf)])}, "zero_point", "np.float64(-inf)"),
    ({"x": entry("x", zero_point=[2**70])}, "zero_point", str(2**70)),
    ({"x": entry("x", shape=[1, 9.3e18])}, "shape", "9.3e+18"),
    ({"x": entry("x", sparse=float("-inf"))}, "sparse", "-inf"),
    ({"x": entry("x", qmode_shifts=[1e19])}, "qmode_shifts", "1e+19"),
    ({"x": entry("x", s=[2**63 - 1])}, "s", str(2**63 - 1)),
    ({"x": entry("x", fake_convert={"a": {"min": [0.0], "max": [1.0], "dtype": "int8", "qtype": None,
                                          "zero_point": [float("nan")]}})}, "fake_convert.zero_point", "nan"),
])
def test_integer_fields_out_of_range_are_refused(bad, field, shown):
    with pytest.raises(ValueError, match=re.escape(f"quant_tab['x']['{field}'] holds {shown}, which is no 64-bit "
                                                   "integer")):
        _probe.quant_tab_roundtrip(bad)
    # The whole floats next to them still pass, as the table's arithmetic makes them.
    assert _probe.quant_tab_roundtrip({"x": entry("x", zero_point=[3.0, -2.0**62])})["x"]["zero_point"] == [3, -2**62]


def test_move_files_a_renamed_copy_and_drops_the_source():
    tab = {"in": entry("in", dtype="float16"), "x": entry("x"), "y": entry("y")}
    _probe.quant_tab_move(tab, "in", "x")
    assert list(tab) == ["in", "y"] and tab["in"] == entry("in")
    _probe.quant_tab_move(tab, "new", "y")
    assert list(tab) == ["in", "new"] and tab["new"]["name"] == "new"
    _probe.quant_tab_move(tab, "z", "missing")
    assert list(tab) == ["in", "new"]
