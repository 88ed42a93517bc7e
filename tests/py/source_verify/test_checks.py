"""The framework checks: the ONNX check on small models, the PyTorch check on a scripted CNN
and on stand-in models for the output forms, the Darknet check against OpenCV's run of a
small network, and the importers with check mode on."""
import os
import pickle
import re
import sys
import types

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import make_model, run_ort
from vexo.api.session import Session
from vexo.api.vexo_api import VEXO

torch = pytest.importorskip("torch")

pytestmark = [pytest.mark.filterwarnings("ignore:.*deprecated:DeprecationWarning"),
              pytest.mark.filterwarnings("ignore:You are using the legacy TorchScript-based ONNX export"),
              pytest.mark.filterwarnings("ignore:The feature will be removed"),
              pytest.mark.filterwarnings("ignore:no signature found"),
              pytest.mark.filterwarnings("ignore:torch.quantize_per_tensor.*deprecated")]


def load(name):
    with open(name, "rb") as f:
        return pickle.load(f)


def imported(model, tmp_path, verbose=False):
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path)
    api = VEXO(verbose=verbose)
    assert api.config(target_platform="sx900") == 0
    assert api.load_onnx(path) == 0
    return api.base


def sub_model():
    # y = a - b with b broadcast, so swapping the inputs shows.
    return make_model([helper.make_node("Sub", ["a", "b"], ["y"])], [("a", [2, 3]), ("b", [1, 3])], [("y", [2, 3])])


def test_onnx_check_follows_the_metadata_order(sv, workdir, logs):
    base = imported(sub_model(), workdir)
    attrs = base.inputs_meta["attrs"]
    meta = {"attrs": {"y": attrs["y"], "b": attrs["b"], "a": attrs["a"]}}
    with open("check_qat_inf.pkl", "wb") as f:
        pickle.dump("old", f)
    onnx_inputs, outputs, ori_inputs = sv.onnx_check(base.ir, inputs_meta=meta)
    assert list(onnx_inputs) == ["b", "a"] and list(ori_inputs) == ["b", "a"]
    for name, shape in [("a", (2, 3)), ("b", (1, 3))]:
        np.testing.assert_array_equal(onnx_inputs[name], sv.create_random_data(attrs[name])[0])
        assert onnx_inputs[name].shape == shape
    (want,) = run_ort(sub_model(), onnx_inputs)
    assert isinstance(outputs, list) and len(outputs) == 1
    np.testing.assert_allclose(outputs[0], want, rtol=1e-6)
    assert list(load("check_onnx_inputs.pkl")) == ["b", "a"]
    np.testing.assert_array_equal(load("check_ori_outputs.pkl")[0], outputs[0])
    assert list(load("check_ori_inputs.pkl")) == ["b", "a"]
    assert load("check_qat_inf.pkl") == "old"


def test_onnx_check_of_a_model_without_inputs(sv, workdir):
    const = helper.make_node("Constant", [], ["y"], value=helper.make_tensor("c", TensorProto.FLOAT, [2], [1, 2]))
    model = make_model([const], [], [("y", [2])])
    base = imported(model, workdir)
    onnx_inputs, outputs, ori_inputs = sv.onnx_check(base.ir, {"attrs": {"y": {"is_output": True}}})
    assert onnx_inputs == {} and ori_inputs == {}
    np.testing.assert_array_equal(outputs[0], [1, 2])
    assert not os.path.exists("check_ori_inputs.pkl") and load("check_onnx_inputs.pkl") == {}


def test_onnx_check_failure_writes_nothing(sv, workdir):
    base = imported(sub_model(), workdir)
    meta = {"attrs": {"a": dict(base.inputs_meta["attrs"]["a"], dtype="float16")}}
    with pytest.raises(ValueError, match="Not support input data type 'float16'!"):
        sv.onnx_check(base.ir, meta)
    assert not [f for f in os.listdir() if f.endswith(".pkl")]


# ---------------------------------------------------------------- PyTorch

