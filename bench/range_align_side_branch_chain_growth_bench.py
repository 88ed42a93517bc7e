"""A chain of range-preserving nodes (MaxPool, Reshape, Transpose) whose every input is also
read beside the chain (a graph output, or an Add), run through the range alignment driver at
a few sizes. Each node then hands its input's range forward to everything below it, so a rule
that walked and rewrote the chain below at every firing grew with the square of the chain;
the figure to watch is the ratio of the per-node times.

    python3 bench/range_align_side_branch_chain_growth_bench.py [--sizes 1000,4000,8000] [--side output|add]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def chain(n, side):
    vi = helper.make_tensor_value_info
    nodes, outs, names, cur = [], [], ["x"], "x"
    for i in range(n):
        op, out = ("MaxPool", "Reshape", "Transpose", "Reshape")[i % 4], f"t{i}"
        if op == "MaxPool":
            nodes.append(helper.make_node(op, [cur], [out], name=f"n{i}", kernel_shape=[1, 1]))
        elif op == "Reshape":
            nodes.append(helper.make_node(op, [cur, "shp"], [out], name=f"n{i}"))
        else:
            nodes.append(helper.make_node(op, [cur], [out], name=f"n{i}", perm=[0, 1, 3, 2]))
        if side == "output":
            outs.append(vi(cur, TensorProto.FLOAT, None))
        else:
            nodes.append(helper.make_node("Add", [cur, "one"], [f"a{i}"], name=f"add{i}"))
            outs.append(vi(f"a{i}", TensorProto.FLOAT, None))
            names.append(f"a{i}")
        names.append(out)
        cur = out
    outs.append(vi(cur, TensorProto.FLOAT, None))
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4, 8, 8])], outs,
                              [numpy_helper.from_array(np.array([1, 4, 8, 8], np.int64), "shp"),
                               numpy_helper.from_array(np.array(1.0, np.float32), "one")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), names


def align_seconds(n, side):
    from vexo.api import range_align
    from vexo.api.model_net import IRGraph
    model, names = chain(n, side)
    ir = IRGraph(model)
    rng = np.random.default_rng(0)
    tab = {}
    for name in names:
        lo = float(rng.uniform(-5, 3))
        tab[name] = {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [lo],
                     "max": [lo + float(rng.uniform(0.1, 5))], "scale": [], "zero_point": []}
    t0 = time.perf_counter()
    range_align.QuantOptimizer(ir).run(tab, False)
    seconds = time.perf_counter() - t0
    assert tab[f"t{n - 1}"]["min"] == tab["t0"]["min"] == tab["x"]["min"], "the chain did not take the first range"
    return seconds


def main():
    from vexo.api.vexo_log import set_log_level_and_file_path
    set_log_level_and_file_path(False, None)
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,4000,8000", help="nodes in the chain")
    ap.add_argument("--side", default="output", choices=["output", "add"], help="what else reads each input")
    args = ap.parse_args()
    figures = []
    for n in (int(s) for s in args.sizes.split(",")):
        t = min(align_seconds(n, args.side) for _ in range(2))
        figures.append(t / n * 1e6)
        print(f"{n:>6} nodes: {t:8.3f} s, {figures[-1]:8.1f} us per node")
    print(f"ratio, largest / smallest per node: {figures[-1] / figures[0]:.2f}")


if __name__ == "__main__":
    main()
