"""Fusion-pass time per node of a tensor that thousands of siblings of one op type read, none
of which computes what another does, with only that op's parallel-node rule enabled:

- `mul`: Mul nodes, each with its own long constant (a mask of 80 values that differ only in
  the last one);
- `slice`: Slice nodes, each taking another step of the tensor's axis 1 (a sequence cut into
  its steps);
- `stride`: Slice nodes of one span of axis 1, each taking every k-th element for a k of its
  own (they differ in their steps alone);
- `gather`: Gather nodes on axis 1, each with an index constant of its own whose value comes
  back every 80 nodes (`x[:, k]` written out for each reader, as exporters do);
- `convert`: exDataConvert nodes under a quantisation table, each output with a range of its
  own (the rule compares the ranges from the table).

The rule must tell the siblings apart without comparing each with all the others, so the
time per node stays flat as the count grows. Printed: the microseconds per node at each size
and the ratio of the largest size's to the smallest's (1 for a cost in step with the graph).

    taskset -c 2,3 python3 bench/parallel_siblings_growth_bench.py [--sizes 500,2000,8000]
        [--kinds mul,slice,stride,gather,convert]
"""
import argparse
import time

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

WIDTH = 80


KEYS = {"mul": "remove_parallel_mul", "slice": "remove_parallel_slice", "stride": "remove_parallel_slice",
        "gather": "remove_parallel_gather",
        "convert": "remove_parallel_exdataconvert"}


def quant_entry(name, lo, hi):
    return dict(name=name, dtype="int8", qtype="int8", qmethod="", min=[lo], max=[hi], scale=[0.1], zero_point=[0])


def quant_tab(kind, n):
    if kind != "convert":
        return {}
    return {"x": quant_entry("x", 0.0, 1.0), **{f"a{i}": quant_entry(f"a{i}", 0.0, 1.0 + i) for i in range(n)}}


def model(kind, n):
    nodes, inits, outs = [], [], []
    in_shape = [1, WIDTH] if kind in ("mul", "gather", "convert") else [1, n, 3]
    if kind in ("slice", "stride"):
        inits.append(numpy_helper.from_array(np.array([1], np.int64), "axis"))
    if kind == "stride":
        inits += [numpy_helper.from_array(np.array([0], np.int64), "s"),
                  numpy_helper.from_array(np.array([n], np.int64), "e")]
    for i in range(n):
        if kind == "mul":
            c = np.zeros((1, WIDTH), np.float32)
            c[0, -1] = i
            inits.append(numpy_helper.from_array(c, f"c{i}"))
            nodes.append(helper.make_node("Mul", ["x", f"c{i}"], [f"a{i}"]))
        elif kind == "convert":
            nodes.append(helper.make_node("exDataConvert", ["x"], [f"a{i}"], i_dtype="float32", o_dtype="int8"))
        elif kind == "stride":
            inits.append(numpy_helper.from_array(np.array([i + 1], np.int64), f"k{i}"))
            nodes.append(helper.make_node("Slice", ["x", "s", "e", "axis", f"k{i}"], [f"a{i}"]))
        elif kind == "gather":
            inits.append(numpy_helper.from_array(np.array(i % WIDTH, np.int64), f"k{i}"))
            nodes.append(helper.make_node("Gather", ["x", f"k{i}"], [f"a{i}"], axis=1))
        else:
            inits += [numpy_helper.from_array(np.array([i], np.int64), f"s{i}"),
                      numpy_helper.from_array(np.array([i + 1], np.int64), f"e{i}")]
            nodes.append(helper.make_node("Slice", ["x", f"s{i}", f"e{i}", "axis"], [f"a{i}"]))
        nodes.append(helper.make_node("Relu", [f"a{i}"], [f"y{i}"]))
        outs.append(helper.make_tensor_value_info(f"y{i}", TensorProto.FLOAT, None))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, in_shape)], outs,
                              inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def per_node_us(kind, n):
    ir = IRGraph(model(kind, n))
    ir.verbose = True  # no progress bar
    opt = pd.GraphOptimizer(ir, None, None, None)
    t0 = time.perf_counter()
    opt.fuse_ops(quant_tab(kind, n), passes=[KEYS[kind]], passes_dis=[], check_disable=True)
    return (time.perf_counter() - t0) / (2 * n) * 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="500,2000,8000")
    ap.add_argument("--kinds", default="mul,slice,stride,gather,convert")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    for kind in args.kinds.split(","):
        got = {n: per_node_us(kind, n) for n in sizes}
        for n, us in got.items():
            print(f"{kind:6s} {n:6d} siblings: {us:8.1f} us/node")
        print(f"{kind:6s} ratio {got[sizes[-1]] / got[sizes[0]]:.2f}")


if __name__ == "__main__":
    main()
