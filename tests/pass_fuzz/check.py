"""The oracle of each pass: the instance before and after, held to what the pass must keep
(passes.py names the kind). Built from the rule fuzzer's oracle: the validity checks, the
runs, the comparison with its tolerances and its allowances, the graph's contract with its
callers, the per-set models of a graph of several shape sets."""
import os
import random
import shutil

import numpy as np
import onnx

from pass_fuzz import passes as ps
from rule_fuzz import oracle
from rule_fuzz.oracle import Instance, Outcome

# Graph keywords of the harness's own, which the graph is not given.
PRIVATE = ("_mean_std", "_edit_seed", "opt_level", "quant_tab", oracle.OUT_OF_RANGE)


class _Key:
    """What the rule oracle's judge reads of a rule: its key (no inexact bound is listed
    under a pass's name)."""

    def __init__(self, name):
        self.key = "pass:" + name


def graph_of(inst, first_set=False):
    from vexo.api.model_net import IRGraph
    kw = {k: v for k, v in inst.graph_kw.items() if k not in PRIVATE}
    model = inst.model
    if first_set and kw.get("dynamic_shapes"):
        model = oracle._first_set_inputs(model, kw["dynamic_shapes"])
    ir = IRGraph(model, **kw)
    if "opt_level" in inst.graph_kw:
        ir.opt_level = inst.graph_kw["opt_level"]
    return ir


def run_pass(inst, p, first_set=False):
    """(graph after the pass, the pass's state, the exception it raised or None); None for
    the graph where the graph itself refuses the model (no pass's fault)."""
    ps.quiet()
    args = {"model": inst.model, "feeds": inst.feeds, "graph keywords": inst.graph_kw}
    before = {k: oracle.snapshot(v) for k, v in args.items()}
    try:
        ir = graph_of(inst, first_set)
    except Exception:  # noqa: BLE001 - the load is not the pass under test
        return None, {}, None
    state = {}
    try:
        with np.errstate(all="ignore"):
            p.run(ir, inst, state)
    except Exception as e:  # noqa: BLE001
        return ir, state, e
    finally:
        oracle.note_changed(f"the pass {p.name}", args, before)
    return ir, state, None


def _scalars(model):
    """The tensors of `model` that are scalars (declared or inferred)."""
    try:
        m = onnx.shape_inference.infer_shapes(model)
    except Exception:  # noqa: BLE001
        m = model
    g = m.graph
    return {v.name for v in list(g.input) + list(g.output) + list(g.value_info)
            if v.type.tensor_type.HasField("shape") and not v.type.tensor_type.shape.dim}


SCALAR_AS_ONE = "of rank 1 for 0"
SCALAR_DECLARED = "Inferred shape and existing shape differ in rank: (0) vs (1)"


def _judge(p, inst, rule, after, ref, tol_scale=1.0, need_valid=True):
    """The rule oracle's judge. The correction pass gives every scalar tensor the shape [1] on
    purpose (graph inputs and outputs too, and a node that still computes a scalar declared
    so): for it the scalars are fed, compared and declared as [1]."""
    if not p.scalar_inputs:
        return oracle.judge(inst, rule, after, ref, tol_scale, need_valid)
    shapes = {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim]
              for v in list(after.graph.input) + list(after.graph.output)}
    one = lambda name, v: np.reshape(v, [1]) if np.ndim(v) == 0 and shapes.get(name) == [1] else v
    feeds = {k: one(k, v) for k, v in inst.feeds.items()}
    real_io, real_valid, real_compare = oracle.io_faults, oracle.check_valid, oracle.compare

    def io(before, a):
        what = real_io(before, a)
        return None if what and what.endswith(SCALAR_AS_ONE) else what

    def valid(model, reference=False, **kw):
        what = real_valid(model, reference, **kw)
        return None if what and SCALAR_DECLARED in what else what
    def compare(want, got, *args, **kw):
        got = [np.reshape(g, np.shape(w)) if np.size(g) == np.size(w) == 1 and {np.ndim(g), np.ndim(w)} == {0, 1}
               else g for w, g in zip(want, got)] + list(got[len(want):])
        return real_compare(want, got, *args, **kw)
    oracle.io_faults, oracle.check_valid, oracle.compare = io, valid, compare
    try:
        return oracle.judge(Instance(inst.model, feeds, inst.graph_kw, inst.origin, inst.axes), rule, after, ref,
                            tol_scale, need_valid)
    finally:
        oracle.io_faults, oracle.check_valid, oracle.compare = real_io, real_valid, real_compare


