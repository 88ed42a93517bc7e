"""GDQ weight quantisation of a ResNet-18-class CNN (made by code: 7x7 stem, max pool, four
stages of two basic blocks with 64 to 512 channels, 1x1 shortcut convolutions, global
pooling, a 1000-way Gemm; 20 Conv layers, random He-scaled weights) calibrated over 32
images, beside the "normal" min/max calibration of the same w4a16 configuration.

For "channel" and "group128": the time of `Quantizer.run` for "gdq" and for "normal", and the
cosine of the model's output with its Conv weights as each table makes them (the codes GDQ
chose, or min/max rounding) to the float output, over 32 other images.

Each case runs GDQ_BENCH_RUNS times (default 5); the times of the runs and their median are
printed. GDQ_BENCH_CASES picks cases, e.g. "channel:gdq,group128:gdq" (default: all four).

    python bench/gdq_bench.py            # 224 x 224; GDQ_BENCH_SIDE=112 for a shorter run
"""
import copy
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python"))

import numpy as np  # noqa: E402

SIDE = int(os.environ.get("GDQ_BENCH_SIDE", "224"))
IMAGES = 32
RUNS = int(os.environ.get("GDQ_BENCH_RUNS", "5"))
CASES = [tuple(c.split(":")) for c in os.environ.get(
    "GDQ_BENCH_CASES", "channel:normal,channel:gdq,group128:normal,group128:gdq").split(",")]


def build_model():
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(0)
    nodes, inits = [], []

    def conv(x, c_in, c_out, k, stride, name, relu=True, gain=1.0):
        w = rng.standard_normal((c_out, c_in, k, k)) * np.sqrt(2.0 / (c_in * k * k)) * gain
        inits.append(numpy_helper.from_array(w.astype(np.float32), f"{name}_w"))
        inits.append(numpy_helper.from_array((rng.standard_normal(c_out) * 0.05).astype(np.float32), f"{name}_b"))
        p = k // 2
        nodes.append(helper.make_node("Conv", [x, f"{name}_w", f"{name}_b"], [name], name=name, kernel_shape=[k, k],
                                      strides=[stride, stride], pads=[p, p, p, p]))
        if not relu:
            return name
        nodes.append(helper.make_node("Relu", [name], [f"{name}_r"], name=f"{name}_relu"))
        return f"{name}_r"

    x = conv("x", 3, 64, 7, 2, "stem")
    nodes.append(helper.make_node("MaxPool", [x], ["pool"], name="pool", kernel_shape=[3, 3], strides=[2, 2],
                                  pads=[1, 1, 1, 1]))
    x, c = "pool", 64
    for stage, width in enumerate([64, 128, 256, 512]):
        for block in range(2):
            stride = 2 if stage > 0 and block == 0 else 1
            name = f"s{stage}b{block}"
            y = conv(x, c, width, 3, stride, f"{name}_c1")
            y = conv(y, width, width, 3, 1, f"{name}_c2", relu=False, gain=0.5)
            short = conv(x, c, width, 1, stride, f"{name}_down", relu=False) if stride != 1 or c != width else x
            nodes.append(helper.make_node("Add", [y, short], [f"{name}_sum"], name=f"{name}_add"))
            nodes.append(helper.make_node("Relu", [f"{name}_sum"], [f"{name}_out"], name=f"{name}_relu"))
            x, c = f"{name}_out", width
    nodes.append(helper.make_node("GlobalAveragePool", [x], ["gap"], name="gap"))
    nodes.append(helper.make_node("Flatten", ["gap"], ["flat"], name="flat"))
    inits.append(numpy_helper.from_array((rng.standard_normal((1000, 512)) * 0.04).astype(np.float32), "fc_w"))
    inits.append(numpy_helper.from_array(np.zeros(1000, np.float32), "fc_b"))
    nodes.append(helper.make_node("Gemm", ["flat", "fc_w", "fc_b"], ["y"], name="fc", transB=1))
    graph = helper.make_graph(nodes, "resnet18_class",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1000])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def images(rng, n):
    """Smooth random pictures: a few blurred colour blobs over a gradient, normalised."""
    out = []
    yy, xx = np.mgrid[0:SIDE, 0:SIDE] / SIDE
    fy, fx = np.fft.fftfreq(SIDE)[:, None], np.fft.rfftfreq(SIDE)[None, :]
    low_pass = np.exp(-(fy ** 2 + fx ** 2) * (SIDE / 16) ** 2 * 2 * np.pi ** 2)
    for _ in range(n):
        img = np.stack([a * xx + b * yy for a, b in rng.uniform(-1, 1, (3, 2))], 0)
        noise = rng.standard_normal((3, SIDE, SIDE))
        blobs = np.fft.irfft2(np.fft.rfft2(noise) * low_pass, s=(SIDE, SIDE))
        img += blobs / blobs.std()
        out.append(((img - img.mean()) / img.std())[None].astype(np.float32))
    return out


