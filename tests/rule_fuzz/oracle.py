"""The oracle: an instance before and after the fusion pass run with one rule alone. The
rewritten model must be valid, keep the output names, shapes and element types, and give
the same values."""
import dataclasses
import functools
import io
import itertools

import numpy as np
import onnx
from onnx import numpy_helper

from rule_fuzz import catalog
from rule_fuzz.opgen import run_options, session_options

# The relative tolerance of each float type, of the data's ordinary magnitude: rewrites may
# sum in another order or fold constants in another precision, a few units of the type.
# float64 data is held to float32's: the toolkit computes and folds in float32 at most.
TOLERANCE = {np.dtype(np.float32): 1e-4, np.dtype(np.float16): 1.5e-2, np.dtype(np.float64): 1e-4}
try:
    import ml_dtypes
    BFLOAT16 = np.dtype(ml_dtypes.bfloat16)
    TOLERANCE[BFLOAT16] = 6e-2  # eight bits of mantissa: sixteen times float16's spacing
except ImportError:  # pragma: no cover - onnx brings it
    BFLOAT16 = None
# A value this large is a sentinel (a mask's float32 lowest, a clamp's bound), not data.
SENTINEL = 1e30
HALF_SENTINEL = 6e4


@dataclasses.dataclass
class Instance:
    model: onnx.ModelProto
    feeds: dict
    graph_kw: dict
    origin: str = ""
    axes: tuple = ()     # the draw axes applied to the instance (axes.py), for the report


@dataclasses.dataclass
class Outcome:
    status: str          # "invalid", "declined", "kept" (fired, meaning kept) or "failed"
    detail: str = ""
    fused: onnx.ModelProto = None
    table: bool = False  # whether the calibrated table's run was checked too


# What the entries under test were found to change of their callers' arguments (a model, its
# feeds, the graph's keywords, the list of passes), since the last `take_argument_faults`:
# an argument is the caller's, and the runners report such a change as the instance's failure.
ARGUMENT_FAULTS = []
ARGUMENTS = "arguments"  # the report's name for the check, counted like a draw axis


def snapshot(value):
    """A comparable copy of an argument: models by their bytes, arrays by dtype, shape and
    bytes, containers element by element."""
    if isinstance(value, onnx.ModelProto):
        return ("model", value.SerializeToString())
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, dict):
        return ("dict", tuple((repr(k), snapshot(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(snapshot(v) for v in value))
    return ("value", repr(value))


def note_changed(entry, args, before):
    """Record which of `args` (name -> value) `entry` changed against `before` (their
    snapshots taken before the call)."""
    changed = [name for name, v in args.items() if snapshot(v) != before[name]]
    if changed:
        ARGUMENT_FAULTS.append(f"{entry} changed its caller's {', '.join(changed)} in place")


def take_argument_faults():
    """The argument changes recorded since the last call, as one line ("" for none)."""
    out = "; ".join(dict.fromkeys(ARGUMENT_FAULTS))
    ARGUMENT_FAULTS.clear()
    return out


def has_ex(model):
    return any(n.op_type.startswith("ex") for n in model.graph.node)


def run(model, feeds, graph_kw=None):
    """The model's outputs: onnxruntime with graph optimisations off, or the Session where
    the toolkit's own operators appear. Inputs the model no longer has (the pass drops
    graph inputs nothing reads) are not fed."""
    names = {i.name for i in model.graph.input}
    feeds = {k: v for k, v in feeds.items() if k in names}
    if has_ex(model):
        from vexo.api.model_net import IRGraph
        from vexo.api.session import Session
        kw = {k: v for k, v in (graph_kw or {}).items() if k == "npu_target"}
        args = {"model": model, "feeds": feeds}
        before = {k: snapshot(v) for k, v in args.items()}
        sess = Session(IRGraph(model, **kw))
        # A draw the engine refuses is the caller's to judge (an invalid draw, a reference
        # run that fails): its own error line would be noise in a green run.
        sess.engine_options = {"log_severity_level": 4}
        out = [np.asarray(o) for o in sess.run(feeds)]
        note_changed("the Session's run", args, before)
        return out
    import onnxruntime as ort
    sess = ort.InferenceSession(model.SerializeToString(), session_options(), providers=["CPUExecutionProvider"])
    return sess.run(None, dict(feeds), run_options())


def check_valid(model, reference=False, one_way_slopes=False):
    """None when the checker and strict shape inference take the model, else why not. The
    instance a rule is given must also be one onnxruntime survives: its integer division by
    zero is a crash, not an error. With `one_way_slopes`, a PRelu slope wider than its data
    makes the model invalid: the graph passes read the shapes ONNX's inference records, which
    onnxruntime's two-way broadcast of such a slope contradicts, while a rule must still keep
    or decline it (its cases hold it to that)."""
    if has_ex(model):
        return None  # the toolkit's operators have no ONNX schema; the Session's run decides
    try:
        onnx.checker.check_model(model, full_check=True)
        inferred = onnx.shape_inference.infer_shapes(model, check_type=True, strict_mode=True, data_prop=True)
    except Exception as e:  # noqa: BLE001 - the checker and inference raise several types
        return f"{type(e).__name__}: {first_line(e)}"
    if reference:
        return (_division_hazard(inferred) or _too_large(inferred) or _old_dropout_mask(inferred)
                or (_slope_beyond_data(inferred) if one_way_slopes else None))
    return _outside_definition(inferred)


def _old_dropout_mask(model):
    """A Dropout's mask read below opset 12: onnxruntime gives it false there, where ONNX's
    definition (and onnxruntime from opset 12 on) gives true, so a pass that converts the
    opset has no reference to be held to."""
    if next((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), 12) >= 12:
        return None
    read = {i for n in model.graph.node for i in n.input} | {o.name for o in model.graph.output}
    for n in model.graph.node:
        if n.op_type == "Dropout" and len(n.output) > 1 and n.output[1] and n.output[1] in read:
            return f"Dropout {n.name}: onnxruntime's mask below opset 12 is not ONNX's"
    return None


def _slope_beyond_data(model):
    """A PRelu whose slope does not broadcast to its data (more dimensions, or a size neither
    1 nor the data's): onnxruntime broadcasts both ways and gives the output another shape
    than ONNX's inference, and so every shape the model records after it."""
    dims = {t.name: list(t.dims) for t in model.graph.initializer}
    for v in itertools.chain(model.graph.input, model.graph.value_info, model.graph.output):
        t = v.type.tensor_type
        if v.name not in dims and t.HasField("shape") and all(d.HasField("dim_value") for d in t.shape.dim):
            dims[v.name] = [d.dim_value for d in t.shape.dim]
    for n in model.graph.node:
        if n.op_type != "PRelu" or len(n.input) < 2 or n.input[0] not in dims or n.input[1] not in dims:
            continue
        x, slope = dims[n.input[0]], dims[n.input[1]]
        if len(slope) > len(x) or any(s not in (1, d) for s, d in zip(reversed(slope), reversed(x))):
            return f"PRelu {n.name}: its slope {slope} does not broadcast to its data {x}"
    return None


def _outside_definition(model):
    """What the checker lets through that the operators' definitions do not hold: an Expand
    shape of a rank other than 1, which onnxruntime takes as a plain constant and refuses
    once the constant is also listed as a graph input, as the toolkit's graph lists it. A
    rewrite must not write one; an instance that holds one gives no reference its rewrites
    can be held to (`judge`), and a rule may still decline it."""
    ranks = {t.name: len(t.dims) for t in model.graph.initializer}
    for v in itertools.chain(model.graph.input, model.graph.value_info, model.graph.output):
        if v.name not in ranks and v.type.tensor_type.HasField("shape"):
            ranks[v.name] = len(v.type.tensor_type.shape.dim)
    for n in model.graph.node:
        if n.op_type == "Expand" and len(n.input) > 1 and ranks.get(n.input[1], 1) != 1:
            return f"Expand {n.name}: its shape {n.input[1]} has rank {ranks[n.input[1]]}, not 1"
    return None


# The most elements an instance's tensor may hold: a mutated scale or shape can ask for
# gigabytes, which kill the worker rather than test the rule.
MAX_TENSOR = 1 << 24


def _too_large(model):
    for v in itertools.chain(model.graph.value_info, model.graph.output):
        dims = [d.dim_value for d in v.type.tensor_type.shape.dim if d.HasField("dim_value")]
        if dims and int(np.prod(dims, dtype=np.float64)) > MAX_TENSOR:
            return f"{v.name} holds {dims}: too large to run"
    return None



def _division_hazard(model):
    types = {v.name: v.type.tensor_type.elem_type for v in
             itertools.chain(model.graph.input, model.graph.value_info, model.graph.output)}
    types.update({t.name: t.data_type for t in model.graph.initializer})
    consts = {t.name: t for t in model.graph.initializer}
    for n in model.graph.node:
        if n.op_type in ("Div", "Mod") and len(n.input) == 2:
            t = types.get(n.input[1])
            if t in _INT_TYPES:
                c = consts.get(n.input[1])
                # Zero traps, and so does -1 under the type's lowest value.
                if c is None or np.any(np.isin(numpy_helper.to_array(c), (0, -1))):
                    return f"{n.op_type} {n.name}: an integer divisor that may be zero or -1"
    return None


_INT_TYPES = {onnx.TensorProto.INT8, onnx.TensorProto.UINT8, onnx.TensorProto.INT16, onnx.TensorProto.UINT16,
              onnx.TensorProto.INT32, onnx.TensorProto.UINT32, onnx.TensorProto.INT64, onnx.TensorProto.UINT64}
_SCRATCH = None
# The graph keyword of an instance whose chain holds a perm, axis or index out of range on
# purpose (axes.out_of_range), naming it: the pass never sees it.
OUT_OF_RANGE = "out_of_range"


def set_scratch(path):
    """Where check() writes down each instance before it runs it: what a worker that dies
    was checking."""
    global _SCRATCH
    _SCRATCH = path


def _write_scratch(inst, chain, stage=""):
    """`stage`, what runs next, goes beside it: a death in the pass with no rule is no
    rule's."""
    import os
    import pickle
    tmp = _SCRATCH + ".tmp"
    with open(tmp, "wb") as f:
        pickle.dump((list(chain), (inst.model.SerializeToString(), inst.feeds, inst.graph_kw, inst.origin)), f)
    os.replace(tmp, _SCRATCH)
    with open(_SCRATCH + ".stage", "w") as f:
        f.write(stage)


def first_line(e, n=240):
    lines = str(e).strip().splitlines()
    return (lines[0] if lines else type(e).__name__)[:n]


_QUIET = None


def quant_table(model, kind):
    """The quantisation table a draw asks for: none, or "uniform", one int8 range for every
    tensor of the model."""
    if kind is None:
        return {}
    assert kind == "uniform", kind
    names = {i.name for i in model.graph.input} | {o for n in model.graph.node for o in n.output if o}
    return {n: dict(name=n, dtype="int8", qtype="int8", qmethod="", min=[-1.0], max=[1.0], scale=[1 / 127],
                    zero_point=[0]) for n in names}


def fuse(model, key, graph_kw, tab=None, graph=False):
    """The model after fuse_ops with only `key` (with `graph`, the IRGraph itself, whose
    shape sets and per-set constants a run of several sets fills); `tab`, a quantisation
    table to run with, is updated in place as the pass keeps it."""
    global _QUIET
    from vexo.api import pass_driver as pd
    from vexo.api.model_net import IRGraph
    from vexo.api.vexo_log import VEXOLog
    if _QUIET is None:
        _QUIET = io.StringIO()
        VEXOLog.h_stdout.setStream(_QUIET)  # the rules' warnings are the runner's to report
    _QUIET.seek(0)
    _QUIET.truncate()
    kw = dict(graph_kw)
    kw.pop(OUT_OF_RANGE, None)
    opt_level = kw.pop("opt_level", None)
    kind = kw.pop("quant_tab", None)
    tab = quant_table(model, kind) if tab is None else tab
    if kw.get("dynamic_shapes"):
        model = _first_set_inputs(model, kw["dynamic_shapes"])
    passes = [key]
    args = {"model": model, "graph keywords": kw, "passes": passes}
    before = {k: snapshot(v) for k, v in args.items()}
    ir = IRGraph(model, **kw)
    if opt_level is not None:
        ir.opt_level = opt_level
    ir.verbose = True
    opt = pd.GraphOptimizer(ir, None, None, None)
    opt.fuse_ops(tab, passes=passes, passes_dis=[], check_disable=True)
    note_changed("the fusion pass", args, before)
    VEXOLog.n_warn = 0
    return ir if graph else ir.model


def _first_set_inputs(model, sets):
    """The model as the build hands it to the fusion pass: its inputs hold the first set's
    sizes (the folding fixes them so), the other sets live beside it."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    for i in m.graph.input:
        if i.name not in sets:
            continue
        for d, v in zip(i.type.tensor_type.shape.dim, sets[i.name][0]):
            d.Clear()
            d.dim_value = int(v)
    return m


def _node_texts(model):
    # As a multiset: the pass sorts the nodes, which is no rewrite.
    return sorted(n.SerializeToString() for n in model.graph.node)


def _const_bytes(model):
    used = {i for n in model.graph.node for i in n.input}
    return {t.name: t.SerializeToString() for t in model.graph.initializer if t.name in used}


def changed(before, after):
    return _node_texts(before) != _node_texts(after) or _const_bytes(before) != _const_bytes(after)


def ordinary_scale(ref):
    """The data's ordinary magnitude: the largest finite value that is no sentinel, at least 1."""
    a = np.abs(ref.astype(np.float64))
    limit = HALF_SENTINEL if ref.dtype == np.float16 else SENTINEL
    a = a[np.isfinite(a) & (a < limit)]
    return max(1.0, float(a.max())) if a.size else 1.0


def _softmax(x, axis=-1):
    x = x.astype(np.float64)
    with np.errstate(invalid="ignore", over="ignore"):
        m = np.max(x, axis=axis, keepdims=True)
        e = np.exp(x - m)
        return e / np.sum(e, axis=axis, keepdims=True)


def _masked_rows(r, limit):
    """The rows (along the last axis) a Softmax reading them shows anything of: those whose
    sentinels are masks (large negative). A row led by a large positive value is one the
    Softmax reduces to that value's place, which the element test has compared already."""
    return ~np.any(r >= limit, axis=-1, keepdims=True)


def compare(ref, got, tol_scale=1.0, least=None):
    """None when `got` keeps `ref`'s meaning, else what differs. `least` is the narrowest
    floating type the data passed through, whose rounding an output inherits."""
    if len(ref) != len(got):
        return f"{len(got)} outputs for {len(ref)}"
    for k, (r, g) in enumerate(zip(ref, got)):
        r, g = np.asarray(r), np.asarray(g)
        if r.shape != g.shape or r.dtype != g.dtype:
            return f"output {k}: {g.dtype}{list(g.shape)} for {r.dtype}{list(r.shape)}"
        if r.dtype.kind != "f":
            if not np.array_equal(r, g):
                bad = int(np.sum(r != g))
                return f"output {k}: {bad} of {r.size} {r.dtype} values differ"
            continue
        nan_r, nan_g = np.isnan(r), np.isnan(g)
        if not np.array_equal(nan_r, nan_g):
            return f"output {k}: NaN at {int(np.sum(nan_r != nan_g))} other places"
        inf_r, inf_g = np.isinf(r), np.isinf(g)
        if not np.array_equal(inf_r, inf_g) or not np.array_equal(r[inf_r], g[inf_g]):
            return f"output {k}: infinities at {int(np.sum(inf_r != inf_g))} other places"
        tol = max(TOLERANCE.get(r.dtype, 1e-4), TOLERANCE.get(least, 0.0)) * tol_scale
        scale = ordinary_scale(r)
        fin = np.isfinite(r)
        r64, g64 = r[fin].astype(np.float64), g[fin].astype(np.float64)
        err = np.abs(g64 - r64)
        bound = tol * scale + tol * np.abs(r64)
        if np.any(err > bound):
            i = int(np.argmax(err - bound))
            return f"output {k}: |d| {err[i]:.4g} at |y| {abs(r64[i]):.4g} (ordinary magnitude {scale:.4g})"
        limit = HALF_SENTINEL if r.dtype == np.float16 else SENTINEL
        if r.ndim and np.any(np.abs(r[fin]) >= limit):
            # Sentinels hide what they stand for; a Softmax reading them shows it.
            rows = np.broadcast_to(_masked_rows(np.where(np.isfinite(r), r, 0), limit), r.shape)
            sr, sg = _softmax(r), _softmax(g)
            ok = (np.isnan(sr) == np.isnan(sg)) | ~rows
            diff = np.where(rows, np.abs(sr - sg), 0.0)
            if not ok.all() or np.nanmax(diff, initial=0.0) > 10 * tol:
                return f"output {k}: a Softmax reading its sentinels differs"
    return None


def _in_float64(model):
    """The model computing in float64 where it computes in float32, or None where a part of
    it has no such form here."""
    from onnx import numpy_helper
    F, D = onnx.TensorProto.FLOAT, onnx.TensorProto.DOUBLE
    m = onnx.ModelProto()
    m.CopyFrom(model)
    g = m.graph
    for vi in list(g.input) + list(g.output) + list(g.value_info):
        if vi.type.tensor_type.elem_type == F:
            vi.type.tensor_type.elem_type = D
    for i, t in enumerate(g.initializer):
        if t.data_type == F:
            g.initializer[i].CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t).astype(np.float64), t.name))
    for n in g.node:
        for a in n.attribute:
            if a.type == onnx.AttributeProto.GRAPH or a.type == onnx.AttributeProto.GRAPHS:
                return None
            if a.type == onnx.AttributeProto.TENSOR and a.t.data_type == F:
                a.t.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(a.t).astype(np.float64), a.t.name))
            if a.name in ("to", "dtype") and a.type == onnx.AttributeProto.INT and a.i == F:
                a.i = D
    return m


