"""Whole bias-correction runs on a tiny Conv and Gemm model with a quantisation table: each
corrected bias element moves by the mean channel error, checked against a walk of the model
node by node; a failing run leaves the graph and the table as they were."""
import copy

import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, run_ort, texts
import vexo.api.offset_fix as offset_fix
from vexo.api import calib_kit as ck
from vexo.api.model_net import IRGraph
from vexo.api.offset_fix import IBC
from vexo.api.session import Session

N_SAMPLES = 4


def conv_gemm(reduce_tail=False):
    """x -> Conv -> Relu -> Conv -> Flatten -> Gemm -> y; with `reduce_tail` a ReduceSum after
    the Gemm, which makes the graph refuse batch expansion."""
    rng = np.random.default_rng(5)
    t = lambda *s: (rng.standard_t(3, s) * 0.3).astype(np.float32)
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], name="conv1", pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"], name="relu1"),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], name="conv2"),
        helper.make_node("Flatten", ["c2"], ["f"], name="flat"),
        helper.make_node("Gemm", ["f", "w3", "b3"], ["y"], name="gemm", transB=1),
    ]
    outputs = [("y", [1, 5])]
    if reduce_tail:
        nodes.append(helper.make_node("ReduceSum", ["y"], ["s"], name="rsum", keepdims=1))
        outputs = [("s", [1, 1])]
    inits = [init("w1", t(4, 3, 3, 3)), init("b1", t(4)), init("w2", t(6, 4, 3, 3)), init("b2", t(6)),
             init("w3", t(5, 216)), init("b3", t(5))]
    return make_model(nodes, [("x", [1, 3, 8, 8])], outputs, inits)


