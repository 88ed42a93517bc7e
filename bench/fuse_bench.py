"""The fusion pass's cost against model size: one run of `fuse_ops` (a clean sweep of each of
the three rule sets, none firing) over models of 100, 1,000 and 10,000 nodes, with a rule
table of the real one's size (550 entries anchored on common op types, chains of one to
three ops) whose functions never apply: once installed in the core in place of the rule
sets, once as native entries of the dicts of `vexo.api.fuse_rules`, which the pass reads at
every run. Uses the test-only module `vexo._probe` for the table, so it runs from the
source tree after `make build`.

Then the pass with the real rule sets, where they fire: the chain model (a Transpose every
ten nodes, each pushed down the chain one node per sweep until the Transposes cancel at the
output) at 1,000 to 10,000 nodes, and a transformer encoder written out in PyTorch (random
weights, traced and converted by our importer) of about 1,000 to 10,000 nodes, each in the
pass's default visiting order, which follows a moved node to its new place, and in the order
that resumes the sweep after it (the same graph but for the names of inner tensors; see
`_set_fuse_follow_moved`). Each run takes a fresh graph. A first run is what a build pays:
each is taken in a fresh process (after a pass over a 20-node chain, which pays what any
process pays once), five of them per size by default, and the median is reported beside the
five; the best of two further runs in this process is the pass alone. Sizes whose predicted
time (from the last size, at the growth seen so far) would overrun the time budget are
skipped and said so. Each series ends with the exponent fitted (least squares, log-log) to
the median first runs and to the best runs; the first runs' CPU time (the process's,
steadier than the wall time on a loaded machine) is printed and fitted beside them, and each
series names the load average it started and ended at.

    python bench/fuse_bench.py [--real-only] [--budget SECONDS] [--series chain,encoder]
                               [--orders default,resume] [--first-runs N]
"""
import argparse
import math
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(1, os.path.join(ROOT, "tests", "py"))  # the encoder's layer is the tests' own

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


# The real rule sets fire on these, so each run needs a fresh graph.
REAL_CHAIN_SIZES = (1000, 2000, 5000, 10000)
REAL_REPEATS = 2  # further runs in this process, time budget allowing
FIRST_RUNS = 5  # first runs of each size, each in a fresh process: the median is reported
TRANSFORMER_LAYERS = (25, 50, 100, 200)  # about 50 nodes a layer


def fuse_once(model, tab=None):
    """One `fuse_ops` on a fresh graph of `model`: (seconds, nodes before, the graph, the optimiser)."""
    wall, _, n_in, ir, opt = fuse_once_timed(model, tab)
    return wall, n_in, ir, opt


def fuse_once_timed(model, tab=None):
    """`fuse_once` with the process's CPU time beside the wall time: (wall, cpu, nodes before,
    the graph, the optimiser). On a loaded machine the CPU time is the steadier of the two."""
    from vexo.api import pass_driver
    from vexo.api.model_net import IRGraph

    ir = IRGraph(model, initializer_dat={})
    ir.constant_to_initializer()
    ir.rebuild()
    ir.verbose = True  # no progress bar
    n_in = len(ir.model.graph.node)
    opt = pass_driver.GraphOptimizer(ir, None, None, None)
    t0, c0 = time.perf_counter(), time.process_time()
    opt.fuse_ops({} if tab is None else tab, check_disable=True)
    return time.perf_counter() - t0, time.process_time() - c0, n_in, ir, opt


def transformer_model(layers, tmp_dir):
    """An encoder of `layers` post-norm layers (d 32, 4 heads, GELU MLP), traced and converted."""
    import torch
    from torch_models import EncoderBlock
    from vexo.base.convertor.torch2onnx import pytorch as t2o

    torch.manual_seed(0)
    net = torch.nn.Sequential(*[EncoderBlock(32, 4) for _ in range(layers)]).eval()
    path = os.path.join(tmp_dir, f"enc{layers}.pt")
    shape = (1, 8, 32)
    # The trace's own check reruns the net and compares graphs; the export needs no second run.
    torch.jit.trace(net, torch.rand(*shape), check_trace=False).save(path)
    return t2o.from_pytorch(torch.jit.load(path), [(None, shape)], opset=13)[0]


