"""Whole runs of the automatic hybrid adjustment: the accuracy stage on a calibrated CNN, the
driver's order of calls, the overflow stage of a float build, batching of the range
collection, and the graph's constants after a failed layer session."""
import copy

import numpy as np
import pytest
from onnx import helper

import vexo.api.session as session_mod
from onnx_models import init, make_model, texts
from vexo.api import calib_kit as ck
from vexo.api import mix_search as ms
from vexo.api.mix_search import Mix_Search
from vexo.api.model_net import IRGraph
from vexo.api.session import Session

F32 = np.float32


def cnn5():
    rng = np.random.default_rng(11)
    t = lambda *s: (rng.standard_normal(s) * 0.3).astype(F32)
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], name="conv1", pads=[1, 1, 1, 1]),
        helper.make_node("Sigmoid", ["c1"], ["s1"], name="sig1"),
        helper.make_node("Conv", ["s1", "w2", "b2"], ["c2"], name="conv2", pads=[1, 1, 1, 1]),
        helper.make_node("Tanh", ["c2"], ["s2"], name="tanh2"),
        helper.make_node("Conv", ["s2", "w3", "b3"], ["y"], name="conv3"),
    ]
    inits = [init("w1", t(8, 3, 3, 3)), init("b1", t(8)), init("w2", t(8, 8, 3, 3)), init("b2", t(8)),
             init("w3", t(4, 8, 1, 1)), init("b3", t(4))]
    return make_model(nodes, [("x", [1, 3, 12, 12])], [("y", [1, 4, 12, 12])], inits)


