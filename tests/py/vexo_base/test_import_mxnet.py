"""The MXNet importer: a small network made and exported inside the MXNet interpreter, the
argument refusals in their order, the call of the converter layer, and the failures of a
missing interpreter and of a conversion."""
import os
import pickle
import re
import shutil
import sys
import types

import numpy as np
import onnx
import pytest

import mxnet_models
from onnx_models import make_model
from vexo.api.session import Session
from vexo.api.vexo_api import VEXO

LAYER = "vexo.base.convertor.mxnet2onnx"


@pytest.fixture(autouse=True)
def warm_mxnet(monkeypatch):
    """The MXNet interpreter with its imports done once for the tests here (the one fresh
    interpreter's conversion is tests/py/mxnet2onnx's)."""
    try:
        monkeypatch.setenv("VEXO_MXNET_PYTHON", mxnet_models.warm_python())
    except pytest.skip.Exception:
        pass  # the tests that need MXNet skip themselves


@pytest.fixture(scope="module")
def net(tmp_path_factory):
    """(symbol path, params path, x, MXNet's output for x)."""
    folder = tmp_path_factory.mktemp("mxnet_net")
    symbol, params = mxnet_models.make_net(folder, mxnet_models.warm_python())
    return symbol, params, np.load(folder / "x.npy"), np.load(folder / "y.npy")


def api_with(verbose=False):
    api = VEXO(verbose=verbose)
    assert api.config(target_platform="sx900") == 0
    return api


def raises(msg):
    return pytest.raises(ValueError, match=re.escape(msg))


def temp_files(api):
    return sorted(os.listdir(api.base.temp_dir.name))


def test_import_runs_as_mxnet_does(net, tmp_path, monkeypatch, logs):
    symbol, params, x, y = net
    monkeypatch.chdir(os.path.dirname(symbol))
    api = api_with()
    assert api.load_mxnet("model.json", "weights.params", [[1, 3, 8, 8]]) == 0
    base = api.base
    assert base.ori_model_path == "model.json"  # as passed, relative
    attrs = base.inputs_meta["attrs"]
    # The weights are constants, not inputs: one input, the symbol's "data".
    assert [(n, r["shape"]) for n, r in attrs.items() if not r["is_output"]] == [("data", [1, 3, 8, 8])]
    assert [r["shape"] for r in attrs.values() if r["is_output"]] == [[1, 5]]
    assert base.input_feed is None and base.ori_outputs is None
    (got,) = Session(base.ir).run({"data": x})
    np.testing.assert_allclose(got, y, rtol=1e-5, atol=1e-5)
    assert temp_files(api) == ["tmp.onnx"]


