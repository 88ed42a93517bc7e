"""Two rules whose one firing touches thousands of nodes, at a small and a large size; the
ratio of the per-node times shows a step that grows with the square of what the firing
touches (best of two runs, each on a fresh graph).

- concat: one Concat of n/2 inputs, each the Reshape of a Relu of the graph's input, and a
  Reshape behind it, through `reduce_reshape_op_around_concat`, which removes every Reshape
  of the inputs in one firing;
- mesh: a channels-last Transpose read by n/4 branches, each a Relu and an Add of a constant
  of its own leaving through its own Transpose back into a Conv, through the forward mesh
  rule, which rewires every border tensor of the region in one firing.

    python3 bench/wide_firing_growth_bench.py [--kinds concat,mesh] [--sizes 2000,16000]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

vi = helper.make_tensor_value_info


def concat_model(n):
    """x -> n/2 x (Relu -> Reshape [1,4,16]) -> Concat(axis 1) -> Reshape [1,2n,4,4]."""
    n //= 2
    inits = [numpy_helper.from_array(np.array([1, 4, 16], np.int64), "t"),
             numpy_helper.from_array(np.array([1, 4 * n, 4, 4], np.int64), "tb")]
    nodes = []
    for i in range(n):
        nodes += [helper.make_node("Relu", ["x"], [f"a{i}"], name=f"relu{i}"),
                  helper.make_node("Reshape", [f"a{i}", "t"], [f"r{i}"], name=f"rs{i}")]
    nodes += [helper.make_node("Concat", [f"r{i}" for i in range(n)], ["cat"], name="cat", axis=1),
              helper.make_node("Reshape", ["cat", "tb"], ["y"], name="rsb")]
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4, 4, 4])], [vi("y", TensorProto.FLOAT, None)],
                          inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def mesh_model(n):
    """x -> Transpose(0,2,3,1) -> n/4 x (Relu -> Add(c_i) -> Transpose(0,3,1,2) -> Conv)."""
    nodes = [helper.make_node("Transpose", ["x"], ["a"], name="t_in", perm=[0, 2, 3, 1])]
    inits = [numpy_helper.from_array(np.ones((4, 4, 1, 1), np.float32), "w")]
    outs = []
    for i in range(n // 4):
        inits.append(numpy_helper.from_array(np.full((1, 1, 1, 4), i, np.float32), f"c{i}"))
        nodes += [helper.make_node("Relu", ["a"], [f"p{i}"], name=f"relu{i}"),
                  helper.make_node("Add", [f"p{i}", f"c{i}"], [f"q{i}"], name=f"add{i}"),
                  helper.make_node("Transpose", [f"q{i}"], [f"z{i}"], name=f"t_out{i}", perm=[0, 3, 1, 2]),
                  helper.make_node("Conv", [f"z{i}", "w"], [f"y{i}"], name=f"conv{i}")]
        outs.append(vi(f"y{i}", TensorProto.FLOAT, None))
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4, 3, 3])], outs, inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


KINDS = {
    "concat": (concat_model, "reduce_reshape_op_around_concat", "Reshape", 1),
    "mesh": (mesh_model, "reduce_tp_in_mesh_forward", "Transpose", 0),
}


def seconds(kind, size):
    from vexo.api import pass_driver
    from vexo.api.model_net import IRGraph
    make, rule, op, left = KINDS[kind]
    best, count = float("inf"), 0
    for _ in range(2):
        m = make(size)
        count = len(m.graph.node)
        ir = IRGraph(m)
        ir.verbose = True
        opt = pass_driver.GraphOptimizer(ir, None, None, None)
        t = time.perf_counter()
        opt.fuse_ops({}, passes=[rule], check_disable=True)
        best = min(best, time.perf_counter() - t)
        kept = sum(node.op_type == op for node in ir.model.graph.node)
        assert kept == left, f"{kind}: {kept} {op} nodes left"
    return best, count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000", help="nodes of the graph, a small and a large size")
    ap.add_argument("--kinds", default=",".join(KINDS), help="graphs to time: " + ",".join(KINDS))
    a = ap.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    for kind in a.kinds.split(","):
        figures = [seconds(kind, s) for s in sizes]
        cells = ", ".join(f"{n} nodes {t:.3f} s ({1e6 * t / n:.1f} us/node)" for t, n in figures)
        ratio = (figures[-1][0] / figures[-1][1]) / (figures[0][0] / figures[0][1])
        print(f"{kind:8s} {cells}; per-node ratio {ratio:.2f}", flush=True)


if __name__ == "__main__":
    main()
