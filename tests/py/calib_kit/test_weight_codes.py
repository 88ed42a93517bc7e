"""The graph's weights to integer codes and back, once per constant however often it is
used, and the printed table and node report."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, vi
from vexo.api import calib_kit as ck
from vexo.api.model_net import IRGraph

N = helper.make_node


def entry(dtype="int8", scale=(0.5,), zp=(3,), qmethod="layer", **extra):
    return dict({"dtype": dtype, "qmethod": qmethod, "min": [-1.0], "max": [1.0], "scale": list(scale),
                 "zero_point": list(zp)}, **extra)


def conv_graph(w, nodes=None, extra=()):
    nodes = nodes or [N("Conv", ["x", "w"], ["y"], name="conv", kernel_shape=[1])]
    model = make_model(nodes, [("x", [1, 3, 4])], [vi("y")], [init("w", w), *extra])
    return IRGraph(model)


def test_codes_and_back():
    w = np.float32([1.25, -1.25, 100.0]).reshape(3, 1, 1)
    ir = conv_graph(w)
    tab = {"w": entry()}
    assert ck.set_weight(ir, tab, ir.graph.node[0], False) is None
    np.testing.assert_array_equal(ir.get_const("w").ravel(), [5.0, 1.0, 127.0])
    assert ir.get_const("w").dtype == np.float32 and tab["w"]["qcoeff"] == "1"
    ck.set_weight(ir, tab, ir.graph.node[0])
    np.testing.assert_array_equal(ir.get_const("w").ravel(), [1.0, -1.0, 62.0])
    assert tab["w"]["qcoeff"] == "1"


@pytest.mark.parametrize("dtype,lo,hi", [("int4", -8, 7), ("int16", -32768, 32767), ("int32", -2147483648, 2147483647)])
def test_per_channel_codes_match_numpy(dtype, lo, hi):
    w = np.random.default_rng(2).normal(scale=3, size=(3, 3, 1)).astype(np.float32)
    scale = [0.01, 0.5, 2.0]
    ir = conv_graph(w)
    tab = {"w": entry(dtype, scale, [0, 1, -1], "channel")}
    ck.set_weight(ir, tab, ir.graph.node[0], None)
    s, z = np.float32(scale).reshape(-1, 1, 1), np.float32([0, 1, -1]).reshape(-1, 1, 1)
    np.testing.assert_array_equal(ir.get_const("w"), np.clip(np.rint(w / s) + z, lo, hi))


def test_entries_left_alone():
    w = np.float32([1.25, -1.25, 100.0]).reshape(3, 1, 1)
    for par in [entry("uint8"), entry("float16"), entry("int64")]:
        ir = conv_graph(w)
        tab = {"w": par}
        ck.set_weight(ir, tab, ir.graph.node[0], False)
        np.testing.assert_array_equal(ir.get_const("w"), w)
        assert "qcoeff" not in par
    for mark in [None, "0", 1]:
        ir = conv_graph(w)
        tab = {"w": entry() if mark is None else entry(qcoeff=mark)}
        ck.set_weight(ir, tab, ir.graph.node[0], True)
        np.testing.assert_array_equal(ir.get_const("w"), w)
    # An int64 constant stays unquantised whatever its entry says.
    idx = np.int64([0, 2])
    model = make_model([N("Gather", ["x", "i"], ["y"], name="g")], [("x", [4])], [vi("y")], [init("i", idx)])
    ir = IRGraph(model)
    ck.set_weight(ir, {"i": entry()}, ir.graph.node[0], False)
    np.testing.assert_array_equal(ir.get_const("i"), idx)


def test_shared_constant_is_converted_once():
    w = np.float32([1.25, -1.25, 100.0]).reshape(3, 1, 1)
    nodes = [N("Conv", ["x", "w"], ["y1"], name="c1", kernel_shape=[1]),
             N("Conv", ["x", "w"], ["y2"], name="c2", kernel_shape=[1]),
             N("Add", ["y1", "y2"], ["y"], name="add")]
    ir = conv_graph(w, nodes)
    tab = {"w": entry()}
    assert ck.qcoeff_weight(ir, tab) is ir
    np.testing.assert_array_equal(ir.get_const("w").ravel(), [5.0, 1.0, 127.0])
    ck.qcoeff_weight(ir, tab)  # a second run leaves the codes as they are
    np.testing.assert_array_equal(ir.get_const("w").ravel(), [5.0, 1.0, 127.0])

    # Restoring keeps the mark: a constant in two slots of one node is restored once.
    w = np.float32([5.0, 1.0, 127.0])
    ir = IRGraph(make_model([N("Mul", ["w", "w"], ["y"], name="mul")], [], [vi("y")], [init("w", w)]))
    ck.set_weight(ir, {"w": entry(qcoeff="1")}, ir.graph.node[0])
    np.testing.assert_array_equal(ir.get_const("w"), [1.0, -1.0, 62.0])


def test_report(capsys):
    w = np.zeros((2, 3, 3, 3), np.float32)
    nodes = [N("Conv", ["x", "w", ""], ["c"], name="conv", dilations=[1, 1], group=1, kernel_shape=[3, 3],
               pads=[1, 1, 1, 1], strides=[2, 2]),
             N("Conv", ["c", "w"], ["d"], name="plain"),
             N("Softmax", ["d"], ["y"], name="sm", axis=1)]
    model = make_model(nodes, [("x", [1, 3, 8, 8])], [vi("y")], [init("w", w)])
    ir = IRGraph(model)
    tab = {"w": entry(scale=[0.0078125], zp=[0])}
    ck.qcoeff_weight(ir, tab, is_print=True)
    out = capsys.readouterr().out
    assert out == """\
    'w': {
        'dtype': 'int8',
        'qmethod': 'layer',
        'min': [-1.0],
        'max': [1.0],
        'scale': [0.0078125],
        'zero_point': [0],
    },
    '0_Conv': {
        'type': 'Conv',
        'input': ['x', 'w', ''],
        'output': ['c'],
        'dilations': [1, 1],
        'group': 1,
        'kernel_shape': [3, 3],
        'pads': [1, 1, 1, 1],
        'strides': [2, 2],
    },
    '1_Conv': {
        'type': 'Conv',
        'input': ['c', 'w'],
        'output': ['d'],
        'dilations': [1, 1],
        'group': 1,
        'kernel_shape': [3, 3],
        'pads': [0, 0, 0, 0],
        'strides': [1, 1],
    },
    '2_Softmax': {
        'type': 'Softmax',
        'input': ['d'],
        'output': ['y'],
        'axis': 1,
    },
