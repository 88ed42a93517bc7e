"""The accuracy stage of the automatic hybrid adjustment on a 50-layer CNN (25 Conv-Relu
blocks, 8 channels, 16 x 16) on one sample, beside bare onnxruntime building one session per
layer and running it once on the same sample. Reported: the ratio of each of five passes and
their median, with the CPUs and the load average (the machine may be shared).

    python bench/mix_search_bench.py
"""
import io
import logging
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import numpy as np  # noqa: E402

import mmse_bench  # noqa: E402
from ort_build import bare_session  # noqa: E402

mmse_bench.LAYERS, mmse_bench.SAMPLES = 25, 1  # 50 nodes, the stage's one sample
ROUNDS = 5


def bare_layers(ir, sample, lean=False):
    """One onnxruntime session per layer, built and run once, fed by the float outputs;
    `lean`: with the options the toolkit's layer sessions use (one thread, no rewrites)."""
    layers = [m.SerializeToString() for m in ir.create_ir_layers(log=False)[0]]
    t0 = time.perf_counter()
    env = {"x": sample}
    for data in layers:
        sess = bare_session(data, lean)
        names = [i.name for i in sess.get_inputs()]
        outs = sess.run(None, {n: env[n] for n in names})
        env.update(zip([o.name for o in sess.get_outputs()], outs))
    return time.perf_counter() - t0


def main():
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    from vexo.api.mix_search import Mix_Search
    from vexo.api.vexo_log import VEXOLog
    VEXOLog.h_stdout.setStream(io.StringIO())
    logging.getLogger().setLevel(logging.ERROR)
    os.environ["TQDM_DISABLE"] = "1"
    with tempfile.TemporaryDirectory() as tmp:
        ir, param, tab = mmse_bench.setup(tmp)
        sample = np.load(os.path.join(tmp, "s0.npy"))
        passes = []
        for _ in range(ROUNDS):
            obj = Mix_Search(ir, param, True, tab)
            t0 = time.perf_counter()
            obj._adjust_accuracy()
            t_stage = time.perf_counter() - t0
            passes.append((t_stage, bare_layers(ir, sample), bare_layers(ir, sample, lean=True)))
        n = len(ir.model.graph.node)
        print(f"layers {n}; cores {sorted(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.1f}")
        for t_stage, t_ort, t_lean in passes:
            print(f"accuracy stage {t_stage:.3f} s; bare onnxruntime, one session per layer: {t_ort:.3f} s, "
                  f"ratio {t_stage / t_ort:.2f}; the same with one thread and no rewrites: {t_lean:.3f} s, "
                  f"ratio {t_stage / t_lean:.2f}")
        median = [float(np.median([p[0] / p[k] for p in passes])) for k in (1, 2)]
        print(f"median ratio {median[0]:.2f} (bound 4); with one thread and no rewrites {median[1]:.2f}")


if __name__ == "__main__":
    main()
