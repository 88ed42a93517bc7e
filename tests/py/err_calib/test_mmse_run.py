"""Whole MMSE runs on small CNNs: the refined table beats the calibrated one, the factors
lie on the candidate grid, a failing run leaves the table as it was."""
import copy
import os
import pickle

import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, texts
import vexo.api.err_calib as err_calib
import vexo.api.session as session_mod
from vexo.api import calib_kit as ck
from vexo.api.err_calib import MmseQaunt2
from vexo.api.model_net import IRGraph
from vexo.api.session import Session

GRID = 0.5 + (1.5 / 49) * np.arange(50)


def cnn():
    rng = np.random.default_rng(7)
    t = lambda *s: (rng.standard_t(2, s) * 0.2).astype(np.float32)  # heavy tails
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], name="conv1"),
        helper.make_node("Relu", ["c1"], ["r1"], name="relu1"),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], name="conv2", strides=[2, 2]),
        helper.make_node("Flatten", ["c2"], ["f"], name="flat"),
        helper.make_node("Gemm", ["f", "w3", "b3"], ["y"], name="gemm", transB=1),
    ]
    inits = [init("w1", t(8, 3, 3, 3)), init("b1", t(8)), init("w2", t(8, 8, 2, 2)), init("b2", t(8)),
             init("w3", t(10, 392)), init("b3", t(10))]
    return make_model(nodes, [("x", [1, 3, 16, 16])], [("y", [1, 10])], inits)


