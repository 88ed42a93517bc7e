"""A small network defined in PyTorch with random weights whose activations are written out
in primitive operators, converted by our importer, corrected and fused with the rule sets:
the clamps, softplus and hard swish collapse and the outputs stay; a second network's swish,
GELU and gated unit collapse into the extended operators."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 3, 16, 16)


class ClampNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(8, 8, 1)

    def forward(self, x):
        y = self.conv(x) * 4.0
        a = torch.minimum(torch.relu(y), torch.tensor(6.0))          # Relu, Min
        c = torch.log(torch.exp(self.conv2(a)) + 1.0)                # Exp, Add, Log
        d = y * torch.clamp(y + 3.0, 0.0, 6.0) * (1.0 / 6.0)          # hard swish, product first
        return a + y, c, torch.relu(torch.relu(d))


class GateNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)

    def forward(self, x):
        y = self.conv(x)
        s = y * torch.sigmoid(y)                                      # swish
        g = torch.nn.functional.gelu(s)                               # erf GELU
        return torch.nn.functional.glu(g, dim=1)                      # gated unit


def convert_and_fuse(net, tmp_path, opset):
    torch.manual_seed(1)
    model = export(net.eval(), SHAPE, tmp_path, opset=opset)
    ir = correct_and_fuse(model)
    return model, ir


def test_clamps_softplus_and_hard_swish_collapse_and_keep_the_outputs(tmp_path, logs):
    torch.manual_seed(1)
    model, ir = convert_and_fuse(ClampNet(), tmp_path, opset=14)
    before = [n.op_type for n in model.graph.node]
    assert {"Min", "Exp", "Log"} <= set(before)
    after = [n.op_type for n in ir.model.graph.node]
    assert not {"Min", "Exp", "Log"} & set(after)
    assert "Softplus" in after and "HardSwish" in after and after.count("Relu") == 1
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    fused = onnx.load(path)
    x = np.random.default_rng(5).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    for got, want in zip(run_ort(fused, {name: x}), run_ort(model, {name: x})):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_swish_gelu_and_gated_unit_become_extended_operators(tmp_path, logs):
    torch.manual_seed(1)
    model, ir = convert_and_fuse(GateNet(), tmp_path, opset=13)
    after = [n.op_type for n in ir.model.graph.node]
    assert {"exSelfGate", "exGelu", "exGate"} <= set(after)
    assert not {"Sigmoid", "Erf", "Split"} & set(after)