SHAPE = [1, 3, 8, 8]


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(3, 4, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(4, 2, 3, stride=2)

    def forward(self, x):
        y = torch.relu(self.conv1(x))
        return self.conv2(torch.nn.functional.max_pool2d(y, 2) + 0.5)


@pytest.fixture
def converter(monkeypatch):
    """Where the torch converter is not there yet, one that fails, so the importer takes the
    framework's own exporter."""
    try:
        import vexo.base.convertor.torch2onnx.pytorch  # noqa: F401
        return
    except ImportError:
        pass
    mod = types.ModuleType("vexo.base.convertor.torch2onnx.pytorch")

    def from_pytorch(model, input_infos, opset=None):
        raise RuntimeError("no converter")

    mod.from_pytorch = from_pytorch
    mod.is_quantized_model = lambda model: False
    pkg = types.ModuleType("vexo.base.convertor.torch2onnx")
    pkg.pytorch = mod
    monkeypatch.setitem(sys.modules, "vexo.base.convertor.torch2onnx", pkg)
    monkeypatch.setitem(sys.modules, "vexo.base.convertor.torch2onnx.pytorch", mod)


@pytest.fixture(scope="module")
def scripted(tmp_path_factory):
    torch.manual_seed(0)
    path = str(tmp_path_factory.mktemp("torch") / "net.pt")
    torch.jit.trace(Net().eval(), torch.rand(*SHAPE)).save(path)
    return path


def cosines(logs):
    return [t for _, t in logs if "cosine = " in t]


def test_torch_check_of_a_scripted_cnn(sv, workdir, scripted, converter, logs):
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_pytorch(scripted, [SHAPE]) == 0
    base = api.base
    model = torch.jit.load(scripted)
    onnx_inputs, outs, ori_inputs, flag = sv.torch_check(base.ir, model, base.inputs_meta, {"q": 1})
    assert flag is True
    (name,) = onnx_inputs
    want = model(torch.from_numpy(onnx_inputs[name])).detach().numpy()
    np.testing.assert_allclose(outs[0], want, rtol=1e-5, atol=1e-6)
    graph = sv.Session(base.ir).run(onnx_inputs)[0].ravel()
    cos = float(np.dot(graph, want.ravel()) / np.linalg.norm(graph) / np.linalg.norm(want))
    assert cos > 0.99999
    assert any(f'"{sv.Session(base.ir).get_outputs()[0].name}": cosine = ' in t for t in cosines(logs))
    assert load("check_qat_inf.pkl") == {"q": 1}
    np.testing.assert_array_equal(load("check_ori_outputs.pkl")[0], outs[0])


class FakeSession:
    """Stands in for the reference engine: fixed outputs, and the feed it was given."""
    outs, feeds = [], []

    def __init__(self, ir):
        self.ir = ir

    def run(self, feed):
        FakeSession.feeds.append({k: v.copy() for k, v in feed.items()})
        return FakeSession.outs

    def get_outputs(self):
        return [types.SimpleNamespace(name=f"o{j}") for j in range(len(FakeSession.outs))]


class FakeModule:
    def __init__(self, forward):
        self.forward, self.evals = forward, 0

    def eval(self):
        self.evals += 1
        return self


@pytest.fixture
def fake_session(sv, monkeypatch):
    monkeypatch.setattr(sv, "Session", FakeSession)
    FakeSession.feeds = []
    return FakeSession


def meta(*entries):
    out = {}
    for name, shape, dtype in entries:
        out[name] = ({"is_output": True} if dtype is None
                     else {"is_output": False, "shape": shape, "dtype": dtype, "layout": "nchw",
                           "mean": [0], "std": [1], "range": [0, 5]})
    return {"attrs": out}


def quint8_one():
    return torch.quantize_per_tensor(torch.tensor([1.0, 2.0]), 0.5, 10, torch.quint8)


@pytest.mark.parametrize("result, graph, want", [
    (lambda x, n: torch.ones(2, requires_grad=True) * 2, [np.full(2, 2.0, np.float32)],
     [np.full(2, 2.0, np.float32)]),
    (lambda x, n: ((x, n), x + 1), [None, None, None], None),  # nested: three outputs in order
    (lambda x, n: torch.tensor([[1 + 2j, 3 - 1j, 0j, 1j]], dtype=torch.complex64), [np.zeros((2, 1, 4), np.float32)],
     [np.array([[[1, 3, 0, 0]], [[2, -1, 0, 1]]], np.float32)]),
    (lambda x, n: quint8_one(), [np.array([12, 14], np.uint8)], [np.array([12, 14], np.uint8)]),
    (lambda x, n: x > 0, [None], None),
])
def test_torch_output_forms(sv, workdir, fake_session, logs, result, graph, want):
    fake_session.outs = graph
    model = FakeModule(result)
    onnx_inputs, outs, ori_inputs, flag = sv.torch_check(None, model, meta(("x", [3], "float32"),
                                                                             ("y", None, None),
                                                                             ("n", [2], "int32")), {})
    assert model.evals == 1 and list(onnx_inputs) == ["x", "n"] and list(ori_inputs) == ["x", "n"]
    if want is None:
        flat = result(torch.from_numpy(onnx_inputs["x"]), torch.from_numpy(onnx_inputs["n"]))
        flat = [flat] if isinstance(flat, torch.Tensor) else [flat[0][0], flat[0][1], flat[1]]
        want = [t.detach().numpy() for t in flat]
    assert len(outs) == len(want)
    for got, w in zip(outs, want):
        assert got.dtype == w.dtype
        np.testing.assert_array_equal(got, w)
    assert flag is True
    if graph[0] is not None and want[0].dtype == np.uint8:
        # Compared in the float domain through the source tensor's scale and zero point.
        assert any('"o0": cosine = 1.0' in t and "cosine_f = 1.0" in t for t in cosines(logs))


def test_torch_inputs_reach_forward_in_order_and_stay_unchanged(sv, workdir, fake_session):
    seen = []

    def forward(*args):
        seen.append([(a.dtype, tuple(a.shape)) for a in args])
        for a in args:
            a.add_(7)
        return args[0]

    fake_session.outs = [np.zeros(4, np.int64)]
    onnx_inputs, outs, _, _ = sv.torch_check(None, FakeModule(forward), meta(("b", [4], "int64"),
                                                                             ("a", [2, 2], "uint8")), {})
    assert seen == [[(torch.int64, (4,)), (torch.uint8, (2, 2))]]
    fresh = sv.create_random_data(meta(("b", [4], "int64"))["attrs"]["b"])[0]
    np.testing.assert_array_equal(onnx_inputs["b"], fresh)
    np.testing.assert_array_equal(fake_session.feeds[0]["b"], fresh)
    np.testing.assert_array_equal(outs[0], fresh + 7)


def test_torch_nan_in_the_graph_fails_the_flag_but_saves(sv, workdir, fake_session, logs):
    fake_session.outs = [np.array([np.nan, 1], np.float32)]
    _, outs, _, flag = sv.torch_check(None, FakeModule(lambda x: torch.ones(2)), meta(("x", [2], "float32")), {})
    assert flag is False
    np.testing.assert_array_equal(load("check_ori_outputs.pkl")[0], outs[0])


def test_torch_more_outputs_than_the_graph_fails_before_saving(sv, workdir, fake_session):
    fake_session.outs = [np.zeros(2, np.float32)]
    with pytest.raises(IndexError):
        sv.torch_check(None, FakeModule(lambda x: (x, x)), meta(("x", [2], "float32")), {})
    assert not os.path.exists("check_onnx_inputs.pkl")


def test_torch_fewer_outputs_compare_the_first(sv, workdir, fake_session, logs):
    fake_session.outs = [np.ones(2, np.float32), np.zeros(3, np.float32)]
    *_, flag = sv.torch_check(None, FakeModule(lambda x: torch.ones(2)), meta(("x", [2], "float32")), {})
    assert flag is True and [t.split('"')[1] for t in cosines(logs)] == ["o0"]


def test_pytorch_import_with_check_on(workdir, scripted, converter, logs):
    api = VEXO(verbose="debug")
    assert api.config(target_platform="sx900") == 0
    assert api.load_pytorch(scripted, [SHAPE]) == 0
    base = api.base
    assert base.check is True and base.ir.check is not False
    (name,) = base.input_feed
    assert base.input_feed[name].shape == tuple(SHAPE) and list(base.ori_inputs) == [name]
    want = torch.jit.load(scripted)(torch.from_numpy(base.input_feed[name])).detach().numpy()
    np.testing.assert_allclose(base.ori_outputs[0], want, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(base.ori_outputs[0], Session(base.ir).run(base.input_feed)[0], rtol=1e-4, atol=1e-5)
    assert os.path.exists("check_onnx_inputs.pkl")


def test_pytorch_import_with_a_failed_comparison_turns_checking_off(workdir, scripted, converter, logs, monkeypatch,
                                                                   sv):
    class NanSession(FakeSession):
        def run(self, feed):
            return [np.full((1, 2, 3, 3), np.nan, np.float32)]

        def get_outputs(self):
            return [types.SimpleNamespace(name="o0")]

    monkeypatch.setattr(sv, "Session", NanSession)
    api = VEXO(verbose="debug")
    assert api.config(target_platform="sx900") == 0
    assert api.load_pytorch(scripted, [SHAPE]) == 0
    assert api.base.check is False and api.base.ir.check is False
    assert api.base.ori_outputs is not None


def test_onnx_import_with_check_on(workdir, logs):
    base = imported(sub_model(), workdir, verbose="debug")
    assert list(base.input_feed) == ["a", "b"] and list(base.ori_inputs) == ["a", "b"]
    np.testing.assert_allclose(base.ori_outputs[0], run_ort(sub_model(), base.input_feed)[0], rtol=1e-6)
    assert sorted(f for f in os.listdir() if f.endswith(".pkl")) == [
        "check_onnx_inputs.pkl", "check_ori_inputs.pkl", "check_ori_outputs.pkl"]
    base = imported(sub_model(), workdir)
    assert base.input_feed is None and base.ori_outputs is None


# ---------------------------------------------------------------- Darknet

YOLO = "[yolo]\nmask=0\nanchors=10,14, 23,27\nclasses=1\nnum=2\n"
# Two detection heads: the first on a linear conv, the second on a conv with an activation
# behind a route and a maxpool, so each compared output is the layer that feeds its head.
DARKNET_CFG = f"""[net]
width=8
height=8
channels=3

[convolutional]
batch_normalize=1
filters=4
size=3
pad=1
activation=leaky

[convolutional]
filters=6
size=1
activation=linear

{YOLO}
[route]
layers=-3

[maxpool]
size=2
stride=2

[convolutional]
filters=6
size=1
activation=logistic

{YOLO}"""


@pytest.fixture
def darknet(workdir):
    """The cfg and weights paths of DARKNET_CFG with random weights."""
    rng = np.random.default_rng(0)
    normal = lambda n: rng.standard_normal(n).astype(np.float32)
    bn_conv = [normal(4), rng.uniform(0.5, 1.5, 4), normal(4), rng.uniform(0.5, 2, 4), normal(4 * 3 * 9)]
    params = bn_conv + [normal(6), normal(6 * 4), normal(6), normal(6 * 4)]
    cfg, weights = workdir / "n.cfg", workdir / "n.weights"
    cfg.write_text(DARKNET_CFG)
    weights.write_bytes(np.array([0, 2, 0], np.int32).tobytes() + np.zeros(1, np.int64).tobytes()
                        + b"".join(np.asarray(p, np.float32).tobytes() for p in params))
    return str(cfg), str(weights)


def converted(cfg, weights):
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_darknet(cfg, weights) == 0
    return api.base


def test_darknet_import_with_check_on(workdir, darknet, logs):
    api = VEXO(verbose="debug")
    assert api.config(target_platform="sx900") == 0
    assert api.load_darknet(*darknet) == 0
    base = api.base
    (name,) = base.input_feed
    assert base.input_feed[name].shape == (1, 3, 8, 8)
    outs = base.ori_outputs
    assert isinstance(outs, tuple) and [(o.shape, o.dtype) for o in outs] == [((1, 6, 8, 8), np.float32),
                                                                             ((1, 6, 4, 4), np.float32)]
    for got, want in zip(outs, Session(base.ir).run(base.input_feed)):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)
    # The comparison, labelled with the graph's output names, finds OpenCV's run and ours alike.
    lines = cosines(logs)
    assert [t.split('"')[1] for t in lines] == [o.name for o in Session(base.ir).get_outputs()]
    assert all(float(t.split("cosine = ")[1].split(",")[0]) > 1 - 1e-9 for t in lines)
    saved = load("check_ori_outputs.pkl")
    assert isinstance(saved, tuple)
    np.testing.assert_array_equal(saved[1], outs[1])
    assert list(load("check_onnx_inputs.pkl")) == [name]


def test_darknet_inputs_merge_by_cut_name_and_the_last_set_stands(sv, darknet, fake_session):
    fake_session.outs = [np.zeros((1, 6, 8, 8), np.float32), np.zeros((1, 6, 4, 4), np.float32)]
    pic = dict(mean=[127.5] * 3, std=[128] * 3)
    m = {"attrs": {}}
    inputs = [("data_0", dict(mean=[0], std=[1])), ("out", None), ("img", pic), ("data_1", dict(mean=[0], std=[2]))]
    for name, norm in inputs:
        m["attrs"][name] = ({"is_output": True} if norm is None else
                            {"is_output": False, "shape": [1, 3, 8, 8], "dtype": "float32", "layout": "nchw",
                             "range": [0, 1], **norm})
    onnx_inputs, outs = sv.darknet_check(None, *darknet, m)
    assert list(onnx_inputs) == ["data_0", "img", "data_1"]
    # "data_1" replaces "data_0" under "data", which is set before "img": img's run is returned.
    graph = Session(converted(*darknet).ir)
    (name,) = [i.name for i in graph.get_inputs()]
    runs = [graph.run({name: onnx_inputs[k]}) for k in ("img", "data_1")]
    for got, want, other in zip(outs, *runs):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)
        assert not np.allclose(got, other, atol=1e-3)
    assert list(load("check_ori_inputs.pkl")) == ["data_0", "img", "data_1"]