def dataset(tmp_path, n=2, shape=(1, 3, 12, 12), scale=1.0):
    rng = np.random.default_rng(1)
    lines = []
    for i in range(n):
        np.save(tmp_path / f"s{i}.npy", (rng.standard_normal(shape) * scale).astype(F32))
        lines.append(f"s{i}.npy")
    (tmp_path / "list.txt").write_text("\n".join(lines) + "\n")
    attrs = {"x": {"idx": 0, "shape": list(shape), "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * shape[1],
                   "std": [1.0] * shape[1], "dtype": "float32"}}
    samples = [np.load(tmp_path / f"s{i}.npy") for i in range(n)]
    param = {"qtype": "asym", "qmethod": "layer", "qalgorithm": "normal", "qnbins": 1024, "sparse_infer": False,
             "dtype_a": "int8", "dtype_w": "int8",
             "inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}}
    return param, samples


def float_values(ir, samples):
    layers = ir.create_ir_layers(log=False)[0]
    vals = []
    for x in samples:
        env = {"x": x}
        for layer in layers:
            s = Session(ir, layer)
            env.update(zip([o.name for o in s.get_outputs()], s.run({i.name: env[i.name] for i in s.get_inputs()})))
        vals.append(env)
    return vals


def calibrated_table(ir, samples, cut=None):
    """Extreme ranges over the samples; `cut` has its range cut to a tenth before finishing."""
    vals = float_values(ir, samples)
    tab = {}
    for name in vals[0]:
        lo = float(min(v[name].min() for v in vals))
        hi = float(max(v[name].max() for v in vals))
        if name == cut:
            lo, hi = lo / 10, hi / 10
        tab[name] = {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [lo], "max": [hi],
                     "scale": [], "zero_point": []}
    for w in ("w1", "w2", "w3"):
        a = ir.get_array(next(t for t in ir.model.graph.initializer if t.name == w))
        m = a.reshape(a.shape[0], -1)
        tab[w] = {"name": w, "dtype": "int8", "qtype": "sym", "qmethod": "channel",
                  "min": m.min(1).astype(float).tolist(), "max": m.max(1).astype(float).tolist(),
                  "scale": [], "zero_point": []}
    for b in ("b1", "b2", "b3"):
        tab[b] = {"name": b, "dtype": "int32", "qtype": "sym", "qmethod": "layer", "min": [], "max": [],
                  "scale": [], "zero_point": []}
    for par in tab.values():
        if par["dtype"] != "int32":
            ck.cal_scale_zp(ir, par)
    for node in ir.model.graph.node:
        if node.op_type == "Conv":
            ck.cal_bias(ir, node, tab)
    return tab


def fake_output_cosine(ir, tab, sample, ref):
    """The fake-quantised model's output against the float one, layer by layer."""
    layers = ir.create_ir_layers(log=False)[0]
    consts = {t.name: ir.get_array(t) for t in ir.model.graph.initializer}
    env = {"x": ck.fake_tensor(sample, tab.get("x"))}
    for layer in layers:
        s = Session(ir, layer)
        node = layer.graph.node[0]
        feed = {i.name: env[i.name] for i in s.get_inputs()}
        for n in node.input:
            if n in consts and n in tab:
                feed[n] = ck.fake_tensor(consts[n], tab[n], node, ir)
        for o, v in zip(s.get_outputs(), s.run(feed)):
            env[o.name] = ck.fake_tensor(v, tab.get(o.name))
    out = [n for n in env if n == ir.outputs[0]][0]
    from scipy.spatial import distance  # where used: a worker of the suite that runs no test here loads no SciPy
    return 1 - distance.cosine(env[out].ravel().astype(np.float64), ref.ravel().astype(np.float64))


def test_accuracy_moves_the_cut_tensor_to_float16(tmp_path, logs):
    param, samples = dataset(tmp_path)
    ir = IRGraph(cnn5())
    tab = calibrated_table(ir, samples, cut="s1")
    ref = float_values(ir, samples[:1])[0]["y"]
    cos_before = fake_output_cosine(ir, tab, samples[0], ref)
    consts = {t.name: ir.get_array(t).copy() for t in ir.model.graph.initializer}

    obj = Mix_Search(ir, param, True, tab)
    assert obj.data is None and obj.cos_thresh == 0.98 and obj.euc_thresh is None
    assert obj.run() == 0

    moved = obj.adjust_cgf["custom_quantize_layers"]
    assert list(moved)[0] == "s1" and set(moved.values()) == {"float16"}
    assert "c1" not in moved and "x" not in moved and "y" not in moved
    # borders of the float16 island, the table finished again
    converts = [n for n in ir.model.graph.node if n.op_type == "exDataConvert"]
    assert converts[0].input[0] == "c1" and converts[-1].input[0] == list(moved)[-1]
    assert obj.quant_tab is tab and tab["s1"]["dtype"] == "float16"
    assert all(p["scale"] for p in tab.values() if p.get("dtype") in ("int8", "int32") and p.get("min"))
    # the graph's own constants are as they were
    for t in ir.model.graph.initializer:
        if t.name in consts:
            np.testing.assert_array_equal(ir.get_array(t), consts[t.name])
    assert fake_output_cosine(ir, tab, samples[0], ref) > cos_before


def test_accuracy_under_batch_expansion_matches_one_sample(tmp_path):
    param, samples = dataset(tmp_path)
    ir = IRGraph(cnn5())
    tab = calibrated_table(ir, samples, cut="s1")
    plain = Mix_Search(ir, param, True, tab)
    plain._adjust_accuracy()
    expanded = IRGraph(cnn5())
    assert expanded.expand_batch(2)
    wide = Mix_Search(expanded, param, True, tab)  # the sample repeated, each slice run alone
    wide._adjust_accuracy()
    assert wide.adjust_cgf == plain.adjust_cgf and plain.adjust_cgf["custom_quantize_layers"]


def test_accuracy_thresholds(tmp_path):
    param, samples = dataset(tmp_path)
    ir = IRGraph(cnn5())
    tab = calibrated_table(ir, samples)
    # nothing falls below a cosine of -1; a Euclidean threshold of 0 fails every quantised tensor
    none = Mix_Search(ir, param, True, copy.deepcopy(tab), cos_thresh=-1.0)
    none._adjust_accuracy()
    assert none.adjust_cgf == {"custom_quantize_layers": {}}
    every = Mix_Search(ir, param, True, tab, cos_thresh=-1.0, euc_thresh=0.0)
    every._adjust_accuracy()
    assert list(every.adjust_cgf["custom_quantize_layers"]) == ["c1", "s1", "c2", "s2"]
    # a QAT graph runs only the quantised sessions and examines nothing
    ir.qat = True
    qat = Mix_Search(ir, param, True, tab, cos_thresh=-1.0, euc_thresh=0.0)
    qat._adjust_accuracy()
    assert qat.adjust_cgf == {"custom_quantize_layers": {}}


class Spy:
    """Stands in for the services the driver calls and records their order."""

    def __init__(self, monkeypatch, record, scores=(0.5, 0.9)):
        self.calls = []
        calls = self.calls
        scores = iter(scores)

        class Mmse:
            def __init__(self, ir, param, tab):
                calls.append("MmseQaunt2")

            def run(self):
                calls.append("mmse.run")

        monkeypatch.setattr(ms, "apply_hybrid_cfg", lambda ir, tab, cfg, **kw: calls.append(("apply", kw)))
        monkeypatch.setattr(ms, "compute_param", lambda ir, tab, param: calls.append("compute_param"))
        monkeypatch.setattr(ms, "MmseQaunt2", Mmse)

        def accuracy(obj):
            calls.append("_adjust_accuracy")
            obj.adjust_cgf["custom_quantize_layers"].update(record)

        monkeypatch.setattr(Mix_Search, "_adjust_accuracy", accuracy)
        monkeypatch.setattr(Mix_Search, "_get_layer_data", lambda obj: calls.append("_get_layer_data"))
        monkeypatch.setattr(Mix_Search, "_adjust_overflow", lambda obj: calls.append("_adjust_overflow"))
        monkeypatch.setattr(Mix_Search, "_optimize_param", lambda obj: calls.append("_optimize_param"))

        def score(obj):
            calls.append("score")
            return next(scores)

        monkeypatch.setattr(Mix_Search, "_output_similarity", score)


APPLY = ("apply", {"repeat_tip": False, "ignore_target": True})


MMSE_STEPS = [APPLY, "_optimize_param", "compute_param", "MmseQaunt2", "mmse.run", "_optimize_param", "compute_param"]
STEPS = [APPLY, "_optimize_param", "compute_param"]


# The adjustment is tried on copies and scored before and after; it is applied only when it
# does not score worse.
@pytest.mark.parametrize("alg,record,calls", [
    ("mmse", {"t": "float16"}, ["_adjust_accuracy", "score"] + MMSE_STEPS + ["score"] + MMSE_STEPS),
    ("normal", {"t": "float16"}, ["_adjust_accuracy", "score"] + STEPS + ["score"] + STEPS),
    ("kl_divergence", {"t": "float16"}, ["_adjust_accuracy", "score"] + STEPS + ["score"] + STEPS),
    ("mmse", {}, ["_adjust_accuracy"]),
])
def test_run_calls_in_order(monkeypatch, logs, alg, record, calls):
    spy = Spy(monkeypatch, record)
    ir = IRGraph(cnn5())
    assert Mix_Search(ir, {"qalgorithm": alg}, True, {}).run() == 0
    assert spy.calls == calls


@pytest.mark.parametrize("scores,applied,told", [
    ((0.5, 0.9), True, "goes from 0.5 to 0.9"),
    ((0.5, 0.5), True, "goes from 0.5 to 0.5"),
    ((0.9, 0.5), False, "would be 0.5, against 0.9 without"),
    ((0.9, float("nan")), False, "would be no number, against 0.9 without"),
    ((float("nan"), 0.2), True, "goes from no number to 0.2"),
    ((float("nan"), float("nan")), False, "would be no number, against no number without"),
    # per sample: one sample worse is worse, whatever the mean
    (([0.5, 0.9], [0.9, 0.4]), False, "would be 0.65, against 0.7 without (mean of 2 samples)"),
    (([0.5, 0.6], [0.5, 0.8]), True, "goes from 0.55 to 0.65 (mean of 2 samples)"),
])
def test_an_adjustment_that_scores_worse_is_not_handed_back(monkeypatch, logs, scores, applied, told):
    spy = Spy(monkeypatch, {"t": "float16", "u": "int16"}, scores)
    ir = IRGraph(cnn5())
    model = ir.model.SerializeToString()
    assert Mix_Search(ir, {"qalgorithm": "normal"}, True, {}).run() == 0
    assert spy.calls == ["_adjust_accuracy", "score"] + STEPS + ["score"] + (STEPS if applied else [])
    said = [(lvl, t) for lvl, t in logs if "Mix_Search" in t]
    assert len(said) == 1 and told in said[0][1]
    if applied:
        assert said[0][0] == "INFO" and "moves 1 tensors to float16 and 1 to int16" in said[0][1]
    else:
        assert said[0][0] == "WARNING" and "with 1 tensors moved to float16 and 1 to int16" in said[0][1]
    assert ir.model.SerializeToString() == model  # the trial ran on a copy


@pytest.mark.parametrize("do_quant,qat,path", [
    (False, False, "overflow"), (None, False, "overflow"), (0, True, "overflow"), (True, True, "accuracy"),
])
def test_run_picks_the_stage_by_do_quant(monkeypatch, do_quant, qat, path):
    spy = Spy(monkeypatch, {})
    ir = IRGraph(cnn5())
    ir.qat = qat
    obj = Mix_Search(ir, {"qalgorithm": "normal"}, do_quant, {})
    assert obj.data == ({} if path == "overflow" else None)
    assert obj.run() == 0
    assert spy.calls == (["_get_layer_data", "_adjust_overflow"] if path == "overflow" else ["_adjust_accuracy"])



def test_a_model_where_the_graph_is_asked_is_refused_by_name():
    with pytest.raises(TypeError, match="Mix_Search: ir must be an IRGraph, not ModelProto"):
        Mix_Search(cnn5(), {"qalgorithm": "normal"}, True, {})


# ---- the overflow stage of a float build

def big_model():
    nodes = [
        helper.make_node("Mul", ["x", "k"], ["m"], name="mul_up"),
        helper.make_node("Mul", ["m", "k_inv"], ["s"], name="mul_down"),
        helper.make_node("Relu", ["s"], ["y"], name="relu"),
    ]
    inits = [init("k", np.array([1000.0], F32)), init("k_inv", np.array([0.001], F32))]
    return make_model(nodes, [("x", [1, 3, 4, 4])], [("y", [1, 3, 4, 4])], inits)


def float_table(ir, param):
    from vexo.api.quantizer import Quantizer
    p = dict(param, dtype_a="float16", dtype_w="float16")
    q = Quantizer(ir, p)
    q.run(p["inputs_meta"])
    return q.quant_tab


def test_overflow_moves_tensor_and_consumer_outputs_to_int16(tmp_path, logs):
    param, _ = dataset(tmp_path, n=3, shape=(1, 3, 4, 4), scale=30.0)  # |x| up to ~70 -> m ~ 70,000
    ir = IRGraph(big_model())
    tab = float_table(ir, param)
    before = copy.deepcopy(tab)
    obj = Mix_Search(ir, {k: param[k] for k in ("qtype", "qmethod", "qalgorithm", "qnbins", "inputs_meta",
                                                 "sparse_infer")}, False, tab)
    obj._get_layer_data()
    assert obj.data["m"]["max"][0] > 65504 and abs(obj.data["x"]["max"][0]) < 65504
    obj._adjust_overflow()
    assert obj.adjust_cgf["custom_quantize_layers"] == {"m": "int16", "s": "int16"}
    warns = [t for t in texts(logs, "WARNING") if "exceeds Fp16" in t]
    assert len(warns) == 1 and "Tensor name:'m' value range exceeds Fp16 Max, convert it to Int16" in warns[0]
    int16 = obj.quantizer.quant_tab
    for name in ("x", "m", "s"):  # the tensor, its producer's input, its consumer's output
        assert tab[name] == dict(int16[name], dtype="float16") and int16[name]["dtype"] == "int16"
    for name in tab:
        if name not in ("x", "m", "s", "k", "k_inv"):
            assert tab[name] == before[name]


# GDQ solves weight codes only: the int16 re-quantisation takes plain ranges for it.
@pytest.mark.parametrize("alg", ["normal", "gdq"])
def test_overflow_run_applies_int16(tmp_path, logs, alg):
    param, _ = dataset(tmp_path, n=2, shape=(1, 3, 4, 4), scale=30.0)
    ir = IRGraph(big_model())
    tab = float_table(ir, param)
    obj = Mix_Search(ir, dict(param, qalgorithm=alg), False, tab)
    assert obj.run() == 0
    assert tab["m"]["dtype"] == "int16" and tab["s"]["dtype"] == "int16"
    assert any(n.op_type == "exDataConvert" for n in ir.model.graph.node)


def test_an_overflowing_graph_input_moves_its_consumers_and_the_build_goes_on(tmp_path, logs):
    # x itself beyond float16: its consumer runs at int16; the input has no producer to move, and
    # its name in the configuration was refused, ending the build.
    param, _ = dataset(tmp_path, n=2, shape=(1, 3, 4, 4), scale=1e5)
    ir = IRGraph(big_model())
    tab = float_table(ir, param)
    obj = Mix_Search(ir, dict(param), False, tab)
    assert obj.run() == 0
    assert any("Tensor name:'x' value range exceeds Fp16" in t for t in texts(logs, "WARNING"))
    layers = obj.adjust_cgf["custom_quantize_layers"]
    assert "x" not in layers and layers["m"] == "int16"
    assert tab["m"]["dtype"] == "int16" and tab["x"]["scale"]
    assert any(n.op_type == "exDataConvert" and n.input[0] == "x" for n in ir.model.graph.node)


@pytest.mark.parametrize("rng,word", [
    ((65504.0, -65504.0), None), ((65505.0, 0.0), "Max"), ((10.0, -70000.0), "Min"), ((7e4, -7e4), "Max"),
    ((float("nan"), float("nan")), None), ((float("inf"), 0.0), "Max"), ((0.0, float("-inf")), "Min"),
    # in double: just past the limit, though float32 would round it back to 65504
    ((65504.001, 0.0), "Max"),
])
def test_overflow_test_per_range(logs, rng, word):
    obj = Mix_Search(IRGraph(big_model()), {}, False, {})
    obj.data["t"] = {"max": [rng[0]], "min": [rng[1]]}
    obj._adjust_overflow()
    assert obj.adjust_cgf["custom_quantize_layers"] == ({"t": "int16"} if word else {})
    warns = [t for t in texts(logs, "WARNING") if "exceeds Fp16" in t]
    assert len(warns) == (1 if word else 0)
    assert all(f"Fp16 {word}, convert" in t for t in warns)
    assert not hasattr(obj, "quantizer")  # an empty table: no re-quantisation


# ---- batches of the range collection

class EchoSession:
    """A layer session that passes its input through (Relu); counts runs per session."""
    made = []

    def __init__(self, ir, model):
        self.inputs = [i for i in model.graph.input if i.name not in {t.name for t in model.graph.initializer}]
        self.outputs = list(model.graph.output)
        self.runs = 0
        EchoSession.made.append(self)

    def get_inputs(self):
        return [type("D", (), {"name": i.name, "shape": [1, 4]})() for i in self.inputs]

    def get_outputs(self):
        return [type("D", (), {"name": o.name})() for o in self.outputs]

    def run(self, feed, inters=None, quant_tab=None):
        self.runs += 1
        return [np.maximum(next(iter(feed.values())), 0)]


def test_layer_data_batches_by_memory_budget(tmp_path, monkeypatch):
    from vexo.api import progress
    rng = np.random.default_rng(0)
    lines = []
    for i in range(10):
        np.save(tmp_path / f"{i}.npy", (rng.standard_normal((1, 4)) + i).astype(F32))
        lines.append(f"{i}.npy")
    (tmp_path / "list.txt").write_text("\n".join(lines))
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="r1"), helper.make_node("Relu", ["r"], ["y"], name="r2")]
    ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("y", [1, 4])]))
    ir.set_shape("r", [1, 0x20000000 // 16], check_size=False)  # 4 samples fit the 512 MiB budget
    descs = []
    real_bar = progress.Bar

    def spy_bar(*a, **kw):
        descs.append(kw.get("desc"))
        kw["disable"] = True
        return real_bar(*a, **kw)

    monkeypatch.setattr(progress, "Bar", spy_bar)
    monkeypatch.setattr(session_mod, "Session", EchoSession)
    EchoSession.made = []
    attrs = {"x": {"idx": 0, "layout": "nchw", "rgb2bgr": False, "mean": [0.0], "std": [1.0], "dtype": "float32"}}
    obj = Mix_Search(ir, {"inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}}, False, {})
    obj._get_layer_data()
    assert [d for d in descs if d.startswith("I Get Overflow")] == [f"I Get Overflow {k}/3" for k in (1, 2, 3)]
    assert [s.runs for s in EchoSession.made] == [4, 4, 4, 4, 2, 2]
    xs = [np.load(tmp_path / f"{i}.npy") for i in range(10)]
    assert obj.data["x"] == {"max": [float(max(x.max() for x in xs))], "min": [float(min(x.min() for x in xs))]}
    assert obj.data["y"]["max"] == [float(max(np.maximum(x, 0).max() for x in xs))]


@pytest.mark.parametrize("lines,msg", [("", "has no sample"), ("a.npy", "known non-zero size")])
def test_layer_data_refuses_empty_batches(tmp_path, lines, msg):
    (tmp_path / "list.txt").write_text(lines)
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="r1")]
    ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("y", [1, 4])]))  # no node reads y: nothing to size by
    attrs = {"x": {"idx": 0, "layout": "nchw", "rgb2bgr": False, "mean": [0.0], "std": [1.0], "dtype": "float32"}}
    obj = Mix_Search(ir, {"inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}}, False, {})
    if msg == "known non-zero size":
        ir.set_shape("x", [1, 0], check_size=False)
    with pytest.raises(ValueError, match=msg):
        obj._get_layer_data()


def two_input_add(tmp_path, lines):
    """x + z -> Relu over a dataset list of `lines`, and the search's param for it."""
    for n in ("a", "b"):
        np.save(tmp_path / f"{n}.npy", np.ones((1, 4), F32))
    (tmp_path / "list.txt").write_text(lines)
    nodes = [helper.make_node("Add", ["x", "z"], ["s"], name="add"), helper.make_node("Relu", ["s"], ["y"], name="r")]
    ir = IRGraph(make_model(nodes, [("x", [1, 4]), ("z", [1, 4])], [("y", [1, 4])]))
    attr = {"layout": "nchw", "rgb2bgr": False, "mean": [0.0], "std": [1.0], "dtype": "float32"}
    attrs = {"x": dict(attr, idx=0), "z": dict(attr, idx=1)}
    return ir, {"inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}}


def test_a_dataset_line_short_of_an_input_is_named(tmp_path):
    # A float build reaches the range collection without the quantiser's check of the list.
    ir, param = two_input_add(tmp_path, "a.npy b.npy\na.npy\n")
    obj = Mix_Search(ir, param, False, {})
    with pytest.raises(ValueError, match=r"Line 2 of the dataset list '.*list.txt' has 1 entries, but the model "
                                         r"has 2 inputs!"):
        obj._get_layer_data()
    assert obj.data == {}  # refused before any layer ran


@pytest.mark.parametrize("path, message", [
    (["inputs_meta", "attrs", "x", "std"], r"param\['inputs_meta'\]\['attrs'\]\['x'\] has no 'std'"),
    (["inputs_meta", "attrs", "z"], r"param\['inputs_meta'\]\['attrs'\] has no 'z'"),
    (["inputs_meta", "dataset"], r"param\['inputs_meta'\] has no 'dataset': the path of the calibration dataset"),
    (["inputs_meta"], r"\(param\) has no 'inputs_meta'"),
])
def test_a_missing_input_record_key_is_named_with_the_input(tmp_path, path, message):
    ir, param = two_input_add(tmp_path, "a.npy b.npy\n")
    holder = param
    for key in path[:-1]:
        holder = holder[key]
    del holder[path[-1]]
    obj = Mix_Search(ir, param, False, {})
    with pytest.raises(KeyError, match=message):
        obj._get_layer_data()


# ---- a failing quantised session

def test_failed_quantised_session_restores_constants(tmp_path, monkeypatch):
    rng = np.random.default_rng(4)
    w = (rng.standard_normal((600, 500)) * 0.1).astype(F32)  # large: kept apart from the protobuf
    nodes = [helper.make_node("Gemm", ["x", "w", "b"], ["y"], name="gemm", transB=1)]
    model = make_model(nodes, [("x", [1, 500])], [("y", [1, 600])], [init("w", w), init("b", np.zeros(600, F32))])
    ir = IRGraph(model, initializer_dat={})
    assert "w" in (ir.initializer_dat or {})
    np.save(tmp_path / "s.npy", rng.standard_normal((1, 500)).astype(F32))
    (tmp_path / "list.txt").write_text("s.npy\n")
    attrs = {"x": {"idx": 0, "layout": "nchw", "rgb2bgr": False, "mean": [0.0], "std": [1.0], "dtype": "float32"}}
    param = {"inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}}
    tab = {"w": {"name": "w", "dtype": "int8", "qtype": "sym", "qmethod": "layer", "min": [float(w.min())],
                 "max": [float(w.max())], "scale": [], "zero_point": []}}
    ck.cal_scale_zp(ir, tab["w"])
    before = {t.name: ir.get_array(t).copy() for t in ir.model.graph.initializer}
    made, seen = [], []

    class FailingSecond(Session):
        def __init__(self, ir_, model_):
            made.append(1)
            if len(made) == 2:  # the quantised session of the first layer
                seen.append(ir_.initializer_dat["w"].copy())
                raise RuntimeError("session construction failed")
            super().__init__(ir_, model_)

    monkeypatch.setattr(session_mod, "Session", FailingSecond)
    with pytest.raises(RuntimeError, match="session construction failed"):
        Mix_Search(ir, param, True, tab)._adjust_accuracy()
    assert not np.array_equal(seen[0], before["w"])  # the session was to see the fake-quantised weight
    for t in ir.model.graph.initializer:
        np.testing.assert_array_equal(ir.get_array(t), before[t.name])


# ---- the quantised runs compute with the fake-quantised weights

@pytest.mark.parametrize("op", ["Conv", "Gemm"])  # one session serves both runs; a session per run
def test_quantised_runs_use_fake_weights_kept_in_the_model(tmp_path, op):
    """The weight, small enough to stay in the model, is quantised with its range cut to a
    tenth; the layer output has its own full range. That output strays past the distance
    threshold only if the quantised runs compute with the fake-quantised weight (clipping
    shrinks the output, which cosine similarity would not see)."""
    rng = np.random.default_rng(7)
    if op == "Conv":
        w, shape = (rng.standard_normal((4, 3, 3, 3)) * 0.3).astype(F32), [1, 3, 6, 6]
        node = helper.make_node("Conv", ["x", "w"], ["c"], name="layer", pads=[1, 1, 1, 1])
    else:
        w, shape = (rng.standard_normal((4, 12)) * 0.3).astype(F32), [1, 12]
        node = helper.make_node("Gemm", ["x", "w"], ["c"], name="layer", transB=1)
    x = rng.standard_normal(shape).astype(F32)
    model = make_model([node, helper.make_node("Relu", ["c"], ["y"], name="relu")], [("x", shape)], [("y", None)],
                       [init("w", w)])
    ir = IRGraph(model)
    assert not ir.initializer_dat
    np.save(tmp_path / "s.npy", x)
    (tmp_path / "list.txt").write_text("s.npy\n")
    attrs = {"x": {"idx": 0, "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * shape[1],
                   "std": [1.0] * shape[1], "dtype": "float32"}}
    param = {"inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}}
    c = Session(ir, ir.create_ir_layers(log=False)[0][0]).run({"x": x})[0]
    cut = float(np.abs(w).max()) / 10
    tab = {"w": {"name": "w", "dtype": "int8", "qtype": "sym", "qmethod": "layer", "min": [-cut], "max": [cut],
                 "scale": [], "zero_point": []},
           "c": {"name": "c", "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [float(c.min())],
                 "max": [float(c.max())], "scale": [], "zero_point": []}}
    for par in tab.values():
        ck.cal_scale_zp(ir, par)
    before = ir.get_array(ir.model.graph.initializer[0]).copy()
    obj = Mix_Search(ir, param, True, tab, euc_thresh=0.1)
    obj._adjust_accuracy()
    assert obj.adjust_cgf["custom_quantize_layers"] == {"c": "float16"}
    np.testing.assert_array_equal(ir.get_array(ir.model.graph.initializer[0]), before)


# ---- the layer-run methods over Session objects

def first_layer(tmp_path, qat=False):
    param, samples = dataset(tmp_path)
    ir = IRGraph(cnn5())
    tab = calibrated_table(ir, samples)
    ir.qat = qat
    layers = ir.create_ir_layers(log=False)[0]
    paths = [str(tmp_path / "s0.npy")]
    return ir, param, tab, layers, paths


def test_cal_feature_map_shares_and_quantises_entries(tmp_path):
    ir, param, tab, layers, paths = first_layer(tmp_path)
    obj = Mix_Search(ir, param, True, tab)
    f, q, fi = {}, {}, {}
    obj._cal_feature_map(Session(ir, layers[0]), Session(ir, layers[0]), paths, f, q, fi)
    assert fi["x"] is q["x"] and f["x"] is not q["x"]  # a model input with an entry
    assert set(f) == set(q) == set(fi) == {"x", "c1"}
    np.testing.assert_array_equal(q["c1"], ck.fake_tensor(q["c1"], tab["c1"]))  # on the entry's grid
    # the next layer's input from an earlier layer: the float entry quantised once
    stored = fi["c1"]
    obj._cal_feature_map(Session(ir, layers[1]), Session(ir, layers[1]), paths, f, q, fi)
    assert fi["c1"] is not stored
    np.testing.assert_array_equal(fi["c1"], ck.fake_tensor(f["c1"], tab["c1"]))
    # an output already held is not replaced
    kept = q["s1"]
    obj._infer_by_sess(Session(ir, layers[1]), q)
    assert q["s1"] is kept


def test_cal_feature_map_qat_fills_only_the_quantised_map(tmp_path):
    ir, param, tab, layers, paths = first_layer(tmp_path, qat=True)
    f, q, fi = {}, {}, {}
    Mix_Search(ir, param, True, tab)._cal_feature_map(Session(ir, layers[0]), None, paths, f, q, fi)
    assert f == {} and fi == {} and set(q) == {"x", "c1"}


# ---- extended operators: their internal tensors and the table

def attention_model():
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("exDotAttend", ["r", "x", "x"], ["o"], name="att", scale=0.5),
             helper.make_node("Sigmoid", ["o"], ["y"], name="sig")]
    return IRGraph(make_model(nodes, [("x", [1, 4, 1, 6])], [("y", [1, 4, 1, 6])]))


def test_extended_operators_report_ranges_and_take_the_table(tmp_path, monkeypatch, logs):
    from vexo.api.quantizer import Quantizer
    param, samples = dataset(tmp_path, n=3, shape=(1, 4, 1, 6))
    ir = attention_model()
    obj = Mix_Search(ir, param, False, {})
    obj._get_layer_data()
    internals = {}
    for x in samples:
        rec = {}
        Session(ir).run({"x": x}, rec)
        for name, r in rec.items():
            internals.setdefault(name, []).append(r["tensor"])
    assert list(internals) == ["att_q_matmul", "att_q_softmax"]
    assert list(obj.data) == ["x", "r", "o", "att_q_matmul", "att_q_softmax", "y"]
    for name, arrays in internals.items():
        joined = np.stack(arrays)
        assert obj.data[name] == {"max": [float(joined.max())], "min": [float(joined.min())]}, name

    q = Quantizer(ir, dict(param, qalgorithm="normal"))
    q.run(param["inputs_meta"], disable_fp16_hybrid=True)
    tab = q.quant_tab
    seen = []

    class Spy(Session):
        def run(self, feed, inters=None, quant_tab=None):
            if any(n.op_type == "exDotAttend" for n in self.model.graph.node):
                seen.append(sorted(quant_tab or {}))
            return super().run(feed, inters, quant_tab)

    monkeypatch.setattr(session_mod, "Session", Spy)
    Mix_Search(ir, param, True, tab)._adjust_accuracy()
    # The float runs go without a table, the quantised ones with the whole of it.
    assert [] in seen and sorted(tab) in seen


def test_the_accuracy_stage_moves_a_tensor_past_float16_to_int16(tmp_path):
    # float16 cannot hold m (up to some 70,000): it goes to int16 instead, s to float16.
    from vexo.api.quantizer import Quantizer
    param, _ = dataset(tmp_path, n=2, shape=(1, 3, 4, 4), scale=30.0)
    q = Quantizer(IRGraph(big_model()), param)
    q.run(None, disable_fp16_hybrid=True)
    obj = Mix_Search(q.ir, param, True, q.quant_tab, cos_thresh=-1.0, euc_thresh=0.0)
    obj._adjust_accuracy()
    assert obj.adjust_cgf["custom_quantize_layers"] == {"m": "int16", "s": "float16"}


def test_a_tensor_whose_calibrated_range_passes_float16_goes_to_int16(tmp_path):
    # The stage measures on the first sample, whose m stays far below float16's largest
    # value; the second sample, in the calibration, takes m to some 70,000.
    from vexo.api.quantizer import Quantizer
    param, _ = dataset(tmp_path, n=2, shape=(1, 3, 4, 4), scale=60.0)
    np.save(tmp_path / "s0.npy", np.full((1, 3, 4, 4), 0.5, F32))
    q = Quantizer(IRGraph(big_model()), param)
    q.run(None, disable_fp16_hybrid=True)
    assert q.quant_tab["m"]["max"][0] > 65504
    obj = Mix_Search(q.ir, param, True, q.quant_tab, cos_thresh=-1.0, euc_thresh=0.0)
    obj._adjust_accuracy()
    assert obj.adjust_cgf["custom_quantize_layers"] == {"m": "int16", "s": "float16"}


def test_a_tensor_that_quantisation_makes_infinite_counts_as_failing(tmp_path):
    # r is at least 0.001 in float, but int8 rounds its small values to 0 beside its largest
    # (about 3): the quotient q becomes infinite, its cosine no number. That fails; it does
    # not pass.
    from vexo.api.quantizer import Quantizer
    nodes = [helper.make_node("Relu", ["x"], ["p"], name="relu"),
             helper.make_node("Add", ["p", "eps"], ["r"], name="add"),
             helper.make_node("Div", ["x", "r"], ["q"], name="div"),
             helper.make_node("Mul", ["q", "one"], ["y"], name="mul")]
    model = make_model(nodes, [("x", [1, 3, 4, 4])], [("y", [1, 3, 4, 4])],
                       [init("eps", np.array([0.001], F32)), init("one", np.array([1.0], F32))])
    param, _ = dataset(tmp_path, n=2, shape=(1, 3, 4, 4))
    q = Quantizer(IRGraph(model), param)
    q.run(None, disable_fp16_hybrid=True)
    obj = Mix_Search(q.ir, param, True, q.quant_tab)
    obj._adjust_accuracy()
    assert obj.adjust_cgf["custom_quantize_layers"].get("q") == "float16"


def test_a_tensor_that_quantisation_makes_all_zero_counts_as_failing(tmp_path):
    # t is p / 10,000 in float, but its table holds a range a million times wider: every int8
    # code of t is 0 and its cosine no number. That fails. z is 0 in float too: nothing to
    # compare, so it is left alone.
    from vexo.api.quantizer import Quantizer
    nodes = [helper.make_node("Relu", ["x"], ["p"], name="relu"),
             helper.make_node("Mul", ["p", "k"], ["t"], name="small"),
             helper.make_node("Mul", ["p", "zero"], ["z"], name="zeroed"),
             helper.make_node("Add", ["t", "z"], ["s"], name="add"),
             helper.make_node("Mul", ["s", "one"], ["y"], name="mul")]
    model = make_model(nodes, [("x", [1, 3, 4, 4])], [("y", [1, 3, 4, 4])],
                       [init("k", np.array([1e-4], F32)), init("zero", np.array([0.0], F32)),
                        init("one", np.array([1.0], F32))])
    param, _ = dataset(tmp_path, n=2, shape=(1, 3, 4, 4))
    q = Quantizer(IRGraph(model), param)
    q.run(None, disable_fp16_hybrid=True)
    tab = q.quant_tab
    assert tab["t"]["dtype"] == tab["z"]["dtype"] == "int8"
    tab["t"].update(min=[-100.0], max=[100.0], scale=[], zero_point=[])
    ck.cal_scale_zp(q.ir, tab["t"])
    obj = Mix_Search(q.ir, param, True, tab)
    obj._adjust_accuracy()
    moved = obj.adjust_cgf["custom_quantize_layers"]
    assert moved.get("t") == "float16" and "z" not in moved
