"""Graph construction of a chain of Relu -> Reshape pairs whose Reshapes read one shape
constant, once as int64 and once as float32 (an invalid model). ONNX's inference gives up on
the float shape and leaves the Reshape untyped; the clean-up's repair then typed one Reshape
per inference of the whole model, so the invalid model took the square of the graph before
it was accepted. It is now refused at once, naming the node.

    python3 bench/reshape_shape_load_growth_bench.py [--sizes 1050,2100,4200]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def model(n_pairs, shape_dtype):
    vi = helper.make_tensor_value_info
    nodes, cur = [], "x"
    for i in range(n_pairs):
        nodes += [helper.make_node("Relu", [cur], [f"a{i}"], name=f"relu{i}"),
                  helper.make_node("Reshape", [f"a{i}", "shp"], [f"r{i}"], name=f"reshape{i}")]
        cur = f"r{i}"
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 16])], [vi(cur, TensorProto.FLOAT, [1, 16])],
                              [numpy_helper.from_array(np.array([1, 16], shape_dtype), "shp")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def load_seconds(m):
    from vexo.api.model_net import IRGraph
    t0 = time.perf_counter()
    try:
        IRGraph(m)
        outcome = "accepted"
    except ValueError as e:
        outcome = f"refused: {e}"
    return time.perf_counter() - t0, outcome


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1050,2100,4200", help="nodes in the chain (two per pair)")
    args = ap.parse_args()
    for n in (int(s) for s in args.sizes.split(",")):
        for dtype in (np.int64, np.float32):
            t, outcome = min(load_seconds(model(n // 2, dtype)) for _ in range(2))
            print(f"{n:>6} nodes, {np.dtype(dtype).name:>7} shape: {t:8.3f} s, {outcome}")


if __name__ == "__main__":
    main()
