"""A chain of six-dimensional Adds that all read one constant, run through `fuse_ops` with the
key that brings each to four dimensions, at a small and a large size. Every firing gives its
Add a re-laid copy of the constant and asks whether another node still reads the shared one:
a reader list that keeps the Adds rewired before makes each question walk past all of them,
and the ratio of the per-node times shows the square of the chain.

    python3 bench/shared_constant_readers_growth_bench.py [--sizes 2000,16000]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

SHAPE = [1, 2, 1, 2, 1, 2]


def chain(n):
    nodes, cur = [], "x"
    for i in range(n):
        nodes.append(helper.make_node("Add", [cur, "k"], [f"a{i}"], name=f"add{i}"))
        cur = f"a{i}"
    vi = helper.make_tensor_value_info
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, SHAPE)], [vi(cur, TensorProto.FLOAT, SHAPE)],
                              [numpy_helper.from_array(np.ones([2, 1, 2], np.float32), "k")])
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def fuse_seconds(model, n):
    from vexo.api import pass_driver
    from vexo.api.model_net import IRGraph
    ir = IRGraph(model, initializer_dat={})
    ir.verbose = True  # no progress bar
    opt = pass_driver.GraphOptimizer(ir, None, None, None)
    t0 = time.perf_counter()
    opt.fuse_ops({}, passes=["squeeze_nd_add"], check_disable=True)
    seconds = time.perf_counter() - t0
    # Each Add keeps its place between two Reshapes, or one where the next Add's Reshape meets it.
    assert sum(k.op_type == "Add" for k in ir.model.graph.node) == n
    assert sum(k.op_type == "Reshape" for k in ir.model.graph.node) >= n, "the rule did not fire everywhere"
    return seconds


def main():
    from vexo.api.vexo_log import set_log_level_and_file_path
    set_log_level_and_file_path(False, None)
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000", help="Adds in the chain")
    args = ap.parse_args()
    figures = []
    for n in (int(s) for s in args.sizes.split(",")):
        model = chain(n)
        t = min(fuse_seconds(model, n) for _ in range(2))
        figures.append(t / n * 1000)
        print(f"{n} nodes: {figures[-1]:.3f} s per 1,000 nodes", flush=True)
    print(f"ratio {figures[-1] / figures[0]:.2f}")


if __name__ == "__main__":
    main()
