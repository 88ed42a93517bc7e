"""Rules fuzzed side by side, one worker process per job, each rule in one worker from a
seed of its own, so that a run's outcome does not depend on the number of jobs.

A worker that dies (a crash in native code) or overruns its rule's time by far is replaced;
the instance it was checking, which it writes down before each check, becomes that rule's
failure, so that a crash or a hang is reported like any other fault."""
import multiprocessing as mp
import os
import pickle
import sys
import tempfile
import time
from multiprocessing.connection import wait

_STATE = {}
GRACE_S = 120.0  # beyond a rule's budget: one instance's shrinking or a slow check


def _init(no_fixtures, scratch, settings):
    # Each worker is one more process on the machine's cores: no thread pools of its own.
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[name] = "1"
    import warnings

    import numpy as np
    np.seterr(all="ignore")
    warnings.simplefilter("ignore")
    import onnxruntime
    onnxruntime.set_default_logger_severity(4)  # the engine's refusals are the oracle's to report
    from rule_fuzz import catalog, oracle, sources
    _STATE["rules"] = {r.key: r for r in catalog.rules()}
    _STATE["sources"] = sources.make(no_fixtures)
    _STATE["p_axis"] = settings.get("p_axis", 0.5)
    _STATE["p_sets"] = settings.get("p_sets", 1.0)
    _STATE["draws"] = settings.get("draws")
    _STATE["among"] = settings.get("among")
    oracle.QUANT_TABLE = settings.get("quant_table", True)
    oracle.set_scratch(scratch)


def _one(task):
    key, seed, per_key, seconds = task
    from rule_fuzz import runner
    rule = _STATE["rules"][key]
    try:
        rep, fails = runner.fuzz_rule(rule, seed, per_key, seconds, _STATE["sources"], p_axis=_STATE["p_axis"],
                                     p_sets=_STATE["p_sets"], max_draws=_STATE["draws"], among=_STATE["among"])
    except Exception as e:  # noqa: BLE001 - a fault of the fuzzer itself, reported per key
        rep = runner.KeyReport(key, rule.module, reason=f"fuzzer error {type(e).__name__}: {e}"[:300])
        fails = []
    out = [(key, rule.module, chain, pack(inst), d) for chain, inst, d in fails]
    return rep, out


def pack(inst):
    return inst.model.SerializeToString(), inst.feeds, inst.graph_kw, inst.origin


def unpack(packed):
    import onnx

    from rule_fuzz import oracle
    data, feeds, kw, origin = packed
    model = onnx.ModelProto()
    model.ParseFromString(data)
    return oracle.Instance(model, feeds, kw, origin)


def _worker(conn, no_fixtures, scratch, settings):
    _init(no_fixtures, scratch, settings)
    conn.send(("ready", None))
    while True:
        task = conn.recv()
        if task is None:
            return
        conn.send(("done", _one(task)))


class _Worker:
    def __init__(self, ctx, no_fixtures, k, scratch_dir, settings):
        self.scratch = os.path.join(scratch_dir, f"worker{k}.pkl")
        self.conn, child = ctx.Pipe()
        self.proc = ctx.Process(target=_worker, args=(child, no_fixtures, self.scratch, settings), daemon=True)
        self.proc.start()
        child.close()
        self.task = None
        self.since = time.time()
        self.ready = False

    def give(self, task):
        self.task = task
        self.since = time.time()
        for path in (self.scratch, self.scratch + ".stage"):
            if os.path.exists(path):
                os.unlink(path)
        self.conn.send(task)

    def stop(self):
        try:
            self.conn.send(None)
        except OSError:
            pass
        self.proc.join(5)
        if self.proc.is_alive():
            self.proc.kill()


