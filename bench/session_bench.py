"""Session.run beside a bare onnxruntime session on the same model bytes and inputs: a chain
of 100 standard nodes (25 blocks of Conv, Relu, MatMul and a residual Add) with 3.5 MiB of
weights; for comparison also the same engine fed every constant at each run. The sessions
use the engine's default thread settings and are timed in turns after a warm-up, so that
load from other processes falls on all alike. Reported: the median time of each and the
median of the per-round ratios to the bare run.

    python bench/session_bench.py            # all cores this process may use
    taskset -c 0 python bench/session_bench.py   # one core
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python"))

import numpy as np  # noqa: E402

BLOCKS, CHANNELS, SIDE = 25, 64, 16
WARMUP, ROUNDS = 20, 500


def build_model():
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(0)
    nodes, inits, x = [], [], "x"
    for b in range(BLOCKS):
        p = f"b{b}_"
        inits += [
            numpy_helper.from_array((rng.standard_normal((CHANNELS, CHANNELS, 3, 3)) * 0.05).astype(np.float32), p + "w"),
            numpy_helper.from_array((rng.standard_normal(CHANNELS) * 0.1).astype(np.float32), p + "bias"),
            numpy_helper.from_array((rng.standard_normal((SIDE, SIDE)) * 0.2).astype(np.float32), p + "m"),
        ]
        nodes += [
            helper.make_node("Conv", [x, p + "w", p + "bias"], [p + "c"], name=p + "conv", pads=[1, 1, 1, 1]),
            helper.make_node("Relu", [p + "c"], [p + "r"], name=p + "relu"),
            helper.make_node("MatMul", [p + "r", p + "m"], [p + "mm"], name=p + "mm"),
            helper.make_node("Add", [p + "mm", x], [p + "out"], name=p + "add"),
        ]
        x = p + "out"
    shape = [1, CHANNELS, SIDE, SIDE]
    graph = helper.make_graph(nodes, "bench", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, shape)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def constants_fed(model, feed, opts):
    """The same model with every constant a graph input fed at each run, as the session
    once ran it: the engine can neither fold nor pre-pack the weights."""
    import onnxruntime as ort
    from onnx import helper, numpy_helper
    m = type(model)()
    m.CopyFrom(model)
    consts = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    del m.graph.initializer[:]
    m.graph.input.extend(helper.make_tensor_value_info(n, 1, a.shape) for n, a in consts.items())
    return ort.InferenceSession(m.SerializeToString(), opts, providers=["CPUExecutionProvider"]), {**feed, **consts}


def main():
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    import onnxruntime as ort
    from vexo.api.model_net import IRGraph
    from vexo.api.session import Session
    model = build_model()
    data = model.SerializeToString()
    feed = {"x": np.random.default_rng(1).standard_normal((1, CHANNELS, SIDE, SIDE)).astype(np.float32)}
    opts = ort.SessionOptions()
    opts.log_severity_level = 3
    bare = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
    sess = Session(IRGraph(data))
    np.testing.assert_array_equal(sess.run(feed)[0], bare.run(None, feed)[0])
    fed, fed_feed = constants_fed(model, feed, opts)
    runs = {"bare": lambda: bare.run(None, feed), "Session": lambda: sess.run(feed),
            "fed": lambda: fed.run(None, fed_feed)}
    for _ in range(WARMUP):
        for fn in runs.values():
            fn()
    times = {k: [] for k in runs}
    order = list(runs)
    for r in range(ROUNDS):
        # Each round runs all sessions back to back, in turns reversed: a ratio taken within
        # a round cancels load that drifts from one round to the next.
        for k in (order if r % 2 == 0 else order[::-1]):
            t0 = time.perf_counter()
            runs[k]()
            times[k].append(time.perf_counter() - t0)
    med = {k: float(np.median(v)) for k, v in times.items()}
    ratio = {k: float(np.median(np.array(v) / np.array(times["bare"]))) for k, v in times.items()}
    print(f"model: {len(model.graph.node)} nodes, {len(data) / 2**20:.1f} MiB; usable cores: "
          f"{len(os.sched_getaffinity(0))}; median of {ROUNDS} runs")
    print(f"{'run':<36}{'median ms':>10}{'x bare':>8}")
    for k, label in (("bare", "onnxruntime.InferenceSession.run"), ("Session", "Session.run"),
                     ("fed", "every constant fed per run")):
        print(f"{label:<36}{med[k] * 1e3:>10.3f}{ratio[k]:>8.2f}")
    ok = ratio["Session"] <= 1.10
    print("target (within 10% of bare):", "met" if ok else "NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