def dataset(tmp_path, n=N_SAMPLES, shape=(1, 3, 8, 8)):
    rng = np.random.default_rng(1)
    samples = []
    for i in range(n):
        a = rng.standard_normal(shape).astype(np.float32)
        np.save(tmp_path / f"s{i}.npy", a)
        samples.append(a)
    (tmp_path / "list.txt").write_text("".join(f"s{i}.npy\n" for i in range(n)))
    attrs = {"x": {"idx": 0, "shape": list(shape), "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * shape[1],
                   "std": [1.0] * shape[1], "dtype": "float32"}}
    return {"inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}}, samples


def run_one(node, feed, consts):
    """One node through onnxruntime, any batch."""
    ins = [n for n in node.input if n not in consts]
    m = make_model([node], [(n, None) for n in ins], [(o, None) for o in node.output],
                   [init(k, consts[k]) for k in node.input if k in consts])
    return dict(zip(node.output, run_ort(m, {n: feed[n] for n in ins})))


def float_env(model, x):
    consts = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    env = {"x": x}
    for node in model.graph.node:
        env.update(run_one(node, env, consts))
    return env


def table(ir, model, samples):
    env = float_env(model, np.concatenate(samples))
    tab = {}
    for name, v in env.items():
        tab[name] = {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [float(v.min())],
                     "max": [float(v.max())], "scale": [], "zero_point": []}
    for t in model.graph.initializer:
        a = numpy_helper.to_array(t)
        if t.name[0] == "w":
            m = a.reshape(a.shape[0], -1)
            tab[t.name] = {"name": t.name, "dtype": "int8", "qtype": "sym", "qmethod": "channel",
                           "min": m.min(1).astype(float).tolist(), "max": m.max(1).astype(float).tolist(),
                           "scale": [], "zero_point": []}
        else:
            tab[t.name] = {"name": t.name, "dtype": "int32", "qtype": "sym", "qmethod": "layer", "min": [],
                           "max": [], "scale": [], "zero_point": []}
    for par in tab.values():
        if par["dtype"] != "int32":
            ck.cal_scale_zp(ir, par)
    for node in ir.model.graph.node:
        if node.op_type in ("Conv", "Gemm"):
            ck.cal_bias(ir, node, tab)
    return tab


def expected_biases(model, tab, samples, is_layer, per_sample=False):
    """The correction walked node by node: the float stream, the quantised stream (fake
    constants, plain activations) and, for a Conv or Gemm fed by a quantised intermediate,
    the channel means of (reference - quantised)."""
    ir = IRGraph(model)
    orig = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    consts = dict(orig)  # what the quantised stream computes with
    x = np.concatenate(samples)
    f, q, out = {"x": x}, {"x": x}, {}

    def node_run(node, feed, consts):
        # Per sample where the run is: a tensor's rounding can flip on the last bit of a conv.
        if not per_sample:
            return run_one(node, feed, consts)
        parts = [run_one(node, {k: v[i:i + 1] for k, v in feed.items()}, consts) for i in range(len(x))]
        return {k: np.concatenate([p[k] for p in parts]) for k in parts[0]}

    for node in model.graph.node:
        t = node.input[0]
        fake = lambda c: {c: ck.fake_tensor(consts[c], tab[c], node, ir)} if c in consts else {}
        fq_consts = {}
        for c in node.input[1:]:
            fq_consts.update(fake(c))
        corrected = node.op_type in ("Conv", "Gemm") and t != "x" and tab[t]["dtype"] in ("int4", "int8", "int16")
        if corrected:
            inp = ck.fake_tensor(q[t], tab[t])
            ref = node_run(node, {t: f[t] if is_layer else inp}, orig)[node.output[0]]
            qo = node_run(node, {t: inp}, {**orig, **fq_consts})[node.output[0]]
            d = ref - qo
            b = orig[node.input[2]].copy()
            for k in range(d.shape[1]):
                b[k] += np.mean(d[:, k])
            out[node.input[2]] = b
            if is_layer:
                consts[node.input[2]] = b
                fq_consts.update(fake(node.input[2]))
        f.update(node_run(node, f, orig))
        q.update(node_run(node, q, {**consts, **fq_consts}))
    return out


def biases(ir):
    return {t.name: np.array(ir.get_array(t), copy=True) for t in ir.model.graph.initializer if t.name[0] == "b"}


@pytest.mark.parametrize("is_layer", [False, True], ids=["default", "layer"])
@pytest.mark.parametrize("refused", [False, True], ids=["expanded", "per-sample"])
def test_biases_move_by_the_mean_channel_error(tmp_path, logs, is_layer, refused):
    model = conv_gemm(reduce_tail=refused)
    ir = IRGraph(model)
    param, samples = dataset(tmp_path)
    tab = table(ir, model, samples)
    before = biases(ir)
    records = dict(tab)
    expect = expected_biases(model, copy.deepcopy(tab), samples, is_layer, per_sample=refused)

    ibc = IBC(ir, param, tab, is_layer)
    assert ibc.run() is None

    assert ibc.batch_size == (N_SAMPLES if refused else 0)
    after = biases(ir)
    # conv1 reads the graph input and the Flatten only moves data: b1 is left alone.
    assert sorted(expect) == ["b2", "b3"]
    np.testing.assert_array_equal(after["b1"], before["b1"])
    for name, b in expect.items():
        shift = b - before[name]
        assert np.abs(shift).min() > 1e-4
        # A few last bits of a layer output (engine kernels differ for fed and stored weights).
        np.testing.assert_allclose(after[name] - before[name], shift, rtol=1e-4, atol=2e-5)
    work = biases(ibc.ir)
    for name in expect:
        np.testing.assert_array_equal(work[name], after[name] if is_layer else before[name])
    assert all(tab[k] is records[k] for k in records)
    assert all(p["scale"] == [] and p["zero_point"] == [] for p in tab.values())
    assert [t for t in texts(logs, "WARNING") if "skipped" in t] == []
    assert any("expand batch" in t for t in texts(logs, "WARNING")) == refused


def test_a_table_that_is_no_dict_is_refused_by_name(tmp_path, logs):
    # it used to be skipped with a warning naming only a missing attribute
    model = conv_gemm()
    ir = IRGraph(model)
    param, samples = dataset(tmp_path)
    before = biases(ir)
    with pytest.raises(TypeError, match="quant_tab must be a dict of tensor names, not list"):
        IBC(ir, param, list(table(ir, model, samples).items())).run()
    assert {k: v.tolist() for k, v in biases(ir).items()} == {k: v.tolist() for k, v in before.items()}


def test_correction_cancels_the_mean_output_error(tmp_path, logs):
    """x -> Relu -> Gemm: the quantised stream of the Gemm's input is its float value, so with
    the corrected bias the quantised Gemm's mean error per output is only the bias's rounding."""
    rng = np.random.default_rng(3)
    w, b = (rng.standard_normal((5, 16)) * 0.5).astype(np.float32), np.zeros(5, np.float32)
    model = make_model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                        helper.make_node("Gemm", ["r", "w3", "b3"], ["y"], name="gemm", transB=1)],
                       [("x", [1, 16])], [("y", [1, 5])], [init("w3", w), init("b3", b)])
    ir = IRGraph(model)
    param, samples = dataset(tmp_path, n=16, shape=(1, 16))
    tab = table(ir, model, samples)
    fresh = copy.deepcopy(tab)
    IBC(ir, param, tab).run()

    node = model.graph.node[1]
    inp = ck.fake_tensor(np.maximum(np.concatenate(samples), 0), fresh["r"])
    ref = run_one(node, {"r": inp}, {"w3": w, "b3": b})["y"]
    w_fake = ck.fake_tensor(w, fresh["w3"], node, ir)

    def mean_err(bias):
        qo = run_one(node, {"r": inp}, {"w3": w_fake, "b3": ck.fake_tensor(bias, fresh["b3"], node, ir)})["y"]
        return np.abs((ref - qo).mean(0))

    before, after = mean_err(b), mean_err(biases(ir)["b3"])
    # What is left is the rounding of the int32 bias: at most half its scale.
    half_step = 0.5 * np.array(fresh["b3"]["scale"]) * 1.01
    assert before.max() > 10 * half_step.max()
    assert (after <= half_step).all()