def dataset(tmp_path, n=8, shape=(1, 3, 16, 16)):
    rng = np.random.default_rng(1)
    lines = []
    for i in range(n):
        np.save(tmp_path / f"s{i}.npy", rng.standard_normal(shape).astype(np.float32))
        lines.append(f"s{i}.npy")
    (tmp_path / "list.txt").write_text("\n".join(lines) + "\n")
    attrs = {"x": {"idx": 0, "shape": list(shape), "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * shape[1],
                   "std": [1.0] * shape[1], "dtype": "float32"}}
    samples = [np.load(tmp_path / f"s{i}.npy") for i in range(n)]
    return {"inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}}, samples


def float_values(ir, samples):
    """Every tensor's float value per sample, node by node."""
    layers = ir.create_ir_layers(log=False)[0]
    vals = []
    for x in samples:
        env = {"x": x}
        for layer in layers:
            s = Session(ir, layer)
            env.update(zip([o.name for o in s.get_outputs()], s.run({i.name: env[i.name] for i in s.get_inputs()})))
        vals.append(env)
    return vals


def calibrated_table(ir, samples, weights=("w1", "w2", "w3"), biases=("b1", "b2", "b3")):
    vals = float_values(ir, samples)
    tab = {}
    for name in vals[0]:
        lo = float(min(v[name].min() for v in vals))
        hi = float(max(v[name].max() for v in vals))
        tab[name] = {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [lo], "max": [hi],
                     "ori_min": [lo], "ori_max": [hi], "scale": [], "zero_point": []}
    for w in weights:
        a = ir.get_array(next(t for t in ir.model.graph.initializer if t.name == w))
        m = a.reshape(a.shape[0], -1)
        tab[w] = {"name": w, "dtype": "int8", "qtype": "sym", "qmethod": "channel",
                  "min": m.min(1).astype(float).tolist(), "max": m.max(1).astype(float).tolist(),
                  "scale": [], "zero_point": []}
    for b in biases:
        tab[b] = {"name": b, "dtype": "int32", "qtype": "sym", "qmethod": "layer", "min": [], "max": [],
                  "scale": [], "zero_point": []}
    return finished(ir, tab)


def finished(ir, tab):
    """Scales and zero points from the ranges, biases to match, as the quantiser's later stages do."""
    tab = copy.deepcopy(tab)
    for name, par in tab.items():
        if par["dtype"] != "int32":
            ck.cal_scale_zp(ir, par)
    for node in ir.model.graph.node:
        if node.op_type in ("Conv", "Gemm"):
            ck.cal_bias(ir, node, tab)
    return tab


def quant_output_mse(ir, tab, samples):
    """The fake-quantised model's output error against float, layer by layer."""
    layers = ir.create_ir_layers(log=False)[0]
    consts = {t.name: ir.get_array(t) for t in ir.model.graph.initializer}
    err = []
    for x, ref in zip(samples, float_values(ir, samples)):
        env = {"x": x}
        for layer in layers:
            s = Session(ir, layer)
            node = layer.graph.node[0]
            feed = {i.name: ck.fake_tensor(env[i.name], tab.get(i.name)) for i in s.get_inputs()}
            for n in node.input[1:]:
                if n in consts:
                    feed[n] = ck.fake_tensor(consts[n], tab[n], node, ir)
            env.update(zip([o.name for o in s.get_outputs()], s.run(feed)))
        err.append(np.mean((env["y"] - ref["y"]) ** 2))
    return float(np.mean(err))


def weight_factors(before, after, name):
    """The factor a symmetric weight entry's range shows: the update widens it by one code."""
    r = np.array(after[name]["max"]) / np.array(before[name]["max"])
    return np.where(np.isclose(r, 1.0, rtol=0, atol=1e-12), 1.0, r * 127 / 128)


def on_grid(f):
    return all(x == 1.0 or np.isclose(GRID, x, rtol=1e-6).any() for x in np.ravel(f))


def test_mmse_refines_a_cnn(tmp_path, logs):
    ir = IRGraph(cnn())
    model_before = ir.model.SerializeToString()
    param, samples = dataset(tmp_path)
    tab = calibrated_table(ir, samples)
    normal = copy.deepcopy(tab)
    records = {k: v for k, v in tab.items()}

    assert MmseQaunt2(ir, param, tab).run() is None

    assert ir.model.SerializeToString() == model_before
    assert all(tab[k] is records[k] for k in records)
    assert all(p["scale"] == [] and p["zero_point"] == [] for p in tab.values())
    f1, f2 = weight_factors(normal, tab, "w1"), weight_factors(normal, tab, "w2")
    assert on_grid(f1) and on_grid(f2)
    # 14 x 14 output: a factor per channel; 7 x 7: one (float32-rounded) factor for the layer.
    assert len(np.unique(np.round(f1, 5))) > 1
    assert len(np.unique(np.round(f2, 5))) == 1 and f2[0] != 1.0
    assert quant_output_mse(ir, finished(ir, tab), samples) < quant_output_mse(ir, normal, samples)
    assert "The MMSE will consume a lot of memory!" in texts(logs, "WARNING")[0]


def consts_of(ir):
    return {t.name: np.array(ir.get_array(t), copy=True) for t in ir.model.graph.initializer}


def counting_session(fail_at=None, runs=None):
    class Counting(Session):
        n = 0

        def run(self, feed, *args, **kw):
            Counting.n += 1
            if runs is not None:
                runs.append(self.get_node0_name())
            if Counting.n == fail_at:
                raise RuntimeError("engine lost its device")
            return super().run(feed, *args, **kw)
    return Counting


def test_failing_run_leaves_table_as_it_was(tmp_path, logs, monkeypatch):
    ir = IRGraph(cnn())
    param, samples = dataset(tmp_path)
    tab = calibrated_table(ir, samples)
    before, consts = copy.deepcopy(tab), consts_of(ir)
    records = dict(tab)
    monkeypatch.setattr(session_mod, "Session", counting_session(fail_at=3))

    assert MmseQaunt2(ir, param, tab).run() is None

    assert tab == before and all(tab[k] is records[k] for k in records)
    after = consts_of(ir)
    assert all(np.array_equal(after[k], v) for k, v in consts.items())
    skipped = [t for t in texts(logs, "WARNING") if "skipped" in t]
    assert len(skipped) == 1 and "engine lost its device" in skipped[0] and "MMSE refinement" in skipped[0]


def reciprocal_net():
    """Conv-Relu, plus a small constant, then its reciprocal into a Conv: int8 rounds the
    smallest values to zero, so every quantised reciprocal holds infinity."""
    rng = np.random.default_rng(5)
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], name="conv1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c1"], ["r1"], name="relu1"),
             helper.make_node("Add", ["r1", "eps"], ["a"], name="add"),
             helper.make_node("Reciprocal", ["a"], ["inv"], name="recip"),
             helper.make_node("Conv", ["inv", "w2", "b2"], ["y"], name="conv2")]
    inits = [init("w1", (rng.standard_normal((4, 3, 3, 3)) * 0.3).astype(np.float32)),
             init("b1", np.zeros(4, np.float32)), init("eps", np.array([1e-3], np.float32)),
             init("w2", (rng.standard_normal((4, 4, 1, 1)) * 0.3).astype(np.float32)),
             init("b2", np.zeros(4, np.float32))]
    return make_model(nodes, [("x", [1, 3, 16, 16])], [("y", [1, 4, 16, 16])], inits)