def _constant_outputs(inst, after, ref):
    """Folding takes the outputs it finds constant out of the graph and writes each value to
    "<name>.npy" in the working folder: (the instance and reference restricted to the
    outputs left, or None where that is all; a fault, or None)."""
    names = [o.name for o in inst.model.graph.output]
    left = [o.name for o in after.graph.output]
    if left == names or any(n not in names for n in left):
        return (inst, ref), None
    for n, v in zip(names, ref):
        if n in left:
            continue
        path = os.path.join(ps.SCRATCH["dir"] or ".", "".join("_" if c in "/.:;" else c for c in n) + ".npy")
        if not os.path.exists(path):
            return None, f"output {n} taken out of the graph with no file of its value"
        what = oracle.compare([np.asarray(v)], [np.load(path)])
        if what:
            return None, f"the file of output {n}, constant, holds another value: {what}"
    if not left:
        return None, None
    m = onnx.ModelProto()
    m.CopyFrom(inst.model)
    keep = [o for o in m.graph.output if o.name in left]
    del m.graph.output[:]
    m.graph.output.extend(keep)
    return (Instance(m, inst.feeds, inst.graph_kw, inst.origin, inst.axes),
            [v for n, v in zip(names, ref) if n in left]), None


def reference_model(inst, p):
    if p.name.startswith("qdq"):
        return ps.strip_qdq(inst.model)
    if p.name.startswith("correct_ops/") and inst.graph_kw.get("opt_level", 3) >= 3:
        return ps.explicit_clip_bounds(ps.clamped_infinities(inst.model))
    if p.name.startswith("correct_ops/"):
        return ps.explicit_clip_bounds(inst.model)
    return inst.model


def _raised(inst, p, e, where=""):
    msg = oracle.first_line(e)
    if any(msg.startswith(r) or r in msg for r in p.refusals) and oracle.clean_refusal(e):
        return Outcome("declined", f"the documented refusal: {msg}")
    return Outcome("failed", f"{p.name} raised {type(e).__name__}{where}: {msg}")


# The passes that end with constant folding, which takes constant outputs out of the graph.
FOLDING = ("fold_constant", "zero_mask_step")


def _clear_npy():
    folder = ps.SCRATCH["dir"]
    if folder:
        for f in os.listdir(folder):
            if f.endswith(".npy"):
                os.unlink(os.path.join(folder, f))


def check(inst, p, rng=None):
    """The outcome of pass `p` on `inst`: "invalid", "declined" (no change, or a refusal the
    pass documents), "kept" or "failed"."""
    if p.kind == "file":
        return check_edit(inst, p)
    if inst.graph_kw.get("dynamic_shapes"):
        return check_sets(inst, p)
    if inst.graph_kw.get(oracle.OUT_OF_RANGE):
        return check_out_of_range(inst, p)
    why = oracle.check_valid(inst.model, reference=True, one_way_slopes=True)
    if why:
        return Outcome("invalid", why)
    ref_model = reference_model(inst, p)
    try:
        ref = oracle.run(ref_model, inst.feeds, inst.graph_kw)
    except Exception as e:  # noqa: BLE001
        return Outcome("invalid", f"reference run: {oracle.first_line(e)}")
    _clear_npy()
    ir, state, err = run_pass(inst, p)
    if ir is None:
        return Outcome("invalid", "the graph refuses the model")
    if err is not None:
        return _raised(inst, p, err)
    if state.get("declined"):
        return Outcome("declined", state["declined"])
    after = ir.model
    changed = oracle.changed(inst.model, after)
    if p.kind != "table" and not changed and len(after.graph.output) == len(inst.model.graph.output):
        return Outcome("declined")
    judged = inst
    if p.name in FOLDING:
        kept, what = _constant_outputs(inst, after, ref)
        if what:
            return Outcome("failed", what, after)
        if kept is None:
            return Outcome("kept", "every output constant, each in its file", after)
        judged, ref = kept
    if changed or p.kind != "table":
        out = _judge(p, judged, _Key(p.name), after, ref, p.tol_scale)
        if out.status != "kept":
            return out
        if p.kind == "measured":
            rng = np.random.default_rng(0)
            kept = {o.name for o in judged.model.graph.output}
            for feeds in ps.extra_data_zero_mask(inst, rng):
                if feeds is None:
                    continue
                more = Instance(judged.model, feeds, inst.graph_kw, inst.origin, inst.axes)
                try:
                    ref2 = [v for o, v in zip(inst.model.graph.output, oracle.run(ref_model, feeds, inst.graph_kw))
                            if o.name in kept]
                except Exception:  # noqa: BLE001
                    continue
                out = _judge(p, more, _Key(p.name), after, ref2, p.tol_scale)
                if out.status == "failed":
                    return Outcome("failed", "on more data of the measured range: " + out.detail, after)
    if p.extra is not None:
        values = oracle.tensor_values(ref_model, inst.feeds, inst.graph_kw)
        what = p.extra(inst, after, state, values)
        if what:
            return Outcome("failed", what, after)
    if p.kind == "table" and not changed:
        return Outcome("kept", "table only", after)
    return Outcome("kept", "", after)