def _jittered(m64, seed, ulp=2.0 ** -23):
    """`m64` with every float64 tensor a node writes moved by up to `ulp` of itself at random,
    element by element: a float32 run's rounding, whose spread shows how far rounding alone
    moves each output. None where the types cannot be told."""
    try:
        inferred = onnx.shape_inference.infer_shapes(m64)
    except Exception:  # noqa: BLE001
        return None
    D = onnx.TensorProto.DOUBLE
    typed = {v.name: v.type.tensor_type.elem_type
             for v in list(inferred.graph.value_info) + list(inferred.graph.output)}
    m = onnx.ModelProto()
    m.CopyFrom(m64)
    nodes = []
    for k, n in enumerate(m.graph.node):
        extra = []
        for i, o in enumerate(n.output):
            if not o or typed.get(o) != D:
                continue
            raw, noise, moved = f"{o}__raw", f"{o}__noise", f"{o}__moved"
            n.output[i] = raw
            extra += [onnx.helper.make_node("RandomUniformLike", [raw], [noise], dtype=D, low=-ulp, high=ulp,
                                            seed=float(seed * 7919 + k * 31 + i)),
                      onnx.helper.make_node("Mul", [raw, noise], [moved]),
                      onnx.helper.make_node("Add", [raw, moved], [o])]
        nodes += [n] + extra
    del m.graph.node[:]
    m.graph.node.extend(nodes)
    del m.graph.value_info[:]
    return m


def _rounding_spread(m64, feeds, exact, runs=4):
    """Per output, how far the jittered runs land from the exact values at most."""
    spread = [np.zeros(np.shape(e)) for e in exact]
    for seed in range(runs):
        jm = _jittered(m64, seed)
        if jm is None:
            return None
        outs = run(jm, feeds)
        for k, (o, e) in enumerate(zip(outs, exact)):
            if np.asarray(e).dtype.kind == "f":
                spread[k] = np.maximum(spread[k], np.abs(np.asarray(o, np.float64) - e))
    return spread


