"""The API object's runtime session against an emulated board: a board whose server program
is our board server, reached through the stand-in adb."""
import os
import re
import socket
import subprocess
import sys
import time
import uuid

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import helper

from boards import Boards, board_server_script
from build_models import SHAPE, conv_bn_relu, held_values_model, write_dataset
from onnx_models import init, make_model, run_ort
from vexo.api import vexo_platform
from vexo.api.vexo_api import VEXO

PY_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(vexo_platform.__file__))))


@pytest.fixture
def board_env(tmp_path, monkeypatch):
    """One sx900 board "emu-1" whose server is ours; the server's environment is set
    through the returned function before the first start."""
    boards = Boards(tmp_path / "boards")
    monkeypatch.setenv("VEXO_BOARD_ROOT", boards.root)
    monkeypatch.setenv("VEXO_TRANSFER_SOCKET", "vexo_test_" + uuid.uuid4().hex)
    for var in ("VEXO_SERVER_RUN_RESULT", "VEXO_SERVER_DUMP_DIR", "FULL_MODEL_TEST"):
        monkeypatch.delenv(var, raising=False)
    script = tmp_path / "vexo_server"
    script.write_text(board_server_script(PY_ROOT))
    boards.add("emu-1", chip="sx900", server_path=str(script))
    started = []

    def start_server():
        """Starts the board's server through adb and waits until it listens, so a session
        does not race the server's start-up on a loaded machine."""
        started.append(subprocess.Popen([vexo_platform.get_adb_path(), "shell", "/usr/bin/vexo_server"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        end = time.monotonic() + 30
        while True:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                try:
                    s.connect("\0" + os.environ["VEXO_TRANSFER_SOCKET"])
                    return
                except OSError:
                    assert time.monotonic() < end, "the board server did not start"
                    time.sleep(0.05)

    boards.start_server = start_server
    yield boards
    boards.stop_all()
    for proc in started:
        proc.kill()
        proc.wait()


@pytest.fixture
def built(tmp_path):
    """A Conv-BN-Relu model built for sx900 by the real compiler, and its calibration samples."""
    path = tmp_path / "cbr.onnx"
    onnx.save(conv_bn_relu(), path)
    dataset, samples = write_dataset(str(tmp_path / "ds"))
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert api.load_onnx(str(path)) == 0
    assert api.build(dataset=dataset) == 0
    yield api, samples
    # While the board's server still runs (board_env ends after this): a session left to the
    # garbage collector stalled a later test's set-up by 10 s at a time.
    api.release()


def images(seed=3):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(SHAPE).astype(np.float32) * 2,
            rng.integers(0, 255, (1, SHAPE[2], SHAPE[3], SHAPE[1]), dtype=np.uint8))


def test_board_outputs_equal_the_simulators(board_env, built, logs):
    api, _ = built
    x_nchw, img_nhwc = images()
    board_env.start_server()
    assert api.init_runtime() == 0
    sim = [api.inference([x_nchw], "nchw"), api.inference([img_nhwc], ["NHWC"])]
    assert api.base.use_simulator == "onnx"

    assert api.init_runtime(target="SX900", device_id="emu-1", core_mask=7, fallback_prior_device="GPU") == 0
    assert api.base.use_simulator is None
    assert api.base.init_runtime_par == {"target": "SX900", "device_id": "emu-1", "perf_debug": False,
                                         "eval_mem": False, "async_mode": False, "core_mask": 7,
                                         "fallback_prior_device": "GPU"}
    assert ["-s", "emu-1", "root"] in board_env.calls()
    board = [api.inference([x_nchw], "nchw"), api.inference([img_nhwc], "nhwc")]
    for s, b in zip(sim, board):
        assert b[0].shape == s[0].shape
        np.testing.assert_array_equal(b[0], s[0])
    assert not logs.errors

    with_ids = api.inference([x_nchw], "nchw", get_frame_id=True)
    assert len(with_ids) == 3 and with_ids[1] == with_ids[2] > 0
    assert "VEXO VERSION:" in api.get_sdk_version()


def test_an_empty_device_id_names_no_board(board_env, built, logs):
    # Empty is as none: neither the root command nor the runtime names a board.
    api, _ = built
    board_env.start_server()
    assert api.init_runtime(target="sx900", device_id="") == 0
    assert not any("-s" in call for call in board_env.calls())
    x_nchw, _ = images()
    assert api.inference([x_nchw], "nchw")[0].size > 0
    assert api.base.init_runtime_par["device_id"] == ""
    assert not logs.errors


# With remove_reshape an input whose rank the removal kept is fed as without the option: the
# board's record holds the previous set's dims, not those of a removed Reshape.
@pytest.mark.parametrize("remove_reshape", [False, True])
def test_dynamic_shape_sets_run_on_the_board_as_on_the_simulator(board_env, tmp_path, logs, remove_reshape):
    m = conv_bn_relu()
    for v in (m.graph.input[0], m.graph.output[0]):
        v.type.tensor_type.shape.dim[2].dim_param = "h"
        v.type.tensor_type.shape.dim[3].dim_param = "w"
    onnx.save(m, tmp_path / "cbr.onnx")
    rng = np.random.default_rng(5)
    (tmp_path / "ds").mkdir()
    for k in range(4):
        np.save(tmp_path / "ds" / f"s{k}.npy", rng.standard_normal((1, 3, 16, 16)).astype(np.float32))
    (tmp_path / "ds" / "list.txt").write_text("".join(f"s{k}.npy\n" for k in range(4)))
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]],
                      dynamic_input=[[[1, 3, 8, 8]], [[1, 3, 16, 16]]], remove_reshape=remove_reshape) == 0
    assert api.load_onnx(str(tmp_path / "cbr.onnx")) == 0
    assert api.build(dataset=str(tmp_path / "ds" / "list.txt")) == 0
    xs = [rng.standard_normal((1, 3, h, h)).astype(np.float32) for h in (8, 16)]
    xs.append(rng.integers(0, 255, (1, 16, 16, 3), dtype=np.uint8))
    board_env.start_server()
    formats = ["nchw", "nchw", "nhwc"]
    assert api.init_runtime() == 0
    sim = [api.inference([x], f)[0] for x, f in zip(xs, formats)]
    assert api.init_runtime(target="sx900") == 0
    for x, f, s in zip(xs, formats, sim):
        got = api.inference([x], f)[0]
        assert got.shape == s.shape
        np.testing.assert_array_equal(got, s)
    assert not logs.errors


# The removed input Reshape gives each set its own board shape; the board's record holds the
# previous run's dims (set 0's at first), so each set is brought to its own shape.
@pytest.mark.parametrize("source, layout", [([48], "nchw"), ([3, 8, 2], "nchw"), ([3, 8, 2], "nhwc")],
                         ids=["flat", "4d-nchw", "4d-nhwc"])
def test_shape_sets_with_a_removed_input_reshape_run_on_the_board(board_env, tmp_path, logs, source, layout):
    w = np.random.default_rng(0).standard_normal((8, 3, 3, 3)).astype(np.float32)
    src = make_model([helper.make_node("Reshape", ["x", "s"], ["t"]),
                      helper.make_node("Conv", ["t", "w"], ["c"], pads=[1, 1, 1, 1]),
                      helper.make_node("Relu", ["c"], ["y"])],
                     [("x", ["n"] + source)], [("y", ["n", 8, 4, 4])],
                     [init("s", np.array([-1, 3, 4, 4], np.int64)), init("w", w)])
    onnx.save(src, tmp_path / "m.onnx")
    sets = [[[1] + source], [[2] + source]]
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=sets, remove_reshape=True) == 0
    assert api.load_onnx(str(tmp_path / "m.onnx")) == 0
    assert api.build(do_quantization=False) == 0
    board_env.start_server()
    assert api.init_runtime(target="sx900") == 0
    rng = np.random.default_rng(1)
    try:
        for n in (1, 2, 1):
            x = rng.standard_normal([n] + source).astype(np.float32)
            got = api.inference([x.transpose(0, 2, 3, 1) if layout == "nhwc" else x], layout)
            np.testing.assert_allclose(got[0], run_ort(src, {"x": x})[0], rtol=1e-2, atol=1e-2)
    finally:
        api.release()
    assert not logs.errors


