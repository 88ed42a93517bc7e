"""Whole equalisation runs on small CNNs: the weight ranges balanced as computed by hand, the
measured activations over every sample, the float outputs unchanged, a failing run put back."""
import copy

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds
import vexo.api.session as session_mod
from vexo.api import calib_kit as ck
from vexo.api.flow_balance import Flow_Balance
from vexo.api.kernel_balance import Kernel_Balance
from vexo.api.model_net import IRGraph
from vexo.api.session import Session


def ort_run(model, feeds):
    model = copy.deepcopy(model)
    inits = {t.name for t in model.graph.initializer}
    kept = [i for i in model.graph.input if i.name not in inits]
    model.graph.ClearField("input")
    model.graph.input.extend(kept)
    opts = ort.SessionOptions()
    opts.log_severity_level = 3
    sess = ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])
    return sess.run(None, feeds)


def assert_same_outputs(before, ir, feeds):
    for ref, got in zip(ort_run(before, feeds), ort_run(ir.model, feeds)):
        np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-5 * np.abs(ref).max())


def skewed(shape, seed, skew=(0, 30.0)):
    w = np.random.default_rng(seed).standard_normal(shape).astype(np.float32)
    w[skew[0]] *= skew[1]
    return w


def model_of(kind):
    """Upstream -> Relu -> downstream with one skewed channel, in four layouts."""
    x = ("x", [1, 4, 6, 6])
    if kind == "conv":
        ws = {"wa": skewed((6, 4, 3, 3), 1), "ba": np.ones(6, np.float32), "wb": skewed((5, 6, 3, 3), 2, (1, 0.05))}
        nodes = [helper.make_node("Conv", ["x", "wa", "ba"], ["ca"], name="a", pads=[1] * 4),
                 helper.make_node("Relu", ["ca"], ["r"], name="relu"),
                 helper.make_node("Conv", ["r", "wb"], ["y"], name="b")]
    elif kind == "conv_transpose":
        ws = {"wa": skewed((4, 6, 2, 2), 3, (0, 1.0)), "ba": np.zeros(6, np.float32),
              "wb": skewed((6, 3, 3, 3), 4, (2, 25.0))}
        ws["wa"][:, 3] *= 20
        nodes = [helper.make_node("ConvTranspose", ["x", "wa", "ba"], ["ca"], name="a"),
                 helper.make_node("Relu", ["ca"], ["r"], name="relu"),
                 helper.make_node("ConvTranspose", ["r", "wb"], ["y"], name="b")]
    elif kind == "grouped":
        ws = {"wa": skewed((8, 2, 1, 1), 5, (1, 40.0)), "ba": np.ones(8, np.float32),
              "wb": skewed((4, 4, 3, 3), 6, (3, 0.02))}
        nodes = [helper.make_node("Conv", ["x", "wa", "ba"], ["ca"], name="a", group=2),
                 helper.make_node("Relu", ["ca"], ["r"], name="relu"),
                 helper.make_node("Conv", ["r", "wb"], ["y"], name="b", group=2)]
    else:  # a level-2 Add of two branches
        ws = {"wa": skewed((6, 4, 3, 3), 7), "wd": skewed((6, 4, 1, 1), 8, (4, 10.0)), "bd": np.ones(6, np.float32),
              "wb": skewed((3, 6, 1, 1), 9)}
        nodes = [helper.make_node("Conv", ["x", "wa"], ["ca"], name="a", pads=[1] * 4),
                 helper.make_node("Conv", ["x", "wd", "bd"], ["cd"], name="d"),
                 helper.make_node("Add", ["ca", "cd"], ["s"], name="add"),
                 helper.make_node("Relu", ["s"], ["r"], name="relu"),
                 helper.make_node("Conv", ["r", "wb"], ["y"], name="b")]
    return make_model(nodes, [x], [("y", None)], [init(k, v) for k, v in ws.items()])


