"""The calibration driver over small graphs: range accumulation, the float road, constant
ranges, validation, the QAT import, two-conv equalisation and the table's dict form."""
import copy
import re

import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, run_ort, texts
from vexo.api.model_net import IRGraph
from vexo.api.quantizer import Quantizer

RNG = np.random.default_rng(0)


def conv_relu_conv(c=2, bias=True, group2=1):
    w1 = RNG.standard_normal((c, 3, 3, 3)).astype(np.float32)
    w2 = RNG.standard_normal((c, c // group2, 1, 1)).astype(np.float32)
    b1 = RNG.standard_normal(c).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w1"] + (["b1"] if bias else []), ["t"], name="conv1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["t"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "w2"], ["y"], name="conv2", group=group2)]
    inits = [init("w1", w1), init("w2", w2)] + ([init("b1", b1)] if bias else [])
    return IRGraph(make_model(nodes, [("x", [1, 3, 8, 8])], [("y", [1, c, 8, 8])], inits))


def warnings_of(logs):
    """Warning texts without colour and caller prefix."""
    return [t.split(": ", 1)[-1].replace("\x1b[0m", "") for t in texts(logs, "WARNING")]


def param(**kw):
    p = {"qtype": "asym", "dtype_w": "int8", "dtype_a": "int8", "qmethod": "layer", "qalgorithm": "normal",
         "qnbins": 1024, "inputs_meta": {"attrs": {"x": {"shape": [1, 3, 8, 8], "mean": [0.0] * 3,
                                                         "std": [1.0] * 3}}}}
    p.update(kw)
    return p


def test_first_call_creates_the_entry_and_later_calls_only_widen_it():
    q = Quantizer(conv_relu_conv(), param())
    tab = {}
    q._update_quant_tab(tab, "t", np.array([-1.5, 2.0], np.float32))
    assert list(tab["t"]) == ["name", "dtype", "qmethod", "qtype", "min", "max", "scale", "zero_point",
                              "ori_min", "ori_max"]
    assert tab["t"] == {"name": "t", "dtype": "int8", "qmethod": "layer", "qtype": "asym", "min": [-1.5],
                        "max": [2.0], "scale": [], "zero_point": [], "ori_min": [-1.5], "ori_max": [2.0]}
    q._update_quant_tab(tab, "t", np.array([-3.0, 1.0], np.float32))
    assert (tab["t"]["min"], tab["t"]["max"], tab["t"]["ori_min"], tab["t"]["ori_max"]) == ([-3.0], [2.0], [-3.0], [2.0])
    # a list is reduced array by array to one pair
    q._update_quant_tab(tab, "u", [np.array([0.0, 5.0]), np.array([-2.0, 3.0])])
    assert (tab["u"]["min"], tab["u"]["max"]) == ([-2.0], [5.0])
    # a stored per-channel range keeps its length
    tab["v"] = dict(tab["u"], min=[0.0, 1.0, 2.0], max=[1.0, 2.0, 3.0], ori_min=[0.0, 1.0, 2.0],
                    ori_max=[1.0, 2.0, 3.0])
    q._update_quant_tab(tab, "v", np.array([0.5, 2.5]))
    assert tab["v"]["min"] == [0.0, 0.5, 0.5] and tab["v"]["max"] == [2.5, 2.5, 3.0]


def test_nan_enters_only_from_the_first_array_of_a_list():
    q = Quantizer(conv_relu_conv(), param())
    tab = {}
    q._update_quant_tab(tab, "a", [np.array([np.nan, 1.0]), np.array([-1.0, 2.0])])
    assert np.isnan(tab["a"]["min"][0])
    q._update_quant_tab(tab, "b", [np.array([0.0, 1.0]), np.array([np.nan, 2.0])])
    assert tab["b"]["min"] == [0.0] and tab["b"]["max"] == [1.0]


@pytest.mark.parametrize("alg", ["gdq", "Normal"])
def test_unsupported_algorithms_leave_the_table_untouched(alg, logs):
    q = Quantizer(conv_relu_conv(), param(qalgorithm=alg))
    tab = {}
    with pytest.raises(ValueError, match=f"Quant algorithm='{alg}' is not supported!"):
        q._update_quant_tab(tab, "t", np.ones(3, np.float32))
    assert tab == {}
    with pytest.raises(IndexError):
        Quantizer(conv_relu_conv(), param())._update_quant_tab(tab, "t", [])
    assert tab == {}


# A zero-size array (a layer output empty for a sample) has no range: the error names the
# tensor. The search takes the arrays joined, so only an empty join is refused there.
@pytest.mark.parametrize("alg, values", [
    ("normal", np.zeros((0, 3), np.float32)),
    ("normal", [np.ones(2, np.float32), np.zeros((1, 0), np.float32)]),
    ("kl_divergence", np.zeros((0, 3), np.float32)),
    ("mmse", [np.zeros((0, 2), np.float32)] * 2),
])
def test_empty_values_are_refused_naming_the_tensor(alg, values, logs):
    q = Quantizer(conv_relu_conv(), param(qalgorithm=alg, qnbins=256))
    tab = {}
    with pytest.raises(ValueError, match=r"^The tensor 't' is empty \(shape \[\d, \d\]\) in calibration: "
                                         r"a zero-size array has no range!$"):
        q._update_quant_tab(tab, "t", values)
    assert tab == {}


@pytest.mark.parametrize("alg", ["kl_divergence", "mmse"])
def test_kl_accumulation_keeps_the_search_range_and_the_raw_extremes(alg):
    from vexo.api import quantizer
    q = Quantizer(conv_relu_conv(), param(qalgorithm=alg, qnbins=512))
    rng = np.random.default_rng(5)
    parts = [rng.standard_normal(4000).astype(np.float32) for _ in range(3)]
    parts[1][7] = 40.0  # an outlier the search clips away
    tab = {}
    q._update_quant_tab(tab, "t", parts)
    joined = np.concatenate(parts)
    lo, hi = quantizer._threshold_distribution_opt(joined.copy(), joined.min(), joined.max(), 512, 8, True)
    e = tab["t"]
    assert e["min"] == [float(lo)] and e["max"] == [float(hi)]
    assert e["ori_min"] == [float(joined.min())] and e["ori_max"] == [40.0] and e["max"][0] < 40.0
    for p, before in zip(parts, [p.copy() for p in parts]):  # the caller's arrays are never written
        np.testing.assert_array_equal(p, before)


