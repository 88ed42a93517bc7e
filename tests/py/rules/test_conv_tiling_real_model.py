"""A small network defined in PyTorch with random weights whose convolutions and MaxPools
exceed the lite target's limits: after correct_ops and the fusion pass each pattern is in
the NPU's form and the outputs stay."""
import numpy as np
import pytest

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402
from vexo.api.session import Session  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 3, 8, 8)


class LimitsNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.wide = torch.nn.Conv2d(3, 2048, 1)
        self.narrow = torch.nn.Conv2d(2048, 8, 3, padding=1)          # a 2048 x 3 x 3 filter
        self.up = torch.nn.ConvTranspose2d(8, 8, 3, stride=3)         # stride 3
        self.pool = torch.nn.MaxPool2d(9, stride=1, padding=4)        # kernel above 7
        self.gconv = torch.nn.Conv2d(8, 16, 3, padding=1, groups=8)   # one channel to two
        self.proj = torch.nn.Conv2d(16, 4, 1)
        self.sub = torch.nn.MaxPool2d(2, stride=3)                    # stride above the kernel

    def forward(self, x):
        y = self.narrow(torch.relu(self.wide(x)))
        y = self.pool(self.up(y))
        y = self.proj(torch.nn.functional.silu(self.gconv(y)))
        return self.sub(y)


def attr(node, name):
    from onnx import helper
    return next(helper.get_attribute_value(a) for a in node.attribute if a.name == name)


def test_network_over_the_lite_limits_is_rewritten_and_computes_the_same(tmp_path, logs):
    torch.manual_seed(7)
    net = LimitsNet().eval()
    with torch.no_grad():
        net.narrow.weight.mul_(0.05)
    model = export(net, SHAPE, tmp_path)
    assert {"ConvTranspose", "MaxPool"} <= {n.op_type for n in model.graph.node}
    ir = correct_and_fuse(model)
    nodes = list(ir.model.graph.node)
    ops = [n.op_type for n in nodes]
    assert "ConvTranspose" not in ops and "exUpFilterPad" in ops and "exSelfGate" in ops
    assert ops.count("Split") == 1                                   # channel pieces
    # one channel a group is unaligned: the grouped Conv runs dense
    gate = next(n for n in nodes if n.op_type == "exSelfGate")
    assert attr(next(n for n in nodes if gate.input[0] in n.output), "group") == 1
    pools = [n for n in nodes if n.op_type == "MaxPool"]
    assert all(attr(p, "kernel_shape")[0] <= 4 for p in pools)
    assert all(s <= k for p in pools for s, k in zip(attr(p, "strides"), attr(p, "kernel_shape")))
    convs = [n for n in nodes if n.op_type == "Conv"]
    assert all(attr(c, "strides") == [1, 1] or attr(c, "kernel_shape") == [1, 1] for c in convs)
    x = np.random.default_rng(3).standard_normal(SHAPE).astype(np.float32)
    (got,) = Session(ir).run({ir.model.graph.input[0].name: x})
    with torch.no_grad():
        want = net(torch.from_numpy(x)).numpy()
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)
