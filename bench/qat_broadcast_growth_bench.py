"""`get_qat_broadcast_operands` walked down a chain of diamonds (two Relus reading one tensor,
a Concat joining them, the op types of both listed), and walked up a chain of Relus whose
tensors are all float16 (each step asks whether a producer's input has another reader), at
a small and a large size, and up a chain of Muls each reading a float16 constant of its own
(each step asks whether another node reads that constant); the ratio of the per-block times shows a walk whose frontier grows
with the blocks it has passed (a node two frontier nodes reach, walked twice, doubles it at
every block) or a step that looks along the whole graph.

    python3 bench/qat_broadcast_growth_bench.py [--sizes 20,2000] [--chain-sizes 1000,16000]
        [--const-chain-sizes 1000,4000]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

from onnx import TensorProto, helper  # noqa: E402


def diamonds(k):
    from vexo.api.model_net import IRGraph
    nodes, cur = [], "x"
    for i in range(k):
        nodes += [helper.make_node("Relu", [cur], [f"a{i}"], name=f"ra{i}"),
                  helper.make_node("Relu", [cur], [f"b{i}"], name=f"rb{i}"),
                  helper.make_node("Concat", [f"a{i}", f"b{i}"], [f"c{i}"], name=f"cat{i}", axis=1)]
        cur = f"c{i}"
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4])], [vi(cur, TensorProto.FLOAT, None)])
    return IRGraph(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]))


def float16_chain(n):
    from vexo.api.model_net import IRGraph
    nodes, prev = [], "x"
    for k in range(n):
        nodes.append(helper.make_node("Relu", [prev], [f"t{k}"], name=f"r{k}"))
        prev = f"t{k}"
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4])], [vi(prev, TensorProto.FLOAT, None)])
    tab = {f"t{k}": {"name": f"t{k}", "dtype": "float16", "qtype": "", "qmethod": "", "min": [], "max": [],
                     "scale": [], "zero_point": []} for k in range(n)}
    return IRGraph(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])), tab


def float16_constant_chain(n):
    import numpy as np
    from onnx import numpy_helper
    from vexo.api.model_net import IRGraph
    nodes, inits, prev = [], [], "x"
    for k in range(n):
        nodes.append(helper.make_node("Mul", [prev, f"c{k}"], [f"t{k}"], name=f"m{k}"))
        inits.append(numpy_helper.from_array(np.array([1.5], np.float32), f"c{k}"))
        prev = f"t{k}"
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4])], [vi(prev, TensorProto.FLOAT, None)], inits)
    tab = {name: {"name": name, "dtype": "float16", "qtype": "", "qmethod": "", "min": [], "max": [], "scale": [],
                  "zero_point": []} for k in range(n) for name in (f"t{k}", f"c{k}")}
    return IRGraph(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])), tab


def report(label, figures):
    cells = ", ".join(f"{k}: {t / k * 1e6:.1f} us/block" for t, k in figures)
    ratio = (figures[-1][0] / figures[-1][1]) / (figures[0][0] / figures[0][1])
    print(f"{label} {cells}; per-block ratio {ratio:.2f}", flush=True)


def best_of_two(call):
    best = float("inf")
    for _ in range(2):
        t = time.perf_counter()
        found = call()
        best = min(best, time.perf_counter() - t)
    return best, found


def main():
    from vexo.api import calib_kit as ck
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="20,2000")
    ap.add_argument("--chain-sizes", default="1000,16000")
    ap.add_argument("--const-chain-sizes", default="1000,4000")
    args = ap.parse_args()
    figures = []
    for k in (int(s) for s in args.sizes.split(",")):
        ir = diamonds(k)
        t, found = best_of_two(lambda: ck.get_qat_broadcast_operands(ir, "ra0", {}, ["Relu", "Concat"], "down"))
        assert len(found) == 3 * k
        figures.append((t, k))
    report("diamonds down", figures)
    figures = []
    for n in (int(s) for s in args.chain_sizes.split(",")):
        ir, tab = float16_chain(n)
        t, found = best_of_two(lambda: ck.get_qat_broadcast_operands(ir, f"r{n - 1}", tab, ["Relu"], "up"))
        assert len(found) == n
        figures.append((t, n))
    report("float16 chain up", figures)
    figures = []
    for n in (int(s) for s in args.const_chain_sizes.split(",")):
        ir, tab = float16_constant_chain(n)
        t, found = best_of_two(lambda: ck.get_qat_broadcast_operands(ir, f"m{n - 1}", tab, ["Mul"], "up"))
        assert len(found) == n
        figures.append((t, n))
    report("float16 constants up", figures)

if __name__ == "__main__":
    main()