@pytest.mark.parametrize("alg", ["normal", "kl_divergence"])
def test_float16_values_give_the_range_of_their_float32_form(alg):
    # A float16 array was refused with a bare element-type number.
    rng = np.random.default_rng(6)
    x = rng.standard_normal(3000).astype(np.float16)
    x[5] = 60000.0  # near float16's limit
    got, want = {}, {}
    Quantizer(conv_relu_conv(), param(qalgorithm=alg, qnbins=256))._update_quant_tab(got, "t", [x[:1000], x[1000:]])
    Quantizer(conv_relu_conv(), param(qalgorithm=alg, qnbins=256))._update_quant_tab(
        want, "t", [x[:1000].astype(np.float32), x[1000:].astype(np.float32)])
    assert got == want and got["t"]["ori_max"] == [60000.0]


def _rectified(n, seed):
    x = np.maximum(np.random.default_rng(seed).standard_normal(n), 0).astype(np.float32)
    x[x == 0] = -0.0
    return x


# Lists the searches read in place must give what their concatenation gives: a zero extreme
# with its sign, an empty member, lengths off the blocks of the histogram's packed loop.
JOINED_CASES = {
    "rectified, signed zeros": [_rectified(1000, 1), np.zeros(300, np.float32), _rectified(777, 2)],
    "with an empty member": [np.zeros(0, np.float32), np.random.default_rng(3).standard_normal(513).astype(np.float32),
                             np.zeros(0, np.float32)],
    "2-D members": [np.random.default_rng(4).standard_normal((5, 300)).astype(np.float32) * k for k in (1, 3)],
}


@pytest.mark.parametrize("case", list(JOINED_CASES))
def test_kl_of_a_list_is_that_of_the_joined_array(case):
    from vexo.api import quantizer
    parts = JOINED_CASES[case]
    q = Quantizer(conv_relu_conv(), param(qalgorithm="kl_divergence", qnbins=256))
    tab = {}
    q._update_quant_tab(tab, "t", parts)
    joined = np.concatenate(parts)
    lo, hi = quantizer._threshold_distribution_opt(joined.copy(), joined.min(), joined.max(), 256, 8, True)
    e = tab["t"]
    # The binding hands back float32 scalars; the table keeps the search's doubles.
    assert (np.float32(e["min"][0]), np.float32(e["max"][0])) == (lo, hi)
    assert np.signbit(e["ori_min"][0]) == np.signbit(joined.min()) and e["ori_max"] == [float(joined.max())]


NOT_FINITE = "The KL threshold search of tensor 't' got a range that is not finite: "


@pytest.mark.parametrize("parts, expected", [
    ([np.ones(400, np.float32), np.array([np.nan, 2.0], np.float32)], NOT_FINITE + "t_min=nan, t_max=nan"),
    ([np.ones(400, np.float32), np.array([np.inf, 2.0], np.float32)], NOT_FINITE + "t_min=1.0, t_max=inf"),
    ([np.array([-np.inf, 2.0], np.float32), np.ones(400, np.float32)], NOT_FINITE + "t_min=-inf, t_max=2.0"),
    # Not float32: joined into one array and searched there.
    ([np.ones(400), np.array([np.inf, 2.0])], NOT_FINITE + "t_min=1.0, t_max=inf"),
    ([np.zeros(0, np.float32)] * 2, "zero-size array"),
    ([np.ones((2, 3), np.float32), np.ones((2, 4), np.float32)], "must match exactly"),
])
@pytest.mark.parametrize("alg", ["kl_divergence", "mmse"])
def test_kl_of_a_list_fails_naming_what_is_wrong(parts, expected, alg):
    q = Quantizer(conv_relu_conv(), param(qalgorithm=alg, qnbins=256))
    tab = {}
    with pytest.raises(ValueError, match=re.escape(expected)):
        q._update_quant_tab(tab, "t", parts)
    assert tab == {}


def test_constant_entries_by_node_type_and_calc_range():
    ir = conv_relu_conv(group2=2)
    q = Quantizer(ir, param(dtype_w="int16", dtype_a="int8", qmethod="channel"))
    assert q._get_const_range() == 0
    tab = q.quant_tab
    w1 = ir.get_const("w1")
    assert tab["w1"]["dtype"] == "int16" and tab["b1"]["dtype"] == "int16"   # ungrouped Conv: dtype_w
    assert tab["w2"]["dtype"] == "int8"                                        # grouped Conv: dtype_a
    assert tab["w1"]["qmethod"] == "channel" and tab["w1"]["shape"] == [2, 3, 3, 3]
    np.testing.assert_allclose(tab["w1"]["min"], w1.reshape(2, -1).min(axis=1), rtol=1e-6)
    assert tab["w1"]["ori_min"] == tab["w1"]["min"] and "sparse" not in tab["w1"]
    assert list(tab["w1"])[:8] == ["name", "dtype", "qmethod", "qtype", "min", "max", "scale", "zero_point"]

    q2 = Quantizer(ir, param(dtype_w="int8", dtype_a="float16"))
    q2._get_const_range(calc_range=False)
    t2 = q2.quant_tab
    # weight-only float16 activations: every constant symmetric; only int8/int16 get ranges
    assert {e["qtype"] for e in t2.values()} == {"sym"}
    assert t2["w1"]["min"] and t2["w2"]["dtype"] == "float16" and t2["w2"]["min"] == []
    assert "ori_min" not in t2["w2"]


def test_float_road_gives_empty_entries_of_the_activation_type():
    ir = conv_relu_conv()
    q = Quantizer(ir, param(dtype_a="float16", dtype_w="float16", qalgorithm=None))
    assert q.run(None) == 0
    tab = q.quant_tab
    for name in ("x", "t", "r", "y"):
        e = tab[name]
        # the finishing turns a float16 model input into float32
        dtype = "float32" if name == "x" else "float16"
        assert (e["dtype"], e["qtype"], e["qmethod"], e["min"], e["scale"]) == (dtype, "", "", [], [])
        assert e["shape"] == ir.get_shape(name)
    assert tab["w1"]["dtype"] == "float16" and tab["w1"]["min"] == []


def test_quantised_road_reaches_the_calibration_and_resets_the_table():
    q = Quantizer(conv_relu_conv(), param(dtype_a="int8", dtype_w="float16",
                                          inputs_meta={"dataset": "/nonexistent/list.txt", "attrs": {}}))
    q.quant_tab = {"old": {"name": "old", "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [],
                           "max": [], "scale": [], "zero_point": []}}
    with pytest.raises(Exception):
        q.run(None, disable_fp16_hybrid=True)
    assert "old" not in q.quant_tab
    with pytest.raises(KeyError):
        Quantizer(conv_relu_conv(), {"dtype_w": "int8"}).run(None)