def with_bad_sample(bad):
    def make(tmp_path, samples):
        x = samples[1].copy()
        x.flat[5] = bad
        np.save(tmp_path / "s1.npy", x)
    return make


@pytest.mark.parametrize("net, weights, spoil, unsearched", [
    (cnn, ("w1", "w2", "w3"), with_bad_sample(np.nan), ["r1", "f", "w1", "w2"]),
    (cnn, ("w1", "w2", "w3"), with_bad_sample(np.inf), ["r1", "f", "w1", "w2"]),
    (reciprocal_net, ("w1", "w2"), None, ["a"]),
], ids=["nan sample", "inf sample", "infinite quantised outputs"])
def test_searches_without_a_finite_error_keep_ranges_and_finish(tmp_path, logs, net, weights, spoil, unsearched):
    # Every candidate of such a search measures NaN or infinity: none is taken, the walk
    # goes on over the calibrated entry and the search says so.
    ir = IRGraph(net())
    param, samples = dataset(tmp_path, n=4)
    tab = calibrated_table(ir, samples, weights, ("b1", "b2", "b3")[:len(weights)])
    before = copy.deepcopy(tab)
    if spoil:
        spoil(tmp_path, samples)

    MmseQaunt2(ir, param, tab).run()

    warnings = texts(logs, "WARNING")
    assert [t for t in warnings if "skipped" in t] == []
    assert all(p["scale"] == [] and p["zero_point"] == [] for p in tab.values())
    for k, p in tab.items():
        assert np.isfinite(p["min"]).all() and np.isfinite(p["max"]).all(), k
    for name in unsearched:
        assert any(f"'{name}'" in t and "no finite error" in t for t in warnings), name
        if name not in weights:  # an activation keeps its calibrated range
            assert tab[name]["min"] == before[name]["min"] and tab[name]["max"] == before[name]["max"], name


def test_debug_skip_loads_the_first_runs_table(tmp_path, logs, monkeypatch):
    ir = IRGraph(cnn())
    param, samples = dataset(tmp_path)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(err_calib, "DEBUG_MMSE_SKIP", True)
    tab = calibrated_table(ir, samples)
    fresh = copy.deepcopy(tab)
    (tmp_path / "check_mmse_tab.pkl.tmp").write_bytes(b"mine")  # a user's file, not a temporary
    MmseQaunt2(ir, param, tab).run()
    assert os.path.exists("check_mmse_tab.pkl")
    assert (tmp_path / "check_mmse_tab.pkl.tmp").read_bytes() == b"mine"
    n_warn = len(texts(logs, "WARNING"))

    monkeypatch.setattr(session_mod, "Session", counting_session(fail_at=1))
    MmseQaunt2(ir, param, fresh).run()
    assert fresh == tab
    assert len(texts(logs, "WARNING")) == n_warn  # no memory warning, nothing searched


