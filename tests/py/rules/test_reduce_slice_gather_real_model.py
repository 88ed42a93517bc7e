"""A small network defined in PyTorch with random weights: a focus block, a strided 1x1 pool,
a channel pick after a convolution and x·a + x·b. Converted by our importer, corrected and
fused with the full rule sets, the chains fold away and the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402

pytestmark = EXPORT_WARNINGS + [pytest.mark.filterwarnings("ignore:Constant folding - Only steps=1")]

SHAPE = (1, 3, 16, 16)


class FocusNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(12, 8, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(8, 6, 1)
        self.a = torch.nn.Parameter(torch.rand(1, 3, 1, 1))
        self.b = torch.nn.Parameter(torch.rand(1, 3, 1, 1))

    def forward(self, x):
        y = torch.cat([x[..., ::2, ::2], x[..., 1::2, ::2], x[..., ::2, 1::2], x[..., 1::2, 1::2]], 1)
        y = torch.relu(self.conv1(y))
        y = torch.nn.functional.max_pool2d(y, 1, stride=(1, 2))
        y = self.conv2(y)[:, [3, 0, 2]]
        return y * self.a + y * self.b


def test_focus_net_folds_its_data_movement_and_keeps_its_outputs(tmp_path, logs):
    torch.manual_seed(0)
    model = export(FocusNet().eval(), SHAPE, tmp_path)
    before = [n.op_type for n in model.graph.node]
    assert before.count("Slice") >= 4 and "MaxPool" in before and "Gather" in before
    ir = correct_and_fuse(model)
    after = [n.op_type for n in ir.model.graph.node]
    assert "Slice" not in after and "Concat" not in after and "MaxPool" not in after
    # the channel pick went into the last Conv, x·a + x·b into one Mul and then into that Conv
    assert after.count("Conv") == 3 and "Mul" not in after and "Add" not in after
    assert [n.name.endswith("_2gather") for n in ir.model.graph.node if n.op_type == "Gather"] == [True]
    x = np.random.default_rng(4).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    for got, want in zip(run_ort(onnx.load(path), {name: x}), run_ort(model, {name: x})):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
