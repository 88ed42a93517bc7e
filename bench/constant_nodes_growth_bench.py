"""A chain of n blocks, each a Constant node and the Add that reads it, through
`constant_to_initializer` at a small and a large size. Every Constant becomes an initializer
and its node goes; a removal that shifts the rest of the node list per converted node shows as
a per-node time that grows with the model. The graph's index rebuild that ends the call is
timed apart (`rebuild` alone on the converted graph), so the figure beside it is the
conversion's own.

    python3 bench/constant_nodes_growth_bench.py [--sizes 2000,16000,64000] [--repeat 3]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def chain(n_nodes):
    vi = helper.make_tensor_value_info
    nodes, prev = [], "x"
    for i in range(n_nodes // 2):
        nodes.append(helper.make_node("Constant", [], [f"k{i}"], name=f"c{i}",
                                      value=numpy_helper.from_array(np.array([1.0], np.float32))))
        nodes.append(helper.make_node("Add", [prev, f"k{i}"], [f"a{i}"], name=f"n{i}"))
        prev = f"a{i}"
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1])], [vi(prev, TensorProto.FLOAT, [1])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000,64000")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    from vexo.api.model_net import IRGraph
    for n in map(int, args.sizes.split(",")):
        model = chain(n)
        best_all = best_rebuild = float("inf")
        for _ in range(args.repeat):
            ir = IRGraph(model)
            t = time.perf_counter()
            ir.constant_to_initializer()
            best_all = min(best_all, time.perf_counter() - t)
            assert len(ir.model.graph.node) == n // 2 and len(ir.model.graph.initializer) == n // 2
            t = time.perf_counter()
            ir.rebuild()
            best_rebuild = min(best_rebuild, time.perf_counter() - t)
        own = max(best_all - best_rebuild, 0.0)
        print(f"{n:>7} nodes  call {best_all:7.3f} s  rebuild {best_rebuild:7.3f} s  "
              f"conversion {own / n * 1e6:7.2f} us/node  whole call {best_all / n * 1e6:7.2f} us/node")


if __name__ == "__main__":
    main()
