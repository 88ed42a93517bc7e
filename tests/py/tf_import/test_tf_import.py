"""The TensorFlow and TFLite importers end to end: conversion, input and output order,
layouts, the checks against the framework, and the refusals."""
import os
import re
import sys
import types

import numpy as np
import pytest

from tf_helpers import LazyModule, api
from vexo.api.session import Session

tf = LazyModule("tensorflow")

# The framework announces its interpreter's move to another package on every use, and its
# converter the input statistics a uint8 model made for a test has no use for.
pytestmark = [pytest.mark.filterwarnings("ignore:.*tf.lite.Interpreter is deprecated:UserWarning"),
              pytest.mark.filterwarnings("ignore:.*experimental_preserve_all_tensors:UserWarning"),
              pytest.mark.filterwarnings("ignore:Statistics for quantized inputs:UserWarning")]


def names(values):
    return [v.name for v in values]


@pytest.mark.parametrize("inputs, outputs", [
    (["x", "y"], ["out_a", "out_b"]),
    (["y", "x"], ["out_b", "out_a"]),
])
def test_frozen_graph_imports_in_caller_order_and_checks_against_tensorflow(models, logs, inputs, outputs):
    sizes = {"x": [1, 8, 8, 3], "y": [1, 5]}
    size_list = [sizes[n] for n in inputs]
    vexo = api()
    assert vexo.load_tensorflow(models["pb"], inputs, size_list, outputs) == 0
    base = vexo.base
    g = base.ir.model.graph
    attrs = base.inputs_meta["attrs"]
    assert [n for n in names(g.input) if n in attrs] == [n + ":0" for n in inputs]
    assert names(g.output) == [n + ":0" for n in outputs]
    assert [attrs[n + ":0"]["idx"] for n in inputs] == [0, 1]
    assert size_list == [sizes[n] for n in inputs]  # the caller's list is left as it was
    assert attrs["x:0"]["shape"] == [1, 3, 8, 8] and attrs["x:0"]["layout_ori"] == "nhwc"
    assert attrs["y:0"]["shape"] == [1, 5]
    assert base.ori_model_path == os.path.abspath(models["pb"])
    assert os.path.isfile(os.path.join(base.temp_dir.name, "optimized_tf.pb"))
    assert base.qat_inf == {}
    assert "The inputs name should be a tensor name instead of node name" in logs.warnings

    cos = logs.cosines("pb")
    assert set(cos) == {"out_a:0", "out_b:0"} and min(cos.values()) > 0.9999
    # The reference data are TensorFlow's outputs on the fed data, in the graph's order.
    assert list(base.input_feed) == [n + ":0" for n in inputs]
    assert base.input_feed["x:0"].shape == (1, 3, 8, 8)
    graph_out = Session(base.ir).run(base.input_feed)
    for ref, got in zip(base.ori_outputs, graph_out):
        np.testing.assert_allclose(ref, got, rtol=1e-4, atol=1e-4)
    assert os.path.isfile("check_onnx_inputs.pkl") and os.path.isfile("check_ori_outputs.pkl")


def test_one_size_list_for_two_inputs_is_turned_channel_first_once(logs, tmp_path):
    # `[[1, 4, 4, 3]] * 2` holds one list twice: each input still takes it channel first.
    g = tf.Graph()
    with g.as_default():
        a = tf.compat.v1.placeholder(tf.float32, [1, 4, 4, 3], name="a")
        b = tf.compat.v1.placeholder(tf.float32, [1, 4, 4, 3], name="b")
        tf.add(a, b, name="s")
        tf.subtract(a, b, name="d")
    path = tmp_path / "pair.pb"
    path.write_bytes(g.as_graph_def().SerializeToString())
    size_list = [[1, 4, 4, 3]] * 2
    vexo = api(check=False)
    assert vexo.load_tensorflow(str(path), ["b", "a"], size_list, ["d", "s"]) == 0
    attrs = vexo.base.inputs_meta["attrs"]
    assert attrs["a:0"]["shape"] == attrs["b:0"]["shape"] == [1, 3, 4, 4]
    assert size_list == [[1, 4, 4, 3], [1, 4, 4, 3]] and size_list[0] is size_list[1]


