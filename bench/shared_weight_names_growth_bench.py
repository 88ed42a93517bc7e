"""A chain of blocks Reshape -> 1x1 Conv -> Reshape whose Convs all read one weight, run
through `fuse_ops` with the key that folds each Reshape into its Conv, at a small and a large
size. Every firing stores the re-laid weight under a new name made from the shared one
("w_fuse", "w_fuse_1", ...): a name maker that tries every number handed before grows with
the square of the chain, and the ratio of the per-node times shows it.

    python3 bench/shared_weight_names_growth_bench.py [--sizes 2000,16000]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def chain(blocks):
    nodes, cur = [], "x"
    for i in range(blocks):
        nodes += [helper.make_node("Reshape", [cur, "flat"], [f"r{i}"], name=f"rs{i}"),
                  helper.make_node("Conv", [f"r{i}", "w"], [f"c{i}"], name=f"cv{i}"),
                  helper.make_node("Reshape", [f"c{i}", "back"], [f"d{i}"], name=f"rb{i}")]
        cur = f"d{i}"
    inits = [numpy_helper.from_array(np.array([1, 8, 1, 1], np.int64), "flat"),
             numpy_helper.from_array(np.array([1, 2, 2, 2], np.int64), "back"),
             numpy_helper.from_array(np.eye(8, dtype=np.float32).reshape(8, 8, 1, 1), "w")]
    vi = helper.make_tensor_value_info
    graph = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 2, 2, 2])],
                              [vi(cur, TensorProto.FLOAT, [1, 2, 2, 2])], inits)
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def fuse_seconds(model, blocks):
    from vexo.api import pass_driver
    from vexo.api.model_net import IRGraph
    ir = IRGraph(model, initializer_dat={})
    ir.verbose = True  # no progress bar
    opt = pass_driver.GraphOptimizer(ir, None, None, None)
    t0 = time.perf_counter()
    opt.fuse_ops({}, passes=["fuse_reshape_into_conv"], check_disable=True)
    seconds = time.perf_counter() - t0
    # Only the Reshapes behind the Convs are left.
    assert sum(n.op_type == "Reshape" for n in ir.model.graph.node) == blocks, "the fold did not fire everywhere"
    return seconds


def main():
    from vexo.api.vexo_log import set_log_level_and_file_path
    set_log_level_and_file_path(False, None)
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,16000", help="blocks of three nodes")
    args = ap.parse_args()
    figures = []
    for blocks in (int(s) for s in args.sizes.split(",")):
        model = chain(blocks)
        n = len(model.graph.node)
        t = min(fuse_seconds(model, blocks) for _ in range(2))
        figures.append(t / n * 1000)
        print(f"{n} nodes: {figures[-1]:.3f} s per 1,000 nodes", flush=True)
    print(f"ratio {figures[-1] / figures[0]:.2f}")


if __name__ == "__main__":
    main()
