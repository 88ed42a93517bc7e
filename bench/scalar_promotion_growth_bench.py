"""Two chains run through the operator correction pass at a small and a large size: blocks
that each compute a scalar (ReduceSum to a scalar, times a scalar constant, Unsqueezed and
added back), which the last walk gives the shape [1], and Clip-Relu blocks, whose bounds the
main walk checks against the data's declared type. A look-up of a tensor's declaration
along the graph's lists, per scalar or per Clip, shows as a per-node time that grows with
the model.

    python3 bench/scalar_promotion_growth_bench.py [--sizes 2000,16000]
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


def scalar_blocks(n_nodes):
    nodes, inits, cur = [], [numpy_helper.from_array(np.array([0], np.int64), "ax")], "x"
    for i in range(n_nodes // 4):
        nodes += [helper.make_node("ReduceSum", [cur], [f"s{i}"], name=f"rs{i}", keepdims=0),
                  helper.make_node("Mul", [f"s{i}", f"k{i}"], [f"m{i}"], name=f"mul{i}"),
                  helper.make_node("Unsqueeze", [f"m{i}", "ax"], [f"u{i}"], name=f"un{i}"),
                  helper.make_node("Add", [cur, f"u{i}"], [f"c{i}"], name=f"add{i}")]
        inits.append(numpy_helper.from_array(np.array(0.5, np.float32), f"k{i}"))
        cur = f"c{i}"
    vi = helper.make_tensor_value_info
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [4])], [vi(cur, TensorProto.FLOAT, [4])], inits)
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def clip_blocks(n_nodes):
    nodes, inits, cur = [], [], "x"
    for i in range(n_nodes // 2):
        nodes += [helper.make_node("Clip", [cur, f"lo{i}", f"hi{i}"], [f"c{i}"], name=f"clip{i}"),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"], name=f"relu{i}")]
        inits += [numpy_helper.from_array(np.array(0.0, np.float32), f"lo{i}"),
                  numpy_helper.from_array(np.array(6.0, np.float32), f"hi{i}")]
        cur = f"r{i}"
    vi = helper.make_tensor_value_info
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [4])], [vi(cur, TensorProto.FLOAT, [4])], inits)
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000")
    args = ap.parse_args()
    from vexo.api import pass_driver as pd
    from vexo.api.model_net import IRGraph
    logging.disable(logging.WARNING)
    for kind, make in (("scalars", scalar_blocks), ("clips", clip_blocks)):
        for n in map(int, args.sizes.split(",")):
            ir = IRGraph(make(n), initializer_dat={})
            opt = pd.GraphOptimizer(ir, None, None, None)
            t = time.perf_counter()
            opt.correct_ops({}, result_print=False, check_disable=True)
            dt = time.perf_counter() - t
            print(f"{kind:8} {n:>7} nodes  {dt:8.3f} s  {dt / n * 1e6:8.1f} us/node")


if __name__ == "__main__":
    main()
