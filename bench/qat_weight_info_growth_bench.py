"""Time per node of the weight-range scan of a quantisation-aware-trained TensorFlow graph:
n convolutions in a chain, each weight read through an Identity and fake-quantised between
two read constants. The scan asks, per fake-quantisation node, for its convolution reader,
its weight's producer and its two range constants; it must find them without walking the
graph each time, so the time per node stays flat as n grows. Then the re-keying of the n
records onto a converted model's n Conv weights, in graph order, whose removals and key
tests must not pass over all keys per Conv either. Printed: the microseconds per GraphDef
node of the scan and per Conv of the re-keying at each size, best of `--repeat`, and the
ratios of the largest size's to the smallest's (1 for a cost in step with the graph). Each
run reads a freshly built GraphDef with the collector off, so that neither the messages'
first read nor a collection of what an earlier run left is timed.

    taskset -c 2,3 python3 bench/qat_weight_info_growth_bench.py [--sizes 250,1000,2000]
"""
import argparse
import gc
import time

from tensorflow.core.framework import attr_value_pb2, graph_pb2, tensor_pb2

from onnx import helper

import vexo.api.vexo_base as vb


def graph_def(n):
    gd = graph_pb2.GraphDef()

    def node(name, op, inputs=(), **attrs):
        nd = gd.node.add()
        nd.name, nd.op = name, op
        nd.input.extend(inputs)
        for k, v in attrs.items():
            nd.attr[k].CopyFrom(v)

    def const(name, value):
        t = tensor_pb2.TensorProto(dtype=1)
        t.float_val.append(value)
        t.tensor_shape.SetInParent()
        node(name, "Const", value=attr_value_pb2.AttrValue(tensor=t))

    node("x", "Placeholder")
    prev = "x"
    for k in range(n):
        s = f"c{k}"
        node(f"{s}/weights", "Const")
        node(f"{s}/weights/read", "Identity", [f"{s}/weights"])
        const(f"{s}/q/min", -1.0)
        node(f"{s}/q/min/read", "Identity", [f"{s}/q/min"])
        const(f"{s}/q/max", 1.0)
        node(f"{s}/q/max/read", "Identity", [f"{s}/q/max"])
        fq = f"{s}/weights_quant/FakeQuantWithMinMaxVars"
        node(fq, "FakeQuantWithMinMaxVars", [f"{s}/weights/read", f"{s}/q/min/read", f"{s}/q/max/read"],
             num_bits=attr_value_pb2.AttrValue(i=8), narrow_range=attr_value_pb2.AttrValue(b=False))
        node(f"{s}/Conv2D", "Conv2D", [prev, fq])
        prev = f"{s}/Conv2D"
    return gd


def once(n):
    gd = graph_def(n)
    gc.collect()
    gc.disable()
    try:
        t = time.perf_counter()
        is_qat, info = vb.gen_qat_conv_weight_inf(gd)
        dt = time.perf_counter() - t
        convs = [helper.make_node("Conv", [f"y{k}", f"{key}_DequantizeLinear__{k}:0"], [f"y{k + 1}"])
                 for k, key in enumerate(info)]
        converted = helper.make_model(helper.make_graph(convs, "converted", [], []))
        t = time.perf_counter()
        vb.update_weight_quant_info(converted, info)
        dt_rekey = time.perf_counter() - t
    finally:
        gc.enable()
    assert is_qat and len(info) == n, (is_qat, len(info))
    assert list(info) == [c.input[1] for c in convs]
    return dt, dt_rekey, len(gd.node)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="250,1000,2000")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    per, per_rekey = [], []
    for n in sizes:
        runs = [once(n) for _ in range(args.repeat)]
        nodes = runs[0][2]
        per.append(min(r[0] for r in runs) / nodes * 1e6)
        per_rekey.append(min(r[1] for r in runs) / n * 1e6)
        print(f"n={n} ({nodes} nodes): scan {per[-1]:.2f} us per node, re-keying {per_rekey[-1]:.2f} us per Conv")
    print(f"ratio {sizes[-1]} / {sizes[0]}: scan {per[-1] / per[0]:.2f}, re-keying {per_rekey[-1] / per_rekey[0]:.2f}")


if __name__ == "__main__":
    main()
