"""The MMSE refinement of a 20-layer CNN (20 Conv-Relu blocks, 8 channels, 16 x 16) over 16
calibration samples, beside bare onnxruntime building the same layer sessions and running
them as often, on the same inputs, as the refinement does: a run that tries candidate
weights feeds them, to an engine that takes them as inputs (one per layer and set of fed
constants), as the refinement's own runs do. The refinement's sessions are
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


def engine_model(data, names, batched):
    """The layer model with the constants `names` as graph inputs instead; `batched`: its
    inputs and outputs take any batch size (the refinement runs all samples at once where
    the layer allows)."""
    from onnx import ModelProto, helper
    m = ModelProto.FromString(data)
    kept = [t for t in m.graph.initializer if t.name not in names]
    moved = [t for t in m.graph.initializer if t.name in names]
    del m.graph.initializer[:]
    m.graph.initializer.extend(kept)
    listed = {i.name for i in m.graph.input}
    m.graph.input.extend(helper.make_tensor_value_info(t.name, t.data_type, list(t.dims))
                         for t in moved if t.name not in listed)
    if batched:
        consts = {t.name for t in m.graph.initializer} | set(names)
        for v in list(m.graph.input) + list(m.graph.output):
            if v.name not in consts and v.type.tensor_type.shape.dim:
                v.type.tensor_type.shape.dim[0].dim_param = "n"
    return m.SerializeToString()


def plan(log, fed_consts=True):
    """Per session, the model bytes of each engine it needs and each run's engine and feed.
    With `fed_consts`, a run that feeds candidate constants (weights, bias) runs on an
    engine taking them as inputs, as the refinement's runs do; else they are dropped and the
    engine computes with the constants the model holds, pre-packed (not the runs the
    refinement makes)."""
    from onnx import ModelProto
    out = []
    for data, feeds in log:
        m = ModelProto.FromString(data)
        consts = {t.name for t in m.graph.initializer}
        declared = {i.name: i.type.tensor_type.shape.dim for i in m.graph.input if i.name not in consts}
        engines, runs = {}, []
        for feed in feeds:
            fed = frozenset(k for k in feed if k in consts) if fed_consts else frozenset()
            batched = any(len(dims) and dims[0].dim_value != np.shape(feed[k])[0]
                          for k, dims in declared.items() if k in feed)
            key = (fed, batched)
            if key not in engines:
                engines[key] = engine_model(data, fed, batched) if fed or batched else data
            runs.append((key, feed))
        out.append((engines, runs))
    return out


def replay(planned):
    import onnxruntime as ort
    t0 = time.perf_counter()
    for engines, runs in planned:
        sessions = {}
        for key, feed in runs:
            if key not in sessions:
                opts = ort.SessionOptions()
                opts.log_severity_level = 3
                sess = ort.InferenceSession(engines[key], opts, providers=["CPUExecutionProvider"])
                sessions[key] = sess, {i.name for i in sess.get_inputs()}
            sess, names = sessions[key]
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
        fed, held = plan(log), plan(log, fed_consts=False)
        n_fed = sum(1 for _, runs in fed for key, _ in runs if key[0])
        n_batched = sum(1 for _, runs in fed for key, _ in runs if key[1])
        ratios = []
        for _ in range(ROUNDS):
            t0 = time.perf_counter()
            MmseQaunt2(ir, param, copy.deepcopy(tab)).run()
            t_mmse = time.perf_counter() - t0
            ratios.append((t_mmse, replay(fed), replay(held)))
        print(f"layers {LAYERS}, samples {SAMPLES}: {len(log)} sessions, {n_runs} runs ({n_fed} feeding candidate "
              f"weights, {n_batched} of all samples at once); cores {sorted(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.1f}")
        for t_mmse, t_ort, _ in ratios:
            print(f"MMSE refinement: {t_mmse:.3f} s; bare onnxruntime, same sessions and runs: {t_ort:.3f} s; "
                  f"ratio {t_mmse / t_ort:.2f}")
        print(f"median ratio {float(np.median([a / b for a, b, _ in ratios])):.2f} (bound 2); beside bare "
              f"onnxruntime computing with the layer's own weights instead of the candidates "
              f"{float(np.median([a / c for a, _, c in ratios])):.2f}")
    del tqdm


if __name__ == "__main__":
    main()