@pytest.mark.parametrize("path, message", [
    (["dtype_a"], r"The quantiser's configuration \(param\) has no 'dtype_a': the activation data type"),
    (["qtype"], r"\(param\) has no 'qtype': the quantisation scheme"),
    (["qalgorithm"], r"\(param\) has no 'qalgorithm': the calibration algorithm \(normal, kl_divergence"),
    (["inputs_meta"], r"\(param\) has no 'inputs_meta': the input metadata"),
    (["inputs_meta", "dataset"], r"param\['inputs_meta'\] has no 'dataset': the path of the calibration dataset"),
    (["inputs_meta", "attrs"], r"param\['inputs_meta'\] has no 'attrs': the attributes of each model input"),
    (["inputs_meta", "attrs", "x"], r"param\['inputs_meta'\]\['attrs'\] has no 'x': the attributes of that model"),
    (["inputs_meta", "attrs", "x", "layout"], r"param\['inputs_meta'\]\['attrs'\]\['x'\] has no 'layout'"),
    (["inputs_meta", "attrs", "x", "shape"], r"\['attrs'\]\['x'\] has no 'shape': the input's dimensions"),
])
def test_a_missing_configuration_key_is_named_with_what_holds_it(tmp_path, path, message, logs):
    dataset, _ = conv_relu_conv_dataset(tmp_path, 1)
    p = param(inputs_meta=calib_meta(dataset))
    holder = p
    for key in path[:-1]:
        holder = holder[key]
    del holder[path[-1]]
    with pytest.raises(KeyError, match=message):
        Quantizer(conv_relu_conv(), p).run(None, disable_fp16_hybrid=True)


def test_empty_dataset_is_reported_before_any_batch(tmp_path, logs):
    (tmp_path / "list.txt").write_text("\n  \n")
    q = Quantizer(conv_relu_conv(), param(inputs_meta={"dataset": str(tmp_path / "list.txt"), "attrs": {}}))
    with pytest.raises(ValueError, match="The calibration dataset has no sample!"):
        q._get_layer_range()


def test_a_dataset_line_short_of_an_input_is_reported_with_the_line(tmp_path, logs):
    np.save(tmp_path / "a.npy", np.ones((1, 4), np.float32))
    (tmp_path / "list.txt").write_text("a.npy\n")
    rec = lambda i: {"idx": i, "layout": "nchw", "rgb2bgr": False, "mean": [0.0], "std": [1.0], "dtype": "float32",
                     "shape": [1, 4]}
    meta = {"dataset": str(tmp_path / "list.txt"), "attrs": {"x": rec(0), "z": rec(1)}}
    model = make_model([helper.make_node("Add", ["x", "z"], ["y"])], [("x", [1, 4]), ("z", [1, 4])], [("y", [1, 4])])
    q = Quantizer(IRGraph(model), param(inputs_meta=meta))
    with pytest.raises(IndexError, match=re.escape(f"The dataset line ['{tmp_path}/a.npy'] holds 1 file(s), but the "
                                                   "model input of idx 1 needs file number 2")):
        q._get_layer_range()


def test_validation_warns_and_decides_undecided_types(logs):
    q = Quantizer(conv_relu_conv(), param())
    base = {"dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-1.0], "max": [1.0], "scale": [],
            "zero_point": []}
    q.quant_tab = {"x": dict(base, name="x", qtype=None), "t": dict(base, name="t", dtype="")}
    assert q._optimize_param() == 0
    assert q.quant_tab["t"]["dtype"] == "float16"
    assert warnings_of(logs) == ["x has not quantize param!"]


def test_table_keeps_unknown_fields_and_the_qcoeff_mark_as_written():
    q = Quantizer(conv_relu_conv(), param())
    entry = {"name": "w1", "dtype": "int8", "qtype": "sym", "qmethod": "layer", "min": [-1.0], "max": [1.0],
             "scale": [], "zero_point": [], "qcoeff": "1", "w_int": [3, -2], "shapes": {"a": (1, 2)}}
    q.quant_tab = {"w1": entry}
    back = q.quant_tab["w1"]
    assert back["qcoeff"] == "1" and back["w_int"] == [3, -2] and back["shapes"] == {"a": (1, 2)}
    q._optimize_param()  # a step that rewrites the table leaves them too
    assert q.quant_tab["w1"]["w_int"] == [3, -2] and q.quant_tab["w1"]["qcoeff"] == "1"


QAT_CASES = [
    # record, expected fields of the entry
    ({"dtype": "uint8", "scale": [0.5], "zero_point": [128]},
     {"dtype": "int8", "min": [-64.0], "max": [63.5], "ori_min": [-64.0], "ori_max": [63.5], "ori_scale": [0.5],
      "scale": [], "zero_point": [], "narrow_range": False, "qmethod": "layer"}),
    ({"dtype": "int8", "scale": [0.1, 0.2, 0.4], "zero_point": [0, 0, 0]},
     {"qmethod": "channel", "min": [-12.8, -25.6, -51.2], "max": [12.700000000000001, 25.4, 50.800000000000004]}),
    ({"dtype": "int8", "min": [-1.0, -2.0], "max": [1.0, 2.0], "narrow_range": True},
     {"qmethod": "layer", "min": [-1.0, -2.0], "scale": [], "ori_min": [-1.0, -2.0], "narrow_range": True}),
    ({"dtype": "int8", "scale": [0.5], "zero_point": [0], "min": [-9.0]},
     {"min": [-64.0], "max": [63.5]}),
    ({"dtype": "float16", "qtype": "sym"},
     {"dtype": "float16", "qtype": "asym", "min": [], "ori_min": [], "narrow_range": False}),
    ({"dtype": "int8", "min": [-1.0], "max": [1.0], "qcoeff": 1},
     {"qcoeff": 1}),
    # zero points written as whole floats, as a float-typed parameter tensor gives them
    ({"dtype": "uint8", "scale": [0.5], "zero_point": [128.0]},
     {"dtype": "int8", "min": [-64.0], "max": [63.5]}),
]


def test_qat_zero_point_that_is_no_integer_is_named():
    q = Quantizer(conv_relu_conv(), param())
    with pytest.raises(TypeError, match=re.escape("qat_inf['w1']['zero_point'] holds 0.5, which is no integer")):
        q._gen_quant_tab({"w1": {"dtype": "int8", "scale": [0.5], "zero_point": [0.5]}})


