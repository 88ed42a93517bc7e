"""The fuzzer's driver: for each rule, instances from the blind generator and from mutated
fixtures, each checked by the oracle; failures shrunk and written into the rule's table of
cases; a coverage report per key.

    python3 -m rule_fuzz.runner --seed 1 --per-key 50 --jobs 8 [--keys k1,k2] [--module reduce]

Run from tests/ with the package on the path (`make rule-fuzz` does this)."""
import argparse
import collections
import dataclasses
import json
import sys
import time
import zlib

import numpy as np

from rule_fuzz import axes, catalog, opgen, oracle


@dataclasses.dataclass
class KeyReport:
    key: str
    module: str
    generated: int = 0      # valid instances checked
    fired: int = 0          # instances the rule rewrote, distinct
    failures: int = 0
    invalid: int = 0        # draws the validity check refused
    blind: int = 0          # of the fired ones, drawn blind
    reason: str = ""        # why it never fires, where it does not
    first_failures: list = dataclasses.field(default_factory=list)
    seconds: float = 0.0
    axes: dict = dataclasses.field(default_factory=dict)          # axis -> fired instances
    axes_valid: dict = dataclasses.field(default_factory=dict)    # axis -> valid instances checked
    axis_failures: dict = dataclasses.field(default_factory=dict)  # axis -> failed instances
    table: int = 0          # fired instances checked with a calibrated quantisation table too
    # The shape_sets axis, run on fired instances whose one set kept its meaning; its fired,
    # valid and failed ones count under the axis above, these are the rest.
    sets_tried: int = 0       # fired instances given to it
    sets_no_free_axis: int = 0  # of those, with no axis of the graph inputs found free
    sets_invalid: int = 0     # of those, whose two-set instance the validity checks refused
    sets_declined: int = 0    # of those, where the rule fired on one set and declined on two
    sets_reason: str = ""     # why the axis never ran, where it did not


def _seed_of(seed, key, k=0):
    return (zlib.crc32(key.encode()) * 1000003 + seed * 7919 + k) % (2 ** 32)


SETS = "shape_sets"


def fuzz_rule(rule, seed, per_key, budget_s, sources, keep_failures=3, shrink_budget=150, log=None, max_draws=None,
              p_axis=0.5, p_sets=1.0, among=None):
    """Instances of `rule` until `per_key` distinct firings, the time budget or `max_draws`
    draws (which makes a run the same on every machine); the report and the shrunk failures.
    A share `p_axis` of the draws go through one of the draw axes named `among` (default
    all); a share `p_sets` of the fired instances that keep their meaning run once more on
    two shape sets (axes.shape_sets)."""
    from rule_fuzz import shrink
    rng = np.random.default_rng(_seed_of(seed, rule.key))
    # Its own stream: the draws stay those of a run without the axis.
    set_rng = np.random.default_rng(_seed_of(seed, rule.key, 1))
    rep = KeyReport(rule.key, rule.module)
    seen = set()
    failures = []
    fail_kinds = collections.Counter()
    t0 = time.time()
    draws = 0

    def checked(inst, chain):
        """The oracle's outcome, failed where the calls under test changed an argument; the
        check counts like an axis on every valid instance."""
        oracle.take_argument_faults()
        out = oracle.check(inst, rule, chain)
        changed = oracle.take_argument_faults()
        if out.status == "invalid":
            return out
        a = oracle.ARGUMENTS
        rep.axes_valid[a] = rep.axes_valid.get(a, 0) + 1
        if changed:
            out = oracle.Outcome("failed", changed)
        if out.status != "declined":
            rep.axes[a] = rep.axes.get(a, 0) + 1
        if changed:
            rep.axis_failures[a] = rep.axis_failures.get(a, 0) + 1
        return out

    def failed(inst, chain, out):
        rep.failures += 1
        kind = out.detail.split(":")[0][:60]
        fail_kinds[kind] += 1
        if fail_kinds[kind] <= keep_failures and len(failures) < 3 * keep_failures:
            small = shrink.shrink(inst, rule, chain, out, budget=shrink_budget)
            failures.append((chain, small, oracle.check(small, rule, chain).detail or out.detail))
            if log:
                log(f"  FAIL {rule.key} [{'+'.join((inst.origin,) + inst.axes)}]: {out.detail}")

    def on_two_sets(inst, chain):
        rep.sets_tried += 1
        ctx = opgen.Ctx(set_rng, inst.model.opset_import[0].version)
        try:
            with np.errstate(all="ignore"):
                two = axes.shape_sets(ctx, inst, rule, chain)
        except Exception as e:  # noqa: BLE001 - the axis's own fault, shown in the report
            from rule_fuzz.sources import GENERATOR_ERRORS
            msg = f"shape_sets {type(e).__name__}: {e}"[:200]
            GENERATOR_ERRORS[msg] = GENERATOR_ERRORS.get(msg, 0) + 1
            two = None
        if two is None:
            rep.sets_no_free_axis += 1
            return
        out = checked(two, chain)
        if out.status == "invalid":
            rep.sets_invalid += 1
            return
        rep.axes_valid[SETS] = rep.axes_valid.get(SETS, 0) + 1
        if out.status == "declined":
            rep.sets_declined += 1
            return
        rep.axes[SETS] = rep.axes.get(SETS, 0) + 1
        if out.status == "failed":
            rep.axis_failures[SETS] = rep.axis_failures.get(SETS, 0) + 1
            failed(two, chain, out)
    while rep.fired < per_key and time.time() - t0 < budget_s and (max_draws is None or draws < max_draws):
        draws += 1
        chain = rule.chains[int(rng.integers(len(rule.chains)))]
        inst = None
        for src in sources:
            inst = src(rule, chain, rng)
            if inst is not None:
                break
        inst = axes.apply(inst, rule, chain, rng, p=p_axis, among=among)
        if inst is None:
            rep.invalid += 1
            continue
        key = oracle.model_key(inst)
        if key in seen:
            continue
        seen.add(key)
        out = checked(inst, chain)
        if out.status == "invalid":
            rep.invalid += 1
            continue
        rep.generated += 1
        for a in axes.counted(inst):
            rep.axes_valid[a] = rep.axes_valid.get(a, 0) + 1
        if out.status == "declined":
            continue
        rep.fired += 1
        if inst.origin == "blind":
            rep.blind += 1
        rep.table += out.table
        for a in axes.counted(inst):
            rep.axes[a] = rep.axes.get(a, 0) + 1
            if out.status == "failed":
                rep.axis_failures[a] = rep.axis_failures.get(a, 0) + 1
        if out.status == "failed":
            failed(inst, chain, out)
        elif p_sets and set_rng.random() < p_sets and oracle.OUT_OF_RANGE not in inst.graph_kw:
            on_two_sets(inst, chain)
    rep.seconds = time.time() - t0
    if rep.fired < per_key and rule.key in catalog.NEVER:
        rep.reason = f"cannot fire: {catalog.NEVER[rule.key]}"
    rep.sets_reason = sets_reason(rep)
    from rule_fuzz.sources import GENERATOR_ERRORS
    if GENERATOR_ERRORS:
        rep.reason = "generator errors: " + "; ".join(f"{n}x {m}" for m, n in GENERATOR_ERRORS.items())
        GENERATOR_ERRORS.clear()
    rep.first_failures = [d for _, _, d in failures]
    return rep, failures


