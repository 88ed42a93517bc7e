"""The Transpose mesh rules at scale: the fusion pass over a model made by code of 200
blocks, each a channels-last region between Convs (Transpose(0,2,3,1) -> Add(c) -> Relu ->
Sigmoid -> Concat(axis 3) with the transposed input -> Transpose(0,3,1,2) -> Conv, and a
ReduceMax(axes [3]) -> Transpose(0,3,1,2) branch multiplied in), against the time onnxruntime
takes to build an InferenceSession with all graph optimisations on the same model. Times are
the best of several runs, each on a fresh graph; outputs are checked equal afterwards.

    python bench/mesh_bench.py        (after make build)
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

from ort_build import best_session_build  # noqa: E402

BLOCKS = 200
REPEATS = 5
MESH_KEYS = ["reduce_tp_in_mesh_forward", "reduce_tp_in_mesh_backward"]


def build_model(blocks=BLOCKS):
    rng = np.random.default_rng(0)
    nodes, inits = [], [numpy_helper.from_array(np.array([3], np.int64), "axes")]
    x = "x"
    for i in range(blocks):
        def t(s):
            return f"b{i}_{s}"
        inits += [numpy_helper.from_array(rng.standard_normal((1, 1, 1, 8)).astype(np.float32), t("c")),
                  numpy_helper.from_array((rng.standard_normal((8, 16, 1, 1)) * 0.2).astype(np.float32), t("w"))]
        nodes += [helper.make_node("Transpose", [x], [t("a")], name=t("t1"), perm=[0, 2, 3, 1]),
                  helper.make_node("Add", [t("a"), t("c")], [t("add")], name=t("add")),
                  helper.make_node("Relu", [t("add")], [t("relu")], name=t("relu")),
                  helper.make_node("Sigmoid", [t("relu")], [t("sig")], name=t("sig")),
                  helper.make_node("Concat", [t("sig"), t("a")], [t("cat")], name=t("cat"), axis=3),
                  helper.make_node("Transpose", [t("cat")], [t("back")], name=t("t2"), perm=[0, 3, 1, 2]),
                  helper.make_node("Conv", [t("back"), t("w")], [t("conv")], name=t("conv")),
                  helper.make_node("ReduceMax", [t("cat"), "axes"], [t("max")], name=t("max"), keepdims=1),
                  helper.make_node("Transpose", [t("max")], [t("gate")], name=t("t3"), perm=[0, 3, 1, 2]),
                  helper.make_node("Mul", [t("conv"), t("gate")], [t("out")], name=t("mul"))]
        x = t("out")
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 4, 6])],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, 8, 4, 6])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)], ir_version=8)


def time_fuse(model, passes):
    from vexo.api import pass_driver
    from vexo.api.model_net import IRGraph
    best, fused = float("inf"), None
    for _ in range(REPEATS):
        ir = IRGraph(model)
        ir.verbose = True  # no progress bar
        opt = pass_driver.GraphOptimizer(ir, None, None, None)
        t0 = time.perf_counter()
        # check_disable: no dump of the fused model into the working directory
        opt.fuse_ops({}, passes=passes, check_disable=True) if passes else opt.fuse_ops({}, check_disable=True)
        best = min(best, time.perf_counter() - t0)
        fused = ir.model
    return best, fused


def time_ort(model):
    return best_session_build(model, REPEATS)


def run(model, feeds):
    import onnxruntime as ort
    opts = ort.SessionOptions()
    opts.log_severity_level = 3
    return ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"]).run(None, feeds)


def main():
    from vexo.api.vexo_log import set_log_level_and_file_path
    set_log_level_and_file_path(False, None)
    model = build_model()
    t_ort = time_ort(model)
    t_mesh, fused = time_fuse(model, MESH_KEYS)
    t_all, fused_all = time_fuse(model, None)
    feeds = {"x": np.random.default_rng(1).standard_normal((1, 8, 4, 6)).astype(np.float32)}
    np.testing.assert_allclose(run(fused, feeds)[0], run(model, feeds)[0], rtol=1e-5, atol=1e-5)
    count = lambda m: sum(n.op_type == "Transpose" for n in m.graph.node)  # noqa: E731
    print(f"{BLOCKS} blocks, {len(model.graph.node)} nodes; Transposes {count(model)} -> {count(fused)}")
    print(f"onnxruntime InferenceSession (all optimisations): {t_ort * 1e3:9.1f} ms")
    print(f"fuse_ops, the two mesh rules only:                {t_mesh * 1e3:9.1f} ms  ratio {t_mesh / t_ort:.2f}")
    print(f"fuse_ops, every rule set:                         {t_all * 1e3:9.1f} ms  ratio {t_all / t_ort:.2f}"
          f"  (Transposes left: {count(fused_all)})")


if __name__ == "__main__":
    main()
