"""rebuild() of the model graph beside onnx's own shape inference, on a model of about 1,000
nodes and 100 MB of weights. Each measurement runs in a fresh process so that peak memory
(VmHWM, reset through /proc/self/clear_refs) belongs to that step alone.

    python bench/rebuild_bench.py            # builds the model in a temp dir and reports
"""
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCKS, HIDDEN = 100, 512  # 100 blocks of 10 nodes, one 512x512 float32 weight (1 MiB) each


def build_model(path):
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper, save_model
    rng = np.random.default_rng(0)
    nodes, inits = [], []
    x = "x"
    for b in range(BLOCKS):
        p = f"b{b}_"
        inits.append(numpy_helper.from_array(rng.standard_normal((HIDDEN, HIDDEN)).astype(np.float32), p + "W"))
        inits.append(numpy_helper.from_array(rng.standard_normal(HIDDEN).astype(np.float32), p + "bias"))
        inits.append(numpy_helper.from_array(np.float32(0.5), p + "s"))
        nodes += [
            helper.make_node("MatMul", [x, p + "W"], [p + "mm"], name=p + "mm"),
            helper.make_node("Add", [p + "mm", p + "bias"], [p + "add"], name=p + "add"),
            helper.make_node("Relu", [p + "add"], [p + "relu"], name=p + "relu"),
            helper.make_node("Mul", [p + "relu", p + "s"], [p + "mul"], name=p + "mul"),
            helper.make_node("Sub", [p + "mul", x], [p + "sub"], name=p + "sub"),
            helper.make_node("Sigmoid", [p + "sub"], [p + "sig"], name=p + "sig"),
            helper.make_node("Mul", [p + "sig", p + "sub"], [p + "gate"], name=p + "gate"),
            helper.make_node("Transpose", [p + "gate"], [p + "t1"], name=p + "t1", perm=[1, 0]),
            helper.make_node("Transpose", [p + "t1"], [p + "t2"], name=p + "t2", perm=[1, 0]),
            helper.make_node("Add", [p + "t2", x], [p + "out"], name=p + "out"),
        ]
        x = p + "out"
    graph = helper.make_graph(nodes, "bench", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [8, HIDDEN])],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [8, HIDDEN])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    save_model(model, path)
    return len(nodes)


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def measure(case, path, repeat):
    """Runs in the child: prints {seconds, peak_mib} for one case."""
    sys.path.insert(0, os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python"))
    import onnx
    import onnx.shape_inference
    from vexo.api.model_net import IRGraph
    data = open(path, "rb").read()
    model = onnx.ModelProto()
    model.ParseFromString(data)
    ir = IRGraph(data, initializer_dat={}) if case.startswith("rebuild") else None
    if case == "rebuild_plain":
        ir = IRGraph(data)
    base = rss_kib("VmRSS")
    times = []
    for _ in range(repeat):
        reset_peak()
        t0 = time.perf_counter()
        if case == "onnx":
            onnx.shape_inference.infer_shapes(model)
        elif case == "construct":
            IRGraph(data, initializer_dat={})
        else:
            ir.rebuild()
        times.append(time.perf_counter() - t0)
    peak = rss_kib("VmHWM") - base
    print(json.dumps({"seconds": min(times), "peak_mib": peak / 1024}))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        measure(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.onnx")
        n_nodes = build_model(path)
        size_mib = os.path.getsize(path) / 2**20
        results = {}
        for case in ("onnx", "construct", "rebuild", "rebuild_plain"):
            out = subprocess.run([sys.executable, __file__, "--child", case, path, "3"], check=True,
                                 capture_output=True, text=True).stdout
            results[case] = json.loads(out.strip().splitlines()[-1])
        base = results["onnx"]["seconds"]
        print(f"model: {n_nodes} nodes, {size_mib:.1f} MiB")
        print(f"{'step':<44}{'seconds':>9}{'x onnx':>8}{'peak MiB':>10}{'x size':>8}")
        labels = {"onnx": "onnx.shape_inference.infer_shapes",
                  "construct": "IRGraph(model, initializer_dat={})",
                  "rebuild": "rebuild() (weights in initializer_dat)",
                  "rebuild_plain": "rebuild() (initializer_dat None)"}
        for case, r in results.items():
            print(f"{labels[case]:<44}{r['seconds']:>9.3f}{r['seconds'] / base:>8.2f}"
                  f"{r['peak_mib']:>10.1f}{r['peak_mib'] / size_mib:>8.2f}")


if __name__ == "__main__":
    main()
