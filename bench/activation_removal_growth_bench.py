"""A long chain of Sigmoid and Relu blocks, every Relu quantised like its input, run through
the activation clean-up `_remove_invalid_node` at a small and a large size. Every bypassed
Relu must cost what it changes: a table entry deleted from the ordered table one at a time
(which moves every entry behind it), or a node removal that renumbers the node index behind
it, shows as a per-block time that grows with the model.

    python3 bench/activation_removal_growth_bench.py [--sizes 2000,16000]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

from onnx import TensorProto, helper  # noqa: E402


def chain(n):
    vi = helper.make_tensor_value_info
    nodes, prev = [], "x"
    for i in range(n):
        nodes += [helper.make_node("Sigmoid", [prev], [f"s{i}"], name=f"sig{i}"),
                  helper.make_node("Relu", [f"s{i}"], [f"r{i}"], name=f"relu{i}")]
        prev = f"r{i}"
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [4])], [vi(prev, TensorProto.FLOAT, [4])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def entry(name):
    return {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [0.0], "max": [6.0],
            "scale": [0.05], "zero_point": [-128]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000")
    args = ap.parse_args()
    from vexo.api import node_kit
    from vexo.api.model_net import IRGraph
    for n in map(int, args.sizes.split(",")):
        ir = IRGraph(chain(n))
        tab = {t: entry(t) for t in ["x"] + [f"{k}{i}" for i in range(n) for k in "sr"]}
        t = time.perf_counter()
        node_kit._remove_invalid_node(ir, tab)
        dt = time.perf_counter() - t
        assert len(ir.model.graph.node) == n and len(tab) == n + 1
        print(f"{n:>7} blocks  {dt:8.3f} s  {dt / n * 1e6:8.1f} us/block")


if __name__ == "__main__":
    main()
