"""Small networks defined in PyTorch with random weights whose pools, pads, strides and 5-D
nodes exceed the NPU's limits: after correct_ops and the fusion pass none of those patterns
is left and the outputs stay."""
import numpy as np
import pytest

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402
from vexo.api.session import Session  # noqa: E402

pytestmark = EXPORT_WARNINGS
nn = torch.nn


def attr(node, name):
    from onnx import helper
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


class PoolNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.wide_pad = nn.Conv2d(3, 8, 3, padding=16)
        self.long_pool = nn.AvgPool2d(9, stride=1)
        self.whole = nn.AvgPool2d(46)
        self.far_stride = nn.Conv2d(8, 4, 3, stride=16)

    def forward(self, x):
        a = self.long_pool(torch.relu(self.wide_pad(x)))                 # 46 x 46
        parts = [nn.functional.adaptive_avg_pool2d(a, 1), nn.functional.adaptive_max_pool2d(a, 1), self.whole(a)]
        return torch.cat([p.flatten(1) for p in parts] + [self.far_stride(a).flatten(1)], 1)


class VolumeNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.up = nn.ConvTranspose3d(2, 3, 3, stride=(2, 1, 1), padding=1)
        self.pool = nn.AvgPool3d(2, stride=2)

    def forward(self, x):
        y = self.pool(self.up(x))                                        # [1, 3, 3, 3, 3]
        return torch.cat([nn.functional.adaptive_avg_pool3d(y, 1).flatten(1), y.flatten(1)], 1)


@pytest.mark.parametrize("net_type,shape", [(PoolNet, (1, 3, 24, 24)), (VolumeNet, (1, 2, 4, 6, 6))])
def test_network_pools_and_geometry_in_npu_form(net_type, shape, tmp_path, logs):
    torch.manual_seed(3)
    net = net_type().eval()
    model = export(net, shape, tmp_path)
    ops = {n.op_type for n in model.graph.node}
    assert {"GlobalAveragePool", "AveragePool"} <= ops
    ir = correct_and_fuse(model)
    nodes = list(ir.model.graph.node)
    ops = [n.op_type for n in nodes]
    assert not {"GlobalAveragePool", "GlobalMaxPool", "AveragePool"} & set(ops)
    assert all(len(attr(n, "kernel_shape")) == 2 for n in nodes if n.op_type == "ConvTranspose")
    for n in nodes:
        if n.op_type in ("Conv", "MaxPool"):
            assert all(s <= 7 for s in attr(n, "strides") or [1])
            assert all(p < 16 for p in attr(n, "pads") or [0])
    x = np.random.default_rng(4).standard_normal(shape).astype(np.float32)
    (got,) = Session(ir).run({ir.model.graph.input[0].name: x})
    with torch.no_grad():
        want = net(torch.from_numpy(x)).numpy()
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
