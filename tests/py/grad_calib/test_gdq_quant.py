"""The GDQ driver over small graphs: the quantiser's "gdq" road on a 4-Conv model against
"normal", the table fields it writes, the layers it leaves alone, its calibration inputs,
and failures that leave the caller's table as it was."""
import copy
import ctypes

import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model, run_ort
from vexo.api import calib_kit as ck
from vexo.api.grad_calib import GdqQuant
from vexo.api.model_net import IRGraph
from vexo.api.quantizer import Quantizer
from vexo.api.session import Session


def four_conv():
    rng = np.random.default_rng(3)
    w = lambda *s: (rng.standard_normal(s) * np.sqrt(2.0 / np.prod(s[1:]))).astype(np.float32)
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], name="conv1", kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"], name="relu1"),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], name="conv2", kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c2"], ["r2"], name="relu2"),
        helper.make_node("Conv", ["r2", "w3"], ["c3"], name="conv3", kernel_shape=[1, 1], strides=[2, 2]),
        helper.make_node("Relu", ["c3"], ["r3"], name="relu3"),
        helper.make_node("Conv", ["r3", "w4", "b4"], ["y"], name="conv4", kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
    ]
    inits = [init("w1", w(32, 3, 3, 3)), init("b1", w(32, 1)[:, 0]), init("w2", w(32, 32, 3, 3)),
             init("b2", w(32, 1)[:, 0]), init("w3", w(64, 32, 1, 1)), init("w4", w(16, 64, 3, 3)),
             init("b4", w(16, 1)[:, 0])]
    return make_model(nodes, [("x", [1, 3, 16, 16])], [("y", [1, 16, 8, 8])], inits)


def dataset(tmp_path, n, shapes, seed=1):
    """A list file of n lines, one .npy file per input on each line, and the input metadata."""
    rng = np.random.default_rng(seed)
    lines, samples = [], []
    for i in range(n):
        row = []
        for k, shape in enumerate(shapes):
            a = rng.standard_normal(shape).astype(np.float32)
            np.save(tmp_path / f"s{i}_{k}.npy", a)
            row.append(a)
        lines.append(" ".join(f"s{i}_{k}.npy" for k in range(len(shapes))))
        samples.append(row)
    (tmp_path / "list.txt").write_text("\n\n".join(lines) + "\n")  # blank lines do not count
    names = ["x", "y"][:len(shapes)]
    attrs = {nm: {"idx": k, "shape": list(s), "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * s[1],
                  "std": [1.0] * s[1], "dtype": "float32"} for k, (nm, s) in enumerate(zip(names, shapes))}
    return {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}, samples


def param(meta, **kw):
    p = {"qtype": "sym", "dtype_w": "int4", "dtype_a": "float16", "qmethod": "channel", "qalgorithm": "gdq",
         "qnbins": 1024, "inputs_meta": meta}
    p.update(kw)
    return p


def fake_model(model, ir, tab):
    """The model with every Conv weight replaced by what its table entry makes of it."""
    m = copy.deepcopy(model)
    convs = {n.input[1]: n for n in m.graph.node if n.op_type == "Conv"}
    for t in m.graph.initializer:
        if t.name in convs and t.name in tab:
            w = onnx.numpy_helper.to_array(t)
            t.CopyFrom(onnx.numpy_helper.from_array(ck.fake_tensor(w, tab[t.name], convs[t.name], ir), t.name))
    return m


def cosine(model, ref_outs, samples):
    got = np.concatenate([run_ort(model, {"x": s[0]})[0].ravel() for s in samples])
    ref = np.concatenate([o.ravel() for o in ref_outs])
    return float(got @ ref / np.linalg.norm(got) / np.linalg.norm(ref))


