"""The Caffe check's engines and skips, with a stand-in graph run and, for the platform's
own Caffe build (not on this machine), a stand-in `caffe` module."""
import sys
import types

import numpy as np
import pytest


class Out:
    def __init__(self, name):
        self.name = name


class FakeSession:
    names = ["prob"]

    def __init__(self, ir):
        self.outs = [np.full((1, 2), i, np.float32) for i in range(len(self.names))]

    def run(self, feed):
        self.feed = feed
        return self.outs

    def get_outputs(self):
        return [Out(n) for n in self.names]


META = {"attrs": {"data": {"is_output": False, "shape": [1, 2], "dtype": "float32", "layout": "nchw",
                           "mean": [0], "std": [1], "range": [0, 1]},
                  "prob": {"is_output": True}}}


@pytest.fixture
def sv(monkeypatch, workdir):
    import vexo.api.source_verify as mod
    monkeypatch.setattr(mod, "Session", FakeSession)
    return mod


@pytest.mark.parametrize("prototxt, model", [("n.prototxt", None), ("n.prototxt", ""), (None, "n.caffemodel")])
def test_without_both_paths_the_graphs_outputs_are_the_reference(sv, logs, prototxt, model):
    inputs, outs = sv.caffe_check(None, prototxt, model, META, True, True)
    assert list(inputs) == ["data"] and inputs["data"].shape == (1, 2)
    assert outs[0].tolist() == [[0.0, 0.0]]
    assert not logs.warnings and "" not in logs.debugs and logs.debugs == ["caffe check ..."]


@pytest.mark.parametrize("use_qz, qz, cv, warning", [
    (True, False, True, "Some Ops not supported by toolkit-caffe, disable caffe check!"),
    (False, True, False, "Some Ops not supported by opencv-caffe, disable caffe check!"),
])
def test_an_engine_that_cannot_run_the_network_is_skipped(sv, logs, monkeypatch, use_qz, qz, cv, warning):
    monkeypatch.setattr(sv, "USE_QZ_CAFFE", use_qz)
    inputs, outs = sv.caffe_check(None, "n.prototxt", "n.caffemodel", META, qz, cv)
    assert logs.warnings == [warning] and logs.debugs == ["caffe check ...", ""]
    assert outs[0].tolist() == [[0.0, 0.0]]


def test_the_platform_build_reads_blobs_by_output_name_cut_at_the_first_hash(sv, logs, monkeypatch):
    monkeypatch.setattr(sv, "USE_QZ_CAFFE", True)
    monkeypatch.setattr(FakeSession, "names", ["conv#1#2", "prob"])
    made = []

    class Blob:
        def __init__(self, shape):
            self.data = np.zeros(shape, np.float32)

    class Net:
        def __init__(self, prototxt, model, phase):
            made.append((prototxt, model, phase))
            self.blobs = {"data": Blob((1, 2)), "conv": Blob((1, 2)), "prob": Blob((1, 2))}

        def forward(self):
            self.blobs["conv"].data[...] = self.blobs["data"].data + 1
            self.blobs["prob"].data[...] = 7

    caffe = types.SimpleNamespace(Net=Net, TEST="test", set_mode_cpu=lambda: None)
    monkeypatch.setitem(sys.modules, "caffe", caffe)
    monkeypatch.setattr(sys, "path", list(sys.path))
    for _ in range(2):
        inputs, outs = sv.caffe_check(None, "n.prototxt", "n.caffemodel", META, True, False)
    assert made == [("n.prototxt", "n.caffemodel", "test")] * 2
    assert sys.path[:2] == [sv.caffe_root + "python"] * 2
    np.testing.assert_array_equal(outs[0], inputs["data"] + 1)
    assert outs[1].tolist() == [[7.0, 7.0]]
    # The comparison is labelled with the graph's full output names.
    assert "prob" in logs.cosines("caffe")
    assert '"conv#1#2"' in "\n".join(logs.debugs + logs.warnings)