def channel_max(w, op, group, side):
    """Largest magnitude per output (side 'out') or input channel of a weight, by channel number."""
    a = np.abs(w)
    if (op == "Conv") == (side == "out"):
        return a.reshape(a.shape[0], -1).max(1)
    g, per = group, a.shape[0] // group
    v = a.reshape(g, per, a.shape[1], -1).max(axis=(1, 3))  # [group, channel within group]
    return v.reshape(-1)


@pytest.mark.parametrize("kind", ["conv", "conv_transpose", "grouped", "add"])
def test_kernel_balance_by_hand_and_outputs_kept(kind):
    model = model_of(kind)
    ir = IRGraph(model)
    obj = Kernel_Balance(ir, {}, {})
    obj.iterations = 1
    if kind == "add":
        obj.optimize_level = 2
    ups = [n for n in model.graph.node if n.name in ("a", "d")]
    down = next(n for n in model.graph.node if n.name == "b")
    grp = lambda n: next((a.i for a in n.attribute if a.name == "group"), 1)
    w0 = {t.name: onnx.numpy_helper.to_array(t) for t in model.graph.initializer}
    u = np.max([channel_max(w0[n.input[1]], n.op_type, grp(n), "out") for n in ups], axis=0)
    d = channel_max(w0[down.input[1]], down.op_type, grp(down), "in")
    s = np.where(u + d < 0.5, 1, np.clip(np.sqrt(d / u), 0.1, 10))
    assert np.ptp(s) > 0.5  # the fixture is skewed enough to move something

    assert obj.run() is None

    for n in ups:
        np.testing.assert_allclose(channel_max(ir.get_const(n.input[1]), n.op_type, grp(n), "out"),
                                   channel_max(w0[n.input[1]], n.op_type, grp(n), "out") * s, rtol=1e-5)
    np.testing.assert_allclose(channel_max(ir.get_const(down.input[1]), down.op_type, grp(down), "in"), d / s,
                               rtol=1e-5)
    if len(ups) == 1:  # one upstream layer: both sides now meet at sqrt(U * D) where not clipped
        free = (s > 0.1) & (s < 10)
        np.testing.assert_allclose(channel_max(ir.get_const("wa"), ups[0].op_type, grp(ups[0]), "out")[free],
                                   np.sqrt(u * d)[free], rtol=1e-5)
    obj.iterations = 2
    obj.run()
    assert_same_outputs(model, ir, random_feeds(model))


