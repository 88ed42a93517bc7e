"""The hybrid proposal on a 20-layer CNN (20 Conv-Relu blocks, 8 channels, 16 x 16, int8) with
2 samples, one activation's range cut to a tenth so that the search raises layers, beside
bare onnxruntime building the same layer sessions and running them as often, on the same
inputs, as the proposal does. The proposal's sessions are recorded in a first pass (layer
model, feeds); the timed passes then run the proposal and the bare replay in turns.
Reported: best time of each and the ratio.

    python bench/proposal_bench.py
"""
import copy
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python"))

import numpy as np  # noqa: E402

LAYERS, CHANNELS, SIDE, SAMPLES, ROUNDS = 20, 8, 16, 2, 3


def build_model():
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(0)
    nodes, inits, x = [], [], "x"
    for i in range(LAYERS):
        c_in = 3 if i == 0 else CHANNELS
        inits += [numpy_helper.from_array((rng.standard_normal((CHANNELS, c_in, 3, 3)) * 0.25).astype(np.float32), f"w{i}"),
                  numpy_helper.from_array((rng.standard_normal(CHANNELS) * 0.1).astype(np.float32), f"b{i}")]
        nodes += [helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], name=f"conv{i}", pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"], name=f"relu{i}")]
        x = f"r{i}"
    graph = helper.make_graph(nodes, "bench", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, CHANNELS, SIDE, SIDE])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def setup(tmp):
    from vexo.api.model_net import IRGraph
    from vexo.api.quantizer import Quantizer
    rng = np.random.default_rng(1)
    for i in range(SAMPLES):
        np.save(os.path.join(tmp, f"s{i}.npy"), rng.standard_normal((1, 3, SIDE, SIDE)).astype(np.float32))
    with open(os.path.join(tmp, "list.txt"), "w") as f:
        f.write("".join(f"s{i}.npy\n" for i in range(SAMPLES)))
    param = {"qtype": "asym", "dtype_w": "int8", "dtype_a": "int8", "qmethod": "layer", "qalgorithm": "normal",
             "qnbins": 1024, "inputs_meta": {"dataset": os.path.join(tmp, "list.txt"), "attrs": {"x": {
                 "idx": 0, "shape": [1, 3, SIDE, SIDE], "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * 3,
                 "std": [1.0] * 3, "dtype": "float32"}}}}
    q = Quantizer(IRGraph(build_model()), param)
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
    """The proposal's layer sessions: model bytes and the feed of each run."""
    import vexo.api.session as sm
    base = sm.Session
    log = []

    class Recording(base):
        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            # The constants as the session took them (fake-quantised ones included).
            m = copy.deepcopy(self.model)
            from onnx import numpy_helper
            for t in m.graph.initializer:
                t.CopyFrom(numpy_helper.from_array(self._consts[t.name], t.name))
            self.entry = [m.SerializeToString(), []]
            log.append(self.entry)

        def run(self, feed, *a, **kw):
            self.entry[1].append({k: np.array(v) for k, v in feed.items()})
            return super().run(feed, *a, **kw)
    sm.Session = Recording
    try:
        result = propose(ir, param, tab)
    finally:
        sm.Session = base
    return log, result


def replay(log, lean=True):
    """With `lean`, the engine settings of the proposal's own sessions (one thread, no graph
    rewrites: each layer session runs a few times on small data); else onnxruntime's defaults."""
    import onnxruntime as ort
    t0 = time.perf_counter()
    for data, feeds in log:
        opts = ort.SessionOptions()
        opts.log_severity_level = 3
        if lean:
            opts.intra_op_num_threads = opts.inter_op_num_threads = 1
            opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
        sess = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
        names = {i.name for i in sess.get_inputs()}
        for feed in feeds:
            sess.run(None, {k: v for k, v in feed.items() if k in names})
    return time.perf_counter() - t0


def main():
    import io
    import logging
    from vexo.api.vexo_log import VEXOLog
    VEXOLog.h_stdout.setStream(io.StringIO())
    logging.getLogger().setLevel(logging.ERROR)
    os.environ["TQDM_DISABLE"] = "1"
    os.environ.pop("GEN_HYBRID_MODEL", None)
    with tempfile.TemporaryDirectory() as tmp:
        ir, param, tab = setup(tmp)
        log, result = record(ir, param, tab)
        n_runs = sum(len(f) for _, f in log)
        best_prop = best_ort = best_default = float("inf")
        for _ in range(ROUNDS):
            t0 = time.perf_counter()
            propose(ir, param, tab)
            best_prop = min(best_prop, time.perf_counter() - t0)
            best_ort = min(best_ort, replay(log))
            best_default = min(best_default, replay(log, lean=False))
        print(f"layers {LAYERS}, samples {SAMPLES}: {len(log)} sessions, {n_runs} runs, {len(result)} tensors raised")
        print(f"proposal: {best_prop:.3f} s; bare onnxruntime, same sessions, runs and engine settings: "
              f"{best_ort:.3f} s; ratio {best_prop / best_ort:.2f} (bound 1.5)")
        print(f"bare onnxruntime with its default settings: {best_default:.3f} s; "
              f"ratio {best_prop / best_default:.2f}")


if __name__ == "__main__":
    main()