# The file's name need not be UTF-8 (as os.fsdecode gives it): the import and the check read it.
@pytest.mark.parametrize("name", [None, b"g\xff.pb"])
def test_channel_first_graph_keeps_its_sizes(models, logs, tmp_path, name):
    path = models["nchw"]
    if name:
        path = os.fsdecode(os.path.join(os.fsencode(str(tmp_path)), name))
        with open(models["nchw"], "rb") as src, open(path, "wb") as dst:
            dst.write(src.read())
    vexo = api()
    assert vexo.load_tensorflow(path, ["z"], [[1, 3, 4, 4]], ["out"], input_is_nchw=True) == 0
    rec = vexo.base.inputs_meta["attrs"]["z:0"]
    assert rec["shape"] == [1, 3, 4, 4] and rec["layout_ori"] == "nchw"
    z = vexo.base.input_feed["z:0"]
    np.testing.assert_allclose(vexo.base.ori_outputs[0], z * np.arange(4, dtype=np.float32), rtol=1e-6)
    assert logs.cosines("pb")["out:0"] > 0.9999


def test_without_check_no_reference_data(models, logs):
    vexo = api(check=False)
    assert vexo.load_tensorflow(models["pb"], ["x"], [[1, 8, 8, 3]], ["out_a"]) == 0
    assert vexo.base.input_feed is None and vexo.base.ori_outputs is None
    assert not any("check results" in d for d in logs.debugs)


@pytest.mark.parametrize("input_is_nchw, shape, layout_ori", [
    (False, [1, 3, 8, 8], "nhwc"),
    (True, [1, 8, 8, 3], "nchw"),
])
def test_tflite_imports_and_checks_against_the_interpreter(models, logs, input_is_nchw, shape, layout_ori):
    vexo = api()
    assert vexo.load_tflite(models["tflite"], input_is_nchw=input_is_nchw) == 0
    base = vexo.base
    (name, rec), = [(k, v) for k, v in base.inputs_meta["attrs"].items() if not v["is_output"]]
    assert rec["shape"] == shape and rec["layout_ori"] == layout_ori
    assert base.ori_model_path == os.path.abspath(models["tflite"])
    cos = logs.cosines("tflite")
    assert len(cos) == 1 and min(cos.values()) > 0.9999
    np.testing.assert_allclose(base.ori_outputs[0], Session(base.ir).run(base.input_feed)[0], rtol=1e-4, atol=1e-4)


def test_tflite_input_the_converted_model_dropped_is_named_by_the_check(logs, tmp_path):
    # An input that only passes through to an output: the converted model has neither, so
    # the check has nothing to feed the interpreter's input with.
    weight = np.random.default_rng(0).standard_normal((3, 3, 3, 4)).astype(np.float32)

    @tf.function(input_signature=[tf.TensorSpec([1, 8, 8, 3], tf.float32, name="x"),
                                  tf.TensorSpec([1, 5], tf.float32, name="y")])
    def net(x, y):
        return {"a": tf.nn.relu(tf.nn.conv2d(x, weight, 1, "SAME")), "b": y}

    path = tmp_path / "passthrough.tflite"
    path.write_bytes(tf.lite.TFLiteConverter.from_concrete_functions([net.get_concrete_function()], net).convert())
    assert api(check=False).load_tflite(str(path)) == 0
    with pytest.raises(ValueError, match="The TFLite model's input 'y' is no input of the converted model"):
        api().load_tflite(str(path))
    assert not os.path.exists("check_onnx_inputs.pkl")


def variable_size_conv_tflite(folder):
    """A TFLite Conv and Relu of variable height and width, channel-last."""
    weight = np.random.default_rng(0).standard_normal((3, 3, 3, 4)).astype(np.float32)

    @tf.function(input_signature=[tf.TensorSpec([1, None, None, 3], tf.float32, name="x")])
    def conv(x):
        return tf.nn.relu(tf.nn.conv2d(x, weight, 1, "SAME"))

    path = folder / "dyn.tflite"
    path.write_bytes(tf.lite.TFLiteConverter.from_concrete_functions([conv.get_concrete_function()], conv).convert())
    return path


