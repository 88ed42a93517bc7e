"""A small detection-style head defined in PyTorch with random weights, converted by our
importer, corrected and fused: the flattening Reshapes in front of its Concat and the
Reshapes around a bias Add give way, and the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 8, 8, 8)


class Head(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.box = torch.nn.Conv2d(8, 16, 3, padding=1)
        self.cls = torch.nn.Conv2d(8, 8, 1)
        self.feat = torch.nn.Conv2d(8, 16, 1)
        self.out = torch.nn.Conv2d(16, 4, 1)
        self.bias = torch.nn.Parameter(torch.randn(1, 16, 1))

    def forward(self, x):
        # each level flattened, then joined on the channel axis
        flat = torch.cat([self.box(x).reshape(1, 16, 64), self.cls(x).reshape(1, 8, 64)], 1)
        # a bias added in the flattened layout and brought back
        f = (self.feat(x).reshape(1, 16, 64) + self.bias).reshape(1, 16, 8, 8)
        return torch.sigmoid(flat), self.out(torch.relu(f))


def test_reshapes_around_concat_and_add_give_way(tmp_path):
    torch.manual_seed(0)
    model = export(Head().eval(), SHAPE, tmp_path)
    before = [n.op_type for n in model.graph.node]
    ir = correct_and_fuse(model)
    fused = ir.model
    after = [n.op_type for n in fused.graph.node]
    assert after.count("Reshape") < before.count("Reshape")
    producers = {o: n.op_type for n in fused.graph.node for o in n.output}
    cat = next(n for n in fused.graph.node if n.op_type == "Concat")
    assert all(producers.get(i) != "Reshape" for i in cat.input)
    # the Add works on the Conv's output again, where the bias folds into the Conv
    assert "Add" not in after and after.count("Reshape") == 1
    feeds = {model.graph.input[0].name: np.random.default_rng(0).standard_normal(SHAPE).astype(np.float32)}
    ref = run_ort(model, feeds)
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    got = run_ort(onnx.load(path), feeds)
    for r, g in zip(ref, got):
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)