def deconv(group, cols, readers=1):
    """x -> ConvTranspose(w1 [4, cols, 3, 3], `group`) -> y, and a second such reader of w1
    with group 1 when `readers` is 2."""
    w = RNG.standard_normal((4, cols, 3, 3)).astype(np.float32)
    nodes = [helper.make_node("ConvTranspose", ["x", "w1"], ["y"], name="deconv", group=group)]
    outputs = [("y", [1, group * cols, 3, 3])]
    if readers == 2:
        nodes.append(helper.make_node("ConvTranspose", ["x", "w1"], ["y2"], name="deconv2"))
        outputs.append(("y2", [1, cols, 3, 3]))
    return IRGraph(make_model(nodes, [("x", [1, 4, 1, 1])], outputs, [init("w1", w)]))


# A grouped ConvTranspose weight [C_in, C_out / group, ...] comes with one scale per column;
# the table holds one per output channel, group-major: each group repeats the columns'.
DECONV_QAT_CASES = [
    (lambda: deconv(2, 3), {"dtype": "int8", "scale": [0.1, 0.2, 0.4], "zero_point": [1, 0, -1]},
     {"qmethod": "channel", "ori_scale": [0.1, 0.2, 0.4] * 2,
      "min": [-12.9, -25.6, -50.8] * 2, "max": [12.6, 25.4, 51.2] * 2}),
    (lambda: deconv(4, 2), {"dtype": "int8", "scale": [0.5, 0.25], "zero_point": [0, 0]},
     {"ori_scale": [0.5, 0.25] * 4, "min": [-64.0, -32.0] * 4}),
    # given ranges are repeated with the scales, and nothing is converted
    (lambda: deconv(2, 3), {"dtype": "int8", "scale": [0.1, 0.2, 0.4], "zero_point": [0, 0, 0],
                            "min": [-1.0, -2.0, -3.0], "max": [1.0, 2.0, 3.0]},
     {"scale": [0.1, 0.2, 0.4] * 2, "zero_point": [0] * 6, "min": [-1.0, -2.0, -3.0] * 2,
      "ori_max": [1.0, 2.0, 3.0] * 2}),
    # group 1 already has one per output channel; one scale is the whole weight's
    (lambda: deconv(1, 3), {"dtype": "int8", "scale": [0.1, 0.2, 0.4], "zero_point": [0, 0, 0]},
     {"ori_scale": [0.1, 0.2, 0.4]}),
    (lambda: deconv(2, 3), {"dtype": "int8", "scale": [0.5], "zero_point": [0]},
     {"qmethod": "layer", "ori_scale": [0.5]}),
    # readers that disagree on the groups: the record is kept as it is
    (lambda: deconv(2, 3, readers=2), {"dtype": "int8", "scale": [0.1, 0.2, 0.4], "zero_point": [0, 0, 0]},
     {"ori_scale": [0.1, 0.2, 0.4]}),
]


@pytest.mark.parametrize("graph,record,expected", [(conv_relu_conv, r, e) for r, e in QAT_CASES] + DECONV_QAT_CASES)
def test_qat_records_become_entries(graph, record, expected):
    q = Quantizer(graph(), param())
    qat_inf = {"w1": dict(record)}
    q._gen_quant_tab(qat_inf)
    entry = q.quant_tab["w1"]
    for k, v in expected.items():
        if isinstance(v, list):
            np.testing.assert_allclose(entry[k], v, rtol=1e-12)
        else:
            assert entry[k] == v and type(entry[k]) is type(v), k
    assert "ori_scale" in entry or "ori_scale" not in expected
    assert qat_inf == {}


def test_qat_defaults_batch_norm_leftovers_and_input_metadata(logs):
    nodes = [helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], name="bn")]
    c = np.ones(3, np.float32)
    ir = IRGraph(make_model(nodes, [("x", [1, 3, 4, 4])], [("y", [1, 3, 4, 4])],
                            [init(n, c) for n in ("s", "b", "m", "v")]))
    meta = {"attrs": {"x": {"zero_point": [128], "scale": [0.0078125]}}}
    q = Quantizer(ir, param(inputs_meta=meta))
    qat_inf = {"s": {"dtype": "int8", "scale": [0.5], "zero_point": [0]}, "stray": {"dtype": "int8"}}
    q._gen_quant_tab(qat_inf)
    tab = q.quant_tab
    assert tab["y"] == {"name": "y", "dtype": "", "qmethod": "layer", "qtype": "asym", "min": [], "max": [],
                        "scale": [], "zero_point": []}
    assert tab["s"]["min"] == [-64.0] and "b" not in tab
    assert tab["x"]["min"] == [-1.0] and tab["x"]["max"] == [0.9921875] and tab["x"]["zero_point"] == [128]
    assert list(qat_inf) == ["stray"]
    warnings = warnings_of(logs)
    assert "The qat_inf is not Empty!" in warnings and any(w.startswith("qat_inf = ") for w in warnings)


QAT_REC = {"dtype": "int8", "scale": [0.5], "zero_point": [0]}


@pytest.mark.parametrize("qat_inf, match", [
    ([("w1", QAT_REC)], "qat_inf must be a dict of tensor names, not list"),
    ((), "qat_inf must be a dict of tensor names, not tuple"),
    ({1: QAT_REC}, "qat_inf keys must be tensor names, not int 1"),
    ({"w1": [("dtype", "int8")]}, r"qat_inf\['w1'\] must be a dict, not list"),
])
@pytest.mark.parametrize("call", ["_gen_quant_tab", "load_qat_inf"])
def test_qat_inf_of_another_kind_is_refused_by_name(call, qat_inf, match):
    # another container used to be read as no records at all, a key of another type as a bare bad_cast
    q = Quantizer(conv_relu_conv(), param())
    given = copy.deepcopy(qat_inf)
    with pytest.raises(TypeError, match=match):
        q._gen_quant_tab(qat_inf) if call == "_gen_quant_tab" else q.load_qat_inf(qat_inf, None)
    assert qat_inf == given and not q.quant_tab


def test_qat_records_taken_leave_and_the_others_keep_their_order(logs):
    rec = {"dtype": "int8", "scale": [0.5], "zero_point": [0]}
    qat_inf = {"late": dict(rec), "w1": dict(rec), "early": dict(rec), "t": dict(rec), "b1": dict(rec)}
    Quantizer(conv_relu_conv(), param())._gen_quant_tab(qat_inf)
    assert list(qat_inf) == ["late", "early"]
    assert "qat_inf = ['late', 'early']" in warnings_of(logs)
    # A record that fails stops the import: those taken before it are gone, it and the
    # records after it stay.
    qat_inf = {"w1": dict(rec), "extra": dict(rec), "t": {"scale": [0.5]}, "x": dict(rec)}
    with pytest.raises(KeyError, match=r"qat_inf\['t'\] has no 'dtype'"):
        Quantizer(conv_relu_conv(), param())._gen_quant_tab(qat_inf)
    assert list(qat_inf) == ["w1", "extra", "t"]