def test_shape_sets_handed_to_two_objects_are_read_as_written(logs, tmp_path):
    # A script that builds in float and then in int8 configures both objects with one list.
    path = variable_size_conv_tflite(tmp_path)
    sets = [[[1, 16, 16, 3]], [[1, 8, 8, 3]]]
    for dtype in ("w8a8", "w16a16i"):
        from vexo.api.vexo_api import VEXO
        vexo = VEXO()
        assert vexo.config(target_platform="sx900", quantized_dtype=dtype, dynamic_input=sets) == 0
        assert vexo.load_tflite(str(path)) == 0
        assert vexo.base.args.dynamic_input == [[[1, 3, 16, 16]], [[1, 3, 8, 8]]]
        assert sets == [[[1, 16, 16, 3]], [[1, 8, 8, 3]]]


@pytest.mark.parametrize("input_is_nchw, stored", [
    (False, [[[1, 3, 16, 16]], [[1, 3, 8, 12]]]),
    # taken channel-last as it is: the sets are the graph's own shapes
    (True, [[[1, 16, 16, 3]], [[1, 8, 12, 3]]]),
])
def test_variable_size_tflite_is_checked_under_shape_sets(logs, tmp_path, input_is_nchw, stored):
    path = variable_size_conv_tflite(tmp_path)
    from vexo.api.vexo_api import VEXO
    vexo = VEXO(verbose="debug")
    assert vexo.config(target_platform="sx900", dynamic_input=[[[1, 8, 12, 3]], [[1, 16, 16, 3]]]) == 0
    # The interpreter holds size 1 in the free dimensions until it is sized to the data.
    assert vexo.load_tflite(str(path), input_is_nchw=input_is_nchw) == 0
    assert vexo.base.args.dynamic_input == stored
    cos = logs.cosines("tflite")
    assert len(cos) == 1 and min(cos.values()) > 0.9999
    assert vexo.base.ori_outputs[0].shape == ((1, 16, 16, 4))


def test_quantised_tflite_compares_dequantised_outputs(models, logs):
    vexo = api()
    assert vexo.load_tflite(models["tflite_uint8"]) == 0
    assert vexo.base.ori_outputs[0].dtype == np.uint8  # the interpreter's raw output is the reference
    line, = [d for d in logs.debugs if "cosine_f = " in d]  # compared through the output's scale and zero point
    assert float(re.search(r"cosine_f = ([-\d.e+]+)", line).group(1)) > 0.999


def test_tflite_tensor_dump(models, logs, monkeypatch, workdir):
    monkeypatch.setenv("DUMP_Q", "1")
    assert api().load_tflite(models["tflite"]) == 0
    dumped = os.listdir(workdir / "dump_q" / "tflite")
    assert dumped and {os.path.splitext(f)[1] for f in dumped} == {".npy", ".txt"}
    arr = np.load(workdir / "dump_q" / "tflite" / sorted(f for f in dumped if f.endswith(".npy"))[0])
    txt = (workdir / "dump_q" / "tflite" / sorted(f for f in dumped if f.endswith(".txt"))[0]).read_text()
    assert len(txt.splitlines()) == arr.size


def _bad(path):
    return os.path.join(os.path.dirname(path), "sub", "Model.PB")


