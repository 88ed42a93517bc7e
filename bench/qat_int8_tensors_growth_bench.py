"""The second Quantize/Dequantize elimination (`elimate_quant_node2`) on a graph with two
chains side by side, at growing sizes: a float chain of LeakyRelu nodes (each carrying an
attribute) behind one Quantize/Dequantize pair, and a chain of Transposes on an int8 graph
input that holds plain integers, each tensor with its record. Before the graph inputs and
outputs are declared float, the pass finds the tensors the graph still makes as 8-bit
integers; the ratio of the per-node times shows a step that asks every node about every such
tensor.

    python3 bench/qat_int8_tensors_growth_bench.py [--sizes 1000,8000]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def two_chains(k):
    from vexo.api.model_net import IRGraph
    n = helper.make_node
    nodes = [n("QuantizeLinear", ["x", "s", "z"], ["xq"], name="q"), n("DequantizeLinear", ["xq", "s", "z"], ["f0"], name="dq")]
    nodes += [n("LeakyRelu", [f"f{i}"], [f"f{i + 1}"], name=f"lr{i}", alpha=0.1) for i in range(k)]
    prev = "k"
    for i in range(k):
        nodes.append(n("Transpose", [prev], [f"k{i}"], name=f"t{i}", perm=[1, 0]))
        prev = f"k{i}"
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4]), vi("k", TensorProto.INT8, [2, 3])],
                          [vi(f"f{k}", TensorProto.FLOAT, None), vi(prev, TensorProto.INT8, None)],
                          [numpy_helper.from_array(np.array(0.1, np.float32), "s"),
                           numpy_helper.from_array(np.array(0, np.int8), "z")])
    ir = IRGraph(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]))

    def rec():
        return {"dtype": "int8", "scale": [0.1], "zero_point": [0]}
    return ir, {"k": rec(), **{f"k{i}": rec() for i in range(k)}}


def main():
    from vexo.api import node_kit as nk
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,8000")
    args = ap.parse_args()
    figures = []
    for k in (int(s) for s in args.sizes.split(",")):
        best = float("inf")
        for _ in range(2):
            ir, qat = two_chains(k)
            t = time.perf_counter()
            assert nk.elimate_quant_node2(ir, qat) == 0
            best = min(best, time.perf_counter() - t)
        # The integer chain stays integer, its input and output too.
        assert ir.model.graph.input[1].type.tensor_type.elem_type == TensorProto.INT8
        figures.append((best, 2 * k))
    cells = ", ".join(f"{n} nodes: {t / n * 1e6:.1f} us/node" for t, n in figures)
    ratio = (figures[-1][0] / figures[-1][1]) / (figures[0][0] / figures[0][1])
    print(f"elimate_quant_node2 {cells}; per-node ratio {ratio:.2f}", flush=True)


if __name__ == "__main__":
    main()
