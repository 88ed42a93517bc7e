"""A small network defined in PyTorch with random weights that flattens its feature map, then
turns it to channels-last for a gate and a channel scale: converted by our importer and
corrected, the fusion pass with a test table naming the generic two-operator swap moves the
Reshape below the Relu and the Transpose below the gate and the scale, and the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, export  # noqa: E402
from vexo.api import fuse_rules  # noqa: E402
from vexo.api import pass_driver as pd  # noqa: E402
from vexo.api.model_net import IRGraph  # noqa: E402
from vexo.api.rules import swap  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 3, 16, 16)
PAIRS = [("Reshape", "Relu"), ("Transpose", "Sigmoid"), ("Transpose", "Mul")]


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.scale = torch.nn.Parameter(torch.rand(8) + 0.5)

    def forward(self, x):
        t = torch.relu(self.conv(x).reshape(1, 8, 256))
        return torch.sigmoid(t.transpose(1, 2)) * self.scale


@pytest.fixture
def swap_table():
    saved = dict(fuse_rules.fuse_rules)
    keys = []
    for a, b in PAIRS:
        key = f"swap_two_op_{a}_{b}".lower()
        fuse_rules.fuse_rules[key] = {"ops": [a, b], "proc": swap._p_swap_two_op}
        keys.append(key)
    yield keys
    fuse_rules.fuse_rules.clear()
    fuse_rules.fuse_rules.update(saved)


def follows(model, a, b):
    readers = {i: n for n in model.graph.node for i in n.input}
    return any(n.op_type == a and readers.get(n.output[0]) is not None and readers[n.output[0]].op_type == b
               for n in model.graph.node)


def test_reshape_and_transpose_move_below_their_readers(tmp_path, swap_table, logs):
    torch.manual_seed(57)
    model = export(Net().eval(), SHAPE, tmp_path)
    assert follows(model, "Reshape", "Relu") and follows(model, "Transpose", "Sigmoid")
    ir = IRGraph(model, initializer_dat={})
    ir.constant_to_initializer()
    ir.rebuild()
    ir.verbose = True  # no progress bar in the test output
    opt = pd.GraphOptimizer(ir, None, None, None)
    opt.correct_ops({}, check_disable=True)
    opt.fuse_ops({}, passes=swap_table, check_disable=True)
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    fused = onnx.load(path)
    # the Transpose, once below the gate, meets the scale and moves below it too
    assert not any(follows(fused, a, b) for a, b in PAIRS)
    assert [n.op_type for n in fused.graph.node][-1] == "Transpose"
    x = np.random.default_rng(5).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    for got, want in zip(run_ort(fused, {name: x}), run_ort(model, {name: x})):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
