"""The torch converter layer: float and quantised TorchScript modules to ONNX, alone and
under the PyTorch importer, checked against the module's own outputs."""
import os
import tempfile

import numpy as np
import onnx
import pytest

from onnx_models import run_ort, texts

torch = pytest.importorskip("torch")
tq = pytest.importorskip("torch.ao.quantization")

from vexo.base.convertor.torch2onnx import pytorch as t2o  # noqa: E402

# The framework announces the TorchScript tools' retirement on every use.
pytestmark = [pytest.mark.filterwarnings("ignore:.*deprecated:DeprecationWarning"),
              pytest.mark.filterwarnings("ignore:.*torch.ao.quantization:DeprecationWarning"),
              pytest.mark.filterwarnings("ignore:The feature will be removed"),
              pytest.mark.filterwarnings("ignore:torch.quantize_per_tensor.*are deprecated"),
              pytest.mark.filterwarnings("ignore:no signature found"),
              pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning")]

SHAPE = [1, 3, 12, 12]


class SmallCNN(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 6, 3, padding=1)
        self.bn = torch.nn.BatchNorm2d(6)
        self.fc = torch.nn.Linear(6 * 3 * 3, 5)

    def forward(self, x):
        y = torch.nn.functional.max_pool2d(torch.relu(self.bn(self.conv(x))), 2)
        y = torch.nn.functional.adaptive_avg_pool2d(y, 3)
        return self.fc(torch.flatten(y, 1))


class TwoInputs(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.a = torch.nn.Linear(4, 3)
        self.b = torch.nn.Linear(2, 3)

    def forward(self, x, z):
        return torch.sigmoid(self.a(x)) * self.b(z), self.a(x) - 1


class QuantNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.q, self.dq = tq.QuantStub(), tq.DeQuantStub()
        self.conv, self.relu = torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU()

    def forward(self, x):
        return self.dq(self.relu(self.conv(self.q(x))))


def small_cnn():
    torch.manual_seed(0)
    net = SmallCNN()
    # Running statistics away from the identity, so a mishandled BatchNorm shows.
    net.bn.running_mean.uniform_(-0.5, 0.5)
    net.bn.running_var.uniform_(0.5, 2.0)
    return net.eval()


def saved(module, path):
    module.save(path)
    return torch.jit.load(path, map_location="cpu")


def quantised(tmp_path):
    torch.backends.quantized.engine = "qnnpack"
    torch.manual_seed(1)
    net = QuantNet().eval()
    net.qconfig = tq.get_default_qconfig("qnnpack")
    prepared = tq.prepare(net)
    prepared(torch.rand(8, *SHAPE[1:]))
    return saved(torch.jit.trace(tq.convert(prepared), torch.rand(*SHAPE)), str(tmp_path / "q.pt"))


def outputs_match(run, names, module, shapes, tol=1e-5):
    """`run` maps a feed to outputs; `tol` None allows one step of the output's grid."""
    rng = np.random.default_rng(3)
    xs = [rng.random(s, dtype=np.float32) for s in shapes]
    want = module(*[torch.from_numpy(x) for x in xs])
    want = [w.detach().numpy() for w in (want if isinstance(want, tuple) else (want,))]
    got = run(dict(zip(names, xs)))
    assert len(got) == len(want)
    for g, w in zip(got, want):
        # Rounding ties may fall either way on a quantised grid.
        atol = np.diff(np.unique(w)).min() * 1.01 if tol is None else tol
        np.testing.assert_allclose(g, w, rtol=tol or 0, atol=atol)


def onnx_runner(model):
    return (lambda feed: run_ort(model, feed)), [i.name for i in model.graph.input]


def test_importer_takes_the_converted_model(tmp_path, logs):
    from vexo.api.session import Session
    from vexo.api.vexo_api import VEXO
    path = str(tmp_path / "cnn.pt")
    module = saved(torch.jit.script(small_cnn()), path)
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_pytorch(path, [SHAPE]) == 0
    warned = texts(logs, "WARNING")
    assert not any("Load_pytorch exception" in t or "loading pytorch model" in t for t in warned), warned
    base = api.base
    # The fallback export would have left its file in the API object's folder.
    assert not os.path.exists(os.path.join(base.temp_dir.name, "tmp.onnx"))
    assert base.qat_inf == {}
    assert {n.op_type for n in base.ir.model.graph.node} >= {"Conv", "Relu", "MaxPool", "Gemm"}
    sess = Session(base.ir)
    outputs_match(sess.run, [d.name for d in sess.get_inputs()], module, [SHAPE])


def test_traced_module_with_two_inputs_and_outputs(tmp_path, monkeypatch):
    torch.manual_seed(2)
    shapes = [(2, 4), (2, 2)]
    module = saved(torch.jit.trace(TwoInputs().eval(), tuple(torch.rand(*s) for s in shapes)), str(tmp_path / "two.pt"))
    # Nothing is left behind in the temporary folder.
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    rng_state = torch.get_rng_state()
    model, quant, qat_inf = t2o.from_pytorch(module, [(None, s) for s in shapes], opset=13)
    assert list(scratch.iterdir()) == []
    assert torch.equal(torch.get_rng_state(), rng_state)
    assert isinstance(model, onnx.ModelProto) and quant is False and qat_inf == {}
    assert [[d.dim_value for d in i.type.tensor_type.shape.dim] for i in model.graph.input] == [list(s) for s in shapes]
    assert len(model.graph.output) == 2
    outputs_match(*onnx_runner(model), module, shapes)


@pytest.mark.parametrize("asked, made", [(11, 11), (19, 19), (99, t2o._max_opset())])
def test_opset_is_capped_at_the_exporters_highest(tmp_path, asked, made):
    module = saved(torch.jit.script(small_cnn()), str(tmp_path / "cnn.pt"))
    model, _, _ = t2o.from_pytorch(module, [(None, tuple(SHAPE))], opset=asked)
    assert [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] == [made]


def test_quantised_module_is_recognised_and_keeps_its_quantisation(tmp_path):
    float_module = saved(torch.jit.script(small_cnn()), str(tmp_path / "cnn.pt"))
    assert not t2o.is_quantized_model(float_module)
    module = quantised(tmp_path)
    assert t2o.is_quantized_model(module)
    model, quant, qat_inf = t2o.from_pytorch(module, [(None, tuple(SHAPE))], opset=19)
    assert quant is True and qat_inf == {}
    ops = {n.op_type for n in model.graph.node}
    assert {"QuantizeLinear", "DequantizeLinear", "Conv"} <= ops
    outputs_match(*onnx_runner(model), module, [SHAPE], tol=None)
