"""Operator-correction time per node of a graph of n SAME average poolings (counting their
padded cells) that read one input whose two shape sets pad differently: each pooling reads
its input through a Pad of per-set amounts, placed before it. Placing each Pad must not move
the rest of the node list, so the time per node stays flat as the count grows. Printed: the
microseconds per pooling at each size, best of `--repeat`, and the ratio of the largest
size's to the smallest's (1 for a cost in step with the graph).

    taskset -c 2,3 python3 bench/per_set_pad_growth_bench.py [--sizes 4000,16000,32000]
"""
import argparse
import time

from onnx import TensorProto, helper

from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

SETS = [[1, 1, 16, 16], [1, 1, 15, 15]]


def model(n):
    nodes = [helper.make_node("AveragePool", ["x"], [f"y{k}"], name=f"p{k}", kernel_shape=[3, 3], strides=[2, 2],
                              auto_pad="SAME_UPPER", count_include_pad=1) for k in range(n)]
    nodes.append(helper.make_node("Sum", [f"y{k}" for k in range(n)], ["z"], name="sum"))
    graph = helper.make_graph(nodes, "pools", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SETS[0])],
                              [helper.make_tensor_value_info("z", TensorProto.FLOAT, None)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def once(n):
    ir = IRGraph(model(n), initializer_dat={}, dynamic_shapes={"x": SETS}, dynamic_diff={})
    ir.verbose = True  # no progress bar
    opt = pd.GraphOptimizer(ir, None, None, None)
    t = time.perf_counter()
    opt.correct_ops({}, result_print=False, check_disable=True)
    dt = time.perf_counter() - t
    assert sum(nd.op_type == "Pad" for nd in ir.model.graph.node) == n
    return dt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="4000,16000,32000")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    per = []
    for n in sizes:
        best = min(once(n) for _ in range(args.repeat))
        per.append(best / n * 1e6)
        print(f"n={n}: {per[-1]:.1f} us per pooling")
    print(f"ratio {sizes[-1]} / {sizes[0]}: {per[-1] / per[0]:.2f}")


if __name__ == "__main__":
    main()
