"""A quantised host run of a chain of extended nodes against the size of the quantisation
table: each compute that fakes its intermediates must not read the whole table again, so the
time per node stays flat as the table grows. Also a `fake_quant` call from Python with the
same table. Printed: milliseconds per extended node of one run, and per `fake_quant` call,
at each table size (best of `--repeat`), and the ratio of the largest size's to the smallest's.

    taskset -c 2,3 python3 bench/quant_host_run_bench.py [--nodes 20] [--sizes 2000,16000]
"""
import argparse
import time

import numpy as np
from onnx import TensorProto, helper

from vexo.api.model_net import IRGraph
from vexo.api.session import Session
from vexo.base.addon_kind import addon_kind as ak


def entry(name, scale):
    return {"name": name, "dtype": "int16", "qtype": "sym", "qmethod": "layer", "min": [], "max": [],
            "scale": [scale], "zero_point": [0]}


def graph(n):
    nodes, prev = [], "x"
    for k in range(n):
        nodes.append(helper.make_node("exStandardize", [prev], [f"s{k}"], name=f"st{k}", mode="layer", axes=[-1],
                                      eps=1e-5))
        prev = f"s{k}"
    nodes.append(helper.make_node("Relu", [prev], ["y"], name="relu"))
    g = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 8])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 8])])
    ir = IRGraph(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]))
    ir.npu_target = "t3"  # the target whose layer normalisation fakes its intermediates
    return ir


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=20)
    ap.add_argument("--sizes", default="2000,16000")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    ir = graph(args.nodes)
    sess = Session(ir)
    x = np.random.default_rng(0).standard_normal((2, 8)).astype(np.float32)
    inters = {}
    sess.run({"x": x}, inters, {})
    sizes = [int(s) for s in args.sizes.split(",")]
    per_node, per_call = [], []
    for size in sizes:
        tab = {n: entry(n, 0.05) for n in inters}
        tab.update({f"other{i}": entry(f"other{i}", 1.0) for i in range(size - len(tab))})
        best = float("inf")
        for _ in range(args.repeat):
            t = time.perf_counter()
            sess.run({"x": x}, None, tab)
            best = min(best, time.perf_counter() - t)
        per_node.append(best / args.nodes * 1e3)
        best = float("inf")
        for _ in range(args.repeat):
            t = time.perf_counter()
            ak.fake_quant(x, "xu", ir, ir.node[0], None, tab, "int16", "sym")
            best = min(best, time.perf_counter() - t)
        per_call.append(best * 1e3)
        print(f"table of {size}: {per_node[-1]:.3f} ms per extended node, {per_call[-1]:.3f} ms per fake_quant")
    print(f"ratio {sizes[-1]} / {sizes[0]}: run {per_node[-1] / per_node[0]:.2f}, fake_quant "
          f"{per_call[-1] / per_call[0]:.2f}")


if __name__ == "__main__":
    main()
