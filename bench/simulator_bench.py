"""The simulator's time per image on built int8 models, beside onnxruntime running the float
model and an equivalent QDQ model, in one run.

The models, defined in PyTorch with random weights and exported to ONNX: a ResNet-style
classifier (ResNet-18's topology, 1x3x224x224) and the build benchmark's YOLO-style detector
(`yolo_model.py`: C2f-like blocks, SPPF, a decoupled head with Sigmoid, Concat, the DFL-style
Softmax/Conv and the box decoding, 1x3x320x320).
Each is built int8 (w8a8, default settings) over 20 calibration images; then 20 other images
run through the simulator (`Simulator.inference`, as `VEXO.inference` without a target runs
it), through onnxruntime on the float model with the same number of threads (its default,
as the simulator's layer engines have it; once as it comes, once with its workers not
spinning between runs, as the simulator's engines stop them after each run; the ratio is taken
to the faster), and through
onnxruntime on the QDQ model `quantize_static` makes of it (MinMax, per-channel int8) with
graph optimisations off, which is what a QDQ model means. Each figure is the median over
`--runs` passes of the 20 images, the passes of the five runs taken in turn (this machine's
speed drifts over seconds: side by side, they meet the same drift).

It checks that the simulator's outputs are bit-identical to the road that prepares the layers
anew on every call and runs each on its own engine session (`Simulator(..., _replan=True)`),
on every image, and with `--before` to
the outputs of another package root (a build from before the change) on the same model,
built there from the same seeds.

With `--levels` it also tells, per optimisation level of onnxruntime, on how many of the
model's convolutions the engine's output differs from the plain Conv the simulator runs
(weights fed, no rewrites), with the weights fed and as constants; the float model with
optimisations off is timed beside the others, as the plain kernels the simulator keeps to.

    python bench/simulator_bench.py [--runs 3] [--models resnet,yolo] [--before PY_ROOT] [--levels]
    taskset -c 0,1 python bench/simulator_bench.py                      (the 2-core figures)
"""
import argparse
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
import torch  # noqa: E402
from torch import nn  # noqa: E402

N_CALIB, N_IMAGES = 20, 20


