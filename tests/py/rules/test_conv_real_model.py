"""A small network defined in PyTorch with random weights, whose pixel shuffle and channel
pad the convolution rules rewrite as convolutions; the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, export  # noqa: E402
from vexo.api import pass_driver as pd  # noqa: E402
from vexo.api.model_net import IRGraph  # noqa: E402

pytestmark = EXPORT_WARNINGS + [pytest.mark.filterwarnings("ignore:Constant folding - Only steps=1")]

SHAPE = (1, 3, 8, 8)


class UpNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(3, 16, 3, padding=1)
        self.shuffle = torch.nn.PixelShuffle(2)
        self.conv2 = torch.nn.Conv2d(6, 4, 3, padding=1)

    def forward(self, x):
        y = self.shuffle(torch.relu(self.conv1(x)))                         # depth-to-space
        y = torch.nn.functional.pad(y, (0, 0, 0, 0, 1, 1), value=0.5)       # channels 4 -> 6
        return self.conv2(y)


def test_pixel_shuffle_and_channel_pad_run_as_convolutions(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    torch.manual_seed(2)
    model = export(UpNet().eval(), SHAPE, tmp_path)
    before = {n.op_type for n in model.graph.node}
    assert "Pad" in before and ({"DepthToSpace"} & before or "Transpose" in before)
    ir = IRGraph(model, initializer_dat={})
    ir.constant_to_initializer()
    ir.rebuild()
    ir.verbose = True
    name = model.graph.input[0].name
    meta = {"attrs": {name: {"idx": 0, "shape": list(SHAPE), "layout": "nchw", "is_output": False, "range": [0, 1],
                             "origin_dynamic": False, "dtype": "float32", "mean": [0.0] * 3, "std": [1.0] * 3,
                             "rgb2bgr": False}}}
    opt = pd.GraphOptimizer(ir, meta, {}, None)
    opt.fold_constant()  # the exporter computes the Pad amounts
    opt.correct_ops({}, check_disable=True)
    opt.fuse_ops({}, check_disable=True)
    after_ops = {n.op_type for n in ir.model.graph.node}
    assert not after_ops & {"Pad", "DepthToSpace", "Transpose"}
    assert "ConvTranspose" in after_ops
    out = str(tmp_path / "after.onnx")
    ir.save_onnx(out)
    after = onnx.load(out)
    x = np.random.default_rng(6).standard_normal(SHAPE).astype(np.float32)
    for got, want in zip(run_ort(after, {name: x}), run_ort(model, {name: x})):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