def first_run_child(path, follow):
    """One first run in this fresh process, after a pass over a tiny chain has paid what any
    process pays once: the pass over the graph at `path` in the given visiting order. Prints
    the wall and CPU seconds and the node counts before and after."""
    import onnx
    from vexo.api.vexo_log import set_log_level_and_file_path

    set_log_level_and_file_path(False, None)
    in_order(follow, lambda: fuse_once(build_model(20)))
    model = onnx.load(path)
    wall, cpu, n_in, ir, _ = in_order(follow, lambda: fuse_once_timed(model))
    print(f"FIRST {wall:.6f} {cpu:.6f} {n_in} {len(ir.model.graph.node)}", flush=True)


def first_runs(model, follow, count, tmp_dir):
    """`count` first runs of `model`, each in a fresh process (what a build pays; a warmed
    process's later runs are faster): rows of (wall, CPU time, nodes before, nodes after)."""
    import subprocess

    import onnx

    path = os.path.join(tmp_dir, "model.onnx")
    onnx.save(model, path)
    rows = []
    for _ in range(count):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--first-run-child", path,
                              "--follow", "1" if follow else "0"], capture_output=True, text=True, check=False)
        line = next((ln for ln in out.stdout.splitlines() if ln.startswith("FIRST ")), None)
        if out.returncode != 0 or line is None:
            raise RuntimeError(f"a first run's process failed ({out.returncode}):\n{out.stderr[-2000:]}")
        wall, cpu, n_in, n_out = line.split()[1:]
        rows.append((float(wall), float(cpu), int(n_in), int(n_out)))
    return rows


def real_runs(label, sizes, make, budget, follow, first_count):
    """Rows of (size, nodes in, nodes out, median first run, best run or None, runs, median
    first run's CPU time). Each first run takes a fresh process; the further runs take fresh
    graphs in this one."""
    print(f"{label} (load average {os.getloadavg()[0]:.1f} at the start)")
    print(f"first runs: the median of {first_count}, each in a fresh process")
    print(f"{'size':>7} | {'nodes':>7} | {'after':>7} | {'first (s)':>9} | {'cpu (s)':>9} | {'best (s)':>9} | runs"
          " | each first run (s)")
    rows, start, growth = [], time.perf_counter(), 2.0
    for size in sizes:
        left = budget - (time.perf_counter() - start)
        if rows:
            prev_size, prev_t = rows[-1][0], rows[-1][3]
            predicted = prev_t * (size / prev_size) ** growth * first_count
            if predicted > left:
                print(f"{size:>7} | skipped: predicted {predicted:.0f} s for its first runs, {left:.0f} s of the"
                      " budget left")
                continue
        model = make(size)
        with tempfile.TemporaryDirectory() as tmp:
            firsts = first_runs(model, follow, first_count, tmp)
        walls = [r[0] for r in firsts]
        first, cpu = statistics.median(walls), statistics.median(r[1] for r in firsts)
        n_in, n_out = firsts[0][2], firsts[0][3]
        times = []
        for _ in range(REAL_REPEATS):
            if first * 1.1 > budget - (time.perf_counter() - start):
                break
            times.append(in_order(follow, lambda: fuse_once(model))[0])
        best = min(times) if times else None
        if rows and rows[-1][3] > 0.05:
            growth = max(1.0, math.log(first / rows[-1][3]) / math.log(size / rows[-1][0]))
        rows.append((size, n_in, n_out, first, best, len(times), cpu))
        best_txt = f"{best:>9.2f}" if best is not None else f"{'-':>9}"
        print(f"{size:>7} | {n_in:>7} | {n_out:>7} | {first:>9.2f} | {cpu:>9.2f} | {best_txt} | {len(times):>4}"
              f" | {', '.join(f'{w:.2f}' for w in walls)}", flush=True)
    for a, b in zip(rows, rows[1:]):
        print(f"growth {a[1]:,} -> {b[1]:,} nodes (first runs): n^{math.log(b[3] / a[3]) / math.log(b[1] / a[1]):.2f}")
    if len(rows) > 1:
        span = f"{rows[0][1]:,} to {rows[-1][1]:,} nodes"
        print(f"fitted exponent, {span}: first runs n^{fitted([(r[1], r[3]) for r in rows]):.2f}"
              f" (CPU time n^{fitted([(r[1], r[6]) for r in rows]):.2f})", end="")
        bests = [(r[1], r[4]) for r in rows if r[4] is not None]
        print(f", best runs n^{fitted(bests):.2f}" if len(bests) == len(rows) else "")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")
    return rows