def record8(shape=(1, 3, 8, 8), dtype="float32"):
    return {"attrs": {"x": {"is_output": False, "shape": list(shape), "dtype": dtype, "layout": "nchw",
                            "mean": [0], "std": [1], "range": [0, 5]}}}


@pytest.mark.parametrize("paths, inputs_meta, msg", [
    (("none.cfg", None), record8(), "Failed to open NetParameter file: none.cfg"),
    ((None, "none.weights"), record8(), "Failed to parse NetParameter file: none.weights"),
    ((None, None), record8((1, 2, 8, 8)), "Number of input channels should be multiple of 3 but got 2"),
    ((None, None), record8(dtype="int64"), "OpenCV's dnn module takes no input of element type int64"),
    # Every record an output: no input is set, and OpenCV refuses to run.
    ((None, None), {"attrs": {"o": {"is_output": True}}}, "!layers[0].outputBlobs.empty()"),
])
def test_darknet_check_failures_propagate_and_save_nothing(sv, darknet, fake_session, paths, inputs_meta, msg):
    fake_session.outs = [np.zeros(1, np.float32)]
    cfg, weights = (p or d for p, d in zip(paths, darknet))
    with pytest.raises(ValueError, match=re.escape(msg)):
        sv.darknet_check(None, cfg, weights, inputs_meta)
    assert not [f for f in os.listdir() if f.endswith(".pkl")]