def dataset(tmp_path, samples, name="x"):
    for i, s in enumerate(samples):
        np.save(tmp_path / f"s{i}.npy", s)
    (tmp_path / "list.txt").write_text("".join(f"s{i}.npy\n" for i in range(len(samples))))
    c = samples[0].shape[1]
    attrs = {name: {"idx": 0, "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * c, "std": [1.0] * c,
                    "dtype": "float32"}}
    return {"qalgorithm": "normal", "inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}}


def depthwise_pair(m):
    """x [1, C, 1, 1] -> depthwise 1x1 Conv with weights m -> Relu -> Conv to 2 channels."""
    c = len(m)
    nodes = [helper.make_node("Conv", ["x", "wa", "ba"], ["ca"], name="a", group=c),
             helper.make_node("Relu", ["ca"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "wb"], ["y"], name="b")]
    inits = [init("wa", np.asarray(m, np.float32).reshape(c, 1, 1, 1)), init("ba", np.zeros(c, np.float32)),
             init("wb", np.ones((2, c, 1, 1), np.float32))]
    return make_model(nodes, [("x", [1, c, 1, 1])], [("y", None)], inits)


@pytest.mark.parametrize("m,scale", [
    ([1, 1, 1, 1, 10], [1, 1, 1, 1, 10 / 2.8]),
    ([1] * 19 + [100], [1] * 19 + [100]),
    ([1, 1, 1, 9], [1, 1, 1, 3]),
    ([1, 2, 3, 4], [1, 1, 1, 1]),
    ([5], [1]),                      # one channel: no typical level, left as it is
    ([0, 0, 0], [1, 1, 1]),          # no level at all
])
def test_flow_balance_scales(tmp_path, m, scale):
    model = depthwise_pair(m)
    ir = IRGraph(model)
    c = len(m)
    # Three samples; the per-channel maxima over them are m (the second sample).
    samples = [np.full((1, c, 1, 1), f, np.float32) for f in (0.5, 1.0, 0.25)]
    obj = Flow_Balance(ir, dataset(tmp_path, samples), {})
    obj.run()
    np.testing.assert_allclose(obj.act["ca"], np.asarray(m, np.float32)[:, None] * [0.5, 1.0, 0.25], rtol=1e-6)
    np.testing.assert_allclose(ir.get_const("wa").ravel(), np.asarray(m) / scale, rtol=1e-6)
    np.testing.assert_allclose(ir.get_const("wb")[0].ravel(), scale, rtol=1e-6)
    assert set(obj.entropy) == {"ca", "r", "y"}


@pytest.mark.parametrize("path, message", [
    (["inputs_meta"], r"The param of the equalisation has no 'inputs_meta': the input metadata .* the build puts in "
                      r"the quantiser's configuration"),
    (["inputs_meta", "dataset"], r"param\['inputs_meta'\] has no 'dataset': the path of the calibration dataset"),
    (["qalgorithm"], r"The param of the equalisation has no 'qalgorithm'"),
    (["inputs_meta", "attrs"], r"param\['inputs_meta'\] has no 'attrs': the attributes of each model input"),
    (["inputs_meta", "attrs", "x"], r"param\['inputs_meta'\]\['attrs'\] has no 'x': the attributes of that model"),
])
def test_a_key_the_activation_ranges_need_is_named_where_it_is_missing(tmp_path, path, message):
    param = dataset(tmp_path, [np.ones((1, 3, 1, 1), np.float32)])
    holder = param
    for key in path[:-1]:
        holder = holder[key]
    del holder[path[-1]]
    obj = Kernel_Balance(IRGraph(depthwise_pair([1, 2, 3])), param, {})
    obj.including_act = True
    with pytest.raises(KeyError, match=message):
        obj._run()


# A layer output without a channel dimension, or with no elements, has no per-channel range:
# the error names the tensor.
@pytest.mark.parametrize("tail, message", [
    ([helper.make_node("ReduceMean", ["c"], ["y"], name="m", axes=[0, 2, 3], keepdims=0)],
     r"^The tensor 'y' \(shape \[4\]\) has no channel dimension"),
    ([helper.make_node("Slice", ["c", "zero", "zero", "h"], ["y"], name="s")],
     r"^The tensor 'y' is empty \(shape \[1, 4, 0, 3\]\) in calibration"),
], ids=["rank-1", "zero-size"])
def test_an_output_without_channel_ranges_is_named(tmp_path, tail, message):
    inits = [init("w", np.ones((4, 2, 1, 1), np.float32)), init("zero", np.array([0], np.int64)),
             init("h", np.array([2], np.int64))]
    model = make_model([helper.make_node("Conv", ["x", "w"], ["c"], name="a")] + tail, [("x", [1, 2, 3, 3])],
                       [("y", None)], inits)
    obj = Flow_Balance(IRGraph(model), dataset(tmp_path, [np.ones((1, 2, 3, 3), np.float32)] * 2), {})
    with pytest.raises(ValueError, match=message):
        obj.get_layer_range()


@pytest.mark.parametrize("cls", [Flow_Balance, Kernel_Balance])
def test_clip_bounds_written_as_constant_nodes_are_no_activations(tmp_path, cls):
    # The PyTorch exporter writes a ReLU6's bounds as Constant nodes: their scalars have no
    # channels, and measuring the activations stopped on them before any pair was looked at.
    bound = lambda name, v: helper.make_node("Constant", [], [name], name=name, value=helper.make_tensor(
        name, onnx.TensorProto.FLOAT, [], [v]))
    rng = np.random.default_rng(3)
    nodes = [helper.make_node("Conv", ["x", "wa"], ["a"], name="a"), helper.make_node("Relu", ["a"], ["r"], name="r"),
             helper.make_node("Conv", ["r", "wb"], ["b"], name="b"), bound("lo", 0.0), bound("hi", 6.0),
             helper.make_node("Clip", ["b", "lo", "hi"], ["y"], name="clip")]
    model = make_model(nodes, [("x", [1, 2, 3, 3])], [("y", None)],
                       [init("wa", skewed((4, 2, 1, 1), 1)), init("wb", skewed((3, 4, 1, 1), 2, (1, 0.05)))])
    samples = [rng.standard_normal((1, 2, 3, 3)).astype(np.float32) for _ in range(2)]
    ir = IRGraph(copy.deepcopy(model))
    obj = cls(ir, dataset(tmp_path, samples), {})
    if cls is Kernel_Balance:
        obj.including_act = True
    assert obj._run() == 0
    assert {"a", "r", "b", "y"} <= set(obj.act) and not {"lo", "hi"} & set(obj.act)
    assert not np.array_equal(ir.get_const("wa"), numpy_helper.to_array(model.graph.initializer[0]))
    assert_same_outputs(model, ir, {"x": samples[0]})


def test_flow_balance_over_a_dataset_keeps_outputs(tmp_path):
    rng = np.random.default_rng(11)
    wa = rng.standard_normal((6, 3, 3, 3)).astype(np.float32)
    wa[4] *= 50
    nodes = [helper.make_node("Conv", ["x", "wa", "ba"], ["ca"], name="a", pads=[1] * 4),
             helper.make_node("Relu", ["ca"], ["r"], name="relu"),
             helper.make_node("MaxPool", ["r"], ["p"], name="pool", kernel_shape=[2, 2], strides=[2, 2]),
             helper.make_node("Conv", ["p", "wb", "bb"], ["y"], name="b")]
    model = make_model(nodes, [("x", [1, 3, 8, 8])], [("y", None)],
                       [init("wa", wa), init("ba", np.full(6, 0.1, np.float32)),
                        init("wb", rng.standard_normal((4, 6, 3, 3)).astype(np.float32)),
                        init("bb", np.zeros(4, np.float32))])
    samples = [rng.standard_normal((1, 3, 8, 8)).astype(np.float32) for _ in range(7)]
    ir = IRGraph(model)
    param = dataset(tmp_path, samples)
    obj = Flow_Balance(ir, param, {})
    obj.run()
    assert obj.act["ca"].shape == (6, 7) and obj.act["y"].shape == (4, 7)
    ref = np.stack([np.abs(ort_run(model_prefix(model, "ca"), {"x": s})[0][0]).reshape(6, -1).max(1) for s in samples],
                   axis=1)
    np.testing.assert_allclose(obj.act["ca"], ref, rtol=1e-6)
    # The outlier channel is divided down, its consumer multiplied up.
    assert np.abs(ir.get_const("wa")[4]).max() < np.abs(wa[4]).max() / 3
    assert_same_outputs(model, ir, {"x": samples[0]})
    # "mmse" takes every sample in one batch as well.
    param["qalgorithm"] = "mmse"
    obj2 = Flow_Balance(ir, param, {})
    obj2.entropy = None
    assert obj2.get_layer_range() == 0
    assert obj2.act["r"].shape == (6, 7) and obj2.entropy is None


def model_prefix(model, out):
    m = copy.deepcopy(model)
    m.graph.ClearField("output")
    m.graph.output.append(helper.make_tensor_value_info(out, onnx.TensorProto.FLOAT, None))
    return onnx.utils.Extractor(m).extract_model(["x"], [out])


def counting_session(fail_at):
    class Counting(Session):
        n = 0

        def run(self, feed, *args, **kw):
            Counting.n += 1
            if Counting.n == fail_at:
                raise RuntimeError("engine lost its device")
            return super().run(feed, *args, **kw)
    return Counting


def consts_of(ir):
    return {t.name: np.array(ir.get_array(t), copy=True) for t in ir.model.graph.initializer}


def test_failing_flow_run_puts_every_constant_back(tmp_path, logs, monkeypatch):
    model = depthwise_pair([1, 1, 1, 9])
    ir = IRGraph(model)
    samples = [np.ones((1, 4, 1, 1), np.float32)] * 2
    obj = Flow_Balance(ir, dataset(tmp_path, samples), {})
    obj.iterations = 2
    before = consts_of(ir)
    # 3 layers x 2 samples per measurement: the seventh run is in the second iteration,
    # after the first one rescaled the pair.
    monkeypatch.setattr(session_mod, "Session", counting_session(fail_at=7))
    assert obj.run() is None
    after = consts_of(ir)
    assert all(np.array_equal(after[k], v) for k, v in before.items())
    skipped = [t for lv, t in logs if lv == "WARNING" and "skipped" in t]
    assert len(skipped) == 1 and "engine lost its device" in skipped[0] and "Flow Balance" in skipped[0]


def test_failing_kernel_run_puts_every_constant_back(logs):
    # a -> Relu -> b -> Relu -> c, whose weight is no constant: the second pair fails after the
    # first one rescaled a and b.
    nodes = [helper.make_node("Conv", ["x", "wa"], ["ca"], name="a"), helper.make_node("Relu", ["ca"], ["r1"]),
             helper.make_node("Conv", ["r1", "wb", "bb"], ["cb"], name="b"), helper.make_node("Relu", ["cb"], ["r2"]),
             helper.make_node("Conv", ["r2", "wc"], ["y"], name="c")]
    model = make_model(nodes, [("x", [1, 2, 3, 3]), ("wc", [2, 3, 1, 1])], [("y", None)],
                       [init("wa", skewed((3, 2, 1, 1), 1)), init("wb", skewed((3, 3, 1, 1), 2)),
                        init("bb", np.ones(3, np.float32))])
    ir = IRGraph(model)
    before = consts_of(ir)
    obj = Kernel_Balance(ir, {}, {})
    with pytest.raises(ValueError, match="wc"):
        obj._run()  # called directly, the error reaches the caller and nothing is put back
    assert not np.array_equal(ir.get_const("wa"), before["wa"])
    ir2 = IRGraph(model)
    before = consts_of(ir2)
    Kernel_Balance(ir2, {}, {}).run()
    after = consts_of(ir2)
    assert all(np.array_equal(after[k], v) for k, v in before.items())
    skipped = [t for lv, t in logs if lv == "WARNING" and "skipped" in t]
    assert len(skipped) == 1 and "wc" in skipped[0] and "Kernel Balance" in skipped[0]


@pytest.mark.parametrize("including_bias", [False, True])
def test_a_bias_left_out_as_an_empty_name_is_no_bias(logs, including_bias):
    # Conv(x, w, "") is valid ONNX for a Conv without bias: the pair is equalised, not skipped.
    nodes = [helper.make_node("Conv", ["x", "wa", ""], ["ca"], name="a", pads=[1] * 4),
             helper.make_node("Relu", ["ca"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "wb", ""], ["y"], name="b")]
    wa = skewed((6, 4, 3, 3), 1)
    model = make_model(nodes, [("x", [1, 4, 6, 6])], [("y", None)],
                       [init("wa", wa), init("wb", skewed((5, 6, 3, 3), 2, (1, 0.05)))])
    ir = IRGraph(model)
    obj = Kernel_Balance(ir, {}, {})
    obj.including_bias = including_bias
    obj.run()
    assert not [t for lv, t in logs if lv == "WARNING"]
    assert not np.array_equal(ir.get_const("wa"), wa)
    assert_same_outputs(model, ir, random_feeds(model))


def test_no_pairs_or_no_iterations_change_nothing(tmp_path):
    nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Conv", ["r", "w"], ["y"], name="c")]
    model = make_model(nodes, [("x", [1, 2, 2, 2])], [("y", None)], [init("w", np.ones((2, 2, 1, 1), np.float32))])
    ir = IRGraph(model)
    before = consts_of(ir)
    obj = Flow_Balance(ir, dataset(tmp_path, [np.ones((1, 2, 2, 2), np.float32)]), {})
    assert obj._run() == 0 and set(obj.act) == {"r", "y"}  # measured even without pairs
    k = Kernel_Balance(ir, {}, {})
    k.iterations = 0
    assert k._run() == 0
    after = consts_of(ir)
    assert all(np.array_equal(after[key], v) for key, v in before.items())


def outlier_model():
    """One input channel far above the others, a Conv that keeps it, Relu and a consumer."""
    rng = np.random.default_rng(21)
    wa = (rng.standard_normal((8, 3, 3, 3)) * 0.3).astype(np.float32)
    wa[5] *= 40
    nodes = [helper.make_node("Conv", ["x", "wa", "ba"], ["ca"], name="a", pads=[1] * 4),
             helper.make_node("Relu", ["ca"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "wb", "bb"], ["y"], name="b", pads=[1] * 4)]
    inits = [init("wa", wa), init("ba", np.full(8, 0.05, np.float32)),
             init("wb", (rng.standard_normal((4, 8, 3, 3)) * 0.3).astype(np.float32)),
             init("bb", np.zeros(4, np.float32))]
    return make_model(nodes, [("x", [1, 3, 8, 8])], [("y", None)], inits)


def fake_cosine(ir, samples):
    """Cosine of the per-tensor int8 fake-quantised output to the float output over the samples."""
    layers = ir.create_ir_layers(log=False)[0]
    consts = {t.name: ir.get_array(t) for t in ir.model.graph.initializer}

    def run(x, quant, tab):
        env = {"x": x}
        for layer in layers:
            s = Session(ir, layer)
            node = layer.graph.node[0]
            feed = {i.name: (ck.fake_tensor(env[i.name], tab[i.name]) if quant else env[i.name])
                    for i in s.get_inputs()}
            if quant:
                for n in node.input[1:]:
                    if n in consts and n in tab:
                        feed[n] = ck.fake_tensor(consts[n], tab[n], node, ir)
            env.update(zip([o.name for o in s.get_outputs()], s.run(feed)))
        return env

    floats = [run(x, False, None) for x in samples]
    tab = {}
    for name in ("x", "ca", "r"):
        lo = float(min(v[name].min() for v in floats))
        hi = float(max(v[name].max() for v in floats))
        tab[name] = {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [min(lo, 0.0)],
                     "max": [max(hi, 0.0)], "scale": [], "zero_point": []}
    for wname in ("wa", "wb"):
        a = consts[wname]
        tab[wname] = {"name": wname, "dtype": "int8", "qtype": "sym", "qmethod": "layer",
                      "min": [float(a.min())], "max": [float(a.max())], "scale": [], "zero_point": []}
    for par in tab.values():
        ck.cal_scale_zp(ir, par)
    got = np.concatenate([run(x, True, tab)["y"].ravel() for x in samples])
    ref = np.concatenate([f["y"].ravel() for f in floats])
    return float(np.dot(got, ref) / (np.linalg.norm(got) * np.linalg.norm(ref)))


@pytest.mark.parametrize("cls", [Flow_Balance, Kernel_Balance])
def test_equalisation_helps_per_tensor_int8(tmp_path, cls):
    rng = np.random.default_rng(2)
    samples = [rng.standard_normal((1, 3, 8, 8)).astype(np.float32) for _ in range(4)]
    model = outlier_model()
    before = fake_cosine(IRGraph(model), samples)
    ir = IRGraph(model)
    cls(ir, dataset(tmp_path, samples), {}).run()
    after = fake_cosine(ir, samples)
    assert after >= before and after > 0.99


def test_upstream_branch_with_another_reader_forms_no_pair():
    # Level 2: a and d meet in an Add before c, but d is also read by a Sigmoid the rescaling
    # would not be undone for.
    model = model_of("add")
    model.graph.node.append(helper.make_node("Sigmoid", ["cd"], ["z"], name="sig"))
    model.graph.output.append(helper.make_tensor_value_info("z", onnx.TensorProto.FLOAT, None))
    ir = IRGraph(model)
    before = consts_of(ir)
    obj = Kernel_Balance(ir, {}, {})
    obj.optimize_level = 2
    obj.run()
    after = consts_of(ir)
    assert all(np.array_equal(after[k], v) for k, v in before.items())
    assert_same_outputs(model, ir, random_feeds(model))


def test_join_with_a_graph_input_behind_an_activation_forms_no_pair():
    # Level 2: a's output meets relu(g) in an Add before b; g reaches b unscaled, so
    # rescaling a and b would change y.
    model = model_of("add")
    nodes = list(model.graph.node)
    nodes[1] = helper.make_node("Relu", ["g"], ["cd"], name="d")
    model.graph.ClearField("node")
    model.graph.node.extend(nodes)
    model.graph.input.append(helper.make_tensor_value_info("g", onnx.TensorProto.FLOAT, [1, 6, 6, 6]))
    ir = IRGraph(model)
    before = consts_of(ir)
    obj = Kernel_Balance(ir, {}, {})
    obj.optimize_level = 2
    obj.run()
    assert all(np.array_equal(consts_of(ir)[k], v) for k, v in before.items())
    assert_same_outputs(model, ir, random_feeds(model))


# The inputs of the pair's ends a and b, and of a third Conv (or none), sharing a constant.
SHARED = {
    "downstream weight": (["x", "wa"], ["r", "wb"], ["x", "wb"]),
    "upstream weight": (["x", "wa"], ["r", "wb"], ["x", "wa"]),
    "one weight at both ends": (["x", "wa"], ["r", "wa"], None),
    "bias at both ends": (["x", "wa", "bb"], ["r", "wb", "bb"], None),
}


@pytest.mark.parametrize("cls", [Flow_Balance, Kernel_Balance])
@pytest.mark.parametrize("shared", SHARED, ids=list(SHARED))
def test_constants_read_outside_the_pair_form_no_pair(tmp_path, cls, shared):
    a_in, b_in, third = SHARED[shared]
    nodes = [helper.make_node("Conv", a_in, ["ca"], name="a", pads=[1] * 4),
             helper.make_node("Relu", ["ca"], ["r"], name="relu"),
             helper.make_node("Conv", b_in, ["y"], name="b", pads=[1] * 4)]
    outputs = [("y", None)]
    if third:
        nodes.append(helper.make_node("Conv", third, ["y2"], name="c", pads=[1] * 4))
        outputs.append(("y2", None))
    inits = [init("wa", skewed((4, 4, 3, 3), 1)), init("wb", skewed((4, 4, 3, 3), 2, (1, 0.05))),
             init("bb", np.arange(4, dtype=np.float32))]
    model = make_model(nodes, [("x", [1, 4, 6, 6])], outputs, [t for t in inits if any(t.name in n.input for n in nodes)])
    x = np.random.default_rng(3).standard_normal((1, 4, 6, 6)).astype(np.float32)
    ir = IRGraph(model)
    before = consts_of(ir)
    cls(ir, dataset(tmp_path, [x]), {}).run()
    assert all(np.array_equal(consts_of(ir)[k], v) for k, v in before.items())
    assert_same_outputs(model, ir, {"x": x})
