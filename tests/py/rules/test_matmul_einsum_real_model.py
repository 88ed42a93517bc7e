"""A small network defined in PyTorch with random weights that uses einsum, cumsum, sums,
means and gather, converted by our importer, corrected and fused with the full rule sets:
the Einsum, CumSum, ReduceSum and GatherElements nodes are lowered, and the reference
session gives the imported model's outputs."""
import numpy as np
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402
from vexo.api.session import Session  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (2, 4, 6)


class EinsumNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.w = torch.nn.Parameter(torch.randn(6, 5))
        self.v = torch.nn.Parameter(torch.randn(4, 3))
        self.register_buffer("idx", torch.randint(0, 5, (2, 4, 3)))

    def forward(self, x):
        y = torch.einsum("bij,jk->bik", x, self.w)
        z = torch.einsum("bik,ih,bjk->bhj", y, self.v, y)
        c = torch.cumsum(x, dim=2).sum(dim=1)
        g = torch.gather(y, 2, self.idx)
        return z.flatten(1), c, g.mean(dim=1)


def test_einsum_network_is_lowered(tmp_path):
    torch.manual_seed(4)
    model = export(EinsumNet().eval(), SHAPE, tmp_path)
    before = {n.op_type for n in model.graph.node}
    assert {"Einsum", "CumSum", "GatherElements"} <= before
    ir = correct_and_fuse(model, npu_target="v2")
    after = {n.op_type for n in ir.model.graph.node}
    assert not {"Einsum", "CumSum", "GatherElements", "ReduceSum"} & after
    assert "exDotProduct" in after or "Conv" in after
    x = np.random.default_rng(0).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    ref = run_ort(model, {name: x})
    got = Session(ir).run({name: x})
    for r, g in zip(ref, got):
        assert g.shape == r.shape
        np.testing.assert_allclose(g, r, rtol=1e-4, atol=1e-4)
