"""The build's cost against the graph's size: `load_onnx` and `build` (float, and int8 over two
calibration samples) of graphs made by code at about 5,000 to 80,000 nodes, each build in a
fresh process pinned to one core. Kinds:

- identity: a chain of Identity nodes behind a small CNN;
- addmul: blocks of Add, Mul and Relu with a residual Add;
- conv: a chain of 3x3 Conv and Relu on 4 channels;
- convbn: a chain of 3x3 Conv, BatchNormalization and Relu on 4 channels, two of each Conv's
  output channels zero: the weight sparsification rewrites every Conv after the first;
- encoder: a PyTorch transformer encoder (`torch.nn.TransformerEncoder`, d 32, 4 heads) of as
  many layers as the size asks, exported with dynamic batch and sequence axes at opset 17
  (skipped without PyTorch);
- nested: If nodes nested `--depth` deep on a constant condition (the then branches hold the
  next level, the else branches are taken), such nests one after the other up to the size (`--depths` sets the depth check's depths).

For each kind, mode and size it prints the seconds per 1,000 nodes and each step's share of
the time: the load, the build's stages (base optimisation, folding, correction, the fusion
passes, calibration, alignment, the annotation with the model's generation, the compiler's
hand-off), and, nested inside them, every rebuild and every shape inference; then the ratio
of the per-node time at the largest size to that at the smallest; with `--runs N` each figure is
that of the fastest of N builds. The depth check builds
nested Ifs of several depths with the same number of nodes and prints the ratio of the
per-node time at the deepest to that at the shallowest.

    make size-bench [SIZE_BENCH_ARGS="--quick"]
    python3 bench/size_bench.py [--sizes 5000,10000,20000,40000,80000] [--kinds identity,addmul,conv,convbn,encoder]
        [--modes float,int8] [--quick] [--core N] [--depths 5,10,20,30] [--runs N]
"""
import argparse
import itertools
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY_ROOT = os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python"))
sys.path.insert(0, PY_ROOT)

import numpy as np  # noqa: E402

KINDS = ["identity", "addmul", "conv", "convbn", "encoder"]
# The stages in their order: "load" is timed here, the others come from the build's marks.
STAGES = ["load", "base optimisation", "folding", "correction", "fusion passes", "calibration", "alignment",
          "annotation", "compile"]
# Steps inside the stages, summed over their calls.
NESTED = ["rebuild", "shape inference"]
CHANNELS, HW = 4, 8


def small_cnn(nodes, inits, x, rng):
    """Two Conv and Relu pairs on a 1x3x8x8 input, giving a 1x4x8x8 tensor."""
    from onnx import helper, numpy_helper
    cin = 3
    for i in range(2):
        w = (rng.standard_normal((CHANNELS, cin, 3, 3)) * 0.3).astype(np.float32)
        inits.append(numpy_helper.from_array(w, f"cnn_w{i}"))
        nodes.append(helper.make_node("Conv", [x, f"cnn_w{i}"], [f"cnn_c{i}"], name=f"cnn_conv{i}", pads=[1] * 4))
        nodes.append(helper.make_node("Relu", [f"cnn_c{i}"], [f"cnn_r{i}"], name=f"cnn_relu{i}"))
        x, cin = f"cnn_r{i}", CHANNELS
    return x


def graph_model(nodes, inits, out, opset=13):
    from onnx import TensorProto, helper
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, HW, HW])],
                              [helper.make_tensor_value_info(out, TensorProto.FLOAT, None)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], ir_version=8)


def identity(size):
    from onnx import helper
    rng = np.random.default_rng(0)
    nodes, inits = [], []
    x = small_cnn(nodes, inits, "x", rng)
    for i in range(size - len(nodes)):
        nodes.append(helper.make_node("Identity", [x], [f"id{i}"], name=f"id{i}"))
        x = f"id{i}"
    return graph_model(nodes, inits, x)