def batch(ranges, hw=4):
    """One (1, C, hw, hw) batch whose channel c spans ranges[c]."""
    out = np.zeros((1, len(ranges), hw, hw), np.float32)
    for c, (lo, hi) in enumerate(ranges):
        out[0, c] = np.linspace(lo, hi, hw * hw).reshape(hw, hw)
    return out


def two_conv(c, group2=1, qmethod="channel"):
    ir = conv_relu_conv(c=c, group2=group2)
    q = Quantizer(ir, param(qmethod=qmethod))
    q.quant_tab = {"r": {"name": "r", "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-4.0],
                         "max": [8.0], "scale": [], "zero_point": []}}
    return ir, q


def test_two_conv_equalisation_stretches_the_narrow_channel():
    ir, q = two_conv(2)
    w1, b1, w2 = (ir.get_const(n).copy() for n in ("w1", "b1", "w2"))
    node = next(n for n in ir.node if n.name == "conv2")
    q._opt_two_conv(node, {"r": [batch([(-1.0, 2.0), (-4.0, 8.0)])]})
    assert q.quant_tab["r"]["s"] == [4.0, 1.0]
    np.testing.assert_allclose(ir.get_const("w1"), np.concatenate([w1[:1] * 4, w1[1:]]))
    np.testing.assert_allclose(ir.get_const("b1"), [b1[0] * 4, b1[1]])
    np.testing.assert_allclose(ir.get_const("w2"), np.concatenate([w2[:, :1] / 4, w2[:, 1:]], axis=1))
    # handled once: a second call changes nothing
    q._opt_two_conv(node, {"r": [batch([(-0.1, 0.1), (-0.1, 0.1)])]})
    assert q.quant_tab["r"]["s"] == [4.0, 1.0]


def test_two_conv_factors_capped_default_and_ineligible_inputs():
    ir, q = two_conv(2)
    node = next(n for n in ir.node if n.name == "conv2")
    q._opt_two_conv(node, {"r": [batch([(0.0, 0.0), (-2.0, 0.0)])]})
    s = q.quant_tab["r"]["s"]
    assert s == [1, 2.0] and type(s[0]) is int
    ir, q = two_conv(2)
    q.quant_tab = {"r": dict(q.quant_tab["r"], min=[0.0], max=[6.0])}
    q._opt_two_conv(node, {"r": [batch([(0.0, 0.5), (0.0, 6.0)])]})
    assert q.quant_tab["r"]["s"][0] == 8 and type(q.quant_tab["r"]["s"][0]) is int
    for qmethod, data in (("layer", {"r": [batch([(-1.0, 2.0)] * 2)]}), ("channel", {})):
        ir, q = two_conv(2, qmethod=qmethod)
        w1 = ir.get_const("w1").copy()
        q._opt_two_conv(node, data)
        assert "s" not in q.quant_tab["r"]
        np.testing.assert_array_equal(ir.get_const("w1"), w1)


@pytest.mark.parametrize("data, match", [
    (lambda b: [("r", b)], "inputs_data must be a dict of tensor names, not list"),
    (lambda b: {0: b}, "inputs_data keys must be tensor names, not int 0"),
])
def test_two_conv_batches_of_another_kind_are_refused_by_name(data, match):
    ir, q = two_conv(2)
    w1 = ir.get_const("w1").copy()
    node = next(n for n in ir.node if n.name == "conv2")
    with pytest.raises(TypeError, match=match):
        q._opt_two_conv(node, data([batch([(-1.0, 2.0), (-4.0, 8.0)])]))
    assert "s" not in q.quant_tab["r"]
    np.testing.assert_array_equal(ir.get_const("w1"), w1)


@pytest.mark.parametrize("other", [None, 5, [np.array(["a"])]], ids=["none", "int", "strings"])
def test_two_conv_reads_only_the_batches_of_the_nodes_data_input(other):
    # a record of every tensor's batches may hold anything for the tensors the node does not read
    ir, q = two_conv(2)
    node = next(n for n in ir.node if n.name == "conv2")
    q._opt_two_conv(node, {"t": other, "r": [batch([(-1.0, 2.0), (-4.0, 8.0)])]})
    assert q.quant_tab["r"]["s"] == [4.0, 1.0]


def test_two_conv_of_a_conv_without_data_input_changes_nothing():
    ir, q = two_conv(2)
    w1 = ir.get_const("w1").copy()
    q._opt_two_conv(helper.make_node("Conv", [], ["z"], name="bare"), {"r": [batch([(-1.0, 2.0), (-4.0, 8.0)])]})
    assert "s" not in q.quant_tab["r"]
    np.testing.assert_array_equal(ir.get_const("w1"), w1)


@pytest.mark.parametrize("bad, error, match", [
    (np.zeros(4, np.float32), IndexError, r"batch 1 of 'r' .* has no channel 1 on axis 1"),
    (np.zeros((1, 1, 4, 4), np.float32), IndexError, r"batch 1 of 'r' .* has no channel 1 on axis 1"),
    (np.zeros((0, 2, 4, 4), np.float32), ValueError, r"batch 1 of 'r' is empty \(shape \[0, 2, 4, 4\]\)"),
    (np.zeros((2, 4, 4), np.float32), IndexError, r"batch 1 of 'r' has the shape \[2, 4, 4\], not \(batch, channel"),
], ids=["rank-1", "1-channel", "empty", "rank-3"])
def test_two_conv_batches_without_the_tensors_channels_are_refused_by_name(bad, error, match):
    # read whole they would be read past their end, channel by channel; refused before the
    # tensor is marked handled, so that a call with good batches still runs
    ir, q = two_conv(2)
    w1 = ir.get_const("w1").copy()
    node = next(n for n in ir.node if n.name == "conv2")
    with pytest.raises(error, match=match):
        q._opt_two_conv(node, {"r": [batch([(-1.0, 2.0), (-4.0, 8.0)]), bad]})
    np.testing.assert_array_equal(ir.get_const("w1"), w1)
    q._opt_two_conv(node, {"r": [batch([(-1.0, 2.0), (-4.0, 8.0)])]})
    assert q.quant_tab["r"]["s"] == [4.0, 1.0]