@pytest.mark.parametrize("call, message", [
    (lambda m, b: b.load_tensorflow("missing.txt", ("x",), None, None), "Model file missing.txt does not exist!"),
    (lambda m, b: b.load_tensorflow(m["bad_pb"], ["x"], [[1]], ["o"]),
     "The extension of 'Model.PB' is not '.pb', please check if the model is correct!"),
    (lambda m, b: b.load_tensorflow(m["pb"], ("x",), [[1]], ["o"]), "The inputs ('x',) must be a list!"),
    (lambda m, b: b.load_tensorflow(m["pb"], ["x"], [[1]], ("o",)), "The outputs ('o',) must be a list!"),
    (lambda m, b: b.load_tensorflow(m["pb"], ["x"], [(1, 8, 8, 3)], ["o"]),
     "The input_size_list [(1, 8, 8, 3)] must be a list of list!"),
    (lambda m, b: b.load_tensorflow(m["pb"], ["x"], None, ["o"]), "The input_size_list None must be a list of list!"),
    # Each name is one graph input of the converted model.
    (lambda m, b: b.load_tensorflow(m["pb"], ["x", "y", "x"], [[1, 8, 8, 3], [1, 5], [1, 8, 8, 3]], ["out_a"]),
     "The input name 'x' is given twice in inputs ['x', 'y', 'x']!"),
    (lambda m, b: b.load_tensorflow(m["pb"], ["x", "y"], [[1, 8, 8, 3], [1, 5]], ["out_a", "y"]),
     "The output name 'y' is also in inputs ['x', 'y']!"),
    # The converted model would list the output once for every time it is named, squared.
    (lambda m, b: b.load_tensorflow(m["pb"], ["x", "y"], [[1, 8, 8, 3], [1, 5]], ["out_a", "out_b", "out_a"]),
     "The output name 'out_a' is given twice in outputs ['out_a', 'out_b', 'out_a']!"),
    # Opening a FIFO would wait for a writer that never comes.
    (lambda m, b: b.load_tensorflow(m["fifo_pb"], ["x"], [[1, 8, 8, 3]], ["out_a"]),
     "The file '{fifo_pb}' is a FIFO, not a regular file: it is not read."),
    (lambda m, b: b.load_tflite("missing.txt"), "Model file missing.txt not exists!"),
    (lambda m, b: b.load_tflite(m["bad_lite"]),
     "The extension of 'm.TFLITE' is not '.tflite', please check if the model is correct!"),
])
def test_refusals(models, logs, tmp_path, call, message):
    paths = dict(models)
    (tmp_path / "sub").mkdir()
    for key, name in (("bad_pb", "Model.PB"), ("bad_lite", "m.TFLITE")):
        paths[key] = str(tmp_path / "sub" / name)
        open(paths[key], "wb").close()
    paths["fifo_pb"] = str(tmp_path / "sub" / "fifo.pb")
    os.mkfifo(paths["fifo_pb"])
    message = message.format(**paths)
    base = api().base
    with pytest.raises(ValueError, match=re.escape(message)):
        call(paths, base)
    assert logs.errors[0].endswith(": " + message)


@pytest.mark.parametrize("call, message", [
    (lambda b: b.load_tensorflow("missing.txt", ("x",), None, None), "unsupported tensorflow on arm64 platform"),
    (lambda b: b.load_tflite("missing.txt"), "unsupported tflite on arm64 platform"),
])
def test_arm64_host_refused_first(logs, call, message):
    base = api().base
    base.is_arm64 = True
    with pytest.raises(ValueError, match=message):
        call(base)


def _spy(calls, owner, name, setter=setattr):
    real = getattr(owner, name)

    def record(*args, **kwargs):
        calls.append((name, args, kwargs))
        return real(*args, **kwargs)
    setter(owner, name, record)


@pytest.fixture
def spied(monkeypatch):
    """Records the converter's entries, graph creation and the checks, each still run."""
    from vexo.base.convertor.tensorflow2onnx.tf2onnx import convert
    import vexo.api.source_verify as sv
    calls = []
    for owner, name in ((convert, "from_graph_def"), (convert, "_convert_common"), (sv, "pb_check"),
                        (sv, "tflite_check")):
        _spy(calls, owner, name, monkeypatch.setattr)

    def of(name):
        return [(args, kwargs) for n, args, kwargs in calls if n == name]

    def on(base):
        _spy(calls, base, "_create_ir_and_inputs_meta")
        return base
    return types.SimpleNamespace(of=of, on=on)


