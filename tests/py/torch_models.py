"""What the tests that prove a pass on a network defined in PyTorch share: the exporter's
warnings they silence, and the export through our converter layer as `load_pytorch` does it
(TorchScript saved and loaded, then converted)."""
import pytest

torch = pytest.importorskip("torch")

import fuse_orders  # noqa: E402
from vexo.base.convertor.torch2onnx import pytorch as t2o  # noqa: E402

# What PyTorch's TorchScript exporter warns about on every export.
EXPORT_WARNINGS = [pytest.mark.filterwarnings("ignore:.*deprecated:DeprecationWarning"),
                   pytest.mark.filterwarnings("ignore:The feature will be removed"),
                   pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning"),
                   pytest.mark.filterwarnings("ignore:no signature found")]


def export(net, shape, tmp_path, script=False, opset=13, check_trace=True):
    """The ONNX model of `net` (traced on a random input of `shape`, or scripted). Without
    `check_trace` the tracer does not run the network again to compare (most of its time)."""
    path = str(tmp_path / "net.pt")
    (torch.jit.script(net) if script else torch.jit.trace(net, torch.rand(*shape), check_trace=check_trace)).save(path)
    model, _, _ = t2o.from_pytorch(torch.jit.load(path), [(None, shape)], opset=opset)
    return model


def correct_and_fuse(model, npu_target=None, **fuse_kw):
    """The graph of `model` (the exporter's Constant nodes taken as initializers) after
    `correct_ops` and the fusion pass with the full rule sets, for `npu_target` when given.
    The pass runs in both of its visiting orders, which must give the same graph but for the
    names of inner tensors; the graph of the default order (following moved nodes) is returned.
    Each rebuild's local shape inference is checked against the whole one."""
    from vexo.api import model_net as mn
    from vexo.api import pass_driver as pd
    from vexo.api.model_net import IRGraph

    def run():
        ir = IRGraph(model, initializer_dat={}, **({} if npu_target is None else {"npu_target": npu_target}))
        ir.constant_to_initializer()
        ir.rebuild()
        ir.verbose = True  # no progress bar in the test output
        opt = pd.GraphOptimizer(ir, None, None, None)
        opt.correct_ops({}, check_disable=True)
        opt.fuse_ops({}, check_disable=True, **fuse_kw)
        return ir

    was = mn._set_local_inference_check(True)
    try:
        other = fuse_orders.resumed(run).model
        ir = run()
    finally:
        mn._set_local_inference_check(was)
    fuse_orders.assert_same_but_names(ir.model, other)
    return ir


class EncoderBlock(torch.nn.Module):
    """A post-norm transformer encoder layer written out (attention with `heads` heads, a GELU
    MLP of twice the width), as exports of such models give it: MatMuls around Reshapes and
    Transposes, LayerNorms and GELU taken apart."""

    def __init__(self, d, heads):
        super().__init__()
        self.h = heads
        self.qkv, self.proj = torch.nn.Linear(d, 3 * d), torch.nn.Linear(d, d)
        self.n1, self.n2 = torch.nn.LayerNorm(d), torch.nn.LayerNorm(d)
        self.f1, self.f2 = torch.nn.Linear(d, 2 * d), torch.nn.Linear(2 * d, d)

    def forward(self, x):
        b, t, d = x.shape
        q, k, v = self.qkv(x).reshape(b, t, 3, self.h, d // self.h).permute(2, 0, 3, 1, 4)
        a = torch.softmax(q @ k.transpose(-2, -1) * (d // self.h) ** -0.5, dim=-1) @ v
        x = self.n1(x + self.proj(a.transpose(1, 2).reshape(b, t, d)))
        return self.n2(x + self.f2(torch.nn.functional.gelu(self.f1(x))))


class AttentionBlock(torch.nn.Module):
    """Self-attention as a user writes it: q/k/v Linears, `view(b, n, h, d).transpose(1, 2)`,
    softmax, an output Linear and a LayerNorm over the residual sum."""

    def __init__(self, d=40, heads=8):
        super().__init__()
        self.h = heads
        self.q, self.k, self.v, self.o = (torch.nn.Linear(d, d) for _ in range(4))
        self.ln = torch.nn.LayerNorm(d)

    def forward(self, x):
        b, n, d = x.shape
        q, k, v = (f(x).view(b, n, self.h, d // self.h).transpose(1, 2) for f in (self.q, self.k, self.v))
        a = torch.softmax(q @ k.transpose(-1, -2) / (d // self.h) ** 0.5, -1) @ v
        return self.ln(x + self.o(a.transpose(1, 2).reshape(b, n, d)))


class MeanHeadCnn(torch.nn.Module):
    """Two convolutions and a Linear over the spatial mean `x.mean((2, 3))`."""

    def __init__(self):
        super().__init__()
        self.c1, self.c2 = torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.Conv2d(8, 16, 3, padding=1)
        self.fc = torch.nn.Linear(16, 10)

    def forward(self, x):
        return self.fc(torch.relu(self.c2(torch.relu(self.c1(x)))).mean((2, 3)))


def onnx_export(net, shape, path, dynamic=False, opset=17):
    """`net` through PyTorch's own ONNX exporter into `path`, input "x" and output "y", with a
    symbolic batch when `dynamic`."""
    import warnings
    axes = {"dynamic_axes": {"x": {0: "batch"}, "y": {0: "batch"}}} if dynamic else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(net, torch.rand(*shape), str(path), input_names=["x"], output_names=["y"],
                          opset_version=opset, dynamo=False, **axes)
    return str(path)