"""
    assert tab["w"]["qcoeff"] == "1"
    ck.qcoeff_weight(ir, tab)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("par, error, match", [
    ({"dtype": "int8", "qmethod": "layer", "zero_point": [0]}, KeyError, "entry of 'w' has no 'scale'"),
    ({"scale": [1.0]}, KeyError, "entry of 'w' has no 'dtype'"),
    (entry(zp=[0.5]), TypeError, r"entry of 'w': 'zero_point' must hold whole numbers, got 0\.5"),
    (dict(entry(), scale=0.5), TypeError, "entry of 'w': 'scale' must be a list of numbers, got float"),
    # parameters that would give the weight other dimensions, or none
    (entry(scale=[0.5, 0.5], zp=[0, 0]), ValueError, r"2 scales and 2 zero points of 'w' \(layer\) do not fit its shape "
     r"\(3,1,1\): they would make it \(3,1,2\)"),
    (entry(scale=[], zp=[]), ValueError, r"0 scales and 0 zero points of 'w' \(layer\) do not fit"),
], ids=["no-scale", "no-dtype", "fractional-zp", "scalar-scale", "two-layer-scales", "no-scales"])
def test_bad_fields_fail_by_tensor_name_before_anything_changes(par, error, match):
    w = np.float32([1.0, 2.0, 3.0]).reshape(3, 1, 1)
    ir = conv_graph(w)
    with pytest.raises(error, match=match):
        ck.set_weight(ir, {"w": par}, ir.graph.node[0], False)
    np.testing.assert_array_equal(ir.get_const("w"), w)
    assert "qcoeff" not in par


def test_unreached_entries_are_not_asked_for_fields():
    # An input left unquantised is not reached: its entry's fields are not asked for.
    idx = np.int64([0, 2])
    ir = IRGraph(make_model([N("Gather", ["x", "i"], ["y"], name="g")], [("x", [4])], [vi("y")], [init("i", idx)]))
    for par in [{}, {"dtype": "int8"}]:
        ck.set_weight(ir, {"i": par}, ir.graph.node[0], False)
        np.testing.assert_array_equal(ir.get_const("i"), idx)


@pytest.mark.parametrize("par, error, match, printed", [
    ({"dtype": "int8", "qmethod": "layer", "min": [-1.0]}, KeyError, "entry of 'w' has no 'max'",
     "    'w': {\n        'dtype': 'int8',\n        'qmethod': 'layer',\n        'min': [-1.0],\n"),
    ({"qmethod": "layer"}, KeyError, "entry of 'w' has no 'dtype'", "    'w': {\n"),
    (entry(min=-1.0), TypeError, "entry of 'w': 'min' must be a list of numbers, got float",
     "    'w': {\n        'dtype': 'int8',\n        'qmethod': 'layer',\n"),
], ids=["no-max", "no-dtype", "scalar-min"])
def test_report_names_the_entry_it_cannot_print(par, error, match, printed, capsys):
    w = np.float32([1.0, 2.0, 3.0]).reshape(3, 1, 1)
    ir = conv_graph(w)
    good = entry(scale=[0.5], zp=[0])
    with pytest.raises(error, match=match):
        ck.qcoeff_weight(ir, {"a": good, "w": par}, is_print=True)
    # the entries before it in full, then its lines up to the field that fails
    assert capsys.readouterr().out == (
        "    'a': {\n        'dtype': 'int8',\n        'qmethod': 'layer',\n        'min': [-1.0],\n"
        "        'max': [1.0],\n        'scale': [0.5],\n        'zero_point': [0],\n    },\n" + printed)
    np.testing.assert_array_equal(ir.get_const("w"), w)
