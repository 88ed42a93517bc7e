"""exSelfGate's float32 loop (x * sigmoid(beta * x + gamma)) as the simulator calls it: once
per SiLU of the YOLO-style detector (`yolo_model.py`, 1x3x320x320), each call on that SiLU's
feature map, and once on all their elements together; then the same calls with the int8 fake
quantisation fused in (`exSelfGate_fake_infer`, a scale and zero point per call from the
range of its result, as calibration gives them), and those into arrays kept between images
(`exSelfGate_fake_into`, as the simulator calls it), checked against the fresh ones. Per
package root, in a child process held to this process's CPUs, so `--before` times a build
from before a change beside this one in one run and checks that the outputs are bit-identical.

Each figure is the median over `--runs` passes of all the calls, in ms per image.

`--exhaustive` instead feeds every float32 bit pattern to the fused call for a few
(beta, gamma, scale, zero point) sets and compares it bit for bit with the gate then libnmath's
`fake`, the two steps it stands for (minutes; a one-off check, not a timing).

    taskset -c 0,1 python bench/self_gate_bench.py [--runs 9] [--before PY_ROOT] [--exhaustive]
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))


def silu_shapes(hw=320):
    """The input shapes of the detector's SiLU calls, in order."""
    import torch
    sys.path.insert(0, HERE)
    import yolo_model
    net = yolo_model.Yolo(hw).eval()
    shapes = []
    for m in net.modules():
        if isinstance(m, torch.nn.SiLU):
            m.register_forward_hook(lambda mod, ins, out: shapes.append(list(ins[0].shape)))
    with torch.no_grad():
        net(torch.zeros(1, 3, hw, hw))
    return shapes


def gate_node(beta=None, gamma=None):
    """An exSelfGate node (attributes left out when None) and a graph of it."""
    from onnx import TensorProto, helper
    from vexo.api.model_net import IRGraph
    attrs = {k: v for k, v in (("beta", beta), ("gamma", gamma)) if v is not None}
    node = helper.make_node("exSelfGate", ["x"], ["y"], name="gate", **attrs)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, None)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    return IRGraph(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), npu_target="lite"), node


def int8_range(y):
    """The asymmetric int8 scale and zero point of y's range (zero inside it), as float32 arrays."""
    import numpy as np
    lo, hi = min(float(y.min()), 0.0), max(float(y.max()), 0.0)
    s = np.float32((hi - lo) / 255.0 or 1.0)
    return np.array([s], np.float32), np.array([np.clip(np.round(-128 - lo / s), -128, 127)], np.float32)


def child(shapes, runs, out_path):
    """Times the calls under the package root on sys.path; writes times and output digests."""
    import hashlib
    import numpy as np
    from vexo.base.addon_kind import exSelfGate
    ir, node = gate_node()
    rng = np.random.default_rng(0)
    xs = [rng.normal(0.0, 3.0, size=s).astype(np.float32) for s in shapes]
    whole = np.concatenate([x.ravel() for x in xs])
    infer = exSelfGate.exSelfGate_infer
    fused = exSelfGate.exSelfGate_fake_infer
    quant = [int8_range(np.asarray(infer(ir, node, [x], None, {})[0])) for x in xs]
    digest = hashlib.sha256()
    for x in xs + [whole]:
        digest.update(np.asarray(infer(ir, node, [x], None, {})[0]).tobytes())
    for x, (s, z) in zip(xs, quant):
        digest.update(np.asarray(fused(ir, node, [x, s, z])[0]).tobytes())
    per_call, one_call, fake_calls = [], [], []
    for _ in range(runs):
        t0 = time.perf_counter()
        for x in xs:
            infer(ir, node, [x], None, {})
        t1 = time.perf_counter()
        infer(ir, node, [whole], None, {})
        t2 = time.perf_counter()
        for x, (s, z) in zip(xs, quant):
            fused(ir, node, [x, s, z])
        t3 = time.perf_counter()
        per_call.append((t1 - t0) * 1e3)
        one_call.append((t2 - t1) * 1e3)
        fake_calls.append((t3 - t2) * 1e3)
    result = {"per_call": statistics.median(per_call), "one_call": statistics.median(one_call),
              "fake_calls": statistics.median(fake_calls), "digest": digest.hexdigest()}
    into = getattr(exSelfGate, "exSelfGate_fake_into", None)
    if into is not None:
        # The fused calls writing into arrays kept between images, as the simulator's stretches
        # call them: no fresh memory per call.
        kept = [np.empty_like(x) for x in xs]
        into_calls = []
        for _ in range(runs):
            t0 = time.perf_counter()
            for x, (s, z), y in zip(xs, quant, kept):
                into(ir, node, [x, s, z], y)
            into_calls.append((time.perf_counter() - t0) * 1e3)
        result["into_calls"] = statistics.median(into_calls)
        result["into_same"] = all(np.array_equal(np.asarray(fused(ir, node, [x, s, z])[0]).view(np.uint32),
                                                 y.view(np.uint32)) for x, (s, z), y in zip(xs, quant, kept))
    with open(out_path, "w") as f:
        json.dump(result, f)


