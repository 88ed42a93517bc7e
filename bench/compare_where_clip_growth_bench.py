"""A chain of Greater and Where clamps, Where(x > c, c, x), run through `fuse_ops` with the keys
that make each a Clip, at a small and a large size, with one compare constant for the whole
chain (`shared`) or one per clamp (`own`). Each firing asks whether a node other than the two it
matched reads the compare's constant: a walk over the node list for it makes the pass square
in the chain, and the ratio of the per-node times shows it.

    python3 bench/compare_where_clip_growth_bench.py [--sizes 2000,16000] [--kinds shared,own]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

KEYS = ["fuse_greater_where_to_clip", "fuse_less_where_to_clip"]


def chain(n, shared):
    nodes, inits, cur = [], [], "x"
    if shared:
        inits.append(numpy_helper.from_array(np.array(3.0, np.float32), "c"))
    for i in range(n):
        c = "c" if shared else f"c{i}"
        if not shared:
            inits.append(numpy_helper.from_array(np.array(3.0, np.float32), c))
        inits.append(numpy_helper.from_array(np.array(3.0, np.float32), f"w{i}"))
        nodes += [helper.make_node("Greater", [cur, c], [f"m{i}"], name=f"g{i}"),
                  helper.make_node("Where", [f"m{i}", f"w{i}", cur], [f"y{i}"], name=f"s{i}")]
        cur = f"y{i}"
    vi = helper.make_tensor_value_info
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [2, 5])], [vi(cur, TensorProto.FLOAT, [2, 5])],
                              inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def fuse_seconds(model, n):
    from vexo.api import pass_driver
    from vexo.api.model_net import IRGraph
    ir = IRGraph(model, initializer_dat={})
    ir.verbose = True  # no progress bar
    opt = pass_driver.GraphOptimizer(ir, None, None, None)
    t0 = time.perf_counter()
    opt.fuse_ops({}, passes=list(KEYS), check_disable=True)
    seconds = time.perf_counter() - t0
    assert [k.op_type for k in ir.model.graph.node] == ["Clip"] * n, "the rule did not fire everywhere"
    return seconds


def main():
    from vexo.api.vexo_log import set_log_level_and_file_path
    set_log_level_and_file_path(False, None)
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000", help="nodes in the chain (two per clamp)")
    ap.add_argument("--kinds", default="shared,own")
    args = ap.parse_args()
    for kind in args.kinds.split(","):
        figures = []
        for size in (int(s) for s in args.sizes.split(",")):
            n = size // 2
            model = chain(n, kind == "shared")
            t = min(fuse_seconds(model, n) for _ in range(2))
            figures.append(t / size * 1000)
            print(f"{kind}: {size} nodes: {figures[-1]:.3f} s per 1,000 nodes", flush=True)
        print(f"{kind}: ratio {figures[-1] / figures[0]:.2f}")


if __name__ == "__main__":
    main()
