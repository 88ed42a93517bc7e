"""Small networks defined in PyTorch with random weights, converted by our importer, corrected
and fused with the full rule sets: relabelling nodes and an identity pick become Reshapes that
fold away, and a multi-head attention block gets its head split in front of the Q/K/V Split;
the outputs stay within float32 tolerance."""
import numpy as np
import pytest

from rule_case import run_ort
from vexo.api.session import Session

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402

pytestmark = EXPORT_WARNINGS


class RelabelNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.fc = torch.nn.Linear(8 * 8 * 8, 10)

    def forward(self, x):
        y = torch.relu(self.conv(x)).unsqueeze(1).squeeze(1)
        y = torch.index_select(y, 1, torch.arange(8))
        return self.fc(torch.flatten(y, 1)).unsqueeze(-1)


class AttentionNet(torch.nn.Module):
    S, B, E, H = 6, 2, 16, 4

    def __init__(self):
        super().__init__()
        self.qkv = torch.nn.Linear(self.E, 3 * self.E, bias=False)
        self.out = torch.nn.Linear(self.E, self.E)

    def forward(self, x):
        S, B, E, H = self.S, self.B, self.E, self.H
        D = E // H
        q, k, v = torch.split(self.qkv(x), [E, E, E], dim=-1)
        q = (q * D ** -0.5).reshape(S, B * H, D).transpose(0, 1)
        k = k.reshape(S, B * H, D).permute(1, 2, 0)
        v = v.reshape(S, B * H, D).transpose(0, 1)
        ctx = torch.softmax(q @ k, dim=-1) @ v
        return self.out(ctx.transpose(0, 1).reshape(S, B, E))


def run_and_compare(model, ir, shape, tmp_path):
    x = np.random.default_rng(4).standard_normal(shape).astype(np.float32)
    name = model.graph.input[0].name
    # The fused graph holds the toolkit's own operators, which only Session runs.
    for got, want in zip(Session(ir).run({name: x}), run_ort(model, {name: x})):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)


def test_relabelling_nodes_fold_away(tmp_path, logs):
    torch.manual_seed(0)
    shape = (1, 3, 8, 8)
    model = export(RelabelNet().eval(), shape, tmp_path)
    before = [n.op_type for n in model.graph.node]
    assert {"Unsqueeze", "Squeeze", "Flatten", "Gather"} <= set(before)
    ir = correct_and_fuse(model)
    after = [n.op_type for n in ir.model.graph.node]
    assert not {"Unsqueeze", "Squeeze", "Flatten", "Gather"} & set(after)
    run_and_compare(model, ir, shape, tmp_path)


def test_attention_heads_move_before_the_split(tmp_path, logs):
    torch.manual_seed(0)
    shape = (AttentionNet.S, AttentionNet.B, AttentionNet.E)
    model = export(AttentionNet().eval(), shape, tmp_path)
    assert "Split" in [n.op_type for n in model.graph.node]
    ir = correct_and_fuse(model)
    # the head-ordering Gather, named after the projection in front of the Split; later rules
    # may fold it into the projection's weight, leaving only nodes named after it
    assert [n for n in ir.model.graph.node if n.name.startswith("/qkv/MatMul_2gather")]
    run_and_compare(model, ir, shape, tmp_path)
