"""The automatic hybrid adjustment's pieces: error measures and tensor state, range records,
input preparation, the constants' fake quantisation and the parameter checks."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, texts
from vexo.api import mix_search as ms
from vexo.api.mix_search import Mix_Search
from vexo.api.model_net import IRGraph

F32 = np.float32


def relu_graph():
    node = helper.make_node("Relu", ["x"], ["y"], name="relu")
    return IRGraph(make_model([node], [("x", [1, 3, 4, 4])], [("y", [1, 3, 4, 4])]))


@pytest.mark.parametrize("arr,state", [
    (np.zeros(4), "zero"), (np.zeros(0), "zero"), (-np.zeros(3), "zero"),
    (np.full(3, np.nan), "nan"), (np.array([np.nan, np.inf, 1]), "nan"),
    (np.array([0, 0, -np.inf]), "inf"), (np.array([1.0, -2.0]), "unknow"),
])
def test_tensor_state_classifies_arrays(arr, state):
    assert ms.tensor_state(arr.astype(F32)) == state


def maps(f, q, qf):
    return ({"t": np.asarray(f, F32)}, {"t": np.asarray(q, F32)}, {"t": np.asarray(qf, F32)})


def test_calc_err_matches_scipy_in_double():
    from scipy.spatial import distance  # where used: a worker of the suite that runs no test here loads no SciPy
    rng = np.random.default_rng(3)
    f = rng.standard_normal((2, 3, 5)).astype(F32)
    q = (f + rng.standard_normal(f.shape) * 0.1).astype(F32)
    qf = (f + rng.standard_normal(f.shape) * 0.01).astype(np.float16)  # any type, compared as float32
    cos, euc = ms._calc_err("t", {"t": f}, {"t": q.reshape(6, 5)}, {"t": qf})
    for i, other in enumerate((q, qf)):
        a, b = f.ravel().astype(np.float64), other.ravel().astype(F32).astype(np.float64)
        assert cos[i] == pytest.approx(1 - distance.cosine(a, b), rel=1e-12)
        assert euc[i] == pytest.approx(distance.euclidean(a, b), rel=1e-12)


@pytest.mark.parametrize("f,q,qf,cos,euc", [
    # equal outputs: similarity 1, distance 0
    ([1, 2, 3], [1, 2, 3], [1, 2, 3], [1.0, 1.0], [0.0, 0.0]),
    # the float output's state decides both indices
    ([0, 0, 0], [1, 2, 3], [1, 2, 3], ["f_zero"] * 2, ["f_zero"] * 2),
    ([np.nan, 1, 2], [1, 2, 3], [1, 2, 3], ["f_nan"] * 2, ["f_nan"] * 2),
    # an ordinary index keeps its numbers beside a labelled one
    ([1, 2, 3], [1, 2, 3], [0, 0, 0], [1.0, "q_zero"], [0.0, "q_zero"]),
    ([1, 2, 3], [1, np.inf, 3], [1, 2, 3], ["q_inf", 1.0], ["q_inf", 0.0]),
])
def test_calc_err_labels_failed_measures(f, q, qf, cos, euc):
    got_cos, got_euc = ms._calc_err("t", *maps(f, q, qf))
    for got, want in ((got_cos, cos), (got_euc, euc)):
        for g, w in zip(got, want):
            assert g == w if isinstance(w, str) else g == pytest.approx(w, abs=1e-6)


def test_calc_err_errors():
    with pytest.raises(KeyError):
        ms._calc_err("u", *maps([1], [1], [1]))
    with pytest.raises(ValueError, match="different lengths"):
        ms._calc_err("t", *maps([1, 2], [1, 2, 3], [1, 2]))


def test_cal_mse_works_on_float32_copies():
    f = np.arange(12, dtype=F32).reshape(3, 4)
    q = (f + 1).astype(np.float16).T  # neither float32 nor C-contiguous
    qf = np.arange(12, dtype=np.int8).reshape(3, 4)
    fm, qm, fim = {"t": f}, {"t": q}, {"t": qf}
    mse = ms._cal_mse("t", fm, qm, fim)
    assert mse[0] == pytest.approx(np.mean((f.ravel() - q.ravel().astype(F32)) ** 2))
    assert mse[1] == 0.0
    assert fm["t"] is f and qm["t"] is q and qm["t"].dtype == np.float16


def test_update_layer_data_widens_records():
    obj = Mix_Search(relu_graph(), {}, False, {})
    obj._update_layer_data("t", [np.array([0, 5], F32), np.array([-1, 3], F32)])
    assert obj.data["t"] == {"max": [5.0], "min": [-1.0]}
    obj._update_layer_data("t", np.array([1, 2], F32))
    assert obj.data["t"] == {"max": [5.0], "min": [-1.0]}
    obj._update_layer_data("t", np.array([-2, 4], F32))
    assert obj.data["t"] == {"max": [5.0], "min": [-2.0]}
    # integer and boolean outputs are recorded as doubles; an empty array gives no record
    obj._update_layer_data("b", np.array([True, False]))
    assert obj.data["b"] == {"max": [1.0], "min": [0.0]}
    obj._update_layer_data("h", np.array([-1.5, 60000], np.float16))  # was refused by its type's number
    assert obj.data["h"] == {"max": [60000.0], "min": [-1.5]}
    obj._update_layer_data("e", np.zeros(0, F32))
    assert "e" not in obj.data
    # a NaN in a later array never replaces the running value; in the first one it stays
    obj._update_layer_data("n", [np.array([1, 2], F32), np.array([np.nan], F32)])
    assert obj.data["n"] == {"max": [2.0], "min": [1.0]}
    obj._update_layer_data("m", [np.array([np.nan], F32), np.array([1, 2], F32)])
    assert np.isnan(obj.data["m"]["min"][0])


# ---- input preparation

def int8_entry(scale=0.5, zp=3, qmode=None):
    e = {"name": "x", "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-10.0], "max": [10.0],
         "scale": [scale], "zero_point": [zp]}
    if qmode:
        e["qmode"] = qmode
    if qmode == "use_mean_std":
        e.update(qmode_mean=[2], qmode_std=[4])
    return e


@pytest.fixture
def npy_input(tmp_path):
    rng = np.random.default_rng(5)
    raw = rng.uniform(0, 255, (1, 3, 4, 4)).round().astype(F32)
    np.save(tmp_path / "a.npy", raw)
    return str(tmp_path / "a.npy"), raw


def make_obj(dtype="float32", tab=None, mean=(1.0, 2.0, 3.0), std=(2.0, 2.0, 4.0)):
    attrs = {"x": {"idx": 0, "layout": "nchw", "rgb2bgr": False, "mean": list(mean), "std": list(std),
                   "dtype": dtype}}
    return Mix_Search(relu_graph(), {"inputs_meta": {"attrs": attrs}}, True, tab if tab is not None else {})


def normalised(raw, mean=(1.0, 2.0, 3.0), std=(2.0, 2.0, 4.0)):
    return (raw - np.array(mean).reshape(1, 3, 1, 1)) / np.array(std).reshape(1, 3, 1, 1)


def test_get_inputs_pass_through_and_sample_forms(npy_input):
    path, raw = npy_input
    obj = make_obj()
    sample = object()
    assert obj._get_inputs([sample], [1], ["nchw"], 0, "x", [1, 3, 4, 4], True) is sample
    got = obj._get_inputs({"x": path}, [0], ["nchw"], 0, "x", [1, 3, 4, 4], False)
    np.testing.assert_allclose(got, normalised(raw).astype(F32), rtol=1e-6)
    with pytest.raises(KeyError):
        obj._get_inputs({"y": path}, [1], ["nchw"], 0, "x", [1, 3, 4, 4], False)
    with pytest.raises(ValueError, match="Not support inputs type!"):
        obj._get_inputs((path,), [0], ["nchw"], 0, "x", [1, 3, 4, 4], False)


@pytest.mark.parametrize("path, message", [
    (["inputs_meta", "attrs", "x", "layout"], r"^\"param\['inputs_meta'\]\['attrs'\]\['x'\] has no 'layout'"),
    (["inputs_meta", "attrs", "x"], r"^\"param\['inputs_meta'\]\['attrs'\] has no 'x': the attributes of that"),
    (["inputs_meta", "attrs"], r"^\"param\['inputs_meta'\] has no 'attrs'"),
])
def test_get_inputs_names_the_input_whose_record_lacks_a_key(npy_input, path, message):
    obj = make_obj()
    holder = obj.param
    for key in path[:-1]:
        holder = holder[key]
    del holder[path[-1]]
    with pytest.raises(KeyError, match=message):
        obj._get_inputs([npy_input[0]], [0], ["nchw"], 0, "x", [1, 3, 4, 4], False)


@pytest.mark.parametrize("case", ["float_run_fuse", "raw_fake", "no_entry", "empty_entry", "plain_fake"])
def test_get_inputs_float_input_forms(npy_input, case):
    from vexo.api import calib_kit as ck
    path, raw = npy_input
    entry = {"float_run_fuse": int8_entry(qmode="fuse_mean_std"), "raw_fake": int8_entry(qmode="use_mean_std"),
             "no_entry": None, "empty_entry": {}, "plain_fake": int8_entry()}[case]
    obj = make_obj(tab={} if entry is None else {"x": entry})
    fake = case != "float_run_fuse"
    got = obj._get_inputs([path], [0], ["nchw"], 0, "x", [1, 3, 4, 4], fake)
    norm = normalised(raw).astype(F32)
    if case == "raw_fake":
        want = ck.fake_tensor(raw, entry)  # kept raw: the model applies mean and std itself
    elif case == "plain_fake":
        want = ck.fake_tensor(norm, entry)
    else:
        want = norm
    np.testing.assert_allclose(got, want, rtol=1e-6)


def test_get_inputs_integer_input_is_dequantised(tmp_path):
    raw = np.array([0, 100, 200, 255] * 12, np.uint8).reshape(1, 3, 4, 4)
    np.save(tmp_path / "u.npy", raw)
    obj = make_obj("uint8", {"x": int8_entry(0.5, 3)}, mean=(0, 0, 0), std=(1, 1, 1))
    fake = obj._get_inputs([str(tmp_path / "u.npy")], [0], ["nchw"], 0, "x", [1, 3, 4, 4], True)
    assert fake.dtype == F32
    np.testing.assert_array_equal(fake, ((raw.astype(np.int32) - 128) - 3) * F32(0.5))
    plain = obj._get_inputs([str(tmp_path / "u.npy")], [0], ["nchw"], 0, "x", [1, 3, 4, 4], False)
    assert plain.dtype == np.uint8
    np.testing.assert_array_equal(plain, raw)


def test_get_inputs_adds_sample_axis_under_batch_expansion(tmp_path):
    np.save(tmp_path / "b.npy", np.ones((3, 3, 4, 4), F32))
    obj = make_obj()
    obj.ir.expand_batch_size = 3
    got = obj._get_inputs([str(tmp_path / "b.npy")], [0], ["nchw"], 0, "x", [3, 3, 4, 4], False)
    assert got.shape == (3, 1, 3, 4, 4)


# ---- the constants' fake quantisation

def conv_model(extra_nodes=(), weight=None):
    rng = np.random.default_rng(2)
    w = rng.standard_normal((4, 3, 3, 3)).astype(F32) if weight is None else weight
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv")] + list(extra_nodes)
    inits = [init("w", w), init("b", rng.standard_normal(4).astype(F32))]
    out = "c" if not extra_nodes else extra_nodes[-1].output[0]
    return make_model(nodes, [("x", [1, 3, 8, 8])], [(out, None)], inits)


def w_entry(ir, qmethod="channel"):
    from vexo.api import calib_kit as ck
    w = ir.get_array(next(t for t in ir.model.graph.initializer if t.name == "w"))
    m = w.reshape(4, -1)
    e = {"name": "w", "dtype": "int8", "qtype": "sym", "qmethod": qmethod, "scale": [], "zero_point": [],
         "min": m.min(1).astype(float).tolist(), "max": m.max(1).astype(float).tolist()}
    if qmethod == "layer":
        e["min"], e["max"] = [float(w.min())], [float(w.max())]
    ck.cal_scale_zp(ir, e)
    return e


def b_entry():
    return {"name": "b", "dtype": "int32", "qtype": "sym", "qmethod": "channel", "min": [], "max": [],
            "scale": [0.01] * 4, "zero_point": [0] * 4}


def arrays(model):
    from onnx import numpy_helper
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def test_fake_weight_bias_replaces_quantised_constants(logs):
    from vexo.api import calib_kit as ck
    ir = IRGraph(conv_model())
    layer = ir.create_ir_layers(log=False)[0][0]
    before = arrays(layer)
    tab = {"w": w_entry(ir), "b": b_entry()}
    node = layer.graph.node[0]
    bak = Mix_Search(ir, {}, True, tab)._fake_weight_bias(layer, tab)
    after = arrays(layer)
    assert list(bak) == ["w", "b"]
    for name in ("w", "b"):
        np.testing.assert_array_equal(bak[name], before[name])
        np.testing.assert_array_equal(after[name], ck.fake_tensor(before[name], tab[name], node, ir))
        assert not np.array_equal(after[name], before[name])


@pytest.mark.parametrize("case", ["not_in_tab", "empty_tab", "no_node", "zero_size"])
def test_fake_weight_bias_leaves_other_constants(logs, case):
    ir = IRGraph(conv_model())
    layer = ir.create_ir_layers(log=False)[0][0]
    if case == "no_node":
        del layer.graph.node[:]
    if case == "zero_size":
        layer.graph.initializer.append(init("z", np.zeros(0, F32)))
    tab = {"not_in_tab": {"b": b_entry()}, "empty_tab": {}, "no_node": {"w": w_entry(ir)},
           "zero_size": {"z": b_entry()}}[case]
    before = arrays(layer)
    bak = Mix_Search(ir, {}, True, tab)._fake_weight_bias(layer, {k: v for k, v in tab.items() if k != "b"}
                                                          if case == "not_in_tab" else tab)
    assert bak == {}
    for name, arr in arrays(layer).items():
        np.testing.assert_array_equal(arr, before[name])
    warns = [t for t in texts(logs, "WARNING") if "is zero" in t]
    assert len(warns) == (case == "zero_size")
    assert all("The size of constant 'z' of the 'conv'(Conv) node is zero!" in t for t in warns)


def test_fake_weight_bias_two_nodes_quantise_twice():
    from vexo.api import calib_kit as ck
    ir = IRGraph(conv_model())
    layer = ir.create_ir_layers(log=False)[0][0]
    second = helper.make_node("Relu", ["c"], ["r"], name="relu")
    layer.graph.node.append(second)
    tab = {"w": w_entry(ir, "layer")}
    before = arrays(layer)["w"]
    bak = Mix_Search(ir, {}, True, tab)._fake_weight_bias(layer, tab)
    once = ck.fake_tensor(before, tab["w"], layer.graph.node[0], ir)
    np.testing.assert_array_equal(bak["w"], before)
    np.testing.assert_array_equal(arrays(layer)["w"], ck.fake_tensor(once, tab["w"], second, ir))


# ---- the parameter checks

def entry(**kw):
    e = {"name": "t", "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [0.0], "max": [1.0],
         "scale": [0.1], "zero_point": [0]}
    e.update(kw)
    return e


@pytest.mark.parametrize("check,fields,error", [
    (False, {"min": [0]}, None),
    (True, {"min": []}, None),
    (True, {"min": [0]}, "t: min_type != float"),
    (True, {"max": (1.0,)}, "t: max != list"),
    (True, {"zero_point": [0.0]}, "t: zp_type != int"),
    (True, {"scale": (0.1,)}, "t: scale != list"),
    (True, {"scale": [np.float64(0.1)]}, "t: scale_type != float"),
])
def test_optimize_param_form_checks(logs, monkeypatch, check, fields, error):
    # The alignment's own binding hands entries back as plain lists of floats; an identity
    # optimiser shows what the checks make of what they are given.
    monkeypatch.setattr(ms, "QuantOptimizer", lambda ir: type("Q", (), {"run": lambda self, tab: tab})())
    ir = relu_graph()
    ir.check = check
    tab = {"t": entry(**fields)}
    obj = Mix_Search(ir, {}, True, tab)
    if error is None:
        assert obj._optimize_param() == 0
    else:
        with pytest.raises(ValueError, match=error.replace("(", r"\(").replace(")", r"\)")):
            obj._optimize_param()


def test_optimize_param_reports_and_types_entries(logs):
    tab = {"a": entry(name="a", qtype=None, dtype=""), "b": entry(name="b", qtype=None), "c": entry(name="c")}
    obj = Mix_Search(relu_graph(), {}, True, tab)
    assert obj._optimize_param() == 0
    assert obj.quant_tab is tab
    assert [tab[k]["dtype"] for k in "abc"] == ["float16", "int8", "int8"]
    warns = [t for t in texts(logs, "WARNING") if "quantize param" in t]
    assert len(warns) == 2 and "a has not quantize param!" in warns[0] and "b has not quantize param!" in warns[1]


def test_get_inputs_dumps_the_quantised_form(npy_input, tmp_path, monkeypatch):
    path, _ = npy_input
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("DUMP_Q", "1")
    obj = make_obj(tab={"x": int8_entry()})
    obj._get_inputs([path], [0], ["nchw"], 0, "x", [1, 3, 4, 4], False)
    assert not (tmp_path / "dump_q").exists()  # the float form is not dumped
    obj._get_inputs([path], [0], ["nchw"], 0, "x", [1, 3, 4, 4], True)
    assert (tmp_path / "dump_q" / "simulator" / "x.npy").exists()
