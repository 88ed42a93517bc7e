"""The build request beside onnxruntime's `quantize_static` on the same model and images, in
one run, on two models made by code with random weights:

- a ResNet-50-class classifier: ResNet-50's topology (stem, bottleneck stages of 3, 4, 6 and 3
  blocks, 53 convolutions with BatchNormalization, global pooling, a 1000-way Gemm) on a
  1x3x224x224 input, 100 calibration samples;
- a YOLO-style detector defined in PyTorch (C2f blocks, SPPF, a decoupled head with Sigmoid,
  Concat and the distance bins decoded by a Softmax and a fixed convolution; SiLU activations)
  on a 1x3x320x320 input, exported with `torch.onnx.export` as a user would, 20 calibration
  samples.

Ours: `load_onnx`, `VEXO.build` (w8a8, per-channel weights, min/max) reading and
pre-processing the .npy files of a dataset list itself, and `export_vexo`; the whole build
where the compiler is there, else up to the compiler hand-off. Each stage's share of our time
comes from the build's stage marks (switched on here only). onnxruntime: `quantize_static`
(QDQ, MinMax, per-channel int8 weights) after its pre-processing `quant_pre_process` (which
folds the BatchNormalizations, as our build does; timed with it), fed the same arrays from
memory. Accuracy (ResNet only; the detector's would take the simulator minutes): the cosine of
the int8 outputs to the float model's, ours through the simulator, theirs by running the
quantised model, averaged over held-out images.

With `--reference PY_ROOT` the same models are also built by the package under PY_ROOT (say,
main's build) in a child process, and the .vexo bytes and the quantisation tables are
compared with ours: a speed change must leave the built model as it was.

    taskset -c 0,1 python bench/build_bench.py [--runs N] [--models yolo,resnet] [--reference PY_ROOT]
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

N_CALIB, N_TEST = 100, 5


def resnet50(hw, seed=0):
    rng = np.random.default_rng(seed)
    nodes, inits = [], []
    count = [0]

    def const(name, value):
        inits.append(numpy_helper.from_array(value.astype(np.float32), name))
        return name

    def conv_bn(x, cin, cout, k, stride=1, relu=True):
        i = count[0] = count[0] + 1
        w = rng.standard_normal((cout, cin, k, k)) * np.sqrt(2.0 / (cin * k * k))
        ins = [x, const(f"w{i}", w)]
        nodes.append(helper.make_node("Conv", ins, [f"c{i}"], name=f"conv{i}", pads=[k // 2] * 4,
                                      strides=[stride, stride]))
        bn = [const(f"g{i}", rng.uniform(0.5, 1.0, cout)), const(f"be{i}", rng.normal(0, 0.1, cout)),
              const(f"m{i}", rng.normal(0, 0.1, cout)), const(f"v{i}", rng.uniform(0.8, 1.2, cout))]
        nodes.append(helper.make_node("BatchNormalization", [f"c{i}"] + bn, [f"n{i}"], name=f"bn{i}"))
        if not relu:
            return f"n{i}"
        nodes.append(helper.make_node("Relu", [f"n{i}"], [f"r{i}"], name=f"relu{i}"))
        return f"r{i}"

    x = conv_bn("x", 3, 64, 7, 2)
    nodes.append(helper.make_node("MaxPool", [x], ["pool0"], name="pool0", kernel_shape=[3, 3], pads=[1] * 4,
                                  strides=[2, 2]))
    x, cin = "pool0", 64
    for stage, (blocks, width) in enumerate([(3, 64), (4, 128), (6, 256), (3, 512)]):
        for b in range(blocks):
            stride = 2 if b == 0 and stage > 0 else 1
            y = conv_bn(x, cin, width, 1)
            y = conv_bn(y, width, width, 3, stride)
            y = conv_bn(y, width, width * 4, 1, relu=False)
            short = conv_bn(x, cin, width * 4, 1, stride, relu=False) if b == 0 else x
            name = f"s{stage}_{b}"
            nodes.append(helper.make_node("Add", [y, short], [name + "_sum"], name=name + "_add"))
            nodes.append(helper.make_node("Relu", [name + "_sum"], [name], name=name + "_relu"))
            x, cin = name, width * 4
    nodes.append(helper.make_node("GlobalAveragePool", [x], ["gap"], name="gap"))
    nodes.append(helper.make_node("Flatten", ["gap"], ["flat"], name="flatten"))
    fc = rng.standard_normal((1000, cin)) * np.sqrt(1.0 / cin)
    nodes.append(helper.make_node("Gemm", ["flat", const("fc_w", fc), const("fc_b", np.zeros(1000))], ["logits"],
                                  name="fc", transB=1))
    graph = helper.make_graph(nodes, "resnet50", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, hw, hw])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1000])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def images(n, hw, seed):
    """Smooth random fields: neighbouring pixels correlate as in photographs."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        small = rng.standard_normal((1, 3, hw // 8, hw // 8)).astype(np.float32)
        out.append(np.repeat(np.repeat(small, 8, axis=2), 8, axis=3) + 0.3 * rng.standard_normal((1, 3, hw, hw))
                   .astype(np.float32))
    return out


