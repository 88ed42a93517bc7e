"""A chain of blocks, each a Split into three pieces whose ReduceSums over the split axis are
stacked into one Einsum (`merge_parallel_op_after_split`), at a small and a large size. All
the Splits read one sizes constant, as a model whose equal constants were merged does. The
rule asks whether a non-finite constant reaches each piece; a memo of those walks that loses
every entry whenever a held node reads that shared constant walks the whole chain in front
of each block, and shows as a per-block time that grows with the model.

    python3 bench/stack_split_growth_bench.py [--sizes 400,3200]
"""
import argparse
import logging
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def blocks(n):
    node = helper.make_node
    nodes = []
    inits = [numpy_helper.from_array(np.array([2, 2, 2], np.int64), "sz"),
             numpy_helper.from_array(np.array([1], np.int64), "ax")]
    cur = "x"
    for k in range(n):
        pieces = [f"p{k}_{i}" for i in range(3)]
        nodes.append(node("Split", [cur, "sz"], pieces, name=f"split{k}", axis=1))
        nodes += [node("ReduceSum", [p, "ax"], [p + "_s"], name=p + "_sum", keepdims=1) for p in pieces]
        nodes.append(node("Concat", [p + "_s" for p in pieces], [f"c{k}"], name=f"cat{k}", axis=1))
        nodes.append(node("Concat", [f"c{k}", f"c{k}"], [f"d{k}"], name=f"twice{k}", axis=1))
        cur = f"d{k}"
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 6, 4, 4])],
                              [helper.make_tensor_value_info(cur, TensorProto.FLOAT, None)], inits)
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="400,3200")
    args = ap.parse_args()
    from vexo.api import pass_driver as pd
    from vexo.api.model_net import IRGraph
    logging.disable(logging.WARNING)
    for n in map(int, args.sizes.split(",")):
        model = blocks(n)
        ir = IRGraph(model)
        ir.verbose = True  # no progress bar
        opt = pd.GraphOptimizer(ir, None, None, None)
        t = time.perf_counter()
        opt.fuse_ops({}, passes=["merge_parallel_op_after_split"], passes_dis=[], check_disable=True)
        dt = time.perf_counter() - t
        einsums = sum(x.op_type == "Einsum" for x in ir.model.graph.node)
        assert einsums == n, einsums
        print(f"{n:>6} blocks ({len(model.graph.node):>6} nodes)  {dt:8.3f} s  {dt / n * 1e6:8.1f} us/block")


if __name__ == "__main__":
    main()