def fake_model(model, ir, tab):
    import onnx
    from vexo.api import calib_kit as ck
    m = copy.deepcopy(model)
    convs = {n.input[1]: n for n in m.graph.node if n.op_type == "Conv"}
    for t in m.graph.initializer:
        if t.name in convs and t.name in tab:
            w = onnx.numpy_helper.to_array(t)
            t.CopyFrom(onnx.numpy_helper.from_array(ck.fake_tensor(w, tab[t.name], convs[t.name], ir), t.name))
    return m


def outputs(model, xs):
    import onnxruntime as ort
    sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return np.concatenate([sess.run(None, {"x": x})[0].ravel() for x in xs]).astype(np.float64)


def cosine(u, v):
    return float(u @ v / np.linalg.norm(u) / np.linalg.norm(v))


def main():
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    import contextlib
    import io

    from vexo.api.model_net import IRGraph
    from vexo.api.quantizer import Quantizer

    model = build_model()
    rng = np.random.default_rng(1)
    calib, held_out = images(rng, IMAGES), images(rng, IMAGES)
    ref = outputs(model, held_out)
    with tempfile.TemporaryDirectory() as tmp:
        for i, a in enumerate(calib):
            np.save(os.path.join(tmp, f"i{i}.npy"), a)
        with open(os.path.join(tmp, "list.txt"), "w") as f:
            f.write("\n".join(f"i{i}.npy" for i in range(IMAGES)) + "\n")
        meta = {"dataset": os.path.join(tmp, "list.txt"), "attrs": {"x": {
            "idx": 0, "shape": [1, 3, SIDE, SIDE], "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * 3,
            "std": [1.0] * 3, "dtype": "float32"}}}
        print(f"ResNet-18-class CNN, 1x3x{SIDE}x{SIDE}, {IMAGES} calibration images, w4a16")
        print(f"cores {sorted(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.1f}")
        print(f"{'qmethod':<10} {'qalgorithm':<10} {'median (s)':>10} {'cosine':>9}  runs (s)")
        for qmethod, alg in CASES:
            times, coss = [], set()
            for _ in range(RUNS):
                ir = IRGraph(model)
                param = {"qtype": "sym", "dtype_w": "int4", "dtype_a": "float16", "qmethod": qmethod,
                         "qalgorithm": alg, "qnbins": 1024, "inputs_meta": meta}
                q = Quantizer(ir, param)
                t0 = time.perf_counter()
                with contextlib.redirect_stderr(io.StringIO()):  # the progress bars
                    q.run(None, disable_fp16_hybrid=True)
                times.append(time.perf_counter() - t0)
                coss.add(round(cosine(outputs(fake_model(model, ir, q.quant_tab), held_out), ref), 6))
            cos = " ".join(f"{c:.6f}" for c in sorted(coss))
            print(f"{qmethod:<10} {alg:<10} {float(np.median(times)):>10.2f} {cos:>9}  "
                  + " ".join(f"{t:.2f}" for t in times), flush=True)


if __name__ == "__main__":
    main()