def test_darknet_check_names_outputs_it_cannot_pair(sv, workdir):
    # A layer after the last [yolo] is an output of OpenCV's run, not of the converted graph:
    # pairing by position would compare the wrong arrays, or run past the graph's outputs.
    rng = np.random.default_rng(0)
    cfg, weights = workdir / "n.cfg", workdir / "n.weights"
    cfg.write_text(f"[net]\nwidth=8\nheight=8\nchannels=3\n\n[convolutional]\nfilters=6\nsize=1\n"
                   f"activation=linear\n\n{YOLO}\n[route]\nlayers=-2\n\n[convolutional]\nfilters=4\nsize=1\n"
                   f"activation=leaky\n")
    params = [rng.standard_normal(n).astype(np.float32) for n in (6, 6 * 3, 4, 4 * 6)]
    weights.write_bytes(np.array([0, 2, 0], np.int32).tobytes() + np.zeros(1, np.int64).tobytes()
                        + b"".join(p.tobytes() for p in params))
    base = converted(str(cfg), str(weights))
    with pytest.raises(ValueError, match=re.escape("OpenCV's run of the network gives 2 outputs ['conv_0', "
                                                   "'leaky_4'] where the converted graph gives 1 "
                                                   "['001_convolutional']")):
        sv.darknet_check(base.ir, str(cfg), str(weights), base.inputs_meta)
    assert not [f for f in os.listdir() if f.endswith(".pkl")]
