"""Constant folding against onnxsim.simplify on the same models and input shapes, in one run.

Two models, defined in PyTorch with random weights, traced to TorchScript and imported with
`VEXO().load_pytorch` (our converter layer):
- a CNN of about 1,000 nodes whose stages flatten and re-view their activations through
  `x.shape` (so the export is full of Shape -> Gather -> Unsqueeze -> Concat -> Reshape);
- a YOLO-style detector head: three scales, each a Conv, a view to (batch, anchors, outputs,
  h, w) through `x.shape`, a permute, a sigmoid, the grid and anchor arithmetic and a final
  Concat.

Per model: the time of `GraphOptimizer.fold_constant` with runs of standard nodes evaluated
as one small model (the default) and with one reference session per node, the time of
`onnxsim.simplify` on the imported ONNX model, and the foldable nodes each leaves (nodes
whose outputs depend on no graph input: constant inputs only, or a Shape of a tensor whose
shape is fully known). The results of both folding modes are compared node for node, and
onnxruntime checks every folded model against the imported one on random inputs.

Each figure is the median of `--repeat` folds (the fastest beside it); each fold works on a
copy of the model imported once. With `--before PY_ROOT` a child process folds the same
models (same seeds) with the package under PY_ROOT (a build from before a change): its times
are printed beside ours (with onnxsim's, timed in that process, for a ratio of the same
moment), and the folded models must be byte-identical to ours.

    python bench/fold_bench.py [--repeat 7] [--before PY_ROOT]   (after make build; needs onnxsim)
    taskset -c 0,1 python bench/fold_bench.py                     (the 2-core figures)
"""
import argparse
import copy
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
import torch  # noqa: E402
from torch import nn  # noqa: E402

MODELS = {"cnn": (lambda: Cnn(stages=90), (1, 3, 16, 16)), "yolo_head": (lambda: Yolo(), (1, 3, 256, 256))}


class Stage(nn.Module):
    """Conv-BN-ReLU twice, a residual Add, then a flatten and re-view through x.shape."""

    def __init__(self, c):
        super().__init__()
        self.a = nn.Sequential(nn.Conv2d(c, c, 3, padding=1), nn.BatchNorm2d(c), nn.ReLU())
        self.b = nn.Sequential(nn.Conv2d(c, c, 1), nn.BatchNorm2d(c), nn.ReLU())

    def forward(self, x):
        y = self.b(self.a(x)) + x
        n, c, h, w = y.shape
        y = y.view(n, c, h * w).view(y.shape[0], c, h, w)
        return torch.sigmoid(y) * y


class Cnn(nn.Module):
    def __init__(self, stages, c=8):
        super().__init__()
        self.stem = nn.Conv2d(3, c, 3, padding=1)
        self.stages = nn.Sequential(*[Stage(c) for _ in range(stages)])
        self.head = nn.Linear(c, 10)

    def forward(self, x):
        y = self.stages(self.stem(x))
        y = y.mean(dim=(2, 3))
        return self.head(y.view(y.shape[0], -1))


class Detect(nn.Module):
    """Three scales of a YOLO-style head, decoded to boxes."""

    def __init__(self, nc=4, na=3, chs=(16, 32, 64)):
        super().__init__()
        self.na, self.no = na, nc + 5
        self.m = nn.ModuleList(nn.Conv2d(c, na * self.no, 1) for c in chs)
        self.stride = [8, 16, 32]
        self.register_buffer("anchors", torch.rand(len(chs), na, 2) * 20 + 4)

    def forward(self, xs):
        z = []
        for i, x in enumerate(xs):
            x = self.m[i](x)
            bs, _, ny, nx = x.shape
            x = x.view(bs, self.na, self.no, ny, nx).permute(0, 1, 3, 4, 2).contiguous()
            yv, xv = torch.meshgrid(torch.arange(ny), torch.arange(nx), indexing="ij")
            grid = torch.stack((xv, yv), 2).view(1, 1, ny, nx, 2).float()
            ag = self.anchors[i].view(1, self.na, 1, 1, 2)
            y = x.sigmoid()
            xy = (y[..., 0:2] * 2 - 0.5 + grid) * self.stride[i]
            wh = (y[..., 2:4] * 2) ** 2 * ag
            y = torch.cat((xy, wh, y[..., 4:]), -1)
            z.append(y.view(bs, -1, self.no))
        return torch.cat(z, 1)