def _within_own_rounding(inst, ref, got, tol_scale, least):
    """Whether each float32 output of the rewrite is no farther from the exact value (the
    original computed in float64) than float32 rounding alone moves it, plus the tolerance:
    than the original's own result, or the jittered runs of _rounding_spread. An output that
    cancels almost wholly (a mean of deviations from the mean, next to a small epsilon)
    magnifies the rounding of a sum taken in another order far past the tolerance; a rewrite
    that errs beyond what rounding explains still fails."""
    if has_ex(inst.model) or least not in (None, np.dtype(np.float32)):
        return False
    if any(np.asarray(r).dtype == np.float64 for r in ref):
        return False
    m64 = _in_float64(inst.model)
    if m64 is None:
        return False
    feeds = {k: (np.asarray(v, np.float64) if np.asarray(v).dtype == np.float32 else v) for k, v in inst.feeds.items()}
    try:
        exact = run(m64, feeds)
    except Exception:  # noqa: BLE001 - an operator without a float64 kernel: no allowance
        return False
    try:
        spread = _rounding_spread(m64, feeds, [np.asarray(e, np.float64) for e in exact])
    except Exception:  # noqa: BLE001
        spread = None
    if spread is None:
        return False
    tol = TOLERANCE[np.dtype(np.float32)] * tol_scale
    for r, g, e, sp in zip(ref, got, exact, spread):
        r, g, e = np.asarray(r), np.asarray(g), np.asarray(e, np.float64)
        if r.dtype.kind != "f":
            continue
        if r.dtype != np.float32 or e.shape != r.shape:
            return False
        fin = np.isfinite(r) & np.isfinite(e) & np.isfinite(sp)
        r64, g64, e64 = r[fin].astype(np.float64), g[fin].astype(np.float64), e[fin]
        # The jitter rounds each tensor once where a sum rounds once per term: a margin of 4.
        bound = 4 * np.maximum(np.abs(r64 - e64), sp[fin]) + tol * ordinary_scale(r) + tol * np.abs(r64)
        if np.any(np.abs(g64 - e64) > bound):
            return False
    return True


def _inferred(model):
    """onnx's shape inference of `model`, or None where it refuses the model."""
    try:
        return onnx.shape_inference.infer_shapes(model)
    except Exception:  # noqa: BLE001
        return None


def run_rounded(model, feeds):
    """`model`'s outputs with every node run alone, so that each tensor is rounded to its own
    type, as the model means it; None where that cannot be done (the toolkit's operators,
    subgraphs, a tensor whose type onnx cannot infer)."""
    if has_ex(model) or any(a.type in (onnx.AttributeProto.GRAPH, onnx.AttributeProto.GRAPHS)
                            for n in model.graph.node for a in n.attribute):
        return None
    inferred = _inferred(model)
    if inferred is None:
        return None
    g = inferred.graph
    types = {v.name: v.type.tensor_type.elem_type for v in list(g.input) + list(g.output) + list(g.value_info)}
    vals = consts_of(model)  # a feed overrides an initializer of the same name
    vals.update({k: np.asarray(v) for k, v in feeds.items() if k in {i.name for i in model.graph.input}})
    for n in g.node:
        ins = [i for i in n.input if i]
        outs = [o for o in n.output if o]
        if any(i not in vals for i in ins) or any(not types.get(o) for o in outs):
            return None
        one = onnx.helper.make_graph(
            [n], "one",
            [onnx.helper.make_tensor_value_info(i, onnx.helper.np_dtype_to_tensor_dtype(vals[i].dtype), None)
             for i in dict.fromkeys(ins)],
            [onnx.helper.make_tensor_value_info(o, types[o], None) for o in outs])
        m = onnx.helper.make_model(one, opset_imports=list(model.opset_import), ir_version=model.ir_version)
        try:
            vals.update(zip(outs, (np.asarray(v) for v in run(m, {i: vals[i] for i in ins}))))
        except Exception:  # noqa: BLE001
            return None
    names = [o.name for o in model.graph.output]
    return [vals[o] for o in names] if all(o in vals for o in names) else None


def _rounded_alike(inst, fused, tol_scale, least, got=None):
    """Whether the original and the rewrite agree once each rounds every tensor to float16.
    onnxruntime computes float16 in float32 and rounds a tensor only where a node with a
    float16 kernel of its own (a Reshape, say) reads it: a rewrite that adds one rounds where
    the original did not, which next to float16's largest number is many units of the data
    ((x + 65504) - 65504 is 0 in float16, x unrounded). Both rounded as the model means
    them, a rewrite that errs still differs. A rewrite holding the toolkit's operators is
    taken as it ran (`got`): its operators read float16 tensors rounded, as handed over."""
    if least != np.dtype(np.float16):
        return False
    ref = run_rounded(inst.model, inst.feeds)
    rounded = run_rounded(fused, inst.feeds)
    if rounded is None and has_ex(fused):
        rounded = got
    return ref is not None and rounded is not None and compare(ref, rounded, tol_scale, least) is None


def _uniform_rows_may_differ(ref, got, tol):
    """A fully masked softmax row becomes uniform: positions where `got` is uniform along some
    axis (the softmax's, which the oracle does not know) are not compared."""
    out = []
    for r, g in zip(ref, got):
        r, g = np.asarray(r), np.asarray(g)
        if r.shape == g.shape and r.ndim and r.dtype.kind == "f":
            excused = np.zeros(r.shape, bool)
            for axis in range(r.ndim):
                first = np.take(g, [0], axis=axis)
                excused |= np.all(np.abs(g - first) <= tol * np.maximum(np.abs(first), 1e-30), axis=axis,
                                  keepdims=True) & (g.shape[axis] > 1)
            g = np.where(excused, r, g)
        out.append(g)
    return out


def _border_may_differ(ref, got, tol, band=4):
    """An up-sampling that cannot pad like the resize: the last two axes' outer `band` not compared."""
    out = []
    for r, g in zip(ref, got):
        r, g = np.asarray(r), np.asarray(g)
        if r.shape == g.shape and r.ndim >= 2:
            inner = np.zeros(r.shape, bool)
            sl = [slice(None)] * (r.ndim - 2) + [slice(band, -band if r.shape[-2] > 2 * band else band),
                                                slice(band, -band if r.shape[-1] > 2 * band else band)]
            inner[tuple(sl)] = True
            g = np.where(inner, g, r)
        out.append(g)
    return out


def _overflow_of_the_expansion(ref, got, tol):
    """Where the spelled-out chain overflows (an infinity or NaN from finite data), the fused
    node gives the function's own value: those positions are not compared."""
    out = []
    for r, g in zip(ref, got):
        r, g = np.asarray(r), np.asarray(g)
        if r.shape == g.shape and r.dtype.kind == "f":
            g = np.where(~np.isfinite(r) & np.isfinite(g), r, g)
        out.append(g)
    return out


def _zero_one(feeds):
    """The data as the 0/1 masks a rule takes computed masks to be."""
    return {k: np.asarray(v > 0).astype(v.dtype) if v.dtype.kind == "f" else v for k, v in feeds.items()}


@dataclasses.dataclass(frozen=True)
class Bound:
    """What a rewrite the docs list as inexact on purpose is held to: positions `compare`
    excuses, a tolerance scale, and the inputs it is run on."""
    compare: object = None
    tol: float = 1.0
    feeds: object = None
    slack: object = None  # model -> an absolute tolerance the model's own rounding sets


def _mask_shift_rounding(model):
    """The float32 spacing at w + |b| of a one-element mask Conv: what adding it to the
    scores rounds them by. A bias of +w shifts every score by w, which the softmax cancels
    but the rounding stays."""
    consts = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    worst = 0.0
    for n in model.graph.node:
        if n.op_type == "Conv" and len(n.input) >= 3:
            w, b = consts.get(n.input[1]), consts.get(n.input[2])
            if w is not None and b is not None and w.size == 1 and b.size == 1:
                shift = abs(float(w.ravel()[0])) + abs(float(b.ravel()[0]))
                if not shift < float(np.finfo(np.float32).max):
                    return float(np.finfo(np.float32).max)  # the scores are gone: nothing is left to compare
                worst = max(worst, float(np.spacing(np.float32(shift))))
    return worst


_MASKED = Bound(_uniform_rows_may_differ, 10.0, _zero_one, _mask_shift_rounding)
INEXACT = {
    # Level 3 only, with a warning: a convolution-built mask (taken to be 0/1) becomes a Where,
    # a row it covers wholly turns uniform, and the scores keep the rounding the large bias
    # added to them.
    **{k: _MASKED for k in ("fuse_conv_add_to_where_for_softmax", "fuse_conv_add_to_where_for_exsoftmax13",
                            "fuse_conv_add_to_where_for_transpose_softmax",
                            "fuse_conv_add_to_where_for_transpose_exsoftmax13")},
    # A constant below -10 stands for minus infinity: a wholly masked row turns uniform.
    **{k: Bound(_uniform_rows_may_differ) for k in ("fuse_where_softmax_to_exmaskedexpnorm",
                                                    "fuse_where_softmax13_to_exmaskedexpnorm")},
    "_p_convert_resize_to_deconv": Bound(_border_may_differ),
    # A pad other than an edge pad folds into the MaxPool's own pads at level 3, with a warning:
    # the windows over the padding may then take another maximum.
    "fuse_pad_into_maxpool": Bound(_border_may_differ),
    # The tanh forms of GELU become the erf form: a thousandth apart at most.
    **{k: Bound(_overflow_of_the_expansion, 10.0) for k in ("replace_torch_gelu2", "replace_torch_tanh_gelu")},
    # Expansions fused into the function they spell out.
    **{k: Bound(_overflow_of_the_expansion) for k in ("replace_torch_gelu", "replace_torch_gelu3",
                                                      "replace_exp_add_log_by_softplus", "replace_mxnet_softmax",
                                                      "replace_torch_softmax")},
}


def _outputs_made_by_rewrite(before, after):
    """Whether every output of `after` is written by a node the rewrite made or changed: only
    there does a border band the docs allow stay a border band."""
    old = {n.SerializeToString() for n in before.graph.node}
    makers = {o: n for n in after.graph.node for o in n.output}
    return all(o.name in makers and makers[o.name].SerializeToString() not in old for o in after.graph.output)


# The refusals the docs list, which stop the pass before any edit on a model the toolkit does
# not take (the lifts to and from 4-D of a computed parameter, a matrix operand or batched
# ScatterND indices).
DOCUMENTED_STOPS = ("Only support constant '", "Not support shape_dims = ", "Not support indices.shape = ",
                    "o_dtype_0 '")  # two data conversions that do not chain