def test_tables_of_another_kind_are_refused_by_name(tmp_path, logs, monkeypatch):
    # another container used to be read as an empty table: nothing refined, success reported
    ir = IRGraph(cnn())
    param, samples = dataset(tmp_path)
    tab = calibrated_table(ir, samples)
    with pytest.raises(TypeError, match="quant_tab must be a dict of tensor names, not list"):
        MmseQaunt2(ir, param, list(tab.items())).run()
    # a skip file holding something else is named, and the table stays as it was
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(err_calib, "DEBUG_MMSE_SKIP", True)
    (tmp_path / "check_mmse_tab.pkl").write_bytes(pickle.dumps(list(tab.items())))
    before = copy.deepcopy(tab)
    MmseQaunt2(ir, param, tab).run()
    assert tab == before
    assert any("check_mmse_tab.pkl must be a dict of tensor names, not list" in t for t in texts(logs, "WARNING"))


def test_two_new_inputs_take_the_multi_input_form(tmp_path, logs, monkeypatch):
    rng = np.random.default_rng(2)
    nodes = [helper.make_node("Conv", ["x", "wa"], ["a"], name="conva"),
             helper.make_node("Conv", ["x", "wb"], ["b"], name="convb"),
             helper.make_node("Add", ["a", "b"], ["y"], name="add")]
    model = make_model(nodes, [("x", [1, 3, 8, 8])], [("y", [1, 4, 8, 8])],
                       [init("wa", rng.standard_normal((4, 3, 1, 1)).astype(np.float32)),
                        init("wb", rng.standard_normal((4, 3, 1, 1)).astype(np.float32))])
    ir = IRGraph(model)
    param, samples = dataset(tmp_path, n=4, shape=(1, 3, 8, 8))
    vals = float_values(ir, samples)
    tab = {}
    for name in ("x", "a", "b", "y"):
        lo, hi = float(min(v[name].min() for v in vals)), float(max(v[name].max() for v in vals))
        tab[name] = {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [lo * 1.5],
                     "max": [hi * 1.5], "ori_min": [lo], "ori_max": [hi], "scale": [], "zero_point": []}
    for w in ("wa", "wb"):
        a = consts_of(ir)[w]
        tab[w] = {"name": w, "dtype": "int8", "qtype": "sym", "qmethod": "layer", "min": [float(a.min())],
                  "max": [float(a.max())], "scale": [], "zero_point": []}
    tab = finished(ir, tab)
    refreshed = finished(ir, tab)
    runs = []
    monkeypatch.setattr(session_mod, "Session", counting_session(runs=runs))
    MmseQaunt2(ir, param, tab).run()

    assert [t for t in texts(logs, "WARNING") if "skipped" in t] == []
    # Both inputs searched on their own data; the Add is run once for the reference and once
    # more, per sample, on the searched inputs.
    for name in ("a", "b"):
        r = (tab[name]["max"][0] - tab[name]["min"][0]) / (refreshed[name]["max"][0] - refreshed[name]["min"][0])
        assert np.isclose(GRID, r, rtol=1e-6).any()
    assert runs.count("add") == 2 * 4


@pytest.mark.parametrize("env, more_after", [("1", False), ("01", True), (None, True)])
def test_empty_dataset_is_named_and_accuracy_switch(tmp_path, logs, monkeypatch, env, more_after):
    ir = IRGraph(cnn())
    param, samples = dataset(tmp_path)
    tab = calibrated_table(ir, samples)
    before = copy.deepcopy(tab)
    (tmp_path / "empty.txt").write_text("\n  \n")
    param["inputs_meta"]["dataset"] = str(tmp_path / "empty.txt")
    monkeypatch.setattr(err_calib, "DEBUG_TQDM_MORE", True)
    if env is None:
        monkeypatch.delenv("DEBUG_ACCURACY_TEST", raising=False)
    else:
        monkeypatch.setenv("DEBUG_ACCURACY_TEST", env)

    MmseQaunt2(ir, param, tab).run()

    assert tab == before
    skipped = [t for t in texts(logs, "WARNING") if "skipped" in t]
    assert len(skipped) == 1 and "empty.txt" in skipped[0] and "no sample" in skipped[0]
    assert err_calib.DEBUG_TQDM_MORE is more_after


