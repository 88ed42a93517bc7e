"""A small network defined in PyTorch with random weights, converted by our importer,
corrected and fused: its per-piece scaling between a Split and a Concat and its channel
shuffle go, and the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 8, 8, 8)


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(8, 8, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(8, 4, 1)

    def forward(self, x):
        y = self.conv1(x)
        p0, p1, p2 = torch.split(torch.relu(y), [2, 2, 4], 1)
        m = torch.cat([p0 * 2.0, p1, p2 * 3.0], 1)                # per-piece scaling
        s = m.reshape(1, 2, 4, 8, 8).transpose(1, 2).reshape(1, 8, 8, 8)  # channel shuffle
        return self.conv2(s)


def test_parallel_and_shuffle_patterns_go(tmp_path):
    torch.manual_seed(0)
    model = export(Net().eval(), SHAPE, tmp_path)
    before = [n.op_type for n in model.graph.node]
    assert {"Split", "Concat", "Transpose"} <= set(before)
    ir = correct_and_fuse(model)
    after = [n.op_type for n in ir.model.graph.node]
    assert not {"Split", "Concat", "Transpose"} & set(after)
    feeds = {model.graph.input[0].name: np.random.default_rng(0).standard_normal(SHAPE).astype(np.float32)}
    ref = run_ort(model, feeds)[0]
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    got = run_ort(onnx.load(path), feeds)[0]
    np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-5)
