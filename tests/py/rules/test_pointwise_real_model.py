"""A small network defined in PyTorch with random weights whose element-wise arithmetic the
element-wise rules rewrite, converted by our importer, corrected and fused with the rule
sets: the operators the rules remove are gone and the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 3, 16, 16)


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.scale = torch.nn.Parameter(torch.rand(1, 8, 1, 1) + 0.5)
        self.shift = torch.nn.Parameter(torch.randn(1, 8, 1, 1))
        self.bias = torch.nn.Parameter(torch.randn(1, 8, 1, 1))

    def forward(self, x):
        y = torch.relu(self.conv(x))
        y = (y * self.scale + self.shift) / 4.0 - 0.5       # Mul, Add, Div and Sub by constants
        y = -(y + self.bias + 1.0)                          # two constant Adds, a Neg
        centred = y - y.mean(dim=1, keepdim=True)           # a Sub across channels
        pooled = y.mean(dim=(2, 3), keepdim=True)
        ratio = torch.sigmoid(y) / (pooled.sigmoid() + 1.0)  # a Div across height and width
        return centred, ratio, torch.reciprocal(pooled.abs() + 1.0)


def test_small_network_loses_its_element_wise_patterns_and_keeps_its_outputs(tmp_path, logs):
    torch.manual_seed(1)
    model = export(Net().eval(), SHAPE, tmp_path)
    before = [n.op_type for n in model.graph.node]
    assert {"Neg", "Reciprocal", "Div", "Sub"} <= set(before)
    ir = correct_and_fuse(model)
    after = [n.op_type for n in ir.model.graph.node]
    # the constant arithmetic is in BatchNormalizations, the broadcasts are explicit
    assert not {"Neg", "Reciprocal", "Mul"} & set(after)
    assert after.count("Add") == 2 and after.count("Sub") == 1 and "BatchNormalization" in after
    # the means across channels and planes run as products, lowered to 1x1 Convs
    assert after.count("Conv") == 5 and after.count("Expand") == 1 and "ReduceMean" not in after
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    fused = onnx.load(path)
    x = np.random.default_rng(5).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    for got, want in zip(run_ort(fused, {name: x}), run_ort(model, {name: x})):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
