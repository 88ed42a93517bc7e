"""Masked softmaxes, each Softmax behind a Where that picks between its own Relu and a masking
constant far below it, run through the range alignment driver at a small and a large size.
The masking rule asks for every reader of the constant: without an index of the readers each
question walks the whole node list, and the ratio of the per-block times shows the square of
the graph. With `--shared` every Where reads one masking constant: the rule asks whether all
its readers mask a softmax, which asked again at each Softmax costs as many steps as there
are blocks.

    python3 bench/range_align_mask_growth_bench.py [--sizes 2000,16000] [--shared]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def blocks(n, shared=False):
    nodes, outs, inits = [], [], []
    vi = helper.make_tensor_value_info
    for i in range(n):
        k = "k" if shared else f"k{i}"
        nodes += [helper.make_node("Relu", ["x"], [f"s{i}"], name=f"relu{i}"),
                  helper.make_node("Where", ["cond", f"s{i}", k], [f"w{i}"], name=f"where{i}"),
                  helper.make_node("Softmax", [f"w{i}"], [f"p{i}"], name=f"softmax{i}")]
        outs.append(vi(f"p{i}", TensorProto.FLOAT, [1, 4]))
        if not shared or i == 0:
            inits.append(numpy_helper.from_array(np.full([1, 4], -500.0, np.float32), k))
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4]), vi("cond", TensorProto.BOOL, [1, 4])],
                              outs, inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def entry(name, lo, hi):
    return {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [lo], "max": [hi],
            "scale": [], "zero_point": []}


def align_seconds(model, n):
    from vexo.api import range_align
    from vexo.api.model_net import IRGraph
    ir = IRGraph(model)
    tab = {}
    for i in range(n):
        tab[f"s{i}"], tab[f"w{i}"] = entry(f"s{i}", -3.0, 5.0), entry(f"w{i}", -500.0, 5.0)
    t0 = time.perf_counter()
    range_align.QuantOptimizer(ir).run(tab, False)
    seconds = time.perf_counter() - t0
    assert all(tab[f"w{i}"]["min"] == [-13.0] for i in range(n)), "the rule did not fire everywhere"
    return seconds


def main():
    from vexo.api.vexo_log import set_log_level_and_file_path
    set_log_level_and_file_path(False, None)
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000", help="masked softmax blocks")
    ap.add_argument("--shared", action="store_true", help="one masking constant read by every block")
    args = ap.parse_args()
    figures = []
    for n in (int(s) for s in args.sizes.split(",")):
        t = min(align_seconds(blocks(n, args.shared), n) for _ in range(2))
        figures.append(t / n * 1000)
        print(f"{n:>6} blocks: {t:8.3f} s, {figures[-1]:.4f} ms per block")
    print(f"ratio, largest / smallest per block: {figures[-1] / figures[0]:.2f}")


if __name__ == "__main__":
    main()
