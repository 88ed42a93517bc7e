"""Finishing a calibrated table: the NPU dtype rules, scales and zero points against NumPy,
bias scales, the quantisation-mode fields and the report of user range changes."""
import copy

import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, texts
from vexo.api import calib_kit as ck
from vexo.api.model_net import IRGraph


def q(name, dtype="int8", qtype="asym", min=(-1.0,), max=(1.0,), qmethod="layer", **extra):
    return dict({"name": name, "dtype": dtype, "qtype": qtype, "qmethod": qmethod, "min": list(min),
                 "max": list(max), "scale": [], "zero_point": []}, **extra)


def np_scale_zp(lo, hi, dtype, qtype):
    """The reference arithmetic: range widened to hold 0, asymmetric or symmetric codes."""
    info = np.iinfo(dtype)
    lo, hi = min(float(lo), 0.0), max(float(hi), 0.0)
    if qtype == "asym":
        s = (hi - lo) / (float(info.max) - float(info.min))
        return s, int(np.clip(np.rint(info.min - lo / s), info.min, info.max))
    m = max(abs(lo), abs(hi)) or 1.0
    return m / ((int(info.max) - int(info.min)) // 2), 0


def meta(**inputs):
    return {"inputs_meta": {"attrs": {k: dict(v) for k, v in inputs.items()}}}


# ---- the whole driver on a Conv-Add-Mul-LSTM model


def conv_add_mul_lstm():
    H = 2
    rng = np.random.default_rng(0)
    f = lambda *s: rng.standard_normal(s).astype(np.float32)
    nodes = [
        helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv"),
        helper.make_node("Add", ["c", "ca"], ["a"], name="add"),
        helper.make_node("Mul", ["a", "cm"], ["m"], name="mul"),
        helper.make_node("Reshape", ["m", "shp"], ["r"], name="reshape"),
        helper.make_node("LSTM", ["r", "W", "R", "B", "", "h0"], ["Y", "Y_h"], name="lstm", hidden_size=H),
    ]
    inits = [init("w", f(3, 2, 1, 1)), init("b", f(3)), init("ca", f(1, 3, 1, 1)), init("cm", f(1, 3, 1, 1)),
             init("shp", np.array([3, 1, 16], np.int64)), init("W", f(1, 4 * H, 16)), init("R", f(1, 4 * H, H)),
             init("B", f(1, 8 * H)), init("h0", f(1, 1, H))]
    model = make_model(nodes, [("x", [1, 2, 4, 4])], [("Y", [3, 1, 1, H]), ("Y_h", [1, 1, H])], inits)
    ir = IRGraph(model)
    tab = {}
    for name, lo, hi, qtype in [("x", -1.0, 3.0, "asym"), ("w", -0.5, 0.7, "sym"), ("b", -0.2, 0.3, "asym"),
                                ("c", -2.0, 2.5, "asym"), ("ca", -0.4, 0.9, "asym"), ("a", -2.5, 3.0, "asym"),
                                ("cm", 0.1, 1.5, "asym"), ("m", -4.0, 4.5, "asym"), ("r", -4.0, 4.5, "asym"),
                                ("W", -0.6, 0.6, "sym"), ("R", -0.3, 0.8, "sym"), ("B", -0.1, 0.2, "asym"),
                                ("h0", -0.5, 0.25, "asym"), ("Y", -0.9, 0.8, "asym"), ("Y_h", -0.7, 0.9, "asym")]:
        tab[name] = q(name, qtype=qtype, min=[lo], max=[hi], ori_min=[lo], ori_max=[hi])
    tab["B"].update(min=[-0.1, -0.1], max=[0.2, 0.2])  # the W and R halves of the recurrent bias
    return ir, tab


def test_conv_add_mul_lstm_table_is_finished_in_place(logs):
    ir, tab = conv_add_mul_lstm()
    entries = {k: v for k, v in tab.items()}
    ranges = {k: (v["min"][0], v["max"][0]) for k, v in tab.items()}
    out = ck.compute_param(ir, tab, meta(x={"shape": [1, 2, 4, 4], "mean": [0.0, 0.0], "std": [1.0, 1.0]}))
    assert out is tab and all(tab[k] is entries[k] for k in tab)

    want_dtype = {"b": ("int32", "sym"), "ca": ("int32", "sym"), "cm": ("int16", "asym"), "B": ("int32", "sym"),
                  "h0": ("int8", "sym"), "Y_h": ("int8", "sym")}
    for k, par in tab.items():
        assert (par["dtype"], par["qtype"]) == want_dtype.get(k, ("int8", par["qtype"])), k
        if k in ("b", "B"):
            continue
        lo, hi = ranges[k]
        if k == "Y_h":  # the final hidden state is made symmetric before its scale
            lo, hi = -0.9, 0.9
        s, zp = np_scale_zp(lo, hi, par["dtype"], par["qtype"])
        assert par["scale"] == [s] and par["zero_point"] == [zp], k
    # Bias scales are the products of input and weight scales.
    assert tab["b"]["scale"] == [tab["x"]["scale"][0] * tab["w"]["scale"][0]]
    assert tab["b"]["zero_point"] == [0]
    assert tab["B"]["scale"] == [tab["r"]["scale"][0] * tab["W"]["scale"][0],
                                 tab["h0"]["scale"][0] * tab["R"]["scale"][0]]
    assert tab["B"]["zero_point"] == [0, 0]
    assert "qmode" in tab["x"] and tab["x"]["qmode"] == "fuse_mean_std"
    assert texts(logs, "WARNING") == []


def test_entries_without_a_range_keep_their_scales():
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"], name="relu")], [("x", [1, 8])], [("y", [1, 8])]))
    tab = {"x": dict(q("x", min=[]), scale=[5.0]), "y": dict(q("y", max=[]), scale=[6.0]), "z": {}}
    ck.compute_param(ir, tab, meta(x={"shape": [1, 8]}))
    assert tab["x"]["scale"] == [5.0] and tab["y"]["scale"] == [6.0]
    assert tab["z"] == {}  # a tensor without parameters keeps its empty entry
    assert ck.compute_param(ir, {}, meta()) == {}


# ---- NPU dtype rules


def one_node(op, inputs, consts, outputs=("y",), **attrs):
    node = helper.make_node(op, list(inputs), list(outputs), name=op.lower(), **attrs)
    inits = [init(k, np.asarray(v, np.float32)) for k, v in consts.items()]
    feeds = [(i, [1, 4]) for i in inputs if i and i not in consts]
    return IRGraph(make_model([node], feeds, [(o, None) for o in outputs], inits))


@pytest.mark.parametrize("op, in_dtype, c_dtype, want", [
    ("Mul", "int8", "int8", ("int16", "asym")),
    ("Div", "int8", "int16", ("int16", "asym")),
    ("PRelu", "int8", "int8", ("int16", "dfp")),
    ("Add", "int8", "int4", ("int32", "sym")),
    ("Sub", "int8", "int8", ("int32", "sym")),
    ("Add", "int8", "float16", ("float16", "asym")),
    ("Max", "int8", "int8", ("int8", "asym")),
])
def test_constant_operand_rules(op, in_dtype, c_dtype, want):
    ir = one_node(op, ["x", "c"], {"c": [[1, 2, 3, 4]]})
    tab = {"x": q("x", dtype=in_dtype), "c": q("c", dtype=c_dtype), "y": q("y")}
    assert ck._adjust_npu_dtype(ir, tab) == 0
    assert (tab["c"]["dtype"], tab["c"]["qtype"]) == want
    assert tab["x"]["dtype"] == in_dtype


@pytest.mark.parametrize("in_dtype, want", [("int8", ("int32", "sym")), ("float16", ("float32", "asym"))])
def test_conv_bias_follows_the_input(in_dtype, want):
    ir = one_node("Conv", ["x", "w", "b"], {"w": np.ones((4, 4, 1, 1)), "b": np.ones(4)})
    tab = {"x": q("x", dtype=in_dtype), "w": q("w"), "b": q("b"), "y": q("y")}
    ck._adjust_npu_dtype(ir, tab)
    assert (tab["b"]["dtype"], tab["b"]["qtype"]) == want and (tab["w"]["dtype"], tab["w"]["qtype"]) == ("int8", "asym")


def test_shared_constant_sees_the_previous_use_and_flags():
    nodes = [helper.make_node("Mul", ["x", "c"], ["m"], name="mul"), helper.make_node("Add", ["m", "c"], ["y"], name="add")]
    model = make_model(nodes, [("x", [1, 4])], [("y", [1, 4])], [init("c", np.ones(4, np.float32))])
    tab = {"x": q("x"), "c": q("c"), "m": q("m"), "y": q("y")}
    ck._adjust_npu_dtype(IRGraph(model), tab)
    assert (tab["c"]["dtype"], tab["c"]["qtype"]) == ("int32", "sym")
    fixed = {"x": q("x"), "c": q("c", dtype_fix=True), "m": q("m"), "y": q("y")}
    ck._adjust_npu_dtype(IRGraph(model), fixed)
    assert fixed["c"]["dtype"] == "int8"
    kept = {"x": q("x"), "c": q("c"), "y": q("y")}  # the Mul has no output entry: skipped
    ck._adjust_npu_dtype(IRGraph(model), kept, only_adjust_feature=True)
    assert kept["c"]["dtype"] == "int8"


def lstm_graph(h0_const):
    consts = {"W": np.ones((1, 8, 4)), "R": np.ones((1, 8, 2)), "B": np.ones((1, 16))}
    if h0_const:
        consts["h0"] = np.ones((1, 1, 2))
    node = helper.make_node("LSTM", ["x", "W", "R", "B", "", "h0", "c0"], ["Y", "Y_h", "Y_c"], name="lstm",
                            hidden_size=2)
    feeds = [("x", [3, 1, 4]), ("c0", [1, 1, 2])] + ([] if h0_const else [("h0", [1, 1, 2])])
    inits = [init(k, np.asarray(v, np.float32)) for k, v in consts.items()]
    return IRGraph(make_model([node], feeds, [("Y", None), ("Y_h", None), ("Y_c", None)], inits))


def test_recurrent_positions_and_symmetric_hidden_states():
    tab = {k: q(k, min=[-3.0, 7.0], max=[5.0, 9.0]) for k in ["x", "W", "R", "B", "h0", "c0", "Y", "Y_h", "Y_c"]}
    ck._adjust_npu_dtype(lstm_graph(False), tab)
    assert (tab["B"]["dtype"], tab["B"]["qtype"]) == ("int32", "sym")
    for k in ("h0", "Y_h"):
        assert tab[k]["qtype"] == "sym" and tab[k]["min"] == [-5.0, 7.0] and tab[k]["max"] == [5.0, 9.0]
    for k in ("x", "W", "R", "c0", "Y", "Y_c"):
        assert tab[k] == q(k, min=[-3.0, 7.0], max=[5.0, 9.0])
    again = copy.deepcopy(tab)
    ck._adjust_npu_dtype(lstm_graph(False), again)
    assert again == tab

    const_h0 = {k: q(k, dtype="float16", min=[2.0], max=[4.0]) for k in ["x", "B", "h0", "Y", "Y_h"]}
    ck._adjust_npu_dtype(lstm_graph(True), const_h0)
    assert const_h0["h0"]["qtype"] == "sym" and const_h0["h0"]["min"] == [2.0]  # range untouched
    assert const_h0["Y_h"]["qtype"] == "asym" and const_h0["B"]["dtype"] == "float32"
    assert const_h0["x"]["dtype"] == "float32"  # float16 graph input


@pytest.mark.parametrize("lo, hi, want", [(0.0, 0.0, (-1.0, 1.0)), (-3.0, 5.0, (-5.0, 5.0)), (2.0, 4.0, (-4.0, 4.0))])
def test_hidden_state_range_made_symmetric(lo, hi, want):
    tab = {k: q(k) for k in ["x", "Y"]}
    tab["Y_h"] = q("Y_h", min=[lo], max=[hi], narrow_range=True)
    ck._adjust_npu_dtype(lstm_graph(True), tab)
    assert (tab["Y_h"]["min"][0], tab["Y_h"]["max"][0]) == want


def test_gemm_bias_without_input_entry_fails():
    ir = one_node("Gemm", ["x", "w", "c"], {"w": np.ones((4, 4)), "c": np.ones(4)})
    with pytest.raises(KeyError, match="'x'"):
        ck._adjust_npu_dtype(ir, {"c": q("c"), "y": q("y")})
