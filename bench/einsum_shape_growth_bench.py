"""Operator-correction time per node of a graph of n Einsums in explicit form that read one
input with a symbolic batch dimension: the correction records each output's symbolic shape
in the tensor's declaration, which it must find without a scan of the model's lists, so the
time per node stays flat as the count grows. Printed: the microseconds per Einsum at each
size, best of `--repeat`, and the ratio of the largest size's to the smallest's (1 for a
cost in step with the graph).

    taskset -c 2,3 python3 bench/einsum_shape_growth_bench.py [--sizes 2000,8000,16000]
"""
import argparse
import time

from onnx import TensorProto, helper

from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph


def model(n):
    nodes = [helper.make_node("Einsum", ["x", "w"], [f"y{k}"], name=f"e{k}", equation="bij,jk->bik")
             for k in range(n)]
    nodes.append(helper.make_node("Sum", [f"y{k}" for k in range(n)], ["z"], name="sum"))
    graph = helper.make_graph(nodes, "einsums", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["b", 4, 8]),
                                                 helper.make_tensor_value_info("w", TensorProto.FLOAT, [8, 5])],
                              [helper.make_tensor_value_info("z", TensorProto.FLOAT, None)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def once(n):
    ir = IRGraph(model(n), initializer_dat={})
    ir.verbose = True  # no progress bar
    opt = pd.GraphOptimizer(ir, None, None, None)
    t = time.perf_counter()
    opt.correct_ops({}, result_print=False, check_disable=True)
    dt = time.perf_counter() - t
    dims = ir.model.graph.value_info[0].type.tensor_type.shape.dim
    assert dims[0].dim_param == "b" and [d.dim_value for d in dims[1:]] == [4, 5], dims
    return dt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,8000,16000")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    per = []
    for n in sizes:
        best = min(once(n) for _ in range(args.repeat))
        per.append(best / n * 1e6)
        print(f"n={n}: {per[-1]:.1f} us per Einsum")
    print(f"ratio {sizes[-1]} / {sizes[0]}: {per[-1] / per[0]:.2f}")


if __name__ == "__main__":
    main()
