"""The simulator over a built API object: raw inputs pre-processed as the NPU does, the
graph run with its table applied, the graph and the table left as they were."""
import os
import sys

import numpy as np
import onnxruntime as ort
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "vexo_base"))
from build_models import conv_bn_relu, held_values_model, loaded_api, write_dataset  # noqa: E402
from vexo.api.simulator import Simulator  # noqa: E402
from vexo.api.vexo_api import VEXO  # noqa: E402

MEAN, STD = [1.0, 2.0, 3.0], [2.0, 4.0, 0.5]


@pytest.fixture
def built(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    dataset, samples = write_dataset(str(tmp_path / "data"))
    api = loaded_api(str(tmp_path))
    api.config(target_platform="sx900", mean_values=[MEAN], std_values=[STD])
    assert api.base.load_onnx(str(tmp_path / "cbr.onnx"), None, None, None, None) == 0
    assert api.build(dataset=dataset) == 0
    return api, samples


def reference(x):
    sess = ort.InferenceSession(conv_bn_relu().SerializeToString(), providers=["CPUExecutionProvider"])
    norm = (x - np.array(MEAN, np.float32).reshape(1, 3, 1, 1)) / np.array(STD, np.float32).reshape(1, 3, 1, 1)
    return sess.run(None, {"x": norm.astype(np.float32)})[0], norm.astype(np.float32)


def cosine(a, b):
    a, b = a.ravel().astype(np.float64), b.ravel().astype(np.float64)
    return float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))


def test_raw_inputs_run_quantised_close_to_float_and_change_nothing(built):
    api, samples = built
    base = api.base
    model_before = base.ir.model.SerializeToString()
    tab_before = base.quantizer.quant_tab
    raw = samples[0]
    ref, _ = reference(raw)
    by_list = Simulator(base, log=False).inference([raw], ["nchw"], [0])
    by_dict = Simulator(base, False, None, True).inference({"x": raw}, ["nchw"], [0])
    assert len(by_list) == 1 and by_list[0].dtype == np.float32 and by_list[0].shape == ref.shape
    np.testing.assert_array_equal(by_list[0], by_dict[0])
    assert 0.999 < cosine(by_list[0], ref) and not np.array_equal(by_list[0], ref)
    # Outputs hold the values of the int8 grid of the tensor behind the output's converter.
    (cvt,) = [n for n in base.ir.model.graph.node if n.op_type == "exDataConvert" and n.output[0] == "y"]
    par = tab_before[cvt.input[0]]
    codes = by_list[0] / par["scale"][0] + par["zero_point"][0]
    np.testing.assert_allclose(codes, np.round(codes), atol=1e-3)
    assert base.ir.model.SerializeToString() == model_before
    assert base.quantizer.quant_tab.keys() == tab_before.keys()
    assert base.quantizer.quant_tab["y"] == tab_before["y"]


def test_an_empty_table_is_a_float_run_and_pass_through_feeds_as_given(built):
    api, samples = built
    base = api.base
    base.quantizer = None
    raw = samples[1] + 1
    ref, norm = reference(raw)
    np.testing.assert_allclose(Simulator(base, log=False).inference([raw], ["nchw"], [0])[0], ref, rtol=1e-5,
                               atol=1e-5)
    np.testing.assert_allclose(Simulator(base, log=False).inference([norm], ["nchw"], [1])[0], ref, rtol=1e-5,
                               atol=1e-5)
    # A channels-last array is taken in its own layout.
    got = Simulator(base, log=False).inference([raw.transpose(0, 2, 3, 1)], ["nhwc"], [0])[0]
    np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-5)


def test_dump_q_saves_the_quantised_tensors(built, monkeypatch):
    api, samples = built
    monkeypatch.setenv("DUMP_Q", "1")
    Simulator(api.base, log=False).inference([samples[0]], ["nchw"], [0])
    assert os.listdir(os.path.join("dump_q", "simulator"))


def test_a_simulator_needs_a_loaded_model(logs):
    with pytest.raises(ValueError, match="The model has not been loaded, please load it first!"):
        Simulator(VEXO().base)


def test_accuracy_analysis_writes_both_runs_and_compares_a_board_dump(built, logs):
    api, samples = built
    base = api.base
    os.makedirs("out/runtime")
    np.savetxt("out/runtime/y.txt", Simulator(base, log=False).inference([samples[0]], ["nchw"], [0])[0].ravel())
    assert Simulator(base, True, "out").accuracy_analysis([samples[0]], None) == 0
    for kind in ("fp32", "quant"):
        names = sorted(os.listdir(os.path.join("out", "simulator", kind)))
        assert "x.txt" in names and "y.txt" in names
    table = logs[-1][1].splitlines()
    row = next(r.split() for r in table if r.startswith("y "))
    assert float(row[1]) > 0.999 and float(row[3]) == pytest.approx(float(row[1]), abs=1e-5)
    # Without an output folder it writes to a default one.
    assert Simulator(base, True, None).accuracy_analysis([samples[0]], None) == 0
    assert os.path.isdir(os.path.join("snapshot", "simulator", "quant"))


