"""One rewrite that builds many nodes: a Sum of n inputs becomes a chain of n - 1 Adds through
the fusion pass, all made by one node builder. Every new name the builder hands out must cost
the same however many it handed out before: a search of its own name list per name shows as
a per-node time that grows with n.

    python3 bench/rewrite_size_growth_bench.py [--sizes 4000,32000] [--repeat 3]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

from onnx import TensorProto, helper  # noqa: E402


def wide_sum(n):
    vi = helper.make_tensor_value_info
    # Inputs of their own: one tensor read n times would measure its reader list instead.
    names = [f"x{i}" for i in range(n)]
    graph = helper.make_graph([helper.make_node("Sum", names, ["y"], name="s")], "wide",
                              [vi(x, TensorProto.FLOAT, [1, 3]) for x in names], [vi("y", TensorProto.FLOAT, [1, 3])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def run(n):
    from vexo.api import pass_driver as pd
    from vexo.api.model_net import IRGraph
    ir = IRGraph(wide_sum(n))
    ir.verbose = True
    opt = pd.GraphOptimizer(ir, None, None, None)
    start = time.perf_counter()
    opt.fuse_ops({}, passes=["convert_sum_to_add"], passes_dis=[], check_disable=True)
    took = time.perf_counter() - start
    assert len(ir.model.graph.node) == n - 1
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="4000,32000")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    with open("/proc/loadavg") as f:
        print("load average:", f.read().split()[:3])
    per = {}
    for n in (int(s) for s in args.sizes.split(",")):
        best = min(run(n) for _ in range(args.repeat))
        per[n] = best / n * 1e6
        print(f"{n:>7} inputs: {best:7.3f} s, {per[n]:6.1f} us per new node")
    sizes = sorted(per)
    print(f"ratio largest / smallest per node: {per[sizes[-1]] / per[sizes[0]]:.2f}")


if __name__ == "__main__":
    main()