def sets_reason(rep):
    """Why the shape_sets axis never fired on a key, or ""."""
    if rep.axes.get(SETS):
        return ""
    if not rep.fired:
        return "the rule never fired on one set"
    if not rep.sets_tried:
        return "no fired instance kept its meaning on one set" if rep.failures else "not run"
    parts = [f"{n} {what}" for n, what in ((rep.sets_no_free_axis, "with no free axis"),
                                          (rep.sets_invalid, "invalid on two sets"),
                                          (rep.sets_declined, "declined on two sets")) if n]
    if rep.sets_no_free_axis == rep.sets_tried:
        return "no free axis on any draw"
    return f"of {rep.sets_tried} tried: " + ", ".join(parts)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--per-key", type=int, default=50, help="distinct firings wanted per key")
    p.add_argument("--seconds", type=float, default=60.0, help="time budget per key")
    p.add_argument("--draws", type=int, default=None,
                   help="at most this many draws per key, which makes a run the same on every machine")
    p.add_argument("--keys", default="", help="comma-separated keys (default: all)")
    p.add_argument("--module", default="", help="only the keys of these rule modules (comma-separated)")
    p.add_argument("--jobs", type=int, default=1)
    p.add_argument("--report", default="", help="write the report as JSON here")
    p.add_argument("--write-cases", action="store_true", help="write shrunk failures into the case tables")
    p.add_argument("--cases-dir", default="", help="write the case tables here instead (for triage)")
    p.add_argument("--no-fixtures", action="store_true", help="blind draws only")
    p.add_argument("--no-quant-table", action="store_true",
                   help="skip the second run of each fired instance with a calibrated quantisation table")
    p.add_argument("--axis-share", type=float, default=0.5,
                   help="the share of instances that go through one of the draw axes of axes.py")
    p.add_argument("--axes", default="", help="draw only from these axes of axes.py (comma-separated; default all)")
    p.add_argument("--shape-sets", type=float, default=1.0,
                   help="the share of fired instances that run once more on two shape sets (0: none)")
    p.add_argument("--ex-kinds", type=int, default=None,
                   help="instances per element type of each of the toolkit's operators (default: 50 on a full run)")
    args = p.parse_args(argv)
    from rule_fuzz import pool
    reports, failures = pool.run(args)
    print_report(reports, args)
    ex_failed = 0
    per_kind = args.ex_kinds if args.ex_kinds is not None else (0 if args.keys or args.module else 50)
    if per_kind:
        from rule_fuzz import ex_kinds
        ex_report = ex_kinds.check_all(args.seed, per_kind)
        print()
        print(ex_kinds.format_report(ex_report))
        ex_failed = ex_kinds.totals(ex_report)[1]
    if args.report:
        with open(args.report, "w") as f:
            json.dump([dataclasses.asdict(r) for r in reports], f, indent=1)
    if (args.write_cases or args.cases_dir) and failures:
        from rule_fuzz import cases
        if args.cases_dir:
            cases.CASES = args.cases_dir
        for rule_key, module, chain, inst, detail in failures:
            path = cases.add(module, rule_key, chain, inst, detail)
            print(f"case written: {path}")
    return 1 if ex_failed or any(r.failures for r in reports) else 0