def repeated(size, block):
    """The small CNN, then `block(b, x, rng)` -> (initializers, nodes, output) for b = 0, 1, ...
    on the last output while the graph stays within `size` nodes."""
    rng = np.random.default_rng(0)
    nodes, inits = [], []
    x = small_cnn(nodes, inits, "x", rng)
    for b in itertools.count():
        more_inits, more_nodes, out = block(b, x, rng)
        if len(nodes) + len(more_nodes) > size:
            return graph_model(nodes, inits, x)
        inits += more_inits
        nodes += more_nodes
        x = out


def addmul(size):
    """Blocks x + Relu((x + a) * m) with m negative: the residual sum keeps its range."""
    from onnx import helper, numpy_helper

    def block(b, x, rng):
        return ([numpy_helper.from_array(rng.uniform(-0.1, 0.1, (1, CHANNELS, 1, 1)).astype(np.float32), f"a{b}"),
                 numpy_helper.from_array(rng.uniform(-1.0, -0.5, (1, CHANNELS, 1, 1)).astype(np.float32), f"m{b}")],
                [helper.make_node("Add", [x, f"a{b}"], [f"add{b}"], name=f"add{b}"),
                 helper.make_node("Mul", [f"add{b}", f"m{b}"], [f"mul{b}"], name=f"mul{b}"),
                 helper.make_node("Relu", [f"mul{b}"], [f"relu{b}"], name=f"relu{b}"),
                 helper.make_node("Add", [f"relu{b}", x], [f"res{b}"], name=f"res{b}")], f"res{b}")
    return repeated(size, block)


def conv(size):
    from onnx import helper, numpy_helper

    def block(i, x, rng):
        w = (rng.standard_normal((CHANNELS, CHANNELS, 3, 3)) * 0.25).astype(np.float32)
        return ([numpy_helper.from_array(w, f"w{i}"),
                 numpy_helper.from_array(rng.uniform(-0.05, 0.05, CHANNELS).astype(np.float32), f"b{i}")],
                [helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], name=f"conv{i}", pads=[1] * 4),
                 helper.make_node("Relu", [f"c{i}"], [f"r{i}"], name=f"relu{i}")], f"r{i}")
    return repeated(size, block)


def convbn(size):
    from onnx import helper, numpy_helper
    zero = [1, 3]

    def block(i, x, rng):
        w = (rng.standard_normal((CHANNELS, CHANNELS, 3, 3)) * 0.25).astype(np.float32)
        b = rng.uniform(-0.05, 0.05, CHANNELS).astype(np.float32)
        shift = rng.uniform(-0.05, 0.05, CHANNELS).astype(np.float32)
        mean = rng.uniform(-0.05, 0.05, CHANNELS).astype(np.float32)
        w[zero] = b[zero] = shift[zero] = mean[zero] = 0
        params = {f"s{i}": rng.uniform(0.5, 2, CHANNELS).astype(np.float32), f"sh{i}": shift, f"m{i}": mean,
                  f"v{i}": rng.uniform(0.5, 2, CHANNELS).astype(np.float32)}
        return ([numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(b, f"b{i}")] +
                [numpy_helper.from_array(v, name) for name, v in params.items()],
                [helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], name=f"conv{i}", pads=[1] * 4),
                 helper.make_node("BatchNormalization", [f"c{i}"] + list(params), [f"n{i}"], name=f"bn{i}"),
                 helper.make_node("Relu", [f"n{i}"], [f"r{i}"], name=f"relu{i}")], f"r{i}")
    return repeated(size, block)


