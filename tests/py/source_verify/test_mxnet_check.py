"""The MXNet check on stand-ins for the reference engine and for MXNet's run: what MXNet is
fed, what is compared and returned, the single-input rule, and MXNet missing."""
import os
import pickle
import sys
import types

import numpy as np
import pytest

import log_records

LAYER = "vexo.base.convertor.mxnet2onnx"


class FakeSession:
    outs, feeds = [], []

    def __init__(self, ir):
        pass

    def run(self, feed):
        FakeSession.feeds.append({k: v.copy() for k, v in feed.items()})
        return FakeSession.outs

    def get_outputs(self):
        return [types.SimpleNamespace(name=f"o{j}") for j in range(len(FakeSession.outs))]


@pytest.fixture
def records():
    yield from log_records.capture()


@pytest.fixture
def fake_session(sv, monkeypatch):
    monkeypatch.setattr(sv, "Session", FakeSession)
    FakeSession.feeds = []
    return FakeSession


@pytest.fixture
def fake_mxnet(monkeypatch):
    """MXNet's run, recording what it was given and answering `fake_mxnet.out`."""
    calls = []

    def run_symbol_block(symbol, params, data, work_dir=None):
        calls.append((symbol, params, data, work_dir))
        return layer.out

    layer = types.SimpleNamespace(run_symbol_block=run_symbol_block, calls=calls, out=None)
    monkeypatch.setitem(sys.modules, LAYER, layer)
    return layer


def record(shape):
    return {"is_output": False, "shape": shape, "dtype": "float32", "layout": "nchw", "mean": [0], "std": [1],
            "range": [0, 1]}


def load(name):
    with open(name, "rb") as f:
        return pickle.load(f)


def test_mxnet_gets_the_fed_array_and_only_the_first_output_is_compared(sv, workdir, fake_session, fake_mxnet, records):
    nan = np.full((2, 3), np.nan, np.float32)
    fake_session.outs = [nan, np.zeros(4, np.float32)]
    fake_mxnet.out = np.ones((2, 3), np.float32)
    meta = {"attrs": {"y": {"is_output": True}, "img": record([2, 3]), "z": {"is_output": True}}}
    onnx_inputs, outs = sv.mxnet_check("ir", "m.json", "w.params", meta, work_dir="/some/dir")
    assert list(onnx_inputs) == ["img"] and outs == [fake_mxnet.out]
    ((symbol, params, data, work_dir),) = fake_mxnet.calls
    assert (symbol, params, work_dir) == ("m.json", "w.params", "/some/dir")
    assert data is onnx_inputs["img"]
    np.testing.assert_array_equal(fake_session.feeds[0]["img"], data)
    np.testing.assert_array_equal(data, sv.create_random_data(meta["attrs"]["img"])[0])
    # The converted output's NaN, absent from MXNet's, is reported; the check still returns.
    assert any("NAN should not be in 0th output" in w for w in records.warnings)
    assert load("check_ori_outputs.pkl")[0].shape == (2, 3)
    assert list(load("check_ori_inputs.pkl")) == ["img"] and not os.path.exists("check_qat_inf.pkl")


def test_a_second_input_stops_the_check(sv, workdir, fake_session, fake_mxnet, records):
    meta = {"attrs": {"a": record([2]), "b": record([2])}}
    with pytest.raises(ValueError, match="^MXNet model currently only support single input model! $"):
        sv.mxnet_check("ir", "m.json", "w.params", meta)
    assert records.errors[0] == "MXNet model currently only support single input model! "
    assert fake_session.feeds == [] and fake_mxnet.calls == [] and not os.path.exists("check_onnx_inputs.pkl")


def test_missing_mxnet_fails_after_the_graph_ran(sv, workdir, fake_session, monkeypatch, tmp_path, records):
    fake_session.outs = [np.zeros(2, np.float32)]
    monkeypatch.delitem(sys.modules, LAYER, raising=False)
    monkeypatch.setenv("VEXO_MXNET_PYTHON", str(tmp_path / "no-python"))
    with pytest.raises(ImportError, match="VEXO_MXNET_PYTHON"):
        sv.mxnet_check("ir", "m.json", "w.params", {"attrs": {"x": record([2])}})
    assert len(fake_session.feeds) == 1