def test_two_conv_entry_without_a_range_is_refused_by_name_before_the_mark():
    ir, q = two_conv(2)
    node = next(n for n in ir.node if n.name == "conv2")
    q.quant_tab = {"r": dict(q.quant_tab["r"], min=[])}
    with pytest.raises(IndexError, match=r"^The table entry of 'r' has no calibrated range \(min \[\], max \[8.0\]\)$"):
        q._opt_two_conv(node, {"r": [batch([(-1.0, 2.0), (-4.0, 8.0)])]})
    assert "s" not in q.quant_tab["r"]


@pytest.mark.parametrize("name", ["w1", "w2"])
def test_two_conv_weight_not_float32_is_refused_before_the_mark(name):
    # a corrected call then equalises: the tensor is not left marked handled
    ir, q = two_conv(2)
    node = next(n for n in ir.node if n.name == "conv2")
    good = ir.get_const(name).copy()
    ir.set_const(name, good.astype(np.float16))
    data = {"r": [batch([(-1.0, 2.0), (-4.0, 8.0)])]}
    with pytest.raises(TypeError, match=f"^the constant '{name}' is not float32$"):
        q._opt_two_conv(node, data)
    assert "s" not in q.quant_tab["r"]
    ir.set_const(name, good)
    q._opt_two_conv(node, data)
    assert q.quant_tab["r"]["s"] == [4.0, 1.0]


@pytest.mark.parametrize("dtype, batch_dim", [(np.float16, 1), (np.float64, 1), (np.int32, 1), (np.float32, "N")],
                         ids=["float16", "float64", "int32", "symbolic-batch"])
def test_two_conv_batches_of_other_types_and_a_symbolic_batch_size(dtype, batch_dim):
    model = two_conv_variant()
    for vi in (model.graph.input[0], model.graph.output[0]):
        dim = vi.type.tensor_type.shape.dim[0]
        dim.dim_param = batch_dim if isinstance(batch_dim, str) else ""
    ir = IRGraph(model)
    q = Quantizer(ir, param(qmethod="channel"))
    q.quant_tab = {"r": {"name": "r", "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-4.0],
                         "max": [8.0], "scale": [], "zero_point": []}}
    w1 = ir.get_const("w1").copy()
    data = {"r": [np.round(batch([(-1.0, 2.0), (-4.0, 8.0)], hw=8)).astype(dtype)]}
    kept = data["r"][0].copy()
    q._opt_two_conv(next(n for n in ir.node if n.name == "conv2"), data)
    assert q.quant_tab["r"]["s"] == [4.0, 1.0]
    np.testing.assert_allclose(ir.get_const("w1")[0], w1[0] * 4, rtol=1e-6)
    assert data["r"][0].dtype == dtype and np.array_equal(data["r"][0], kept)


def test_two_conv_weights_of_other_channels_than_the_recorded_shape_are_left_alone():
    # the model records 8 channels for r where its convolutions make and read 2
    model = two_conv_variant()
    model.graph.value_info.extend([helper.make_tensor_value_info(n, 1, [1, 8, 8, 8]) for n in ("t", "r")])
    ir = IRGraph(model)
    assert ir.get_shape("r") == [1, 8, 8, 8]
    q = Quantizer(ir, param(qmethod="channel"))
    q.quant_tab = {"r": {"name": "r", "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-4.0],
                         "max": [8.0], "scale": [], "zero_point": []}}
    before = {n: ir.get_const(n).copy() for n in ("w1", "b1", "w2")}
    q._opt_two_conv(next(n for n in ir.node if n.name == "conv2"), {"r": [batch([(-1.0, 2.0)] * 8)]})
    for name, value in before.items():
        np.testing.assert_array_equal(ir.get_const(name), value)


@pytest.mark.parametrize("computed", ["w1", "b1", "w2"])
def test_two_conv_with_a_computed_weight_or_bias_is_declined(computed):
    # a weight the graph computes (here a Neg of a constant) cannot be rescaled in place: the
    # pair is left as it is, as any other pattern the equalisation does not take
    model = two_conv_variant()
    for n in model.graph.node:
        n.input[:] = [f"{computed}_c" if i == computed else i for i in n.input]
    model.graph.node.insert(0, helper.make_node("Neg", [computed], [f"{computed}_c"], name="made"))
    ir = IRGraph(model)
    q = Quantizer(ir, param(qmethod="channel"))
    q.quant_tab = {"r": {"name": "r", "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-4.0],
                         "max": [8.0], "scale": [], "zero_point": []}}
    before = {n: ir.get_const(n).copy() for n in ("w1", "b1", "w2")}
    q._opt_two_conv(next(n for n in ir.node if n.name == "conv2"), {"r": [batch([(-1.0, 2.0), (-4.0, 8.0)], hw=8)]})
    assert q.quant_tab["r"]["s"] == [4.0, 1.0]
    for name, value in before.items():
        np.testing.assert_array_equal(ir.get_const(name), value)


def test_a_bad_consumer_group_stops_before_any_weight_changes(logs):
    ir, q = two_conv(4, group2=2)
    w1, b1 = ir.get_const("w1").copy(), ir.get_const("b1").copy()
    node = next(n for n in ir.node if n.name == "conv2")
    with pytest.raises(ValueError, match=r"Not support group != i_shape\[1\]!"):
        q._opt_two_conv(node, {"r": [batch([(-1.0, 2.0)] + [(-4.0, 8.0)] * 3)]})
    np.testing.assert_array_equal(ir.get_const("w1"), w1)
    np.testing.assert_array_equal(ir.get_const("b1"), b1)