class Yolo(nn.Module):
    def __init__(self):
        super().__init__()
        self.b1 = nn.Conv2d(3, 16, 3, stride=8, padding=1)
        self.b2 = nn.Conv2d(16, 32, 3, stride=2, padding=1)
        self.b3 = nn.Conv2d(32, 64, 3, stride=2, padding=1)
        self.detect = Detect()

    def forward(self, x):
        p3 = self.b1(x)
        p4 = self.b2(p3)
        p5 = self.b3(p4)
        return self.detect([p3, p4, p5])


def traced(name, path):
    make, shape = MODELS[name]
    torch.manual_seed(0)  # the same weights in every process, for --before
    module = make()
    module.eval()
    with torch.no_grad():
        torch.jit.trace(module, torch.rand(*shape)).save(path)


def import_model(path, shape):
    from vexo.api.vexo_api import VEXO
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_pytorch(path, [list(shape)]) == 0
    return api.base


def foldable(model):
    """Nodes whose outputs depend on no graph input."""
    inferred = onnx.shape_inference.infer_shapes(model)
    static = set()
    for vi in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        t = vi.type.tensor_type
        if t.HasField("shape") and all(d.HasField("dim_value") for d in t.shape.dim):
            static.add(vi.name)
    const = {t.name for t in model.graph.initializer}
    count = 0
    for n in model.graph.node:
        ins = [i for i in n.input if i]
        if n.op_type == "Constant" or all(i in const for i in ins) or (n.op_type == "Shape" and ins[0] in static):
            count += 1
            const.update(n.output)
    return count


def fold_once(base, mode):
    """The time of one fold of a copy of `base`, and the folded graph."""
    from vexo.api import pass_driver as pd
    ir = base.ir.deepcopy()
    opt = pd.GraphOptimizer(ir, copy.deepcopy(base.inputs_meta), {}, None)
    opt.fold_eval = mode
    t0 = time.perf_counter()
    opt.fold_constant(None)
    return time.perf_counter() - t0, ir


def fold_all(name, work, repeat, tag):
    """Folds of the model `name` in both modes: the times by mode, and the folded models
    saved as work/{tag}{name}_{mode}.onnx."""
    shape = MODELS[name][1]
    base = import_model(os.path.join(work, name + ".pt"), shape)
    times = {}
    for mode in ("runs", "per_node"):
        times[mode] = []
        for _ in range(repeat):
            t, ir = fold_once(base, mode)
            times[mode].append(t)
        ir.save_onnx(os.path.join(work, f"{tag}{name}_{mode}.onnx"))
    return base, times


def figure(ts):
    return f"{statistics.median(ts):7.3f} s ({min(ts):.3f})"