def _declared_as_run(inst, ref):
    """The instance with the declared shapes of its fed inputs and its outputs made those of
    the data fed and of what the model gives, where it holds the toolkit's operators: no
    checker sees such a model, and its Session does not hold the data to the declarations
    (constants keep theirs: their own dims are what a node reads). Rules read the
    declarations, so a model that contradicts them is none a rule is given. None when
    nothing needs it."""
    if not has_ex(inst.model):
        return None
    g = inst.model.graph
    consts = {t.name for t in g.initializer}

    def fits(v, shape):
        t = v.type.tensor_type
        return not t.HasField("shape") or (
            len(t.shape.dim) == len(shape) and
            all(not d.HasField("dim_value") or d.dim_value == s for d, s in zip(t.shape.dim, shape)))

    redo = [(v, list(np.shape(inst.feeds[v.name]))) for v in g.input if v.name not in consts and v.name in inst.feeds]
    redo += list(zip(g.output, (list(np.shape(r)) for r in ref)))
    redo = [(v.name, shape) for v, shape in redo if not fits(v, shape)]
    if not redo:
        return None
    m = onnx.ModelProto()
    m.CopyFrom(inst.model)
    for name, shape in redo:
        for v in itertools.chain(m.graph.input, m.graph.output):
            if v.name == name:
                v.type.tensor_type.shape.CopyFrom(onnx.helper.make_tensor_type_proto(1, shape).tensor_type.shape)
    return Instance(m, inst.feeds, inst.graph_kw, inst.origin, inst.axes)


def _pass_refuses(inst):
    """Whether the fusion pass refuses the model with no rule at all (a model whose sizes
    follow its data, say): such a model is none a rule is given."""
    try:
        fuse(inst.model, "__no_rule__", inst.graph_kw)
    except Exception:  # noqa: BLE001
        return True
    return False


def check(inst, rule, chain, tol_scale=1.0):
    """The outcome of `rule` (with `chain` for a function in no table) on `inst`; on every
    shape set where its graph keywords name several (`check_sets`)."""
    out = _check(inst, rule, chain, tol_scale)
    # Asked only of a failure: it runs the model once more.
    if out.status == "failed" and not inst.graph_kw.get("dynamic_shapes") and not inst.graph_kw.get(OUT_OF_RANGE):
        apart = _ceil_pool_apart(inst)
        if apart:
            return Outcome("invalid", apart)
    return out


def _check(inst, rule, chain, tol_scale):
    if inst.graph_kw.get("dynamic_shapes"):
        return check_sets(inst, rule, chain, tol_scale)
    if inst.graph_kw.get(OUT_OF_RANGE):
        return check_out_of_range(inst, rule, chain, tol_scale)
    bound = INEXACT.get(rule.key)
    if bound and bound.feeds:
        inst = Instance(inst.model, bound.feeds(inst.feeds), inst.graph_kw, inst.origin)
    why = check_valid(inst.model, reference=True)
    if why:
        return Outcome("invalid", why)
    if _SCRATCH:
        _write_scratch(inst, chain)
    try:
        ref = run(inst.model, inst.feeds, inst.graph_kw)
    except Exception as e:  # noqa: BLE001
        return Outcome("invalid", f"reference run: {first_line(e)}")
    redone = _declared_as_run(inst, ref)
    if redone:
        inst = redone
    try:
        with catalog.enter(rule, chain) as key:
            fused = fuse(inst.model, key, inst.graph_kw)
    except Exception as e:  # noqa: BLE001 - a rule may refuse loudly, but never on a valid model
        if _pass_refuses(inst):
            return Outcome("invalid", f"the pass refuses the model whatever the rule: {first_line(e)}")
        if isinstance(e, ValueError) and any(str(e).startswith(p) for p in DOCUMENTED_STOPS):
            return Outcome("declined", f"the documented refusal: {first_line(e)}")
        return Outcome("failed", f"fusion raised {type(e).__name__}: {first_line(e)}")
    if not changed(inst.model, fused):
        return Outcome("declined")
    out = judge(inst, rule, fused, ref, tol_scale)
    if out.status != "kept":
        return out
    if QUANT_TABLE and not INEXACT.get(rule.key):
        what, checked = check_table(inst, rule, chain, ref, tol_scale, _narrowest(inst.model, fused))
        if what:
            return Outcome("failed", what, fused, table=True)
        return Outcome("kept", "", fused, table=checked)
    return out


def _ceil_pool_apart(inst):
    """Why a ceil_mode pool of the instance gives, run, another shape than onnx infers for it,
    and a node reads that output, or None: onnx counts a last window that starts past the
    data, onnxruntime drops it, and the graph records onnx's count. A rule on the reader reads
    a shape the run does not give (the rules count their own pools' windows as onnxruntime
    does; a pool whose output no node reads is still held to that)."""
    model = inst.model
    read = {i for n in model.graph.node for i in n.input}
    pools = [n.output[0] for n in _ceil_pools(model) if n.output and n.output[0] in read]
    if has_ex(model) or not pools:
        return None
    inferred = _inferred(model)
    if inferred is None:
        return None
    g = inferred.graph
    shapes = {v.name: v.type.tensor_type for v in list(g.value_info) + list(g.output)}
    vals = tensor_values(model, inst.feeds, inst.graph_kw)
    for name in pools:
        t = shapes.get(name)
        if t is None or not t.HasField("shape") or name not in vals:
            continue
        dims = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
        got = list(np.shape(vals[name]))
        if len(dims) != len(got) or any(d is not None and d != v for d, v in zip(dims, got)):
            return f"a ceil_mode pool whose sizes onnx and onnxruntime count apart: {name} runs as {got}, onnx infers {dims}"
    return None


def judge(inst, rule, fused, ref, tol_scale=1.0, need_valid=True):
    """Whether `fused`, the rewrite of `inst`, is valid (unless not `need_valid`: the
    original is not), keeps the graph's inputs and outputs (`io_faults`) and keeps the
    outputs `ref` of the original on the instance's inputs: "kept", "failed", or "invalid"
    where the instance itself gives no reference a rewrite can be held to."""
    why = check_valid(fused) if need_valid else None
    if why and has_ex(inst.model) and "Inferred shape and existing shape differ" in why and _ceil_pool(inst.model):
        # onnx and onnxruntime disagree on whether a ceil_mode pool's last window may start in
        # the padding; a toolkit operator beside it hid the disagreement from the checker.
        return Outcome("invalid", f"a ceil_mode pool whose sizes onnx and onnxruntime count apart: {why}")
    outside = _outside_definition(inst.model)
    if why and outside:
        return Outcome("invalid", f"the instance is outside its operator's definition: {outside}")
    if why:
        return Outcome("failed", f"rewritten model invalid: {why}", fused)
    outs_b = [(o.name, o.type.tensor_type.elem_type) for o in inst.model.graph.output]
    outs_a = [(o.name, o.type.tensor_type.elem_type) for o in fused.graph.output]
    if [n for n, _ in outs_b] != [n for n, _ in outs_a]:
        return Outcome("failed", f"outputs {[n for n, _ in outs_a]} for {[n for n, _ in outs_b]}", fused)
    for (n, tb), (_, ta) in zip(outs_b, outs_a):
        if ta and tb and ta != tb:
            return Outcome("failed", f"output {n} declared as type {ta} for {tb}", fused)
    what = io_faults(inst.model, fused)
    if what:
        return Outcome("failed", what, fused)
    try:
        got = run(fused, inst.feeds, inst.graph_kw)
    except Exception as e:  # noqa: BLE001
        if outside:
            return Outcome("invalid", f"the instance is outside its operator's definition: {outside}")
        return Outcome("failed", f"rewritten model fails to run: {first_line(e)}", fused)
    bound = INEXACT.get(rule.key)
    if bound and bound.compare is _border_may_differ and not _outputs_made_by_rewrite(inst.model, fused):
        return Outcome("kept", "values not compared: the border band the docs allow does not reach an output", fused)
    if bound and bound.compare:
        got = bound.compare(ref, got, 1e-3)
    if bound:
        tol_scale *= bound.tol
        if bound.slack:
            tol_scale = max(tol_scale, bound.slack(inst.model) / TOLERANCE[np.dtype(np.float32)])
    least = _narrowest(inst.model, fused)
    what = compare(ref, got, tol_scale, least)
    # A comparison turns where NaN spread into bool values that differ.
    # So does one where a value just short of the type's largest number stands in place of
    # the infinity the model's own arithmetic makes inside: within a row of such values a
    # unit of rounding is a factor e^32 to a Softmax reading them.
    moved = what and ("NaN at" in what or "infinities at" in what or "bool values differ" in what
                      or "a Softmax reading its sentinels" in what)
    if moved and _non_finite_inside(inst, fused):
        return Outcome("invalid", "the model itself overflows inside, or sends infinities into a weighted sum: a "
                                  "rewrite that reorders its arithmetic moves where they appear")
    if what and ("NaN at" in what or "infinities at" in what) and _engine_loses_non_finite(inst.model, fused):
        return Outcome("invalid", "an infinity or NaN met an LSTM or an interpolating Resize, whose kernels in "
                                  "onnxruntime do not carry them the same way in every form")
    if what and _nan_meets_max(inst.model, fused):
        return Outcome("invalid", "a NaN met a ReduceMax, ReduceMin or float64 LogSoftmax, which onnxruntime keeps "
                                  "only where it comes first along the reduction")
    if what and _undefined_cast(inst):
        return Outcome("invalid", "a float Cast to an integer type met a value out of its range, which has no defined result")
    inexact = what and _integer_inexact(inst, fused)
    if inexact:
        return Outcome("invalid", f"no exact integer reference: {inexact}")
    if what and "|d|" in what and _within_own_rounding(inst, ref, got, tol_scale, least):
        what = None
    if what and "|d|" in what and _rounded_alike(inst, fused, tol_scale, least, got):
        what = None
    if what:
        return Outcome("failed", what, fused)
    return Outcome("kept", "", fused)


def _rank(vi):
    t = vi.type.tensor_type
    return len(t.shape.dim) if t.HasField("shape") else None


