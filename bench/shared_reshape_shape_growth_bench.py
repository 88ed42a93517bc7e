"""A chain of Reshapes that all read one shape constant ([0, 12], which copies each shape
set's first size), loaded with two input shape sets and run through the constant folding at
a small and a large size. Before it folds, the pass gives each such Reshape a shape constant
of its own; asking for each whether another node reads the shared one, or whether a fresh
name is taken, along the whole graph shows as a per-node time that grows with the chain.

    python3 bench/shared_reshape_shape_growth_bench.py [--sizes 2000,16000]
"""
import argparse
import logging
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def reshape_chain(n_nodes):
    nodes, cur = [], "x"
    for i in range(n_nodes):
        nodes.append(helper.make_node("Reshape", [cur, "s"], [f"r{i}"], name=f"rs{i}"))
        cur = f"r{i}"
    vi = helper.make_tensor_value_info
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, ["n", 3, 4])], [vi(cur, TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.array([0, 12], np.int64), "s")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000")
    args = ap.parse_args()
    from vexo.api import pass_driver as pd
    from vexo.api.vexo_api import VEXO
    logging.disable(logging.WARNING)
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        for n in map(int, args.sizes.split(",")):
            onnx.save(reshape_chain(n), "model.onnx")
            api = VEXO()
            assert api.config(target_platform="sx900", dynamic_input=[[[2, 3, 4]], [[1, 3, 4]]]) == 0
            assert api.load_onnx("model.onnx") == 0
            base = api.base
            opt = pd.GraphOptimizer(base.ir, base.inputs_meta, {}, None)
            t = time.perf_counter()
            opt.fold_constant(None)
            dt = time.perf_counter() - t
            print(f"{n:>7} nodes  {dt:8.3f} s  {dt / n * 1e6:8.1f} us/node")


if __name__ == "__main__":
    main()