@pytest.mark.parametrize("count", [0, 2])
def test_accuracy_analysis_names_a_wrong_number_of_inputs(built, logs, count):
    api, samples = built
    with pytest.raises(ValueError, match=f"The number of inputs is wrong: the model takes 1, but accuracy_analysis "
                                         f"was given {count}!"):
        Simulator(api.base, True, "out").accuracy_analysis([samples[0]] * count, None)
    assert not os.path.exists("out")


def test_a_float_builds_output_moved_to_int16_comes_out_as_the_model_file_hands_it(tmp_path, monkeypatch, logs):
    """Values past float16 at an output the float build moves to int16: the model file hands
    them out in int16, so the simulator gives them, not inf."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    monkeypatch.chdir(tmp_path)
    w = (np.random.default_rng(0).standard_normal((4, 3, 3, 3)) * 0.3).astype(np.float32)
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1], name="conv")], "big",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])],
                              [numpy_helper.from_array(w, "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)
    onnx.save(model, "big.onnx")
    rng = np.random.default_rng(1)
    samples = [(rng.standard_normal((1, 3, 8, 8)) * 30000).astype(np.float32) for _ in range(3)]
    for k, x in enumerate(samples):
        np.save(f"s{k}.npy", x)
    with open("data.txt", "w") as f:
        f.write("".join(f"s{k}.npy\n" for k in range(len(samples))))
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_onnx("big.onnx") == 0
    assert api.build(do_quantization=False, dataset="data.txt", mix_search=True) == 0
    assert any("The default output dtype of 'y' is changed from 'float16' to 'int16'" in t for _, t in logs)
    base = api.base
    tab_before = dict(base.quantizer.quant_tab)
    (cvt,) = [n for n in base.ir.model.graph.node if n.op_type == "exDataConvert" and n.output[0] == "y"]
    x = samples[0]
    ref = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"]).run(None, {"x": x})[0]
    assert np.abs(ref).max() > 65504
    (y,) = Simulator(base, log=False).inference([x], ["nchw"], [0])
    assert np.isfinite(y).all()
    par = tab_before[cvt.input[0]]
    assert par["dtype"] == "int16"
    # On the int16 grid behind the converter, within the input's and the output's rounding.
    codes = y / par["scale"][0] + par["zero_point"][0]
    np.testing.assert_allclose(codes, np.round(codes), atol=1e-2)
    np.testing.assert_allclose(y, ref, rtol=0, atol=1e-3 * np.abs(ref).max())
    # The API object's table keeps the converter's float16 entry for the exported model's hand-off.
    assert base.quantizer.quant_tab["y"] == tab_before["y"]


def token_model():
    """Token ids looked up in an embedding table, then a product: an int64 input, as a text
    encoder has."""
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(3)
    inits = [numpy_helper.from_array(rng.standard_normal((50, 8)).astype(np.float32), "emb"),
             numpy_helper.from_array(rng.standard_normal((8, 4)).astype(np.float32), "w")]
    nodes = [helper.make_node("Gather", ["emb", "ids"], ["e"], name="lookup"),
             helper.make_node("MatMul", ["e", "w"], ["y"], name="proj")]
    graph = helper.make_graph(nodes, "tokens", [helper.make_tensor_value_info("ids", TensorProto.INT64, [1, 6])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 6, 4])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def test_accuracy_analysis_writes_integer_tensors_exactly(tmp_path, monkeypatch, logs):
    import onnx
    monkeypatch.chdir(tmp_path)
    onnx.save(token_model(), "tokens.onnx")
    rng = np.random.default_rng(4)
    with open("dataset.txt", "w") as f:
        for k in range(4):
            np.save(f"t{k}.npy", rng.integers(0, 50, (1, 6)).astype(np.int64))
            f.write(f"t{k}.npy\n")
    api = VEXO()
    api.config(target_platform="sx900")
    assert api.load_onnx("tokens.onnx") == 0
    assert api.build(dataset="dataset.txt") == 0
    ids = np.array([[0, 49, 7, 7, 12, 3]], np.int64)
    assert Simulator(api.base, True, "out").accuracy_analysis([ids], None) == 0
    for kind in ("fp32", "quant"):
        np.testing.assert_array_equal(np.loadtxt(os.path.join("out", "simulator", kind, "ids.txt"), dtype=np.int64),
                                      ids.ravel())
    row = next(r.split() for r in logs[-1][1].splitlines() if r.startswith("y "))
    assert float(row[1]) > 0.99


def analysed(tmp_path, graph, board_texts):
    """`graph` built int8 over three samples, a board's texts of some tensors written under
    "out/runtime", and the accuracy analysis run on the first sample (its report is the last
    log line); the samples."""
    import onnx
    from onnx import helper
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), "analysed.onnx")
    dataset, samples = write_dataset(str(tmp_path / "data"), n=3)
    api = VEXO()
    api.config(target_platform="sx900")
    assert api.load_onnx("analysed.onnx") == 0
    assert api.build(dataset=dataset) == 0
    os.makedirs("out/runtime")
    for name, values in board_texts.items():
        np.savetxt(f"out/runtime/{name}.txt", values)
    assert Simulator(api.base, True, "out").accuracy_analysis([samples[0]], None) == 0
    return samples


def test_accuracy_analysis_gives_all_zero_tensors_a_number(tmp_path, monkeypatch, logs):
    """An all-false mask is the same in both runs (cosine 1), and a board dump of zeros
    against values shares nothing with them (cosine 0): never NaN."""
    from onnx import TensorProto, helper, numpy_helper
    monkeypatch.chdir(tmp_path)
    nodes = [helper.make_node("Less", ["x", "low"], ["m"], name="lt"),
             helper.make_node("Where", ["m", "zero", "x"], ["y"], name="pick")]
    inits = [numpy_helper.from_array(np.array(-100.0, np.float32), "low"),
             numpy_helper.from_array(np.array(0.0, np.float32), "zero")]
    graph = helper.make_graph(nodes, "mask", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 8, 8]),
                               helper.make_tensor_value_info("m", TensorProto.BOOL, [1, 3, 8, 8])], inits)
    analysed(tmp_path, graph, {"y": np.zeros(192)})
    rows = {r.split()[0]: r.split() for r in logs[-1][1].splitlines()[1:]}
    assert rows["m"][1:3] == ["1.000000", "0.000000"]
    assert rows["y"][3] == "0.000000"


def flattening_classifier():
    """Conv, Relu, a mean over the picture, Flatten and Gemm: after the rewrites the mean and
    the Flatten hold batch-1 Reshape targets."""
    from onnx import helper, numpy_helper
    rng = np.random.default_rng(3)
    inits = [numpy_helper.from_array(rng.standard_normal(s).astype(np.float32), k)
             for k, s in (("w", (6, 3, 3, 3)), ("b", (6,)), ("g", (5, 6)), ("gb", (5,)))]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["r"]),
             helper.make_node("ReduceMean", ["r"], ["m"], axes=[2, 3], keepdims=1),
             helper.make_node("Flatten", ["m"], ["f"]),
             helper.make_node("Gemm", ["f", "g", "gb"], ["y"], transB=1)]
    graph = helper.make_graph(nodes, "fc", [helper.make_tensor_value_info("x", 1, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", 1, [1, 5])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


@pytest.mark.parametrize("do_quantization", [False, True])
def test_a_model_built_for_a_larger_batch_runs_each_sample_as_the_batch_1_build(tmp_path, monkeypatch, logs,
                                                                                do_quantization):
    import onnx
    monkeypatch.chdir(tmp_path)
    dataset, samples = write_dataset(str(tmp_path / "data"))
    onnx.save(flattening_classifier(), str(tmp_path / "fc.onnx"))
    runs = []
    for batch in (1, 3):
        api = VEXO()
        assert api.config(target_platform="sx900") == 0 and api.load_onnx(str(tmp_path / "fc.onnx")) == 0
        api.base._build_vexo = lambda ir, tab: 0
        assert api.build(do_quantization=do_quantization, dataset=dataset if do_quantization else None,
                         expand_batch_size=batch) == 0
        sim = Simulator(api.base, log=False)
        if batch == 1:
            runs.append(np.concatenate([sim.inference([s], ["nchw"], [0])[0] for s in samples[:3]]))
        else:
            runs.append(sim.inference([np.concatenate(samples[:3])], ["nchw"], [0])[0])
    assert runs[1].shape == (3, 5)
    np.testing.assert_array_equal(runs[1], runs[0])


# Per model the cosine a float build reaches: it computes in float16, and the integer
# sequence truncates values float16 moved across a whole number.
@pytest.mark.parametrize("kind, float_cosine", [
    ("sequence", 0.99999), ("int64 sequence", 0.9999), ("sequence map", 0.99999), ("scan", 0.99999),
    ("scan in a scan", 0.99999), ("gated sequence", 0.99999), ("gated int64 sequence", 0.9999)])
@pytest.mark.parametrize("do_quantization", [False, True], ids=["float", "int8"])
def test_values_other_than_tensors_between_nodes_run_as_the_engine_runs_the_model(tmp_path, monkeypatch, logs, kind,
                                                                                  float_cosine, do_quantization):
    # A sequence handed from node to node stays a sequence (its tensors quantised one by one),
    # also in the calibration's layer by layer road (a SiLU keeps it from the whole-model
    # one), and a Scan body, at any depth, finds the outer tensors it reads.
    import onnx
    monkeypatch.chdir(tmp_path)
    model = held_values_model(kind)
    onnx.save(model, "m.onnx")
    dataset, samples = write_dataset(str(tmp_path / "data"))
    api = VEXO()
    assert api.config(target_platform="sx900") == 0 and api.load_onnx("m.onnx") == 0
    assert api.build(do_quantization=do_quantization, dataset=dataset if do_quantization else None) == 0
    assert api.init_runtime() == 0
    sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    for x in samples[:2]:
        got, = api.inference([x], data_format=["nchw"])
        ref, = sess.run(None, {"x": x})
        assert got.shape == ref.shape
        assert cosine(got, ref) > (0.999 if do_quantization else float_cosine)
    assert not [t for level, t in logs if level == "ERROR"]


@pytest.mark.parametrize("op, gates", [("GRU", 3), ("RNN", 1)])
@pytest.mark.parametrize("do_quantization", [False, True], ids=["float", "int8"])
def test_a_recurrent_layer_whose_sequence_output_nothing_reads_runs(tmp_path, monkeypatch, logs, op, gates,
                                                                    do_quantization):
    # `_, h = gru(x)`: the sequence output is left omitted, which a layer of the run has no
    # value info for.
    import onnx
    from onnx import helper, numpy_helper
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(5)
    inits = [numpy_helper.from_array(rng.standard_normal((1, gates * 4, 3)).astype(np.float32), "W"),
             numpy_helper.from_array(rng.standard_normal((1, gates * 4, 4)).astype(np.float32), "R")]
    nodes = [helper.make_node(op, ["x", "W", "R"], ["ys", "h"], hidden_size=4),
             helper.make_node("Relu", ["h"], ["y"])]
    graph = helper.make_graph(nodes, "rnn", [helper.make_tensor_value_info("x", 1, [5, 1, 3])],
                              [helper.make_tensor_value_info("y", 1, [1, 1, 4])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, "m.onnx")
    samples = [rng.standard_normal((5, 1, 3)).astype(np.float32) for _ in range(2)]
    for i, s in enumerate(samples):
        np.save(f"s{i}.npy", s)
    with open("data.txt", "w") as f:
        f.write("".join(f"{tmp_path / f's{i}.npy'}\n" for i in range(2)))
    api = VEXO()
    assert api.config(target_platform="sx900") == 0 and api.load_onnx("m.onnx") == 0
    assert api.build(do_quantization=do_quantization, dataset="data.txt" if do_quantization else None) == 0
    assert api.init_runtime() == 0
    sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    got, = api.inference([samples[0]], data_format=["nchw"])
    ref, = sess.run(None, {"x": samples[0]})
    assert cosine(got.reshape(ref.shape), ref) > 0.999
    assert not [t for level, t in logs if level == "ERROR"]


def test_accuracy_analysis_keeps_tensors_whose_file_names_meet_apart(tmp_path, monkeypatch, logs):
    """a/b and a_b both turn into the file name a_b: each keeps a text of its own, and the
    board's a_b.txt, which may be either's dump, is compared with neither."""
    from onnx import TensorProto, helper
    monkeypatch.chdir(tmp_path)
    nodes = [helper.make_node("Relu", ["x"], ["a/b"], name="r"), helper.make_node("Neg", ["a/b"], ["a_b"], name="n"),
             helper.make_node("Sub", ["a_b", "a/b"], ["y"], name="s")]
    graph = helper.make_graph(nodes, "meet", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 8, 8])])
    samples = analysed(tmp_path, graph, {"a_b": np.zeros(192), "y": np.zeros(192)})
    relu = np.maximum(samples[0], 0).ravel()
    for kind in ("fp32", "quant"):
        folder = os.path.join("out", "simulator", kind)
        first, later = np.loadtxt(os.path.join(folder, "a_b.txt")), np.loadtxt(os.path.join(folder, "a_b_1.txt"))
        np.testing.assert_allclose(first, relu, atol=0.05)
        np.testing.assert_allclose(later, -relu, atol=0.05)
    rows = {r.split()[0]: r.split() for r in logs[-1][1].splitlines()[1:]}
    assert rows["a/b"][3:] == rows["a_b"][3:] == ["-", "-"] and rows["y"][3] != "-"
    assert any("'a/b' and 'a_b' give the same file name 'a_b'" in m and "'a_b_1.txt'" in m for lvl, m in logs
               if lvl == "WARNING")
