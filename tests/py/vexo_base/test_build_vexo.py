"""The compiler hand-off `_build_vexo`: the records it derives (read back from the model
file the compiler writes), the in-process and dynamic-shape compiles, the GEN_MODEL
shortcut, and the supervised child of TEST_MODE=1 with a compiler that misbehaves."""
import os
from types import SimpleNamespace

import numpy as np
import onnx
import pytest
from onnx import helper

from model_files import graph_model, read_model_file
from onnx_models import init, make_model
from vexo.api.model_net import IRGraph
from vexo.api.vexo_base import VEXOBase

import vexo

FAKE_COMPILER = os.path.join(os.path.dirname(vexo.__file__), "_probe_fake_vexoc.so")


def conv_model(in_shape=(1, 3, 8, 8), elem_type=onnx.TensorProto.FLOAT):
    w = np.random.default_rng(0).standard_normal((2, in_shape[1], 1, 1)).astype(np.float32)
    out = [in_shape[0], 2, in_shape[2], in_shape[3]]
    m = make_model([helper.make_node("Conv", ["x", "w"], ["y"])], [("x", list(in_shape), elem_type)], [("y", out)],
                   [init("w", w)])
    m.metadata_props.add(key="target_platform", value="sx610")
    return m


@pytest.fixture
def base(monkeypatch, tmp_path):
    for name in ("GEN_MODEL", "DUMP_Q", "TEST_MODE", "VEXOC_CHILD_LIBRARY", "FAKE_VEXOC_MODE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)
    b = VEXOBase(None, False)
    b.npu_target = "t4"
    b.args = SimpleNamespace(compress_weight=False, enable_flash_attention=False, single_core_mode=False, kwargs={})
    b.quantizer = SimpleNamespace(param={"dtype_a": "i8"})
    b.inputs_meta = {"attrs": {"x": {"is_output": False, "dtype": "float32", "mean": [0, 0, 0], "std": [1, 1, 1]},
                               "y": {"is_output": True, "dtype": "float32", "mean": [9], "std": [9]}}}
    onnx.save(conv_model(), os.path.join(b.temp_dir.name, "check.onnx"))
    yield b
    b.temp_dir.cleanup()


def compiled(b):
    return read_model_file(b.check_vexo_path)[2]


def test_compiles_check_onnx_in_process(base, logs):
    assert base._build_vexo(IRGraph(conv_model()), {}) == 0
    m = compiled(base)
    assert (m.target, m.requestType, m.modelType) == (b"DEVED t4", b"int8", b"full")
    assert m.optimizeOptions == (b"compress=0, global_fuse=1, safe_fuse=0, output_optimize=1, op_group_sram_opt=0, "
                                 b"op_group_nbuf_opt=0, enable_flash_attention=0, conv_eltwise_activation_fuse=1, "
                                 b"enable_rnn_loop=1")
    # the output's record adds nothing; a float32 input keeps its own lists
    assert (m.channelMeans, m.channelStds, m.channelOrders) == (b"0,0,0", b"1,1,1", b"0,1,2")
    assert logs.infos == ["vexo building ...", "vexo building done."] and not logs.warnings


@pytest.mark.parametrize("setup, options", [
    (dict(qat=True, opt_level=2), "safe_fuse=1, output_optimize=1, op_group_sram_opt=0, op_group_nbuf_opt=0, "
                                  "enable_flash_attention=0, conv_eltwise_activation_fuse=0"),
    (dict(qat=True, opt_level=3), "safe_fuse=0, output_optimize=1, op_group_sram_opt=0, op_group_nbuf_opt=0, "
                                  "enable_flash_attention=0, conv_eltwise_activation_fuse=1"),
    (dict(target="v2", single_core_mode=True), "enable_rnn_loop=1, multi-core-model-mode=1"),
    (dict(target="t4", single_core_mode=True), "enable_rnn_loop=1"),
    (dict(kwargs={"output_optimize": 0, "sram_prefer": 1, "nbuf_prefer": True, "enable_rnn_loop": False},
          compress_weight=True, enable_flash_attention=True),
     "compress=1, global_fuse=1, safe_fuse=0, output_optimize=0, op_group_sram_opt=1, op_group_nbuf_opt=1, "
     "enable_flash_attention=1, conv_eltwise_activation_fuse=1, enable_rnn_loop=0"),
])
def test_option_string(base, logs, setup, options):
    base.npu_target = setup.get("target", "t4")
    for key in ("single_core_mode", "compress_weight", "enable_flash_attention", "kwargs"):
        if key in setup:
            setattr(base.args, key, setup[key])
    ir = IRGraph(conv_model(), opt_level=setup.get("opt_level", 3), qat=setup.get("qat", False))
    base._build_vexo(ir, {})
    got = compiled(base).optimizeOptions.decode()
    assert options in got
    assert got.endswith("multi-core-model-mode=1") == (setup.get("target") == "v2")


@pytest.mark.parametrize("meta, record, means, stds", [
    ({"dtype": "uint8", "mean": [0, 0, 0], "std": [1, 1, 1]}, {"scale": [0.0078125], "zero_point": [-128]},
     "0,0,0", "128,128,128"),
    ({"dtype": "int8", "mean": [0], "std": [1]}, {"scale": [0.25], "zero_point": [5]}, "5", "4"),
    ({"dtype": "uint16", "mean": [0.0], "std": [1.0]}, {"scale": [0.4], "zero_point": [0]}, "32768", "2"),
    ({"dtype": "float32", "mean": [0, 0, 0], "std": [1, 1, 1]}, {"scale": [0.5], "zero_point": [1]},
     "0,0,0", "1,1,1"),
    ({"dtype": "uint8", "mean": [0, 0, 0], "std": [1, 1, 2]}, {"scale": [0.5], "zero_point": [1]},
     "0,0,0", "1,1,2"),
    ({"dtype": "uint8", "mean": [], "std": []}, {"scale": [0.5], "zero_point": [1]}, "", ""),
])
def test_quantised_inputs_hand_their_codes_to_the_compiler(base, logs, meta, record, means, stds):
    base.inputs_meta["attrs"]["x"].update(meta)
    tab = {"x": {"name": "x", "dtype": "int8", "qmethod": "layer", "qtype": "asym", "min": [0.0], "max": [1.0],
                 **record}}
    base._build_vexo(IRGraph(conv_model()), tab)
    m = compiled(base)
    assert (m.channelMeans.decode(), m.channelStds.decode()) == (means, stds)
    assert m.channelOrders.decode() == ",".join(str(i) for i in range(len(meta["mean"])))


@pytest.mark.parametrize("scale", [0.0, 1e-300, -1e-300])
def test_a_scale_whose_inverse_has_no_integer_code_is_refused(base, logs, scale):
    base.inputs_meta["attrs"]["x"].update({"dtype": "int8", "mean": [0], "std": [1]})
    tab = {"x": {"name": "x", "dtype": "int8", "qmethod": "layer", "qtype": "asym", "min": [0.0], "max": [1.0],
                 "scale": [scale], "zero_point": [0]}}
    with pytest.raises(Exception, match=f"the scale of input 'x' is {scale!r}"):
        base._build_vexo(IRGraph(conv_model()), tab)
    assert not os.path.exists(base.check_vexo_path)


@pytest.mark.parametrize("target, model_type", [("w2", "mini"), ("t3", "mini"), ("t4", "full")])
def test_model_type_by_target(base, logs, target, model_type):
    base.npu_target = target
    base._build_vexo(IRGraph(conv_model()), {})
    assert compiled(base).modelType.decode() == model_type


@pytest.mark.parametrize("check", [False, True])
def test_weights_beside_the_model_are_read_from_the_builds_folder(base, logs, tmp_path, check):
    # The object's private folder, or the working folder's in a check run, which leaves them
    # there for the user: a user's folder of that name is no build's otherwise.
    model = conv_model()
    w = model.graph.initializer[0]
    shape = tuple(w.dims)
    w.ClearField("raw_data")
    model.metadata_props.add(key="external_data", value='{"w": "w.npy"}')
    onnx.save(model, os.path.join(base.temp_dir.name, "check.onnx"))
    values = {}
    for where, fill in ((base.temp_dir.name, 1.0), (str(tmp_path), 2.0)):
        os.makedirs(os.path.join(where, "check_external_data"))
        values[where] = np.full(shape, fill, np.float32)
        np.save(os.path.join(where, "check_external_data", "w.npy"), values[where])
    base.check = check
    assert base._build_vexo(IRGraph(conv_model()), {}) == 0
    built = {t.name: onnx.numpy_helper.to_array(t) for t in graph_model(read_model_file(base.check_vexo_path)[1]).graph.initializer}
    np.testing.assert_array_equal(built["w"], values[str(tmp_path) if check else base.temp_dir.name])


def test_dynamic_shapes_compile_the_shape_sets(base, logs, tmp_path):
    for s, hw in enumerate([8, 16]):
        onnx.save(conv_model((1, 3, hw, hw)), tmp_path / f"check_dynshape{s}.onnx")
    base.dyn_check_onnx_paths = ["check_dynshape0.onnx", "check_dynshape1.onnx"]
    ir = IRGraph(conv_model(), dynamic_shapes={"x": [[1, 3, 8, 8], [1, 3, 16, 16]]})
    assert base._build_vexo(ir, {}) == 0
    m = compiled(base)
    assert len(m.graphs) == 2 and [list(s.dims) for s in m.dimBounds[0].range] == [[1, 3, 8, 8], [1, 3, 16, 16]]


def test_a_refused_compile_raises_in_process(base, logs, capfd):
    os.remove(os.path.join(base.temp_dir.name, "check.onnx"))
    with pytest.raises(Exception, match="VEXOCompiler_build failed. Error code: -2"):
        base._build_vexo(IRGraph(conv_model()), {})
    assert not os.path.exists(base.check_vexo_path)
    assert "libvexoc: error:" in capfd.readouterr().err


def test_target_check_runs_first(base, logs):
    base.npu_target = "t3"
    ir = IRGraph(conv_model())
    with pytest.raises(ValueError, match="not supported 'float16' dtype"):
        base._build_vexo(ir, {"x": {"name": "x", "dtype": "float16", "qmethod": "layer", "qtype": None,
                                    "min": [], "max": [], "scale": [], "zero_point": []}})
    assert not os.path.exists(base.check_vexo_path)


def test_gen_model_shortcut_leaves_no_file_that_passes_for_a_model(base, logs, monkeypatch):
    monkeypatch.setenv("GEN_MODEL", "1")
    with open(base.check_vexo_path, "wb") as f:
        f.write(b"VEXO\0\0\0\0 an earlier build's model")
    os.remove(os.path.join(base.temp_dir.name, "check.onnx"))  # nothing is compiled
    assert base._build_vexo(IRGraph(conv_model()), {}) == 0
    assert not os.path.exists(base.check_vexo_path)
    warnings = logs.warnings
    assert len(warnings) == 1 and "no model file was written" in warnings[0]


def test_dump_q_mode(base, logs, monkeypatch, tmp_path):
    monkeypatch.setenv("DUMP_Q", "1")
    base._build_vexo(IRGraph(conv_model()), {})
    assert (tmp_path / "dump_q").is_dir()
    assert compiled(base).optimizeOptions  # compiled with the dump settings


@pytest.mark.parametrize("mode, outcome", [
    ("fail", "Crash"),      # the compile raised: the child exits with status 1
    ("fpe", "Crash"),
    ("segv", "Hang"),
    ("abort", "Hang"),
    ("exit7", "Unkonw7"),
    ("silent", "-1"),       # ended cleanly without a result
])
def test_supervised_child_outcomes(base, logs, monkeypatch, capfd, mode, outcome):
    monkeypatch.setenv("TEST_MODE", "1")
    monkeypatch.setenv("VEXOC_CHILD_LIBRARY", FAKE_COMPILER)
    monkeypatch.setenv("FAKE_VEXOC_MODE", mode)
    assert base._build_vexo(IRGraph(conv_model()), {}) is None
    assert logs.warnings[-1].endswith(f"vexoc.build fail ({outcome})!")
    capfd.readouterr()


def test_supervised_child_posts_the_result(base, logs, monkeypatch):
    monkeypatch.setenv("TEST_MODE", "1")
    assert base._build_vexo(IRGraph(conv_model()), {}) == 0  # our compiler, in the child
    assert compiled(base).target == b"DEVED t4"
    monkeypatch.setenv("VEXOC_CHILD_LIBRARY", FAKE_COMPILER)
    monkeypatch.setenv("FAKE_VEXOC_MODE", "ok")
    assert base._build_vexo(IRGraph(conv_model()), {}) == 5


def test_supervised_child_past_the_limit_is_a_timeout(base, logs, monkeypatch):
    monkeypatch.setenv("TEST_MODE", "1")
    monkeypatch.setenv("VEXOC_CHILD_LIBRARY", FAKE_COMPILER)
    monkeypatch.setenv("FAKE_VEXOC_MODE", "sleep")
    assert base._build_vexo(IRGraph(conv_model()), {}) is None
    assert logs.warnings[-1].endswith("vexoc.build fail (Timeout)!")