def io_faults(before, after):
    """What a rewrite broke of the graph's contract with its callers, or None: every graph
    input of `before` that a node reads (or that is a graph output) stays a graph input of
    the same element type and rank, read by a node of `after` or a graph output of it (the
    pass drops an input nothing reads, and the callers feed it by name); every graph output
    keeps its rank. (Output names and element types are checked beside.)"""
    consts = {t.name for t in before.graph.initializer}
    read_b = {i for n in before.graph.node for i in n.input if i}
    outs_b = {o.name for o in before.graph.output}
    ins_a = {i.name: i for i in after.graph.input}
    read_a = {i for n in after.graph.node for i in n.input if i} | _subgraph_reads(after)
    outs_a = {o.name for o in after.graph.output}
    for i in before.graph.input:
        if i.name in consts or (i.name not in read_b and i.name not in outs_b and i.name not in _subgraph_reads(before)):
            continue
        a = ins_a.get(i.name)
        if a is None:
            return f"graph input {i.name} is gone"
        tb, ta = i.type.tensor_type.elem_type, a.type.tensor_type.elem_type
        if tb and ta and tb != ta:
            return f"graph input {i.name} declared as type {ta} for {tb}"
        if _rank(i) is not None and _rank(a) is not None and _rank(i) != _rank(a):
            return f"graph input {i.name} of rank {_rank(a)} for {_rank(i)}"
        if i.name not in read_a and i.name not in outs_a:
            return f"graph input {i.name} is read by no node: a caller's feed of it is refused"
    for o, a in zip(before.graph.output, after.graph.output):
        if _rank(o) is not None and _rank(a) is not None and _rank(o) != _rank(a):
            return f"output {o.name} of rank {_rank(a)} for {_rank(o)}"
    return None


def _subgraph_reads(model):
    """The outer tensors the subgraphs of `model`'s nodes (If, Loop, Scan) read at any depth,
    as node inputs or as results handed on as they are; a name a graph declares itself is its own."""
    out = set()

    def graphs(n):
        for a in n.attribute:
            yield from ([a.g] if a.type == onnx.AttributeProto.GRAPH else
                        list(a.graphs) if a.type == onnx.AttributeProto.GRAPHS else [])

    def walk(g, declared):
        own = declared | {i.name for i in g.input} | {t.name for t in g.initializer} | \
            {o for sn in g.node for o in sn.output}
        out.update(i for sn in g.node for i in sn.input if i and i not in own)
        out.update(o.name for o in g.output if o.name and o.name not in own)
        for sn in g.node:
            for sub in graphs(sn):
                walk(sub, own)

    for n in model.graph.node:
        for g in graphs(n):
            walk(g, set())
    return out


# ---- a perm, axis or index out of range

# What a pass's refusal says where no check of the node's values refused it: an index the
# language or the library caught, not a message of the toolkit's own.
UNCHECKED = ("list index out of range", "tuple index out of range", "index out of range", "_M_range_check",
             "vector::", "basic_string", "bad_alloc", "division by zero", "out of bounds", "bad_array_new_length",
             "unordered_map::at", "map::at", "stoi", "stol")


def clean_refusal(e):
    """Whether the exception `e` is a refusal a user can act on: a message of the toolkit
    naming what is wrong, not a bare key or a range check that caught an unchecked index."""
    msg = str(e).strip()
    if not msg or len(msg.split()) < 3 or isinstance(e, (RecursionError, MemoryError, SystemError)):
        return False
    return not any(u in msg for u in UNCHECKED)


def _still_holds(fused, mark):
    """Whether `fused` still holds the out-of-range value `mark` names, on a node of its
    operator: the rule moved or kept that node as it was, and did not read the value."""
    for n in fused.graph.node:
        if n.op_type != mark["op"]:
            continue
        if "attr" in mark:
            a = next((a for a in n.attribute if a.name == mark["attr"]), None)
            if a is not None and (list(a.ints) if a.type == onnx.AttributeProto.INTS else a.i) == mark["value"]:
                return True
        elif len(n.input) > mark["input"]:
            t = next((t for t in fused.graph.initializer if t.name == n.input[mark["input"]]), None)
            if t is not None and numpy_helper.to_array(t).reshape(-1).tolist() == mark["value"]:
                return True
    return False


def check_out_of_range(inst, rule, chain, tol_scale=1.0):
    """The outcome of `rule` on a model whose chain holds a perm, axis or index out of range
    (otherwise valid): the pass may refuse it with a message of its own, or the rule decline
    it, or rewrite it keeping that node as it was, or into a model the reference refuses as
    well; where the reference runs the model (it takes the value or never reads it) the
    rewrite must keep its outputs. A crash of the process is reported by the pool; a refusal
    that no check made (a bare key, a range check of the library) fails, and so does a
    rewrite that reads the value as valid: one the reference runs where it refuses the
    original."""
    mark = inst.graph_kw[OUT_OF_RANGE]
    where = f"{mark['op']} {mark.get('node') or ''} {mark.get('attr') or 'input %s' % mark.get('input')} " \
            f"{mark['value']}".replace("  ", " ")
    if _SCRATCH:
        _write_scratch(inst, chain, "the pass with no rule")
    try:
        fuse(inst.model, "__no_rule__", inst.graph_kw)
    except Exception as e:  # noqa: BLE001 - the rule never sees the model
        return Outcome("invalid", f"the pass refuses {where} whatever the rule: {first_line(e)}")
    if _SCRATCH:
        _write_scratch(inst, chain, "the rule")
    try:
        with catalog.enter(rule, chain) as key:
            fused = fuse(inst.model, key, inst.graph_kw)
    except Exception as e:  # noqa: BLE001
        if clean_refusal(e):
            return Outcome("declined", f"refused {where}: {first_line(e)}")
        return Outcome("failed", f"on {where}: no clean refusal: {type(e).__name__}: {first_line(e)}")
    if not changed(inst.model, fused):
        return Outcome("declined")
    try:
        ref = run(inst.model, inst.feeds, inst.graph_kw)
    except Exception:  # noqa: BLE001 - the reference refuses the value: the rule must not read it
        if _still_holds(fused, mark):
            return Outcome("kept", f"rewritten keeping {where}", fused)
        what = io_faults(inst.model, fused)
        if what:
            return Outcome("failed", what, fused)
        try:
            run(fused, inst.feeds, inst.graph_kw)
        except Exception as e:  # noqa: BLE001 - still refused: nothing is hidden
            return Outcome("kept", f"rewrote {where}; the reference refuses the rewrite too: {first_line(e, 80)}",
                           fused)
        return Outcome("failed", f"read {where} as valid: the rewrite runs where the reference refuses the "
                                 f"original", fused)
    # The reference takes it: an ordinary instance, but for the checker, which does not.
    return judge(inst, rule, fused, ref, tol_scale, need_valid=check_valid(inst.model) is None)


# ---- graphs of several shape sets

SET_KEYWORDS = ("dynamic_shapes", "dynamic_diff")


def n_sets(graph_kw):
    return len(next(iter(graph_kw["dynamic_shapes"].values())))


def set_feed(value, shape):
    """Set 0's data for an input made to another set's shape: repeated or cut short."""
    v = np.asarray(value)
    shape = [int(d) for d in shape]
    if list(v.shape) == shape:
        return v
    if not v.size or not int(np.prod(shape)):
        return np.zeros(shape, v.dtype)
    return np.resize(v, shape).astype(v.dtype)


def _declare(vi, shape):
    vi.type.tensor_type.shape.CopyFrom(
        onnx.helper.make_tensor_type_proto(vi.type.tensor_type.elem_type or 1, list(shape)).tensor_type.shape)


def set_instance(inst, k):
    """The instance as shape set `k` of its graph keywords sees it, on a graph of one set:
    its graph inputs of that set's shapes, fed that set's data, no recorded inner shapes."""
    shapes = inst.graph_kw["dynamic_shapes"]
    m = onnx.ModelProto()
    m.CopyFrom(inst.model)
    del m.graph.value_info[:]
    for i in m.graph.input:
        if i.name in shapes:
            _declare(i, shapes[i.name][k])
    feeds = {name: set_feed(v, shapes[name][k]) if name in shapes else v for name, v in inst.feeds.items()}
    kw = {key: v for key, v in inst.graph_kw.items() if key not in SET_KEYWORDS}
    return Instance(m, feeds, kw, inst.origin, inst.axes)


def per_set_model(fused, diff, shapes, input_shapes, k):
    """The model a graph of several sets stands for in set `k`: `fused` (which holds set 0's
    constants) with that set's values of the constants in `diff`, its graph inputs of that
    set's shapes, and the inner tensors and outputs of the shapes `shapes` records for it
    (inner tensors it records none for dropped, such outputs of unknown sizes)."""
    m = onnx.ModelProto()
    m.CopyFrom(fused)
    g = m.graph
    for t in g.initializer:
        if t.name in diff:
            t.CopyFrom(numpy_helper.from_array(np.asarray(diff[t.name][k]), t.name))
    for i in g.input:
        if i.name in diff:  # a constant also listed as an input
            _declare(i, np.shape(diff[i.name][k]))
        elif i.name in input_shapes:
            _declare(i, input_shapes[i.name][k])

    def recorded(name):
        s = shapes.get(name)
        return list(s[k]) if s is not None and k < len(s) and s[k] is not None else None
    kept = []
    for v in g.value_info:
        s = recorded(v.name)
        if s is not None:
            _declare(v, s)
            kept.append(v)
    kept = [onnx.ValueInfoProto.FromString(v.SerializeToString()) for v in kept]
    del g.value_info[:]
    g.value_info.extend(kept)
    for o in g.output:
        s = recorded(o.name)
        if s is not None:
            _declare(o, s)
        else:  # of its rank, every size unknown (the checker wants a shape)
            for d in o.type.tensor_type.shape.dim:
                d.Clear()
    return m


def _in_set(detail, k):
    """`detail` of a check on one set as said of set `k`: the set goes into its kind."""
    head, sep, tail = detail.partition(":")
    return f"{head} in shape set {k}{sep}{tail}"


