"""The torch converter layer: float and quantised TorchScript modules to ONNX, alone and
under the PyTorch importer, checked against the module's own outputs."""
import os
import tempfile

import numpy as np
import onnx
import pytest

from onnx_models import run_ort, run_qdq, texts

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
    """The converted QuantNet and its saved TorchScript trace."""
    torch.backends.quantized.engine = "qnnpack"
    torch.manual_seed(1)
    net = QuantNet().eval()
    net.qconfig = tq.get_default_qconfig("qnnpack")
    prepared = tq.prepare(net)
    prepared(torch.rand(8, *SHAPE[1:]))
    converted = tq.convert(prepared)
    return converted, saved(torch.jit.trace(converted, torch.rand(*SHAPE)), str(tmp_path / "q.pt"))


def quant_net_in_numpy(net, x):
    """The converted QuantNet's quantised arithmetic in NumPy integers: what the module means,
    where its own int8 kernels (and onnxruntime's fused ones) give results that vary by CPU."""
    x_scale, x_zp = np.float32(net.q.scale.item()), int(net.q.zero_point.item())
    xq = np.clip(np.rint(x / x_scale) + x_zp, 0, 255).astype(np.int64)
    w = net.conv.weight()
    if w.qscheme() in (torch.per_channel_affine, torch.per_channel_symmetric):
        w_scale, w_zp = w.q_per_channel_scales().numpy(), w.q_per_channel_zero_points().numpy()
    else:
        w_scale, w_zp = np.full(w.shape[0], w.q_scale()), np.full(w.shape[0], w.q_zero_point())
    w_int = w.int_repr().numpy().astype(np.int64) - w_zp.reshape(-1, 1, 1, 1)
    acc_scale = x_scale * w_scale.astype(np.float32)  # the int32 bias's scale
    bias = np.rint(net.conv.bias().detach().numpy() / acc_scale).astype(np.int64)
    patches = np.lib.stride_tricks.sliding_window_view(xq - x_zp, w.shape[2:], axis=(2, 3))
    acc = np.einsum("nchwij,ocij->nohw", patches, w_int) + bias.reshape(1, -1, 1, 1)
    zp = int(net.conv.zero_point)
    yq = np.clip(np.rint(acc * (acc_scale.astype(np.float64) / net.conv.scale).reshape(1, -1, 1, 1)) + zp, 0, 255)
    return ((np.maximum(yq, zp) - zp) * net.conv.scale).astype(np.float32)  # the ReLU keeps the grid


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
    net, module = quantised(tmp_path)
    assert t2o.is_quantized_model(module)
    model, quant, qat_inf = t2o.from_pytorch(module, [(None, tuple(SHAPE))], opset=19)
    assert quant is True and qat_inf == {}
    ops = {n.op_type for n in model.graph.node}
    assert {"QuantizeLinear", "DequantizeLinear", "Conv"} <= ops
    # The exported model's meaning against the module's integer arithmetic, both free of any
    # CPU's int8 kernels; a rounding tie may fall either way, so one step of the output grid.
    x = np.random.default_rng(3).random(SHAPE, dtype=np.float32)
    got = run_qdq(model, {model.graph.input[0].name: x})[0]
    want = quant_net_in_numpy(net, x)
    np.testing.assert_allclose(got, want, rtol=0, atol=net.conv.scale * 1.01)
    assert np.count_nonzero(got != want) <= want.size // 100