def test_a_removed_input_reshape_takes_on_the_board_only_arrays_that_fit_their_layout(board_env, tmp_path, logs):
    # The board would take any array of its size: [2, 3, 4, 4] read as channels-last is not its
    # tensor's shape, and would run on misplaced values.
    w = np.random.default_rng(0).standard_normal((8, 3, 3, 3)).astype(np.float32)
    src = make_model([helper.make_node("Reshape", ["x", "s"], ["t"]),
                      helper.make_node("Conv", ["t", "w"], ["y"], pads=[1, 1, 1, 1])],
                     [("x", [2, 48])], [("y", [2, 8, 4, 4])],
                     [init("s", np.array([-1, 3, 4, 4], np.int64)), init("w", w)])
    onnx.save(src, tmp_path / "m.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900", remove_reshape=True) == 0
    assert api.load_onnx(str(tmp_path / "m.onnx")) == 0
    assert api.build(do_quantization=False) == 0
    x = np.random.default_rng(1).standard_normal((2, 48)).astype(np.float32)
    t = x.reshape(2, 3, 4, 4)
    want = run_ort(src, {"x": x})[0]
    board_env.start_server()
    try:
        for target in (None, "sx900"):
            assert api.init_runtime(target=target) == 0
            with pytest.raises(ValueError, match=re.escape("The input shape (2, 3, 4, 4) is wrong, expect [2, 48]!")):
                api.inference([t], "nhwc")
            logs.clear()
        for a, layout in ((x, "nchw"), (t, "nchw"), (t.transpose(0, 2, 3, 1), "nhwc")):
            np.testing.assert_allclose(api.inference([a], layout)[0], want, rtol=1e-2, atol=1e-2)
    finally:
        api.release()
    assert not logs.errors


def board_outputs(board_env, api, feeds, exported=None):
    """The board's output 0 per feed of `feeds` for the API object's build, exported to the
    path `exported` and loaded into a new API object first when given; the API object used
    is released."""
    if exported:
        assert api.export_vexo(exported) == 0
        api.release()
        api = VEXO()
        assert api.load_vexo(exported) == 0
    board_env.start_server()
    try:
        assert api.init_runtime(target="sx900", device_id="emu-1") == 0
        return [api.inference([x], "nchw")[0] for x in feeds]
    finally:
        api.release()


@pytest.mark.parametrize("batch", [2, 4])
@pytest.mark.parametrize("reload", [False, True], ids=["built", "exported-and-loaded"])
def test_a_batch_build_runs_on_the_board_as_on_the_simulator(board_env, tmp_path, logs, batch, reload):
    # The model file holds the graph of one sample and names the batch it was built for.
    onnx.save(built_graph([("Conv", ["x", "w"], ["y"], PADS)], {"w": (4, 3, 3, 3)}), tmp_path / "m.onnx")
    dataset, samples = write_dataset(str(tmp_path / "ds"))
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert api.load_onnx(str(tmp_path / "m.onnx")) == 0
    assert api.build(dataset=dataset, expand_batch_size=batch) == 0
    feeds = [np.concatenate(samples[:batch]), samples[0]]  # a sample each, or one for all
    assert api.init_runtime() == 0
    sim = [api.inference([x], "nchw")[0] for x in feeds]
    assert [s.shape[0] for s in sim] == [batch, batch]
    for got, want in zip(board_outputs(board_env, api, feeds, str(tmp_path / "m.vexo") if reload else None), sim):
        np.testing.assert_array_equal(got, want)
    assert not logs.errors
    logs.clear()


@pytest.mark.parametrize("kind", ["sequence", "scan in a scan"])
@pytest.mark.parametrize("do_quantization", [False, True], ids=["float", "int8"])
def test_values_other_than_tensors_between_nodes_run_on_the_board_as_on_the_simulator(board_env, tmp_path, logs,
                                                                                         kind, do_quantization):
    # A sequence between nodes, and a Scan body reading outer tensors two graphs down: the
    # exported model runs on the board as the build did on the simulator.
    onnx.save(held_values_model(kind), tmp_path / "m.onnx")
    dataset, samples = write_dataset(str(tmp_path / "ds"))
    api = VEXO()
    assert api.config(target_platform="sx900") == 0 and api.load_onnx(str(tmp_path / "m.onnx")) == 0
    assert api.build(do_quantization=do_quantization, dataset=dataset if do_quantization else None) == 0
    assert api.init_runtime() == 0
    sim = api.inference([samples[0]], "nchw")[0]
    got, = board_outputs(board_env, api, [samples[0]], str(tmp_path / "m.vexo"))
    if do_quantization:
        np.testing.assert_array_equal(got, sim)
    else:
        # The board's float road rounds to float16 at other steps than the simulator, in
        # every float build.
        np.testing.assert_allclose(got, sim, rtol=2e-3, atol=1e-3)
    assert not logs.errors
    logs.clear()


@pytest.mark.parametrize("code, calls, message", [
    ("-100", ["shell", "killall vexo_server"], "VEXO_ERR_RUNTIME_ABORT"),
    ("-2", None, "VEXO_RUN_TIMEOUT_SEC"),
])
def test_forced_run_failures_through_inference(board_env, built, logs, monkeypatch, code, calls, message):
    api, samples = built
    monkeypatch.setenv("VEXO_SERVER_RUN_RESULT", code)
    board_env.start_server()
    assert api.init_runtime(target="sx900") == 0
    board_env.clear_calls()
    with pytest.raises(ValueError, match=message):
        api.inference([samples[0]], "nchw")
    if calls:
        assert calls in board_env.calls()
        # The server starts again in the background: a detached process whose start-up, on a
        # loaded machine, can take seconds, so the wait is generous and ends as soon as it shows.
        end = time.monotonic() + 60
        while not any(c[:1] == ["shell"] and "nohup /usr/bin/vexo_server" in c[1] for c in board_env.calls()):
            assert time.monotonic() < end
            time.sleep(0.05)
    logs.clear()


def test_release_twice_and_calls_after_release(board_env, built, logs, monkeypatch):
    api, samples = built
    base = api.base
    monkeypatch.setenv("VEXO_LOG_LEVEL", "5")
    assert api.init_runtime() == 0
    temp = base.temp_dir.name
    api.release()
    api.release()
    assert base.check_vexo_path is None and not os.path.exists(temp)
    assert "VEXO_LOG_LEVEL" not in os.environ
    assert base.use_simulator == "onnx" and base.vexo_model is not None
    for name in ("simulator", "ir", "qat_inf", "quant_tab", "quantizer", "input_feed", "ori_inputs", "ori_outputs",
                 "vexo_runtime"):
        assert getattr(base, name) is None, name
    logs.clear()
    assert api.inference([samples[0]], "nchw") is None
    assert logs.errors == ["The runtime has not been initialized, please call init_runtime first! " + RELEASED]
    # The simulator flag outlives the simulator: the released object is what the user is told.
    with pytest.raises(ValueError, match="The runtime has not been initialized"):
        api.get_sdk_version()
    assert api.init_runtime() == -1
    logs.clear()


def test_release_of_a_board_session(board_env, built, logs):
    api, samples = built
    board_env.start_server()
    assert api.init_runtime(target="sx900") == 0
    api.release()
    api.release()
    assert api.inference([samples[0]], "nchw") is None
    with pytest.raises(ValueError, match="The runtime has not been initialized"):
        api.get_sdk_version()
    logs.clear()


AFTER_RELEASE = {
    "load_onnx": lambda a, d: a.load_onnx(os.path.join(d, "cbr.onnx")),
    "load_pytorch": lambda a, d: a.load_pytorch(os.path.join(d, "m.pt"), [[1, 3, 8, 8]]),
    "load_caffe": lambda a, d: a.load_caffe(os.path.join(d, "m.prototxt")),
    "load_darknet": lambda a, d: a.load_darknet(os.path.join(d, "m.cfg"), os.path.join(d, "m.weights")),
    "load_mxnet": lambda a, d: a.load_mxnet(os.path.join(d, "m.json"), os.path.join(d, "m.params"), [[1, 3, 8, 8]]),
    "load_tensorflow": lambda a, d: a.load_tensorflow(os.path.join(d, "m.pb"), ["x"], [[1, 8, 8, 3]], ["y"]),
    "load_tflite": lambda a, d: a.load_tflite(os.path.join(d, "m.tflite")),
    "load_vexo": lambda a, d: a.load_vexo(os.path.join(d, "cbr.onnx")),
    "build": lambda a, d: a.build(do_quantization=False),
    "hybrid_quantization_step1": lambda a, d: a.hybrid_quantization_step1(dataset=os.path.join(d, "cbr.onnx")),
    "hybrid_quantization_step2": lambda a, d: a.hybrid_quantization_step2(*[os.path.join(d, "cbr.onnx")] * 3),
    "optimize_onnx": lambda a, d: a.optimize_onnx(os.path.join(d, "cbr.onnx"), os.path.join(d, "o.onnx")),
    "config": lambda a, d: a.config(target_platform="sx900"),
}