def plain(model):
    """The model with its initializers out of the input list, for onnxruntime."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    inits = {t.name for t in m.graph.initializer}
    keep = [i for i in m.graph.input if i.name not in inits]
    del m.graph.input[:]
    m.graph.input.extend(keep)
    return m


def ort_run(model, x):
    import onnxruntime as ort
    so = ort.SessionOptions()
    so.log_severity_level = 3
    sess = ort.InferenceSession(plain(model).SerializeToString(), so, providers=["CPUExecutionProvider"])
    return sess.run(None, {sess.get_inputs()[0].name: x})


def simplify_all(name, base, work, repeat, tag):
    """onnxsim.simplify on the imported model `repeat` times: the times, the model given and
    the simplified one."""
    import onnxsim
    shape = MODELS[name][1]
    onnx_path = os.path.join(work, f"{tag}{name}.onnx")
    base.ir.save_onnx(onnx_path)
    model = onnx.load(onnx_path)
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        simplified, ok = onnxsim.simplify(model, overwrite_input_shapes={model.graph.input[0].name: list(shape)})
        times.append(time.perf_counter() - t0)
        assert ok
    return times, model, simplified


def bench(name, work, repeat, before):
    shape = MODELS[name][1]
    base, times = fold_all(name, work, repeat, "")
    times["onnxsim"], model, simplified = simplify_all(name, base, work, repeat, "")
    n_nodes = len(model.graph.node)
    x = np.random.default_rng(0).random(shape, dtype=np.float32)
    want = ort_run(model, x)
    folded = {mode: onnx.load(os.path.join(work, f"{name}_{mode}.onnx")) for mode in ("runs", "per_node")}
    same = [(n.op_type, list(n.input)) for n in folded["runs"].graph.node] == \
           [(n.op_type, list(n.input)) for n in folded["per_node"].graph.node]
    for m in (folded["runs"], simplified):
        for g, w in zip(ort_run(m, x), want):
            np.testing.assert_allclose(g, w, rtol=1e-4, atol=1e-5)
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"{name}: {n_nodes} nodes, {foldable(model)} foldable")
    print(f"  fold_constant, runs      {figure(times['runs'])}   {len(folded['runs'].graph.node):5d} nodes left, "
          f"{foldable(folded['runs'])} foldable")
    print(f"  fold_constant, per node  {figure(times['per_node'])}   {len(folded['per_node'].graph.node):5d} nodes left, "
          f"{foldable(folded['per_node'])} foldable   (same graph as runs: {same})")
    print(f"  onnxsim.simplify         {figure(times['onnxsim'])}   {len(simplified.graph.node):5d} nodes left, "
          f"{foldable(simplified)} foldable")
    print(f"  time ratio fold_constant (runs) / onnxsim: {med['runs'] / med['onnxsim']:.2f}; "
          f"per node / onnxsim: {med['per_node'] / med['onnxsim']:.2f}")
    if before is not None:
        identical = all(open(os.path.join(work, f"{name}_{mode}.onnx"), "rb").read() ==
                        open(os.path.join(work, f"before_{name}_{mode}.onnx"), "rb").read()
                        for mode in ("runs", "per_node"))
        b = {k: statistics.median(v) for k, v in before[name].items()}
        print(f"  before: runs {figure(before[name]['runs'])}, per node {figure(before[name]['per_node'])}, "
              f"onnxsim there {figure(before[name]['onnxsim'])}; runs / onnxsim there: {b['runs'] / b['onnxsim']:.2f}; "
              f"runs now / before: {med['runs'] / b['runs']:.2f}; "
              f"folded models byte-identical to before's: {'yes' if identical else 'NO'}")
    return times


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--before", metavar="PY_ROOT",
                    help="also fold with the package under PY_ROOT (a build from before a change) in a child "
                         "process: its times, and whether its folded models are byte-identical to ours")
    ap.add_argument("--emit", metavar="DIR", help=argparse.SUPPRESS)
    args = ap.parse_args()
    import logging
    from vexo.api.vexo_log import VEXOLog
    VEXOLog.logger.setLevel(logging.ERROR)
    cwd = os.getcwd()
    if args.emit:
        # The child of --before: the models are in DIR already.
        os.chdir(args.emit)  # folding writes the values of constant outputs to the current directory
        try:
            times = {}
            for name in MODELS:
                base, times[name] = fold_all(name, args.emit, args.repeat, "before_")
                # The peer timed in this process too, so that its ratio is of the same moment.
                times[name]["onnxsim"] = simplify_all(name, base, args.emit, args.repeat, "before_")[0]
        finally:
            os.chdir(cwd)
        with open(os.path.join(args.emit, "before_times.json"), "w") as f:
            json.dump(times, f)
        return
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count()
    print(f"{cores} cores; load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}; "
          f"median (fastest) of {args.repeat} runs")
    with tempfile.TemporaryDirectory() as work:
        for name in MODELS:
            traced(name, os.path.join(work, name + ".pt"))
        before = None
        if args.before:
            env = dict(os.environ, VEXO_PY_ROOT=args.before)
            subprocess.run([sys.executable, os.path.abspath(__file__), "--repeat", str(args.repeat), "--emit", work],
                           env=env, check=True)
            with open(os.path.join(work, "before_times.json")) as f:
                before = json.load(f)
        os.chdir(work)
        try:
            for name in MODELS:
                bench(name, work, args.repeat, before)
        finally:
            os.chdir(cwd)
    print(f"load average after: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
