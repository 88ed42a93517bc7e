"""The stream conversion driver over a chain of n streamable Conv nodes, every other one
named in the request map, so that n / 2 nodes are converted.

Each converted request used to be erased from the insertion-ordered map of open requests,
which moves every later entry: the walk grew with the square of the requests. A converted
request is now marked done. Printed: the microseconds per node at each size and the ratio of
the largest size's to the smallest's.

    taskset -c 2,3 python3 bench/stream_conversion_growth_bench.py [--sizes 2000,8000,16000]
"""
import time

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from vexo.api.chunk_kind import Chunk_kind_optimizer
from vexo.api.model_net import IRGraph
from vexo.api.vexo_log import VEXOLog

import growth_report  # the bench folder's shared report


def per_node_us(n):
    best = None
    for _ in range(3):
        nodes = [helper.make_node("Conv", ["x" if i == 0 else f"c{i - 1}", "w"], [f"c{i}"], name=f"conv{i}",
                                  pads=[1, 2, 1, 0]) for i in range(n)]
        graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 6, 6])],
                                  [helper.make_tensor_value_info(f"c{n - 1}", TensorProto.FLOAT, [1, 2, 6, 6])],
                                  [numpy_helper.from_array(np.ones((2, 2, 3, 3), np.float32), "w")])
        ir = IRGraph(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
        request = {f"c{i}": "exStripFilter" for i in range(0, n, 2)}
        t0 = time.perf_counter()
        Chunk_kind_optimizer.cvt(ir, request)
        t = (time.perf_counter() - t0) / n * 1e6
        best = t if best is None else min(best, t)
    return best


def quiet():
    VEXOLog.h_stdout.setLevel(50)  # the success report names every converted node


if __name__ == "__main__":
    growth_report.main(per_node_us, "node", "2000,8000,16000", before=quiet)
