"""The hybrid configuration applied to a tensor that n Sigmoid nodes read, each output a
graph output, with the tensor switched to int16 and every other output to float16: each
listed output is written under a new name by its producer and converted back to its old
dtype, half as many converters as readers.

The converter of a listed output reads the producer's renamed output, which had no record
yet: its placement looked for that tensor's writer in the whole node list, once per listed
output. The record is now made with the rename. Printed: the microseconds per reader at each
size and the ratio of the largest size's to the smallest's.

    taskset -c 2,3 python3 bench/hybrid_listed_outputs_growth_bench.py [--sizes 2000,8000,16000]
"""
import time

from onnx import TensorProto, helper

from vexo.api import calib_kit as ck
from vexo.api.model_net import IRGraph

import growth_report  # the bench folder's shared report


def entry(name):
    return {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-1.0], "max": [1.0],
            "scale": [], "zero_point": []}


def per_reader_us(n):
    best = None
    for _ in range(3):
        nodes = [helper.make_node("Relu", ["x"], ["t"], name="p")]
        nodes += [helper.make_node("Sigmoid", ["t"], [f"a{i}"], name=f"s{i}") for i in range(n)]
        outs = [helper.make_tensor_value_info(f"a{i}", TensorProto.FLOAT, [1, 4]) for i in range(n)]
        graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])], outs)
        ir = IRGraph(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
        ir.verbose = True  # no progress bar
        tab = {k: entry(k) for k in ["x", "t"] + [f"a{i}" for i in range(n)]}
        layers = {"t": "int16", **{f"a{i}": "float16" for i in range(0, n, 2)}}
        t0 = time.perf_counter()
        ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": layers})
        t = (time.perf_counter() - t0) / n * 1e6
        best = t if best is None else min(best, t)
    return best


if __name__ == "__main__":
    growth_report.main(per_reader_us, "reader", "2000,8000,16000")
