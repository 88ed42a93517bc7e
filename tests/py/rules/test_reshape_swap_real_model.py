"""A small network defined in PyTorch with random weights that flattens its feature map for a
scale, a softmax over channels and a channel slice, then restores it: converted by our
importer, corrected and fused, the Reshapes meet and go, and the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, export  # noqa: E402
from vexo.api import pass_driver as pd  # noqa: E402
from vexo.api.model_net import IRGraph  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 3, 16, 16)


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.scale = torch.nn.Parameter(torch.rand(1, 8, 1) + 0.5)
        self.conv2 = torch.nn.Conv2d(4, 4, 3, padding=1)

    def forward(self, x):
        y = self.conv(x)
        t = y.reshape(1, 8, 256) * self.scale
        t = torch.softmax(t, dim=1)[:, :4, :]
        return self.conv2(torch.relu(t.reshape(1, 4, 16, 16)))


def test_flattened_feature_map_loses_its_reshapes_and_keeps_its_outputs(tmp_path, logs):
    torch.manual_seed(2)
    model = export(Net().eval(), SHAPE, tmp_path)
    before = [n.op_type for n in model.graph.node]
    assert before.count("Reshape") == 2
    ir = IRGraph(model, initializer_dat={})
    ir.constant_to_initializer()
    ir.rebuild()
    ir.verbose = True  # no progress bar in the test output
    opt = pd.GraphOptimizer(ir, None, None, None)
    opt.correct_ops({}, check_disable=True)
    # onnxruntime runs no exSoftmax13: the softmax stays the standard one here
    opt.fuse_ops({}, passes_dis=["convert_softmax_to_exsoftmax13"], check_disable=True)
    after = [n.op_type for n in ir.model.graph.node]
    # the two Reshapes merged into one that keeps the shape, and the scale, no longer behind a
    # Reshape, went into the convolution
    assert after.count("Reshape") <= 1 and "Mul" not in after
    for n in ir.model.graph.node:
        if n.op_type == "Reshape":
            assert ir.get_shape(n.input[0]) == ir.get_shape(n.output[0])
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    fused = onnx.load(path)
    x = np.random.default_rng(5).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    for got, want in zip(run_ort(fused, {name: x}), run_ort(model, {name: x})):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
