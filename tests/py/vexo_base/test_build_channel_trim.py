"""The build with channel pruning on: the pruned graph is dumped and checked in check mode."""
import logging
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from build_models import FakeCompiler, write_dataset
from vexo.api.vexo_api import VEXO


def zero_channel_model():
    rng = np.random.default_rng(0)
    w1 = rng.standard_normal((8, 3, 3, 3)).astype(np.float32)
    b1 = rng.standard_normal(8).astype(np.float32)
    w1[[2, 5, 6, 7]] = 0
    b1[[2, 5, 6, 7]] = 0
    w2 = rng.standard_normal((4, 8, 1, 1)).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c"], name="conv1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "w2"], ["y"], name="conv2")]
    inits = [numpy_helper.from_array(a, n) for n, a in (("w1", w1), ("b1", b1), ("w2", w2))]
    graph = helper.make_graph(nodes, "zc", [helper.make_tensor_value_info("x", 1, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", 1, [1, 4, 8, 8])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("FULL_MODEL_TEST", raising=False)
    return tmp_path


def test_build_with_channel_trim_in_check_mode_dumps_and_checks_the_pruned_graph(cwd, logs):
    from vexo.api.vexo_log import VEXOLog
    dataset = write_dataset(str(cwd / "data"))[0]
    onnx.save(zero_channel_model(), "zc.onnx")
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900",
                      channel_trim=True) == 0
    api.base.check = True  # the graph takes check mode when it is loaded
    assert api.load_onnx("zc.onnx") == 0
    api.base._build_vexo = FakeCompiler(api.base)
    old = VEXOLog.logger.level
    VEXOLog.logger.setLevel(logging.DEBUG)
    try:
        assert api.build(dataset=dataset) == 0
    finally:
        VEXOLog.logger.setLevel(old)
    dumped = onnx.load(str(cwd / "check5_channel_trim.onnx"))
    w2 = next(t for t in dumped.graph.initializer if t.name == "w2")
    assert list(w2.dims) == [4, 4, 1, 1]
    texts = logs.bodies(logging.DEBUG)
    i = texts.index("channel_trim check results:")
    cos = float(texts[i + 1].split("cosine = ")[1].split(",")[0])
    assert texts[i + 1].startswith('    "y": ') and cos > 0.99999


DUMPS = ["check0_base_optimize.onnx", "check2_correct_ops.onnx", "check5_channel_trim.onnx",
         "check6_dtype_cast.onnx", "check.onnx"]


@pytest.mark.parametrize("name", DUMPS)
def test_a_check_dump_never_replaces_the_source_model_of_its_name(cwd, logs, name):
    dataset = write_dataset(str(cwd / "data"))[0]
    onnx.save(zero_channel_model(), name)
    source = open(name, "rb").read()
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900",
                      channel_trim=True) == 0
    api.base.check = True
    assert api.load_onnx(name) == 0
    api.base._build_vexo = FakeCompiler(api.base)
    assert api.build(dataset=dataset) == 0
    assert open(name, "rb").read() == source
    assert any(f"The path '{name}' of the check dump" in text and "the source model" in text
               for text in logs.bodies(logging.WARNING))
    # The other dumps are written as before.
    assert all((cwd / other).exists() for other in DUMPS if other != name)


def test_a_check_dump_never_replaces_the_external_data_of_the_source_model(cwd, logs):
    dataset = write_dataset(str(cwd / "data"))[0]
    model = zero_channel_model()
    onnx.save(model, "zc.onnx", save_as_external_data=True, all_tensors_to_one_file=True,
              location="check5_channel_trim.onnx", size_threshold=0)
    weights = open("check5_channel_trim.onnx", "rb").read()
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900",
                      channel_trim=True) == 0
    api.base.check = True
    assert api.load_onnx("zc.onnx") == 0
    api.base._build_vexo = FakeCompiler(api.base)
    assert api.build(dataset=dataset) == 0
    assert open("check5_channel_trim.onnx", "rb").read() == weights
    assert any("the source model's external data" in text for text in logs.bodies(logging.WARNING))
