"""Both hybrid quantisation steps against the graph's size: a chain of Sigmoid and Tanh nodes
with a float16 custom range over every other pair of nodes, so that step 2 places a
converter pair around each range (half as many converters as nodes). Step 1 (optimisation,
calibration, the three files) on one API object, step 2 (the files read back, the
configuration applied, the compile) on a fresh one, each at a small and a large size. A
converter placement that renumbered the node index or scanned the node list shows as a
per-node time that grows with the model.

    python3 bench/hybrid_steps_growth_bench.py [--sizes 2000,16000]

Figures (two cores of an AMD EPYC, pinned with taskset, load average 8 to 26 from other
work), in ms per node: 2,000 nodes, step 1 1.84, step 2 2.33 (1,000 converters); 16,000
nodes, step 1 1.86, step 2 2.75 (8,000 converters); per-node ratios 1.01 and 1.18. Without
the ranges (two converters) step 2 takes 2.45 and 2.52 (ratio 1.03): the converters add
little, and the core library is about 3% of step 2's samples at 16,000 nodes (perf).
"""
import argparse
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402

SHAPE = [1, 4, 2, 2]  # four dimensions: the graph keeps the names the ranges give


def chain(n):
    name = lambda k: "x" if k == 0 else ("y" if k == n else f"t{k}")  # noqa: E731
    nodes = [helper.make_node(("Sigmoid", "Tanh")[k % 2], [name(k)], [name(k + 1)], name=f"n{k}") for k in range(n)]
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, SHAPE)], [vi("y", TensorProto.FLOAT, SHAPE)])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def steps(n, folder):
    """(step 1 seconds, step 2 seconds, converters) for a chain of n nodes."""
    from vexo.api.vexo_api import VEXO
    os.chdir(folder)
    onnx.save(chain(n), "m.onnx")
    rng = np.random.default_rng(0)
    for k in range(2):
        np.save(f"s{k}.npy", rng.standard_normal(SHAPE).astype(np.float32))
    with open("ds.txt", "w") as f:
        f.write("s0.npy\ns1.npy\n")
    ranges = [[f"t{k}", f"t{k + 2}"] for k in range(2, n - 3, 4)]
    first = VEXO()
    assert first.config(target_platform="sx900") == 0 and first.load_onnx("m.onnx") == 0
    t0 = time.perf_counter()
    assert first.hybrid_quantization_step1("ds.txt", custom_hybrid=ranges) == 0
    t1 = time.perf_counter()
    second = VEXO()
    assert second.hybrid_quantization_step2("m.model", "m.data", "m.quantization.cfg") == 0
    t2 = time.perf_counter()
    converters = sum(1 for node in second.base.ir.model.graph.node if node.op_type == "exDataConvert")
    return t1 - t0, t2 - t1, converters


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000", help="nodes of the chain")
    a = ap.parse_args()
    figures = []
    for size in (int(s) for s in a.sizes.split(",")):
        with tempfile.TemporaryDirectory() as folder:
            s1, s2, converters = steps(size, folder)
            os.chdir(ROOT)
        figures.append((size, s1, s2))
        print(f"{size} nodes: step 1 {s1 / size * 1e3:.2f} ms/node, step 2 {s2 / size * 1e3:.2f} ms/node, "
              f"{converters} converters", flush=True)
    (n0, a1, a2), (n1, b1, b2) = figures[0], figures[-1]
    print(f"per-node ratio: step 1 {(b1 / n1) / (a1 / n0):.2f}, step 2 {(b2 / n1) / (a2 / n0):.2f}", flush=True)


if __name__ == "__main__":
    main()