# ---- a graph of several shape sets

def _input_shapes(p, inst, shapes):
    """The graph inputs' shapes in each set for the per-set models: the caller's, except that
    the correction pass gives a scalar input the shape [1] on purpose, in every set's record
    as in the graph, and its per-set models are declared so (their feeds are made [1] too)."""
    given = inst.graph_kw["dynamic_shapes"]
    if not p.scalar_inputs:
        return given
    def promoted(name, per_set):
        rec = shapes.get(name)
        return rec is not None and len(rec) == len(per_set) and all(
            list(a) == [] and b is not None and list(b) == [1] for a, b in zip(per_set, rec))
    return {name: (shapes[name] if promoted(name, per_set) else per_set) for name, per_set in given.items()}


def check_sets(inst, p):
    """As the rule oracle's check_sets, with the pass in the rule's place: for each set, the
    model the pass leaves (with that set's per-set constants and shapes) must give that
    set's outputs of the original."""
    n = oracle.n_sets(inst.graph_kw)
    why = oracle.check_valid(inst.model, reference=True, one_way_slopes=True)
    if why:
        return Outcome("invalid", f"with its shape sets: {why}")
    sets = [oracle.set_instance(inst, k) for k in range(n)]
    for k, s in enumerate(sets[1:], 1):
        why = oracle.check_valid(s.model, reference=True, one_way_slopes=True)
        if why:
            return Outcome("invalid", oracle._in_set(why, k))
    refs = []
    for k, s in enumerate(sets):
        try:
            refs.append(oracle.run(reference_model(s, p), s.feeds, s.graph_kw))
        except Exception as e:  # noqa: BLE001
            return Outcome("invalid", f"reference run in shape set {k}: {oracle.first_line(e)}")
    _clear_npy()
    ir, state, err = run_pass(inst, p, first_set=p.first_set)
    if ir is None:
        return Outcome("invalid", "the graph refuses the model's shape sets")
    if err is not None:
        _, _, err0 = run_pass(sets[0], p)
        if err0 is not None:
            return Outcome("declined", f"raises on set 0 alone too: {oracle.first_line(err)}")
        return _raised(inst, p, err, f" under {n} shape sets")
    if state.get("declined"):
        return Outcome("declined", state["declined"])
    fused, diff, shapes = ir.model, dict(ir.dynamic_diff or {}), dict(ir.dynamic_shapes or {})
    if not oracle.changed(inst.model, fused) and len(fused.graph.output) == len(inst.model.graph.output):
        return Outcome("declined", f"no change under {n} shape sets")
    for k, s in enumerate(sets):
        per = oracle.per_set_model(fused, diff, shapes, _input_shapes(p, inst, shapes), k)
        ref = refs[k]
        if p.name in FOLDING:
            kept, what = _constant_outputs(s, per, ref)
            if what:
                return Outcome("failed", oracle._in_set(what, k), fused)
            if kept is None:
                continue
            s, ref = kept
        out = _judge(p, s, _Key(p.name), per, ref, p.tol_scale)
        if out.status != "kept":
            if out.status == "failed" and _sets_garbled(inst, sets, refs, p):
                return Outcome("invalid", "the graph's shape sets break the model whatever the pass: " +
                               oracle._in_set(out.detail, k))
            return Outcome(out.status, oracle._in_set(out.detail, k), fused)
    return Outcome("kept", "", fused)


def _sets_garbled(inst, sets, refs, p):
    """Whether the graph of several sets, with no pass run on it, already fails the per-set
    check: then the fault is not the pass's."""
    try:
        ir = graph_of(inst, first_set=p.first_set)
    except Exception:  # noqa: BLE001
        return True
    fused, diff, shapes = ir.model, dict(ir.dynamic_diff or {}), dict(ir.dynamic_shapes or {})
    return any(_judge(p, s, _Key(p.name), oracle.per_set_model(fused, diff, shapes, _input_shapes(p, inst, shapes),
                                                                  k), refs[k], p.tol_scale).status == "failed"
               for k, s in enumerate(sets))


# ---- a perm, axis or index out of range