@pytest.mark.parametrize("input_is_nchw, ir_opset, opset", [(False, 19, 18), (True, 15, 15)])
def test_frozen_graph_reaches_converter_and_graph_creation_as_agreed(models, logs, spied, input_is_nchw, ir_opset,
                                                                     opset):
    base = spied.on(api().base)
    base.ir_opset = ir_opset
    size_list = [[1, 8, 8, 3], [1, 5]]
    assert base.load_tensorflow(models["pb"], ["x", "y"], size_list, ["out_a", "out_b"],
                                input_is_nchw=input_is_nchw) == 0
    (args, kw), = spied.of("from_graph_def")
    assert len(args) == 1
    assert list(kw) == ["input_names", "output_names", "opset", "shape_override", "inputs_as_nchw"]
    assert kw["input_names"] == ["x:0", "y:0"] and kw["output_names"] == ["out_a:0", "out_b:0"]
    assert kw["opset"] == opset
    assert list(kw["shape_override"]) == ["x:0", "y:0"]
    # the caller's sizes, each a copy: the converter writes into the shapes it is given
    assert all(kw["shape_override"][n] == e and kw["shape_override"][n] is not e
               for n, e in zip(["x:0", "y:0"], size_list))
    assert kw["inputs_as_nchw"] is (None if input_is_nchw else kw["input_names"])
    (args, ckw), = spied.of("_create_ir_and_inputs_meta")
    assert args[1] == ["x:0", "y:0"]
    assert args[2] == (size_list if input_is_nchw else [[1, 3, 8, 8], [1, 5]])
    assert ckw == {"is_qat": False, "ori_input_is_nhwc": not input_is_nchw}
    assert size_list == [[1, 8, 8, 3], [1, 5]]
    (args, _), = spied.of("pb_check")
    assert args[1] == os.path.join(base.temp_dir.name, "optimized_tf.pb") and args[3] == ["out_a:0", "out_b:0"]


@pytest.mark.parametrize("input_is_nchw, ir_opset, opset", [(False, 19, 18), (True, 15, 15)])
def test_tflite_reaches_converter_and_graph_creation_as_agreed(models, logs, spied, input_is_nchw, ir_opset, opset):
    base = spied.on(api().base)
    base.ir_opset = ir_opset
    assert base.load_tflite(models["tflite"], input_is_nchw) == 0
    interpreter = tf.lite.Interpreter(model_path=models["tflite"])
    in_names = [d["name"] for d in interpreter.get_input_details()]
    out_names = [d["name"] for d in interpreter.get_output_details()]
    (args, kw), = spied.of("_convert_common")
    assert args == ()
    assert list(kw) == ["frozen_graph", "tflite_path", "input_names", "output_names", "opset", "dequantize",
                        "inputs_as_nchw"]
    assert kw["frozen_graph"] is None and kw["tflite_path"] == models["tflite"] and kw["dequantize"] is False
    assert kw["input_names"] == in_names and kw["output_names"] == out_names and kw["opset"] == opset
    assert kw["inputs_as_nchw"] is (None if input_is_nchw else kw["input_names"])
    (args, ckw), = spied.of("_create_ir_and_inputs_meta")
    assert len(args) == 1 and ckw == {"ori_input_is_nhwc": not input_is_nchw}
    (args, ckw), = spied.of("tflite_check")
    assert len(args) == 5 and args[1] == models["tflite"] and args[4] is False and ckw == {}