@pytest.mark.parametrize("call", list(AFTER_RELEASE))
def test_calls_that_start_work_refuse_a_released_object(tmp_path, logs, call):
    from build_models import loaded_api
    api = loaded_api(str(tmp_path))
    api.release()
    logs.clear()
    with pytest.raises(ValueError, match=f"This VEXO object has been released, so '{call}' can not run on it: please "
                                         "create a new VEXO object!"):
        AFTER_RELEASE[call](api, str(tmp_path))
    assert api.base.ir is None and api.base.check_vexo_path is None
    logs.clear()


RELEASED = "This VEXO object has been released, so it can not load or build a model again: please create a new VEXO object!"
NO_RUNTIME = "The runtime has not been initialized, please call init_runtime first! " + RELEASED


# The calls that ask for a model or a runtime: their own refusal, and that the released
# object can give neither again. Each with what it returns when it does not raise.
TOLD_RELEASED = {
    "init_runtime": (lambda a, d: a.init_runtime(), -1, "VEXO model does not exist, please load & build model first! "
                     + RELEASED),
    "init_runtime on a board": (lambda a, d: a.init_runtime(target="sx900"), -1,
                                "VEXO model does not exist, please load & build model first! " + RELEASED),
    "inference": (lambda a, d: a.inference([np.zeros(SHAPE, np.float32)], "nchw"), None, NO_RUNTIME),
    "accuracy_analysis": (lambda a, d: a.accuracy_analysis([np.zeros(SHAPE, np.float32)], "snapshot"), -1,
                          "Please load & build model first! " + RELEASED),
    "eval_perf": (lambda a, d: a.eval_perf(), ValueError, NO_RUNTIME),
    "eval_memory": (lambda a, d: a.eval_memory(), ValueError, NO_RUNTIME),
    "get_sdk_version": (lambda a, d: a.get_sdk_version(), ValueError, NO_RUNTIME),
    "app_emit": (lambda a, d: a.app_emit(os.path.join(d, "demo")), -1,
                 "Please call 'export_vexo' first! skip app_emit! " + RELEASED),
}


@pytest.mark.parametrize("call", list(TOLD_RELEASED))
def test_calls_on_a_released_session_say_that_it_was_released(tmp_path, logs, call):
    from build_models import loaded_api
    api = loaded_api(str(tmp_path))
    assert api.build(do_quantization=False) == 0 and api.init_runtime() == 0
    api.release()
    logs.clear()
    run, outcome, message = TOLD_RELEASED[call]
    if outcome is ValueError:
        with pytest.raises(ValueError, match=re.escape(message)):
            run(api, str(tmp_path))
    else:
        assert run(api, str(tmp_path)) == outcome
    assert message in logs.errors + logs.warnings
    logs.clear()


def test_export_after_release_says_the_object_was_released(built, tmp_path, logs):
    api, _ = built
    api.release()
    logs.clear()
    released = ("This VEXO object has been released, so 'export_vexo' has no model file to export: build or load the "
                "model in a new VEXO object!")
    with pytest.raises(ValueError, match=re.escape(released)):
        api.export_vexo(str(tmp_path / "m.vexoir"))
    assert logs.errors[0] == released
    logs.clear()
    assert api.export_vexo(str(tmp_path / "m.vexo")) == -1 and logs.errors == [released]
    assert not list(tmp_path.glob("m.*"))
    logs.clear()


@pytest.mark.parametrize("kwargs, env, message", [
    (dict(fallback_prior_device="npu"), None, "only support fallback_prior_device values are in [cpu, gpu]"),
    (dict(fallback_prior_device=None), None, "only support fallback_prior_device values are in [cpu, gpu]"),
    (dict(core_mask=1), None, "The 'core_mask' not support in simulator!"),
    (dict(target="sx900s", core_mask=5), None,
     "The core_mask = 5 is invalid! valid values are in [0, 1, 2, 4, 3, 7, 65535]!"),
    # A core mask that is no integer is named as given, never read as the integer near it.
    (dict(target="sx900", core_mask=1.5), None,
     "The core_mask = 1.5 is invalid! valid values are in [0, 1, 2, 4, 3, 7, 65535]!"),
    (dict(target="sx800", core_mask="1"), None,
     "The core_mask = '1' is invalid! valid values are in [0, 1, 2, 3, 65535]!"),
    (dict(target="sx800", core_mask=2 ** 64 + 1), None,
     f"The core_mask = {2 ** 64 + 1} is invalid! valid values are in [0, 1, 2, 3, 65535]!"),
    (dict(target="sx600", core_mask=float("nan")), None, "The 'core_mask' not support in sx600!"),
    (dict(target="SX800"), None, "The 'target' is SX800, but your config.target_platform is 'sx900'!"),
    (dict(), "sx800", "The 'target' is sx800, but your config.target_platform is 'sx900'!"),
])
def test_init_runtime_refusals(built, logs, monkeypatch, kwargs, env, message):
    api, _ = built
    if env:
        monkeypatch.setenv("DEBUG_COVER_TARGET", env)
    with pytest.raises(ValueError):
        api.init_runtime(**kwargs)
    assert message in logs.errors
    assert api.base.vexo_runtime is None and api.base.init_runtime_par == {}
    logs.clear()


def test_a_board_start_without_a_board_says_why(tmp_path, logs):
    from build_models import loaded_api
    api = loaded_api(str(tmp_path))
    assert api.build(do_quantization=False) == 0
    logs.clear()
    # The stand-in adb of this test has no boards.
    with pytest.raises(ValueError) as info:
        api.init_runtime(target="sx900")
    reason = "Get board target failed, ret code: 1. adb: no devices/emulators found"
    assert str(info.value).rstrip().endswith(reason)
    assert logs.errors[0].rstrip() == reason
    logs.clear()


def test_init_runtime_without_model_or_graph(base, logs):
    assert base.init_runtime(None, None, False, False, False, 0, "cpu") == -1
    assert logs.errors == ["VEXO model does not exist, please load & build model first!"]
    with open(base.check_vexo_path, "wb") as f:
        f.write(b"VEXO")
    logs.clear()
    assert base.init_runtime(None, None, False, False, False, 0, "cpu") == -1
    assert logs.errors[0].startswith("VEXO model that loaded by 'load_vexo' not support inference on the simulator")
    assert base.use_simulator is None and base.vexo_model == b"VEXO"
    base.args = None
    with pytest.raises(ValueError, match="The Sx100 does not support inference with NPU by toolkit!"):
        base.init_runtime("Sx100", None, False, False, False, 0, "cpu")
    logs.clear()


@pytest.mark.parametrize("inputs, data_format, pass_through, message", [
    (None, None, None, "Inputs are invalid!"),
    ([], None, None, "Inputs are invalid!"),
    ([np.zeros((0, 3), np.float32)], None, None, "Size of inputs[0] is invalid!"),
    ([[]], None, None, "Size of inputs[0] is invalid!"),
    ([[1, 2]], None, None, "Type of inputs[0] is not np.ndarray!"),
    (np.float32(1), None, None, "Type of inputs[0] is not np.ndarray!"),  # a value without a length
    ([np.zeros(SHAPE)], None, None, "Unsupport inputs[0].dtype: float64"),
    ([np.zeros(SHAPE, np.float32)], ["nchw", "nchw"], None, "The lengths of data_format and inputs are not equal."),
    ([np.zeros(SHAPE, np.float32)], ["abc"], None, "Unsupport data format: ['abc']"),
    ([np.zeros(SHAPE, np.float32)], "nchw", [1, 0], "The lengths of inputs_pass_through and inputs are not equal."),
    # Tuples and arrays are indexed per input as lists are.
    ([np.zeros(SHAPE, np.float32)], (), None, "The lengths of data_format and inputs are not equal."),
    ([np.zeros(SHAPE, np.float32)], "nchw", (), "The lengths of inputs_pass_through and inputs are not equal."),
    ([np.zeros(SHAPE, np.float32)], "nchw", np.array([], np.int64),
     "The lengths of inputs_pass_through and inputs are not equal."),
    ([np.zeros(SHAPE, np.float32)] * 2, "nchw", None,
     "The number of inputs is wrong: the model takes 1, but inference was given 2!"),
])
def test_inference_entry_refusals(built, logs, inputs, data_format, pass_through, message):
    api, _ = built
    assert api.init_runtime() == 0
    logs.clear()
    assert api.inference(inputs, data_format, pass_through) is None
    assert logs.errors == [message]
    logs.clear()