def check_out_of_range(inst, p):
    """A model whose chain holds a value out of range, otherwise valid: the pass refuses it
    with a message of its own, or leaves the value as it was (a reader decides), or, where
    onnxruntime takes the model, keeps its outputs."""
    mark = inst.graph_kw[oracle.OUT_OF_RANGE]
    try:
        ref = oracle.run(inst.model, inst.feeds, inst.graph_kw)
    except Exception:  # noqa: BLE001
        ref = None
    ir, state, err = run_pass(inst, p)
    if ir is None:
        return Outcome("invalid", "the graph refuses the model")
    if err is not None:
        if oracle.clean_refusal(err):
            return Outcome("declined", f"refused: {oracle.first_line(err)}")
        return Outcome("failed", f"{p.name} raised {type(err).__name__} on a value out of range without naming it: "
                                 f"{oracle.first_line(err)}")
    after = ir.model
    if not oracle.changed(inst.model, after) or oracle._still_holds(after, mark):
        return Outcome("declined", "the value out of range left as it was")
    if ref is None:
        return Outcome("failed", f"read {mark} as valid: the pass rewrote it where the reference refuses the original",
                       after)
    return _judge(p, inst, _Key(p.name), after, ref, p.tol_scale, need_valid=False)


# ---- the layout editor

def _static_float(vi):
    t = vi.type.tensor_type
    dims = [d.dim_value if d.HasField("dim_value") else 0 for d in t.shape.dim] if t.HasField("shape") else None
    return dims if t.elem_type == onnx.TensorProto.FLOAT and dims and all(d > 0 for d in dims) else None


def check_edit(inst, p):
    """The layout editor on the instance's model file: a transform equation drawn from its
    grammar on one input and one output, or either; the edited model must pass the full
    check and give the original's outputs in the new layouts, fed the inputs in theirs."""
    from input_fuzz.t_onnx_edit import draw_equation, meaning

    from vexo.utils import _io_remap
    model = inst.model
    if oracle.has_ex(model) or any(i.name not in inst.feeds for i in model.graph.input):
        return Outcome("invalid", "the editor takes ONNX models of fed inputs")
    why = oracle.check_valid(model, reference=True, one_way_slopes=True)
    if why:
        return Outcome("invalid", why)
    try:
        ref = oracle.run(model, inst.feeds)
    except Exception as e:  # noqa: BLE001
        return Outcome("invalid", f"reference run: {oracle.first_line(e)}")
    r = random.Random(inst.graph_kw.get("_edit_seed", 0))
    ins = [(i.name, _static_float(i)) for i in model.graph.input]
    outs = [(o.name, list(np.shape(v))) for o, v in zip(model.graph.output, ref)
            if o.type.tensor_type.elem_type == onnx.TensorProto.FLOAT and np.size(v)]
    ins = [(n, s) for n, s in ins if s and len(s) >= 2]
    outs = [(n, s) for n, s in outs if len(s) >= 2]
    inputs_t, outputs_t = {}, {}
    if ins and r.random() < 0.75:
        name, shape = r.choice(ins)
        inputs_t[name] = draw_equation(r, shape)
    if outs and (not inputs_t or r.random() < 0.5):
        name, shape = r.choice(outs)
        outputs_t[name] = draw_equation(r, shape)
    if not inputs_t and not outputs_t:
        return Outcome("invalid", "no float input or output of two dimensions or more")
    maps = {n: meaning(eq, dict(ins)[n]) for n, eq in inputs_t.items()}
    maps.update({n: meaning(eq, dict(outs)[n]) for n, eq in outputs_t.items()})
    folder = os.path.join(ps.SCRATCH["dir"] or ".", "edit")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "out"))
    src, export = os.path.join(folder, "m.onnx"), os.path.join(folder, "out", "e.onnx")
    onnx.save(model, src)
    ps.quiet()
    try:
        _io_remap.onnx_edit(src, export, inputs_t, outputs_t, None)
    except Exception as e:  # noqa: BLE001
        return Outcome("failed", f"onnx_edit refused {inputs_t} {outputs_t}: {type(e).__name__}: {oracle.first_line(e)}")
    try:
        edited = onnx.load(export)
        onnx.checker.check_model(edited, full_check=True)
    except Exception as e:  # noqa: BLE001
        return Outcome("failed", f"edited model invalid under {inputs_t} {outputs_t}: {oracle.first_line(e)}")
    feeds = {k: (np.ascontiguousarray(maps[k](v)) if callable(maps.get(k)) else v) for k, v in inst.feeds.items()}
    try:
        got = oracle.run(edited, feeds)
    except Exception as e:  # noqa: BLE001
        return Outcome("failed", f"edited model fails to run under {inputs_t} {outputs_t}: {oracle.first_line(e)}")
    names = [o.name for o in edited.graph.output]
    if names != [o.name for o in model.graph.output]:
        return Outcome("failed", f"outputs {names} for {[o.name for o in model.graph.output]}")
    want = [np.asarray(maps[o.name](v)) if callable(maps.get(o.name)) else v for o, v in zip(model.graph.output, ref)]
    what = oracle.compare(want, got)
    if what:
        return Outcome("failed", f"under {inputs_t} {outputs_t}: {what}", edited)
    return Outcome("kept", "", edited)
