"""Fusion-pass time for a chain of 3-D Convs on a graph of two shape sets (batch 1 and 2), with
only the rule that turns a 3-D Conv into a 2-D one enabled. Before each rewrite the rule asks
whether a non-finite constant reaches the Conv's data, a walk up through every node in front
of it; the answers must come from what earlier questions decided, under each set, so the
time per Conv stays flat as the chain grows.

- `plain`: the chain alone;
- `per_set`: the chain reads `x + b`, where the constant `b` holds other values in each set.

Printed: the seconds of the pass and the milliseconds per Conv at each size, and the ratio
of the largest size's per-Conv time to the smallest's (1 for a cost in step with the chain).

    taskset -c 2,3 python3 bench/finite_walk_sets_growth_bench.py [--sizes 200,400,800,1600]
        [--kinds plain,per_set]
"""
import argparse
import time

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

SHAPE = [1, 2, 2, 4, 4]  # N, C, D, H, W


def model(n, per_set):
    rng = np.random.default_rng(0)
    nodes, inits = [], []
    cur = "x"
    if per_set:
        inits.append(numpy_helper.from_array(np.zeros([1] + SHAPE[1:], np.float32), "b"))
        nodes.append(helper.make_node("Add", ["x", "b"], ["xb"], name="add"))
        cur = "xb"
    for i in range(n):
        w = rng.standard_normal((2, 2, 1, 3, 3)).astype(np.float32) * 0.3
        inits.append(numpy_helper.from_array(w, f"w{i}"))
        out = "y" if i == n - 1 else f"t{i}"
        nodes.append(helper.make_node("Conv", [cur, f"w{i}"], [out], name=f"c{i}", kernel_shape=[1, 3, 3],
                                      pads=[0, 1, 1, 0, 1, 1]))
        cur = out
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def seconds(n, per_set):
    shapes = {"x": [SHAPE, [2] + SHAPE[1:]]}
    diff = {}
    if per_set:
        diff = {"b": [np.full([1] + SHAPE[1:], v, np.float32) for v in (0.5, -0.5)]}
    ir = IRGraph(model(n, per_set), initializer_dat={}, dynamic_shapes=shapes, dynamic_diff=diff)
    ir.verbose = True  # no progress bar
    opt = pd.GraphOptimizer(ir, None, None, None)
    t0 = time.perf_counter()
    opt.fuse_ops({}, passes=["convert_3dconv_to_2dconv"], passes_dis=[], check_disable=True)
    took = time.perf_counter() - t0
    left = sum(1 for nd in ir.model.graph.node if nd.op_type == "Conv" and len(nd.attribute) and any(
        a.name == "kernel_shape" and len(a.ints) == 3 for a in nd.attribute))
    if left:
        raise SystemExit(f"{left} 3-D Convs of {n} were left: the rule did not fire")
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="200,400,800,1600")
    ap.add_argument("--kinds", default="plain,per_set")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    for kind in args.kinds.split(","):
        got = {n: seconds(n, kind == "per_set") for n in sizes}
        for n, s in got.items():
            print(f"{kind:8s} {n:5d} convs: {s:7.2f} s, {s / n * 1e3:6.2f} ms/conv")
        print(f"{kind:8s} ratio {got[sizes[-1]] / sizes[-1] / (got[sizes[0]] / sizes[0]):.2f}")


if __name__ == "__main__":
    main()