# ---- the models ----
class ConvBn(nn.Sequential):
    def __init__(self, cin, cout, k=3, s=1, act=nn.ReLU):
        super().__init__(nn.Conv2d(cin, cout, k, s, k // 2, bias=False), nn.BatchNorm2d(cout), act())


class Basic(nn.Module):
    def __init__(self, cin, cout, s):
        super().__init__()
        self.a = ConvBn(cin, cout, 3, s)
        self.b = nn.Sequential(nn.Conv2d(cout, cout, 3, 1, 1, bias=False), nn.BatchNorm2d(cout))
        self.down = None if s == 1 and cin == cout else nn.Sequential(nn.Conv2d(cin, cout, 1, s, bias=False),
                                                                      nn.BatchNorm2d(cout))

    def forward(self, x):
        short = x if self.down is None else self.down(x)
        return torch.relu(self.b(self.a(x)) + short)


class ResNet18(nn.Module):
    def __init__(self, classes=1000):
        super().__init__()
        layers = [ConvBn(3, 64, 7, 2), nn.MaxPool2d(3, 2, 1)]
        cin = 64
        for width, stride in ((64, 1), (128, 2), (256, 2), (512, 2)):
            layers += [Basic(cin, width, stride), Basic(width, width, 1)]
            cin = width
        self.body = nn.Sequential(*layers)
        self.fc = nn.Linear(cin, classes)

    def forward(self, x):
        return self.fc(torch.flatten(nn.functional.adaptive_avg_pool2d(self.body(x), 1), 1))


def randomised(make, seed):
    """The network `make` builds, with random weights drawn from `seed` and BatchNormalization
    statistics away from the identity."""
    torch.manual_seed(seed)
    net = make()
    for m in net.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.weight.data.uniform_(0.5, 1.5)
            m.bias.data.normal_(0, 0.1)
            m.running_mean.data.normal_(0, 0.1)
            m.running_var.data.uniform_(0.5, 1.5)
    return net.eval()


def export(net, hw, path):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(net, torch.rand(1, 3, hw, hw), path, input_names=["x"], output_names=["y"], opset_version=13,
                          dynamo=False)


def export_yolo(hw, path):
    # The build benchmark's detector, so both benchmarks measure one model.
    import yolo_model
    yolo_model.export(path, hw, seed=1)


# Each model: how to write it to an ONNX path at its size, the size, and its title.
MODELS = {"resnet": (lambda hw, path: export(randomised(ResNet18, 0), hw, path), 224,
                     "ResNet-style classifier (ResNet-18 topology)"),
          "yolo": (export_yolo, 320, "YOLO-style detector (C2f, SPPF, decoupled DFL head with box decoding)")}


def images(n, hw, seed):
    """Smooth random fields in [0, 1]: neighbouring pixels correlate as in photographs."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        small = rng.uniform(0, 1, (1, 3, hw // 8, hw // 8)).astype(np.float32)
        x = np.repeat(np.repeat(small, 8, axis=2), 8, axis=3) + 0.1 * rng.standard_normal((1, 3, hw, hw))
        out.append(np.clip(x, 0, 1).astype(np.float32))
    return out


def build(write, hw, work, calib):
    """The built API object of the model `write` puts at "model.onnx" in `work`, and the
    model's path; the build runs to the compiler hand-off where the compiler is not there."""
    from vexo.api.vexo_api import VEXO
    path = os.path.join(work, "model.onnx")
    write(hw, path)
    for k, x in enumerate(calib):
        np.save(os.path.join(work, f"c{k}.npy"), x)
    dataset = os.path.join(work, "dataset.txt")
    with open(dataset, "w") as f:
        f.write("".join(os.path.join(work, f"c{k}.npy") + "\n" for k in range(len(calib))))
    api = VEXO()
    api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
    assert api.load_onnx(path) == 0
    cwd = os.getcwd()
    os.chdir(work)
    try:
        assert api.build(dataset=dataset) == 0
    except ValueError as e:
        if "is not built yet" not in str(e):
            raise
    finally:
        os.chdir(cwd)
    return api, path


def qdq_model(path, calib, work):
    from ort_build import quantize_qdq_int8
    return quantize_qdq_int8(path, calib, os.path.join(work, "pre.onnx"), os.path.join(work, "qdq.onnx"))


def per_image(runs_by_name, xs, runs):
    """Per runner, the median over `runs` passes of the seconds per image of a pass over `xs`."""
    from ort_build import per_pass_median
    return per_pass_median(runs_by_name, xs, runs)


def simulator_outputs(api, xs, **kw):
    from vexo.api.simulator import Simulator
    sim = Simulator(api.base, log=False, **kw)
    return [sim.inference([x], ["nchw"], [0]) for x in xs]


def emit(models, folder):
    """The simulator's outputs on the benchmark's images, written to `folder`: run under
    another package root (an older build), they are what this one's must equal."""
    import logging
    from vexo.api.vexo_log import VEXOLog
    logging.getLogger().setLevel(logging.ERROR)
    VEXOLog.h_stdout.setLevel(50)
    for key in models:
        write, hw, _ = MODELS[key]
        with tempfile.TemporaryDirectory() as work:
            api, _ = build(write, hw, work, images(N_CALIB, hw, 1))
            outs = simulator_outputs(api, images(N_IMAGES, hw, 2))
        np.savez(os.path.join(folder, key + ".npz"), *[y for ys in outs for y in ys])


def same(a, b):
    return len(a) == len(b) and all(len(x) == len(y) and all(
        p.dtype == q.dtype and p.shape == q.shape and np.array_equal(p, q, equal_nan=True) for p, q in zip(x, y))
        for x, y in zip(a, b))


LEVELS = ("ORT_DISABLE_ALL", "ORT_ENABLE_BASIC", "ORT_ENABLE_EXTENDED", "ORT_ENABLE_ALL")


def level_check(plan, store):
    """Per optimisation level, on how many of the model's convolutions the engine's output
    differs from the plain Conv the simulator runs (weights fed, rewrites off), once with the
    fake-quantised weights fed and once with them as constants of the model: which levels
    leave the roundings as they are."""
    import onnxruntime as ort
    from onnx import TensorProto, helper, numpy_helper
    from vexo.api.session import cpu_set_threads
    counts, n = {}, 0
    for layer, _, consts, *_ in plan.layers:
        for node in layer.graph.node:
            if node.op_type != "Conv" or node.input[0] not in store:
                continue
            n += 1
            x = store[node.input[0]]
            weights = [name for name in node.input[1:] if name]
            ref = None
            for fed in (True, False):
                ins = [helper.make_tensor_value_info(node.input[0], TensorProto.FLOAT, list(x.shape))]
                ins += [helper.make_tensor_value_info(w, TensorProto.FLOAT, list(consts[w].shape))
                        for w in weights if fed]
                inits = [] if fed else [numpy_helper.from_array(consts[w], w) for w in weights]
                graph = helper.make_graph([node], "conv", ins, [helper.make_tensor_value_info(
                    node.output[0], TensorProto.FLOAT, None)], inits)
                data = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                                         ir_version=8).SerializeToString()
                feed = {node.input[0]: x, **({w: consts[w] for w in weights} if fed else {})}
                for level in LEVELS:
                    opts = ort.SessionOptions()
                    opts.log_severity_level = 3
                    opts.graph_optimization_level = getattr(ort.GraphOptimizationLevel, level)
                    if cpu_set_threads():
                        opts.intra_op_num_threads = cpu_set_threads()
                    y = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"]).run(None, feed)[0]
                    ref = y if ref is None else ref
                    key = ("fed" if fed else "constant", level)
                    counts[key] = counts.get(key, 0) + int(not np.array_equal(y, ref))
    return n, counts


def main():
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--models", default="resnet,yolo")
    ap.add_argument("--before", metavar="PY_ROOT",
                    help="also compare with the outputs of the package under PY_ROOT (a build of the simulator "
                         "before the change), run in a child process")
    ap.add_argument("--levels", action="store_true",
                    help="also tell, per optimisation level of onnxruntime, on how many convolutions its output "
                         "differs from the plain Conv the simulator runs, with the weights fed and as constants")
    ap.add_argument("--emit", metavar="DIR", help=argparse.SUPPRESS)
    args = ap.parse_args()
    models = args.models.split(",")
    if args.emit:
        emit(models, args.emit)
        return
    import logging
    import subprocess

    import onnxruntime as ort
    from vexo.api.vexo_log import VEXOLog
    logging.getLogger().setLevel(logging.ERROR)  # onnxruntime's quantiser notes per weight
    VEXOLog.h_stdout.setLevel(50)  # the build's progress lines would bury the figures
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count()
    print(f"{cores} cores; load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}; "
          f"{N_IMAGES} images per pass, median of {args.runs} passes; onnxruntime {ort.__version__} "
          "with its default threads for the float model, as for the simulator's sessions")
    before = {}
    if args.before:
        with tempfile.TemporaryDirectory() as folder:
            env = dict(os.environ, VEXO_PY_ROOT=args.before)
            subprocess.run([sys.executable, os.path.abspath(__file__), "--models", args.models, "--emit", folder],
                           env=env, check=True)
            for key in models:
                with np.load(os.path.join(folder, key + ".npz")) as z:
                    before[key] = [z[f"arr_{k}"] for k in range(len(z.files))]
    for key in models:
        write, hw, title = MODELS[key]
        with tempfile.TemporaryDirectory() as work:
            calib, xs = images(N_CALIB, hw, 1), images(N_IMAGES, hw, 2)
            api, path = build(write, hw, work, calib)
            qdq = qdq_model(path, calib, work)
            opts = ort.SessionOptions()
            opts.log_severity_level = 3
            f_sess = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
            # The same, its workers not spinning between runs, as the simulator's engines stop
            # theirs after each run.
            opts.add_session_config_entry("session.intra_op.allow_spinning", "0")
            f_calm = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
            # The plain kernels the simulator's bit-identity keeps it to: no rewrites, no layouts.
            opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
            f_plain = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
            q_opts = ort.SessionOptions()
            q_opts.log_severity_level = 3
            q_opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
            q_sess = ort.InferenceSession(qdq, q_opts, providers=["CPUExecutionProvider"])
            from vexo.api.simulator import Simulator
            sim = Simulator(api.base, log=False)
            t0 = time.perf_counter()
            first = sim.inference([xs[0]], ["nchw"], [0])
            t_first = time.perf_counter() - t0
            for sess in (f_sess, f_calm, f_plain, q_sess):
                sess.run(None, {"x": xs[0]})
            t = per_image({"sim": lambda x: sim.inference([x], ["nchw"], [0]),
                           "float": lambda x: f_sess.run(None, {"x": x}),
                           "calm": lambda x: f_calm.run(None, {"x": x}),
                           "plain": lambda x: f_plain.run(None, {"x": x}),
                           "qdq": lambda x: q_sess.run(None, {"x": x})}, xs, args.runs)
            t_sim, t_float, t_calm, t_plain, t_qdq = (t[k] for k in ("sim", "float", "calm", "plain", "qdq"))
            outs = [first] + [sim.inference([x], ["nchw"], [0]) for x in xs[1:]]
            t0 = time.perf_counter()
            old = simulator_outputs(api, xs, _replan=True)
            t_old = (time.perf_counter() - t0) / len(xs)
            checks = [f"identical to the per-call layer-by-layer road: {'yes' if same(outs, old) else 'NO'}"]
            if args.levels:
                levels = level_check(next(iter(sim._plans.values())),
                                     sim._run(None, [xs[0]], ["nchw"], [0], None, keep_all=True))
            if key in before:
                flat = [y for ys in outs for y in ys]
                checks.append(f"identical to {args.before}: "
                              f"{'yes' if same([flat], [before[key]]) else 'NO'}")
        plan = next(iter(sim._plans.values()))
        road = plan.roads[(False, False)]
        stretches = [step[0] for step in road if step[5]]
        engines = sum(1 for st in stretches for step in st.steps if step[0] is not None) + len(road) - len(stretches)
        toolkit = sum(1 for st in stretches for step in st.steps if step[0] is None)
        pairs = sum(n.op_type == "QuantizeLinear" for st in stretches for step in st.steps if step[0] is not None
                    for n in step[0].model.graph.node)
        bound = [st._bound for st in stretches if getattr(st, "_bound", None)]
        kept = sum(b.nbytes for st in bound for b in st.buffers)
        print(f"\n{title}, 1x3x{hw}x{hw}, {len(plan.layers)} layers run as {len(road)} steps "
              f"({len(stretches)} stretches of layers): {engines} engine runs, {pairs} quantisation pairs in them "
              f"and {toolkit} toolkit nodes per image; {len(bound)} stretches on arrays kept between calls "
              f"({kept / 2 ** 20:.1f} MiB)")
        print(f"  simulator            {t_sim * 1e3:8.1f} ms/image  (first call {t_first * 1e3:.0f} ms; "
              f"preparing on every call, layer by layer: {t_old * 1e3:.0f} ms/image)")
        print(f"  onnxruntime float    {t_float * 1e3:8.1f} ms/image  simulator/float {t_sim / t_float:.2f}")
        print(f"    without spinning   {t_calm * 1e3:8.1f} ms/image  simulator/float {t_sim / t_calm:.2f}")
        print(f"    optimisations off  {t_plain * 1e3:8.1f} ms/image  simulator/float {t_sim / t_plain:.2f}  "
              "(the plain kernels, as the simulator's)")
        best = min(t_float, t_calm)
        print(f"  simulator / the faster float run: {t_sim / best:.2f} (goal 2.0, stretch 1.2)")
        print(f"  onnxruntime QDQ      {t_qdq * 1e3:8.1f} ms/image  simulator/QDQ   {t_sim / t_qdq:.2f}  "
              "(graph optimisations off)")
        print("  outputs " + "; ".join(checks))
        if args.levels:
            n, counts = levels
            print(f"  convolutions whose output differs from the plain Conv with fed weights, of {n}:")
            for way in ("fed", "constant"):
                print(f"    weights {way:9s}" + "".join(f"  {lv[4:]} {counts[(way, lv)]}" for lv in LEVELS))


if __name__ == "__main__":
    main()