def two_conv_variant(act="Relu", outputs=(), extra=(), bias="b1", opset=13, depthwise=0):
    """x -> conv1(w1, bias) -> t -> act -> r -> conv2(w2) -> y, with `extra` nodes beside it and
    `outputs` beyond y; channel 0 of r is the narrow one the equalisation stretches. conv2 is
    depthwise with `depthwise` filters per channel when that is not 0."""
    acts = {"Relu": [helper.make_node("Relu", ["t"], ["r"], name="act")],
            "LeakyRelu": [helper.make_node("LeakyRelu", ["t"], ["r"], name="act", alpha=0.1)],
            "Clip(0, 6)": [helper.make_node("Clip", ["t", "lo", "hi"], ["r"], name="act")],
            "Clip(0, inf)": [helper.make_node("Clip", ["t", "lo", "inf"], ["r"], name="act")],
            "Clip(-0.5)": [helper.make_node("Clip", ["t", "neg"], ["r"], name="act")],
            "Clip attrs (0, 6)": [helper.make_node("Clip", ["t"], ["r"], name="act", min=0.0, max=6.0)],
            "Clip attrs (0)": [helper.make_node("Clip", ["t"], ["r"], name="act", min=0.0)]}[act]
    rng = np.random.default_rng(4)
    inits = [init("w1", rng.standard_normal((2, 3, 3, 3)).astype(np.float32)),
             init("b1", rng.standard_normal(2).astype(np.float32)),
             init("w2", rng.standard_normal((2 * depthwise, 1, 3, 3) if depthwise else (2, 2, 1, 1))
                  .astype(np.float32)),
             init("lo", np.array(0, np.float32)), init("hi", np.array(6, np.float32)),
             init("inf", np.array(np.inf, np.float32)), init("neg", np.array(-0.5, np.float32))]
    nodes = [helper.make_node("Conv", ["x", "w1", bias], ["t"], name="conv1", pads=[1, 1, 1, 1]), *acts,
             helper.make_node("Conv", ["r", "w2"], ["y"], name="conv2", **(
                 dict(group=2, pads=[1, 1, 1, 1]) if depthwise else {})), *extra]
    outs = [("y", [1, 2 * max(depthwise, 1), 8, 8])] + [(o, None) for o in outputs]
    return make_model(nodes, [("x", [1, 3, 8, 8])], outs, inits, opset=opset)


@pytest.mark.parametrize("kw, stretched", [
    (dict(), True),
    (dict(act="LeakyRelu"), True),
    (dict(act="Clip(0, inf)"), True),
    (dict(act="Clip attrs (0)", opset=10), True),
    (dict(bias=""), True),                                      # no bias: only the weights
    (dict(depthwise=1), True),
    (dict(depthwise=3), True),                                  # each channel feeds three filters
    # a bound that is neither 0 nor infinite does not scale with its input
    (dict(act="Clip(0, 6)"), False),
    (dict(act="Clip(-0.5)"), False),
    (dict(act="Clip attrs (0, 6)", opset=10), False),
    # the stretched tensors are read elsewhere too
    (dict(outputs=["r"]), False),
    (dict(outputs=["t"]), False),
    # a weight or bias shared with another node (or two consumers of one weight)
    (dict(extra=[helper.make_node("Conv", ["x", "w1"], ["z"], name="conv3", pads=[1, 1, 1, 1])], outputs=["z"]),
     False),
    (dict(extra=[helper.make_node("Neg", ["b1"], ["z"], name="neg")], outputs=["z"]), False),
    (dict(extra=[helper.make_node("Conv", ["r", "w2"], ["z"], name="conv4")], outputs=["z"]), False),
], ids=["relu", "leaky-relu", "clip-0-inf", "clip-attr-0", "no-bias", "depthwise", "depthwise-x3", "clip-0-6",
        "clip-neg", "clip-attrs-0-6", "mid-is-output", "pre-act-is-output", "producer-weight-shared", "bias-shared",
        "consumer-weight-shared"])
def test_two_conv_equalisation_keeps_the_model_outputs(kw, stretched):
    model = two_conv_variant(**kw)
    ir = IRGraph(model)
    q = Quantizer(ir, param(qmethod="channel"))
    q.quant_tab = {"r": {"name": "r", "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-4.0],
                         "max": [8.0], "scale": [], "zero_point": []}}
    w1 = ir.get_const("w1").copy()
    node = next(n for n in ir.node if n.name == "conv2")
    q._opt_two_conv(node, {"r": [batch([(-1.0, 2.0), (-4.0, 8.0)], hw=8)]})
    assert q.quant_tab["r"]["s"] == [4.0, 1.0]
    assert (not np.array_equal(ir.get_const("w1"), w1)) is stretched
    x = np.random.default_rng(5).standard_normal((1, 3, 8, 8)).astype(np.float32)
    for ref, got in zip(run_ort(model, {"x": x}), run_ort(ir.model, {"x": x})):
        np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-5)


def conv_relu_conv_dataset(tmp_path, n=20):
    rng = np.random.default_rng(3)
    paths = []
    for k in range(n):
        paths.append(tmp_path / f"s{k}.npy")
        np.save(paths[-1], rng.standard_normal((1, 3, 8, 8)).astype(np.float32) * (k + 1) / n)
    (tmp_path / "list.txt").write_text("".join(f"{p.name}\n" for p in paths))
    return str(tmp_path / "list.txt"), [np.load(p) for p in paths]


def calib_meta(dataset):
    return {"dataset": dataset, "attrs": {"x": {"idx": 0, "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * 3,
                                                "std": [1.0] * 3, "dtype": "float32", "shape": [1, 3, 8, 8]}}}


def ort_intermediates(model, samples, names):
    import onnx
    import onnxruntime as ort
    m = onnx.ModelProto()
    m.CopyFrom(model)
    known = {o.name for o in m.graph.output}
    m.graph.output.extend(helper.make_tensor_value_info(n, 1, None) for n in names if n not in known)
    sess = ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"])
    outs = [sess.run(names, {"x": s}) for s in samples]
    return {n: np.stack([o[k] for o in outs]) for k, n in enumerate(names)}


def test_normal_calibration_matches_numpy_over_onnxruntime(tmp_path, logs):
    dataset, samples = conv_relu_conv_dataset(tmp_path)
    ir = conv_relu_conv()
    meta = calib_meta(dataset)
    q = Quantizer(ir, param(inputs_meta=meta))
    assert q.run(meta, disable_fp16_hybrid=True) == 0
    ref = ort_intermediates(ir.model, samples, ["t", "r", "y"])
    ref["x"] = np.stack(samples)
    for name, values in ref.items():
        e = q.quant_tab[name]
        assert e["ori_min"] == [float(values.min())] and e["ori_max"] == [float(values.max())], name
    raw = Quantizer(ir, param(inputs_meta=meta))
    raw._get_layer_range()
    assert list(raw.quant_tab["t"]) == ["name", "dtype", "qmethod", "qtype", "min", "max", "scale", "zero_point",
                                        "ori_min", "ori_max"]
    for name, values in ref.items():
        assert raw.quant_tab[name]["min"] == [float(values.min())], name
        assert raw.quant_tab[name]["max"] == [float(values.max())], name