def test_inference_defaults_and_refusals_of_the_session(built, logs):
    api, samples = built
    assert api.inference(None) is None
    assert logs.errors == ["The runtime has not been initialized, please call init_runtime first!"]
    api.init_runtime()
    logs.clear()
    for _ in range(4):
        out = api.inference(samples[0].transpose(0, 2, 3, 1))
    assert out[0].shape == (1, 4, 8, 8)
    assert logs.warnings.count("The 'data_format' is not set, and its default value is 'nhwc'!") == 3
    assert logs.warnings.count("Inputs should be placed in a list, like [img1, img2], both the img1 and img2 are "
                               "ndarray.") == 4
    api.base.use_simulator = "tflite"
    logs.clear()
    assert api.inference([samples[0]], "nchw") is None
    assert logs.errors == ["Unknow use_simulator flag"]
    logs.clear()


def test_inference_takes_the_inputs_without_those_the_shape_sets_made_constant(tmp_path, monkeypatch, logs):
    # 'k' is given as data in every set: the build folds it and says it need not be set. It
    # comes first, so the one array given belongs to the second input.
    monkeypatch.chdir(tmp_path)
    onnx.save(make_model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                          helper.make_node("Mul", ["r", "k"], ["y"], name="mul")],
                         [("k", ["n", 3, 1, 1]), ("x", [1, 3, "h", "w"])], [("y", [1, 3, "h", "w"])]), "m.onnx")
    k = np.float32([2, -1, 0.5]).reshape(1, 3, 1, 1)
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=[[k, [1, 3, 4, 4]], [k, [1, 3, 8, 8]]]) == 0
    assert api.load_onnx("m.onnx") == 0
    assert api.build(do_quantization=False) == 0
    assert any(w.startswith("These inputs ['k'] of model are constants, remove it!") for w in logs.warnings)
    assert api.init_runtime() == 0
    rng = np.random.default_rng(0)
    for hw in (4, 8):
        x = rng.standard_normal((1, 3, hw, hw)).astype(np.float32)
        want = np.maximum(x, 0) * k
        for inputs, layouts, passes in [([x], "nchw", None), ([x], ["nchw"], [0]), ([x], ("nchw",), (0,)),
                                        ([k, x], "nchw", None)]:
            out = api.inference(inputs, layouts, passes)
            np.testing.assert_allclose(out[0], want, rtol=1e-2, atol=1e-2)
    logs.clear()
    assert api.inference([x] * 3, "nchw") is None
    assert logs.errors == ["The number of inputs is wrong: the model takes 2 (or 1 without its constant inputs "
                           "['k']), but inference was given 3!"]
    logs.clear()


class FakeRuntime:
    def __init__(self, fmt, dims, name="x"):
        self.fmt, self.dims, self.name = fmt, dims, name

    def get_tensor_attr(self, index, is_output=False):
        return {"name": self.name, "n_dims": len(self.dims), "dims": self.dims + [0] * (16 - len(self.dims)),
                "fmt": self.fmt}


# With `remove_reshape` the model input (`meta`) may have another rank than the board's tensor.
@pytest.mark.parametrize("remove_reshape, meta, fmt, dims, shape, layout, out_shape, out_layout, warning", [
    (False, None, 1, [1, 8, 8, 3], (1, 3, 8, 8), "nchw", (1, 8, 8, 3), "nhwc", None),
    (False, None, 1, [1, 8, 8, 3], (3, 8, 8), "nchw", (3, 8, 8), "nchw", "need nhwc format, but the shape is not 4D"),
    (False, None, 3, [1, 3, 8, 8], (1, 3, 8, 8), "nhwc", (1, 3, 8, 8), "undefined", None),
    (False, None, 0, [1, 3, 8, 8], (1, 3, 8, 8), "nchw", (1, 3, 8, 8), "nchw", "x's fmt nchw is not supported now"),
    (True, [1, 3, 8, 8], 1, [1, 8, 8, 3], (1, 3, 8, 8), "nchw", (1, 3, 8, 8), "nchw", None),
    (True, [1, 1024], 1, [1, 8, 8, 16], (1, 1024), "nchw", (1, 8, 8, 16), "nhwc", None),
    (True, [1, 16, 8, 8], 3, [1, 1024], (1, 8, 8, 16), "nhwc", (1, 16, 8, 8), "undefined", None),
    # A Reshape between 4-D shapes: channels-last data of [1, 12, 2, 3] for a board tensor of [1, 3, 4, 6].
    (True, [1, 12, 2, 3], 1, [1, 4, 6, 3], (1, 2, 3, 12), "nhwc", (1, 4, 6, 3), "nhwc", None),
])
def test_board_input_adaptation(built, logs, remove_reshape, meta, fmt, dims, shape, layout, out_shape, out_layout,
                                warning):
    api, _ = built
    base = api.base
    base.args.remove_reshape = remove_reshape
    if meta:
        base.inputs_meta["attrs"]["x"]["shape"] = meta
    base.vexo_runtime = FakeRuntime(fmt, dims)
    a = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    formats = [layout]
    out = base._adapt_inputs_for_hardware([a], formats)
    base.vexo_runtime = None
    assert out[0].shape == out_shape and formats == [out_layout]
    if out_shape == (1, 8, 8, 16) and shape == (1, 1024):
        np.testing.assert_array_equal(out[0], a.reshape(1, 16, 8, 8).transpose(0, 2, 3, 1))
    if meta == [1, 12, 2, 3]:
        np.testing.assert_array_equal(out[0], a.transpose(0, 3, 1, 2).reshape(1, 3, 4, 6).transpose(0, 2, 3, 1))
    assert [w for w in logs.warnings if warning and warning in w] or (not warning and not logs.warnings)
    logs.clear()


@pytest.mark.parametrize("name", ["x" * 300, "é" * 130], ids=["ascii", "cut_inside"])
def test_an_input_name_longer_than_the_board_record_is_found_by_its_position(board_env, tmp_path, name):
    # The board's record keeps 255 bytes of the name: the input's metadata is found by its
    # position, not under the cut name.
    w = np.random.default_rng(0).standard_normal((2, 3, 3, 3)).astype(np.float32)
    src = make_model([helper.make_node("Conv", [name, "w"], ["y"], pads=[1, 1, 1, 1])], [(name, [1, 3, 8, 8])],
                     [("y", [1, 2, 8, 8])], [init("w", w)])
    onnx.save(src, tmp_path / "m.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]],
                      remove_reshape=True) == 0
    assert api.load_onnx(str(tmp_path / "m.onnx")) == 0
    assert api.build(do_quantization=False) == 0
    board_env.start_server()
    assert api.init_runtime(target="sx900", device_id="emu-1") == 0
    x = np.random.default_rng(1).standard_normal((1, 3, 8, 8)).astype(np.float32)
    got = api.inference([x], "nchw")
    ref = ort.InferenceSession(src.SerializeToString(), providers=["CPUExecutionProvider"]).run(None, {name: x})
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-2, atol=1e-2)
    api.release()


