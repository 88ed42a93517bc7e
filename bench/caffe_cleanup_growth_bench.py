"""The Caffe description's clean-up passes over a long network at a small and a large size.
Kind `split`: blocks of ReLU, Split, ReLU and Eltwise (one Split per block, as Caffe
writes one for every tensor with two readers), through `_remove_invalid_split`. Kind
`priorbox`: a ReLU chain with a PriorBox and its Concat reader every ten layers, through
`_remove_invalid_priorbox`. A pass that tests every layer against every found layer, or
that scans and shifts the whole layer list per removed layer, shows as a per-layer time
that grows with the network.

    python3 bench/caffe_cleanup_growth_bench.py [--kinds split,priorbox] [--sizes 2000,16000]
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))


def layer(net, name, type_, bottom, top):
    l = net.layer.add()
    l.name, l.type = name, type_
    l.bottom.extend(bottom)
    l.top.extend(top)


def network(n, kind):
    from vexo.base.convertor.caffe.proto import caffe_pb2
    net = caffe_pb2.NetParameter()
    prev = "data"
    if kind == "split":
        for i in range(n // 4):
            layer(net, f"r{i}", "ReLU", [prev], [f"t{i}"])
            layer(net, f"s{i}", "Split", [f"t{i}"], [f"t{i}_a", f"t{i}_b"])
            layer(net, f"c{i}", "ReLU", [f"t{i}_a"], [f"u{i}"])
            layer(net, f"e{i}", "Eltwise", [f"u{i}", f"t{i}_b"], [f"v{i}"])
            prev = f"v{i}"
    else:
        for i in range(n // 10):
            for k in range(8):
                layer(net, f"r{i}_{k}", "ReLU", [prev], [f"t{i}_{k}"])
                prev = f"t{i}_{k}"
            layer(net, f"pb{i}", "PriorBox", [prev], [f"p{i}"])
            layer(net, f"cat{i}", "Concat", [f"p{i}"], [f"c{i}"])
    return net


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kinds", default="split,priorbox")
    ap.add_argument("--sizes", default="2000,16000")
    args = ap.parse_args()
    from vexo.base.convertor.caffe.src import proto_io
    for kind in args.kinds.split(","):
        for n in map(int, args.sizes.split(",")):
            net = network(n, kind)
            layers = len(net.layer)
            t = time.perf_counter()
            (proto_io._remove_invalid_split if kind == "split" else proto_io._remove_invalid_priorbox)(net)
            dt = time.perf_counter() - t
            assert len(net.layer) == (layers * 3 // 4 if kind == "split" else layers * 8 // 10)
            print(f"{kind:>8} {layers:>7} layers  {dt:8.3f} s  {dt / layers * 1e6:8.1f} us/layer")


if __name__ == "__main__":
    main()