def check_sets(inst, rule, chain, tol_scale=1.0):
    """The outcome of `rule` on a graph of several shape sets: `inst`'s graph keywords hold
    `dynamic_shapes` (every graph input's shape in each set) and `dynamic_diff`, its model
    the axes that differ between sets symbolic, its feeds set 0's. For each set the model
    the pass leaves (`per_set_model`) must be valid and give that set's outputs of the
    original on that set's inputs (`set_instance`). A pass that raises fails, unless it
    raises on the instance of set 0 alone too; a rule that makes no change declines."""
    n = n_sets(inst.graph_kw)
    bound = INEXACT.get(rule.key)
    why = check_valid(inst.model, reference=True)
    if why:
        return Outcome("invalid", f"with its shape sets: {why}")
    sets = [set_instance(inst, k) for k in range(n)]
    if bound and bound.feeds:
        for s in sets:
            s.feeds = bound.feeds(s.feeds)
    for k, s in enumerate(sets[1:], 1):  # set 0's is the checked model with its sizes given
        why = check_valid(s.model, reference=True)
        if why:
            return Outcome("invalid", _in_set(why, k))
    if _SCRATCH:
        _write_scratch(inst, chain)
    refs = []
    for k, s in enumerate(sets):
        try:
            refs.append(run(s.model, s.feeds, s.graph_kw))
        except Exception as e:  # noqa: BLE001
            return Outcome("invalid", f"reference run in shape set {k}: {first_line(e)}")
        sets[k] = _declared_as_run(s, refs[k]) or s
    try:
        with catalog.enter(rule, chain) as key:
            ir = fuse(inst.model, key, inst.graph_kw, graph=True)
            fused, diff, shapes = ir.model, dict(ir.dynamic_diff or {}), dict(ir.dynamic_shapes or {})
    except Exception as e:  # noqa: BLE001
        if _pass_refuses(inst):
            return Outcome("invalid", f"the pass refuses the model's shape sets whatever the rule: {first_line(e)}")
        if isinstance(e, ValueError) and any(str(e).startswith(p) for p in DOCUMENTED_STOPS):
            return Outcome("declined", f"the documented refusal: {first_line(e)}")
        try:
            with catalog.enter(rule, chain) as key:
                fuse(sets[0].model, key, sets[0].graph_kw)
        except Exception:  # noqa: BLE001
            return Outcome("declined", f"raises on set 0 alone too: {first_line(e)}")
        return Outcome("failed", f"fusion raised {type(e).__name__} under {n} shape sets: {first_line(e)}")
    if not changed(inst.model, fused):
        return Outcome("declined", f"no change under {n} shape sets")
    for k, s in enumerate(sets):
        out = judge(s, rule, per_set_model(fused, diff, shapes, inst.graph_kw["dynamic_shapes"], k), refs[k],
                    tol_scale)
        if out.status != "kept":
            if out.status == "failed" and _sets_garbled(inst, sets, refs, tol_scale):
                return Outcome("invalid", "the pass's shape sets break the model whatever the rule: " +
                               _in_set(out.detail, k))
            return Outcome(out.status, _in_set(out.detail, k), fused)
    return Outcome("kept", "", fused)


def _sets_garbled(inst, sets, refs, tol_scale):
    """Whether the models of the sets that the pass leaves with no rule at all already fail
    the per-set check: then the fault is no rule's."""
    try:
        ir = fuse(inst.model, "__no_rule__", inst.graph_kw, graph=True)
        fused, diff, shapes = ir.model, dict(ir.dynamic_diff or {}), dict(ir.dynamic_shapes or {})
    except Exception:  # noqa: BLE001
        return True
    nobody = catalog.Rule("__no_rule__", "", "fuse_rules", (), False, True)
    return any(judge(s, nobody, per_set_model(fused, diff, shapes, inst.graph_kw["dynamic_shapes"], k), refs[k],
                     tol_scale).status == "failed" for k, s in enumerate(sets))


# ---- the quantisation table's oracle

# Whether each fired instance runs once more with a table calibrated from the original.
QUANT_TABLE = True
# New tensors whose range may miss values no output shows, by rule.
TABLE_UNCOVERED_OK = {
    # The LSTM runs on a batch padded to the target's size and the rows of the real batch are
    # sliced back out: the padded output takes the range of those rows, and its padding rows,
    # which nothing reads, may fall outside it.
    "align_lstm_batch": "the padded rows are sliced away",
}


def tensor_values(model, feeds, graph_kw=None):
    """Every tensor's value on `feeds` that a run can show: the inputs, the constants, and
    every node output onnx can type (only the graph outputs where the toolkit's operators
    appear, whose types onnx cannot infer)."""
    vals = {k: np.asarray(v) for k, v in feeds.items()}
    vals.update(consts_of(model))
    names = [o.name for o in model.graph.output]
    probe = model
    if not has_ex(model):
        try:
            inferred = onnx.shape_inference.infer_shapes(model)
        except Exception:  # noqa: BLE001
            inferred = None
        if inferred is not None:
            probe = onnx.ModelProto()
            probe.CopyFrom(inferred)
            have = set(names)
            for v in inferred.graph.value_info:
                if v.name not in have and v.type.tensor_type.elem_type:
                    probe.graph.output.append(v)
                    have.add(v.name)
            names = [o.name for o in probe.graph.output]
    try:
        outs = run(probe, feeds, graph_kw)
    except Exception:  # noqa: BLE001 - an inner tensor onnxruntime will not hand out
        try:
            outs, names = run(model, feeds, graph_kw), [o.name for o in model.graph.output]
        except Exception:  # noqa: BLE001
            return vals
    vals.update({n: np.asarray(v) for n, v in zip(names, outs)})
    return vals


def _float_names(model):
    g = model.graph
    read = {i for n in g.node for i in n.input if i}
    names = [i.name for i in g.input] + [t.name for t in g.initializer if t.name in read]
    return names + [o for n in g.node for o in n.output if o]


def calibrated_table(model, vals):
    """What a calibration of `model` on these values gives: for every float tensor with a
    finite value, its minimum and maximum as one int8 range."""
    tab = {}
    for name in dict.fromkeys(_float_names(model)):
        v = vals.get(name)
        if v is None or v.dtype.kind != "f" or not v.size:
            continue
        fin = np.asarray(v, np.float64)
        fin = fin[np.isfinite(fin)]
        if not fin.size:
            continue
        lo, hi = float(fin.min()), float(fin.max())
        tab[name] = dict(name=name, dtype="int8", qtype="int8", qmethod="", min=[lo], max=[hi],
                         scale=[max(abs(lo), abs(hi), 1e-8) / 127], zero_point=[0])
    return tab


def _signatures(model):
    """Tensor name -> a digest of how its value is computed (its producer, attributes and
    inputs down to the graph's inputs and constants): two tensors of equal digest hold equal
    values on equal inputs."""
    import hashlib
    g = model.graph
    consts = {t.name: t for t in g.initializer}
    prod = {o: (n, k) for n in g.node for k, o in enumerate(n.output) if o}
    memo = {}

    def sig(name):
        if not name:
            return ""
        if name in memo:
            return memo[name]
        memo[name] = "cycle"
        if name in consts:
            a = numpy_helper.to_array(consts[name])
            text = b"c" + a.dtype.str.encode() + repr(a.shape).encode() + a.tobytes()
        elif name in prod:
            n, k = prod[name]
            parts = [n.op_type.encode(), n.domain.encode(), str(k).encode()]
            parts += sorted(a.SerializeToString() for a in n.attribute)
            parts += [sig(i).encode() for i in n.input]
            text = b"\0".join(parts)
        else:
            text = b"in\0" + name.encode()
        memo[name] = hashlib.sha1(text).hexdigest()
        return memo[name]

    import sys
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(max(old, 20000))
    try:
        for name in _float_names(model):
            sig(name)
    finally:
        sys.setrecursionlimit(old)
    return memo


def _bitwise_equal(a, b):
    if a is None or b is None:
        return False
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")


def table_faults(before, after, tab_before, tab_after, vals_before, vals_after, least=None, uncovered_ok=False,
                 shown_as_run=True, changed_held=True):
    """What breaks the table's rule after a rewrite from `before` to `after`: a tensor whose
    values the rewrite did not change keeps its range; the range of a new tensor, or of one
    the rewrite gave new values, where it has one, covers its values (within the rounding the
    comparison of outputs allows: the values come from another computation). Unless
    `shown_as_run` (the values shown are those of the plain runs), values tell neither: a
    tensor keeps its values where its computation is the same, and new tensors' ranges are
    not checked. Unless `changed_held`, the ranges of
    tensors given new values are not checked either. None when it holds."""
    sb, sa = _signatures(before), _signatures(after)
    old_names = set(_float_names(before))
    after_consts = {t.name for t in after.graph.initializer}
    # An old tensor nothing reads any more (a Split's unused part, widened) is quantised for no one.
    live = {i for n in after.graph.node for i in n.input} | {o.name for o in after.graph.output}
    uncovered_ok = uncovered_ok or not shown_as_run
    for name in dict.fromkeys(_float_names(after)):
        e = tab_after.get(name)
        same = name in old_names and (sb.get(name) == sa.get(name) or (
            shown_as_run and _bitwise_equal(vals_before.get(name), vals_after.get(name))))
        if name in tab_before and same:
            was = (list(tab_before[name]["min"]), list(tab_before[name]["max"]))
            if e is None:
                return f"quant table: {name} keeps its values and lost its range [{was[0][0]:.4g}, {was[1][0]:.4g}]"
            now = (list(e["min"]), list(e["max"]))
            # A constant the rewrite wrote anew may have its record emptied: its range is
            # taken from its values again (Gemm bias + 0 keeps the bias's values).
            if now != was and not (now[0] or now[1]) and name in after_consts:
                continue
            if now != was:
                became = f"[{min(now[0]):.4g}, {max(now[1]):.4g}]" if now[0] and now[1] else "empty"
                return f"quant table: {name} keeps its values [{was[0][0]:.4g}, {was[1][0]:.4g}] and its range became {became}"
        # A new tensor, or a computed one whose values the rewrite changed: its range, where it
        # has one, covers what it holds now. A constant written anew under its old name is
        # not held to this: its values stand in the model for whoever quantises it.
        elif (not same and e is not None and name in vals_after and not uncovered_ok
              and (name not in old_names or (changed_held and name not in after_consts and name in live))):
            v = np.asarray(vals_after[name], np.float64)
            v = v[np.isfinite(v)]
            if not v.size or not len(e["min"]) or not len(e["max"]):
                continue
            lo, hi = min(e["min"]), max(e["max"])
            tol = max(TOLERANCE.get(np.asarray(vals_after[name]).dtype, 1e-4), TOLERANCE.get(least, 0.0))
            slack = tol * max(1.0, float(np.abs(v).max()))
            if v.min() < lo - slack or v.max() > hi + slack:
                what = "new tensor" if name not in old_names else "tensor given new values"
                return (f"quant table: {what} {name} holds [{v.min():.4g}, {v.max():.4g}] outside its range "
                        f"[{lo:.4g}, {hi:.4g}]")
    return None


