"""The pass fuzzer's driver: for each pass, blind draws of the operator chains it reads (the
rule fuzzer's generator), half of them through one of the rule fuzzer's draw axes or the
harness's own (names the pass makes taken beforehand, a share more of nested readers), each
put into the form the pass reads and checked by the pass's oracle; the instances that keep
their meaning once more on two shape sets; failures shrunk and written out; a pass x axis
table of instances tried, valid and failed.

    python3 -m pass_fuzz.run --seed 1 --draws 300 --jobs 4 [--passes channel_trim,fold_constant]

Run from tests/ with the package on the path (`make pass-fuzz` does this). Each pass runs in
a process of its own from a seed of its own: a crash or a hang is that pass's failure, on
the instance it was checking."""
import argparse
import collections
import copy
import dataclasses
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np
import onnx
from onnx import helper

NONE = "no axis"
SETS = "shape_sets"
SEEDED = "seeded_names"
NESTED = "nested_reader"


@dataclasses.dataclass
class PassReport:
    name: str
    draws: int = 0
    invalid: int = 0
    valid: int = 0
    declined: int = 0
    kept: int = 0
    failed: int = 0
    seconds: float = 0.0
    axes: dict = dataclasses.field(default_factory=dict)   # axis -> [tried, valid, failed]
    first: list = dataclasses.field(default_factory=list)  # first failure of each kind
    kinds: dict = dataclasses.field(default_factory=dict)  # failure kind -> count
    declines: dict = dataclasses.field(default_factory=dict)  # why declined (first words) -> count
    sets_reason: str = ""


def _seed_of(seed, name, k=0):
    return (zlib.crc32(name.encode()) * 1000003 + seed * 7919 + k) % (2 ** 32)


def _count(rep, axis, status):
    t = rep.axes.setdefault(axis, [0, 0, 0])
    t[0] += 1
    if status != "invalid":
        t[1] += 1
    if status == "failed":
        t[2] += 1


# ---- the harness's own axes

def _names(model):
    from rule_fuzz import oracle
    return oracle.all_names(model) | {n.name for n in model.graph.node}


def seeded_names(ctx, inst, p):
    """The names the pass makes on this instance, taken before it runs by a node and a tensor
    each (Identities of an input, graph outputs)."""
    from pass_fuzz import check
    from rule_fuzz.oracle import Instance
    if p.kind == "file" or not inst.model.graph.input:
        return None
    ir, _, err = check.run_pass(inst, p)
    if ir is None or err is not None:
        return None
    made = sorted(n for n in _names(ir.model) - _names(inst.model) if n)
    if not made:
        return None
    m = copy.deepcopy(inst.model)
    del m.graph.value_info[:]
    src = ctx.pick(list(m.graph.input))
    picked = made if len(made) <= 4 else list(ctx.rng.choice(made, size=4, replace=False))
    for name in picked:
        m.graph.node.append(helper.make_node("Identity", [src.name], [name], name=name))
        v = copy.deepcopy(src)
        v.name = name
        m.graph.output.append(v)
    return Instance(m, dict(inst.feeds), dict(inst.graph_kw), inst.origin, inst.axes + (SEEDED,))


def nested_reader(ctx, inst, rule, chain):
    """A tensor of the chain also read inside an If branch, a Loop body or a Scan body: the
    rule fuzzer's axis of that name, drawn here for a share of its own besides the draws that
    reach it among the others. Both are counted under the axis's one name."""
    from rule_fuzz import axes
    return axes.nested_reader(ctx, inst, rule, chain)


# The rule fuzzer's draw axes a pass's instance goes through (seeded_names is the harness's
# own: the rule fuzzer's runs the fusion pass to learn the names).
def draw_axes():
    from rule_fuzz import axes
    return tuple(fn.__name__ for fn, _ in axes.AXES if fn.__name__ != "seeded_names")


# ---- one pass

def _scratch_write(path, inst):
    if path:
        with open(path, "wb") as f:
            pickle.dump((inst.model.SerializeToString(), inst.feeds, inst.graph_kw, inst.origin, inst.axes), f)