def test_debug_shortcut_takes_over_before_the_model_is_read(models, logs, tmp_path):
    garbage = {ext: tmp_path / f"garbage.{ext}" for ext in ("pb", "tflite")}
    for path in garbage.values():
        path.write_bytes(b"not a model")
    base = api().base
    asked = []
    base._debug_convert_skip = lambda *args: asked.append(args) or True
    base.ori_model_path = "before"
    assert base.load_tensorflow(str(garbage["pb"]), ["x"], [[1, 8, 8, 3]], ["out_a"]) == 0
    assert base.load_tflite(str(garbage["tflite"])) == 0
    assert asked == [(str(garbage["pb"]), [[1, 8, 8, 3]]), (str(garbage["tflite"]),)]
    assert not os.path.exists(os.path.join(base.temp_dir.name, "optimized_tf.pb"))
    assert base.ori_model_path == "before" and base.ir is None
    # With two input names the shortcut is not consulted and the graph is converted.
    asked.clear()
    assert base.load_tensorflow(models["pb"], ["x", "y"], [[1, 8, 8, 3], [1, 5]], ["out_a"]) == 0
    assert asked == [] and base.ir is not None


def test_conversion_failures_return_minus_one(models, logs):
    vexo = api()
    base = vexo.base
    base.ori_model_path = "before"
    # More sizes than input names: the stage fails while building the shape override.
    assert vexo.load_tensorflow(models["pb"], ["x"], [[1, 8, 8, 3], [1, 5]], ["out_a"]) == -1
    assert base.ori_model_path == "before"
    assert f"Catch exception when loading tensorflow model: {models['pb']}!" in logs.warnings
    assert (f"Make sure that the tensorflow version of '{models['pb']}' is consistent with the installed tensorflow "
            f"version '{tf.version.VERSION}'!") in logs.warnings
    # the traceback, line by line, naming both lists
    assert any("IndexError: input_size_list=[[1, 8, 8, 3], [1, 5]] has 2 entries, but inputs=['x'] names 1 input(s)"
               in e for e in logs.errors)

    # A name that is no text cannot take ":0"; the converter's own failure ends the same way.
    assert vexo.load_tensorflow(models["pb"], ["x"], [[1, 8, 8, 3]], [7]) == -1
    assert any("unsupported operand type(s) for +: 'int' and 'str'" in e for e in logs.errors)
    assert vexo.load_tensorflow(models["pb"], ["x"], [[1, 8, 8, 3]], ["no_such_node"]) == -1

    # An unknown size as TensorFlow writes it: the converter turns the None it is given into
    # -1, which must not reach the caller's list; graph creation names the None.
    size_list = [[None, 8, 8, 3], [1, 5]]
    assert vexo.load_tensorflow(models["pb"], ["x", "y"], size_list, ["out_a", "out_b"]) == -1
    assert size_list == [[None, 8, 8, 3], [1, 5]]
    assert any("TypeError: The input_size_list entry [None, 3, 8, 8] holds None, which is no size" in e
               for e in logs.errors)


def test_unconfigured_object_fails_inside_the_stage(models, logs):
    from vexo.api.vexo_api import VEXO
    vexo = VEXO(verbose="debug")
    assert vexo.load_tensorflow(models["pb"], ["x"], [[1, 8, 8, 3]], ["out_a"]) == -1
    assert any(e.endswith("Please call vexo.config first!") for e in logs.errors)


def test_unreadable_tflite_returns_minus_one(logs, tmp_path):
    path = tmp_path / "broken.tflite"
    path.write_bytes(b"not a flatbuffer")
    base = api().base
    assert base.load_tflite(str(path)) == -1
    assert f"Catch exception when loading tflite model: {path}!" in logs.warnings
    assert base.ori_model_path == str(path) and base.ir is None


@pytest.fixture
def fake_tf(monkeypatch):
    """A stand-in TensorFlow of a chosen version; None makes its import fail."""
    def install(version):
        if version is None:
            monkeypatch.setitem(sys.modules, "tensorflow", None)
        else:
            mod = types.ModuleType("tensorflow")
            mod.__version__ = version
            monkeypatch.setitem(sys.modules, "tensorflow", mod)
    return install


