"""Rank-0 graph inputs and graph inputs that are also graph outputs on every road: the import
with and without check mode, the build and the simulator, export and load of the
intermediate file, the session and the layout editor. onnxruntime on the source model is
the reference; a build is quantised, so its outputs are held to a quantisation step."""
import os

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import helper

from vexo.api.model_net import IRGraph
from vexo.api.session import Session
from vexo.api.vexo_api import VEXO
from vexo.utils import _io_remap as remap

X = [1, 3, 4, 4]
PASSED_THROUGH = ("The graph output 'x' is no node's result (a constant or a graph input), it is left out of the "
                  "model!")


def model(kind):
    vi = helper.make_tensor_value_info
    if kind == "scalar beside a tensor":
        nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Mul", ["r", "s"], ["y"], name="mul")]
        ins, outs = [vi("x", 1, X), vi("s", 1, [])], [vi("y", 1, X)]
    elif kind == "scalar alone":
        nodes = [helper.make_node("Mul", ["s", "s"], ["y"], name="square")]
        ins, outs = [vi("s", 1, [])], [vi("y", 1, [])]
    else:  # "input passed through"
        nodes = [helper.make_node("Relu", ["x"], ["y"], name="relu")]
        ins, outs = [vi("x", 1, X)], [vi("y", 1, X), vi("x", 1, X)]
    return helper.make_model(helper.make_graph(nodes, "g", ins, outs), opset_imports=[helper.make_opsetid("", 13)])


KINDS = ["scalar beside a tensor", "scalar alone", "input passed through"]


@pytest.fixture
def road(tmp_path, monkeypatch, request):
    """The model saved with a calibration list of three samples; the samples and onnxruntime's
    outputs on the first."""
    monkeypatch.chdir(tmp_path)
    m = model(request.param)
    onnx.save(m, "m.onnx")
    rng = np.random.default_rng(0)
    names = [i.name for i in m.graph.input]
    samples = []
    for k in range(3):
        samples.append({n: rng.uniform(0.5, 2, X if n == "x" else []).astype(np.float32) for n in names})
        for n in names:
            np.save(f"{n}{k}.npy", samples[-1][n])
    with open("list.txt", "w") as f:
        f.write("".join(" ".join(f"{n}{k}.npy" for n in names) + "\n" for k in range(3)))
    want = ort.InferenceSession("m.onnx", providers=["CPUExecutionProvider"]).run(None, samples[0])
    return request.param, m, samples, want


def loaded(kind, verbose=False):
    api = VEXO(verbose=verbose)
    norm = {"mean_values": [[0, 0, 0]], "std_values": [[1, 1, 1]]} if "x" in [i.name for i in model(kind).graph.input] \
        else {"mean_values": [[0]], "std_values": [[1]]}
    assert api.config(target_platform="sx900", **norm) == 0
    assert api.load_onnx("m.onnx") == 0
    return api


def simulated(api, kind, samples):
    names = [i.name for i in model(kind).graph.input]
    return api.inference([samples[0][n] for n in names], data_format=["nchw"] * len(names))


def near(got, want):
    assert len(got) == 1 and np.shape(got[0]) == np.shape(want[0])
    step = float(np.abs(want[0]).max()) / 64
    np.testing.assert_allclose(np.ravel(got[0]), np.ravel(want[0]), atol=step)


@pytest.mark.parametrize("road", KINDS, indirect=True)
@pytest.mark.parametrize("verbose", [False, "debug"], ids=["plain", "check-mode"])
def test_import_keeps_the_interface_or_names_what_it_leaves_out(road, logs, verbose):
    kind, m, _, _ = road
    api = loaded(kind, verbose)
    assert api.base.ir.outputs == ["y"]
    assert (PASSED_THROUGH in logs.warnings) is (kind == "input passed through")
    assert list(api.base.ir.inputs) == [i.name for i in m.graph.input]


@pytest.mark.parametrize("road", KINDS, indirect=True)
def test_build_simulate_export_and_load(road, logs):
    kind, _, samples, want = road
    api = loaded(kind)
    assert api.build(do_quantization=True, dataset="list.txt") == 0
    assert api.init_runtime() == 0
    near(simulated(api, kind, samples), want)
    assert api.export_vexo("m.vexoir") == 0
    again = VEXO()
    assert again.load_vexo("m.vexoir") == 0 and again.init_runtime() == 0
    near(simulated(again, kind, samples), want)


@pytest.mark.parametrize("road", KINDS, indirect=True)
def test_the_session_gives_every_output(road):
    _, m, samples, want = road
    got = Session(IRGraph(m)).run(samples[0])
    assert len(got) == len(want)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("road", KINDS, indirect=True)
def test_the_layout_editor(road, logs):
    kind, _, samples, want = road
    if kind == "input passed through":
        with pytest.raises(ValueError, match="Tensor 'x' is both a graph input and a graph output"):
            remap.onnx_edit("m.onnx", "e.onnx", {"x": "a,b,c,d->a,c,d,b"}, dataset="list.txt")
        assert not os.path.exists("e.onnx") and not os.path.exists("dataset_for_e.txt")
        return
    transforms = {"x": "a,b,c,d->a,c,d,b"} if kind == "scalar beside a tensor" else {"s": "->"}
    assert remap.onnx_edit("m.onnx", "e.onnx", transforms, dataset="list.txt") == 0
    onnx.checker.check_model(onnx.load("e.onnx"), full_check=True)
    first = open("dataset_for_e.txt").read().splitlines()[0].split(" ")
    feeds = {i.name: np.load(p) for i, p in zip(onnx.load("e.onnx").graph.input, first)}
    assert feeds["s"].shape == ()
    got = ort.InferenceSession("e.onnx", providers=["CPUExecutionProvider"]).run(None, feeds)
    np.testing.assert_allclose(got[0], want[0], rtol=1e-6)
