"""A small CNN defined in PyTorch with random weights, exported by our importer and run
through the correction pass: the outputs stay, only canonical forms change."""
import numpy as np
import onnx
import pytest

from onnx_models import run_ort, texts

torch = pytest.importorskip("torch")

from vexo.api import pass_driver as pd  # noqa: E402
from vexo.api.model_net import IRGraph  # noqa: E402
from torch_models import EXPORT_WARNINGS, export  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 3, 16, 16)


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.bn1 = torch.nn.BatchNorm2d(8)
        self.prelu = torch.nn.PReLU(8)
        self.conv2 = torch.nn.Conv2d(8, 8, 3, stride=2, padding=1, groups=2)
        self.bn2 = torch.nn.BatchNorm2d(8)
        self.fc = torch.nn.Linear(8 * 4 * 4, 10)

    def forward(self, x):
        y = self.prelu(self.bn1(self.conv1(x)))
        y = torch.nn.functional.max_pool2d(torch.relu(self.bn2(self.conv2(y))), 2)
        y = torch.softmax(self.fc(torch.flatten(y, 1)), dim=-1)
        return y.clamp(max=0.5)


def exported(tmp_path):
    torch.manual_seed(0)
    net = Net().eval()
    for bn in (net.bn1, net.bn2):
        bn.running_mean.uniform_(-0.5, 0.5)
        bn.running_var.uniform_(0.5, 2.0)
    return export(net, SHAPE, tmp_path, script=True)


def test_small_cnn_keeps_its_outputs(tmp_path, logs):
    model = exported(tmp_path)
    ir = IRGraph(model, initializer_dat={})
    ops_before = [(n.op_type, list(n.output)) for n in ir.model.graph.node]
    assert pd.GraphOptimizer(ir, None, None, None).correct_ops({}, result_print=True, check_disable=True)
    lines = [t[4:] for t in texts(logs, "DEBUG") if t.startswith("    ")]
    # The exporter folds the BatchNorms and writes every convolution attribute; what is left
    # to make canonical is the Linear's bias, Softmax's negative axis and the open bound.
    assert lines == ["Gemm (/fc/Gemm): correct bias shape", "Softmax (/Softmax): correct neg axis param",
                     "Clip (/Clip): correct /Clip_min'"]
    assert [(n.op_type, list(n.output)) for n in ir.model.graph.node] == ops_before
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    after = onnx.load(path)
    onnx.checker.check_model(after)
    x = np.random.default_rng(4).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    np.testing.assert_allclose(run_ort(after, {name: x})[0], run_ort(model, {name: x})[0], rtol=1e-4, atol=1e-5)
    logs.clear()
    assert not pd.GraphOptimizer(ir, None, None, None).correct_ops({}, result_print=True, check_disable=True)