@pytest.mark.parametrize("version, upper, warning", [
    ("1.12.0", "2.14.0", None),
    ("2.16.0", "2.16.0rc0", None),
    ("2.16.0rc1", "2.16.0rc0", "The installed TensorFlow version 2.16.0rc1 is not in the range of 1.12.0 ~ 2.16.0rc0."
                               "\n                It is recommended to be within this range, otherwise the model "
                               "conversion may fail."),
    ("2.10.0", "2.16.0rc0", "The installed TensorFlow version 2.10.0 may cause exceptions!\n                Please "
                            "avoid installing versions between 2.8.2 ~ 2.11.1!"),
    ("2.9.0", "2.8.1", "The installed TensorFlow version 2.9.0 is not in the range of 1.12.0 ~ 2.8.1.\n"
                       "                It is recommended to be within this range, otherwise the model conversion "
                       "may fail."),
])
def test_version_check(fake_tf, logs, version, upper, warning):
    base = api().base
    base.tf_ver = ["1.12.0", upper]
    fake_tf(version)
    assert base.tf_ver_check() == 0
    assert logs.warnings == ([warning] if warning else [])


@pytest.mark.parametrize("tflite, kind", [(False, "pb"), (True, "tflite")])
def test_missing_tensorflow_fails_only_these_imports(fake_tf, logs, tflite, kind):
    base = api().base
    fake_tf(None)
    # No argument is looked at: neither the missing file nor the tuple is reported.
    result = base.load_tflite("missing.txt") if tflite else base.load_tensorflow("missing.txt", ("x",), None, None)
    assert result == -1
    assert logs.warnings == [
        "'import tensorflow' failed! Please use the following command to reinstall it:",
        f"  pip3 install 'tensorflow>={base.tf_ver[0]},<={base.tf_ver[1]}'",
        "In addition, it is recommended that the TensorFlow version is consistent with the version of\n"
        f"                the {kind} model to avoid the model cannot be parsed.",
    ]
    assert logs.errors == []


def test_package_load_imports_no_tensorflow():
    import subprocess
    import vexo
    root = os.path.dirname(os.path.dirname(os.path.abspath(vexo.__file__)))
    code = ("import sys; sys.path.insert(0, %r); import vexo.api.vexo_api, vexo.api.source_verify, "
            "vexo.base.convertor.tensorflow2onnx.tf2onnx; "
            "assert 'tensorflow' not in sys.modules and 'tf2onnx' not in sys.modules" % root)
    assert subprocess.run([sys.executable, "-c", code], capture_output=True).returncode == 0


def test_pb_check_feeds_tensorflow_dequantised_channel_last_data(models, logs):
    import copy
    import vexo.api.source_verify as sv
    vexo = api(check=False)
    assert vexo.load_tensorflow(models["pb"], ["x", "y"], [[1, 8, 8, 3], [1, 5]], ["out_a", "out_b"]) == 0
    base = vexo.base
    meta = copy.deepcopy(base.inputs_meta)
    meta["attrs"]["y:0"].update(scale=0.5, zero_point=3)
    pb = os.path.join(base.temp_dir.name, "optimized_tf.pb")
    feed, tf_out, ori = sv.pb_check(base.ir, pb, meta, ["out_a:0", "out_b:0"], {})
    assert list(feed) == ["x:0", "y:0"] and feed["x:0"].shape == (1, 3, 8, 8)
    np.testing.assert_allclose(tf_out[1], (feed["y:0"] - 3) * 0.5 * 2 + 1, rtol=1e-6)
    # x reached TensorFlow channel-last: its own run on the transposed data agrees.
    direct = sv._infer_by_pb(pb, ["out_a:0"], {"x:0": feed["x:0"].transpose(0, 2, 3, 1), "y:0": feed["y:0"]})
    np.testing.assert_array_equal(tf_out[0], direct[0])
    assert logs.debugs[0] == "pb check ..."