def test_output_restoration_by_metadata_and_batch(built):
    api, _ = built
    base = api.base

    class Quantizer:
        quant_tab = {"y": {"dtype": "int8", "scale": [0.5], "zero_point": [0]},
                     "z": {"dtype": "int8", "scale": [1.0], "zero_point": [0]}}

    base.quantizer = Quantizer()
    base.inputs_meta = {"attrs": {"y": {"is_output": True, "idx": 0, "shape": [1, 4], "dtype": "int8"},
                                  "z": {"is_output": True, "idx": 1, "shape": [4], "dtype": "float32"},
                                  "w": {"is_output": True, "idx": 2, "shape": [1, 4], "dtype": "int8"}}}
    base.ir.expand_batch_size = 2
    outs = [np.array([[1.0, 2.2, -3.0, 100.0]] * 2, np.float32), np.arange(8, dtype=np.float32), np.ones(8), 7]
    base._restore_hardware_outputs(outs, None)
    assert outs[0].dtype == np.int8 and outs[0].tolist() == [[2, 4, -6, 127]] * 2
    assert outs[1].shape == (2, 4) and outs[1].dtype == np.float32
    assert outs[2].shape == (8,) and outs[3] == 7
    # An output the batch does not fill (a model's reduction over the batch) names itself.
    with pytest.raises(ValueError, match=re.escape("The board's output 'z' holds 4 values, but its shape [2, 4] (the "
                                                   "model's [4] for a batch of 2) needs 8")):
        base._restore_hardware_outputs([np.ones(8, np.float32), np.arange(4, dtype=np.float32)], None)


def test_list_devices_keeps_proxy_boards_once(base, monkeypatch):
    monkeypatch.setattr(vexo_platform, "get_adb_devices", lambda: ["A", "B", "C"])
    monkeypatch.setattr(vexo_platform, "get_ntb_devices", lambda: ["A", "B"])
    assert base.list_devices() == (["C"], ["A", "B"])


# The board reports its dump folder with a trailing separator, or names it "npy" (where the
# pulled copy already lies at "runtime/npy"), or beyond ASCII; the output folder's name need
# not be UTF-8.
@pytest.mark.parametrize("board_dump, out_name", [("/userdata/dumps/", b"analysis"), ("/userdata/npy", b"analysis"),
                                                  ("/userdata/dümps", b"analysis"), ("/userdata/dumps", b"an\xff")])
def test_accuracy_analysis_on_a_board(board_env, built, logs, monkeypatch, tmp_path, board_dump, out_name):
    api, samples = built
    monkeypatch.setenv("VEXO_SERVER_DUMP_DIR", board_dump)
    out = tmp_path / os.fsdecode(out_name)
    (out / "runtime").mkdir(parents=True)
    (out / "runtime" / "stale.txt").write_text("from an earlier run")
    board_env.start_server()
    assert api.init_runtime(target="sx900", device_id="emu-1", core_mask=3, fallback_prior_device="gpu") == 0
    board_env.clear_calls()
    x = str(tmp_path / "ds" / "s0.npy")

    assert api.accuracy_analysis([x], str(out), "SX900", "emu-1") == 0
    calls = board_env.calls()
    assert ["-s", "emu-1", "root"] in calls
    assert ["-s", "emu-1", "pull", board_dump, str(out / "runtime")] in calls
    dumps = sorted(os.listdir(out / "runtime" / "npy"))
    assert dumps and all(d.endswith("_float.npy") for d in dumps)
    texts = sorted(p for p in os.listdir(out / "runtime") if p.endswith(".txt"))
    assert "stale.txt" not in texts and "y.txt" in texts and len(texts) == len(dumps)
    # The board's tensors are the simulator's quantised run, and the comparison sits beside them.
    np.testing.assert_array_equal(np.loadtxt(out / "runtime" / "y.txt"), np.loadtxt(out / "simulator/quant/y.txt"))
    report = (out / "error_analysis.txt").read_text()
    row = next(line for line in report.splitlines() if line.startswith("y "))
    assert row.split()[1] == row.split()[3] and "-" not in row.split()[3:]
    # The session that existed comes back without the dump, with this call's target and device.
    assert api.base.vexo_runtime is not None
    assert api.base.init_runtime_par == {"target": "sx900", "device_id": "emu-1", "perf_debug": False,
                                         "eval_mem": False, "async_mode": False, "core_mask": 3,
                                         "fallback_prior_device": "gpu"}
    assert not logs.errors


def test_a_board_runs_a_model_whose_shape_sets_made_an_input_constant(board_env, tmp_path, logs):
    api, k = built_with_a_constant_input_first(tmp_path, logs)
    board_env.start_server()
    x = np.load(tmp_path / "x.npy")  # the calibration sample: nothing beyond its ranges
    want = np.maximum(x, 0) * k
    assert api.init_runtime(target="sx900", device_id="emu-1") == 0
    for inputs in ([x], [k, x]):
        np.testing.assert_allclose(api.inference(inputs, "nchw")[0], want, atol=0.05)
    out = tmp_path / "out"
    assert api.accuracy_analysis([x], str(out), "sx900", "emu-1") == 0
    row = next(line for line in (out / "error_analysis.txt").read_text().splitlines() if line.startswith("y "))
    assert row.split()[1] == row.split()[3]
    api.release()
    assert not logs.errors


def test_accuracy_analysis_on_the_simulator_alone(built, logs, tmp_path, monkeypatch):
    api, samples = built
    monkeypatch.chdir(tmp_path)
    assert api.accuracy_analysis([samples[0]], None, None, None) == 0
    assert (tmp_path / "snapshot" / "simulator" / "quant" / "y.txt").is_file()
    assert not (tmp_path / "snapshot" / "runtime").exists()
    assert api.base.vexo_runtime is None


def built_with_a_constant_input_first(tmp_path, logs):
    """y = Relu(x) * k, quantised, where 'k' is given as data in every shape set and comes
    first: the build folds it; the dataset list names its file."""
    onnx.save(make_model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                          helper.make_node("Mul", ["r", "k"], ["y"], name="mul")],
                         [("k", ["n", 3, 1, 1]), ("x", [1, 3, "h", "w"])], [("y", [1, 3, "h", "w"])]),
              tmp_path / "m.onnx")
    k = np.float32([2, -1, 0.5]).reshape(1, 3, 1, 1)
    np.save(tmp_path / "k.npy", k)
    np.save(tmp_path / "x.npy", np.random.default_rng(1).uniform(-1, 1, (1, 3, 8, 8)).astype(np.float32))
    (tmp_path / "ds.txt").write_text("k.npy x.npy\n")
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=[[k, [1, 3, 4, 4]], [k, [1, 3, 8, 8]]]) == 0
    assert api.load_onnx(str(tmp_path / "m.onnx")) == 0
    assert api.build(do_quantization=True, dataset=str(tmp_path / "ds.txt")) == 0
    logs.clear()
    return api, k


