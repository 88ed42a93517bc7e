"""A small transformer layer defined in PyTorch with random weights (projections, multi-head
attention with a mask and the 1/√d scale, a fully connected head), converted by our importer,
corrected and fused with the full rule sets: on v2 the attention becomes one exDotAttend, on
lite it stays in products; every Gemm and MatMul reaches the extended product, and the
reference session gives the imported model's outputs."""
import math

import numpy as np
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402
from vexo.api.session import Session  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 6, 16)
HEADS, D = 2, 8


class AttentionNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.q, self.k, self.v = (torch.nn.Linear(16, 16) for _ in range(3))
        self.out = torch.nn.Linear(16, 16)
        self.head = torch.nn.Linear(6 * 16, 10)
        self.register_buffer("mask", torch.triu(torch.full((6, 6), -1e4), 1))

    def forward(self, x):
        def heads(t):
            return t.view(1, 6, HEADS, D).transpose(1, 2)
        q, k, v = heads(self.q(x)), heads(self.k(x)), heads(self.v(x))
        s = q @ k.transpose(-2, -1) / math.sqrt(D) + self.mask
        a = torch.softmax(s, dim=-1) @ v
        y = self.out(a.transpose(1, 2).reshape(1, 6, 16))
        return self.head(torch.flatten(y, 1))


@pytest.mark.parametrize("target,fused_attention", [("v2", True), ("lite", False)])
def test_transformer_layer_reaches_the_extended_products(tmp_path, target, fused_attention):
    torch.manual_seed(3)
    model = export(AttentionNet().eval(), SHAPE, tmp_path)
    before = [n.op_type for n in model.graph.node]
    assert {"MatMul", "Softmax"} <= set(before) and ("Gemm" in before or before.count("MatMul") >= 6)
    ir = correct_and_fuse(model, npu_target=target)
    after = [n.op_type for n in ir.model.graph.node]
    assert not {"MatMul", "Gemm", "Softmax"} & set(after)
    assert ("exDotAttend" in after) == fused_attention
    # the products with constant weights run as 1x1 Convs on the hardware table
    assert {"exDotProduct", "Conv"} & set(after)
    x = np.random.default_rng(0).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    (ref,) = run_ort(model, {name: x})
    (got,) = Session(ir).run({name: x})
    np.testing.assert_allclose(got, ref, rtol=1e-4, atol=1e-5)