def test_kl_calibration_stays_inside_the_observed_ranges_and_collects_entropy(tmp_path, logs):
    dataset, samples = conv_relu_conv_dataset(tmp_path)
    ir = conv_relu_conv()
    meta = calib_meta(dataset)
    q = Quantizer(ir, param(qalgorithm="kl_divergence", inputs_meta=meta), cal_entropy=True)
    q._get_layer_range()
    q._get_const_range()
    ref = ort_intermediates(ir.model, samples, ["t", "r", "y"])
    from vexo.api import quantizer
    for name, values in ref.items():
        e = q.quant_tab[name]
        assert e["ori_min"] == [float(values.min())] and e["ori_max"] == [float(values.max())], name
        assert e["ori_min"][0] <= e["min"][0] <= e["max"][0] <= e["ori_max"][0], name
        # Searched beside the next layer's run, the range is the one of the joined batch.
        lo, hi = quantizer._threshold_distribution_opt(values.copy(), values.min(), values.max(), 1024, 8, True)
        assert (np.float32(e["min"][0]), np.float32(e["max"][0])) == (lo, hi), name
    assert list(q.entropy) == ["t", "r", "y"] and all(isinstance(v, float) for v in q.entropy.values())
    assert list(q.entropy_w) == ["t", "y"]
    assert Quantizer(ir, param()).entropy is None


def test_table_order_is_that_of_computing_the_layers_in_turn(tmp_path, logs):
    # The second model input is read only by the third layer: its entry comes after the
    # ranges of the layers before it, however their reductions are scheduled.
    w = RNG.standard_normal((4, 3, 3, 3)).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["t"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("Sigmoid", ["t"], ["s"], name="sig"),
             helper.make_node("Add", ["s", "z"], ["a"], name="add"),
             helper.make_node("Tanh", ["a"], ["y"], name="tanh")]
    ir = IRGraph(make_model(nodes, [("x", [1, 3, 8, 8]), ("z", [1, 4, 8, 8])], [("y", [1, 4, 8, 8])],
                            [init("w", w)]))
    rng = np.random.default_rng(4)
    lines = []
    for k in range(6):
        for name, shape in (("x", (1, 3, 8, 8)), ("z", (1, 4, 8, 8))):
            np.save(tmp_path / f"{name}{k}.npy", rng.standard_normal(shape).astype(np.float32))
        lines.append(f"x{k}.npy z{k}.npy\n")
    (tmp_path / "list.txt").write_text("".join(lines))
    attrs = {n: {"idx": i, "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * c, "std": [1.0] * c,
                 "dtype": "float32", "shape": [1, c, 8, 8]} for i, (n, c) in enumerate((("x", 3), ("z", 4)))}
    q = Quantizer(ir, param(inputs_meta={"dataset": str(tmp_path / "list.txt"), "attrs": attrs}))
    q._get_layer_range()
    assert list(q.quant_tab) == ["x", "t", "s", "z", "a", "y"]


# ---- internal tensors of extended operators

def attention_calibration(tmp_path, n=7):
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("exDotAttend", ["r", "x", "x"], ["o"], name="att", scale=0.5),
             helper.make_node("Sigmoid", ["o"], ["y"], name="sig")]
    ir = IRGraph(make_model(nodes, [("x", [1, 4, 1, 6])], [("y", [1, 4, 1, 6])]))
    rng = np.random.default_rng(8)
    samples = []
    for k in range(n):
        samples.append(rng.standard_normal((1, 4, 1, 6)).astype(np.float32) * (k + 1))
        np.save(tmp_path / f"a{k}.npy", samples[-1])
    (tmp_path / "list.txt").write_text("".join(f"a{k}.npy\n" for k in range(n)))
    meta = {"dataset": str(tmp_path / "list.txt"),
            "attrs": {"x": {"idx": 0, "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * 4, "std": [1.0] * 4,
                            "dtype": "float32", "shape": [1, 4, 1, 6]}}}
    return ir, samples, meta


def internal_values(ir, samples):
    from vexo.api.session import Session
    per_sample = []
    for x in samples:
        rec = {}
        Session(ir).run({"x": x}, rec)
        per_sample.append({name: r["tensor"] for name, r in rec.items()})
    return {name: [p[name] for p in per_sample] for name in per_sample[0]}


@pytest.mark.parametrize("alg", ["normal", "kl_divergence"])
def test_calibration_records_the_internal_tensors_of_extended_operators(tmp_path, alg, logs):
    ir, samples, meta = attention_calibration(tmp_path)
    q = Quantizer(ir, param(qalgorithm=alg, qnbins=256, inputs_meta=meta), cal_entropy=True)
    q._get_layer_range()
    assert list(q.quant_tab) == ["x", "r", "o", "att_q_matmul", "att_q_softmax", "y"]
    ref = internal_values(ir, samples)
    assert list(ref) == ["att_q_matmul", "att_q_softmax"]
    for name, arrays in ref.items():
        e = q.quant_tab[name]
        joined = np.stack(arrays)
        assert e["ori_min"] == [float(joined.min())] and e["ori_max"] == [float(joined.max())], name
        assert e["is_inter"] is True and e["dtype"] == "int8" and e["qtype"] == "asym", name
        assert e["ori_min"][0] <= e["min"][0] <= e["max"][0] <= e["ori_max"][0], name
    assert list(q.entropy) == ["r", "o", "att_q_matmul", "att_q_softmax", "y"]
    # The whole run keeps them: the finished table has their scales.
    full = Quantizer(ir, param(inputs_meta=meta))
    assert full.run(meta, disable_fp16_hybrid=True) == 0
    for name in ref:
        assert full.quant_tab[name]["is_inter"] is True and len(full.quant_tab[name]["scale"]) == 1, name


def test_reported_dtype_and_qtype_replace_only_those_of_integer_entries(tmp_path, monkeypatch, logs):
    import vexo.api.session as session_mod
    ir, samples, meta = attention_calibration(tmp_path, n=3)

    class Reporting(session_mod.Session):
        def run(self, feed, inters=None, quant_tab=None):
            out = super().run(feed, inters, quant_tab)
            for rec in (inters or {}).values():
                rec["dtype"], rec["qtype"] = "int16", ""
            return out

    monkeypatch.setattr(session_mod, "Session", Reporting)
    q = Quantizer(ir, param(inputs_meta=meta))
    q.quant_tab = {"att_q_softmax": {"name": "att_q_softmax", "dtype": "float16", "qtype": "", "qmethod": "",
                                     "min": [], "max": [], "scale": [], "zero_point": []}}
    q._get_layer_range()
    ref = internal_values(ir, samples)
    mm, sm = q.quant_tab["att_q_matmul"], q.quant_tab["att_q_softmax"]
    assert (mm["dtype"], mm["qtype"], mm["is_inter"]) == ("int16", "asym", True)
    assert (sm["dtype"], sm["qtype"], sm["is_inter"]) == ("float16", "", True)
    assert sm["max"] == [float(np.stack(ref["att_q_softmax"]).max())]
