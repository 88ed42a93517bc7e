"""The reduction rules' cost: one run of `fuse_ops` with the keys of `fuse_reduce` on a model
of 5,000 nodes made here (blocks of no-op nodes, parallel siblings and Split-Concat
arithmetic, each for one of the rules to take), against the time onnxruntime takes to build
an `InferenceSession` with all graph optimisations on the same model. Best of a few runs
each; the ratio should stay within 3.

    python bench/reduce_bench.py
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

from ort_build import best_session_build  # noqa: E402

N_BLOCKS = 500  # ten nodes each
REPEATS = 3
SHAPE = [1, 8, 4, 4]


def build_model():
    nodes, inits = [], []
    inits.append(numpy_helper.from_array(np.array(SHAPE, np.int64), "shape"))
    inits.append(numpy_helper.from_array(np.array([4, 4], np.int64), "halves"))
    x = "x"
    for i in range(N_BLOCKS):
        c = np.full([1, 8, 1, 1], 1.0 + i % 7 * 0.01, np.float32)
        inits += [numpy_helper.from_array(c, f"c{i}"), numpy_helper.from_array(c.copy(), f"d{i}"),
                  numpy_helper.from_array(np.array([0.5], np.float32), f"k{i}")]
        t = [f"b{i}_{j}" for j in range(10)]
        nodes += [
            helper.make_node("Relu", [x], [t[0]], name=f"relu{i}"),
            helper.make_node("Reshape", [t[0], "shape"], [t[1]], name=f"rs{i}"),          # same shape
            helper.make_node("Mul", [t[1], f"c{i}"], [t[2]], name=f"m1_{i}"),              # two equal Muls
            helper.make_node("Mul", [t[1], f"d{i}"], [t[3]], name=f"m2_{i}"),
            helper.make_node("Add", [t[2], t[3]], [t[4]], name=f"add{i}"),
            helper.make_node("Split", [t[4], "halves"], [t[5], t[6]], name=f"split{i}", axis=1),
            helper.make_node("Mul", [t[5], f"k{i}"], [t[7]], name=f"mk{i}"),               # one piece scaled
            helper.make_node("Concat", [t[7], t[6]], [t[8]], name=f"cat{i}", axis=1),
            helper.make_node("Transpose", [t[8]], [t[9]], name=f"tp{i}", perm=[0, 1, 2, 3]),  # identity
            helper.make_node("Sigmoid", [t[9]], [f"y{i}"], name=f"sig{i}"),
        ]
        x = f"y{i}"
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, SHAPE)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def main():
    from vexo.api import pass_driver
    from vexo.api.model_net import IRGraph
    from vexo.api.rules import reduce
    from vexo.api.vexo_log import set_log_level_and_file_path

    set_log_level_and_file_path(False, None)
    model = build_model()
    keys = list(reduce.fuse_reduce)
    best_fuse, n_after = float("inf"), 0
    for _ in range(REPEATS):
        ir = IRGraph(model, initializer_dat={})
        ir.verbose = True  # no progress bar
        opt = pass_driver.GraphOptimizer(ir, None, None, None)
        t0 = time.perf_counter()
        opt.fuse_ops({}, passes=keys, check_disable=True)
        best_fuse = min(best_fuse, time.perf_counter() - t0)
        n_after = len(ir.model.graph.node)
    best_ort = best_session_build(model, REPEATS)
    ratio = best_fuse / best_ort
    print(f"model: {len(model.graph.node)} nodes, {n_after} after fuse_reduce ({len(keys)} keys)")
    print(f"fuse_ops with fuse_reduce: {best_fuse * 1e3:.1f} ms")
    print(f"onnxruntime InferenceSession (all optimisations): {best_ort * 1e3:.1f} ms")
    print(f"ratio: {ratio:.2f} ({'within' if ratio <= 3 else 'above'} 3x)")


if __name__ == "__main__":
    main()
