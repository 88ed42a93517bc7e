"""A small CNN defined in PyTorch with random weights, converted by our importer, corrected
and fused with the rule sets: the patterns every CNN has fold away and the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from vexo.api import pass_driver as pd  # noqa: E402
from vexo.api.model_net import IRGraph  # noqa: E402
from torch_models import EXPORT_WARNINGS, export  # noqa: E402

pytestmark = EXPORT_WARNINGS + [pytest.mark.filterwarnings("ignore:Constant folding - Only steps=1")]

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
    return export(net, SHAPE, tmp_path)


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


class HeadNet(torch.nn.Module):
    """A residual convolution, a zero-padded convolution and a classifier head."""

    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(4, 4, 3, padding=1)
        self.pad = torch.nn.ZeroPad2d(1)
        self.conv2 = torch.nn.Conv2d(4, 6, 3)
        self.fc1 = torch.nn.Linear(384, 10)
        self.shift = torch.nn.Parameter(torch.randn(10))
        self.fc2 = torch.nn.Linear(10, 5)

    def forward(self, x):
        y = self.conv1(x) + x                                       # branch Add of the input
        y = self.conv2(self.pad(y))                                 # zero Pad before a Conv
        t = y.permute(0, 2, 3, 1).reshape(1, -1)                    # Transpose, flatten
        z = self.fc1(t) + self.shift                                # constant Add behind it
        return self.fc2(z * 0.5)                                    # constant Mul in front


def test_classifier_head_folds_into_convolutions_and_gemms(tmp_path, logs):
    torch.manual_seed(1)
    shape = (1, 4, 8, 8)
    model = export(HeadNet().eval(), shape, tmp_path)
    assert {"Add", "Pad", "Transpose", "Mul"} <= {n.op_type for n in model.graph.node}
    # The exporter computes the pad amounts from constants; with no constant folding here
    # yet, the test puts in their value.
    pad = next(n for n in model.graph.node if n.op_type == "Pad")
    pad.input[1] = "pad_amounts"
    model.graph.initializer.append(onnx.numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1]), "pad_amounts"))
    keep = [n for n in model.graph.node if n is pad or not n.name.startswith("/pad/") or pad.input[2] in n.output]
    del model.graph.node[:]
    model.graph.node.extend(keep)
    ir = IRGraph(model, initializer_dat={})
    ir.constant_to_initializer()
    ir.rebuild()
    ir.verbose = True
    opt = pd.GraphOptimizer(ir, None, None, None)
    opt.correct_ops({}, check_disable=True)
    # The Gemms stay Gemms here: their conversion to the extended product is tested apart.
    opt.fuse_ops({}, check_disable=True, passes_dis=["convert_gemm_by_exdotproduct"])
    # Linear layers export their weight transposed (transB 1), which keeps the Transpose
    assert [n.op_type for n in ir.model.graph.node] == ["Conv", "Conv", "Transpose", "Reshape", "Gemm", "Gemm"]
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    after = onnx.load(path)
    x = np.random.default_rng(5).standard_normal(shape).astype(np.float32)
    name = model.graph.input[0].name
    for got, want in zip(run_ort(after, {name: x}), run_ort(model, {name: x})):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
