"""One long unbroken chain of AveragePool -> Reshape pairs run through the range alignment
driver at a few sizes. Each pool hands its input's range to everything below it, so a rule
that searched the chain below by name at every firing grew with the square of the chain; the
figure to watch is the ratio of the per-node times.

    python3 bench/range_align_pool_chain_growth_bench.py [--sizes 1000,4000,8000] [--beside]

With --beside each pool's output is also a graph output, so the Reshape below it hands its
range forward as well.
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def chain(n_pairs, beside=False):
    vi = helper.make_tensor_value_info
    nodes, cur, shown = [], "x", []
    for i in range(n_pairs):
        nodes += [helper.make_node("AveragePool", [cur], [f"p{i}"], name=f"pool{i}", kernel_shape=[1, 1]),
                  helper.make_node("Reshape", [f"p{i}", "shp"], [f"r{i}"], name=f"reshape{i}")]
        if beside:
            shown.append(vi(f"p{i}", TensorProto.FLOAT, None))
        cur = f"r{i}"
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4, 8, 8])],
                              [vi(cur, TensorProto.FLOAT, [1, 4, 8, 8])] + shown,
                              [numpy_helper.from_array(np.array([1, 4, 8, 8], np.int64), "shp")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def align_seconds(n_pairs, beside=False):
    from vexo.api import range_align
    from vexo.api.model_net import IRGraph
    ir = IRGraph(chain(n_pairs, beside))
    rng = np.random.default_rng(0)
    tab = {}
    for name in ["x"] + [f"{c}{i}" for i in range(n_pairs) for c in "pr"]:
        lo = float(rng.uniform(-5, 3))
        tab[name] = {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [lo],
                     "max": [lo + float(rng.uniform(0.1, 5))], "scale": [], "zero_point": []}
    t0 = time.perf_counter()
    range_align.QuantOptimizer(ir).run(tab, False)
    seconds = time.perf_counter() - t0
    assert tab[f"r{n_pairs - 1}"]["min"] == tab["p0"]["min"] == [min(tab["x"]["min"][0], 0.0)] or \
        tab[f"r{n_pairs - 1}"]["min"] == tab["x"]["min"], "the chain did not take the first pool's range"
    return seconds


def main():
    from vexo.api.vexo_log import set_log_level_and_file_path
    set_log_level_and_file_path(False, None)
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,4000,8000", help="nodes in the chain (two per pair)")
    ap.add_argument("--beside", action="store_true", help="each pool's output also a graph output")
    args = ap.parse_args()
    figures = []
    for n in (int(s) for s in args.sizes.split(",")):
        t = min(align_seconds(n // 2, args.beside) for _ in range(2))
        figures.append(t / n * 1e6)
        print(f"{n:>6} nodes: {t:8.3f} s, {figures[-1]:8.1f} us per node")
    print(f"ratio, largest / smallest per node: {figures[-1] / figures[0]:.2f}")


if __name__ == "__main__":
    main()
