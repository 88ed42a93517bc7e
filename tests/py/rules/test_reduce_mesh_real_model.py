"""A small network defined in PyTorch with random weights that works channels-last between
its convolutions (permute, bias, activations, a concat along the last axis with a second
permuted branch, permute back): converted by our importer, corrected and fused, its
Transposes go and the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 3, 8, 8)


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv_a = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.conv_b = torch.nn.Conv2d(3, 8, 1)
        self.bias = torch.nn.Parameter(torch.randn(8))
        self.conv_out = torch.nn.Conv2d(16, 4, 1)

    def forward(self, x):
        a = self.conv_a(x).permute(0, 2, 3, 1)
        b = self.conv_b(x).permute(0, 2, 3, 1)
        y = torch.sigmoid(torch.relu(a + self.bias))
        z = torch.cat([y, b * 0.5], dim=3)
        return self.conv_out(z.permute(0, 3, 1, 2))


def test_channels_last_region_loses_its_transposes(tmp_path):
    torch.manual_seed(4)
    model = export(Net().eval(), SHAPE, tmp_path)
    assert [n.op_type for n in model.graph.node].count("Transpose") == 3
    ir = correct_and_fuse(model)
    after = [n.op_type for n in ir.model.graph.node]
    assert "Transpose" not in after
    # the mesh rules are the ones that take them out
    kept = correct_and_fuse(model, passes_dis=["reduce_tp_in_mesh_forward", "reduce_tp_in_mesh_backward"])
    assert "Transpose" in [n.op_type for n in kept.model.graph.node]
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    fused = onnx.load(path)
    x = np.random.default_rng(6).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    for got, want in zip(run_ort(fused, {name: x}), run_ort(model, {name: x})):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)
