"""Many model inputs and outputs, each behind and in front of a Reshape, run through the
boundary clean-up `_remove_reshape` at a small and a large size. Every dropped Reshape must
cost what it changes: a removal that renumbers the node index behind it, or a boundary test
that walks the input or output list, shows as a per-block time that grows with the model.

    python3 bench/boundary_reshape_growth_bench.py [--sizes 2000,16000]
"""
import argparse
import logging
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def blocks(n):
    vi = helper.make_tensor_value_info
    nodes, ins, outs = [], [], []
    for i in range(n):
        ins.append(vi(f"x{i}", TensorProto.FLOAT, [4]))
        outs.append(vi(f"y{i}", TensorProto.FLOAT, [4]))
        nodes += [helper.make_node("Reshape", [f"x{i}", "s"], [f"r{i}"], name=f"in{i}"),
                  helper.make_node("Relu", [f"r{i}"], [f"t{i}"], name=f"relu{i}"),
                  helper.make_node("Reshape", [f"t{i}", "s1"], [f"y{i}"], name=f"out{i}")]
    inits = [numpy_helper.from_array(np.array([1, 4], np.int64), "s"),
             numpy_helper.from_array(np.array([4], np.int64), "s1")]
    return helper.make_model(helper.make_graph(nodes, "g", ins, outs, inits),
                             opset_imports=[helper.make_opsetid("", 13)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000")
    args = ap.parse_args()
    from vexo.api import node_kit
    from vexo.api.model_net import IRGraph
    logging.disable(logging.WARNING)  # one warning per dropped Reshape
    for n in map(int, args.sizes.split(",")):
        ir = IRGraph(blocks(n))
        t = time.perf_counter()
        node_kit._remove_reshape(ir)
        dt = time.perf_counter() - t
        assert len(ir.model.graph.node) == n
        print(f"{n:>7} blocks  {dt:8.3f} s  {dt / n * 1e6:8.1f} us/block")


if __name__ == "__main__":
    main()