def shrink(inst, p, out, budget=120, seconds=90.0):
    """The smallest instance reached (the rule fuzzer's candidates: outputs and readers
    dropped, dimensions shortened, ranks lowered, constants rounded) on which the pass still
    fails the same way."""
    from pass_fuzz import check
    from rule_fuzz import shrink as sh
    from rule_fuzz.oracle import Instance
    kind = out.detail.split(":")[0]
    best, tries, improved = inst, 0, True
    t0 = time.time()
    while improved and tries < budget:
        improved = False
        for _, model, feeds, kw in sh._candidates(best):
            tries += 1
            if tries > budget or time.time() - t0 > seconds:
                tries = budget
                break
            if kw.get("dynamic_shapes"):
                names = {i.name for i in model.graph.input}
                kw = dict(kw, dynamic_shapes={n: v for n, v in kw["dynamic_shapes"].items() if n in names})
                if not kw["dynamic_shapes"]:
                    continue
            cand = Instance(model, feeds, kw, best.origin, best.axes)
            try:
                o = check.check(cand, p)
            except Exception:  # noqa: BLE001
                continue
            if o.status == "failed" and o.detail.split(":")[0] == kind:
                best, improved = cand, True
                break
    return best


def fuzz_pass(p, seed, draws, seconds, p_axis=0.5, p_sets=1.0, scratch=None, keep=3, log=None, shrink_s=60.0):
    from pass_fuzz import check
    from rule_fuzz import axes, catalog, opgen, oracle, sources
    rng = np.random.default_rng(_seed_of(seed, p.name))
    set_rng = np.random.default_rng(_seed_of(seed, p.name, 1))
    rule = catalog.Rule(p.name, "pass", "fuse_rules", p.chains, False, True)
    src = sources.blind_source()
    among = draw_axes()
    rep = PassReport(p.name, sets_reason=p.sets)
    seen, failures = set(), []
    t0 = time.time()

    def judged(inst, chain, labels):
        _scratch_write(scratch, inst)
        oracle.take_argument_faults()
        try:
            with np.errstate(all="ignore"):
                out = check.check(inst, p)
        except Exception as e:  # noqa: BLE001 - the harness's own fault, shown as such
            out = oracle.Outcome("invalid", f"harness error {type(e).__name__}: {oracle.first_line(e)}")
        changed = oracle.take_argument_faults()
        if changed and out.status != "invalid":
            out = oracle.Outcome("failed", changed)
        for a in labels:
            _count(rep, a, out.status)
        # The arguments' check runs on every instance, counted like an axis: its failures are
        # the changes it found.
        _count(rep, oracle.ARGUMENTS, out.status if out.status == "invalid" else "failed" if changed else "kept")
        if out.status == "failed":
            rep.failed += 1
            kind = out.detail.split(":")[0][:80]
            rep.kinds[kind] = rep.kinds.get(kind, 0) + 1
            if rep.kinds[kind] <= 1 and len(failures) < keep * 3:
                small = shrink(inst, p, out, seconds=shrink_s)
                again = check.check(small, p)
                failures.append((small, again.detail or out.detail, labels))
                rep.first.append(again.detail or out.detail)
                if log:
                    log(f"  FAIL {p.name} [{'+'.join(labels)}]: {out.detail}")
        elif out.status == "declined":
            why = (out.detail or "no change").split(":")[0][:60]
            rep.declines[why] = rep.declines.get(why, 0) + 1
        return out

    while rep.draws < draws and time.time() - t0 < seconds:
        rep.draws += 1
        chain = p.chains[int(rng.integers(len(p.chains)))]
        inst = src(rule, chain, rng)
        if inst is None:
            rep.invalid += 1
            continue
        r = rng.random()
        ctx = opgen.Ctx(rng, inst.model.opset_import[0].version)
        try:
            with np.errstate(all="ignore"):
                if r < p_axis:
                    inst = axes.apply(inst, rule, chain, rng, p=1.0, among=among)
                elif r < p_axis + 0.08:
                    inst = nested_reader(ctx, inst, rule, chain) or inst
                elif r < p_axis + 0.14:
                    if p.prepare:
                        inst = p.prepare(inst, rng)
                    inst = seeded_names(ctx, inst, p) if inst is not None else None
        except Exception:  # noqa: BLE001 - an axis that does not fit this model
            pass
        if inst is None:
            rep.invalid += 1
            continue
        if p.prepare and SEEDED not in inst.axes:
            try:
                with np.errstate(all="ignore"):
                    inst = p.prepare(inst, rng)
            except Exception:  # noqa: BLE001
                inst = None
            if inst is None:
                rep.invalid += 1
                continue
        if p.kind == "file":
            inst.graph_kw = dict(inst.graph_kw, _edit_seed=int(rng.integers(1 << 30)))
        key = oracle.model_key(inst)
        if key in seen:
            continue
        seen.add(key)
        labels = [a for a in inst.axes if a != "consts_for_inputs"] or [NONE]
        out = judged(inst, chain, labels)
        if out.status == "invalid":
            rep.invalid += 1
            continue
        rep.valid += 1
        if out.status == "declined":
            rep.declined += 1
            continue
        if out.status == "kept":
            rep.kept += 1
        if out.status == "kept" and not p.sets and p_sets and set_rng.random() < p_sets \
                and oracle.OUT_OF_RANGE not in inst.graph_kw:
            sctx = opgen.Ctx(set_rng, inst.model.opset_import[0].version)
            try:
                with np.errstate(all="ignore"):
                    two = axes.shape_sets(sctx, inst, rule, chain)
            except Exception:  # noqa: BLE001
                two = None
            if two is None:
                rep.axes.setdefault(SETS, [0, 0, 0])
                rep.declines["shape_sets: no free axis"] = rep.declines.get("shape_sets: no free axis", 0) + 1
            else:
                judged(two, chain, [SETS])
    rep.seconds = time.time() - t0
    return rep, failures


