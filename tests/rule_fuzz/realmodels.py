"""Realistic starting points: small networks as PyTorch users write them (random weights),
exported as the exporter gives them, brought to the state the fusion pass sees (constants as
initializers, the operator correction run), and cut down to the neighbourhood of each place
a rule fires there. A two-node fixture shows a rule's pattern; an export shows the producers,
readers, shapes and constants that surround it in a real model."""
import hashlib
import io
import os
import tempfile
import warnings

import numpy as np
import onnx
from onnx import helper

from rule_fuzz import oracle

CACHE = os.path.join(tempfile.gettempdir(), f"vexo_rule_fuzz_models_{os.getuid()}")


def _nets():
    """(name, module, input shapes, opset): the networks, built on demand (torch is heavy)."""
    import torch
    from torch import nn
    F = nn.functional
    torch.manual_seed(0)

    class Res(nn.Module):
        def __init__(self):
            super().__init__()
            self.c1, self.b1 = nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8)
            self.c2, self.b2 = nn.Conv2d(8, 8, 3, padding=1, bias=False), nn.BatchNorm2d(8)
            self.down = nn.Conv2d(8, 16, 1, stride=2)
            self.fc = nn.Linear(16, 10)

        def forward(self, x):
            y = F.relu(self.b1(self.c1(x)))
            y = F.relu(y + self.b2(self.c2(y)))
            y = F.max_pool2d(y, 2) + F.avg_pool2d(y, 2)
            y = self.down(F.pad(y, (1, 0, 1, 0)))
            return F.log_softmax(self.fc(torch.flatten(F.adaptive_avg_pool2d(y, 1), 1)), -1)

    class Mobile(nn.Module):
        def __init__(self):
            super().__init__()
            self.pw, self.dw = nn.Conv2d(4, 12, 1), nn.Conv2d(12, 12, 3, padding=1, groups=12)
            self.se1, self.se2 = nn.Conv2d(12, 3, 1), nn.Conv2d(3, 12, 1)
            self.out, self.bn = nn.Conv2d(12, 6, 1), nn.BatchNorm2d(6)
            self.prelu = nn.PReLU(6)

        def forward(self, x):
            y = F.hardswish(self.pw(x))
            y = F.relu6(self.dw(y))
            s = torch.sigmoid(self.se2(F.relu(self.se1(y.mean((2, 3), keepdim=True)))))
            y = self.bn(self.out(y * s))
            b, c, h, w = y.shape
            shuffled = y.reshape(b, 2, c // 2, h, w).transpose(1, 2).reshape(b, c, h, w)
            return self.prelu(shuffled) + F.hardsigmoid(y) * y

    class Yolo(nn.Module):
        def __init__(self):
            super().__init__()
            self.c1, self.c2 = nn.Conv2d(12, 8, 3, padding=1), nn.Conv2d(16, 8, 1)
            self.head = nn.Conv2d(8, 2 * (5 + 3), 1)

        def forward(self, x):
            x = torch.cat([x[..., ::2, ::2], x[..., 1::2, ::2], x[..., ::2, 1::2], x[..., 1::2, 1::2]], 1)
            y = F.silu(self.c1(x))
            a, b = y.chunk(2, 1)
            up = F.interpolate(F.max_pool2d(y, 2), scale_factor=2.0, mode="nearest")
            y = F.silu(self.c2(torch.cat([a, b, up], 1)))
            p = self.head(y)
            n, _, h, w = p.shape
            p = p.view(n, 2, 8, h, w).permute(0, 1, 3, 4, 2)
            return torch.sigmoid(p[..., :4]) * 2.0 - 0.5, p[..., 4:].softmax(-1)

    class Encoder(nn.Module):
        def __init__(self, d=16, heads=2):
            super().__init__()
            self.h = heads
            self.qkv, self.proj = nn.Linear(d, 3 * d), nn.Linear(d, d)
            self.n1, self.n2 = nn.LayerNorm(d), nn.LayerNorm(d)
            self.f1, self.f2 = nn.Linear(d, 2 * d), nn.Linear(2 * d, d)

        def forward(self, x, mask):
            b, t, d = x.shape
            q, k, v = self.qkv(x).reshape(b, t, 3, self.h, d // self.h).permute(2, 0, 3, 1, 4)
            s = q @ k.transpose(-2, -1) * (d // self.h) ** -0.5
            s = s.masked_fill(mask[:, None, None, :] < 0.5, float("-inf")) + (1.0 - mask[:, None, None, :]) * -10000.0
            a = torch.softmax(s, dim=-1) @ v
            x = self.n1(x + self.proj(a.transpose(1, 2).reshape(b, t, d)))
            g = F.gelu(self.f1(x), approximate="tanh") + F.gelu(self.f1(x))
            return self.n2(x + self.f2(g))

    class Recurrent(nn.Module):
        def __init__(self):
            super().__init__()
            self.lstm = nn.LSTM(6, 5, batch_first=True, bidirectional=True)
            self.gru = nn.GRU(10, 4)
            self.cell = nn.LSTMCell(4, 3)

        def forward(self, x):
            y, _ = self.lstm(x)
            y, _ = self.gru(y.transpose(0, 1))
            h = c = torch.zeros(y.shape[1], 3)
            for t in range(y.shape[0]):
                h, c = self.cell(y[t], (h, c))
            return h

    class Misc(nn.Module):
        def __init__(self):
            super().__init__()
            self.emb = nn.Embedding(11, 6)
            self.up = nn.ConvTranspose2d(6, 4, 2, stride=2)
            self.inorm = nn.InstanceNorm2d(4, affine=True)
            self.gn = nn.GroupNorm(2, 4)

        def forward(self, idx, img):
            e = self.emb(idx)                                         # [B, T, 6]
            e = F.elu(e) + F.softplus(e) * torch.tanh(F.softplus(e))  # mish-like
            z = torch.einsum("btc,bsc->bts", e, e).cumsum(-1)
            top = torch.topk(z, 2, dim=-1).values.argmax(-1)
            y = self.up(F.pad(img, (1, 1, 1, 1), mode="reflect"))
            y = self.gn(self.inorm(F.leaky_relu(y, 0.1)))
            y = F.pixel_shuffle(F.interpolate(y, scale_factor=2.0, mode="bilinear", align_corners=False), 2)
            w = torch.where(y > 0, y, torch.zeros_like(y)).clamp(-1.0, 3.0)
            return z.sum(-1, keepdim=True).exp().log() + top[..., None], torch.flip(w, [-1]).abs().sqrt()

    return [
        ("res", Res(), [[1, 3, 16, 16]], 13),
        ("mobile", Mobile(), [[2, 4, 8, 8]], 13),
        ("yolo", Yolo(), [[1, 3, 16, 16]], 13),
        ("encoder", Encoder(), [[2, 5, 16], [2, 5]], 14),
        ("recurrent", Recurrent(), [[2, 4, 6]], 14),
        ("misc", Misc(), [("int", [2, 5]), [1, 6, 4, 4]], 17),
        ("res11", Res(), [[1, 3, 16, 16]], 11),
        ("encoder17", Encoder(), [[1, 4, 16], [1, 4]], 17),
    ]


def _export(net, shapes, opset):
    import torch
    args = []
    for s in shapes:
        if isinstance(s, tuple):
            args.append(torch.randint(0, 11, s[1]))
        else:
            args.append(torch.rand(*s))
    if len(shapes) == 2 and not isinstance(shapes[1], tuple) and len(shapes[1]) == 2 and len(shapes[0]) == 3:
        args[1] = (torch.rand(*shapes[1]) > 0.3).float()  # a mask of ones and zeros
    f = io.BytesIO()
    net.eval()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(net, tuple(args), f, opset_version=opset, dynamo=False,
                          training=torch.onnx.TrainingMode.EVAL)
    model = onnx.load_from_string(f.getvalue())
    # What the exporter leaves computed (a Pad's amounts, a Reshape's shape from the input's
    # shape) a build folds before the rules run; onnxsim's folding alone does the same here.
    import onnxsim
    folded, ok = onnxsim.simplify(model, perform_optimization=False)
    return folded if ok else model


NAMES = ("res", "mobile", "yolo", "encoder", "recurrent", "misc", "res11", "encoder17")


def exported():
    """[(name, model)] of every network, exported once per machine and kept in a cache folder
    (PyTorch is loaded only to make what the folder lacks)."""
    os.makedirs(CACHE, exist_ok=True)
    paths = {name: os.path.join(CACHE, f"{name}.onnx") for name in NAMES}
    if not all(os.path.exists(p) for p in paths.values()):
        for name, net, shapes, opset in _nets():
            if not os.path.exists(paths[name]):
                tmp = paths[name] + f".{os.getpid()}"
                onnx.save(_export(net, shapes, opset), tmp)
                os.replace(tmp, paths[name])
    return [(name, onnx.load(paths[name])) for name in NAMES]


def prepared(model):
    """The model as the fusion pass receives it: exporter constants as initializers, the
    standard passes and the operator correction run (the exporter folded its constants)."""
    from vexo.api import pass_driver as pd
    from vexo.api.model_net import IRGraph
    ir = IRGraph(model, initializer_dat={}, verbose=True)  # no progress bar
    ir.constant_to_initializer()
    ir.rebuild()
    ir.verbose = True
    opt = pd.GraphOptimizer(ir, None, None, None)
    # The standard passes write their check file into the working folder.
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
            opt.base_optimize()
        finally:
            os.chdir(here)
    opt.correct_ops({}, check_disable=True)
    return ir.model


def neighbourhood(model, centre, depth=2):
    """The sub-model of the nodes within `depth` edges of the nodes `centre` (names): tensors
    read from outside become graph inputs, tensors read outside or leaving the model its
    outputs. None where the cut is no valid model."""
    g = model.graph
    inferred = onnx.shape_inference.infer_shapes(model, data_prop=True)
    types = {v.name: v for v in list(inferred.graph.value_info) + list(inferred.graph.input) +
             list(inferred.graph.output)}
    producer = {o: n.name for n in g.node for o in n.output}
    readers = {}
    for n in g.node:
        for i in n.input:
            readers.setdefault(i, []).append(n.name)
    by_name = {n.name: n for n in g.node}
    keep = set(centre)
    frontier = set(centre)
    for _ in range(depth):
        nxt = set()
        for name in frontier:
            n = by_name[name]
            nxt |= {producer[i] for i in n.input if i in producer}
            for o in n.output:
                nxt |= set(readers.get(o, []))
        frontier = nxt - keep
        keep |= nxt
    nodes = [n for n in g.node if n.name in keep]
    inits = {t.name for t in g.initializer}
    made = {o for n in nodes for o in n.output}
    ins, outs = [], []
    for n in nodes:
        for i in n.input:
            if i and i not in made and i not in inits and i not in {v.name for v in ins}:
                if i not in types:
                    return None
                ins.append(types[i])
    graph_outs = {o.name for o in g.output}
    for n in nodes:
        for o in n.output:
            if o and (o in graph_outs or any(r not in keep for r in readers.get(o, []))):
                if o not in types:
                    return None
                outs.append(types[o])
    used = {i for n in nodes for i in n.input}
    sub = helper.make_graph(nodes, "cut", ins, outs, [t for t in g.initializer if t.name in used])
    m = helper.make_model(sub, opset_imports=list(model.opset_import), ir_version=min(model.ir_version or 9, 9))
    return m


_SEEDS = {}


def seeds_for(rule, chain):
    """[(model, graph settings)] cut from the prepared networks around where `rule` fires."""
    if rule.key in _SEEDS:
        return _SEEDS[rule.key]
    out = []
    for name, model in _prepared_models():
        try:
            from rule_fuzz import catalog
            with catalog.enter(rule, chain) as key:
                fused = oracle.fuse(model, key, {})
        except Exception:  # noqa: BLE001 - the fuzzer proper reports a rule that raises
            continue
        after = {n.SerializeToString() for n in fused.graph.node}
        changed = [n.name for n in model.graph.node if n.SerializeToString() not in after]
        if not changed:
            continue
        for depth in (1, 2):
            cut = neighbourhood(model, changed[:6], depth)
            if cut is not None and oracle.check_valid(cut, reference=True) is None:
                out.append((cut, {}))
    _SEEDS[rule.key] = out
    return out


_PREPARED = None


def _prepared_models():
    global _PREPARED
    if _PREPARED is None:
        _PREPARED = []
        for name, model in exported():
            try:
                _PREPARED.append((name, prepared(model)))
            except Exception:  # noqa: BLE001 - a network the correction refuses adds nothing
                continue
    return _PREPARED


def digest():
    return hashlib.sha1(b"".join(m.SerializeToString() for _, m in exported())).hexdigest()[:12]


if __name__ == "__main__":
    for name, model in exported():
        p = prepared(model)
        print(name, len(model.graph.node), "->", len(p.graph.node), sorted({n.op_type for n in p.graph.node}))
    _ = np
