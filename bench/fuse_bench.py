"""The fusion pass's cost against model size: one run of `fuse_ops` (a clean sweep of each of
the three rule sets, none firing) over models of 100, 1,000 and 10,000 nodes, with a rule
table of the real one's size (550 entries anchored on common op types, chains of one to
three ops) whose functions never apply: once installed in the core in place of the rule
sets, once as native entries of the dicts of `vexo.api.fuse_rules`, which the pass reads at
every run. Uses the test-only module `vexo._probe` for the table, so it runs from the
source tree after `make build`.

    python bench/fuse_bench.py
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

# One node shows what a run costs before any node is visited: reading and indexing the sets.
SIZES = (1, 100, 1000, 10000)
N_RULES = 550
# Best of this many runs per size: the shared machine is noisy, small runs need more tries.
REPEATS = {1: 300, 100: 50, 1000: 15, 10000: 5}
# Op types of the model, cycled; each keeps the shape [1, 8, 4, 4].
MODEL_OPS = ["Conv", "Relu", "Add", "Mul", "Sigmoid", "Transpose", "Tanh", "Abs", "Neg", "Sub"]
# Anchors of the table: the model's op types and common ones it lacks.
ANCHORS = MODEL_OPS + ["Reshape", "Concat", "Split", "Slice", "Gather", "MatMul", "Gemm", "Squeeze", "Unsqueeze",
                       "Resize", "Pad", "MaxPool", "AveragePool", "Softmax", "ReduceMean", "Cast", "Clip",
                       "LeakyRelu", "BatchNormalization", "Flatten"]


def build_model(n_nodes):
    rng = np.random.default_rng(0)
    nodes, inits = [], []
    x = "x"
    for i in range(n_nodes):
        op = MODEL_OPS[i % len(MODEL_OPS)]
        out, name = f"t{i}", f"n{i}"
        if op == "Conv":
            inits.append(numpy_helper.from_array(rng.standard_normal((8, 8, 1, 1)).astype(np.float32), f"w{i}"))
            nodes.append(helper.make_node("Conv", [x, f"w{i}"], [out], name=name))
        elif op in ("Add", "Mul", "Sub"):
            inits.append(numpy_helper.from_array(rng.standard_normal((1, 8, 1, 1)).astype(np.float32), f"c{i}"))
            nodes.append(helper.make_node(op, [x, f"c{i}"], [out], name=name))
        elif op == "Transpose":
            nodes.append(helper.make_node(op, [x], [out], name=name, perm=[0, 1, 3, 2]))
        else:
            nodes.append(helper.make_node(op, [x], [out], name=name))
        x = out
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 4, 4])],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, 8, 4, 4])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def rule_table():
    rng = np.random.default_rng(1)
    entries = []
    for k in range(N_RULES):
        length = 1 + int(rng.choice(3, p=[0.4, 0.4, 0.2]))
        ops = [ANCHORS[k % len(ANCHORS)]] + [str(rng.choice(ANCHORS)) for _ in range(length - 1)]
        entries.append(dict(key=f"rule_{k}", ops=ops, proc="none"))
    # The real sets hold about 336, 201 and 12 entries.
    return entries[:336], entries[336:537], entries[537:]


def time_runs(pass_driver, IRGraph):
    rows = []
    for n in SIZES:
        ir = IRGraph(build_model(n), initializer_dat={})
        ir.verbose = True  # no progress bar
        t0 = time.perf_counter()
        ir.rebuild(sort_nodes=True)
        t_rebuild = time.perf_counter() - t0
        opt = pass_driver.GraphOptimizer(ir, None, None, None)
        best = float("inf")
        for _ in range(REPEATS[n]):
            t0 = time.perf_counter()
            opt.fuse_ops()
            best = min(best, time.perf_counter() - t0)
        rows.append((n, best, t_rebuild))
    return rows


def main():
    from vexo import _probe
    from vexo.api import fuse_rules, pass_driver
    from vexo.api.model_net import IRGraph
    from vexo.api.vexo_log import set_log_level_and_file_path

    set_log_level_and_file_path(False, None)
    tables = rule_table()
    results = []
    # The table installed in the core in place of the module's sets.
    _probe.install_test_rules(*tables)
    try:
        results.append(("table installed in the core", time_runs(pass_driver, IRGraph)))
    finally:
        _probe.clear_test_rules()
    # The same entries, each with its native function, in the module's dicts: the sets
    # every user's run reads.
    if hasattr(_probe, "native_rule"):
        sets = (fuse_rules.fuse_rules, fuse_rules.convert_rules, fuse_rules.hardware_rules)
        for table, rules in zip(tables, sets):
            rules.update({e["key"]: {"ops": e["ops"], "proc": _probe.native_rule(e["proc"])} for e in table})
        try:
            results.append(("native entries in vexo.api.fuse_rules", time_runs(pass_driver, IRGraph)))
        finally:
            for table, rules in zip(tables, sets):
                for e in table:
                    del rules[e["key"]]

    for label, rows in results:
        print(label)
        print(f"{'nodes':>7} | {'fuse_ops (ms)':>13} | {'of it, rebuild (ms)':>19} | {'per node (us)':>13}")
        for n, t, r in rows:
            print(f"{n:>7} | {t * 1e3:>13.3f} | {r * 1e3:>19.3f} | {t / n * 1e6:>13.1f}")
        by_n = {n: t for n, t, _ in rows}
        print(f"10,000 nodes / 1,000 nodes: {by_n[10000] / by_n[1000]:.1f}x")


if __name__ == "__main__":
    main()