def test_accuracy_analysis_takes_the_inputs_with_or_without_those_the_shape_sets_made_constant(
        tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    api, k = built_with_a_constant_input_first(tmp_path, logs)
    x = np.random.default_rng(0).uniform(-1, 1, (1, 3, 8, 8)).astype(np.float32)
    reports = []
    for inputs in ([x], [k, x]):
        given = list(inputs)
        assert api.accuracy_analysis(inputs, None, None, None) == 0
        assert inputs == given
        np.testing.assert_allclose(np.loadtxt("snapshot/simulator/fp32/y.txt"), (np.maximum(x, 0) * k).ravel(),
                                   rtol=1e-5, atol=1e-6)
        reports.append((tmp_path / "snapshot" / "error_analysis.txt").read_text())
    assert reports[0] == reports[1]
    with pytest.raises(ValueError, match=re.escape("the model takes 2 (or 1 without its constant inputs ['k']), "
                                                   "but accuracy_analysis was given 3!")):
        api.accuracy_analysis([x] * 3, None, None, None)
    logs.clear()


@pytest.mark.parametrize("inputs, output_dir, target, qat, message", [
    ("x.npy", "out", None, False, "Please set inputs!  e.g. inputs=['xxx.jpg'] or inputs=['xxx.npy']"),
    ([], "out", None, False, "Please set inputs!  e.g. inputs=['xxx.jpg'] or inputs=['xxx.npy']"),
    (["x.npy"], "", "sx900", False, "Please set output_dir!"),
    (["x.npy"], "out", None, True, "The QAT model need set 'target'!"),
    (["x.npy"], "out", "", False, "Not support target = !"),
    (["x.npy"], "out", "sx999", False, "Not support target = sx999!"),
])
def test_accuracy_analysis_refusals(built, logs, tmp_path, inputs, output_dir, target, qat, message):
    api, samples = built
    np.save(tmp_path / "x.npy", samples[0])
    inputs = [str(tmp_path / i) for i in inputs] if isinstance(inputs, list) else inputs
    api.base.ir.qat = qat
    assert api.accuracy_analysis(inputs, output_dir and str(tmp_path / output_dir), target, None) == -1
    assert logs.errors == [message]
    assert not (tmp_path / "out").exists()
    logs.clear()


def test_accuracy_analysis_refuses_sx100_and_a_missing_model(built, logs, base):
    api, samples = built
    with pytest.raises(ValueError, match="The SX100 does not support accuracy_analysis with NPU by toolkit!"):
        api.accuracy_analysis([samples[0]], "out", "SX100", None)
    logs.clear()
    assert base.accuracy_analysis([samples[0]], "out", None, None) == -1
    assert logs.errors == ["Please load & build model first!"]
    logs.clear()


def test_a_board_dump_short_of_inputs_names_the_count(built, logs, tmp_path):
    api, _ = built
    with pytest.raises(ValueError, match="The number of inputs is wrong: the model takes 1, but accuracy_analysis "
                                         "was given 0!"):
        api.base._runtime_dump([], str(tmp_path / "out"), "sx900", None)
    assert not (tmp_path / "out").exists() and api.base.vexo_runtime is None
    logs.clear()


def test_the_readme_example_runs_on_a_board_as_on_the_simulator(board_env, tmp_path, logs):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples"))
    try:
        import build_model as example
    finally:
        sys.path.pop(0)
    onnx.save(example.small_cnn(), tmp_path / "small_cnn.onnx")
    rng = np.random.default_rng(1)
    names = []
    for k in range(6):
        names.append(str(tmp_path / f"img{k}.png"))
        example.write_png(names[-1], example.make_image(rng))
    (tmp_path / "dataset.txt").write_text("".join(n + "\n" for n in names[:4]))
    vexo = VEXO()
    vexo.config(target_platform="sx900", mean_values=[example.MEAN], std_values=[example.STD])
    assert vexo.load_onnx(str(tmp_path / "small_cnn.onnx")) == 0
    assert vexo.build(do_quantization=True, dataset=str(tmp_path / "dataset.txt")) == 0
    images = [example._read_png_as_array(n)[None] for n in names[4:]]  # uint8 NHWC
    board_env.start_server()
    assert vexo.init_runtime() == 0
    sim = [vexo.inference([img], "nhwc")[0] for img in images]
    assert vexo.init_runtime(target="sx900") == 0
    for img, s in zip(images, sim):
        np.testing.assert_array_equal(vexo.inference([img], "nhwc")[0], s)
    vexo.release()
    assert not logs.errors


class RecordingRuntime(FakeRuntime):
    """A board binding that records the calls made on it."""

    def __init__(self, built=False, path="/userdata/dumps", path_text=None):
        super().__init__(1, [1, 8, 8, 3])
        self.built, self.path, self.path_text, self.calls = built, path, path_text, []

    def get_graph_is_built(self):
        self.calls.append("get_graph_is_built")
        return self.built

    def build_graph(self, model, load_model_in_npu=False):
        self.calls.append("build_graph")
        self.built = True
        return 0

    def get_tensor_attr(self, index, is_output=False):
        self.calls.append("get_tensor_attr")
        return super().get_tensor_attr(index, is_output)

    def set_inputs(self, inputs, data_format, inputs_pass_through=None, is_dynamic=False):
        self.calls.append(("set_inputs", inputs[0].shape, list(data_format), is_dynamic))

    def run(self, get_frame_id=False):
        self.calls.append("run")
        return (0, 9) if get_frame_id else 0

    def get_outputs(self, get_frame_id=False):
        self.calls.append("get_outputs")
        return [np.ones((1, 4, 8, 8), np.float32)] + ([8] if get_frame_id else [])

    def get_dump_path_len(self):
        return len(self.path.encode())  # the runtime counts bytes

    def get_dump_path(self, n):
        return self.path if self.path_text is None else self.path_text

    def get_sdk_version(self):
        self.calls.append("get_sdk_version")
        return "report", "api", "drv"


def test_board_inference_loads_the_model_on_first_use(built, logs):
    api, samples = built
    base = api.base
    base.vexo_model = b"VEXO"
    base.vexo_runtime = rt = RecordingRuntime()
    out = api.inference([samples[0]], "nchw", get_frame_id=True)
    assert rt.calls == ["get_graph_is_built", "build_graph", "get_tensor_attr",
                        ("set_inputs", (1, 8, 8, 3), ["nhwc"], False), "run", "get_outputs"]
    assert len(out) == 3 and out[1:] == [8, 9]
    assert logs.warnings == ["We need do some initial work, it will increase call time of inference for the first "
                             "time."]
    logs.clear()
    api.inference([samples[0]], "nchw")
    assert rt.calls.count("build_graph") == 1 and not logs.warnings
    rt.calls.clear()
    assert api.get_sdk_version() == "report" and rt.calls == ["get_graph_is_built", "get_sdk_version"]
    base.vexo_runtime = None


@pytest.mark.parametrize("outputs, error", [
    ((np.ones((1, 4, 8, 8), np.float32),), None),
    (np.ones((1, 4, 8, 8), np.float32), "<class 'numpy.ndarray'>"),
    (None, "<class 'NoneType'>"),
], ids=["tuple", "array", "none"])
def test_board_outputs_in_another_sequence_are_read_and_others_refused_by_type(built, logs, outputs, error):
    # Read as a list unchecked, a tuple crashed the interpreter.
    api, samples = built
    base = api.base
    base.vexo_model = b"VEXO"
    base.vexo_runtime = rt = RecordingRuntime(built=True)
    rt.get_outputs = lambda get_frame_id=False: outputs
    try:
        if error is None:
            out = api.inference([samples[0]], "nchw")
            assert isinstance(out, list) and len(out) == 1 and out[0].shape == (1, 4, 8, 8)
        else:
            with pytest.raises(ValueError, match=re.escape(f"TypeError: The runtime's get_outputs returned {error}, not a list")):
                api.inference([samples[0]], "nchw")
    finally:
        base.vexo_runtime = None
    logs.clear()


@pytest.mark.parametrize("model, path, text, result, errors", [
    (b"VEXO", "/userdata/dumps", None, "/userdata/dumps", []),
    (b"VEXO", "/userdata/dümps", None, "/userdata/dümps", []),
    (None, "/userdata/dumps", None, None, ["VEXO model is None"]),
    (b"VEXO", "", None, None, ["Get dump path success, but detail is empty!"]),
    (b"VEXO", "/userdata/dumps", "/userdata", None,
     ["Catch exception when getting dump path, len of dump_path 9 vs 15"]),
])
def test_dump_path_on_the_board(built, logs, model, path, text, result, errors):
    api, _ = built
    base = api.base
    base.vexo_model = model
    base.vexo_runtime = rt = RecordingRuntime(path=path, path_text=text)
    assert base._get_dump_path_on_devices() == result
    assert logs.errors == errors
    assert ("build_graph" in rt.calls) == (model is not None)
    if not path:
        assert len(logs.warnings) == 1  # the help line of the traceback report
    base.vexo_runtime = None
    logs.clear()


def built_graph(nodes, weights):
    """x -> `nodes` -> y, the weights random."""
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(np.asarray(rng.standard_normal(v) * 0.5 if isinstance(v, tuple) else v,
                                                np.float32), k) for k, v in weights.items()]
    graph = helper.make_graph([helper.make_node(op, i, o, **a) for op, i, o, a in nodes], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


PADS = {"pads": [1, 1, 1, 1]}


# Built models the board must run as the simulator does: one the build fuses into the
# toolkit's own exGelu (the board's set-up refused it), one whose convolution outputs the
# build keeps in float inside the merged layers, which the model file's annotations do not
# say (the board quantised them).
@pytest.mark.parametrize("nodes, weights, kept", [
    ([("Conv", ["x", "w"], ["c"], PADS), ("Div", ["c", "r2"], ["d"], {}), ("Erf", ["d"], ["e"], {}),
      ("Add", ["e", "one"], ["a"], {}), ("Mul", ["c", "a"], ["m"], {}), ("Mul", ["m", "half"], ["y"], {})],
     {"w": (4, 3, 3, 3), "r2": np.sqrt(2.0), "one": 1.0, "half": 0.5}, "exGelu"),
    ([("Conv", ["x", "w"], ["c"], PADS), ("LeakyRelu", ["c"], ["l"], {"alpha": 0.1}),
      ("Conv", ["l", "w2"], ["c2"], PADS), ("Add", ["c2", "x"], ["y"], {})],
     {"w": (3, 3, 3, 3), "w2": (3, 3, 3, 3)}, "replace"),
], ids=["own-operator", "float-inside-merged-layers"])
def test_built_models_run_on_the_board_as_on_the_simulator(board_env, tmp_path, logs, nodes, weights, kept):
    onnx.save(built_graph(nodes, weights), tmp_path / "m.onnx")
    dataset, samples = write_dataset(str(tmp_path / "ds"))
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert api.load_onnx(str(tmp_path / "m.onnx")) == 0
    assert api.build(dataset=dataset) == 0
    tab = api.base.quantizer.quant_tab
    assert kept in [n.op_type for n in api.base.ir.model.graph.node] + [e.get("qmode") for e in tab.values()]
    board_env.start_server()
    try:
        assert api.init_runtime() == 0
        sim = [api.inference([x], "nchw")[0] for x in samples[:3]]
        assert api.init_runtime(target="sx900", device_id="emu-1") == 0
        for x, want in zip(samples[:3], sim):
            np.testing.assert_array_equal(api.inference([x], "nchw")[0], want)
    finally:
        api.release()
    assert not logs.errors


def attention_block(seq=8, dim=16, heads=1, fused=False, dynamic=False, tokens=False):
    """Self-attention written out: x (or the embeddings of token ids) -> q, k, v (three
    products, or one split in three); per head softmax(q k^T / sqrt(d) + causal mask) v. Both
    attention products take two activations."""
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(7)
    inits, nodes = [], []

    def const(name, value):
        inits.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def node(op, ins, **attrs):
        out = f"{op.lower()}{len(nodes)}"
        nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out

    weight = lambda n: (rng.standard_normal((dim, n)) / np.sqrt(dim)).astype(np.float32)  # noqa: E731
    x = node("Gather", [const("embedding", rng.standard_normal((VOCAB, dim)).astype(np.float32)), "x"]) \
        if tokens else "x"
    if fused:
        qkv = node("MatMul", [x, const("wqkv", weight(3 * dim))])
        nodes.append(helper.make_node("Split", [qkv, const("thirds", np.array([dim] * 3, np.int64))],
                                      ["q", "k", "v"], axis=-1))
        q, k, v = "q", "k", "v"
    else:
        q, k, v = (node("MatMul", [x, const(n, weight(dim))]) for n in ("wq", "wk", "wv"))
    d = dim // heads
    if heads > 1:
        per_head = const("per_head", np.array([1, -1, heads, d], np.int64))
        q, k, v = (node("Reshape", [t, per_head]) for t in (q, k, v))
        q, v = (node("Transpose", [t], perm=[0, 2, 1, 3]) for t in (q, v))
        kt = node("Transpose", [k], perm=[0, 2, 3, 1])
    else:
        kt = node("Transpose", [k], perm=[0, 2, 1])
    s = node("Mul", [node("MatMul", [q, kt]), const("scale", np.float32(1 / np.sqrt(d)))])
    if not dynamic:
        s = node("Add", [s, const("mask", np.triu(np.full((seq, seq), -1e4, np.float32), 1))])
    y = node("MatMul", [node("Softmax", [s], axis=-1), v])
    if heads > 1:
        y = node("Reshape", [node("Transpose", [y], perm=[0, 2, 1, 3]), const("whole", np.array([1, -1, dim], np.int64))])
    nodes[-1].output[0] = "y"
    dims = [1, "seq" if dynamic else seq, dim]
    x_info = helper.make_tensor_value_info("x", TensorProto.INT64, dims[:2]) if tokens else \
        helper.make_tensor_value_info("x", TensorProto.FLOAT, dims)
    graph = helper.make_graph(nodes, "attention", [x_info], [helper.make_tensor_value_info("y", TensorProto.FLOAT, dims)],
                              inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


VOCAB = 50


# Built in int8, exported and loaded back: the board runs the model file alone. The second
# operand of each attention product is quantised symmetrically, which the model file's table
# must carry; a shape-set build takes 3-D data and 2-D token ids without a data_format.
@pytest.mark.parametrize("heads, fused, sets, tokens", [
    (1, False, None, False), (4, False, None, False), (4, True, None, False),
    (4, True, [[[1, 4, 16]], [[1, 8, 16]]], False), (2, False, [[[1, 4]], [[1, 6]], [[1, 8]]], True),
], ids=["one-head", "heads", "split-qkv", "split-qkv-shape-sets", "token-ids-shape-sets"])
def test_an_int8_attention_block_runs_on_the_board_as_on_the_simulator(board_env, tmp_path, logs, heads, fused, sets,
                                                                       tokens):
    onnx.save(attention_block(heads=heads, fused=fused, dynamic=sets is not None, tokens=tokens),
              tmp_path / "att.onnx")
    rng = np.random.default_rng(2)
    (tmp_path / "ds").mkdir()
    seqs = [s[0][1] for s in sets] if sets else [8]

    def sample(n):
        return rng.integers(0, VOCAB, (1, n)) if tokens else rng.standard_normal((1, n, 16)).astype(np.float32)
    for k in range(6):
        np.save(tmp_path / "ds" / f"s{k}.npy", sample(seqs[-1]))
    (tmp_path / "ds" / "list.txt").write_text("".join(f"s{k}.npy\n" for k in range(6)))
    api = VEXO()
    opts = {"dynamic_input": sets} if sets else {}
    assert api.config(target_platform="sx900", **opts) == 0
    assert api.load_onnx(str(tmp_path / "att.onnx")) == 0
    assert api.build(dataset=str(tmp_path / "ds" / "list.txt")) == 0
    assert api.export_vexo(str(tmp_path / "att.vexo")) == 0
    xs = [sample(n) for n in seqs]
    assert api.init_runtime() == 0
    sim = [api.inference([x])[0] for x in xs]
    api.release()
    loaded = VEXO()
    assert loaded.config(target_platform="sx900", **opts) == 0
    assert loaded.load_vexo(str(tmp_path / "att.vexo")) == 0
    board_env.start_server()
    try:
        assert loaded.init_runtime(target="sx900") == 0
        for x, want in zip(xs, sim):
            got = loaded.inference([x])[0]
            assert got.shape == want.shape
            np.testing.assert_array_equal(got, want)
    finally:
        loaded.release()
    assert not logs.errors


def inner_output_graph(kind):
    """x -> first -> y1 -> Relu -> Conv -> y0, with the outputs y0 and y1: a graph output
    that a later node reads, as a network that returns an inner feature map beside its head
    does. `first` is a Conv, a ConvTranspose or a Conv and DepthToSpace (which the build makes
    a Conv into a ConvTranspose)."""
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(4)
    w = {"conv": (4, 3, 3, 3), "convtranspose": (3, 4, 3, 3), "depthtospace": (16, 3, 3, 3)}[kind]
    inits = [numpy_helper.from_array((rng.standard_normal(w) * 0.5).astype(np.float32), "w1"),
             numpy_helper.from_array((rng.standard_normal((4, 4, 3, 3)) * 0.5).astype(np.float32), "w2")]
    if kind == "depthtospace":
        first = [helper.make_node("Conv", ["x", "w1"], ["c"], **PADS),
                 helper.make_node("DepthToSpace", ["c"], ["y1"], blocksize=2)]
    else:
        first = [helper.make_node("Conv" if kind == "conv" else "ConvTranspose", ["x", "w1"], ["y1"], **PADS)]
    nodes = first + [helper.make_node("Relu", ["y1"], ["r"]), helper.make_node("Conv", ["r", "w2"], ["y0"], **PADS)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in ("y0", "y1")], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def reference(path, x):
    import onnxruntime as ort
    opts = ort.SessionOptions()
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort.InferenceSession(str(path), opts, providers=["CPUExecutionProvider"]).run(None, {"x": x})


def cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


# Every road a built model takes to its outputs: built and run on the simulator or the board,
# exported as a model file and loaded back for the board, exported as the intermediate file
# and loaded back for the simulator, the two hybrid steps (the second in a fresh object) and
# the accuracy analysis with a board's dumps.
ROADS = ["simulator", "board", "model-file-board", "intermediate-file-simulator", "hybrid-steps-simulator",
         "hybrid-steps-board", "accuracy-analysis-board"]
# Each in a float and an int8 build; the hybrid steps quantise.
ROAD_BUILDS = [(road, q) for road in ROADS for q in (False, True) if q or not road.startswith("hybrid")]


def fresh_api():
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    return api


@pytest.mark.parametrize("kind", ["conv", "convtranspose", "depthtospace"])
@pytest.mark.parametrize("road, quantized", ROAD_BUILDS,
                         ids=[f"{r}-{'int8' if q else 'float'}" for r, q in ROAD_BUILDS])
def test_a_graph_output_another_node_reads_comes_out_on_every_road(board_env, tmp_path, logs, monkeypatch, kind,
                                                                    road, quantized):
    monkeypatch.chdir(tmp_path)
    onnx.save(inner_output_graph(kind), "m.onnx")
    dataset, samples = write_dataset(str(tmp_path / "ds"), n=4)
    api = fresh_api()
    assert api.load_onnx("m.onnx") == 0
    if road.startswith("hybrid"):
        os.mkdir("out")
        assert api.hybrid_quantization_step1(dataset, output_path="out/") == 0
        api.release()
        api = fresh_api()
        assert api.hybrid_quantization_step2("out/m.model", "out/m.data", "out/m.quantization.cfg") == 0
    else:
        assert api.build(do_quantization=quantized, dataset=dataset if quantized else None) == 0
    if road in ("model-file-board", "intermediate-file-simulator"):
        path = "m.vexoir" if road == "intermediate-file-simulator" else "m.vexo"
        assert api.export_vexo(path) == 0
        api.release()
        api = VEXO()
        assert api.load_vexo(path) == 0
    if road.endswith("board"):
        board_env.start_server()
    try:
        if road.startswith("accuracy"):
            assert api.accuracy_analysis([str(tmp_path / "ds" / "s0.npy")], "out", "sx900", None) == 0
            # The board's dumps of both outputs are the simulator's quantised run, side by side
            # (a float build's board takes its input in float16, the simulator in float32).
            for name in ("y0", "y1"):
                board, simulated = np.loadtxt(f"out/runtime/{name}.txt"), np.loadtxt(f"out/simulator/quant/{name}.txt")
                np.testing.assert_allclose(board, simulated, rtol=0 if quantized else 1e-2,
                                           atol=0 if quantized else 1e-2 * float(np.abs(simulated).max()))
            report = (tmp_path / "out" / "error_analysis.txt").read_text()
            rows = {line.split()[0]: line.split() for line in report.splitlines()}
            assert "-" not in rows["y0"] + rows["y1"]
        else:
            assert api.init_runtime(target="sx900" if road.endswith("board") else None) == 0
            for x in samples[:2]:
                got, want = api.inference([x], "nchw"), reference("m.onnx", x)
                assert [g.shape for g in got] == [w.shape for w in want]
                for g, w in zip(got, want):
                    if quantized:
                        assert cosine(g, w) > 0.99
                    else:
                        np.testing.assert_allclose(g, w, rtol=1e-2, atol=1e-2 * float(np.abs(w).max()))
    finally:
        api.release()
    assert not logs.errors


# A 0-D graph output: the build's layers give it as one element; every runtime hands it back
# in the model's shape, as onnxruntime does. A Relu behind the sum is lifted to 4-D by the
# fusion, whose closing fold refreshes the outputs' records: the scalar stays one there too.
@pytest.mark.parametrize("op", ["ReduceSum", "ReduceMean", "ReduceMax", "Einsum+Relu"])
@pytest.mark.parametrize("quantized", [False, True], ids=["float", "int8"])
def test_a_0d_output_keeps_its_shape_on_the_simulator_and_the_board(board_env, tmp_path, logs, monkeypatch, op,
                                                                    quantized):
    from onnx import TensorProto, helper
    monkeypatch.chdir(tmp_path)
    if op == "Einsum+Relu":
        nodes = [helper.make_node("Einsum", ["x", "x"], ["s"], equation="abcd,abcd->"),
                 helper.make_node("Relu", ["s"], ["y"])]
    else:
        nodes = [helper.make_node(op, ["x"], ["y"], keepdims=0)]
    graph = helper.make_graph(nodes, "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), "m.onnx")
    dataset, samples = write_dataset(str(tmp_path / "ds"), n=4)
    api = fresh_api()
    assert api.load_onnx("m.onnx") == 0
    assert api.build(do_quantization=quantized, dataset=dataset if quantized else None) == 0
    assert api.export_vexo("m.vexo") == 0
    loaded = VEXO()
    assert loaded.load_vexo("m.vexo") == 0
    board_env.start_server()
    want = reference("m.onnx", samples[0])[0]
    assert want.shape == ()
    try:
        assert api.init_runtime() == 0
        got = [api.inference([samples[0]], "nchw")[0]]
        assert api.init_runtime(target="sx900") == 0 and loaded.init_runtime(target="sx900") == 0
        got += [api.inference([samples[0]], "nchw")[0], loaded.inference([samples[0]], "nchw")[0]]
    finally:
        api.release()
        loaded.release()
    for g in got:
        assert g.shape == ()
        np.testing.assert_allclose(g, want, rtol=0.05, atol=0.05 * abs(float(want)))
    assert not logs.errors


# A 0-D graph input: the build carries it as one element, the model file's metadata still
# declares a scalar. The board reports and feeds it as the scalar the model declares, as the
# simulator does (it was reported, and reached the model, with the shape [1]).
@pytest.mark.parametrize("quantized", [False, True], ids=["float", "int8"])
def test_a_0d_input_reaches_the_model_as_a_scalar_on_the_board(board_env, tmp_path, logs, monkeypatch, quantized):
    from onnx import TensorProto, helper
    from vexo.api import vexo_server
    monkeypatch.chdir(tmp_path)
    graph = helper.make_graph([helper.make_node("Mul", ["x", "s"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE),
                               helper.make_tensor_value_info("s", TensorProto.FLOAT, [])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), "m.onnx")
    rng = np.random.default_rng(2)
    os.mkdir("ds")
    for k in range(4):
        np.save(f"ds/x{k}.npy", rng.standard_normal(SHAPE).astype(np.float32))
        np.save(f"ds/s{k}.npy", np.float32(rng.uniform(0.5, 2)))
    with open("ds/list.txt", "w") as f:
        f.write("".join(f"x{k}.npy s{k}.npy\n" for k in range(4)))
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=[[0, 0, 0], [0]], std_values=[[1, 1, 1], [1]]) == 0
    assert api.load_onnx("m.onnx") == 0
    assert api.build(do_quantization=quantized, dataset="ds/list.txt" if quantized else None) == 0
    assert api.export_vexo("m.vexo") == 0

    # What the board hands the model: the scalar as the metadata declares it.
    ctx = vexo_server.Context(vexo_server.read_model(open("m.vexo", "rb").read()))
    assert ctx.shapes == {0: SHAPE, 1: []}
    ctx.set_input(1, 0, 0, np.float32(1.5).tobytes())
    assert ctx.raw["s"].shape == ()

    feeds = [rng.standard_normal(SHAPE).astype(np.float32), np.array(1.25, np.float32)]
    board_env.start_server()
    try:
        assert api.init_runtime() == 0
        want = api.inference(feeds, ["nchw", "nchw"])[0]
        assert api.init_runtime(target="sx900") == 0
        attr = api.base.vexo_runtime.get_tensor_attr(1)
        assert attr["n_dims"] == 0 and attr["size"] == 4
        got = api.inference(feeds, ["nchw", "nchw"])[0]
        # The performance evaluation makes its inputs from the reported attributes.
        assert api.base.vexo_runtime.set_inputs(None, None, eval_perf=True) == 0
    finally:
        api.release()
    if quantized:
        np.testing.assert_array_equal(got, want)
    else:  # the board's float road rounds to float16 at other steps than the simulator
        np.testing.assert_allclose(got, want, rtol=2e-3, atol=1e-3)
    assert not logs.errors
