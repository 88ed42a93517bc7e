"""Table entries through calib_kit: scale and zero-point lists written into the caller's
dicts, bias entries of convolutions, Gemm and recurrent nodes, and the symmetric
re-simulation of an entry for a per-layer session."""
import copy

import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api import calib_kit as ck
from vexo.api.model_net import IRGraph
from vexo.api.session import Session


def q(name, dtype="int8", qtype="asym", min=(-1.0,), max=(1.0,), scale=(), qmethod="layer", **extra):
    return dict({"name": name, "dtype": dtype, "qtype": qtype, "qmethod": qmethod, "min": list(min),
                 "max": list(max), "scale": list(scale), "zero_point": [0] * len(scale)}, **extra)


def relu_graph(npu_target="lite"):
    model = make_model([helper.make_node("Relu", ["x"], ["y"], name="relu")], [("x", [1, 4])], [("y", [1, 4])])
    return IRGraph(model, npu_target=npu_target)


def warnings_of(logs):
    return [t.split(": ", 1)[-1].replace("\x1b[0m", "") for lv, t in logs if lv == "WARNING"]


# ---- entries


def test_entry_lists_are_replaced_in_the_callers_dict():
    par = q("t", min=[-1.0], max=[1.0], scale=[9.0])
    old_scale = par["scale"]
    assert ck.cal_scale_zp(relu_graph(), par) is None
    assert par["scale"] == [2 / 255] and par["zero_point"] == [0] and par["scale"] is not old_scale
    assert (par["min"], par["max"]) == ([-1.0], [1.0])


@pytest.mark.parametrize("target, floor", [("v2", 6.103515625e-06), ("t4", 6.103515625e-06),
                                           ("lite", 9.765625e-05), ("x1", None)])
def test_per_channel_scale_floor_per_target(target, floor):
    # Channel scales 25.5/255 = 0.1 and about 1e-6.
    par = q("w", qmethod="channel", min=[0.0, 0.0], max=[25.5, 2.55e-4])
    ck.cal_scale_zp(relu_graph(target), par)
    assert par["scale"][0] == 0.1
    assert par["scale"][1] == (floor if floor else 2.55e-4 / 255)
    assert par["min"] == [0.0, 0.0] and par["zero_point"] == [-128, -128]


def test_zero_channels_and_uneven_lists():
    par = q("w", qmethod="channel", min=[0.0, -1.0, 0.0], max=[0.0, 1.0])
    ck.cal_scale_zp(relu_graph("v2"), par)
    assert par["scale"] == [(2 / 255) / 16384, 2 / 255] and par["min"] == [0.0, -1.0]
    lone = q("w", qmethod="channel", min=[0.0, 0.0], max=[0.0, 0.0])
    ck.cal_scale_zp(relu_graph("v2"), lone)
    assert lone["scale"] == [2 / 255, 2 / 255]


def test_dfp_range_limit_leaves_the_entry(logs):
    par = q("big", dtype="int16", qtype="dfp", min=[0.0], max=[16384.0], scale=[7.0])
    before = copy.deepcopy(par)
    with pytest.raises(ValueError, match=r"^The 'min/max' of 'big' is too large for 'w16a16i_dfp'! "
                                         r"Please try other quantized_dtype$"):
        ck.cal_scale_zp(relu_graph(), par)
    assert par == before
    ok = q("ok", dtype="int16", qtype="dfp", min=[0.0], max=[16383.9])
    ck.cal_scale_zp(relu_graph(), ok)
    assert ok["scale"] == [1.0]


def test_fake_convert_sub_entries_follow_the_first_range():
    sub8 = {"min": [], "max": [], "dtype": "int8", "qtype": None}
    sub_f = {"min": [], "max": [], "dtype": "float16", "qtype": None}
    par = q("x", dtype="float16", min=[-1.0, -5.0], max=[3.0, 5.0], scale=[0.5],
            fake_convert={"conv": sub8, "cast": sub_f})
    ck.cal_scale_zp(relu_graph(), par)
    assert par["scale"] == [0.5] and par["min"] == [-1.0, -5.0]
    assert sub8["scale"] == [4 / 255] and sub8["zero_point"] == [-64]
    assert "scale" not in sub_f
    assert ck._get_fake_cvt(par, "conv") is sub8
    assert ck._get_fake_cvt(par, "other") is None and ck._get_fake_cvt(None, "conv") is None
    assert ck._get_fake_cvt({}, "conv") is None and ck._get_fake_cvt(q("y"), "conv") is None


