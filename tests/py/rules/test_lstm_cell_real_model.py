"""Networks defined in PyTorch with random weights, converted by our importer, corrected and
fused with the full rule sets: an LSTM cell unrolled by hand as TensorFlow exports it (one
fused kernel over the input and the hidden state) becomes one LSTM per step, and an
attention block with a masked_fill mask becomes one exMaskedExpNorm on v2; the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402
from vexo.api import pass_driver as pd  # noqa: E402
from vexo.api.model_net import IRGraph  # noqa: E402
from vexo.api.session import Session  # noqa: E402
from vexo.base.convertor.torch2onnx import pytorch as t2o  # noqa: E402

pytestmark = EXPORT_WARNINGS

T, B, I, H = 4, 2, 6, 8


class UnrolledCell(torch.nn.Module):
    """c = sigmoid(f + 1)·c + sigmoid(i)·tanh(j); h = sigmoid(o)·tanh(c), gates i, j, f, o
    from one kernel over [x, h]; constant first states."""

    def __init__(self):
        super().__init__()
        self.kernel = torch.nn.Parameter(torch.randn(I + H, 4 * H) * 0.4)
        self.bias = torch.nn.Parameter(torch.randn(4 * H) * 0.1)
        self.register_buffer("h0", torch.randn(B, H) * 0.5)
        self.register_buffer("c0", torch.randn(B, H) * 0.5)

    def forward(self, x):
        h, c, ys = self.h0, self.c0, []
        for x_t in x.unbind(0):
            g = torch.addmm(self.bias, torch.cat([x_t, h], dim=1), self.kernel)
            i, j, f, o = g.split(H, dim=1)
            c = torch.sigmoid(f + 1.0) * c + torch.sigmoid(i) * torch.tanh(j)
            h = torch.sigmoid(o) * torch.tanh(c)
            ys.append(h.unsqueeze(0))
        return torch.cat(ys, dim=0)


class MaskedAttention(torch.nn.Module):
    def __init__(self, dim=16, value=-1e4):
        super().__init__()
        self.qkv = torch.nn.Linear(dim, 3 * dim)
        self.value = value

    def forward(self, x, mask):
        q, k, v = self.qkv(x).unsqueeze(1).split(16, dim=-1)        # [1, 1, L, D] each
        scores = q @ k.transpose(-1, -2) / 4.0
        scores = scores.masked_fill(mask == 0, self.value)          # mask [1, 1, 1, L]
        return torch.softmax(scores, dim=-1) @ v


def test_unrolled_tensorflow_cell_becomes_one_lstm_per_step(tmp_path, logs):
    torch.manual_seed(3)
    model = export(UnrolledCell().eval(), (T, B, I), tmp_path)
    before = [n.op_type for n in model.graph.node]
    assert before.count("Gemm") == T and "LSTM" not in before
    ir = correct_and_fuse(model)
    after = [n.op_type for n in ir.model.graph.node]
    assert after.count("LSTM") == T and not {"Gemm", "Sigmoid", "Tanh"} & set(after)
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    x = np.random.default_rng(5).standard_normal((T, B, I)).astype(np.float32)
    name = model.graph.input[0].name
    (got,), (want,) = run_ort(onnx.load(path), {name: x}), run_ort(model, {name: x})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("value", [-1e4, float("-inf")])
def test_attention_mask_becomes_one_masked_softmax_on_v2(tmp_path, logs, value):
    torch.manual_seed(4)
    L = 12
    net = MaskedAttention(value=value).eval()
    path = str(tmp_path / "att.pt")
    torch.jit.trace(net, (torch.rand(1, L, 16), torch.ones(1, 1, 1, L))).save(path)
    model, _, _ = t2o.from_pytorch(torch.jit.load(path), [(None, (1, L, 16)), (None, (1, 1, 1, L))], opset=13)
    assert "Where" in [n.op_type for n in model.graph.node]
    rng = np.random.default_rng(6)
    feeds = {model.graph.input[0].name: rng.standard_normal((1, L, 16)).astype(np.float32),
             model.graph.input[1].name: (rng.random((1, 1, 1, L)) < 0.7).astype(np.float32)}
    ir = IRGraph(model, initializer_dat={}, npu_target="v2")
    ir.constant_to_initializer()
    ir.rebuild()
    ir.verbose = True  # no progress bar in the test output
    opt = pd.GraphOptimizer(ir, None, None, None)
    opt.correct_ops({}, check_disable=True)
    opt.fuse_ops({}, check_disable=True)
    after = [n.op_type for n in ir.model.graph.node]
    assert after.count("exMaskedExpNorm") == 1 and not {"Where", "Softmax", "exSoftmax13"} & set(after)
    (want,) = run_ort(model, feeds)
    (got,) = Session(ir).run(feeds)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
