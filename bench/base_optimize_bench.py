"""The base optimisation's call of onnx-optimizer on long plain chains: `base_optimize` of a
graph of N Identity nodes, and of N nodes of transformer-like blocks (Transpose, MatMul, Add,
Softmax), and of the PyTorch encoder of bench/fuse_bench.py (`--encoder` layers, where PyTorch
is installed), against the library's own call on the whole graph (`onnxoptimizer.optimize`
with the same passes), whose graph names each value after a look at every node. Prints the
time of each and the ratio ours / library (below 1: faster), and whether the two graphs hold
the same operators; the library is skipped past `--peer-max` nodes.

    taskset -c 0,1 python3 bench/base_optimize_bench.py [--sizes 5000,10000,20000,40000] [--encoder 160]
"""
import argparse
import collections
import os
import tempfile
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
import onnxoptimizer  # noqa: E402
from onnx import helper  # noqa: E402

from onnx_models import init, make_model  # noqa: E402
from vexo.api.model_net import IRGraph  # noqa: E402
from vexo.api.pass_driver import GraphOptimizer  # noqa: E402


def identity_chain(n):
    nodes = [helper.make_node("Identity", [f"t{i}"], [f"t{i + 1}"], name=f"n{i}") for i in range(n)]
    return make_model(nodes, [("t0", [1, 4])], [(f"t{n}", [1, 4])])


def block_chain(n):
    rng = np.random.default_rng(0)
    nodes, inits, x = [], [], "x"
    for b in range(n // 4):
        nodes += [helper.make_node("Transpose", [x], [f"t{b}"], name=f"tp{b}", perm=[1, 0]),
                  helper.make_node("MatMul", [f"t{b}", f"W{b}"], [f"m{b}"], name=f"mm{b}"),
                  helper.make_node("Add", [f"m{b}", f"B{b}"], [f"a{b}"], name=f"add{b}"),
                  helper.make_node("Softmax", [f"a{b}"], [f"s{b}"], name=f"sm{b}", axis=-1)]
        inits += [init(f"W{b}", rng.standard_normal((8, 8)).astype(np.float32)),
                  init(f"B{b}", rng.standard_normal(8).astype(np.float32))]
        x = f"s{b}"
    return make_model(nodes, [("x", [8, 8])], [(x, [8, 8])], inits)


def ours(model):
    ir = IRGraph(model)
    t0 = time.perf_counter()
    GraphOptimizer(ir, None, None, None).base_optimize(ir_opset=13)
    return time.perf_counter() - t0, ir.model.graph.node


def library(model, passes):
    t0 = time.perf_counter()
    out = onnxoptimizer.optimize(onnx.shape_inference.infer_shapes(model), passes)
    return time.perf_counter() - t0, out.graph.node


def encoder(layers):
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    from fuse_bench import transformer_model
    return transformer_model(layers, tempfile.mkdtemp())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="5000,10000,20000,40000")
    ap.add_argument("--peer-max", type=int, default=20000)
    ap.add_argument("--encoder", type=int, default=0, help="layers of the PyTorch encoder (0: none)")
    a = ap.parse_args()
    print("load average at start:", open("/proc/loadavg").read().split()[:3])
    passes = list(GraphOptimizer(IRGraph(identity_chain(2)), None, None, None).passes)
    runs = [(kind, make, int(n)) for kind, make in (("Identity chain", identity_chain),
                                                    ("transformer-like blocks", block_chain))
            for n in a.sizes.split(",")]
    if a.encoder:
        try:
            import torch  # noqa: F401
            runs.append(("PyTorch encoder", lambda layers: encoder(layers), a.encoder))
        except ImportError:
            print("PyTorch encoder: skipped, PyTorch is not installed")
    for kind, make, n in runs:
        model = make(n)
        t, got = ours(model)
        line = f"{kind:24s} {len(model.graph.node):6d} nodes: base_optimize {t:7.2f} s ({len(got)} nodes left)"
        if len(model.graph.node) <= a.peer_max:
            tl, want = library(model, passes)
            same = collections.Counter(x.op_type for x in got) == collections.Counter(x.op_type for x in want)
            line += (f", library's whole call {tl:7.2f} s ({len(want)} nodes left), ratio {t / tl:.3f}, "
                     f"{'the same' if same else 'other'} operators")
        print(line, flush=True)
    print("load average at end:", open("/proc/loadavg").read().split()[:3])


if __name__ == "__main__":
    main()
