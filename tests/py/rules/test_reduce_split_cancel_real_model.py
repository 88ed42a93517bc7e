"""A small network defined in PyTorch with random weights whose channel shuffle, re-joined
Split parts, Concat cut back by a Split and by a Slice, and feed-forward block between
Reshapes are what the exporter leaves. Converted by our importer, corrected and fused with
the full rule sets, those copies go (and stay without these rules), and the outputs stay."""
import numpy as np
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402
from vexo.api.session import Session  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 3, 8, 8)
KEYS = ["remove_concat_split", "remove_concat_slice", "fuse_split_concat", "fuse_split_split",
        "fuse_transformer_FFN_reshape", "fuse_channel_shuffle_split_concat_to_gather", "fuse_two_concat",
        "fuse_two_scatternd", "fuse_two_scatternd2"]


class ShuffleNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv0 = torch.nn.Conv2d(3, 6, 3, padding=1)
        self.conv_a = torch.nn.Conv2d(6, 3, 1)
        self.conv_b = torch.nn.Conv2d(6, 5, 1)
        self.conv1 = torch.nn.Conv2d(8, 8, 1)
        self.ffn = torch.nn.Sequential(torch.nn.Linear(64, 64), torch.nn.Sigmoid())

    def forward(self, x):
        y = torch.relu(self.conv0(x))
        a, b, c = torch.split(y, [2, 2, 2], 1)
        y = torch.cat([c, a, b], 1)
        z = torch.sigmoid(self.conv1(torch.cat([self.conv_a(y), self.conv_b(y)], 1)))
        p = torch.split(z, [2, 3, 3], 1)
        w = torch.cat([p[0], p[1], torch.relu(p[2])], 1)
        u, v = torch.split(torch.cat([torch.relu(w), z], 1), [8, 8], 1)
        t = u * v + torch.cat([u, v], 1)[:, 8:16]
        f = self.ffn(t.reshape(1, 8, 64))
        return (t + f.reshape(1, 8, 8, 8)).reshape(1, 512)


def test_shuffle_net_loses_its_copies_and_keeps_its_outputs(tmp_path):
    torch.manual_seed(0)
    model = export(ShuffleNet().eval(), SHAPE, tmp_path)
    before = [n.op_type for n in model.graph.node]
    assert before.count("Split") == 3 and before.count("Slice") == 1 and before.count("Reshape") == 3
    without = [n.op_type for n in correct_and_fuse(model, passes_dis=KEYS).model.graph.node]
    assert without.count("Split") == 3 and "Slice" in without and without.count("Reshape") == 3
    ir = correct_and_fuse(model)
    after = [n.op_type for n in ir.model.graph.node]
    # the shuffle went, the cut-backs went, the block's tail Reshape went
    assert after.count("Split") == 1 and "Slice" not in after and after.count("Reshape") == 2
    assert after.count("Concat") < without.count("Concat")
    x = np.random.default_rng(4).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    (got,) = Session(ir).run({name: x})  # the matmul rules leave an exDotProduct
    np.testing.assert_allclose(got, run_ort(model, {name: x})[0], rtol=1e-5, atol=1e-5)
