"""A small CNN defined in PyTorch with random weights, converted by our importer, corrected
and fused with the rule sets: the patterns every CNN has fold away and the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from vexo.api import pass_driver as pd  # noqa: E402
from vexo.api.model_net import IRGraph  # noqa: E402
from vexo.base.convertor.torch2onnx import pytorch as t2o  # noqa: E402

pytestmark = [pytest.mark.filterwarnings("ignore:.*deprecated:DeprecationWarning"),
              pytest.mark.filterwarnings("ignore:The feature will be removed"),
              pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning"),
              pytest.mark.filterwarnings("ignore:no signature found")]

SHAPE = (1, 3, 16, 16)


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.bn0 = torch.nn.BatchNorm2d(3)
        self.conv1 = torch.nn.Conv2d(3, 8, 1)
        self.scale = torch.nn.Parameter(torch.rand(1, 8, 1, 1) + 0.5)
        self.shift = torch.nn.Parameter(torch.randn(1, 8, 1, 1))
        self.conv2 = torch.nn.Conv2d(8, 8, 3, padding=1)

    def forward(self, x):
        y = self.conv1(self.bn0(x)) * self.scale + self.shift       # BN before Conv, Mul, Add
        t = torch.relu(y).permute(0, 2, 3, 1)
        y = t.permute(0, 3, 1, 2)                                   # a Transpose undone
        y = y.reshape(1, 2048).reshape(1, 8, 16, 16)                # a Reshape and back
        y = self.conv2(y)[:, :, 1:, :]                              # a cropped convolution
        return torch.nn.functional.max_pool2d(y, 3, stride=2), torch.sigmoid(t)


def exported(tmp_path):
    torch.manual_seed(0)
    net = Net().eval()
    net.bn0.running_mean.uniform_(-0.5, 0.5)
    net.bn0.running_var.uniform_(0.5, 2.0)
    path = str(tmp_path / "net.pt")
    torch.jit.trace(net, torch.rand(*SHAPE)).save(path)
    model, _, _ = t2o.from_pytorch(torch.jit.load(path), [(None, SHAPE)], opset=13)
    return model


def test_small_cnn_folds_its_patterns_and_keeps_its_outputs(tmp_path, logs):
    model = exported(tmp_path)
    before = {n.op_type for n in model.graph.node}
    folded = {"BatchNormalization", "Mul", "Add", "Reshape", "Slice"}
    assert folded <= before
    ir = IRGraph(model, initializer_dat={})
    ir.constant_to_initializer()  # the exporter writes the Reshape shapes as Constant nodes
    ir.rebuild()
    ir.verbose = True  # no progress bar in the test output
    opt = pd.GraphOptimizer(ir, None, None, None)
    opt.correct_ops({}, check_disable=True)
    opt.fuse_ops({}, check_disable=True)
    # the Transpose stays for its other reader
    assert sorted(n.op_type for n in ir.model.graph.node) == ["Conv", "Conv", "MaxPool", "Relu", "Sigmoid",
                                                               "Transpose"]
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    after = onnx.load(path)
    x = np.random.default_rng(4).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    for got, want in zip(run_ort(after, {name: x}), run_ort(model, {name: x})):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