def check_table(inst, rule, chain, ref, tol_scale=1.0, least=None):
    """The rule run once more with a table calibrated from the original on the instance's
    inputs: the rewrite must keep the meaning and the table its rule (`table_faults`).
    (what failed or None, whether a table was checked)."""
    vals_before = tensor_values(inst.model, inst.feeds, inst.graph_kw)
    tab = calibrated_table(inst.model, vals_before)
    if not tab:
        return None, False
    import copy
    tab_before = copy.deepcopy(tab)
    kw = {k: v for k, v in inst.graph_kw.items() if k != "quant_tab"}
    try:
        with catalog.enter(rule, chain) as key:
            fused = fuse(inst.model, key, kw, tab=tab)
    except Exception as e:  # noqa: BLE001
        if isinstance(e, ValueError) and any(str(e).startswith(p) for p in DOCUMENTED_STOPS):
            return None, False
        return f"with a calibrated table: fusion raised {type(e).__name__}: {first_line(e)}", True
    if not changed(inst.model, fused):
        return None, False
    why = check_valid(fused)
    if why:
        return f"with a calibrated table: rewritten model invalid: {why}", True
    try:
        got = run(fused, inst.feeds, inst.graph_kw)
    except Exception as e:  # noqa: BLE001
        return f"with a calibrated table: rewritten model fails to run: {first_line(e)}", True
    what = compare(ref, got, tol_scale, least)
    # The table's converters reorder arithmetic too: where a model overflows inside, where
    # its infinities and NaNs fall follows that order, as in the run without a table.
    # So does one where a value just short of the type's largest number stands in place of
    # the infinity the model's own arithmetic makes inside: within a row of such values a
    # unit of rounding is a factor e^32 to a Softmax reading them.
    moved = what and ("NaN at" in what or "infinities at" in what or "bool values differ" in what
                      or "a Softmax reading its sentinels" in what)
    if moved and _non_finite_inside(inst, fused):
        return None, False
    rounded_apart = False
    if what and "|d|" in what and _within_own_rounding(inst, ref, got, tol_scale, least):
        what, rounded_apart = None, True
    if what and "|d|" in what and _rounded_alike(inst, fused, tol_scale, least, got):
        what, rounded_apart = None, True
    if what and _integer_inexact(inst, fused):
        return None, False
    if what:
        return f"with a calibrated table: {what}", True
    vals_after = tensor_values(fused, inst.feeds, inst.graph_kw)
    # Where showing the inner tensors changes what the model gives, their shown values are no
    # values of the run the table stands for: only what the graph tells is compared.
    shown = _shown_as_run(inst.model, vals_before, ref, least) and _shown_as_run(fused, vals_after, got, least)
    # Where the outputs agree only once rounding is allowed for, a tensor given new values
    # may lie past the calibrated range by as much: only the ranges of tensors that kept
    # their values, and of new ones, are held.
    return table_faults(inst.model, fused, tab_before, tab, vals_before, vals_after, least,
                        uncovered_ok=rule.key in TABLE_UNCOVERED_OK, shown_as_run=shown,
                        changed_held=not rounded_apart), True


def _shown_as_run(model, vals, outs, least=None):
    """Whether the run that showed every inner tensor (`tensor_values`) gave the graph outputs
    `outs` of the plain run, within the comparison's tolerance. onnxruntime computes float16
    in float32 on the CPU and rounds a tensor it hands out, while the next node may read it
    unrounded: the values shown, and what follows them, then depend on which tensors are
    shown (by a unit of float16 in most models, by far more next to its largest number)."""
    shown = [vals.get(o.name) for o in model.graph.output]
    return all(v is not None for v in shown) and compare(outs, shown, least=least) is None


_INT_RANGE = {t: (np.iinfo(onnx.helper.tensor_dtype_to_np_dtype(t)).min, np.iinfo(onnx.helper.tensor_dtype_to_np_dtype(t)).max)
              for t in (onnx.TensorProto.INT8, onnx.TensorProto.UINT8, onnx.TensorProto.INT16, onnx.TensorProto.UINT16,
                        onnx.TensorProto.INT32, onnx.TensorProto.UINT32, onnx.TensorProto.INT64, onnx.TensorProto.UINT64)}


def _undefined_cast(inst):
    """Whether a Cast of floats to an integer type in the instance meets a value outside the
    type's range (or NaN): C++ leaves that conversion undefined, and onnxruntime's result
    then depends on the code path, so no rewrite can be held to it."""
    model = inst.model
    casts = [n for n in model.graph.node if n.op_type == "Cast" and n.input and
             any(a.name == "to" and a.i in _INT_RANGE for a in n.attribute)]
    if not casts or has_ex(model):
        return False
    try:
        inferred = onnx.shape_inference.infer_shapes(model)
    except Exception:  # noqa: BLE001
        return False
    known = {v.name: v for v in itertools.chain(inferred.graph.input, inferred.graph.value_info, inferred.graph.output)}
    probe = onnx.ModelProto()
    probe.CopyFrom(inferred)
    names = []
    for n in casts:
        v = known.get(n.input[0])
        if v is None or v.type.tensor_type.elem_type not in (onnx.TensorProto.FLOAT, onnx.TensorProto.FLOAT16,
                                                               onnx.TensorProto.DOUBLE):
            continue
        if n.input[0] not in {o.name for o in probe.graph.output}:
            probe.graph.output.append(v)
        names.append((n.input[0], next(a.i for a in n.attribute if a.name == "to")))
    if not names:
        return False
    try:
        outs = dict(zip([o.name for o in probe.graph.output], run(probe, inst.feeds, inst.graph_kw)))
    except Exception:  # noqa: BLE001
        return False
    for name, to in names:
        v = np.asarray(outs[name], np.float64)
        lo, hi = _INT_RANGE[to]
        if np.any(~np.isfinite(v)) or np.any(np.trunc(v) < lo) or np.any(np.trunc(v) > hi):
            return True
    return False


# onnxruntime computes these on integers through a floating type, exact below the bound of
# its mantissa: the interpolating Resize in float32, the reductions in double.
_RESIZE_EXACT = float(2 ** 24)
_REDUCE_EXACT = float(2 ** 53)
_INT_REDUCES = {"ReduceSum": "sum", "ReduceMean": "sum", "ReduceL1": "sum", "ReduceLogSumExp": "sum",
                "ReduceSumSquare": "square", "ReduceL2": "square", "ReduceProd": "prod"}
# Integer arithmetic whose exact result the oracle can tell: beyond the type's range ONNX
# defines none, and onnxruntime's wraps or saturates by kernel.
_INT_ARITH = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Neg": np.negative, "Abs": np.abs,
              "Sum": lambda *a: functools.reduce(np.add, a)}


def _integer_inexact(inst, fused=None):
    """Why the instance (or its rewrite `fused`) gives no exact integer reference, or None:
    an interpolating Resize or a reduction meets integers past its floating type's exact
    range, or integer arithmetic leaves its type's range. The rewrite's exact result then
    differs from onnxruntime's rounded or wrapped one."""
    for model in (inst.model, fused):
        if model is None or has_ex(model):
            continue
        vals = _all_values(model, inst.feeds, inst.graph_kw)
        if vals is None:
            continue
        for n in model.graph.node:
            ins = [vals.get(i) if i else None for i in n.input]
            x = ins[0] if ins else None
            if x is None or np.asarray(x).dtype.kind not in "iu" or not np.size(x):
                continue
            x = np.asarray(x)
            what = None
            if n.op_type == "Resize" and _attr_s(n, "mode", b"nearest") != b"nearest":
                if np.abs(x.astype(np.float64)).max() >= _RESIZE_EXACT:
                    what = "an interpolating Resize computes them in float32"
            elif n.op_type in _INT_REDUCES:
                what = _reduce_inexact(n, x, ins, _INT_REDUCES[n.op_type])
            elif n.op_type == "Pow" and len(ins) == 2 and ins[1] is not None:
                what = _int_pow_undefined(x, np.asarray(ins[1]))
            elif n.op_type in _INT_ARITH and all(i is not None for i in ins):
                what = _arith_overflows(n.op_type, ins, np.iinfo(x.dtype))
            elif n.op_type == "MatMul" and len(ins) == 2 and ins[1] is not None:
                bound = np.abs(x.astype(np.float64)) @ np.abs(np.asarray(ins[1], np.float64))
                if bound.size and bound.max() > np.iinfo(x.dtype).max:
                    what = "its products may leave the type's range"
            if what:
                return f"{n.op_type} {n.name} on {x.dtype}: {what}"
    return None


def _attr_s(n, name, default):
    return next((a.s for a in n.attribute if a.name == name), default)


def _reduce_inexact(n, x, ins, kind):
    a = np.abs(x.astype(np.float64))
    axes = next((list(at.ints) for at in n.attribute if at.name == "axes"), None)
    if axes is None and len(ins) > 1 and ins[1] is not None:
        axes = np.asarray(ins[1]).ravel().tolist()
    noop = any(at.name == "noop_with_empty_axes" and at.i for at in n.attribute)
    if not axes and noop:
        return None
    try:
        axes = tuple(sorted({int(k) % x.ndim for k in axes})) if axes and x.ndim else None
    except (TypeError, ValueError):
        axes = None
    # The sum of magnitudes bounds every partial sum, whatever order the kernel takes.
    if kind == "prod":
        bound = np.prod(np.maximum(a, 1.0), axis=axes)
    else:
        bound = np.sum(a * a if kind == "square" else a, axis=axes)
    top = float(np.max(bound))
    if n.op_type in ("ReduceSum", "ReduceSumSquare", "ReduceProd") and top > np.iinfo(x.dtype).max:
        return "its result may leave the type's range"
    if top >= _REDUCE_EXACT:
        return "the reduction computes them in double"
    return None