def _lost(task, scratch, what):
    """The report of a rule whose worker died or hung on an instance."""
    from rule_fuzz import runner
    key = task[0]
    from rule_fuzz import catalog
    rule = {r.key: r for r in catalog.rules()}[key]
    rep = runner.KeyReport(key, rule.module, failures=1, fired=0)
    fails = []
    try:
        with open(scratch + ".stage") as f:
            stage = f.read().strip()
    except OSError:
        stage = ""
    if stage:
        what += f" in {stage}"
    try:
        with open(scratch, "rb") as f:
            chain, packed = pickle.load(f)
        rep.first_failures = [what]
        fails = [(key, rule.module, chain, packed, what)]
        from rule_fuzz import oracle
        if oracle.OUT_OF_RANGE in packed[2]:  # the axis that made it, which the report counts
            rep.axes = {"out_of_range": 1}
            rep.axis_failures = {"out_of_range": 1}
    except (OSError, EOFError, pickle.UnpicklingError):
        rep.first_failures = [what + " (the instance was not written down)"]
    return rep, fails


def _axes_named(text):
    if not text:
        return None
    from rule_fuzz import axes
    names = tuple(text.split(","))
    unknown = set(names) - {fn.__name__ for fn, _ in axes.AXES}
    if unknown:
        raise SystemExit(f"unknown axes: {sorted(unknown)}")
    return names


def run(args):
    from rule_fuzz import catalog
    rules = catalog.rules()
    if args.keys:
        wanted = set(args.keys.split(","))
        rules = [r for r in rules if r.key in wanted]
        missing = wanted - {r.key for r in rules}
        if missing:
            raise SystemExit(f"unknown keys: {sorted(missing)}")
    if args.module:
        mods = set(args.module.split(","))
        rules = [r for r in rules if r.module in mods]
    tasks = [(r.key, args.seed, args.per_key, args.seconds) for r in rules]
    t0 = time.time()
    results = []
    scratch_dir = tempfile.mkdtemp(prefix="rule_fuzz_")
    ctx = mp.get_context("spawn")
    settings = {"p_axis": getattr(args, "axis_share", 0.5), "quant_table": not getattr(args, "no_quant_table", False),
                "p_sets": getattr(args, "shape_sets", 1.0), "draws": getattr(args, "draws", None),
                "among": _axes_named(getattr(args, "axes", ""))}
    workers = [_Worker(ctx, args.no_fixtures, k, scratch_dir, settings) for k in range(max(1, min(args.jobs, len(tasks))))]
    todo = list(reversed(tasks))
    try:
        while todo or any(w.task for w in workers):
            for w in workers:
                if w.ready and w.task is None and todo:
                    w.give(todo.pop())
            ready = wait([w.conn for w in workers] + [w.proc.sentinel for w in workers], timeout=5.0)
            for k, w in enumerate(workers):
                dead = w.proc.sentinel in ready and not w.conn.poll()
                hung = w.task is not None and time.time() - w.since > w.task[3] + GRACE_S
                if w.conn in ready and w.conn.poll():
                    try:
                        kind, res = w.conn.recv()
                    except EOFError:
                        dead = True
                    else:
                        if kind == "ready":
                            w.ready = True
                        else:
                            results.append(res)
                            _progress(len(results), len(tasks), res[0], t0)
                            w.task = None
                        continue
                if dead or hung:
                    if w.task is not None:
                        code = w.proc.exitcode
                        what = (f"the check hung (over {w.task[3] + GRACE_S:.0f} s)" if hung else
                                f"the process died (exit code {code})")
                        res = _lost(w.task, w.scratch, what)
                        results.append(res)
                        _progress(len(results), len(tasks), res[0], t0)
                    w.proc.kill()
                    workers[k] = _Worker(ctx, args.no_fixtures, k, scratch_dir, settings)
    finally:
        for w in workers:
            w.stop()
    order = {r.key: k for k, r in enumerate(rules)}
    results.sort(key=lambda x: order[x[0].key])
    reports = [r for r, _ in results]
    failures = [(key, module, chain, unpack(packed), detail)
                for _, fails in results for key, module, chain, packed, detail in fails]
    print(f"{len(tasks)} rules in {time.time() - t0:.0f} s", file=sys.stderr)
    return reports, failures


def _progress(done, total, rep, t0):
    # Every key that failed is shown as it ends: a long run's report comes only at its end.
    if sys.stderr.isatty() or done % 25 == 0 or done == total or rep.failures:
        print(f"[{done}/{total} {time.time() - t0:.0f}s] {rep.key}: fired {rep.fired}, failed {rep.failures}",
              file=sys.stderr)
