"""A small network defined in PyTorch with random weights whose exported graph holds the
patterns these folds remove (a channel shuffle behind a Conv, a scale behind a product fed by
a Conv and LeakyRelu, a scaled fully connected layer, a transposed product), imported by our
importer, corrected and fused with the full rule sets; the reference session gives the
imported model's outputs."""
import copy

import numpy as np
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402
from vexo.api.session import Session  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 4, 6, 6)


class FoldNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(4, 6, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(6, 4, 1)
        self.act = torch.nn.LeakyReLU(0.1)
        self.w = torch.nn.Parameter(torch.randn(6, 6))
        self.fc = torch.nn.Linear(4 * 36, 10)

    def forward(self, x):
        y = self.conv(x)
        # the channel shuffle of grouped networks: split, swap, merge
        y = y.view(1, 2, 3, 6, 6).transpose(1, 2).reshape(1, 6, 6, 6)
        y = self.act(self.conv2(y))
        y = (y @ self.w[:6, :6]) * 0.5
        y = (y.transpose(-2, -1) @ self.w).transpose(-2, -1)
        return self.fc(torch.flatten(y, 1)) * 2.0


OURS = ["merge_conv_channel_inner_perm", "cross_matmul_fuse_const_mul_into_conv", "fuse_transpose_matmul_transpose"]


def patterns(ir):
    """The shuffle's 5-D Transposes, the 0.5 scales and the last-axes Transposes left."""
    from onnx import helper
    model = ir.model
    consts = {t.name: ir.get_const(t.name) for t in model.graph.initializer}
    perms = [list(helper.get_attribute_value(a)) for n in model.graph.node if n.op_type == "Transpose"
             for a in n.attribute if a.name == "perm"]
    halves = [n for n in model.graph.node if n.op_type == "Mul"
              and any(i in consts and consts[i].size == 1 and float(consts[i].ravel()[0]) == 0.5 for i in n.input)]
    return (sum(len(p) == 5 for p in perms), len(halves), sum(p[-2:] == [len(p) - 1, len(p) - 2] and len(p) != 4
                                                              for p in perms))


def test_fold_network_loses_its_shuffle_scale_and_transposes(tmp_path):
    torch.manual_seed(5)
    model = export(FoldNet().eval(), SHAPE, tmp_path)
    x = np.random.default_rng(0).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    (ref,) = run_ort(model, {name: x})
    # these folds alone remove the patterns from the imported graph
    ours = correct_and_fuse(copy.deepcopy(model), passes=OURS)
    assert patterns(ours) == (0, 0, 0)
    ir = correct_and_fuse(copy.deepcopy(model))
    assert patterns(ir) == (0, 0, 0)
    assert "MatMul" not in [n.op_type for n in ir.model.graph.node]
    for fused in (ours, ir):
        (got,) = Session(fused).run({name: x})
        np.testing.assert_allclose(got, ref, rtol=1e-4, atol=1e-5)