def _int_pow_undefined(base, exp):
    """Why an integer base's power has no integer value, or None: onnxruntime computes it in a
    floating type and casts back, and a fraction below 1, a NaN, an infinity or a value past
    the type's range comes out as its kernel's cast makes it (a 3-D and a 4-D broadcast
    differ)."""
    try:
        b, e = np.broadcast_arrays(base.astype(np.float64), exp.astype(np.float64))
    except ValueError:
        return None
    info = np.iinfo(base.dtype)
    with np.errstate(all="ignore"):
        r = np.power(b, e)
    if np.any((e < 0) & (np.abs(b) != 1)):
        return "a negative exponent makes a fraction"
    if np.any(~np.isfinite(r)):
        return "a fractional exponent of a negative base makes no number"
    if np.any(r < float(info.min)) or np.any(r > float(info.max)):
        return "the exact result leaves the type's range"
    return None


def _arith_overflows(op, ins, info):
    args = [np.asarray(v) for v in ins]
    approx = _INT_ARITH[op](*[v.astype(np.float64) for v in args])
    if np.size(approx) and np.abs(approx).max() >= 2.0 ** 52:  # float64 no longer tells the edge
        approx = _INT_ARITH[op](*[v.astype(object) for v in args])
    if np.size(approx) and (np.any(approx < int(info.min)) or np.any(approx > int(info.max))):
        return "the exact result leaves the type's range"
    return None


_SUMS = ("Conv", "ConvTranspose", "MatMul", "Gemm", "Einsum")


def _all_values(model, feeds, graph_kw):
    """Every tensor of `model`'s run that shape inference records, its constants and its
    feeds by name; None where the model does not run so."""
    try:
        inferred = onnx.shape_inference.infer_shapes(model)
    except Exception:  # noqa: BLE001
        return None
    probe = onnx.ModelProto()
    probe.CopyFrom(inferred)
    have = {o.name for o in probe.graph.output}
    for v in inferred.graph.value_info:
        if v.name not in have:
            probe.graph.output.append(v)
    try:
        vals = dict(zip([o.name for o in probe.graph.output], run(probe, feeds, graph_kw)))
    except Exception:  # noqa: BLE001
        return None
    vals.update({t.name: numpy_helper.to_array(t) for t in model.graph.initializer})
    vals.update({k: np.asarray(v) for k, v in feeds.items()})
    return vals


def _non_finite(v):
    return v is not None and np.asarray(v).dtype.kind == "f" and not bool(np.all(np.isfinite(v)))


def _non_finite_inside(inst, fused=None):
    """Whether the instance's own run makes an infinity or NaN from finite operands (an
    overflow), or feeds one into a weighted sum, where a zero weight gives NaN. Where those
    appear then follows the order of the arithmetic, which a rewrite may change. A new sum of
    `fused` counts too where its data holds one that came from a computed or fed tensor of
    the original: a rule that moves data by 0/1 weights declines constant infinities, but
    cannot see those."""
    model = inst.model
    if has_ex(model):
        # No value of its inside can be shown: a constant at its type's edge, which one sum or
        # product with an ordinary value takes past the largest number, stands for the overflow.
        return _edge_constant(model)
    vals = _all_values(model, inst.feeds, inst.graph_kw)
    if vals is None:
        return False

    def finite(name):
        return not _non_finite(vals.get(name))

    if fused is not None and _new_sum_reads_computed_non_finite(fused, inst, vals):
        return True
    for n in model.graph.node:
        ins = [i for i in n.input if i]
        if n.op_type in _SUMS and ins and not finite(ins[0]):
            return True
        if all(finite(i) for i in ins) and not all(finite(o) for o in n.output if o):
            return True
    return False


def _edge_constant(model):
    """Whether a float constant of `model` holds a finite value beyond a sixteenth of its
    type's largest number."""
    for t in model.graph.initializer:
        a = numpy_helper.to_array(t)
        if a.dtype.kind == "f" and a.size:
            finite = np.abs(a[np.isfinite(a)].astype(np.float64))
            if finite.size and finite.max() > np.finfo(a.dtype).max / 16:
                return True
    return False


def _new_sum_reads_computed_non_finite(fused, inst, vals):
    """Whether a sum of `fused` reads an infinity or NaN traced back, through the nodes of
    `fused`, to a tensor of the original that holds one and is no constant of it."""
    if has_ex(fused):
        return False
    fvals = _all_values(fused, inst.feeds, inst.graph_kw)
    if fvals is None:
        return False
    consts = {t.name for t in inst.model.graph.initializer}
    writer = {o: n for n in fused.graph.node for o in n.output if o}
    for n in fused.graph.node:
        if n.op_type not in _SUMS or not n.input or not _non_finite(fvals.get(n.input[0])):
            continue
        seen, todo = set(), [n.input[0]]
        while todo:
            t = todo.pop()
            if t in seen or t in consts:
                continue
            seen.add(t)
            if t in vals:
                if _non_finite(vals[t]):
                    return True
                continue
            if t in writer:
                todo.extend(i for i in writer[t].input if i)
    return False


def _ceil_pools(model):
    return [n for n in model.graph.node if n.op_type in ("MaxPool", "AveragePool", "LpPool") and
            any(a.name == "ceil_mode" and a.i == 1 for a in n.attribute)]


def _ceil_pool(model):
    return bool(_ceil_pools(model))


def _nan_meets_max(model, fused):
    """Whether a constant NaN can reach onnxruntime's ReduceMax or ReduceMin, which keep it
    only where it comes first along the reduction: another layout gives finite values apart.
    Its float64 LogSoftmax, which takes the row's maximum first, does the same."""
    nan_types = {a.dtype for a in (numpy_helper.to_array(t) for t in model.graph.initializer)
                 if a.dtype.kind == "f" and np.isnan(a).any()}
    if not nan_types:
        return False
    ops = {n.op_type for n in itertools.chain(model.graph.node, fused.graph.node)}
    return bool(ops & {"ReduceMax", "ReduceMin"}) or (np.dtype(np.float64) in nan_types and "LogSoftmax" in ops)


def _engine_loses_non_finite(model, fused):
    """Whether a constant infinity or NaN of the instance can reach one of onnxruntime's
    kernels that do not carry it faithfully: its LSTM drops a NaN in the states once it has a
    bias input, its linear and cubic Resize weigh neighbours by 0 along an axis of scale 1 in
    some ranks and not in others (0 times an infinity is NaN)."""
    if not any(not np.all(np.isfinite(a)) for a in
               (numpy_helper.to_array(t) for t in model.graph.initializer) if a.dtype.kind == "f"):
        return False
    for n in itertools.chain(model.graph.node, fused.graph.node):
        if n.op_type == "LSTM":
            return True
        if n.op_type == "Resize" and any(a.name == "mode" and a.s in (b"linear", b"cubic") for a in n.attribute):
            return True
    return False


def _narrowest(*models):
    """The narrowest float type data flows through in any of `models`, or None."""
    if BFLOAT16 is not None and any(_through_type(m, onnx.TensorProto.BFLOAT16) for m in models):
        return BFLOAT16
    return np.dtype(np.float16) if any(_through_half(m) for m in models) else None


def _through_type(model, elem):
    g = model.graph
    if any(v.type.tensor_type.elem_type == elem for v in list(g.input) + list(g.output) + list(g.value_info)):
        return True
    if any(t.data_type == elem for t in g.initializer):
        return True
    return any(n.op_type == "Cast" and any(a.name == "to" and a.i == elem for a in n.attribute) for n in g.node)


def _through_half(model):
    """Whether float16 data flows anywhere in `model`. onnxruntime computes float16 arithmetic
    in float32 and drops the rounding where a Cast back to float32 follows at once, so which
    roundings happen depends on where the Casts stand, not only on the output's type."""
    g = model.graph
    half = onnx.TensorProto.FLOAT16
    if any(v.type.tensor_type.elem_type == half for v in list(g.input) + list(g.output) + list(g.value_info)):
        return True
    if any(t.data_type == half for t in g.initializer):
        return True
    return any(n.op_type == "Cast" and any(a.name == "to" and a.i == half for a in n.attribute) for n in g.node)


def inner_types(model):
    """The op types of a model, for the coverage report."""
    return sorted({n.op_type for n in model.graph.node})


def model_key(inst):
    """What makes two instances the same one."""
    h = [inst.model.SerializeToString(), repr(sorted(inst.graph_kw.items())).encode()]
    for name in sorted(inst.feeds):
        v = np.asarray(inst.feeds[name])
        h.append(name.encode() + v.dtype.str.encode() + repr(v.shape).encode() + v.tobytes())
    import hashlib
    return hashlib.sha1(b"\0".join(h)).hexdigest()


def feeds_for(model, rng):
    """Inputs for a model's graph inputs that no initializer holds: ordinary values."""
    inits = {t.name for t in model.graph.initializer}
    out = {}
    for i in model.graph.input:
        if i.name in inits:
            continue
        t = i.type.tensor_type
        shape = [d.dim_value if d.HasField("dim_value") and d.dim_value > 0 else 1 for d in t.shape.dim]
        dt = onnx.helper.tensor_dtype_to_np_dtype(t.elem_type)
        if dt == np.bool_:
            out[i.name] = rng.random(shape) < 0.5
        elif np.dtype(dt).kind in "iu":
            out[i.name] = rng.integers(0 if np.dtype(dt).kind == "u" else -4, 5, size=shape).astype(dt)
        else:
            out[i.name] = rng.standard_normal(shape).astype(dt)
    return out


def consts_of(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def all_names(model):
    g = model.graph
    return set(itertools.chain((i.name for i in g.input), (t.name for t in g.initializer),
                               (o for n in g.node for o in n.output)))