def nested_if(size, depth):
    """Nests of If `depth` deep one after the other, each level's branches a Mul and an Add
    beside the next If (then) or a Sub (else). The condition is a constant false: an If left
    to run time makes the graph dynamic, which the build refuses; the folding takes the else
    branches, after every step before it has seen the whole nest."""
    from onnx import TensorProto, helper, numpy_helper
    # A condition made by a node (of constants): read at every depth, it is what makes the
    # library's dead-end search double its time with each level.
    nodes = [helper.make_node("Greater", ["zero", "k"], ["cond"], name="cond")]
    inits = [numpy_helper.from_array(np.array(0, np.float32), "zero"),
             numpy_helper.from_array(np.array(1.5, np.float32), "k")]
    count = [0]

    def uid():
        count[0] += 1
        return count[0]

    def level(x, d):
        """An If at depth d reading x; returns its node and the nodes it holds."""
        u = uid()
        then_nodes = [helper.make_node("Mul", [x, "k"], [f"tm{u}"], name=f"tm{u}"),
                      helper.make_node("Add", [f"tm{u}", "k"], [f"ta{u}"], name=f"ta{u}")]
        else_nodes = [helper.make_node("Sub", [x, "k"], [f"es{u}"], name=f"es{u}")]
        held = 3
        t_out, e_out = f"ta{u}", f"es{u}"
        if d + 1 < depth:
            inner, inner_held = level(f"ta{u}", d + 1)
            then_nodes.append(inner)
            t_out, held = inner.output[0], held + 1 + inner_held
        out_vi = helper.make_tensor_value_info
        # Both branches give the input's shape: a shape that differs would make the graph dynamic.
        then_g = helper.make_graph(then_nodes, f"then{u}", [], [out_vi(t_out, TensorProto.FLOAT, [1, 3, HW, HW])])
        else_g = helper.make_graph(else_nodes, f"else{u}", [], [out_vi(e_out, TensorProto.FLOAT, [1, 3, HW, HW])])
        node = helper.make_node("If", ["cond"], [f"if{u}"], name=f"if{u}", then_branch=then_g, else_branch=else_g)
        return node, held

    x, total = "x", len(nodes)
    while True:
        node, held = level(x, 0)
        nodes.append(node)
        x, total = node.output[0], total + 1 + held
        if total + 4 * depth > size:  # a nest holds 4 nodes a level
            break
    return graph_model(nodes, inits, x), total


def encoder(size, cache):
    """About `size` nodes of a PyTorch encoder (about 166 per layer), cached by layer count."""
    import torch
    import warnings
    layers = max(1, round(size / 166))
    path = os.path.join(cache, f"encoder{layers}.onnx")
    if not os.path.exists(path):
        torch.manual_seed(0)
        layer = torch.nn.TransformerEncoderLayer(32, 4, 64, dropout=0.0, batch_first=True)
        net = torch.nn.TransformerEncoder(layer, layers, enable_nested_tensor=False).eval()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.onnx.export(net, (torch.rand(1, 16, 32),), path + ".tmp", opset_version=17, input_names=["x"],
                              output_names=["y"], dynamic_axes={"x": {0: "batch", 1: "seq"}, "y": {0: "batch", 1: "seq"}},
                              dynamo=False)
        os.replace(path + ".tmp", path)
    return path


def model_file(kind, size, cache, depth=30):
    """The model's path (made once per cache) and its node count on the main list and inside
    branches."""
    import onnx
    if kind == "encoder":
        path = encoder(size, cache)
        model = onnx.load(path)
        return path, len(model.graph.node), [1, 16, 32]
    path = os.path.join(cache, f"{kind}{size}" + (f"_d{depth}" if kind == "nested" else "") + ".onnx")
    if kind == "nested":
        model, n = nested_if(size, depth)
    else:
        model = {"identity": identity, "addmul": addmul, "conv": conv, "convbn": convbn}[kind](size)
        n = len(model.graph.node)
    if not os.path.exists(path):
        onnx.save(model, path + ".tmp")
        os.replace(path + ".tmp", path)
    return path, n, [1, 3, HW, HW]


