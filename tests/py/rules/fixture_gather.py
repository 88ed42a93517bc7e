"""The fixtures on which the rule tests see a rule fire, gathered from the rule test modules
themselves: their shared `check_rule` is swapped for a recorder while each test body runs
once, so a fixture added to a rule test reaches every tool that reads them (the meaning
sweep, the rule fuzzer) with no further work."""
import copy
import importlib
import inspect
import io
import itertools
import os

import numpy as np
import onnx

import onnx_models
import rule_case

HERE = os.path.dirname(os.path.abspath(__file__))

class _Recorded(Exception):
    pass


class _Recorder:
    def __init__(self):
        self.seen = {}

    def __call__(self, model, keys, after_ops=None, exact=False, feeds=None, same_outputs=True, quant_tab=None,
                 **graph_kw):
        # Only fixtures on which the rule fires and whose outputs the test itself compares; the
        # graph settings (a target, say) go along, a quantisation table does not.
        if after_ops is not None and same_outputs and not quant_tab:
            key = (tuple(keys), model.SerializeToString(), repr(sorted(graph_kw.items())))
            self.seen.setdefault(key, (list(keys), copy.deepcopy(model), copy.deepcopy(graph_kw),
                                       copy.deepcopy(feeds)))
        raise _Recorded  # the rest of the test body checks what the real run gave


def _calls(fn):
    """The argument sets of a test function: its parametrize marks expanded, None when it
    needs a fixture other than `logs`."""
    names = list(inspect.signature(fn).parameters)
    marks = [m for m in getattr(fn, "pytestmark", []) if m.name == "parametrize"]
    axes = []
    given = set()
    for m in marks:
        argnames = m.args[0]
        argnames = [a.strip() for a in argnames.split(",")] if isinstance(argnames, str) else list(argnames)
        values = []
        for v in m.args[1]:
            if type(v).__name__ == "ParameterSet":  # pytest.param: its marks may skip it
                if v.marks:
                    continue
                values.append(tuple(v.values))
            else:
                values.append((v,) if len(argnames) == 1 else tuple(v))
        axes.append([dict(zip(argnames, v)) for v in values])
        given |= set(argnames)
    if any(n not in given and n != "logs" for n in names):
        return None
    out = []
    for combo in itertools.product(*axes):
        kw = {}
        for d in combo:
            kw.update(d)
        if "logs" in names:
            kw["logs"] = []
        out.append(kw)
    return out


def _stop(*args, **kw):
    raise _Recorded


class _RecordingOptimizer:
    """The fusion pass's optimizer as a test body makes it: every other step runs for real (the
    operator correction before a pass on a real model), the fusion pass records the graph it is
    handed, with its keys (all of them: "*") and target, and stops the body."""

    def __init__(self, seen, real, ir, *args, **kw):
        self._seen, self._ir = seen, ir
        self._real = real(ir, *args, **kw)

    def __getattr__(self, name):
        return getattr(self._real, name)

    def fuse_ops(self, quant_tab=None, passes=None, passes_dis=None, **kw):
        if not quant_tab and not passes_dis:
            model = self._ir.model
            graph_kw = {} if self._ir.npu_target == "lite" else {"npu_target": self._ir.npu_target}
            keys = list(passes) if passes else ["*"]
            key = (tuple(keys), model.SerializeToString(), repr(sorted(graph_kw.items())))
            self._seen.setdefault(key, (keys, model, graph_kw, None))
        raise _Recorded


class _RecordingRuleFunction:
    """A rule function of a module that a test body calls directly: records the graph it is
    handed, under the function's own name, and stops the body."""

    def __init__(self, seen, name):
        self._seen, self._name = seen, name

    def __call__(self, ir, *args, **kw):
        model = ir.model
        graph_kw = {} if ir.npu_target == "lite" else {"npu_target": ir.npu_target}
        key = ((self._name,), model.SerializeToString(), repr(sorted(graph_kw.items())))
        self._seen.setdefault(key, ([self._name], model, graph_kw, None))
        raise _Recorded


