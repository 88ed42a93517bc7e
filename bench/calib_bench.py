"""Activation calibration of a 50-layer CNN over 100 images, ours beside onnxruntime's
MinMax and Entropy calibrators on the same model and images, in one run.

The model: 25 blocks of Conv 3x3 (16 channels) and Relu on a 1x3x64x64 input, random
weights; the images: 100 random .npy samples listed in a dataset file. Ours reads and
pre-processes the files itself (as a build does), runs the graph layer by layer and merges
the ranges ("normal" and, when the KL search is built, "kl_divergence"). onnxruntime's
calibrators are handed the same arrays already in memory, so their time holds no file work.
Each figure is the best of REPEAT runs, taken in rounds that run each calibration once in turn
(so that other work on the machine weighs on both sides alike); the table gives the time of
ours over theirs. The ranges of "normal" are checked against MinMax's; a digest of the
"kl_divergence" table lets two builds be compared.

    python bench/calib_bench.py        (after make build)
"""
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

REPEAT = 3
N_IMAGES = 100
BLOCKS = 25
C = 16
HW = 64


def build_model():
    rng = np.random.default_rng(0)
    nodes, inits, prev, cin = [], [], "x", 3
    for b in range(BLOCKS):
        w = (rng.standard_normal((C, cin, 3, 3)) / np.sqrt(cin * 9)).astype(np.float32)
        inits += [numpy_helper.from_array(w, f"w{b}"), numpy_helper.from_array(np.zeros(C, np.float32), f"b{b}")]
        nodes.append(helper.make_node("Conv", [prev, f"w{b}", f"b{b}"], [f"c{b}"], name=f"conv{b}", pads=[1] * 4))
        nodes.append(helper.make_node("Relu", [f"c{b}"], [f"r{b}"], name=f"relu{b}"))
        prev, cin = f"r{b}", C
    graph = helper.make_graph(nodes, "cnn", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, HW, HW])],
                              [helper.make_tensor_value_info(prev, TensorProto.FLOAT, [1, C, HW, HW])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def best_in_rounds(fns):
    """(best time, last result) of each function, over REPEAT rounds that call each in turn."""
    times, outs = [[] for _ in fns], [None] * len(fns)
    for _ in range(REPEAT):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            outs[k] = fn()
            times[k].append(time.perf_counter() - t0)
    return [(min(t), out) for t, out in zip(times, outs)]


def table_digest(tab):
    import hashlib
    text = repr(sorted((name, [float(v) for v in par["min"]], [float(v) for v in par["max"]])
                       for name, par in tab.items()))
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def ours(model, dataset, alg):
    from vexo.api.model_net import IRGraph
    from vexo.api.quantizer import Quantizer
    meta = {"dataset": dataset, "attrs": {"x": {"idx": 0, "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * 3,
                                                "std": [1.0] * 3, "dtype": "float32", "shape": [1, 3, HW, HW]}}}

    def run():
        ir = IRGraph(model)
        q = Quantizer(ir, {"qtype": "asym", "dtype_w": "int8", "dtype_a": "int8", "qmethod": "layer",
                           "qalgorithm": alg, "qnbins": 2048, "inputs_meta": meta})
        q._get_layer_range()
        return q.quant_tab
    return run


def theirs(model_path, images, method):
    from onnxruntime.quantization import create_calibrator
    from ort_build import feed_reader

    def run():
        with tempfile.TemporaryDirectory() as tmp:
            cal = create_calibrator(model_path, calibrate_method=method,
                                    augmented_model_path=os.path.join(tmp, "aug.onnx"))
            cal.collect_data(feed_reader(images))
            return cal.compute_data()
    return run


def main():
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    from onnxruntime.quantization import CalibrationMethod
    import contextlib
    import io
    load_before = os.getloadavg()[0]
    model = build_model()
    rng = np.random.default_rng(1)
    images = [rng.standard_normal((1, 3, HW, HW)).astype(np.float32) for _ in range(N_IMAGES)]
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for k, a in enumerate(images):
            paths.append(os.path.join(tmp, f"{k}.npy"))
            np.save(paths[-1], a)
        dataset = os.path.join(tmp, "list.txt")
        with open(dataset, "w") as f:
            f.write("\n".join(paths) + "\n")
        model_path = os.path.join(tmp, "cnn.onnx")
        onnx.save(model, model_path)

        sink = io.StringIO()
        with contextlib.redirect_stderr(sink), contextlib.redirect_stdout(sink):
            kl_error = None
            try:
                ours(model, dataset, "kl_divergence")()
            except ValueError as e:
                kl_error = str(e)
            runs = [ours(model, dataset, "normal"), theirs(model_path, images, CalibrationMethod.MinMax),
                    theirs(model_path, images, CalibrationMethod.Entropy)]
            if kl_error is None:
                runs.append(ours(model, dataset, "kl_divergence"))
            results = best_in_rounds(runs)
            (t_ours, tab), (t_mm, mm), (t_ent, _) = results[:3]
            t_kl, kl_tab = results[3] if kl_error is None else (None, None)
        for name in ("x", "c0", f"r{BLOCKS - 1}"):
            lo, hi = (float(np.asarray(v).reshape(-1)[0]) for v in mm[name].range_value)
            assert np.isclose(tab[name]["min"][0], lo, rtol=1e-6) and np.isclose(tab[name]["max"][0], hi, rtol=1e-6), name

    if t_kl is None:
        print(f"kl_divergence: {kl_error}")
    else:
        print(f"kl_divergence table digest {table_digest(kl_tab)}")
    # Other work on the machine slows both sides unevenly: the load goes beside the figures.
    print(f"{len(os.sched_getaffinity(0))} cores; load average {load_before:.1f} before, "
          f"{os.getloadavg()[0]:.1f} after")
    print(f"{2 * BLOCKS} layers, {N_IMAGES} images of 1x3x{HW}x{HW}, best of {REPEAT}")
    print("| calibration | seconds | ours / theirs |")
    print("| --- | --- | --- |")
    print(f"| ours, normal | {t_ours:.3f} | |")
    print(f"| onnxruntime MinMax | {t_mm:.3f} | {t_ours / t_mm:.2f} |")
    if t_kl is not None:
        print(f"| ours, kl_divergence | {t_kl:.3f} | |")
    print(f"| onnxruntime Entropy | {t_ent:.3f} | {(t_kl / t_ent if t_kl is not None else float('nan')):.2f} |")


if __name__ == "__main__":
    main()