@pytest.mark.parametrize("qmethod,groups", [
    ("channel", {"w1": 1, "w2": 1, "w3": 1, "w4": 1}),
    # 3 input channels cannot hold a group of 32: one group per row, and "channel" in the table
    ("group32", {"w1": 1, "w2": 1, "w3": 1, "w4": 2}),
])
def test_four_conv_model_beats_min_max_w4a16(tmp_path, qmethod, groups):
    model = four_conv()
    meta, samples = dataset(tmp_path, 16, [(1, 3, 16, 16)])
    ir = IRGraph(model)
    before = ir.model.SerializeToString()
    q = Quantizer(ir, param(meta, qmethod=qmethod))
    assert q.run(None, disable_fp16_hybrid=True) == 0
    tab = q.quant_tab
    assert ir.model.SerializeToString() == before    # the driver worked on its own copy

    weights = {t.name: onnx.numpy_helper.to_array(t) for t in model.graph.initializer}
    for name, g in groups.items():
        e, w = tab[name], weights[name]
        assert len(e["scale"]) == len(e["zero_point"]) == len(e["min"]) == w.shape[0] * g
        assert e["qmethod"] == ("channel" if g == 1 and qmethod == "group32" and name == "w1" else qmethod)
        assert e["qtype"] == "sym" and set(e["zero_point"]) == {0}
        np.testing.assert_allclose(e["max"], 7 * np.float64(e["scale"]), rtol=1e-6)
        np.testing.assert_allclose(e["min"], -7 * np.float64(e["scale"]), rtol=1e-6)
        codes = e["w_int"]
        assert codes.dtype == np.int8 and codes.shape == w.shape
        assert codes.min() >= -8 and codes.max() <= 7
        # the codes stand for the weight: one scale per row and group, all rows of group 0 first
        s = np.float32(e["scale"]).reshape(g, -1).T
        per_col = np.repeat(s, w[0].size // g, axis=1).reshape(w.shape)
        err = np.abs(codes * per_col - w)
        assert err.max() <= 8 * per_col.max()
    assert "w_int" not in tab["b1"]

    ref = [run_ort(model, {"x": s[0]})[0] for s in samples]
    normal = Quantizer(IRGraph(model), param(meta, qmethod=qmethod, qalgorithm="normal"))
    normal.run(None, disable_fp16_hybrid=True)
    cos_gdq = cosine(fake_model(model, ir, tab), ref, samples)
    cos_normal = cosine(fake_model(model, ir, normal.quant_tab), ref, samples)
    assert cos_gdq >= cos_normal


def mixed_model():
    """Two inputs; a Conv without bias and with uneven pads; a grouped and a depthwise Conv;
    a Split with two outputs; the second input first read by a later layer."""
    rng = np.random.default_rng(5)
    w = lambda *s: rng.standard_normal(s).astype(np.float32)
    nodes = [
        helper.make_node("Conv", ["x", "wa"], ["a"], name="plain", kernel_shape=[3, 3], pads=[1, 2, 1, 2]),
        helper.make_node("Conv", ["a", "wg"], ["g"], name="grouped", kernel_shape=[1, 1], group=2),
        helper.make_node("Conv", ["g", "wd", "bd"], ["d"], name="depthwise", kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                         group=4),
        helper.make_node("Add", ["d", "y"], ["s"], name="add"),
        helper.make_node("Split", ["s"], ["s1", "s2"], name="split", axis=1),
        # no kernel_shape: ONNX takes it from the weight, and so does the driver
        helper.make_node("Conv", ["s1", "wb", "bb"], ["o1"], name="tail"),
        helper.make_node("MatMul", ["s2", "wm"], ["o2"], name="mm"),
    ]
    inits = [init("wa", w(4, 3, 3, 3)), init("wg", w(4, 2, 1, 1)), init("wd", w(4, 1, 3, 3)), init("bd", w(4)),
             init("wb", w(3, 2, 1, 1)), init("bb", w(3)), init("wm", w(10, 5))]
    return make_model(nodes, [("x", [1, 3, 8, 8]), ("y", [1, 4, 8, 10])],
                      [("o1", [1, 3, 8, 10]), ("o2", [1, 2, 8, 5])], inits)


def table_of(model, qtype):
    tab = {}
    for t in model.graph.initializer:
        tab[t.name] = {"name": t.name, "dtype": "int8", "qtype": qtype, "qmethod": "channel", "min": [-1.0],
                       "max": [1.0], "scale": [0.5], "zero_point": [3], "note": "kept"}
    return tab


def test_only_single_group_convs_are_solved_and_the_rest_keep_their_entries(tmp_path):
    model = mixed_model()
    meta, _ = dataset(tmp_path, 4, [(1, 3, 8, 8), (1, 4, 8, 10)])
    tab = table_of(model, "asym")
    untouched = copy.deepcopy({k: tab[k] for k in ("wg", "wd", "bd", "wm", "bb")})
    gdq = GdqQuant(IRGraph(model), param(meta, dtype_w="int8"), tab)
    assert len(gdq.input_paths) == 4 and all(len(line) == 2 for line in gdq.input_paths)
    assert gdq.run() == 0
    for k, v in untouched.items():
        assert tab[k] == v
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    assert libc.getenv(b"OMP_NUM_THREADS") == b"8" and libc.getenv(b"MKL_NUM_THREADS") == b"8"

    weights = {t.name: onnx.numpy_helper.to_array(t) for t in model.graph.initializer}
    for name in ("wa", "wb"):
        e = tab[name]
        assert e["qtype"] == "asym" and e["note"] == "kept"         # "channel" follows the table's qtype
        assert e["w_int"].min() >= -128 and e["w_int"].max() <= 127
        rows = weights[name].shape[0]
        assert len(e["scale"]) == rows
        # the ranges span the int8 codes around the zero points
        np.testing.assert_allclose(e["max"], (127 - np.float64(e["zero_point"])) * e["scale"], rtol=1e-12)
        deq = (e["w_int"].reshape(rows, -1) - np.float32(e["zero_point"])[:, None]) * np.float32(e["scale"])[:, None]
        assert np.abs(deq - weights[name].reshape(rows, -1)).max() <= np.max(e["scale"])


def test_conv_of_a_computed_weight_runs_unsolved(tmp_path):
    # The second input is a weight made by the graph: nothing to solve, the float run goes on.
    rng = np.random.default_rng(2)
    nodes = [helper.make_node("Conv", ["x", "wa"], ["a"], name="plain", kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["y"], ["k"], name="made"),
             helper.make_node("Conv", ["a", "k"], ["o"], name="dynamic", kernel_shape=[1, 1])]
    model = make_model(nodes, [("x", [1, 3, 8, 8]), ("y", [2, 4, 1, 1])], [("o", [1, 2, 8, 8])],
                       [init("wa", rng.standard_normal((4, 3, 3, 3)).astype(np.float32))])
    meta, _ = dataset(tmp_path, 3, [(1, 3, 8, 8), (2, 4, 1, 1)])
    tab = table_of(model, "sym")
    tab["k"] = dict(tab["wa"], name="k")
    kept = copy.deepcopy(tab["k"])
    assert GdqQuant(IRGraph(model), param(meta, dtype_w="int8"), tab).run() == 0
    assert tab["k"] == kept
    assert tab["wa"]["w_int"].shape == (4, 3, 3, 3)


def test_calibration_data_keyed_by_other_than_names_is_refused_by_name(tmp_path):
    # it used to fail with a bare bad_cast
    model = mixed_model()
    meta, _ = dataset(tmp_path, 3, [(1, 3, 8, 8), (1, 4, 8, 10)])
    ir = IRGraph(model)
    gdq = GdqQuant(ir, param(meta), table_of(model, "sym"))
    sess = Session(ir, ir.create_ir_layers(log=False)[0][0])
    for call in (gdq._sess_input, gdq._sess_run):
        data = {1: np.zeros((3, 1, 3, 8, 8), np.float32)}
        with pytest.raises(TypeError, match="inputs_data_f keys must be tensor names, not int 1"):
            call(sess, data)
        assert list(data) == [1]


def test_calibration_inputs_are_stacked_per_sample_and_layer_outputs_stored_by_name(tmp_path):
    model = mixed_model()
    meta, samples = dataset(tmp_path, 3, [(1, 3, 8, 8), (1, 4, 8, 10)])
    ir = IRGraph(model)
    gdq = GdqQuant(ir, param(meta), table_of(model, "sym"))
    layers = ir.create_ir_layers(log=False)[0]
    data = {}
    first = Session(ir, layers[0])
    gdq._sess_input(first, data)
    assert list(data) == ["x"] and data["x"].shape == (3, 1, 3, 8, 8)   # y waits for its first reader
    for i in range(3):
        np.testing.assert_array_equal(data["x"][i], samples[i][0])
    env = [dict(x=s[0], y=s[1]) for s in samples]
    for layer in layers:
        sess = Session(ir, layer)
        gdq._sess_input(sess, data)
        gdq._sess_run(sess, data)
        for e in env:
            e.update(zip([o.name for o in sess.get_outputs()], sess.run({i.name: e[i.name] for i in sess.get_inputs()})))
    np.testing.assert_array_equal(data["y"][2], samples[2][1])
    for name in ("s1", "s2", "o1", "o2"):   # both outputs of the Split, under their own names
        # the engine's thread settings may change the order of the sums
        np.testing.assert_allclose(data[name], np.stack([e[name] for e in env]), rtol=1e-5, atol=1e-5)

    w, w_np, w_name, b, b_np, b_name = gdq._get_w_b(layers[0])
    assert (w.name, w_name, b, b_np, b_name) == ("wa", "wa", None, None, None)
    w, w_np, w_name, b, b_np, b_name = gdq._get_w_b(layers[-2])
    assert (w_name, b_name, b.name) == ("wb", "bb", "bb")
    w_np[...] = 0   # a copy: the graph's values stay
    assert np.abs(ir.get_array(next(t for t in ir.model.graph.initializer if t.name == "wb"))).sum() > 0


def test_a_failed_run_leaves_the_table_and_bad_configurations_are_named(tmp_path, capsys):
    model = four_conv()
    meta, _ = dataset(tmp_path, 2, [(1, 3, 16, 16)])
    np.save(tmp_path / "s1_0.npy", np.full((1, 3, 16, 16), np.nan, np.float32))
    tab = table_of(model, "sym")
    before = copy.deepcopy(tab)
    with pytest.raises(ValueError, match="w1"):      # nothing accumulated: the layer is named
        GdqQuant(IRGraph(model), param(meta), tab).run()
    assert "catch a NAN!!!!!!" in capsys.readouterr().out
    assert tab == before

    with pytest.raises(KeyError, match=r"The quantiser's configuration \(param\) has no 'inputs_meta': the input"):
        GdqQuant(IRGraph(model), {"qmethod": "channel"}, tab)
    with pytest.raises(OSError):
        GdqQuant(IRGraph(model), param({"dataset": str(tmp_path / "missing.txt"), "attrs": {}}), tab)
    meta, _ = dataset(tmp_path, 2, [(1, 3, 16, 16)])
    with pytest.raises(KeyError, match="The quant_tab has no entry for the weight 'w1'"):
        GdqQuant(IRGraph(model), param(meta), {}).run()
    with pytest.raises(ValueError, match="group"):
        GdqQuant(IRGraph(model), param(meta, qmethod="groupx"), tab).run()
    # the bit width used to be the name's last digit: "int16" solved 6-bit codes
    for dtype_w in ["int16", "float16", "uint8", "int32"]:
        with pytest.raises(ValueError, match=f"dtype_w '{dtype_w}' is no weight type GDQ quantises to"):
            GdqQuant(IRGraph(model), param(meta, dtype_w=dtype_w), tab).run()
    # a kernel of no taps used to end the process with a division by zero
    zero_kernel = make_model([helper.make_node("Conv", ["x", "w1"], ["y"], name="conv1", kernel_shape=[0, 0])],
                             [("x", [1, 3, 16, 16])], [("y", None)], [init("w1", np.ones((4, 3, 3, 3), np.float32))])
    with pytest.raises(ValueError, match="kernel_shape of the layer of weight 'w1' must be at least 1"):
        GdqQuant(IRGraph(zero_kernel), param(meta, qmethod="group1"), table_of(zero_kernel, "sym")).run()
    (tmp_path / "empty.txt").write_text("\n  \n")
    with pytest.raises(ValueError, match="no calibration values of 'x', the input of Conv 'conv1'"):
        GdqQuant(IRGraph(model), param(dict(meta, dataset=str(tmp_path / "empty.txt"))), tab).run()
    assert tab == before


@pytest.mark.parametrize("qmethod,c_in,k,qtype,dtype_w,groupsize,sym", [
    ("channel", 8, 3, "sym", "int4", -1, True),
    ("channel", 8, 3, "asym", "int8", -1, False),
    ("group32", 64, 3, "asym", "int4", 288, True),     # grouped codes are symmetric whatever the table says
    ("group32", 48, 3, "asym", "int4", -1, False),     # 432 is no multiple of 288: one group per row
    ("group64", 64, 3, "asym", "int4", 576, True),     # the whole row is one group, not -1
    ("group128", 256, 1, "sym", "int8", 128, True),
])
def test_layer_step_chooses_group_size_symmetry_and_bits(tmp_path, capsys, qmethod, c_in, k, qtype, dtype_w,
                                                         groupsize, sym):
    from vexo.api import grad_calib
    rng = np.random.default_rng(c_in + k)
    rows = 4
    w = rng.standard_normal((rows, c_in, k, k)).astype(np.float32)
    meta, _ = dataset(tmp_path, 1, [(1, 3, 16, 16)])
    tab = {"w": {"name": "w", "dtype": dtype_w, "qtype": qtype, "qmethod": qmethod, "min": [], "max": [],
                 "scale": [], "zero_point": []}}
    gdq = GdqQuant(IRGraph(four_conv()), param(meta, qmethod=qmethod, dtype_w=dtype_w), tab)
    layer = grad_calib.Layer("Conv2d", w, [k, k], [1, 1], [k // 2, k // 2], [1, 1], 1)
    inp = rng.standard_normal((3, 1, c_in, 6, 6)).astype(np.float32)
    quantizers = {"w": "replaced"}
    gdq.quantize(layer, inp, "w", quantizers, "cpu", False)
    assert capsys.readouterr().out == ""
    rec = quantizers["w"]
    assert (rec["groupsize"], rec["sym"]) == (groupsize, sym)
    groups = 1 if groupsize == -1 else c_in * k * k // groupsize
    assert rec["scales"].shape == rec["zeros"].shape == (rows * groups,) and rec["scales"].dtype == np.float32
    if sym:
        assert not rec["zeros"].any()
    lo, hi = (-8, 7) if dtype_w == "int4" else (-128, 127)
    assert rec["weights"].dtype == np.int8 and rec["weights"].shape == w.shape
    assert rec["weights"].min() >= lo and rec["weights"].max() <= hi and rec["loss"].shape == (rows,)
    # the layer's weight now holds what the codes stand for, group by group
    s = np.repeat(rec["scales"].reshape(groups, rows).T, w[0].size // groups, axis=1)
    z = np.repeat(rec["zeros"].reshape(groups, rows).T, w[0].size // groups, axis=1)
    np.testing.assert_allclose(layer.weight.reshape(rows, -1), rec["weights"].reshape(rows, -1) * s + z,
                               rtol=1e-5, atol=1e-6)


def test_layer_step_progress_line(tmp_path, capsys):
    from vexo.api import grad_calib
    meta, _ = dataset(tmp_path, 1, [(1, 3, 16, 16)])
    tab = {"w": {"name": "w", "dtype": "int4", "qtype": "sym", "qmethod": "channel", "min": [], "max": [],
                 "scale": [], "zero_point": []}}
    gdq = GdqQuant(IRGraph(four_conv()), param(meta), tab)
    w = np.random.default_rng(0).standard_normal((2, 2, 1, 1)).astype(np.float32)
    inp = np.random.default_rng(1).standard_normal((2, 1, 2, 4, 4)).astype(np.float32)
    quantizers = {}
    gdq.quantize(grad_calib.Layer("Conv2d", w, [1, 1]), inp, "w", quantizers, "cpu", True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == ""
    head, loss = lines[-2].split(", loss is ")
    assert head.startswith("w, time cost ") and float(loss) == pytest.approx(float(quantizers["w"]["loss"].mean()))


@pytest.mark.parametrize("qtype,where,value,match", [
    ("sym", "weight", np.nan, "weight 'w' holds NaN or infinite"),
    ("sym", "weight", -np.inf, "weight 'w' holds NaN or infinite"),
    ("asym", "weight", np.nan, "weight 'w' holds NaN or infinite"),
    ("sym", "input", np.inf, "input of the layer of weight 'w' holds infinite"),
    ("asym", "input", -np.inf, "input of the layer of weight 'w' holds infinite"),
])
def test_layer_step_refuses_non_finite_weights_and_inputs(tmp_path, qtype, where, value, match):
    # Left alone, the symmetric road stored NaN scales and zero codes as if solved.
    from vexo.api import grad_calib
    rng = np.random.default_rng(0)
    w = rng.standard_normal((4, 8, 3, 3)).astype(np.float32)
    inp = rng.standard_normal((3, 1, 8, 6, 6)).astype(np.float32)
    (w if where == "weight" else inp).reshape(-1)[5] = value
    meta, _ = dataset(tmp_path, 1, [(1, 3, 16, 16)])
    tab = {"w": {"name": "w", "dtype": "int4", "qtype": qtype, "qmethod": "channel", "min": [], "max": [],
                 "scale": [], "zero_point": []}}
    gdq = GdqQuant(IRGraph(four_conv()), param(meta), tab)
    layer = grad_calib.Layer("Conv2d", w, [3, 3], [1, 1], [1, 1], [1, 1], 1)
    quantizers = {}
    with pytest.raises(ValueError, match=match):
        gdq.quantize(layer, inp, "w", quantizers, "cpu", False)
    assert quantizers == {}