def print_report(reports, args):
    w = max((len(r.key) for r in reports), default=10)
    print(f"seed {args.seed}, {len(reports)} rules")
    print(f"{'key':<{w}}  {'module':<9} {'valid':>6} {'fired':>6} {'blind':>6} {'fail':>5} {'sec':>6}  reason / first failure")
    for r in reports:
        note = r.first_failures[0] if r.first_failures else r.reason
        print(f"{r.key:<{w}}  {r.module:<9} {r.generated:>6} {r.fired:>6} {r.blind:>6} {r.failures:>5} {r.seconds:>6.1f}  {note}")
    tot = collections.Counter()
    for r in reports:
        tot["valid"] += r.generated
        tot["fired"] += r.fired
        tot["failures"] += r.failures
        tot["keys firing"] += r.fired > 0
        tot[f"keys at {args.per_key}"] += r.fired >= args.per_key
        tot["keys failing"] += r.failures > 0
    tot["fired with a calibrated table"] = sum(r.table for r in reports)
    print("totals: " + ", ".join(f"{k} {v}" for k, v in tot.items()))
    print_axes(reports)
    print_sets(reports)


def axis_totals(reports):
    """Axis -> [valid instances, fired instances, keys where it fired, failed instances, keys failing]."""
    out = {}
    for r in reports:
        for a in set(r.axes_valid) | set(r.axes):
            t = out.setdefault(a, [0, 0, 0, 0, 0])
            n, nb = r.axes.get(a, 0), r.axis_failures.get(a, 0)
            t[0] += r.axes_valid.get(a, 0)
            t[1] += n
            t[2] += n > 0
            t[3] += nb
            t[4] += nb > 0
    return out


def print_axes(reports):
    tot = axis_totals(reports)
    order = list(axes.NAMES) + sorted(a for a in tot if a not in axes.NAMES)
    print(f"per axis:{'':>10} {'valid':>7} {'fired':>7} {'keys':>5} {'fail':>5} {'keys':>5}  (keys: where it fired, where it failed)")
    for a in order:
        v, f, k, bad, kbad = tot.get(a, (0, 0, 0, 0, 0))
        print(f"  {a:<18} {v:>7} {f:>7} {k:>5} {bad:>5} {kbad:>5}")


def print_sets(reports):
    """The shape_sets axis per key: of the fired instances given to it, those with no free
    axis, invalid on two sets, valid, declined on two sets, fired and failed on two sets."""
    rows = [r for r in reports if r.sets_tried or r.fired]
    if not rows:
        return
    w = max(len(r.key) for r in rows)
    print("shape_sets per key:")
    print(f"  {'key':<{w}} {'tried':>6} {'nofree':>6} {'inval':>6} {'valid':>6} {'declin':>6} {'fired':>6} {'fail':>5}"
          f"  reason / first failure on two sets")
    tot = collections.Counter()
    for r in rows:
        v, f, bad = r.axes_valid.get(SETS, 0), r.axes.get(SETS, 0), r.axis_failures.get(SETS, 0)
        first = next((d for d in r.first_failures if "shape set" in d), "")
        print(f"  {r.key:<{w}} {r.sets_tried:>6} {r.sets_no_free_axis:>6} {r.sets_invalid:>6} {v:>6} "
              f"{r.sets_declined:>6} {f:>6} {bad:>5}  {first or r.sets_reason}")
        for k, n in (("tried", r.sets_tried), ("no free axis", r.sets_no_free_axis), ("invalid", r.sets_invalid),
                     ("valid", v), ("declined", r.sets_declined), ("fired", f), ("failed", bad),
                     ("keys fired", f > 0), ("keys failing", bad > 0),
                     ("keys with no free axis", r.sets_reason == "no free axis on any draw")):
            tot[k] += n
    print("shape_sets totals: " + ", ".join(f"{k} {v}" for k, v in tot.items()))


if __name__ == "__main__":
    sys.exit(main())
