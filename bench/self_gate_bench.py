"""exSelfGate's float32 loop (x * sigmoid(beta * x + gamma)) as the simulator calls it: once
per SiLU of the YOLO-style detector (`yolo_model.py`, 1x3x320x320), each call on that SiLU's
feature map, and once on all their elements together; per package root, in a child process
held to this process's CPUs, so `--before` times a build from before a change beside this one
in one run and checks that the outputs are bit-identical.

Each figure is the median over `--runs` passes of all the calls, in ms per image.

    taskset -c 0,1 python bench/self_gate_bench.py [--runs 9] [--before PY_ROOT]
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


def child(shapes, runs, out_path):
    """Times the calls under the package root on sys.path; writes times and output digests."""
    import hashlib
    import numpy as np
    from onnx import TensorProto, helper
    from vexo.api.model_net import IRGraph
    from vexo.base.addon_kind import exSelfGate
    node = helper.make_node("exSelfGate", ["x"], ["y"], name="gate")
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, None)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    ir = IRGraph(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), npu_target="lite")
    rng = np.random.default_rng(0)
    xs = [rng.normal(0.0, 3.0, size=s).astype(np.float32) for s in shapes]
    whole = np.concatenate([x.ravel() for x in xs])
    infer = exSelfGate.exSelfGate_infer
    digest = hashlib.sha256()
    for x in xs + [whole]:
        digest.update(np.asarray(infer(ir, node, [x], None, {})[0]).tobytes())
    per_call, one_call = [], []
    for _ in range(runs):
        t0 = time.perf_counter()
        for x in xs:
            infer(ir, node, [x], None, {})
        t1 = time.perf_counter()
        infer(ir, node, [whole], None, {})
        t2 = time.perf_counter()
        per_call.append((t1 - t0) * 1e3)
        one_call.append((t2 - t1) * 1e3)
    with open(out_path, "w") as f:
        json.dump({"per_call": statistics.median(per_call), "one_call": statistics.median(one_call),
                   "digest": digest.hexdigest()}, f)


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
    args = ap.parse_args()
    py_root = os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python"))
    sys.path.insert(0, py_root)
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    shapes = silu_shapes()
    n = sum(math.prod(s) for s in shapes)
    load = " ".join("%.1f" % v for v in os.getloadavg())
    print("%d CPUs; load average %s; %d SiLU calls, %.1fM elements per image; median of %d passes"
          % (len(os.sched_getaffinity(0)), load, len(shapes), n / 1e6, args.runs), flush=True)
    roots = [("this build", py_root)] + ([("before", args.before)] if args.before else [])
    results = {name: run_root(root, shapes, args.runs) for name, root in roots}
    for name, r in results.items():
        print("  %-11s %6.2f ms/image in %d calls, %6.2f ms in one call" % (name, r["per_call"], len(shapes),
                                                                          r["one_call"]))
    if args.before:
        now, then = results["this build"], results["before"]
        print("  speed-up over before: %.2fx in %d calls, %.2fx in one call; outputs bit-identical: %s"
              % (then["per_call"] / now["per_call"], len(shapes), then["one_call"] / now["one_call"],
                 "yes" if now["digest"] == then["digest"] else "NO"))


if __name__ == "__main__":
    main()
