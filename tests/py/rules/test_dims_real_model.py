"""A small 1-D network defined in PyTorch with random weights (sequence convolutions, a mean
over time and a transpose), converted by our importer, corrected and fused: its
operators run on 4-D tensors and the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 4, 32)


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv1d(4, 8, 3, padding=1)
        self.conv2 = torch.nn.Conv1d(8, 8, 5, stride=2, padding=2)

    def forward(self, x):
        y = torch.relu(self.conv(x))
        y = self.conv2(y)
        return y.mean(dim=2), y.transpose(1, 2)


def test_sequence_network_runs_in_four_dimensions_with_the_same_outputs(tmp_path, logs):
    torch.manual_seed(3)
    model = export(Net().eval(), SHAPE, tmp_path)
    ir = correct_and_fuse(model)
    for n in ir.model.graph.node:
        if n.op_type in ("Conv", "Relu"):
            assert len(ir.get_shape(n.output[0])) == 4, n.op_type
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    fused = onnx.load(path)
    x = np.random.default_rng(5).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    for got, want in zip(run_ort(fused, {name: x}), run_ort(model, {name: x})):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
