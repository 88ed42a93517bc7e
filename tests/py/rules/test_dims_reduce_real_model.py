"""Small networks defined in PyTorch with random weights, converted by our importer, corrected
and fused: a head that reduces, gathers and broadcasts (a stored full-size channel scale, sums
and norms over channels, a mean over the plane, 2-D channel indices, an expand before a
flattening view) loses those patterns, and a gated 1-D block whose Add the dimension rules lift
reaches a fixed point; the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort

torch = pytest.importorskip("torch")

from onnx_models import texts  # noqa: E402
from torch_models import EXPORT_WARNINGS, export  # noqa: E402
from vexo.api import pass_driver as pd  # noqa: E402
from vexo.api.model_net import IRGraph  # noqa: E402
from vexo.api.session import Session  # noqa: E402

pytestmark = EXPORT_WARNINGS

SHAPE = (1, 3, 8, 8)


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
        # A per-channel scale stored at the full feature size, as some exporters leave it.
        self.register_buffer("scale", (torch.rand(1, 8, 1, 1) + 0.5).expand(1, 8, 8, 8).contiguous())
        self.register_buffer("pick", torch.tensor([[0, 2], [5, 7]]))

    def forward(self, x):
        y = torch.relu(self.conv(x)) * self.scale
        s = y.sum(dim=1, keepdim=True) + y.norm(dim=1, keepdim=True)
        g = torch.index_select(y, 1, self.pick.reshape(-1)).reshape(1, 2, 2, 8, 8) + y[:, self.pick]
        m = y.mean(dim=(2, 3))
        e = m[:, :, None].expand(1, 8, 3).reshape(1, 24)
        return s, g, e


def fold_correct_and_fuse(model, shape=SHAPE):
    """The graph after folding (the exporter computes the expand sizes), correct_ops and the
    fusion pass with the full rule sets."""
    ir = IRGraph(model, initializer_dat={})
    ir.constant_to_initializer()
    ir.rebuild()
    ir.verbose = True
    name = model.graph.input[0].name
    meta = {"attrs": {name: {"idx": 0, "shape": list(shape), "layout": "nchw", "is_output": False, "range": [0, 1],
                             "origin_dynamic": False, "dtype": "float32", "mean": [0.0] * shape[1],
                             "std": [1.0] * shape[1], "rgb2bgr": False}}}
    opt = pd.GraphOptimizer(ir, meta, {}, None)
    opt.fold_constant()
    opt.correct_ops({}, check_disable=True)
    opt.fuse_ops({}, check_disable=True)
    return ir


def test_reducing_head_loses_its_reductions_with_the_same_outputs(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)  # folding may write constant outputs beside the model
    torch.manual_seed(4)
    model = export(Net().eval(), SHAPE, tmp_path)
    ops = [n.op_type for n in model.graph.node]
    assert {"ReduceSum", "ReduceL2", "Expand"} <= set(ops), ops
    ir = fold_correct_and_fuse(model)
    after = [n.op_type for n in ir.model.graph.node]
    # The channel Gathers end as Convs once their indices are flat (the expand may leave a
    # Gather of its own on another axis); the scale keeps one value per channel.
    assert not {"ReduceSum", "ReduceL2", "Expand"} & set(after), after
    assert not [n.name for n in ir.model.graph.node if n.op_type == "Gather" and n.name.startswith("/Gather")]
    (scaled,) = [n for n in ir.model.graph.node if n.op_type == "Mul"]
    assert ir.get_shape(scaled.input[1]) == [1, 8, 1, 1]
    path = str(tmp_path / "after.onnx")
    ir.save_onnx(path)
    fused = onnx.load(path)
    x = np.random.default_rng(2).standard_normal(SHAPE).astype(np.float32)
    name = model.graph.input[0].name
    for got, want in zip(run_ort(fused, {name: x}), run_ort(model, {name: x})):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


class GatedNet(torch.nn.Module):
    """Conv1d; the second half of its output gates the first (Split, Sigmoid, Mul); the gated
    half, tiled back to the full size, is added to the Conv's output. Channels last, the same
    between Transposes, halved along the channels and tiled by a `repeat`."""

    def __init__(self, channels_last):
        super().__init__()
        self.conv = torch.nn.Conv1d(4, 8, 3, padding=1)
        self.channels_last = channels_last

    def forward(self, x):
        y = self.conv(x)
        if self.channels_last:
            t = y.transpose(1, 2)
            a, b = t.split(4, dim=2)
            return (t + (a * torch.sigmoid(b)).repeat(1, 1, 2)).transpose(1, 2)
        a, b = y.split(4, dim=2)
        return y + (a * torch.sigmoid(b)).tile(1, 1, 2)


@pytest.mark.parametrize("channels_last", [False, True], ids=["tile", "channels-last-repeat"])
def test_gated_block_reaches_a_fixed_point_with_the_same_outputs(tmp_path, monkeypatch, logs, channels_last):
    # The Add, lifted to 4-D with the Conv, sits behind the block's Reshapes as a transformer's
    # residual does: moved back into the block's rank it was lifted again, round after round.
    monkeypatch.chdir(tmp_path)
    shape = (1, 4, 8)
    torch.manual_seed(0)
    model = export(GatedNet(channels_last).eval(), shape, tmp_path)
    assert {"Conv", "Split", "Sigmoid", "Mul", "Tile", "Add"} <= {n.op_type for n in model.graph.node}
    ir = fold_correct_and_fuse(model, shape)
    assert not [t for t in texts(logs, "WARNING") if "came back to a graph" in t]
    assert [n.op_type for n in ir.model.graph.node].count("Add") == 1
    x = np.random.default_rng(3).standard_normal(shape).astype(np.float32)
    name = model.graph.input[0].name
    (got,) = Session(ir).run({name: x})  # the gate is one of our operators now
    np.testing.assert_allclose(got, run_ort(model, {name: x})[0], rtol=1e-5, atol=1e-5)