def _rule_functions():
    """(module, name) of every rule function the rule modules bind as attributes."""
    from vexo.api import fuse_rules
    kind = type(next(iter(fuse_rules.fuse_rules.values()))["proc"])
    out = []
    for name in ("reduce", "conv", "matmul", "swap", "dims", "active", "pointwise", "other", "lstm"):
        mod = importlib.import_module(f"vexo.api.rules.{name}")
        out += [(mod, a) for a in dir(mod) if isinstance(getattr(mod, a), kind)]
    return out


def _rng_states(mods):
    """The random generators the test modules hold, with their states, to be put back: the
    tests draw from them again when pytest runs them."""
    out = [(np.random, np.random.get_state())]
    for mod in mods:
        out += [(g, copy.deepcopy(g.bit_generator.state)) for g in vars(mod).values()
                if isinstance(g, np.random.Generator)]
    return out


def _put_back(states):
    for g, st in states:
        if g is np.random:
            np.random.set_state(st)
        else:
            g.bit_generator.state = st


def gather(with_fuse_calls=False):
    """[(keys, model, graph settings, feeds)] of the fixtures the rule tests check a rule's
    outputs on. With `with_fuse_calls`, also every graph any rule test (the real-model ones
    too) hands the fusion pass, whether or not its rules fire there; keys ["*"] for a pass
    with every rule."""
    from vexo.api import pass_driver
    from vexo.api.vexo_log import VEXOLog
    rec = _Recorder()
    real_optimizer = pass_driver.GraphOptimizer
    functions = _rule_functions() if with_fuse_calls else []
    originals = [getattr(m, n) for m, n in functions]
    old_stream = VEXOLog.h_stdout.setStream(io.StringIO())
    old_check = rule_case.check_rule
    stops = (rule_case.fuse, rule_case.assert_same_outputs, rule_case.run_ort, onnx_models.run_ort)
    try:
        for fname in sorted(os.listdir(HERE)):
            wanted = fname.endswith("_rules.py") or (with_fuse_calls and fname.endswith("_real_model.py"))
            if not (fname.startswith("test_") and wanted):
                continue
            mod = importlib.import_module(fname[:-3])
            if getattr(mod, "check_rule", None) is not old_check and not with_fuse_calls:
                continue
            states = _rng_states([mod, rule_case, onnx_models])
            models = {n: v.SerializeToString() for n, v in vars(mod).items() if isinstance(v, onnx.ModelProto)}
            # The other runs a test body may make are cut short: only its fixtures are wanted.
            heavy = {n: v for n, v in vars(mod).items() if any(v is h for h in stops)
                     and not (with_fuse_calls and v is rule_case.fuse)}
            for n in heavy:
                setattr(mod, n, _stop)
            if with_fuse_calls:
                pass_driver.GraphOptimizer = lambda *a, **k: _RecordingOptimizer(rec.seen, real_optimizer, *a, **k)
                for rmod, fname_ in functions:
                    setattr(rmod, fname_, _RecordingRuleFunction(rec.seen, fname_))
            if getattr(mod, "check_rule", None) is old_check:
                mod.check_rule = rec
            try:
                for name, fn in sorted(vars(mod).items()):
                    if not (name.startswith("test_") and inspect.isfunction(fn)):
                        continue
                    for kw in _calls(fn) or []:
                        try:
                            fn(**copy.deepcopy(kw))  # bodies edit their parameters; pytest runs them again
                        except Exception:  # _Recorded, or a body that needs what the real run gives
                            pass
            finally:
                pass_driver.GraphOptimizer = real_optimizer
                for (rmod, fname_), fn_ in zip(functions, originals):
                    setattr(rmod, fname_, fn_)
                if getattr(mod, "check_rule", None) is rec:
                    mod.check_rule = old_check
                for n, v in heavy.items():
                    setattr(mod, n, v)
                _put_back(states)
                for n, data in models.items():
                    getattr(mod, n).ParseFromString(data)
    finally:
        VEXOLog.h_stdout.setStream(old_stream)
        VEXOLog.n_warn = 0
    return list(rec.seen.values())
