"""The MMSE refinement of a 20-layer CNN (20 Conv-Relu blocks, 8 channels, 16 x 16) over 16
calibration samples, beside bare onnxruntime building the same layer sessions and running
them as often, on the same inputs, as the refinement does. The refinement's sessions are
recorded in a first pass (layer model, feed shapes, number of runs); the timed passes then
run the refinement and the bare replay in turns. Reported: the ratio of each of five passes
and their median, with the CPUs and the load average (the machine may be shared).

    python bench/mmse_bench.py
"""
import copy
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python"))

import numpy as np  # noqa: E402

LAYERS, CHANNELS, SIDE, SAMPLES, ROUNDS = 20, 8, 16, 16, 5


def build_model():
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(0)
    nodes, inits, x = [], [], "x"
    for i in range(LAYERS):
        c_in = 3 if i == 0 else CHANNELS
        inits += [numpy_helper.from_array((rng.standard_t(3, (CHANNELS, c_in, 3, 3)) * 0.1).astype(np.float32), f"w{i}"),
                  numpy_helper.from_array((rng.standard_normal(CHANNELS) * 0.1).astype(np.float32), f"b{i}")]
        nodes += [helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], name=f"conv{i}", pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"], name=f"relu{i}")]
        x = f"r{i}"
    graph = helper.make_graph(nodes, "bench", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, CHANNELS, SIDE, SIDE])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def setup(tmp):
    from vexo.api import calib_kit as ck
    from vexo.api.model_net import IRGraph
    from vexo.api.session import Session
    model = build_model()
    ir = IRGraph(model)
    rng = np.random.default_rng(1)
    lines = []
    samples = []
    for i in range(SAMPLES):
        a = rng.standard_normal((1, 3, SIDE, SIDE)).astype(np.float32)
        np.save(os.path.join(tmp, f"s{i}.npy"), a)
        lines.append(f"s{i}.npy")
        samples.append(a)
    with open(os.path.join(tmp, "list.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    param = {"inputs_meta": {"dataset": os.path.join(tmp, "list.txt"), "attrs": {"x": {
        "idx": 0, "shape": [1, 3, SIDE, SIDE], "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * 3,
        "std": [1.0] * 3, "dtype": "float32"}}}}
    # Calibrated ranges: the float values over the samples.
    lo, hi = {}, {}
    for layer in ir.create_ir_layers(log=False)[0]:
        pass
    env = [{"x": s} for s in samples]
    for layer in ir.create_ir_layers(log=False)[0]:
        sess = Session(ir, layer)
        for e in env:
            e.update(zip([o.name for o in sess.get_outputs()], sess.run({i.name: e[i.name] for i in sess.get_inputs()})))
    tab = {}
    for name in env[0]:
        vals = np.stack([e[name] for e in env])
        tab[name] = {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [float(vals.min())],
                     "max": [float(vals.max())], "ori_min": [float(vals.min())], "ori_max": [float(vals.max())],
                     "scale": [], "zero_point": []}
    for t in model.graph.initializer:
        a = ir.get_array(t)
        if t.name.startswith("w"):
            m = a.reshape(a.shape[0], -1)
            tab[t.name] = {"name": t.name, "dtype": "int8", "qtype": "sym", "qmethod": "channel",
                           "min": m.min(1).astype(float).tolist(), "max": m.max(1).astype(float).tolist(),
                           "scale": [], "zero_point": []}
        else:
            tab[t.name] = {"name": t.name, "dtype": "int32", "qtype": "sym", "qmethod": "layer", "min": [], "max": [],
                           "scale": [], "zero_point": []}
    for p in tab.values():
        if p["dtype"] != "int32":
            ck.cal_scale_zp(ir, p)
    for node in model.graph.node:
        if node.op_type == "Conv":
            ck.cal_bias(ir, node, tab)
    return ir, param, tab


def record(ir, param, tab):
    """The refinement's layer sessions: model bytes and the feed of each run."""
    import vexo.api.session as sm
    from vexo.api.err_calib import MmseQaunt2
    base = sm.Session
    log = []

    class Recording(base):
        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            self.entry = [self.model.SerializeToString(), []]
            log.append(self.entry)

        def run(self, feed, *a, **kw):
            self.entry[1].append({k: np.array(v) for k, v in feed.items()})
            return super().run(feed, *a, **kw)
    sm.Session = Recording
    try:
        MmseQaunt2(ir, param, copy.deepcopy(tab)).run()
    finally:
        sm.Session = base
    return log


def replay(log):
    import onnxruntime as ort
    t0 = time.perf_counter()
    for data, feeds in log:
        opts = ort.SessionOptions()
        opts.log_severity_level = 3
        sess = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
        names = {i.name for i in sess.get_inputs()}
        for feed in feeds:
            sess.run(None, {k: v for k, v in feed.items() if k in names})
    return time.perf_counter() - t0


def main():
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    import io
    import logging
    from vexo.api.err_calib import MmseQaunt2
    from vexo.api.vexo_log import VEXOLog
    VEXOLog.h_stdout.setStream(io.StringIO())
    logging.getLogger().setLevel(logging.ERROR)
    import tqdm
    os.environ["TQDM_DISABLE"] = "1"
    with tempfile.TemporaryDirectory() as tmp:
        ir, param, tab = setup(tmp)
        log = record(ir, param, tab)
        n_runs = sum(len(f) for _, f in log)
        ratios = []
        for _ in range(ROUNDS):
            t0 = time.perf_counter()
            MmseQaunt2(ir, param, copy.deepcopy(tab)).run()
            t_mmse = time.perf_counter() - t0
            t_ort = replay(log)
            ratios.append((t_mmse, t_ort))
        print(f"layers {LAYERS}, samples {SAMPLES}: {len(log)} sessions, {n_runs} runs; "
              f"cores {sorted(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.1f}")
        for t_mmse, t_ort in ratios:
            print(f"MMSE refinement: {t_mmse:.3f} s; bare onnxruntime, same sessions and runs: {t_ort:.3f} s; "
                  f"ratio {t_mmse / t_ort:.2f}")
        print(f"median ratio {float(np.median([a / b for a, b in ratios])):.2f} (bound 2)")
    del tqdm


if __name__ == "__main__":
    main()
