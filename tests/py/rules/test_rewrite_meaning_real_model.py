"""A small network defined in PyTorch with random weights and statistics, with the layers
whose rewrites used to move results: BatchNormalizations of large epsilon before and after
convolutions, one before a strided transposed convolution, and a mean over everything; the
whole build pipeline leaves its outputs as they were."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 3, 12, 12)


class BnNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.bn1 = torch.nn.BatchNorm2d(8, eps=0.1)
        self.bn2 = torch.nn.BatchNorm2d(8, eps=0.05)
        self.up = torch.nn.ConvTranspose2d(8, 6, 1, stride=2)
        self.bn3 = torch.nn.BatchNorm2d(6, eps=0.5)
        self.conv2 = torch.nn.Conv2d(6, 4, 3, padding=1)
        for bn in (self.bn1, self.bn2, self.bn3):
            bn.running_mean.uniform_(-1, 1)
            bn.running_var.uniform_(0.2, 2)
            bn.weight.data.uniform_(0.5, 2)
            bn.bias.data.uniform_(-1, 1)

    def forward(self, x):
        y = torch.relu(self.bn1(self.conv1(x)))
        y = self.up(self.bn2(y))                  # the shift would land on the zero-inserted rows
        y = self.conv2(self.bn3(y))               # and here on the padding
        return y, y.mean()                        # a scalar out of every axis


def test_the_build_pipeline_keeps_the_network_outputs(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    torch.manual_seed(4)
    model = export(BnNet().eval(), SHAPE, tmp_path)
    ir = correct_and_fuse(model)
    out = str(tmp_path / "after.onnx")
    ir.save_onnx(out)
    after = onnx.load(out)
    name = model.graph.input[0].name
    x = np.random.default_rng(6).standard_normal(SHAPE).astype(np.float32)
    for got, want in zip(run_ort(after, {name: x}), run_ort(model, {name: x})):
        # The correction pass carries scalars as one-element vectors through the build.
        assert got.shape == (want.shape if want.ndim else (1,))
        np.testing.assert_allclose(got.reshape(want.shape), want, rtol=1e-5,
                                   atol=1e-5 * max(1.0, float(np.abs(want).max())))
