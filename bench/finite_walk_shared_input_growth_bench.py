"""Fusion-pass time for a chain of blocks that all read one computed tensor `s` (a scalar no
constant is): each block adds `s` to the chain and pads the channels by edge copies with `s`
as the pad value, and the rule that turns such a Pad into a Conv asks, before it fires,
whether a non-finite constant reaches the Pad's data: a walk up through the whole chain in
front of it. Each firing holds a Pad that reads `s`; what the earlier questions decided
for the chain must stay, so the time per block stays flat as the chain grows.

Printed: the seconds of the pass and the milliseconds per block at each size, and the ratio
of the largest size's per-block time to the smallest's (1 for a cost in step with the chain).

    taskset -c 2,3 python3 bench/finite_walk_shared_input_growth_bench.py [--sizes 500,2000,4000]
"""
import argparse
import time

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

SHAPE = [1, 8, 4, 4]


def model(n):
    # One channel more in front, one less at the end: the shape stays.
    inits = [numpy_helper.from_array(np.array([0, 1, 0, 0, 0, -1, 0, 0], np.int64), "pads"),
             numpy_helper.from_array(np.array([0.5], np.float32), "c")]
    nodes = [helper.make_node("Relu", ["c"], ["s1"], name="shared"), helper.make_node("Squeeze", ["s1"], ["s"], name="sq")]
    cur = "x"
    for i in range(n):
        out = "y" if i == n - 1 else f"t{i}"
        nodes.append(helper.make_node("Add", [cur, "s"], [f"a{i}"], name=f"add{i}"))
        nodes.append(helper.make_node("Pad", [f"a{i}", "pads", "s"], [out], name=f"pad{i}", mode="edge"))
        cur = out
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def seconds(n):
    ir = IRGraph(model(n))
    ir.verbose = True  # no progress bar
    opt = pd.GraphOptimizer(ir, None, None, None)
    t0 = time.perf_counter()
    opt.fuse_ops({}, passes=["convert_pad_to_conv"], passes_dis=[], check_disable=True)
    took = time.perf_counter() - t0
    if any(nd.op_type == "Pad" for nd in ir.model.graph.node):
        raise SystemExit("a Pad was left: the rule did not fire")
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="500,2000,4000")
    args = ap.parse_args()
    with open("/proc/loadavg") as f:
        print("load average:", f.read().split()[:3])
    sizes = [int(s) for s in args.sizes.split(",")]
    per = {}
    for n in sizes:
        took = seconds(n)
        per[n] = took / n * 1e3
        print(f"{n:5d} blocks: {took:7.2f} s, {per[n]:7.3f} ms per block")
    print(f"ratio {per[sizes[-1]] / per[sizes[0]]:.2f}")


if __name__ == "__main__":
    main()
