"""The hybrid proposal on two 20-layer CNNs (20 Conv-Relu blocks, int8) with 2 samples, one
activation's range cut to a tenth so that the search raises layers: one of the width and
input size of a small classifier (32 channels, 32 x 32), and one so small (8 channels,
16 x 16) that every layer run costs the engine a few microseconds and the per-call costs
around it show. Each beside bare onnxruntime building the same layer sessions and running
them as often, on the same inputs and in the same order, as the proposal does. The
proposal's sessions are recorded in a first pass (each session's build with its layer model,
each run with its feed, each release, in the order the proposal makes them); the timed
passes then run the proposal and the bare replays in turns, each from a collected heap. Reported: the ratio of each of
five passes and their median, with the CPUs and the load average (the machine may be
shared), each also of the process's CPU time, which other processes on the machine sway
less than the wall clock (both runs are single-threaded); besides, the median ratio to the replay with each session's runs back to back,
which no proposal can do (a layer's next run waits for the whole pass), and to the replay
with onnxruntime's default settings.

    python bench/proposal_bench.py [--rounds N]
"""
import argparse
import copy
import gc
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

# Read when the progress bars' library is imported: the proposal's bars would be drawn.
os.environ["TQDM_DISABLE"] = "1"

import numpy as np  # noqa: E402

from ort_build import bare_session  # noqa: E402

LAYERS, SAMPLES, ROUNDS = 20, 2, 5
# (channels, input side) of each model.
MODELS = [(32, 32), (8, 16)]


def build_model(channels, side):
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(0)
    nodes, inits, x = [], [], "x"
    for i in range(LAYERS):
        c_in = 3 if i == 0 else channels
        # Weights of about unit gain, so that the activations keep their scale down the chain.
        w = rng.standard_normal((channels, c_in, 3, 3)) * 0.25 * np.sqrt(8 / channels)
        inits += [numpy_helper.from_array(w.astype(np.float32), f"w{i}"),
                  numpy_helper.from_array((rng.standard_normal(channels) * 0.1).astype(np.float32), f"b{i}")]
        nodes += [helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], name=f"conv{i}", pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"], name=f"relu{i}")]
        x = f"r{i}"
    graph = helper.make_graph(nodes, "bench", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, side, side])],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, channels, side, side])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def setup(tmp, channels, side):
    from vexo.api.model_net import IRGraph
    from vexo.api.quantizer import Quantizer
    rng = np.random.default_rng(1)
    for i in range(SAMPLES):
        np.save(os.path.join(tmp, f"s{i}.npy"), rng.standard_normal((1, 3, side, side)).astype(np.float32))
    with open(os.path.join(tmp, "list.txt"), "w") as f:
        f.write("".join(f"s{i}.npy\n" for i in range(SAMPLES)))
    param = {"qtype": "asym", "dtype_w": "int8", "dtype_a": "int8", "qmethod": "layer", "qalgorithm": "normal",
             "qnbins": 1024, "inputs_meta": {"dataset": os.path.join(tmp, "list.txt"), "attrs": {"x": {
                 "idx": 0, "shape": [1, 3, side, side], "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * 3,
                 "std": [1.0] * 3, "dtype": "float32"}}}}
    q = Quantizer(IRGraph(build_model(channels, side)), param)
    q.run(None, disable_fp16_hybrid=True)
    tab = q.quant_tab
    for f in ("min", "max", "ori_min", "ori_max", "scale"):
        tab["r9"][f] = [v * 0.1 for v in tab["r9"][f]]
    return q.ir, param, tab


def hybrid_cfg(tab):
    return {"custom_quantize_layers": {},
            "quantize_parameters": {k: {f: v[f] for f in ("dtype", "min", "max")}
                                    for k, v in tab.items() if v["qmethod"] == "layer"}}


def propose(ir, param, tab):
    from vexo.api.mix_plan import HybridProposal
    return HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(SAMPLES)