def write_failures(out_dir, name, failures):
    from rule_fuzz import oracle
    paths = []
    folder = os.path.join(out_dir, name.replace("/", "."))
    os.makedirs(folder, exist_ok=True)
    for k, (inst, detail, labels) in enumerate(failures):
        base = os.path.join(folder, f"case{k}")
        with open(base + ".txt", "w") as f:
            f.write(f"# {name} [{'+'.join(labels)}]: {detail}\n")
            f.write(f"# graph settings: {dict((a, b) for a, b in inst.graph_kw.items() if a != oracle.OUT_OF_RANGE)!r}\n")
            f.write(onnx.printer.to_text(inst.model) + "\n")
            for n, v in inst.feeds.items():
                f.write(f"# feed {n} {np.asarray(v).dtype} {list(np.shape(v))}: {np.asarray(v).reshape(-1)[:64].tolist()}\n")
        with open(base + ".pkl", "wb") as f:
            pickle.dump((inst.model.SerializeToString(), inst.feeds, inst.graph_kw, inst.origin, inst.axes), f)
        paths.append(base + ".txt")
    return paths


# ---- the driver

def _child(args):
    """One pass in this process; its report as JSON on the last line of stdout."""
    import warnings
    warnings.simplefilter("ignore")
    np.seterr(all="ignore")
    import onnxruntime
    onnxruntime.set_default_logger_severity(4)
    from pass_fuzz import passes as ps
    p = ps.PASSES[args.passes]
    work = tempfile.mkdtemp(prefix="pass_fuzz_")
    ps.SCRATCH["dir"] = work
    os.chdir(work)  # folding writes its value files into the working folder
    rep, failures = fuzz_pass(p, args.seed, args.draws, args.seconds, args.axis_share, args.shape_sets,
                              scratch=args.scratch, log=lambda s: print(s, file=sys.stderr, flush=True),
                              shrink_s=args.shrink_seconds)
    out = {"report": dataclasses.asdict(rep), "cases": []}
    if failures and args.out:
        out["cases"] = write_failures(args.out, p.name, failures)
    print(json.dumps(out))
    return 0


def _lost(name, scratch, rc):
    rep = PassReport(name, failed=1)
    rep.first = [f"the worker died (status {rc}) or overran its time on the instance in {scratch}"]
    rep.kinds = {"worker died": 1}
    return rep