def cosine(a, b):
    a, b = a.ravel().astype(np.float64), b.ravel().astype(np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


# Our build's stages in their order; "load" and "write" are timed here, the others come from
# the build's marks.
STAGES = ["load", "base optimisation", "folding", "correction", "fusion passes", "calibration", "alignment",
          "annotation", "compile", "write"]


def quiet():
    import logging
    from vexo.api.vexo_log import VEXOLog
    logging.getLogger().setLevel(logging.ERROR)  # onnxruntime's quantiser notes per weight
    VEXOLog.h_stdout.setLevel(50)  # the build's progress lines would bury the figures


def build_ours(model_path, dataset, out_path=None):
    """Loads, builds and (when the compiler is there) writes the model file; returns the
    API object, whether the whole build ran, and the seconds per stage."""
    from vexo.api import vexo_log
    from vexo.api.vexo_api import VEXO
    api = VEXO()
    api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
    seconds = dict.fromkeys(STAGES, 0.0)
    t0 = time.monotonic()
    api.load_onnx(model_path)
    t1 = time.monotonic()
    seconds["load"] = t1 - t0
    whole = True
    # A package without the marks (an older build under --reference) times the whole only.
    clock = getattr(vexo_log, "_stage_clock", lambda on: None)
    clock(True)
    cwd = os.getcwd()
    os.chdir(os.path.dirname(dataset))
    try:
        assert api.build(dataset=dataset) == 0
    except ValueError as e:
        # Without the compiler the build stops at its hand-off, after quantisation.
        if "_build_vexo is not built yet" not in str(e):
            raise
        whole = False
    finally:
        os.chdir(cwd)
        t2 = time.monotonic()
        marks = getattr(vexo_log, "_stage_marks", list)()
        clock(False)
    # The checks before the first mark count with the first stage; "end" closes the last.
    bounds = [t1] + [t for _, t in marks[1:]] + ([] if marks and marks[-1][0] == "end" else [t2])
    for (stage, _), (a, b) in zip(marks, zip(bounds, bounds[1:])):
        if stage != "end":
            seconds[stage] = seconds.get(stage, 0.0) + b - a
    if whole:
        t3 = time.monotonic()
        assert api.export_vexo(out_path or os.path.join(os.path.dirname(dataset), "model.vexo")) == 0
        seconds["write"] = time.monotonic() - t3
    return api, whole, seconds


def build_theirs(model_path, calib, tmp, name):
    from ort_build import quantize_qdq_int8
    pre, out = os.path.join(tmp, f"{name}_pre.onnx"), os.path.join(tmp, f"{name}_int8.onnx")
    t0 = time.perf_counter()
    quantize_qdq_int8(model_path, calib, pre, out)
    return time.perf_counter() - t0, out


def emit(model_path, dataset, out_dir):
    """The built model's file and quantisation table under `out_dir` (for `--reference`)."""
    import pickle
    quiet()
    api, whole, _ = build_ours(model_path, dataset, os.path.join(out_dir, "model.vexo"))
    with open(os.path.join(out_dir, "quant_tab.pkl"), "wb") as f:
        pickle.dump(api.base.quantizer.quant_tab, f)
    return whole


def same_as_reference(ref_root, model_path, dataset, api, vexo_path, tmp):
    """Builds the model with the package under `ref_root` in a child process; True when its
    model file and quantisation table equal ours."""
    import pickle
    import subprocess
    out = tempfile.mkdtemp(dir=tmp)
    env = dict(os.environ, VEXO_PY_ROOT=os.path.abspath(ref_root))
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--emit", model_path, dataset, out], env=env,
                           capture_output=True, text=True)
    if child.returncode:
        sys.stderr.write(child.stdout + child.stderr)
        raise RuntimeError(f"the build under {ref_root} failed")
    with open(os.path.join(out, "quant_tab.pkl"), "rb") as f:
        same_tab = pickle.load(f) == api.base.quantizer.quant_tab
    ref_vexo = os.path.join(out, "model.vexo")
    if not os.path.exists(ref_vexo) or vexo_path is None:
        return same_tab, None
    with open(ref_vexo, "rb") as a, open(vexo_path, "rb") as b:
        return same_tab, a.read() == b.read()


