"""A small PyTorch network with random weights holding the shapes the NPU cannot take as
they are (a 3-D Conv, a 1x33 kernel, unaligned groups, a stride of 8, a dilation of 32):
after correct_ops and the fusion pass none is left and the outputs stay."""
import numpy as np
import pytest

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402
from vexo.api.session import Session  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 2, 4, 16, 64)


class KernelNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.vol = torch.nn.Conv3d(2, 3, 3, stride=(2, 1, 1), padding=1)
        self.long = torch.nn.Conv2d(6, 6, (1, 33), padding=(0, 16))
        self.grouped = torch.nn.Conv2d(6, 6, 3, padding=1, groups=3)
        self.strided = torch.nn.Conv2d(6, 4, 8, stride=8)
        self.dilated = torch.nn.Conv2d(6, 4, (3, 1), dilation=(32, 1), padding=(32, 0))

    def forward(self, x):
        y = self.vol(x)                                          # [1, 3, 2, 16, 64]
        y = y.reshape(1, 6, 16, 64)
        y = torch.relu(self.grouped(self.long(y)))
        return self.strided(y), self.dilated(y)


def attr(node, name, default=None):
    from onnx import helper
    return next((helper.get_attribute_value(a) for a in node.attribute if a.name == name), default)


def test_network_kernels_in_npu_shapes_compute_the_same(tmp_path):
    torch.manual_seed(11)
    net = KernelNet().eval()
    model = export(net, SHAPE, tmp_path)
    ir = correct_and_fuse(model, npu_target="lite")
    convs = [n for n in ir.model.graph.node if n.op_type == "Conv"]
    assert all(len(attr(c, "kernel_shape")) == 2 and max(attr(c, "kernel_shape")) <= 16 for c in convs)
    assert all(max(attr(c, "strides", [1, 1])) <= 7 and max(attr(c, "dilations", [1, 1])) < 32 for c in convs)
    assert attr(next(c for c in convs if c.name == "/grouped/Conv"), "group") == 1
    x = np.random.default_rng(5).standard_normal(SHAPE).astype(np.float32)
    got = Session(ir).run({ir.model.graph.input[0].name: x})
    with torch.no_grad():
        want = [t.numpy() for t in net(torch.from_numpy(x))]
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-5, atol=1e-5 * np.abs(w).max())