def test_a_channel_whose_outputs_overflow_keeps_its_bias(tmp_path, logs):
    """x -> Relu -> Gemm whose first weight row lies near float32's largest, beside a table
    calibrated on tamer weights: that channel's float outputs are infinite, and their mean
    error made its bias infinite or NaN."""
    rng = np.random.default_rng(3)
    w, b = (rng.standard_normal((5, 16)) * 0.5).astype(np.float32), np.full(5, 0.25, np.float32)

    def model_of(w):
        return make_model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                           helper.make_node("Gemm", ["r", "w3", "b3"], ["y"], name="gemm", transB=1)],
                          [("x", [1, 16])], [("y", [1, 5])], [init("w3", w), init("b3", b)])
    param, samples = dataset(tmp_path, n=8, shape=(1, 16))
    tab = table(IRGraph(model_of(w)), model_of(w), samples)
    w[0] = 3e38
    ir = IRGraph(model_of(w))
    IBC(ir, param, tab).run()
    after = biases(ir)["b3"]
    assert np.isfinite(after).all()
    assert after[0] == b[0] and not np.array_equal(after[1:], b[1:])
    assert any("'b3'" in t and "[0]" in t for t in texts(logs, "WARNING"))


def test_a_gemm_bias_of_one_row_is_corrected_as_its_flat_form(tmp_path, logs):
    """The model's own corrections store a Gemm's bias as [1, N]: it moves as the [N] form
    does, and the other layers' corrections still land."""
    model = conv_gemm()
    param, samples = dataset(tmp_path)
    flat_ir = IRGraph(model)
    flat_tab = table(flat_ir, model, samples)
    IBC(flat_ir, param, flat_tab).run()
    want = biases(flat_ir)

    row = copy.deepcopy(model)
    b3 = next(t for t in row.graph.initializer if t.name == "b3")
    b3.CopyFrom(init("b3", numpy_helper.to_array(b3).reshape(1, -1)))
    ir = IRGraph(row)
    tab = table(ir, row, samples)
    IBC(ir, param, tab).run()
    got = biases(ir)

    assert got["b3"].shape == (1, 5)
    np.testing.assert_array_equal(got["b2"], want["b2"])
    np.testing.assert_allclose(got["b3"].ravel(), want["b3"], rtol=1e-6, atol=1e-7)
    assert [t for t in texts(logs, "WARNING") if "skipped" in t] == []