def calibration_samples(work, shape, inputs=1):
    """Two random samples of `shape` for each of `inputs` inputs in `work`, and the dataset list
    naming them (a line per sample, a file per input)."""
    rng = np.random.default_rng(1)
    lines = []
    for k in range(2):
        names = [f"c{k}.npy" if inputs == 1 else f"c{k}_{i}.npy" for i in range(inputs)]
        for name in names:
            np.save(os.path.join(work, name), rng.standard_normal(shape).astype(np.float32))
        lines.append(" ".join(names))
    dataset = os.path.join(work, "dataset.txt")
    with open(dataset, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    return dataset


def graph_inputs(path):
    """The number of inputs the model's graph declares that no initializer fills."""
    import onnx
    g = onnx.load(path, load_external_data=False).graph
    inits = {t.name for t in g.initializer}
    return sum(1 for i in g.input if i.name not in inits)


def child(path, shape, mode, work):
    """One load and build in this process; prints the seconds per step as JSON."""
    import logging
    from vexo.api import vexo_log
    from vexo.api.vexo_api import VEXO
    from vexo.api.vexo_log import VEXOLog
    logging.getLogger().setLevel(logging.ERROR)
    VEXOLog.h_stdout.setLevel(50)
    inputs = graph_inputs(path)
    dataset = calibration_samples(work, shape, inputs)
    api = VEXO()
    cfg = dict(target_platform="sx900")
    if len(shape) == 4:
        cfg.update(mean_values=[[0] * shape[1]] * inputs, std_values=[[1] * shape[1]] * inputs)
    api.config(**cfg)
    vexo_log._stage_clock(True)
    t0 = time.monotonic()
    # The encoder's axes are left open by its export: the build fixes them.
    fixed = dict(inputs=["x"], input_size_list=[shape]) if len(shape) == 3 else {}
    assert api.load_onnx(path, **fixed) == 0
    t1 = time.monotonic()
    os.chdir(work)
    whole = True
    try:
        rc = api.build(do_quantization=mode == "int8", dataset=dataset if mode == "int8" else None)
        assert rc == 0, f"build returned {rc}"
    except ValueError as e:
        # Without the compiler the build stops at its hand-off.
        if "_build_vexo is not built yet" not in str(e):
            raise
        whole = False
    t2 = time.monotonic()
    marks = vexo_log._stage_marks()
    # A package that does not count the calls (an older tree) gives pairs.
    tallies = {t[0]: (t[1], t[2] if len(t) > 2 else 0) for t in getattr(vexo_log, "_stage_tallies", list)()}
    seconds = dict.fromkeys(STAGES, 0.0)
    seconds["load"] = t1 - t0
    # The load's own rebuilds are marked before the build's first mark; the build's checks
    # before it count with the first stage.
    build_marks = [(s, t) for s, t in marks if t >= t1]
    bounds = [t1] + [t for _, t in build_marks[1:]] + ([] if build_marks and build_marks[-1][0] == "end" else [t2])
    for (stage, _), (a, b) in zip(build_marks, zip(bounds, bounds[1:])):
        if stage != "end":
            seconds[stage] = seconds.get(stage, 0.0) + b - a
    for step in NESTED:
        seconds[step] = tallies.get(step, (0.0, 0))[0]
    calls = {step: tallies.get(step, (0.0, 0))[1] for step in NESTED}
    print("RESULT " + json.dumps({"seconds": seconds, "calls": calls, "total": t2 - t0, "whole": whole}), flush=True)


def fastest(path, shape, mode, core, timeout=None, runs=1):
    """The figures of the fastest of `runs` builds (the others met more of the machine's other
    work); None when one ran past `timeout` seconds."""
    best = None
    for _ in range(runs):
        r = run_one(path, shape, mode, core, timeout)
        if r is None:
            return None
        if best is None or r["total"] < best["total"]:
            best = r
    return best


def run_one(path, shape, mode, core, timeout=None):
    """The child's figures; None when the build ran past `timeout` seconds."""
    with tempfile.TemporaryDirectory() as work:
        cmd = [sys.executable, os.path.abspath(__file__), "--child", path, json.dumps(shape), mode, work]
        if core is not None:
            cmd = ["taskset", "-c", str(core)] + cmd
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1",
                   VEXO_PY_ROOT=PY_ROOT)
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
    line = next((ln for ln in out.stdout.splitlines() if ln.startswith("RESULT ")), None)
    if out.returncode or line is None:
        raise RuntimeError(f"the build of {path} ({mode}) failed ({out.returncode}):\n{out.stderr[-3000:]}")
    return json.loads(line[len("RESULT "):])