# ---- bias entries


def conv_graph(bias=True):
    inits = [init("W", np.ones((3, 2, 1, 1), np.float32))] + ([init("B", np.zeros(3, np.float32))] if bias else [])
    node = helper.make_node("Conv", ["X", "W"] + (["B"] if bias else []), ["Y"], name="conv")
    return IRGraph(make_model([node], [("X", [1, 2, 4, 4])], [("Y", [1, 3, 4, 4])], inits)), node


def conv_tab():
    # Weight channel 1 has a zero range: its scale is raised so its bias (scale 2) fits.
    return {"X": q("X", scale=[0.5]),
            "W": q("W", qtype="sym", qmethod="channel", min=[-1.0, 0.0, -1.0], max=[1.0, 0.0, 1.0],
                   scale=[0.25, 1.0, 0.125]),
            "B": q("B", dtype="int32", qmethod="channel", min=[-1.0] * 3, max=[1.0] * 3, scale=[0.25, 2.0, 0.25])}


def test_conv_bias_scales_with_raised_weight_channel(logs):
    ir, node = conv_graph()
    tab = conv_tab()
    w_scale = tab["W"]["scale"]
    assert ck.cal_bias(ir, node, tab) is None
    assert tab["W"]["scale"] is w_scale and w_scale == [0.25, 4.0, 0.125]
    # Candidates [0.125, 2.0, 0.0625] against the kept [0.25, 2.0, 0.25]: all raised by 2^2.
    assert tab["B"]["scale"] == [0.5, 8.0, 0.25]
    assert tab["B"]["ori_scale"] == [0.25, 2.0, 0.25] and tab["B"]["zero_point"] == [0, 0, 0]
    assert warnings_of(logs) == ["Adjust scale of bias 'B'!"]


def test_conv_input_converted_into_the_node_sets_the_factor():
    ir, node = conv_graph()
    tab = conv_tab()
    tab["X"]["fake_convert"] = {"conv": {"min": [], "max": [], "dtype": "int16", "qtype": None,
                                         "scale": [1e-3], "zero_point": [0]}}
    tab["B"]["scale"] = [1e-9] * 3
    tab["W"]["min"], tab["W"]["max"] = [-1.0] * 3, [1.0] * 3
    ck.cal_bias(ir, node, tab)
    assert tab["B"]["scale"] == [0.25 * 256 * 1e-3, 1.0 * 256 * 1e-3, 0.125 * 256 * 1e-3]


@pytest.mark.parametrize("change", ["no bias input", "bias without entry", "empty bias entry", "float16 input",
                                    "int8 bias", "float16 weight and bias"])
def test_bias_left_alone(change):
    ir, node = conv_graph(bias=change != "no bias input")
    tab = conv_tab()
    if change == "bias without entry":
        del tab["B"]
    elif change == "empty bias entry":
        tab["B"] = {}
    elif change == "float16 input":
        tab["X"]["dtype"] = "float16"
    elif change == "int8 bias":
        tab["B"]["dtype"] = "int8"
    elif change == "float16 weight and bias":
        tab["W"]["dtype"] = tab["B"]["dtype"] = "float16"
    before = copy.deepcopy(tab)
    ck.cal_bias(ir, node, tab)
    assert tab == before


def _no_scale_cvt(tab):
    tab["X"]["fake_convert"] = {"conv": {"min": [], "max": [], "dtype": "int16", "qtype": None}}


@pytest.mark.parametrize("spoil, error, match", [
    (lambda tab: tab["W"].update(dtype="float16"), ValueError, r"^Invalid w_par\['dtype'\] = float16 for W!$"),
    (lambda tab: tab.pop("X"), KeyError, "X"),
    (lambda tab: tab.update(X={}), KeyError, "the quant_tab entry of 'X' is empty: it has no 'dtype'"),
    (_no_scale_cvt, KeyError, "the fake_convert of 'X' for node 'conv' has no 'scale'"),
], ids=["float-weight", "no-input-entry", "empty-input-entry", "convert-without-scale"])
def test_bias_errors_name_what_is_wrong(spoil, error, match, logs):
    ir, node = conv_graph()
    tab = conv_tab()
    spoil(tab)
    with pytest.raises(error, match=match):
        ck.cal_bias(ir, node, tab)


