"""Fake conversion records of custom layers on a table alone: which node reads which tensor
at another type, graph inputs that change only when every reader asks, the refused names
and types, and the reset of the computed fields."""
import copy

import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api.mix_plan import _add_fake_convert, _get_fake_par
from vexo.api.model_net import IRGraph


def two_branch(target="lite"):
    """x -> conv1 -> a -> relu -> r; x -> conv2 -> b; add(r, b) -> y."""
    w = np.ones((2, 2, 1, 1), np.float32)
    nodes = [helper.make_node("Conv", ["x", "w1"], ["a"], name="conv1"),
             helper.make_node("Conv", ["x", "w2"], ["b"], name="conv2"),
             helper.make_node("Relu", ["a"], ["r"], name="relu"),
             helper.make_node("Add", ["r", "b"], ["y"], name="add")]
    model = make_model(nodes, [("x", [1, 2, 4, 4])], [("y", [1, 2, 4, 4])], [init("w1", w), init("w2", w)])
    return IRGraph(model, npu_target=target)


def entry(name, **kw):
    e = {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-1.0], "max": [1.0],
         "scale": [0.0078], "zero_point": [0]}
    e.update(kw)
    return e


def table():
    return {n: entry(n, ori_min=[-2.0], ori_max=[2.0]) if n in "xabry" else entry(n)
            for n in ("x", "w1", "w2", "a", "b", "r", "y")}


def cfg(layers, params=True):
    out = {"custom_quantize_layers": layers}
    if params:
        out["quantize_parameters"] = {n: {} for n in ("a", "b", "r", "y", "w1", "w2")}
    return out


def records(tab):
    return {n: {k: r["dtype"] for k, r in e["fake_convert"].items()} for n, e in tab.items() if e.get("fake_convert")}


@pytest.mark.parametrize("layers, dtypes, recs", [
    # Both readers of x ask for int16: x follows; only relu and add read at another type.
    ({"a": "int16", "b": "int16"}, {"x": "int16", "w1": "int16", "w2": "int16", "a": "int16", "b": "int16"},
     {"a": {"relu": "int8"}, "b": {"add": "int8"}}),
    # One reader asks: x stays, conv1 reads it converted.
    ({"a": "int16"}, {"x": "int8", "w1": "int16", "w2": "int8", "a": "int16"},
     {"x": {"conv1": "int16"}, "a": {"relu": "int8"}}),
    # Different requests: x stays, each reader reads it at its own type.
    ({"a": "int16", "b": "float16"}, {"x": "int8", "w1": "int16", "w2": "float16", "a": "int16", "b": "float16"},
     {"x": {"conv1": "int16", "conv2": "float16"}, "a": {"relu": "int8"}, "b": {"add": "int8"}}),
    # An int16 relu reads int8 a and is read by an int8 add.
    ({"r": "int16"}, {"a": "int8", "r": "int16"}, {"a": {"relu": "int16"}, "r": {"add": "int8"}}),
])
def test_custom_layers_and_their_conversion_records(layers, dtypes, recs):
    tab = table()
    out = _add_fake_convert(two_branch(), tab, cfg(layers))
    assert out is tab
    assert {n: tab[n]["dtype"] for n in dtypes} == dtypes
    assert records(tab) == recs
    assert all("dtype_new" not in e for e in tab.values())
    # New records wait for the table finishing to fill their scale and zero point.
    for r in (r for e in tab.values() for r in e.get("fake_convert", {}).values()):
        assert (r["scale"], r["zero_point"]) == ([], [])


def one_reader_graph(kind):
    """x read by Mul(x, x) -> m (and by a Relu -> r that asks nothing, `kind` "square+relu"),
    or by one Split -> s0, s1 ("split"); what x's readers make is added into y."""
    if kind == "split":
        nodes = [helper.make_node("Split", ["x"], ["s0", "s1"], name="sp", axis=1),
                 helper.make_node("Add", ["s0", "s1"], ["y"], name="add")]
    else:
        nodes = [helper.make_node("Mul", ["x", "x"], ["m"], name="sq")]
        if kind == "square+relu":
            nodes += [helper.make_node("Relu", ["x"], ["r"], name="relu"),
                      helper.make_node("Add", ["m", "r"], ["y"], name="add")]
        else:
            nodes += [helper.make_node("Relu", ["m"], ["y"], name="relu")]
    model = make_model(nodes, [("x", [1, 2, 4, 4])], [("y", None)], [])
    return IRGraph(model, npu_target="lite")