def shares(r):
    seconds, total, calls = r["seconds"], r["total"], r.get("calls", {})
    parts = [f"{s} {100 * seconds[s] / total:.0f}%" for s in STAGES if seconds.get(s, 0) >= 0.005 * total]
    nested = [f"{s} {100 * seconds[s] / total:.0f}% ({calls.get(s, 0)} calls)" for s in NESTED if seconds.get(s, 0) > 0]
    return ", ".join(parts) + (" (within them: " + ", ".join(nested) + ")" if nested else "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="5000,10000,20000,40000,80000")
    ap.add_argument("--kinds", default=",".join(KINDS + ["nested"]))
    ap.add_argument("--modes", default="float,int8")
    ap.add_argument("--depths", default="5,10,20,30", help="the depth check's nesting depths (nested kind)")
    ap.add_argument("--depth", type=int, default=10, help="the nesting depth of the nested kind's size runs")
    ap.add_argument("--timeout", type=float, default=900, help="seconds a build may take before it is stopped")
    ap.add_argument("--quick", action="store_true", help="sizes 5,000, 10,000 and 20,000")
    ap.add_argument("--runs", type=int, default=1,
                    help="builds per kind, mode and size; the fastest counts (a short build meets the machine's "
                         "other work as a share of its time)")
    ap.add_argument("--core", type=int, default=None, help="the core to pin to (default: the first one allowed)")
    ap.add_argument("--cache", default=os.path.join(ROOT, "build", "size-bench"), help="where the models are kept")
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        path, shape, mode, work = a.child
        return child(path, json.loads(shape), mode, work)
    sizes = [5000, 10000, 20000] if a.quick else [int(s) for s in a.sizes.split(",")]
    kinds = [k for k in a.kinds.split(",") if k]
    core = a.core if a.core is not None else min(os.sched_getaffinity(0))
    os.makedirs(a.cache, exist_ok=True)
    if "encoder" in kinds:
        try:
            import torch  # noqa: F401
        except ImportError:
            print("encoder: skipped, PyTorch is not installed")
            kinds.remove("encoder")
    print(f"one core ({core}); load average at start: {' '.join(open('/proc/loadavg').read().split()[:3])}", flush=True)
    ratios = []
    for kind in kinds:
        for mode in a.modes.split(","):
            per_node = []
            for size in sizes:
                path, n, shape = model_file(kind, size, a.cache, a.depth)
                r = fastest(path, shape, mode, core, a.timeout, a.runs)
                if r is None:
                    print(f"{kind:8s} {mode:5s} {n:6d} nodes: stopped after {a.timeout:.0f} s", flush=True)
                    per_node.append(float("inf"))
                    break
                per_k = 1000 * r["total"] / n
                per_node.append(per_k)
                print(f"{kind:8s} {mode:5s} {n:6d} nodes: {r['total']:8.2f} s, {per_k:7.3f} s per 1,000 nodes"
                      f"{'' if r['whole'] else ' (to the hand-off)'}; {shares(r)}", flush=True)
            if len(per_node) > 1:
                ratio = per_node[-1] / per_node[0]
                ratios.append((f"{kind} {mode}", ratio))
                print(f"{kind:8s} {mode:5s} per-node time at {sizes[len(per_node) - 1]:,} / at {sizes[0]:,}: "
                      f"{ratio:.2f}", flush=True)
    if "nested" in kinds and a.depths:
        depths = [int(d) for d in a.depths.split(",")]
        size = sizes[0]
        per_node = []
        for d in depths:
            path, n, shape = model_file("nested", size, a.cache, d)
            r = fastest(path, shape, "float", core, a.timeout, a.runs)
            if r is None:
                print(f"nested depth {d:3d}, {n:6d} nodes (float): stopped after {a.timeout:.0f} s", flush=True)
                per_node.append(float("inf"))
                break
            per_node.append(1000 * r["total"] / n)
            print(f"nested depth {d:3d}, {n:6d} nodes (float): {r['total']:8.2f} s, {per_node[-1]:7.3f} s per 1,000 "
                  f"nodes; {shares(r)}", flush=True)
        ratio = per_node[-1] / per_node[0]
        ratios.append((f"nested depth {depths[len(per_node) - 1]} / {depths[0]}", ratio))
        print(f"nested per-node time at depth {depths[len(per_node) - 1]} / at depth {depths[0]}: {ratio:.2f}",
              flush=True)
    print("ratios: " + ", ".join(f"{k} {v:.2f}" for k, v in ratios))
    print(f"load average at end: {' '.join(open('/proc/loadavg').read().split()[:3])}")


if __name__ == "__main__":
    main()