def run_all(names, args):
    """Each pass in a process of its own, at most `args.jobs` at a time."""
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join([tests] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    pending, running, reports, cases = list(names), {}, {}, []
    scratch_dir = tempfile.mkdtemp(prefix="pass_fuzz_scratch_")
    while pending or running:
        while pending and len(running) < args.jobs:
            name = pending.pop(0)
            scratch = os.path.join(scratch_dir, name.replace("/", ".") + ".pkl")
            cmd = [sys.executable, "-m", "pass_fuzz.run", "--child", "--passes", name, "--seed", str(args.seed),
                   "--draws", str(args.draws), "--seconds", str(args.seconds), "--axis-share", str(args.axis_share),
                   "--shape-sets", str(args.shape_sets), "--shrink-seconds", str(args.shrink_seconds),
                   "--scratch", scratch, "--out", args.out or ""]
            # Into files, not pipes: a child that writes more than a pipe holds would wait on
            # it until the end.
            out_f, err_f = open(scratch + ".out", "w+"), open(scratch + ".err", "w+")
            proc = subprocess.Popen(cmd, cwd=tests, env=env, stdout=out_f, stderr=err_f, text=True)
            running[name] = (proc, time.time(), scratch, out_f, err_f)
        time.sleep(0.2)
        for name, (proc, since, scratch, out_f, err_f) in list(running.items()):
            late = time.time() - since > args.seconds + 10 * args.shrink_seconds + 300
            if proc.poll() is None and not late:
                continue
            if late:
                proc.kill()
            proc.wait()
            out_f.seek(0)
            err_f.seek(0)
            stdout, stderr = out_f.read(), err_f.read()
            out_f.close()
            err_f.close()
            lines = [ln for ln in stdout.splitlines() if ln.startswith("{")]
            if proc.returncode == 0 and lines:
                got = json.loads(lines[-1])
                reports[name] = PassReport(**got["report"])
                cases += got["cases"]
            else:
                reports[name] = _lost(name, scratch, proc.returncode)
                sys.stderr.write(stderr[-2000:])
            for ln in stderr.splitlines():
                if ln.startswith("  FAIL"):
                    print(ln, flush=True)
            del running[name]
    return [reports[n] for n in names], cases


def table(reports):
    """The pass x axis table: instances tried, valid and failed per axis; the passes where an
    axis never applies say why."""
    from rule_fuzz import axes, oracle
    # The harness's own draws of an axis the rule fuzzer also has (nested_reader) are counted
    # under that one name: listed once.
    order = list(dict.fromkeys([NONE] + list(draw_axes()) + [SEEDED, NESTED, SETS, oracle.ARGUMENTS]))
    lines = ["pass x axis: tried/valid/failed"]
    for r in reports:
        cells = []
        for a in order:
            t = r.axes.get(a)
            if t:
                cells.append(f"{a} {t[0]}/{t[1]}/{t[2]}")
        lines.append(f"  {r.name}: " + ", ".join(cells))
        if r.sets_reason:
            lines.append(f"    shape_sets never applies: {r.sets_reason}")
    del axes
    return lines


def print_report(reports, args):
    w = max(len(r.name) for r in reports)
    print(f"seed {args.seed}, {len(reports)} passes, up to {args.draws} draws or {args.seconds:.0f} s each")
    print(f"{'pass':<{w}} {'draws':>6} {'inval':>6} {'valid':>6} {'declin':>6} {'kept':>6} {'fail':>5} {'sec':>6}  "
          f"first failure")
    for r in reports:
        print(f"{r.name:<{w}} {r.draws:>6} {r.invalid:>6} {r.valid:>6} {r.declined:>6} {r.kept:>6} {r.failed:>5} "
              f"{r.seconds:>6.1f}  {r.first[0] if r.first else ''}")
    tot = collections.Counter()
    for r in reports:
        for k in ("draws", "invalid", "valid", "declined", "kept", "failed"):
            tot[k] += getattr(r, k)
    print("totals: " + ", ".join(f"{k} {v}" for k, v in tot.items()))
    for line in table(reports):
        print(line)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--draws", type=int, default=300, help="draws per pass")
    ap.add_argument("--seconds", type=float, default=600.0, help="time budget per pass")
    ap.add_argument("--passes", default="", help="comma-separated passes (default: all); a prefix ending in / "
                                                  "names a pass's steps")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--axis-share", type=float, default=0.5)
    ap.add_argument("--shape-sets", type=float, default=1.0)
    ap.add_argument("--shrink-seconds", type=float, default=60.0, help="time to shrink each failure")
    ap.add_argument("--report", default="", help="write the report as JSON here")
    ap.add_argument("--out", default="", help="write the shrunk failures here")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--scratch", default="", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        return _child(args)
    from pass_fuzz import passes as ps
    names = list(ps.PASSES)
    if args.passes:
        want = args.passes.split(",")
        names = [n for n in names if n in want or any(w.endswith("/") and n.startswith(w) for w in want)]
    reports, cases = run_all(names, args)
    print_report(reports, args)
    for c in cases:
        print(f"case written: {c}")
    if args.report:
        with open(args.report, "w") as f:
            json.dump([dataclasses.asdict(r) for r in reports], f, indent=1)
    return 1 if any(r.failed for r in reports) else 0


if __name__ == "__main__":
    sys.exit(main())
