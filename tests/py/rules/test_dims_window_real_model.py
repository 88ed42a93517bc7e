"""A small Swin-style block defined in PyTorch with random weights (window partition, attention
scores over 5-D heads, window reverse), converted by our importer, corrected and fused: the
window chains become exTaper, the 5-D arithmetic runs in 4-D, and the outputs stay."""
import numpy as np
import onnx
import pytest

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402
from vexo.api.model_net import IRGraph  # noqa: E402
from vexo.api.session import Session  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 16, 16, 8)  # channel-last map, 2 x 2 windows of 8 x 8


class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = torch.nn.Linear(8, 8)
        self.bias = torch.nn.Parameter(torch.randn(1, 1, 2, 1, 64))

    def forward(self, x):
        b, h, w, c = x.shape
        win = x.view(b, 2, 8, 2, 8, c).permute(0, 1, 3, 2, 4, 5).reshape(-1, 64, c)  # [4, 64, 8]
        heads = self.proj(win).view(1, 4, 2, 64, 4)                                 # 5-D heads
        scores = heads.sum(-1, keepdim=True).transpose(-1, -2) + self.bias           # [1, 4, 2, 1, 64]
        att = torch.softmax(scores * 0.5, dim=-1)
        out = win * att.reshape(4, 2, 64).mean(1).unsqueeze(-1)                      # [4, 64, 8]
        return out.view(b, 2, 2, 8, 8, c).permute(0, 1, 3, 2, 4, 5).reshape(b, h, w, c)


def test_swin_style_block_fuses_windows_and_keeps_its_outputs(tmp_path, logs):
    torch.manual_seed(1)
    model = export(Block().eval(), SHAPE, tmp_path)
    ir = correct_and_fuse(model)
    ops = [n.op_type for n in ir.model.graph.node]
    assert ops.count("exTaper") == 2
    modes = sorted(a.s.decode() for n in ir.model.graph.node if n.op_type == "exTaper" for a in n.attribute
                   if a.name == "mode")
    assert modes == ["partition", "reverse"]
    for n in ir.model.graph.node:
        if n.op_type in ("Add", "Mul", "Softmax", "exSoftmax13", "Transpose"):
            shape = ir.get_shape(n.output[0])
            assert shape is None or len(shape) <= 4, (n.op_type, shape)
    x = np.random.default_rng(5).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    (want,) = Session(IRGraph(model)).run({name: x}, {})
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    (got,) = Session(IRGraph(onnx.load(path))).run({name: x}, {})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
