"""Fusion-pass time per reader of one tensor that tens of thousands of nodes read, when a rule
rewrites each of them into a new node reading the same tensor (`x / c_i` becomes `x * (1 /
c_i)`, the rule that turns a division by a constant into a product). Each rewrite takes a
reader out of the tensor's reader list and puts its successor in: the look-up of a node in
that list must not follow the list's length. The quotients are summed by a tree of Adds, so
the graph has one output.

Printed: the microseconds per reader at each size and the ratio of the largest size's to the
smallest's (1 for a cost in step with the graph).

    taskset -c 2,3 python3 bench/wide_insert_readers_growth_bench.py [--sizes 2000,8000,32000]
"""
import time

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

import growth_report  # the bench folder's shared report


def model(n):
    nodes, inits = [], []
    for i in range(n):
        inits.append(numpy_helper.from_array(np.array([2.0 + i], np.float32), f"c{i}"))
        nodes.append(helper.make_node("Div", ["x", f"c{i}"], [f"y{i}"], name=f"d{i}"))
    level, k = [f"y{i}" for i in range(n)], 0
    while len(level) > 1:
        nxt = []
        for j in range(0, len(level) - 1, 2):
            nodes.append(helper.make_node("Add", [level[j], level[j + 1]], [f"s{k}"], name=f"a{k}"))
            nxt.append(f"s{k}")
            k += 1
        if len(level) % 2:
            nxt.append(level[-1])
        level = nxt
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info(level[0], TensorProto.FLOAT, [1, 4])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def per_reader_us(n):
    ir = IRGraph(model(n))
    ir.verbose = True  # no progress bar
    opt = pd.GraphOptimizer(ir, None, None, None)
    t0 = time.perf_counter()
    opt.fuse_ops({}, passes=["convert_div_to_mul"], passes_dis=[], check_disable=True)
    took = time.perf_counter() - t0
    if any(nd.op_type == "Div" for nd in ir.model.graph.node):
        raise SystemExit("a Div was left: the rule did not fire")
    return took / n * 1e6


def show_load():
    with open("/proc/loadavg") as f:
        print("load average:", f.read().split()[:3])


if __name__ == "__main__":
    growth_report.main(per_reader_us, "reader", "2000,8000,32000", before=show_load)