def cpu_name():
    """The processor's model name as the system reports it."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def fitted(points):
    """The slope of log(time) over log(nodes), least squares."""
    xs, ys = [math.log(n) for n, _ in points], [math.log(t) for _, t in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def in_order(follow, run):
    """`run()` with the pass's visiting order set (True: follow moved nodes); the default after."""
    from vexo.api import pass_driver

    before = pass_driver._set_fuse_follow_moved(follow)
    try:
        return run()
    finally:
        pass_driver._set_fuse_follow_moved(before)


ORDERS = ((True, "default order, following moved nodes"), (False, "resuming after moved nodes"))


def main_real(budget, series=("chain", "encoder"), orders=("default", "resume"), first_count=FIRST_RUNS):
    from vexo.api.vexo_log import set_log_level_and_file_path

    set_log_level_and_file_path(False, None)
    print(f"CPU: {cpu_name()}, {len(os.sched_getaffinity(0))} of {os.cpu_count()} cores for this process")
    print(f"time budget {budget:.0f} s for each series")
    chosen = [(follow, order) for (follow, order), key in zip(ORDERS, ("default", "resume")) if key in orders]
    if "chain" in series:
        for follow, order in chosen:
            real_runs(f"chain model, real rule sets, {order}", REAL_CHAIN_SIZES, build_model, budget, follow,
                      first_count)
    if "encoder" not in series:
        return
    try:
        import torch  # noqa: F401
    except ImportError:
        print("transformer encoder: skipped, PyTorch is not installed")
        return
    with tempfile.TemporaryDirectory() as tmp:
        models = {}

        def encoder(layers):
            if layers not in models:
                models[layers] = transformer_model(layers, tmp)
            return models[layers]

        for follow, order in chosen:
            real_runs(f"transformer encoder (size = layers), real rule sets, {order}", TRANSFORMER_LAYERS, encoder,
                      budget, follow, first_count)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from ort_build import engines_on_cpu_set

    engines_on_cpu_set()  # the folding after the pass runs engine sessions
    ap = argparse.ArgumentParser()
    ap.add_argument("--real-only", action="store_true", help="only the runs with the real rule sets")
    ap.add_argument("--budget", type=float, default=600.0, help="seconds for each model's series of sizes")
    ap.add_argument("--series", default="chain,encoder", help="real-rule models to run: chain, encoder")
    ap.add_argument("--orders", default="default,resume", help="visiting orders to run: default, resume")
    ap.add_argument("--first-runs", type=int, default=FIRST_RUNS,
                    help="first runs of each size, each in a fresh process (the median is reported)")
    ap.add_argument("--first-run-child", metavar="MODEL", help=argparse.SUPPRESS)
    ap.add_argument("--follow", default="1", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.first_run_child:
        first_run_child(a.first_run_child, a.follow == "1")
        sys.exit(0)
    if a.first_runs < 1:
        ap.error("--first-runs must be at least 1")
    if not a.real_only:
        main()
    main_real(a.budget, a.series.split(","), a.orders.split(","), a.first_runs)