def test_bias_of_a_node_without_its_weight_input_is_refused_by_name():
    ir, _ = conv_graph()
    node = helper.make_node("Conv", ["X"], ["Y"], name="lone")
    with pytest.raises(IndexError, match=r"^node 'lone' \(Conv\) has no input 1: it has 1$"):
        ck.cal_bias(ir, node, conv_tab())


def gemm_graph(a_const, b_const):
    inits = [init("C", np.zeros(4, np.float32))]
    if a_const:
        inits.append(init("A", np.ones((2, 3), np.float32)))
    if b_const:
        inits.append(init("Bm", np.ones((3, 4), np.float32)))
    inputs = [(n, s) for n, s, c in (("A", [2, 3], a_const), ("Bm", [3, 4], b_const)) if not c]
    node = helper.make_node("Gemm", ["A", "Bm", "C"], ["Y"], name="gemm")
    return IRGraph(make_model([node], inputs, [("Y", [2, 4])], inits)), node


def gemm_tab():
    return {"A": q("A", scale=[0.5]), "Bm": q("Bm", dtype="int16", scale=[1e-3]),
            "C": q("C", dtype="int32", scale=[1e-12])}


def test_gemm_operands_by_which_is_constant(logs):
    ir, node = gemm_graph(a_const=True, b_const=False)
    tab = gemm_tab()
    ck.cal_bias(ir, node, tab)
    # B is the data input (int16) and A the int8 weight: factor 256.
    assert tab["C"]["scale"] == [0.5 * 256 * 1e-3] and tab["C"]["zero_point"] == [0]
    tab = gemm_tab()
    tab["A"]["dtype"] = "float16"
    # The weight named is the constant A, not the data input at position 1.
    with pytest.raises(ValueError, match=r"^Invalid w_par\['dtype'\] = float16 for A!$"):
        ck.cal_bias(ir, node, tab)

    ir, node = gemm_graph(a_const=False, b_const=False)
    tab = gemm_tab()
    ck.cal_bias(ir, node, tab)
    assert tab == gemm_tab()

    ir, node = gemm_graph(a_const=True, b_const=True)
    with pytest.raises(ValueError, match="^The input A/B of 'Gemm' are both const!$"):
        ck.cal_bias(ir, node, gemm_tab())


def test_other_nodes_are_left_alone():
    node = helper.make_node("MatMul", ["X", "W", "B"], ["Y"], name="mm")
    ir, _ = conv_graph()
    tab = conv_tab()
    ck.cal_bias(ir, node, tab)
    assert tab == conv_tab()


H = 2


def lstm_case(direction="forward", initial_h=False):
    d = 2 if direction == "bidirectional" else 1
    inputs = ["X", "W", "R", "B"] + (["", "h0"] if initial_h else [])
    node = helper.make_node("LSTM", inputs, ["Y"], name="lstm", hidden_size=H, direction=direction)
    inits = [init("W", np.ones((d, 4 * H, 3), np.float32)), init("R", np.ones((d, 4 * H, H), np.float32)),
             init("B", np.zeros((d, 8 * H), np.float32))]
    graph_inputs = [("X", [2, 1, 3])] + ([("h0", [d, 1, H])] if initial_h else [])
    ir = IRGraph(make_model([node], graph_inputs, [("Y", [2, d, 1, H])], inits))
    w_scale = [0.01 * (k + 1) for k in range(4 * H * d)]
    r_scale = [0.001 * (k + 1) for k in range(4 * H * d)]
    tab = {"X": q("X", scale=[0.1]),
           "W": q("W", qtype="sym", qmethod="channel", min=[-1.0] * len(w_scale), max=[1.0] * len(w_scale),
                  scale=w_scale),
           "R": q("R", qtype="sym", qmethod="channel", min=[-1.0] * len(r_scale), max=[1.0] * len(r_scale),
                  scale=r_scale),
           "B": q("B", dtype="int32", qmethod="channel", min=[-1.0] * 8 * H * d, max=[1.0] * 8 * H * d,
                  scale=[1e-12] * 8 * H * d)}
    if initial_h:
        tab["h0"] = q("h0", qtype="sym", min=[-2.0], max=[2.0])
    return ir, node, tab, w_scale, r_scale


