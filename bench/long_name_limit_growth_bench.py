"""The tensor-name length limit against the graph's size on a chain of Relus whose tensors
all carry names of 130 characters or more with one common 123-character start (as deep
exported networks name their tensors), at a small and a large size; the ratio of the
per-node times shows a step that grows with the number of names on one shortened base
(best of two runs).

    python3 bench/long_name_limit_growth_bench.py [--sizes 2000,16000]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

from onnx import TensorProto, helper  # noqa: E402


def long_named_chain(n):
    prefix = "/encoder/" + "block" * 25
    nodes, prev = [], "x"
    for k in range(n):
        out = "y" if k == n - 1 else f"{prefix}/relu_{k}/output_0"
        nodes.append(helper.make_node("Relu", [prev], [out], name=f"r{k}"))
        prev = out
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4])], [vi("y", TensorProto.FLOAT, [1, 4])])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])


def timed(model):
    from vexo.api import pass_driver
    from vexo.api.model_net import IRGraph
    best = float("inf")
    for _ in range(2):
        ir = IRGraph(model, initializer_dat={})
        t = time.perf_counter()
        pass_driver._limit_model_names(ir, {})
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000")
    args = ap.parse_args()
    figures = [(timed(long_named_chain(n)), n) for n in (int(s) for s in args.sizes.split(","))]
    cells = ", ".join(f"{n}: {t / n * 1e6:.1f} us/node" for t, n in figures)
    ratio = (figures[-1][0] / figures[-1][1]) / (figures[0][0] / figures[0][1])
    print(f"name limit {cells}; per-node ratio {ratio:.2f}", flush=True)


if __name__ == "__main__":
    main()
