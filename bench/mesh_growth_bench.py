"""The forward Transpose-mesh rule against the size of one region: a channels-last chain
between two Transposes whose every other node is an Add of a constant (each constant is
transposed into the region's layout and handed to the Add that reads it), at a small and a
large size; the ratio of the per-node times shows a step that grows with the square of the
region (best of two runs, each on a fresh graph).

    python3 bench/mesh_growth_bench.py [--sizes 2000,16000]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def region_with_constants(n):
    """x -> Transpose(0,2,3,1) -> n nodes alternating Relu and Add(c) -> Transpose(0,3,1,2) -> Conv."""
    nodes = [helper.make_node("Transpose", ["x"], ["a"], name="t_in", perm=[0, 2, 3, 1])]
    inits, prev = [numpy_helper.from_array(np.ones((4, 4, 1, 1), np.float32), "w")], "a"
    for i in range(n):
        if i % 2:
            inits.append(numpy_helper.from_array(np.full((1, 1, 1, 4), i, np.float32), f"c{i}"))
            nodes.append(helper.make_node("Add", [prev, f"c{i}"], [f"r{i}"], name=f"add{i}"))
        else:
            nodes.append(helper.make_node("Relu", [prev], [f"r{i}"], name=f"relu{i}"))
        prev = f"r{i}"
    nodes += [helper.make_node("Transpose", [prev], ["z"], name="t_out", perm=[0, 3, 1, 2]),
              helper.make_node("Conv", ["z", "w"], ["y"], name="conv")]
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4, 3, 3])], [vi("y", TensorProto.FLOAT, None)],
                          inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), len(nodes)


def per_node(size):
    m, n = region_with_constants(size)
    return mesh_seconds(m), n


def mesh_seconds(m):
    """The best of two runs of the forward mesh rule alone on `m`, which must clear every
    Transpose of it."""
    from vexo.api import pass_driver
    from vexo.api.model_net import IRGraph
    best = float("inf")
    for _ in range(2):
        ir = IRGraph(m)
        ir.verbose = True
        opt = pass_driver.GraphOptimizer(ir, None, None, None)
        t = time.perf_counter()
        opt.fuse_ops({}, passes=["reduce_tp_in_mesh_forward"], check_disable=True)
        best = min(best, time.perf_counter() - t)
        assert not any(node.op_type == "Transpose" for node in ir.model.graph.node)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000", help="nodes of the region")
    a = ap.parse_args()
    figures = [per_node(int(s)) for s in a.sizes.split(",")]
    cells = ", ".join(f"{n} nodes {t:.3f} s" for t, n in figures)
    ratio = (figures[-1][0] / figures[-1][1]) / (figures[0][0] / figures[0][1])
    print(f"{'mesh constants':20s} {cells}; per-node ratio {ratio:.2f}", flush=True)


if __name__ == "__main__":
    main()
