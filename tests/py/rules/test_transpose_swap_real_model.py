"""A small network defined in PyTorch with random weights that works channel-last between its
convolutions (permute, bias, activation, scale, softmax, permute back): converted by our
importer, corrected and fused with the full rule sets, its permutes meet and go and the
outputs stay (checked through the reference session, which runs our own operators)."""
import numpy as np
import pytest

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402
from vexo.api.model_net import IRGraph  # noqa: E402
from vexo.api.session import Session  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 3, 16, 16)


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.bias = torch.nn.Parameter(torch.rand(8))
        self.scale = torch.nn.Parameter(torch.rand(8) + 0.5)
        self.conv2 = torch.nn.Conv2d(8, 4, 3, padding=1)

    def forward(self, x):
        t = self.conv(x).permute(0, 2, 3, 1)
        t = torch.nn.functional.leaky_relu(t + self.bias, 0.1) * self.scale
        t = torch.softmax(t, dim=-1).permute(0, 3, 1, 2)
        return self.conv2(t)


def test_channel_last_stretch_loses_its_permutes_and_keeps_its_outputs(tmp_path, logs):
    torch.manual_seed(4)
    model = export(Net().eval(), SHAPE, tmp_path)
    assert [n.op_type for n in model.graph.node].count("Transpose") == 2
    x = np.random.default_rng(6).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    want = Session(IRGraph(model)).run({name: x})
    ir = correct_and_fuse(model)
    assert "Transpose" not in [n.op_type for n in ir.model.graph.node]
    for got, ref in zip(Session(ir).run({name: x}), want):
        np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-5)
