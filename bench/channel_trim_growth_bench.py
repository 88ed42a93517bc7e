"""The channel pruning step against the graph's size: `channel_trim` alone on an IRGraph, and
the whole float build with `channel_trim=True`, on generated graphs whose zero channels the
pruning removes, each size in a fresh process. Kinds:

- convbn: Conv -> BatchNormalization -> Relu blocks of 8 channels, half of each Conv's output
  channels zero (every weight, bias and normalisation vector loses them);
- split: blocks of a Conv of 8 channels (the last of each half zero), a Split [4, 4] along the
  channels (its sizes a constant input, opset 13), a Relu on each part, a Concat of the parts
  and a Concat of one input (which the deletion removes); every fourth block's Conv shares its
  weight with a second Conv beside it, whose output an Add joins back in;
- grouped: a chain of 3x3 Convs of 8 channels in two groups, every other one with the first
  group's output channels zero, so that the group conversion turns each such Conv and the
  one after it into a Conv of group 1.

It prints the microseconds per node at each size and the ratio of that figure at the largest
size to the smallest; for the step alone also the same less the time of one rebuild of the
pruned graph (the step ends with one), the pruning's own share. Run it pinned to one core, from the repository root after `make build`:

    taskset -c 3 python3 bench/channel_trim_growth_bench.py [--sizes 2000,8000,16000,32000]
        [--kinds convbn,split,grouped] [--modes step,build] [--dump DIR]

`--dump DIR` writes each pruned model (the step's) to DIR/<kind>_<size>.onnx, to compare the
bytes of two trees' results.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY_ROOT = os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python"))
sys.path.insert(0, PY_ROOT)

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

vi = helper.make_tensor_value_info


def finish(nodes, inits, prev, c):
    inits.append(numpy_helper.from_array(np.full((2, c, 1, 1), 0.5, np.float32), "wl"))
    nodes.append(helper.make_node("Conv", [prev, "wl"], ["y"], name="last"))
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, c, 4, 4])],
                          [vi("y", TensorProto.FLOAT, [1, 2, 4, 4])], inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def convbn(size):
    rng = np.random.default_rng(0)
    nodes, inits, prev = [], [], "x"
    zero = [1, 3, 5, 7]
    for k in range(max(1, size // 3)):
        w = rng.standard_normal((8, 8, 1, 1)).astype(np.float32)
        w[zero] = 0
        b = rng.standard_normal(8).astype(np.float32)
        b[zero] = 0
        shift, mean = rng.standard_normal(8).astype(np.float32), rng.standard_normal(8).astype(np.float32)
        shift[zero] = mean[zero] = 0
        params = {f"s{k}": rng.uniform(0.5, 2, 8).astype(np.float32), f"sh{k}": shift, f"m{k}": mean,
                  f"v{k}": rng.uniform(0.5, 2, 8).astype(np.float32)}
        inits += [numpy_helper.from_array(w, f"w{k}"), numpy_helper.from_array(b, f"b{k}")]
        inits += [numpy_helper.from_array(v, name) for name, v in params.items()]
        nodes += [helper.make_node("Conv", [prev, f"w{k}", f"b{k}"], [f"c{k}"], name=f"conv{k}"),
                  helper.make_node("BatchNormalization", [f"c{k}"] + list(params), [f"n{k}"], name=f"bn{k}"),
                  helper.make_node("Relu", [f"n{k}"], [f"r{k}"], name=f"relu{k}")]
        prev = f"r{k}"
    return finish(nodes, inits, prev, 8)


def split(size):
    rng = np.random.default_rng(1)
    nodes, inits, prev = [], [], "x"
    k = 0
    while len(nodes) < size:
        w = rng.standard_normal((8, 8, 1, 1)).astype(np.float32)
        w[[3, 7]] = 0
        inits += [numpy_helper.from_array(w, f"w{k}"),
                  numpy_helper.from_array(np.array([4, 4], np.int64), f"sp{k}")]
        nodes.append(helper.make_node("Conv", [prev, f"w{k}"], [f"c{k}"], name=f"conv{k}"))
        conv_out = f"c{k}"
        if k % 4 == 0:
            nodes += [helper.make_node("Conv", [prev, f"w{k}"], [f"c2_{k}"], name=f"conv2_{k}"),
                      helper.make_node("Add", [f"c{k}", f"c2_{k}"], [f"a{k}"], name=f"add{k}")]
            conv_out = f"a{k}"
        nodes += [helper.make_node("Split", [conv_out, f"sp{k}"], [f"p{k}", f"q{k}"], name=f"split{k}", axis=1),
                  helper.make_node("Relu", [f"p{k}"], [f"rp{k}"], name=f"relu_p{k}"),
                  helper.make_node("Relu", [f"q{k}"], [f"rq{k}"], name=f"relu_q{k}"),
                  helper.make_node("Concat", [f"rp{k}", f"rq{k}"], [f"cat{k}"], name=f"cat{k}", axis=1),
                  helper.make_node("Concat", [f"cat{k}"], [f"one{k}"], name=f"one{k}", axis=1)]
        prev = f"one{k}"
        k += 1
    return finish(nodes, inits, prev, 8)


def grouped(size):
    rng = np.random.default_rng(2)
    w0 = rng.standard_normal((8, 8, 1, 1)).astype(np.float32)
    w0[:4] = 0
    nodes = [helper.make_node("Conv", ["x", "w0"], ["g0"], name="conv0")]
    inits, prev = [numpy_helper.from_array(w0, "w0")], "g0"
    for k in range(1, max(2, size)):
        w = rng.standard_normal((8, 4, 3, 3)).astype(np.float32)
        if k % 2 == 0:
            w[:4] = 0
        inits.append(numpy_helper.from_array(w, f"w{k}"))
        nodes.append(helper.make_node("Conv", [prev, f"w{k}"], [f"g{k}"], name=f"conv{k}", group=2,
                                      pads=[1, 1, 1, 1]))
        prev = f"g{k}"
    return finish(nodes, inits, prev, 8)


KINDS = {"convbn": convbn, "split": split, "grouped": grouped}


def child(kind, size, mode, dump):
    import logging
    from vexo.api.vexo_log import VEXOLog
    logging.getLogger().setLevel(logging.ERROR)
    VEXOLog.h_stdout.setLevel(50)
    m = KINDS[kind](size)
    n = len(m.graph.node)
    if mode == "step":
        from vexo.api import channel_trim as ct
        from vexo.api.model_net import IRGraph
        best, out, rebuild = float("inf"), None, float("inf")
        for _ in range(2):
            ir = IRGraph(m)
            t = time.perf_counter()
            assert ct.channel_trim(ir) is True
            best = min(best, time.perf_counter() - t)
            out = ir.model
            # The step ends with one rebuild of the pruned graph: its cost alone, to tell the
            # pruning's own share.
            t = time.perf_counter()
            ir.rebuild(True)
            rebuild = min(rebuild, time.perf_counter() - t)
        if dump:
            with open(os.path.join(dump, f"{kind}_{size}.onnx"), "wb") as f:
                f.write(out.SerializeToString())
        print("RESULT " + json.dumps({"seconds": best, "nodes": n, "rebuild": rebuild}), flush=True)
        return
    from vexo.api.vexo_api import VEXO
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "m.onnx")
        import onnx
        onnx.save(m, path)
        os.chdir(work)
        api = VEXO()
        api.config(target_platform="sx900", mean_values=[[0] * 8], std_values=[[1] * 8], channel_trim=True)
        assert api.load_onnx(path) == 0
        t = time.perf_counter()
        try:
            assert api.build(do_quantization=False) == 0
        except ValueError as e:
            # Without the compiler the build stops at its hand-off.
            if "_build_vexo is not built yet" not in str(e):
                raise
        best = time.perf_counter() - t
        os.chdir(ROOT)
    print("RESULT " + json.dumps({"seconds": best, "nodes": n}), flush=True)


def run(kind, size, mode, dump):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, str(size), mode, dump or ""]
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", VEXO_PY_ROOT=PY_ROOT)
    out = subprocess.run(cmd, capture_output=True, text=True, env=env)
    line = next((ln for ln in out.stdout.splitlines() if ln.startswith("RESULT ")), None)
    if out.returncode or line is None:
        raise RuntimeError(f"{kind} {size} {mode} failed ({out.returncode}):\n{out.stderr[-3000:]}")
    return json.loads(line[len("RESULT "):])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", default="2000,8000,16000,32000")
    p.add_argument("--kinds", default="convbn,split")
    p.add_argument("--modes", default="step,build")
    p.add_argument("--dump", default=None)
    p.add_argument("--child", nargs=4, default=None)
    a = p.parse_args()
    if a.child:
        kind, size, mode, dump = a.child
        return child(kind, int(size), mode, dump)
    if a.dump:
        os.makedirs(a.dump, exist_ok=True)
    with open("/proc/loadavg") as f:
        print("load average at start:", f.read().split()[:3])
    print("cpu affinity:", sorted(os.sched_getaffinity(0)))
    for kind in a.kinds.split(","):
        for mode in a.modes.split(","):
            figures, own = [], []
            for size in a.sizes.split(","):
                r = run(kind, int(size), mode, a.dump if mode == "step" else None)
                figures.append((r["seconds"] * 1e6 / r["nodes"], r["nodes"]))
                if "rebuild" in r:
                    own.append(((r["seconds"] - r["rebuild"]) * 1e6 / r["nodes"], r["nodes"]))
            cells = ", ".join(f"{n} nodes {us:.1f} us" for us, n in figures)
            print(f"{kind:7s} {mode:5s} {cells}; ratio {figures[-1][0] / figures[0][0]:.2f}", flush=True)
            if own:
                cells = ", ".join(f"{n} nodes {us:.1f} us" for us, n in own)
                print(f"{kind:7s} {'less one rebuild':5s} {cells}; ratio {own[-1][0] / own[0][0]:.2f}", flush=True)
    with open("/proc/loadavg") as f:
        print("load average at end:", f.read().split()[:3])


if __name__ == "__main__":
    main()