@pytest.mark.parametrize("kind, layers, x_dtype, recs", [
    # The only reader asks, though it reads x twice: x follows.
    ("square", {"m": "int16"}, "int16", {"m": {"relu": "int8"}}),
    # A second reader that does not ask keeps x as it is.
    ("square+relu", {"m": "int16"}, "int8", {"x": {"sq": "int16"}, "m": {"add": "int8"}}),
    # One reader of two listed outputs asks once.
    ("split", {"s0": "int16", "s1": "int16"}, "int16", {"s0": {"add": "int8"}, "s1": {"add": "int8"}}),
    # Its later request stands, as for its outputs: back at int8, x keeps its type.
    ("split", {"s0": "int16", "s1": "int8"}, "int8", {}),
])
def test_a_reader_of_a_graph_input_asks_once(kind, layers, x_dtype, recs):
    tab = {n: entry(n) for n in ("x", "m", "r", "s0", "s1", "y")}
    _add_fake_convert(one_reader_graph(kind), tab, cfg(layers, params=False))
    assert tab["x"]["dtype"] == x_dtype
    assert records(tab) == recs


@pytest.mark.parametrize("section", [{}, None])
def test_an_empty_section_only_resets_the_computed_fields(section):
    tab = table()
    tab["a"]["custom"] = {"min_from": [-2.0], "max_from": [2.0], "min_to": [-1.0], "max_to": [1.0]}
    _add_fake_convert(two_branch(), tab, cfg(section))
    assert (tab["a"]["min"], tab["a"]["max"], tab["a"]["scale"], tab["a"]["zero_point"]) == ([-1.0], [1.0], [], [])
    assert (tab["b"]["min"], tab["b"]["max"], tab["b"]["scale"], tab["b"]["zero_point"]) == ([-2.0], [2.0], [], [])
    assert (tab["w1"]["min"], tab["w1"]["scale"]) == ([-1.0], [0.0078])  # no first-measured range
    assert records(tab) == {} and all(e["dtype"] == "int8" for e in tab.values())


@pytest.mark.parametrize("target, layers, params, message", [
    ("lite", {"x": "int16"}, True, "Invalid operands name 'x' in custom_quantize_layers!"),
    ("lite", {"y2": "int16"}, True, "Invalid operands name 'y2' in custom_quantize_layers!"),
    ("lite", {"a": "int32"}, True, "'int32' not supported in custom_quantize_layers!"),
    ("lite", {"a": "tfloat32"}, True, "'tfloat32' not supported in custom_quantize_layers!"),
    ("t3", {"a": "float16"}, True, "'float16' not supported in custom_quantize_layers!"),
    ("w1", {"a": "bfloat16"}, True, "'bfloat16' not supported in custom_quantize_layers!"),
    ("t4", {"a": "tfloat32"}, True, None),
    ("lite", {"y2": "int16"}, False, None),  # without the section the name is not checked
])
def test_refused_names_and_types(logs, target, layers, params, message):
    tab = table()
    doc = cfg(layers, params)
    if params:
        doc["quantize_parameters"]["x"] = {}  # a graph input is refused even when listed
    if message is None:
        _add_fake_convert(two_branch(target), tab, doc)
        return
    with pytest.raises(ValueError) as e:
        _add_fake_convert(two_branch(target), tab, doc)
    assert str(e.value) == message


def test_fake_par_is_the_entry_as_the_reading_node_sees_it():
    par = entry("x", fake_convert={"conv_a": {"min": [], "max": [], "dtype": "float16", "qtype": None,
                                            "scale": [0.5], "zero_point": [3]}})
    before = copy.deepcopy(par)
    got = _get_fake_par(par, "conv_a")
    assert (got["name"], got["dtype"], got["scale"], got["zero_point"]) == ("x__float16", "float16", [0.5], [3])
    assert got["fake_convert"] == par["fake_convert"] and par == before
    for p, node in [(None, "conv_a"), ({}, "conv_a"), (entry("x"), "conv_a"), (par, "conv_b")]:
        assert _get_fake_par(p, node) is None