@pytest.mark.parametrize("width", [8, 3])
def test_pb_check_dequantises_per_channel_inputs_on_their_channels(tmp_path, width, workdir):
    """Channel-first data whose source form is channel-last, with one scale and zero point per
    channel: TensorFlow gets (data - zero point) * scale along its channels, not its width (a
    width other than 3 could not be broadcast, a width of 3 mixed the channels)."""
    from onnx import helper
    from onnx_models import init, make_model
    from vexo.api.model_net import IRGraph
    import vexo.api.source_verify as sv
    g = tf.Graph()
    with g.as_default():
        tf.identity(tf.compat.v1.placeholder(tf.float32, [1, 4, width, 3], name="x") * 1.0, name="out")
    pb = tmp_path / "id.pb"
    pb.write_bytes(g.as_graph_def().SerializeToString())
    scale, zero_point = [0.1, 0.2, 0.3], [1.0, 2.0, 3.0]
    per_channel = lambda name, v: init(name, np.array(v, np.float32).reshape(1, 3, 1, 1))
    ir = IRGraph(make_model([helper.make_node("Sub", ["x:0", "zp"], ["s"]), helper.make_node("Mul", ["s", "sc"], ["d"]),
                             helper.make_node("Transpose", ["d"], ["out:0"], perm=[0, 2, 3, 1])],
                            [("x:0", [1, 3, 4, width])], [("out:0", [1, 4, width, 3])],
                            [per_channel("zp", zero_point), per_channel("sc", scale)]))
    rec = dict(is_output=False, shape=[1, 3, 4, width], layout="nchw", layout_ori="nhwc", mean=[0, 0, 0],
               std=[1, 1, 1], range=[0, 1], dtype="float32", scale=scale, zero_point=zero_point)
    feed, tf_out, _ = sv.pb_check(ir, str(pb), {"attrs": {"x:0": rec, "out:0": {"is_output": True}}}, ["out:0"], {})
    want = (feed["x:0"].transpose(0, 2, 3, 1) - np.array(zero_point)) * np.array(scale)
    np.testing.assert_allclose(tf_out[0], want, rtol=1e-6)
    np.testing.assert_allclose(Session(ir).run(feed)[0], want, rtol=1e-6)


def test_build_names_the_tflite_operator_the_converter_left(logs, tmp_path):
    """A custom operator of the TFLite file that no converter maps (a transposed convolution
    with its bias, as segmentation models carry it): the load goes on, and the build stops
    naming the operator and the file instead of passing the engine's words on."""
    schema = LazyModule("tensorflow.lite.python.schema_py_generated")
    flatbuffer_utils = LazyModule("tensorflow.lite.tools.flatbuffer_utils")
    w = np.random.default_rng(0).standard_normal((3, 3, 8, 4)).astype(np.float32)

    @tf.function(input_signature=[tf.TensorSpec([1, 8, 8, 4], tf.float32)])
    def up(x):
        return tf.nn.bias_add(tf.nn.conv2d_transpose(x, w, [1, 16, 16, 8], 2, "SAME"), np.arange(8, dtype=np.float32))

    model = flatbuffer_utils.convert_bytearray_to_object(bytearray(
        tf.lite.TFLiteConverter.from_concrete_functions([up.get_concrete_function()], up).convert()))
    (code,) = [c for c in model.operatorCodes if c.builtinCode == schema.BuiltinOperator.TRANSPOSE_CONV]
    code.builtinCode = code.deprecatedBuiltinCode = schema.BuiltinOperator.CUSTOM
    code.customCode = b"Convolution2DTransposeBias"
    for op in model.subgraphs[0].operators:
        if model.operatorCodes[op.opcodeIndex] is code:
            # The custom form reads (input, weights, bias) and keeps padding and strides as raw options.
            op.inputs = [op.inputs[2], op.inputs[1], op.inputs[3]]
            op.builtinOptionsType, op.builtinOptions = 0, None
            op.customOptions = list(np.array([1, 2, 2, 0], np.int32).tobytes())
    path = tmp_path / "up.tflite"
    path.write_bytes(flatbuffer_utils.convert_object_to_bytearray(model))
    vexo = api(check=False)
    assert vexo.load_tflite(str(path)) == 0
    assert vexo.build(do_quantization=False) == -1
    assert logs.errors == [f"The TFLite operator 'Convolution2DTransposeBias' of node 'Identity' in the TFLite file "
                           f"'{path}' could not be converted to ONNX, so the model cannot be built: replace it in the "
                           f"source model with operators the converter supports."]