@pytest.mark.parametrize("direction", ["forward", "bidirectional"])
def test_recurrent_bias_holds_input_and_recurrent_halves_per_direction(direction):
    ir, node, tab, w, r = lstm_case(direction)
    ck.cal_bias(ir, node, tab)
    n = 4 * H
    want = []
    for k in range(2 if direction == "bidirectional" else 1):
        want += [s * 0.1 for s in w[k * n:(k + 1) * n]] + [s * (1 / 127) for s in r[k * n:(k + 1) * n]]
    assert tab["B"]["scale"] == want
    assert tab["B"]["zero_point"] == [0] * len(want) == [0] * (8 * H * (2 if direction == "bidirectional" else 1))


def test_recurrent_hidden_state_entry_sets_the_recurrent_half():
    ir, node, tab, w, r = lstm_case(initial_h=True)
    ck.cal_bias(ir, node, tab)
    assert tab["B"]["scale"][4 * H:] == [s * (2 / 127) for s in r]


def test_recurrent_omitted_hidden_state_before_initial_c_takes_the_default_range():
    _, _, tab, w, r = lstm_case()
    node = helper.make_node("LSTM", ["X", "W", "R", "B", "", "", "c0"], ["Y"], name="lstm", hidden_size=H)
    inits = [init(k, np.ones(s, np.float32)) for k, s in (("W", (1, 4 * H, 3)), ("R", (1, 4 * H, H)), ("B", (1, 8 * H)))]
    ir = IRGraph(make_model([node], [("X", [2, 1, 3]), ("c0", [1, 1, H])], [("Y", [2, 1, 1, H])], inits))
    tab["c0"] = q("c0", qtype="sym", min=[-4.0], max=[4.0])
    ck.cal_bias(ir, node, tab)
    assert tab["B"]["scale"][4 * H:] == [s * (1 / 127) for s in r]


def test_recurrent_per_layer_bias_has_two_halves():
    ir, node, tab, _, _ = lstm_case()
    tab["W"].update(qmethod="layer", min=[-1.0], max=[1.0], scale=[0.5])
    tab["R"].update(qmethod="layer", min=[-1.0], max=[1.0], scale=[0.25])
    tab["B"].update(qmethod="layer", min=[-1.0, -1.0], max=[1.0, 1.0], scale=[1.0, 1e-12])
    ck.cal_bias(ir, node, tab)
    # The input half (0.05) is below its kept 1.0: raised by 2^5; the recurrent half is not.
    assert tab["B"]["scale"] == [0.05 * 32, 0.25 / 127] and tab["B"]["zero_point"] == [0, 0]


def test_recurrent_bias_errors(logs):
    ir, node, tab, _, _ = lstm_case()
    tab["X"]["dtype"] = "int16"
    with pytest.raises(ValueError, match=r"^Not support qscale = 256.0 for LSTM bias!$"):
        ck.cal_bias(ir, node, tab)
    ir, node, tab, _, _ = lstm_case()
    tab["B"]["qmethod"] = "layer"
    before = copy.deepcopy(tab)
    with pytest.raises(ValueError, match=r"^The 'qmethod' of W/R/B of 'lstm' is inconsistent!$"):
        ck.cal_bias(ir, node, tab)
    assert tab == before


# ---- symmetric re-simulation


class NoSession:
    def get_node0_name(self):
        raise AssertionError("the session must not be asked")


def test_symmetric_reading_is_simulated_for_the_reading_node():
    ir = relu_graph()
    x = np.linspace(-4, 4, 33, dtype=np.float32).reshape(3, 11)
    par = q("x", min=[-1.0], max=[3.0], scale=[4 / 255], qmode="symmetric", qmode_op_name="relu")
    before = copy.deepcopy(par)
    got = ck.simu_symmetric(x, ir, par, Session(ir))
    s = np.float32(3 / 127)
    want = (np.clip(np.rint(x / s), -128, 127) * s).astype(np.float32)
    assert got.shape == x.shape and got.dtype == np.float32 and np.array_equal(got, want)
    assert par == before and np.array_equal(x, np.linspace(-4, 4, 33, dtype=np.float32).reshape(3, 11))


def test_tensor_fed_as_it_is_unless_read_symmetrically_here():
    ir = relu_graph()
    x = np.ones((2, 2), np.float32)
    for par in (None, {}, q("x"), q("x", qmode="fuse_mean_std")):
        assert ck.simu_symmetric(x, ir, par, NoSession()) is x
    other = q("x", qmode="symmetric", qmode_op_name="conv")
    assert ck.simu_symmetric(x, ir, other, Session(ir)) is x
    with pytest.raises(KeyError, match="qmode_op_name"):
        ck.simu_symmetric(x, ir, q("x", qmode="symmetric"), Session(ir))
