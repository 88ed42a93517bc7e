"""Fusion-pass time per node of a tensor that n Slices read, every one a prefix of axis 1
([0, 1), [0, 2), ... [0, n)), with only the rule that turns non-overlapping parallel Slices
into a Split enabled. No two of them fit one Split, so each Slice, offered as the anchor, finds
every reader and then only groups of one.

The grouping searched the longest chain again for each group of one, which cost the Slices
squared per anchor and their cube over the pass; it now stops at the first group of one. What
remains grows with the graph is the rule's look at every reader of the tensor from each of
them. Printed: the microseconds per Slice at each size and the ratio of the largest size's to
the smallest's.

    taskset -c 2,3 python3 bench/overlapping_slices_split_growth_bench.py [--sizes 250,1000,2000]
"""
import time

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

import growth_report  # the bench folder's shared report


def model(n):
    inits = [numpy_helper.from_array(np.array([0], np.int64), "st"),
             numpy_helper.from_array(np.array([1], np.int64), "ax")]
    nodes, outs = [], []
    for i in range(n):
        inits.append(numpy_helper.from_array(np.array([i + 1], np.int64), f"e{i}"))
        nodes.append(helper.make_node("Slice", ["x", "st", f"e{i}", "ax"], [f"y{i}"], name=f"s{i}"))
        outs.append(helper.make_tensor_value_info(f"y{i}", TensorProto.FLOAT, None))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, n, 3])], outs,
                              inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def per_node_us(n):
    best = None
    for _ in range(3):
        ir = IRGraph(model(n))
        ir.verbose = True  # no progress bar
        opt = pd.GraphOptimizer(ir, None, None, None)
        t0 = time.perf_counter()
        opt.fuse_ops({}, passes=["replace_parallel_slice_by_split"], passes_dis=[], check_disable=True)
        t = (time.perf_counter() - t0) / n * 1e6
        best = t if best is None else min(best, t)
    return best


if __name__ == "__main__":
    growth_report.main(per_node_us, "Slice", "250,1000,2000")
