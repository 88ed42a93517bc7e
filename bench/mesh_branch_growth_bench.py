"""The forward Transpose-mesh rule against the size of one region whose search holds branches
back: wherever a tensor of the region has two readers inside it, the search holds that branch
back and, once nothing else is left, asks whether closing the region there already pays
before it takes the branch in. Two regions between a channels-last Transpose and its inverse:

- chain: every step forks and joins again (Relu and Sigmoid of one tensor, added), so the
  search asks at every step;
- fan: one tensor read by many Relus whose outputs each fork and join again before all are
  summed, so many branches are held back at once.

Prints seconds per 1,000 nodes at a small and a large size and the ratio of the two (best of
two runs, each on a fresh graph); a ratio well above 1 is a search that grows with the square
of the region.

    python3 bench/mesh_branch_growth_bench.py [--sizes 2000,16000] [--kinds chain,fan]
"""
import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def chain_steps(n):
    nodes, prev = [], "a"
    for i in range(n // 3):
        nodes += [helper.make_node("Relu", [prev], [f"p{i}"], name=f"relu{i}"),
                  helper.make_node("Sigmoid", [prev], [f"q{i}"], name=f"sig{i}"),
                  helper.make_node("Add", [f"p{i}", f"q{i}"], [f"r{i}"], name=f"add{i}")]
        prev = f"r{i}"
    return nodes, prev


def fan_steps(n):
    nodes, acc = [], None
    for i in range(n // 5):
        nodes += [helper.make_node("Relu", ["a"], [f"p{i}"], name=f"relu{i}"),
                  helper.make_node("Sigmoid", [f"p{i}"], [f"q{i}"], name=f"sig{i}"),
                  helper.make_node("Tanh", [f"p{i}"], [f"s{i}"], name=f"tanh{i}"),
                  helper.make_node("Add", [f"q{i}", f"s{i}"], [f"r{i}"], name=f"add{i}")]
        if acc is None:
            acc = f"r{i}"
        else:
            nodes.append(helper.make_node("Add", [acc, f"r{i}"], [f"m{i}"], name=f"sum{i}"))
            acc = f"m{i}"
    return nodes, acc


KINDS = {"chain": chain_steps, "fan": fan_steps}


def region(kind, n):
    """x -> Transpose(0,2,3,1) -> about n nodes of the kind -> Transpose(0,3,1,2) -> Conv."""
    steps, last = KINDS[kind](n)
    nodes = [helper.make_node("Transpose", ["x"], ["a"], name="t_in", perm=[0, 2, 3, 1])] + steps
    nodes += [helper.make_node("Transpose", [last], ["z"], name="t_out", perm=[0, 3, 1, 2]),
              helper.make_node("Conv", ["z", "w"], ["y"], name="conv")]
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4, 3, 3])], [vi("y", TensorProto.FLOAT, None)],
                          [numpy_helper.from_array(np.ones((4, 4, 1, 1), np.float32), "w")])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), len(nodes)


def per_node(kind, size):
    from mesh_growth_bench import mesh_seconds
    m, n = region(kind, size)
    return mesh_seconds(m), n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000", help="nodes of the region, a small and a large size")
    ap.add_argument("--kinds", default="chain,fan", help="regions to time: " + ",".join(KINDS))
    a = ap.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    for kind in a.kinds.split(","):
        figures = [per_node(kind, s) for s in sizes]
        cells = ", ".join(f"{n} nodes {t:.3f} s ({1000 * t / n:.4f} s/1k)" for t, n in figures)
        ratio = (figures[-1][0] / figures[-1][1]) / (figures[0][0] / figures[0][1])
        print(f"mesh branches {kind:6s} {cells}; per-node ratio {ratio:.2f}", flush=True)


if __name__ == "__main__":
    main()