def test_float16_input_is_not_corrected(tmp_path, logs):
    model = conv_gemm()
    ir = IRGraph(model)
    param, samples = dataset(tmp_path)
    tab = table(ir, model, samples)
    tab["r1"].update(dtype="float16")
    before = biases(ir)
    IBC(ir, param, tab).run()
    after = biases(ir)
    np.testing.assert_array_equal(after["b2"], before["b2"])
    assert not np.array_equal(after["b3"], before["b3"])


def failing_session(fail_node, fail_run):
    class Failing(Session):
        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            self.n = 0

        def run(self, feed, *args, **kw):
            self.n += 1
            if self.get_node0_name() == fail_node and self.n == fail_run:
                raise RuntimeError("engine lost its device")
            return super().run(feed, *args, **kw)
    return Failing


def test_failing_session_leaves_graph_and_table_as_they_were(tmp_path, logs, monkeypatch):
    model = conv_gemm()
    ir = IRGraph(model)
    param, samples = dataset(tmp_path)
    tab = table(ir, model, samples)
    before, consts, records = copy.deepcopy(tab), ir.model.SerializeToString(), dict(tab)
    orig = biases(ir)
    # The Gemm's forward run comes after both biases were written into the caller's graph.
    monkeypatch.setattr(offset_fix, "Session", failing_session("gemm", 4))

    assert IBC(ir, param, tab).run() is None

    assert ir.model.SerializeToString() == consts
    after = biases(ir)
    assert all(np.array_equal(after[k], v) for k, v in orig.items())
    assert tab == before and all(tab[k] is records[k] for k in records)
    skipped = [t for t in texts(logs, "WARNING") if "skipped" in t]
    assert len(skipped) == 1 and "bias correction" in skipped[0] and "engine lost its device" in skipped[0]


def test_direct_layer_loop_raises_and_puts_back(tmp_path, logs, monkeypatch):
    model = conv_gemm()
    ir = IRGraph(model)
    param, samples = dataset(tmp_path)
    tab = table(ir, model, samples)
    before, orig = copy.deepcopy(tab), biases(ir)
    monkeypatch.setattr(offset_fix, "Session", failing_session("gemm", 4))
    with pytest.raises(RuntimeError, match="engine lost its device"):
        IBC(ir, param, tab)._run()
    assert tab == before and all(np.array_equal(biases(ir)[k], v) for k, v in orig.items())


def test_one_tensor_feeds_a_group_of_consumers(tmp_path, logs, monkeypatch):
    """r feeds three Convs: in the first one's turn all three are corrected against the same
    fake-quantised r (the bias-less one is left out) and run forward once; their own turns
    make no session."""
    rng = np.random.default_rng(4)
    w = {k: (rng.standard_normal((3, 2, 3, 3)) * 0.5).astype(np.float32) for k in "abc"}
    b = {k: rng.standard_normal(3).astype(np.float32) for k in "ac"}
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "wa", "ba"], ["ya"], name="conva"),
             helper.make_node("Conv", ["r", "wb"], ["yb"], name="convb"),
             helper.make_node("Conv", ["r", "wc", "bc"], ["yc"], name="convc")]
    inits = [init("w" + k, v) for k, v in w.items()] + [init("b" + k, v) for k, v in b.items()]
    model = make_model(nodes, [("x", [1, 2, 6, 6])], [(f"y{k}", [1, 3, 4, 4]) for k in "abc"], inits)
    ir = IRGraph(model)
    param, samples = dataset(tmp_path, n=3, shape=(1, 2, 6, 6))
    tab = table(ir, model, samples)
    fresh = copy.deepcopy(tab)
    runs = []

    class Counting(Session):
        def run(self, feed, *args, **kw):
            runs.append(self.get_node0_name())
            return super().run(feed, *args, **kw)
    monkeypatch.setattr(offset_fix, "Session", Counting)
    IBC(ir, param, tab).run()

    inp = ck.fake_tensor(np.maximum(np.concatenate(samples), 0), fresh["r"])
    after = biases(ir)
    for k, node in (("a", nodes[1]), ("c", nodes[3])):
        ref = run_one(node, {"r": inp}, {"w" + k: w[k], "b" + k: b[k]})[node.output[0]]
        fq = {n: ck.fake_tensor(v, fresh[n], node, ir) for n, v in (("w" + k, w[k]), ("b" + k, b[k]))}
        d = ref - run_one(node, {"r": inp}, fq)[node.output[0]]
        shift = np.array([np.mean(d[:, c]) for c in range(3)], np.float32)
        np.testing.assert_allclose(after["b" + k] - b[k], shift, rtol=1e-4, atol=2e-6)
    # float run, reference and quantised runs when corrected, forward run
    assert {n: runs.count(n) for n in set(runs)} == {"relu": 2, "conva": 4, "convb": 2, "convc": 4}

