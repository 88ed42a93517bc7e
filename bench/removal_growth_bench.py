"""A long chain of blocks whose second node changes nothing, run at a small and a large size
through the pass that removes it. Kind `relu`: Sigmoid and Relu, every Relu quantised like
its input, through the activation clean-up `_remove_invalid_node`. Kind `cast`: Sigmoid and
a Cast to the type it reads, through the QDQ elimination `elimate_quant_node2`. Every
removed node must cost what it changes: a table entry deleted from the ordered table one at
a time (which moves every entry behind it), a node removal that renumbers the node index
behind it, or a walk of the node list per removed node, shows as a per-block time that grows
with the model.

    python3 bench/removal_growth_bench.py [--kinds relu,cast] [--sizes 2000,16000]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

from onnx import TensorProto, helper  # noqa: E402


def chain(n, kind):
    vi = helper.make_tensor_value_info
    nodes, prev = [], "x"
    for i in range(n):
        second = (helper.make_node("Relu", [f"s{i}"], [f"r{i}"], name=f"relu{i}") if kind == "relu" else
                  helper.make_node("Cast", [f"s{i}"], [f"r{i}"], name=f"cast{i}", to=TensorProto.FLOAT))
        nodes += [helper.make_node("Sigmoid", [prev], [f"s{i}"], name=f"sig{i}"), second]
        prev = f"r{i}"
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [4])], [vi(prev, TensorProto.FLOAT, [4])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def entry(name):
    return {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [0.0], "max": [6.0],
            "scale": [0.05], "zero_point": [-128]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kinds", default="relu,cast")
    ap.add_argument("--sizes", default="2000,16000")
    args = ap.parse_args()
    from vexo.api import node_kit
    from vexo.api.model_net import IRGraph
    for kind in args.kinds.split(","):
        for n in map(int, args.sizes.split(",")):
            ir = IRGraph(chain(n, kind))
            tab = {t: entry(t) for t in ["x"] + [f"{k}{i}" for i in range(n) for k in "sr"]}
            t = time.perf_counter()
            if kind == "relu":
                node_kit._remove_invalid_node(ir, tab)
            else:
                node_kit.elimate_quant_node2(ir, {})
            dt = time.perf_counter() - t
            # The last Cast writes the model output and stays.
            assert len(ir.model.graph.node) == (n if kind == "relu" else n + 1)
            print(f"{kind:>5} {n:>7} blocks  {dt:8.3f} s  {dt / n * 1e6:8.1f} us/block")


if __name__ == "__main__":
    main()