@pytest.mark.parametrize("given", [False, True], ids=["generated", "check-data"])
def test_check_mode_compares_with_mxnet(net, tmp_path, monkeypatch, logs, given):
    symbol, params, x, y = net
    monkeypatch.chdir(tmp_path)
    api = VEXO(verbose="debug")
    assert api.config(target_platform="sx900", **({"check_data": [x]} if given else {})) == 0
    assert api.load_mxnet(symbol, params, [(1, 3, 8, 8)]) == 0
    base = api.base
    assert list(base.input_feed) == ["data"]
    feed = base.input_feed["data"]
    assert feed.shape == (1, 3, 8, 8) and feed.dtype == np.float32
    assert isinstance(base.ori_outputs, list) and len(base.ori_outputs) == 1
    (want,) = base.ori_outputs
    assert want.shape == (1, 5)
    if given:  # the reference is MXNet's own run of the given files
        np.testing.assert_array_equal(feed, x)
        np.testing.assert_allclose(want, y, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(Session(base.ir).run(base.input_feed)[0], want, rtol=1e-5, atol=1e-5)
    # One output compared, labelled with the graph's output name, above the 0.9999 threshold
    # (below it the line would be a warning).
    (name, cosine), = logs.cosines("mxnet").items()
    assert name == Session(base.ir).get_outputs()[0].name and cosine > 0.9999
    assert not [w for w in logs.warnings if "cosine" in w]
    with open("check_ori_outputs.pkl", "rb") as f:
        np.testing.assert_array_equal(pickle.load(f)[0], want)
    assert not os.path.exists("check_qat_inf.pkl")
    # The arrays that crossed to MXNet's interpreter are gone again.
    assert temp_files(api) == ["tmp.onnx"]


def test_argument_refusals_in_order(tmp_path, logs):
    symbol, params = tmp_path / "m.json", tmp_path / "w.params"
    upper = tmp_path / "sub" / "m.JSON"
    upper.parent.mkdir()
    for p in (symbol, params, upper):
        p.write_text("{}")
    missing = str(tmp_path / "none.txt")
    cases = [
        ((missing, missing, None), f"Model file {missing} not exists!"),  # existence before the ending
        ((str(upper), missing, None), "The extension of 'm.JSON' is not '.json', please check if the model is correct!"),
        ((str(symbol), missing, None), f"Params file {missing} not exists!"),
        ((str(symbol), str(params), None), "input_size_list should not be empty."),
    ]
    api = api_with()
    for args, msg in cases:
        with raises(msg):
            api.load_mxnet(*args)
    assert api.base.ori_model_path is None and api.base.ir is None


@pytest.fixture
def fake_layer(monkeypatch):
    """A converter layer that records its calls and writes `fake_layer.model`."""
    calls = []

    def export_model(*args, **kwargs):
        calls.append((args, kwargs))
        onnx.save(layer.model, args[4])

    layer = types.SimpleNamespace(export_model=export_model, calls=calls, model=None)
    monkeypatch.setitem(sys.modules, LAYER, layer)
    return layer


def relu_model(shape):
    return make_model([onnx.helper.make_node("Relu", ["data"], ["y"])], [("data", shape)], [("y", shape)])


def test_the_converter_call(tmp_path, fake_layer, logs):
    symbol, params = tmp_path / "m.json", tmp_path / "w.bin"  # any parameter file name
    symbol.write_text("{}")
    params.write_text("")
    fake_layer.model = relu_model([2, 3])
    api = api_with()
    given = (2, 3)
    assert api.load_mxnet(str(symbol), str(params), [[1, 4], given, []]) == 0
    ((args, kwargs),) = fake_layer.calls
    assert kwargs == {} and args[:2] == (str(symbol), str(params))
    assert args[2] == [(1, 4), (2, 3), ()] and args[2][1] is given
    assert args[3] is np.float32 and args[4] == api.base.temp_dir.name + "/tmp.onnx"
    assert list(api.base.ir.inputs) == ["data"]
    # An empty list reaches the converter as it is; an entry that is no sequence does not.
    assert api.load_mxnet(str(symbol), str(params), []) == 0
    assert fake_layer.calls[1][0][2] == []
    with pytest.raises(ValueError, match="TypeError"):
        api.load_mxnet(str(symbol), str(params), [3])
    assert len(fake_layer.calls) == 2


def test_model_given_as_path_objects_goes_through_both_hybrid_steps(tmp_path, monkeypatch, fake_layer, logs):
    # Step 1's data file carries the model's path; a path object there fails step 2's load.
    from build_models import FakeCompiler, conv_bn_relu, write_dataset
    monkeypatch.chdir(tmp_path)
    symbol = tmp_path / "m.json"
    symbol.write_text("{}")
    fake_layer.model = conv_bn_relu()
    dataset, _ = write_dataset(str(tmp_path / "ds"))

    def configured():
        api = VEXO()
        assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
        return api

    api = configured()
    assert api.load_mxnet(symbol, symbol, [[1, 3, 8, 8]]) == 0
    assert api.base.ori_model_path == str(symbol)
    assert api.hybrid_quantization_step1(dataset) == 0
    fresh = configured()
    fresh.base._build_vexo = FakeCompiler(fresh.base)
    assert fresh.hybrid_quantization_step2("m.model", "m.data", "m.quantization.cfg") == 0


def test_check_mode_refuses_a_second_input(tmp_path, monkeypatch, fake_layer, logs):
    monkeypatch.chdir(tmp_path)
    symbol = tmp_path / "m.json"
    symbol.write_text("{}")
    fake_layer.model = make_model([onnx.helper.make_node("Add", ["a", "b"], ["y"])], [("a", [2]), ("b", [2])],
                                  [("y", [2])])
    api = api_with("debug")
    with raises("MXNet model currently only support single input model! "):
        api.load_mxnet(str(symbol), str(symbol), [[2], [2]])
    assert list(api.base.ir.inputs) == ["a", "b"] and "b" in api.base.inputs_meta["attrs"]
    assert api.base.input_feed is None and not os.path.exists("check_onnx_inputs.pkl")


def test_missing_interpreter_is_explained(tmp_path, monkeypatch, logs):
    symbol = tmp_path / "m.json"
    symbol.write_text("{}")
    monkeypatch.delitem(sys.modules, LAYER, raising=False)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    api = api_with()
    cases = [
        (None, "No MXNet interpreter found"),
        (str(tmp_path / "no-python"), f"VEXO_MXNET_PYTHON='{tmp_path / 'no-python'}' names no executable file"),
    ]
    for value, msg in cases:
        if value is None:
            monkeypatch.delenv("VEXO_MXNET_PYTHON", raising=False)
        else:
            monkeypatch.setenv("VEXO_MXNET_PYTHON", value)
        with pytest.raises(ValueError) as err:
            api.load_mxnet(str(symbol), str(symbol), [[1]])
        assert msg in str(err.value) and "scripts/install-deps" in str(err.value)
        assert temp_files(api) == []


def test_failing_conversion_leaves_no_file(net, tmp_path, logs):
    symbol, _, _, _ = net
    junk = tmp_path / "junk.params"
    junk.write_bytes(b"not parameters")
    api = api_with()
    with pytest.raises(ValueError, match="(?s)to ONNX failed .*Invalid NDArray file format"):
        api.load_mxnet(symbol, str(junk), [[1, 3, 8, 8]])
    assert temp_files(api) == [] and api.base.ori_model_path == symbol and api.base.ir is None
