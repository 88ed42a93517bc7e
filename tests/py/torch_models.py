"""What the tests that prove a pass on a network defined in PyTorch share: the exporter's
warnings they silence, and the export through our converter layer as `load_pytorch` does it
(TorchScript saved and loaded, then converted)."""
import pytest

torch = pytest.importorskip("torch")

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
    The pass runs in both of its visiting orders, which must give the same model byte for
    byte; the graph of the default order is returned."""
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

    before = pd._set_fuse_follow_moved(True)
    try:
        followed = run().model
    finally:
        pd._set_fuse_follow_moved(before)
    ir = run()
    assert_same_but_names(ir.model, followed)
    return ir


def names_by_place(model):
    """A copy of `model` whose inner tensors are named by where they stand: a node output by
    its node's name and output index, a constant by its first reader and input index; the
    constants sorted by those names. Two models equal in this form differ at most in the
    names a rewrite chose for its inner tensors."""
    import onnx
    from onnx import numpy_helper
    m = onnx.ModelProto()
    m.CopyFrom(model)
    g = m.graph
    kept = {v.name for v in g.input if v.name not in {t.name for t in g.initializer}} | {v.name for v in g.output}
    consts = {t.name for t in g.initializer}
    new = {}
    for n in g.node:
        for i, o in enumerate(n.output):
            if o and o not in kept:
                new.setdefault(o, f"{n.name}:{i}")
        for i, x in enumerate(n.input):
            if x in consts:
                new.setdefault(x, f"{n.name}<{i}")
    rename = lambda x: new.get(x, x)  # noqa: E731
    for n in g.node:
        n.input[:] = [rename(x) for x in n.input]
        n.output[:] = [rename(x) for x in n.output]
    for lst in (g.initializer, g.input, g.value_info):
        for v in lst:
            v.name = rename(v.name)
    # A rewritten constant may hold its values in another field of the message; a large one
    # is held outside the model, as a declaration.
    def canon(t):
        fields = ("raw_data", "float_data", "int32_data", "int64_data", "double_data", "uint64_data")
        if not any(len(getattr(t, f)) for f in fields):
            c = onnx.TensorProto()
            c.CopyFrom(t)
            return c
        return numpy_helper.from_array(numpy_helper.to_array(t), t.name)

    ts = [canon(t) for t in sorted(g.initializer, key=lambda t: t.name)]
    del g.initializer[:]
    g.initializer.extend(ts)
    for lst in (g.input, g.value_info):
        items = sorted(lst, key=lambda v: v.name)
        copies = []
        for v in items:
            c = onnx.ValueInfoProto()
            c.CopyFrom(v)
            copies.append(c)
        del lst[:]
        lst.extend(copies)
    return m


def assert_same_but_names(a, b):
    """The two fused models are the same but for the names of inner tensors."""
    x, y = names_by_place(a), names_by_place(b)
    assert x.SerializeToString() == y.SerializeToString(), "the two visiting orders of fuse_ops give different graphs"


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