# (beta, gamma, scale, zero point): the plain SiLU at a detector's asymmetric int8 range, a
# scaled gate with a symmetric one, and integer attributes whose beta is no float32 value
# (the steps in double).
EXHAUSTIVE_SETS = [(None, None, 0.0155637255, -110.0), (1.702, -0.3, 0.1, 0.0), (16777217, 1, 1.0 / 64, 3.0)]


def exhaustive():
    """Every float32 bit pattern through the fused call against the gate then `fake`."""
    import numpy as np
    from vexo.api.libnmath import nmath
    from vexo.base.addon_kind import exSelfGate
    chunk = 1 << 24
    for beta, gamma, scale, zp in EXHAUSTIVE_SETS:
        ir, node = gate_node(beta, gamma)
        s, z = np.array([scale], np.float32), np.array([zp], np.float32)
        t0, differ, first = time.perf_counter(), 0, None
        for start in range(0, 1 << 32, chunk):
            x = np.arange(start, start + chunk, dtype=np.uint64).astype(np.uint32).view(np.float32)
            got = np.asarray(exSelfGate.exSelfGate_fake_infer(ir, node, [x, s, z])[0]).view(np.uint32)
            want = nmath.fake(np.asarray(exSelfGate.exSelfGate_infer(ir, node, [x], None, {})[0]), s, z, -128, 127)
            bad = np.flatnonzero(got != np.asarray(want).view(np.uint32))
            differ += bad.size
            if bad.size and first is None:
                first = int(x.view(np.uint32)[bad[0]])
        print("  beta %s gamma %s scale %.9g zero point %g: %d of 2^32 inputs differ%s (%.0f s)"
              % (beta, gamma, scale, zp, differ, "" if first is None else ", first at x bits 0x%08x" % first,
                 time.perf_counter() - t0), flush=True)


def run_root(py_root, shapes, runs):
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "r.json")
        code = ("import sys, json; sys.path.insert(0, %r); sys.path.insert(1, %r); import self_gate_bench as b; "
                "b.child(json.loads(%r), %d, %r)" % (py_root, HERE, json.dumps(shapes), runs, out))
        subprocess.run([sys.executable, "-c", code], check=True)
        with open(out) as f:
            return json.load(f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--before", help="also time the package under this root (a build from before a change)")
    ap.add_argument("--exhaustive", action="store_true",
                    help="check the fused quantisation on every float32 input instead of timing")
    args = ap.parse_args()
    py_root = os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python"))
    sys.path.insert(0, py_root)
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    if args.exhaustive:
        print("%d CPUs; load average %s; every float32 input, the fused call against the gate then fake"
              % (len(os.sched_getaffinity(0)), " ".join("%.1f" % v for v in os.getloadavg())), flush=True)
        exhaustive()
        return
    shapes = silu_shapes()
    n = sum(math.prod(s) for s in shapes)
    load = " ".join("%.1f" % v for v in os.getloadavg())
    print("%d CPUs; load average %s; %d SiLU calls, %.1fM elements per image; median of %d passes"
          % (len(os.sched_getaffinity(0)), load, len(shapes), n / 1e6, args.runs), flush=True)
    roots = [("this build", py_root)] + ([("before", args.before)] if args.before else [])
    results = {name: run_root(root, shapes, args.runs) for name, root in roots}
    for name, r in results.items():
        print("  %-11s %6.2f ms/image in %d calls, %6.2f ms in one call; with int8 fake quantisation %6.2f ms/image"
              % (name, r["per_call"], len(shapes), r["one_call"], r["fake_calls"]))
        if "into_calls" in r:
            print("  %-11s with int8 fake quantisation into arrays kept between images %6.2f ms/image "
                  "(the same bits: %s)" % ("", r["into_calls"], "yes" if r["into_same"] else "NO"))
    if args.before:
        now, then = results["this build"], results["before"]
        print("  speed-up over before: %.2fx in %d calls, %.2fx in one call, %.2fx quantised; outputs bit-identical: %s"
              % (then["per_call"] / now["per_call"], len(shapes), then["one_call"] / now["one_call"],
                 then["fake_calls"] / now["fake_calls"], "yes" if now["digest"] == then["digest"] else "NO"))


if __name__ == "__main__":
    main()
