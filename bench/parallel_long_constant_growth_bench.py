"""Fusion-pass time per node of a tensor that thousands of Mul nodes read, each with its own
long constant (a mask of 80 values that differ only in the last one), with only the parallel
Mul rule enabled. None of the siblings merges; the rule must tell them apart without
comparing each with all the others, so the time per node stays flat as the count grows.
Printed: the microseconds per node at each size and the ratio of the largest size's to the
smallest's (1 for a cost in step with the graph).

    taskset -c 2,3 python3 bench/parallel_long_constant_growth_bench.py [--sizes 500,2000,8000]
"""
import argparse
import time

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

WIDTH = 80


def model(n):
    nodes, inits, outs = [], [], []
    for i in range(n):
        c = np.zeros((1, WIDTH), np.float32)
        c[0, -1] = i
        inits.append(numpy_helper.from_array(c, f"c{i}"))
        nodes += [helper.make_node("Mul", ["x", f"c{i}"], [f"a{i}"]), helper.make_node("Relu", [f"a{i}"], [f"y{i}"])]
        outs.append(helper.make_tensor_value_info(f"y{i}", TensorProto.FLOAT, [1, WIDTH]))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, WIDTH])], outs,
                              inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def per_node_us(n):
    ir = IRGraph(model(n))
    ir.verbose = True  # no progress bar
    opt = pd.GraphOptimizer(ir, None, None, None)
    t0 = time.perf_counter()
    opt.fuse_ops({}, passes=["remove_parallel_mul"], passes_dis=[], check_disable=True)
    return (time.perf_counter() - t0) / (2 * n) * 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="500,2000,8000")
    sizes = [int(s) for s in ap.parse_args().sizes.split(",")]
    got = {n: per_node_us(n) for n in sizes}
    for n, us in got.items():
        print(f"{n:6d} siblings: {us:8.1f} us/node")
    print(f"ratio {got[sizes[-1]] / got[sizes[0]]:.2f}")


if __name__ == "__main__":
    main()