def record(ir, param, tab):
    """The proposal's layer sessions as events in the proposal's order: ("open", id, model
    bytes), ("run", id, feed), ("close", id)."""
    import weakref
    import vexo.api.session as sm
    from onnx import numpy_helper
    base = sm.Session
    events = []

    class Recording(base):
        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            # The constants as the session took them (fake-quantised ones included).
            m = copy.deepcopy(self.model)
            for t in m.graph.initializer:
                t.CopyFrom(numpy_helper.from_array(self._consts[t.name], t.name))
            self.rec_id = len(events)
            events.append(("open", self.rec_id, m.SerializeToString()))
            weakref.finalize(self, events.append, ("close", self.rec_id, None))

        def run(self, feed, *a, **kw):
            events.append(("run", self.rec_id, {k: np.array(v) for k, v in feed.items()}))
            return super().run(feed, *a, **kw)
    sm.Session = Recording
    try:
        result = propose(ir, param, tab)
    finally:
        sm.Session = base
    return events, result


def _engine(data, lean):
    sess = bare_session(data, lean)
    return sess, {i.name for i in sess.get_inputs()}


def replay(events, lean=True, grouped=False):
    """With `lean`, the engine settings of the proposal's own sessions (one thread, no graph
    rewrites: each layer session runs a few times on small data); else onnxruntime's defaults.
    With `grouped`, each session is built and run over all its feeds at once."""
    if grouped:
        feeds = {}
        for kind, key, value in events:
            if kind == "run":
                feeds[key].append(value)
            elif kind == "open":
                feeds[key] = []
        opened = [(value, feeds[key]) for kind, key, value in events if kind == "open"]
        t0 = time.perf_counter()
        for data, runs in opened:
            sess, names = _engine(data, lean)
            for feed in runs:
                sess.run(None, {k: v for k, v in feed.items() if k in names})
        return time.perf_counter() - t0
    t0 = time.perf_counter()
    live = {}
    for kind, key, value in events:
        if kind == "open":
            live[key] = _engine(value, lean)
        elif kind == "run":
            sess, names = live[key]
            sess.run(None, {k: v for k, v in value.items() if k in names})
        else:
            live.pop(key, None)
    return time.perf_counter() - t0


def bench(tmp, channels, side, rounds):
    ir, param, tab = setup(tmp, channels, side)
    events, result = record(ir, param, tab)
    n_sessions = sum(kind == "open" for kind, _, _ in events)
    n_runs = sum(kind == "run" for kind, _, _ in events)
    passes, cpu = [], []
    for _ in range(rounds):
        # Each timed call starts from a collected heap: a full collection of what the set-up
        # left (about a tenth of a second with the libraries loaded) would fall in whichever
        # call crosses the collector's threshold, and each call pays for its own garbage only.
        gc.collect()
        c0, t0 = time.process_time(), time.perf_counter()
        propose(ir, param, tab)
        t_prop, c_prop = time.perf_counter() - t0, time.process_time() - c0
        gc.collect()
        c0 = time.process_time()
        t_ort = replay(events)
        cpu.append(c_prop / (time.process_time() - c0))
        gc.collect()
        t_grouped = replay(events, grouped=True)
        gc.collect()
        passes.append((t_prop, t_ort, t_grouped, replay(events, lean=False)))
    print(f"{LAYERS} layers of {channels} channels at {side} x {side}, {SAMPLES} samples: {n_sessions} sessions, "
          f"{n_runs} runs, {len(result)} tensors raised; cores {sorted(os.sched_getaffinity(0))}, "
          f"load average {os.getloadavg()[0]:.1f}")
    for (t_prop, t_ort, _, _), c in zip(passes, cpu):
        print(f"  proposal: {t_prop:.3f} s; bare onnxruntime, same sessions, runs, order and engine settings: "
              f"{t_ort:.3f} s; ratio {t_prop / t_ort:.2f} (of CPU time {c:.2f})")
    median = [float(np.median([p[0] / p[k] for p in passes])) for k in (1, 2, 3)]
    print(f"  median ratio {median[0]:.2f} (bound 1.5; of CPU time {float(np.median(cpu)):.2f}); beside bare "
          f"onnxruntime with each session's runs back to back {median[1]:.2f}, with its default settings "
          f"{median[2]:.2f}")


def main():
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    import io
    import logging
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=ROUNDS, help="timed passes; each is printed, and their median")
    args = parser.parse_args()
    from vexo.api.vexo_log import VEXOLog
    VEXOLog.h_stdout.setStream(io.StringIO())
    logging.getLogger().setLevel(logging.ERROR)
    os.environ.pop("GEN_HYBRID_MODEL", None)
    for channels, side in MODELS:
        with tempfile.TemporaryDirectory() as tmp:
            bench(tmp, channels, side, args.rounds)


if __name__ == "__main__":
    main()