def detector_path(tmp, hw):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import yolo_model
    return yolo_model.export(os.path.join(tmp, "yolo.onnx"), hw)


MODELS = {
    # name: (title, input side, calibration samples, held-out samples for the cosine)
    "yolo": ("YOLO-style detector", 320, 20, 0),
    "resnet": ("ResNet-50-class model", 224, N_CALIB, N_TEST),
}


def bench_model(name, runs, reference, tmp):
    import onnxruntime as ort
    title, hw, n_calib, n_test = MODELS[name]
    if name == "yolo":
        model_path = detector_path(tmp, hw)
    else:
        model_path = os.path.join(tmp, "resnet50.onnx")
        onnx.save(resnet50(hw), model_path)
    model = onnx.load(model_path)
    calib, tests = images(n_calib, hw, 1), images(n_test, hw, 2)
    data_dir = os.path.join(tmp, name)
    os.makedirs(data_dir)
    for k, x in enumerate(calib):
        np.save(os.path.join(data_dir, f"c{k}.npy"), x)
    dataset = os.path.join(data_dir, "dataset.txt")
    with open(dataset, "w") as f:
        f.write("".join(f"c{k}.npy\n" for k in range(n_calib)))
    ops = {}
    for n in model.graph.node:
        ops[n.op_type] = ops.get(n.op_type, 0) + 1
    print(f"{title}: {len(model.graph.node)} nodes ({ops.get('Conv', 0)} Conv), input 1x3x{hw}x{hw}, "
          f"{n_calib} calibration samples")
    ours, theirs = [], []
    for r in range(runs):
        vexo_path = os.path.join(data_dir, f"run{r}.vexo")
        api, whole, seconds = build_ours(model_path, dataset, vexo_path)
        t_theirs, q_path = build_theirs(model_path, calib, tmp, name)
        total = sum(seconds.values())
        ours.append((total, seconds))
        theirs.append(t_theirs)
        shares = ", ".join(f"{s} {seconds[s] / total:.0%}" for s in STAGES if s in seconds)
        print(f"  run {r + 1}: ours {total:.2f} s ({shares}); quantize_static {t_theirs:.2f} s; "
              f"ratio {total / t_theirs:.2f}")
    med = float(np.median([t for t, _ in ours]))
    med_theirs = float(np.median(theirs))
    what = "whole build, load to written file" if whole else "load to the compiler hand-off"
    print(f"  median of {runs}: ours ({what}) {med:.2f} s; onnxruntime quant_pre_process + quantize_static "
          f"{med_theirs:.2f} s; ratio {med / med_theirs:.2f}")
    print("  stage medians: " + ", ".join(
        f"{s} {np.median([sec[s] for _, sec in ours]):.2f} s" for s in STAGES))
    if n_test:
        from vexo.api.simulator import Simulator
        opts = ort.SessionOptions()
        opts.log_severity_level = 3
        sim = Simulator(api.base, log=False)
        outs = [sim.inference([x], ["nchw"], [0])[0] for x in tests]
        ref_sess = ort.InferenceSession(model_path, opts, providers=["CPUExecutionProvider"])
        q_sess = ort.InferenceSession(q_path, opts, providers=["CPUExecutionProvider"])
        refs = [ref_sess.run(None, {"x": x})[0] for x in tests]
        cos_ours = np.mean([cosine(o, r) for o, r in zip(outs, refs)])
        cos_theirs = np.mean([cosine(q_sess.run(None, {"x": x})[0], r) for x, r in zip(tests, refs)])
        print(f"  int8 output cosine to float over {n_test} images: ours (simulator) {cos_ours:.5f}, "
              f"onnxruntime {cos_theirs:.5f}")
    if reference:
        same_tab, same_file = same_as_reference(reference, model_path, dataset, api, vexo_path if whole else None,
                                                tmp)
        file_text = "not built" if same_file is None else ("identical" if same_file else "DIFFERENT")
        print(f"  against the build under {reference}: quantisation table "
              f"{'identical' if same_tab else 'DIFFERENT'}, model file {file_text}")
        return same_tab and same_file is not False
    return True


def main():
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    import argparse
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--models", default="yolo,resnet")
    p.add_argument("--reference", help="a package root (python/ of another build) to compare the built models with")
    p.add_argument("--emit", nargs=3, metavar=("MODEL", "DATASET", "OUT_DIR"), help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.emit:
        emit(*a.emit)
        return 0
    quiet()
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores; load average {os.getloadavg()[0]:.1f}")
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for name in a.models.split(","):
            ok = bench_model(name, a.runs, a.reference, tmp) and ok
    print(f"load average at the end {os.getloadavg()[0]:.1f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
