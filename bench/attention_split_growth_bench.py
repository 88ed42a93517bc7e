"""The attention head-split rule (the per-head Reshapes of a query/key/value Split moved in
front of it as a head-ordering Gather, one Reshape and a new Split) against the graph's size:
`fuse_ops` with that rule alone on a chain of attention blocks (Gemm, Reshape, Split, per path
a Reshape and a Transpose, the scaled query, MatMul, Softmax, MatMul, Transpose, Reshape, and a
flattening Reshape to the next block: 16 nodes), every block a firing that inserts new nodes.
A firing whose insertion looks the new names up in the whole graph shows as a per-node time
that grows with the chain.

It prints the microseconds per node at each size (best of `--repeat` runs, each on a fresh
graph) and the ratio of that figure at the largest size to the smallest. Run it pinned, from
the repository root after `make build`:

    taskset -c 2,3 python3 bench/attention_split_growth_bench.py [--sizes 2000,8000,16000,32000]
        [--repeat 2]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

KEY = "fuse_multihead_attention_reshape_to_gather_split"
BLOCK = 16
S, B, H, D = 4, 2, 3, 2
E = H * D


def chain(blocks):
    """x[S*B, E] -> `blocks` attention blocks, each ending in a Reshape back to [S*B, E]."""
    rng = np.random.default_rng(7)
    nodes, inits = [], []

    def const(name, value):
        inits.append(numpy_helper.from_array(value, name))
        return name

    prev = "x"
    for k in range(blocks):
        p = f"b{k}_"
        w = const(p + "w", rng.standard_normal([E, 3 * E]).astype(np.float32))
        b = const(p + "b", rng.standard_normal([3 * E]).astype(np.float32))
        s3 = const(p + "s3", np.array([S, B, 3 * E], np.int64))
        sizes = const(p + "sizes", np.array([E, E, E], np.int64))
        hs = const(p + "hs", np.array([S, B * H, D], np.int64))
        scale = const(p + "scale", np.array(0.5, np.float32))
        back = const(p + "back", np.array([S, B, E], np.int64))
        flat = const(p + "flat", np.array([S * B, E], np.int64))
        nodes += [helper.make_node("Gemm", [prev, w, b], [p + "proj"], name=p + "proj"),
                  helper.make_node("Reshape", [p + "proj", s3], [p + "qkv"], name=p + "to3d"),
                  helper.make_node("Split", [p + "qkv", sizes], [p + "q_raw", p + "k_raw", p + "v_raw"],
                                   name=p + "split", axis=2),
                  helper.make_node("Mul", [p + "q_raw", scale], [p + "q_scaled"], name=p + "q_scale")]
        perms = {"q": [1, 0, 2], "k": [1, 2, 0], "v": [1, 0, 2]}
        for r, src in (("q", p + "q_scaled"), ("k", p + "k_raw"), ("v", p + "v_raw")):
            nodes += [helper.make_node("Reshape", [src, hs], [p + r + "_h"], name=p + r + "_heads"),
                      helper.make_node("Transpose", [p + r + "_h"], [p + r + "_t"], name=p + r + "_tp",
                                       perm=perms[r])]
        nodes += [helper.make_node("MatMul", [p + "q_t", p + "k_t"], [p + "scores"], name=p + "qk"),
                  helper.make_node("Softmax", [p + "scores"], [p + "probs"], name=p + "softmax", axis=-1),
                  helper.make_node("MatMul", [p + "probs", p + "v_t"], [p + "ctx"], name=p + "pv"),
                  helper.make_node("Transpose", [p + "ctx"], [p + "ctx_t"], name=p + "ctx_tp", perm=[1, 0, 2]),
                  helper.make_node("Reshape", [p + "ctx_t", back], [p + "y"], name=p + "merge"),
                  helper.make_node("Reshape", [p + "y", flat], [p + "yf"], name=p + "flat")]
        prev = p + "yf"
    nodes.append(helper.make_node("Identity", [prev], ["y"], name="out"))
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [S * B, E])],
                          [vi("y", TensorProto.FLOAT, [S * B, E])], inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def fuse_seconds(model):
    """One pass of the rule alone on a fresh graph of `model`: (seconds, Gathers it made)."""
    from vexo.api import pass_driver
    from vexo.api.model_net import IRGraph

    ir = IRGraph(model)
    ir.verbose = True  # no progress bar
    opt = pass_driver.GraphOptimizer(ir, None, None, None)
    t = time.perf_counter()
    opt.fuse_ops({}, passes=[KEY], passes_dis=[], check_disable=True)
    dt = time.perf_counter() - t
    return dt, sum(1 for n in ir.model.graph.node if n.op_type == "Gather")


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,8000,16000,32000")
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    print(f"{cpu_name()}, cores {sorted(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.1f}")
    per_node = []
    for size in map(int, args.sizes.split(",")):
        blocks = max(1, size // BLOCK)
        model = chain(blocks)
        n = len(model.graph.node)
        best, gathers = min(fuse_seconds(model) for _ in range(args.repeat))
        # Each block's head split makes one Gather; a rule that stops firing is no measure.
        assert gathers == blocks, (gathers, blocks)
        per_node.append(best / n * 1e6)
        print(f"{n:>7} nodes  {best:8.3f} s  {per_node[-1]:7.1f} us/node", flush=True)
    if len(per_node) > 1:
        print(f"ratio of the largest to the smallest: {per_node[-1] / per_node[0]:.2f}")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