def test_a_line_without_the_inputs_file_is_named(tmp_path, logs):
    ir = IRGraph(cnn())
    param, samples = dataset(tmp_path, n=2)
    tab = calibrated_table(ir, samples)
    before = copy.deepcopy(tab)
    # The input's file stands second on a line that holds one file.
    param["inputs_meta"]["attrs"]["x"]["idx"] = 1
    MmseQaunt2(ir, param, tab).run()
    assert tab == before
    skipped = [t for t in texts(logs, "WARNING") if "skipped" in t]
    assert len(skipped) == 1
    assert (f"The dataset line ['{tmp_path / 's0.npy'}'] holds 1 file(s), but the model input of idx 1 needs file "
            "number 2" in skipped[0])


def chain():
    """Conv layers whose activations the engine computes sample by sample."""
    rng = np.random.default_rng(5)
    t = lambda *s: (rng.standard_t(3, s) * 0.3).astype(np.float32)
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], name="conv1", pads=[1, 1, 1, 1]),
        helper.make_node("LeakyRelu", ["c1"], ["r1"], name="leaky", alpha=0.1),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], name="conv2", pads=[1, 1, 1, 1], group=2),
        helper.make_node("Sigmoid", ["c2"], ["r2"], name="sig"),
        helper.make_node("Conv", ["r2", "w3", "b3"], ["y"], name="conv3"),
    ]
    inits = [init("w1", t(8, 3, 3, 3)), init("b1", t(8)), init("w2", t(8, 4, 3, 3)), init("b2", t(8)),
             init("w3", t(8, 8, 1, 1)), init("b3", t(8))]
    return make_model(nodes, [("x", [1, 3, 16, 16])], [("y", [1, 8, 16, 16])], inits)


def per_sample_session(runs):
    """A session that runs a feed of several samples one sample at a time, as a layer that
    cannot take them at once is run."""
    class PerSample(Session):
        def run(self, feed, *args, **kw):
            dims = {d.name: d.shape for d in self.get_inputs()}
            n = next((len(v) for k, v in feed.items() if dims.get(k) and dims[k][0] != len(v)), None)
            if n is None:
                runs.append(1)
                return super().run(feed, *args, **kw)
            outs = []
            for i in range(n):
                runs.append(1)
                outs.append(super().run({k: v[i:i + 1] if k in dims else v for k, v in feed.items()}, *args, **kw))
            return [np.concatenate(parts) for parts in zip(*outs)]
    return PerSample


@pytest.mark.parametrize("model", [cnn, chain])
def test_all_samples_at_once_refine_as_one_by_one(tmp_path, logs, monkeypatch, model):
    ir = IRGraph(model())
    param, samples = dataset(tmp_path)
    tab = calibrated_table(ir, samples)
    apart = copy.deepcopy(tab)
    batched, split = [], []
    monkeypatch.setattr(session_mod, "Session", counting_session(runs=batched))
    MmseQaunt2(ir, param, tab).run()
    monkeypatch.setattr(session_mod, "Session", per_sample_session(split))
    MmseQaunt2(ir, param, apart).run()

    assert [t for t in texts(logs, "WARNING") if "skipped" in t] == []
    assert pickle.dumps(tab) == pickle.dumps(apart)
    assert tab != calibrated_table(ir, samples)
    # The convolutions' candidates take one run for all eight samples (the Gemm's, eight).
    assert len(batched) * 2 < len(split)
