"""A chain run through the operator correction pass at a small and a large size: blocks of a
ReduceMean over the last axis, given as -1 in its axes constant (opset 18), and a Sub of the
mean. The pass counts each reduction's axes from the front, and before it writes them asks
whether another node reads that constant: a scan of the graph per question shows as a
per-node time that grows with the model.

    python3 bench/reduce_axes_growth_bench.py [--sizes 2000,16000]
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


def reduce_blocks(n_nodes):
    nodes, inits, cur = [], [], "x"
    for i in range(n_nodes // 2):
        nodes += [helper.make_node("ReduceMean", [cur, f"ax{i}"], [f"m{i}"], name=f"rm{i}", keepdims=1),
                  helper.make_node("Sub", [cur, f"m{i}"], [f"s{i}"], name=f"sub{i}")]
        inits.append(numpy_helper.from_array(np.array([-1], np.int64), f"ax{i}"))
        cur = f"s{i}"
    return model(nodes, inits, cur, [2, 8], 18)


def model(nodes, inits, out, shape, opset):
    vi = helper.make_tensor_value_info
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, shape)], [vi(out, TensorProto.FLOAT, shape)],
                              inits)
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000")
    args = ap.parse_args()
    from vexo.api import pass_driver as pd
    from vexo.api.model_net import IRGraph
    logging.disable(logging.WARNING)
    for n in map(int, args.sizes.split(",")):
        ir = IRGraph(reduce_blocks(n), initializer_dat={})
        opt = pd.GraphOptimizer(ir, None, None, None)
        t = time.perf_counter()
        opt.correct_ops({}, result_print=False, check_disable=True)
        dt = time.perf_counter() - t
        print(f"{n:>7} nodes  {dt:8.3f} s  {dt / n * 1e6:8.1f} us/node")


if __name__ == "__main__":
    main()