def test_a_bias_that_two_layers_share_is_left_as_it_was(tmp_path, logs):
    """conva and convb read one bias constant: each would write its own correction into it,
    the last one winning for both. It stays; convc's own bias is still corrected."""
    rng = np.random.default_rng(6)
    w = {k: (rng.standard_normal((3, 2, 3, 3)) * 0.5).astype(np.float32) for k in "abc"}
    b = {k: rng.standard_normal(3).astype(np.float32) for k in "sc"}
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "wa", "bs"], ["ya"], name="conva"),
             helper.make_node("Conv", ["r", "wb", "bs"], ["yb"], name="convb"),
             helper.make_node("Conv", ["r", "wc", "bc"], ["yc"], name="convc")]
    inits = [init("w" + k, v) for k, v in w.items()] + [init("b" + k, v) for k, v in b.items()]
    model = make_model(nodes, [("x", [1, 2, 6, 6])], [(f"y{k}", [1, 3, 4, 4]) for k in "abc"], inits)
    ir = IRGraph(model)
    param, samples = dataset(tmp_path, n=3, shape=(1, 2, 6, 6))
    IBC(ir, param, table(ir, model, samples)).run()
    after = biases(ir)
    np.testing.assert_array_equal(after["bs"], b["s"])
    assert np.abs(after["bc"] - b["c"]).min() > 0
    (told,) = [t for t in texts(logs, "WARNING") if "'bs'" in t]  # once, not once per layer
    assert "left the bias 'bs' as it was: 2 nodes read it" in told
    logs.clear()


def test_a_built_network_whose_batch_cannot_widen_is_corrected_sample_by_sample(tmp_path, logs, monkeypatch):
    # The spatial mean before the Linear comes out of the build as a Transpose of the 4-D
    # activations that no batch axis can be put in front of: the correction runs per sample.
    pytest.importorskip("torch")
    import torch
    from torch_models import MeanHeadCnn, onnx_export
    from vexo.api.vexo_api import VEXO
    monkeypatch.chdir(tmp_path)
    torch.manual_seed(0)
    onnx_export(MeanHeadCnn().eval(), (1, 3, 16, 16), "cnn.onnx")
    param, _ = dataset(tmp_path, shape=(1, 3, 16, 16))
    api = VEXO()
    assert api.config(mean_values=[[0] * 3], std_values=[[1] * 3], target_platform="sx900") == 0
    assert api.load_onnx("cnn.onnx") == 0
    base = api.base

    def no_compiler(ir, quant_tab):
        open(base.check_vexo_path, "wb").close()
        return 0
    base._build_vexo = no_compiler
    assert api.build(dataset=param["inputs_meta"]["dataset"]) == 0
    ir, q = base.ir, base.quantizer
    arrays = lambda: {t.name: np.array(ir.get_array(t), copy=True) for t in ir.model.graph.initializer}
    layer_biases = [n.input[2] for n in ir.model.graph.node if n.op_type in ("Conv", "Gemm") and len(n.input) > 2]
    before = arrays()
    logs.clear()

    ibc = IBC(ir, q.param, q.quant_tab)
    ibc.run()

    assert [t for t in texts(logs, "WARNING") if "skipped" in t] == []
    assert "This model does not support expand batch!" in texts(logs, "WARNING")[-1]
    assert ibc.batch_size == N_SAMPLES
    after = arrays()
    assert len(layer_biases) == 3
    for name in layer_biases:
        assert np.isfinite(after[name]).all() and not np.array_equal(after[name], before[name]), name
