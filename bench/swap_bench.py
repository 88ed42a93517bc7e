"""The swap tables run to their fixed point on a 12-block transformer made by code, beside
onnxruntime's session creation with all graph optimisations on the same model.

Each block is written the way exporters leave channel-last code: 1x1 Conv projections in
NCHW, and between them Transposes to NHWC around the element-wise, softmax and scaling
steps, plus a residual Add. The fusion pass runs with the swap module's keys only (and the
identity-Transpose removal), until none fires; the benchmark prints the Transposes before and
after, the best time of `fuse_ops` and of
`onnxruntime.InferenceSession` (ORT_ENABLE_ALL), and their ratio. Outputs are checked equal.

    python bench/swap_bench.py        (after make build)
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
import onnxruntime as ort  # noqa: E402
from onnx import helper, numpy_helper  # noqa: E402

BLOCKS = 12
C, H, W = 64, 14, 14
REPEAT = 5
NHWC, NCHW = [0, 2, 3, 1], [0, 3, 1, 2]


def const(name, arr):
    return numpy_helper.from_array(arr.astype(np.float32), name)


def transformer():
    rng = np.random.default_rng(0)
    nodes, inits, cur = [], [], "x"

    def add(op, ins, **attrs):
        out = f"t{len(nodes)}"
        nodes.append(helper.make_node(op, ins, [out], name=f"n{len(nodes)}", **attrs))
        return out

    for b in range(BLOCKS):
        inits += [const(f"wq{b}", rng.standard_normal((C, C, 1, 1)) * 0.1),
                  const(f"wo{b}", rng.standard_normal((C, C, 1, 1)) * 0.1),
                  const(f"bias{b}", rng.standard_normal(C)), const(f"scale{b}", rng.standard_normal(C))]
        res = cur
        q = add("Conv", [cur, f"wq{b}"], kernel_shape=[1, 1])
        t = add("Transpose", [q], perm=NHWC)
        t = add("Add", [t, f"bias{b}"])
        t = add("Softmax", [t], axis=3)
        t = add("Mul", [t, f"scale{b}"])
        t = add("Transpose", [t], perm=NCHW)
        o = add("Conv", [t, f"wo{b}"], kernel_shape=[1, 1])
        t = add("Transpose", [o], perm=NHWC)
        t = add("Relu", [t])
        t = add("Transpose", [t], perm=NCHW)
        cur = add("Add", [t, res])
    nodes.append(helper.make_node("Identity", [cur], ["y"], name="out"))
    graph = helper.make_graph(nodes, "transformer", [helper.make_tensor_value_info("x", 1, [1, C, H, W])],
                              [helper.make_tensor_value_info("y", 1, None)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def main():
    from vexo.api import pass_driver as pd
    from vexo.api.model_net import IRGraph
    from vexo.api.rules import swap

    model = transformer()
    keys = list(swap.fuse_swap) + ["remove_invalid_transpose"]
    best_fuse, fused = float("inf"), None
    for _ in range(REPEAT):
        ir = IRGraph(model)
        ir.verbose = True
        opt = pd.GraphOptimizer(ir, None, None, None)
        t0 = time.perf_counter()
        opt.fuse_ops({}, passes=keys, check_disable=True)
        best_fuse = min(best_fuse, time.perf_counter() - t0)
        fused = ir.model
    best_ort = float("inf")
    opts = ort.SessionOptions()
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    opts.log_severity_level = 3
    data = model.SerializeToString()
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
        best_ort = min(best_ort, time.perf_counter() - t0)

    feeds = {"x": np.random.default_rng(1).standard_normal((1, C, H, W)).astype(np.float32)}
    quiet = ort.SessionOptions()
    quiet.log_severity_level = 3
    ref = ort.InferenceSession(data, quiet, providers=["CPUExecutionProvider"]).run(None, feeds)[0]
    got = ort.InferenceSession(fused.SerializeToString(), quiet, providers=["CPUExecutionProvider"]).run(None, feeds)[0]
    np.testing.assert_allclose(got, ref, rtol=1e-4, atol=1e-4)

    def count(m):
        return sum(n.op_type == "Transpose" for n in m.graph.node)
    print(f"nodes {len(model.graph.node)} -> {len(fused.graph.node)}, Transposes {count(model)} -> {count(fused)}")
    print(f"fuse_ops (swap tables to the fixed point): {best_fuse * 1e3:.1f} ms")
    print(f"onnxruntime session creation, all optimisations: {best_ort * 1e3:.1f} ms")
    print(f"ratio fuse_ops / session creation: {best_fuse / best_ort:.2f}")


if __name__ == "__main__":
    main()
