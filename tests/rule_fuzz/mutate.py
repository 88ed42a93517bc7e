"""The rule tests' fixtures mutated along the axes blind draws cover: the data's element type,
a constant's rank against the data's, any attribute of any node over its domain, constants'
values (zero, negative, infinities, NaN, equal entries, thresholds), one tensor read twice,
another reader of a tensor, an inner tensor made a graph output, the opset, the inputs'
sizes, the target and optimisation level. A fixture holds a rule's exact conditions, which
blind draws rarely meet; its mutations test what the fixture does not vary."""
import copy
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from rule_fuzz import opgen, oracle
from rule_fuzz.blind import TARGETS
from rule_fuzz.opgen import Ctx
from rule_fuzz.oracle import Instance

HERE = os.path.dirname(os.path.abspath(__file__))
RULE_TESTS = os.path.join(os.path.dirname(HERE), "py", "rules")

_FIXTURES = None


def fixtures():
    """Rule key -> [(model, graph_kw, feeds)] from the rule tests."""
    global _FIXTURES
    if _FIXTURES is None:
        for p in (os.path.dirname(RULE_TESTS), RULE_TESTS):
            if p not in sys.path:
                sys.path.insert(0, p)
        import fixture_gather
        out = {}
        for keys, model, graph_kw, feeds in fixture_gather.gather(with_fuse_calls=True):
            for k in keys:
                out.setdefault(k, []).append((model, graph_kw or {}, feeds))
        _FIXTURES = out
    return _FIXTURES


def add_seed(key, model, graph_kw=None, feeds=None):
    """Another starting point for `key` (an instance harvested from another rule's output)."""
    fixtures().setdefault(key, []).append((model, graph_kw or {}, feeds))


# ---- model edits

def strip(model):
    m = copy.deepcopy(model)
    del m.graph.value_info[:]
    return m


def reinfer(model):
    """The model with its outputs' types and shapes inferred afresh; None where it cannot be."""
    m = strip(model)
    for o in m.graph.output:
        o.type.tensor_type.ClearField("shape")
        o.type.tensor_type.elem_type = 0
    try:
        inferred = onnx.shape_inference.infer_shapes(m, check_type=True, strict_mode=True, data_prop=True)
    except Exception:  # noqa: BLE001
        return None if not oracle.has_ex(m) else _keep_outputs(model, m)
    by_name = {o.name: o for o in inferred.graph.output}
    for o in m.graph.output:
        io = by_name.get(o.name)
        if io is None or not io.type.tensor_type.elem_type:
            return None
        o.CopyFrom(io)
    return m


def _keep_outputs(model, m):
    # A model of the toolkit's operators keeps its declared outputs: onnx cannot infer them.
    for o, old in zip(m.graph.output, model.graph.output):
        o.CopyFrom(old)
    return m


def _inits(model):
    return {t.name: k for k, t in enumerate(model.graph.initializer)}


def _const_nodes(model):
    return {n.output[0]: n for n in model.graph.node if n.op_type == "Constant" and n.output}


def _readers(model):
    out = {}
    for n in model.graph.node:
        for k, i in enumerate(n.input):
            out.setdefault(i, []).append((n, k))
    return out


def _replace_init(model, name, arr):
    k = _inits(model)[name]
    model.graph.initializer[k].CopyFrom(numpy_helper.from_array(np.asarray(arr), name))


def _set_attr(node, name, value):
    keep = [a for a in node.attribute if a.name != name]
    del node.attribute[:]
    node.attribute.extend(keep)
    if value is not None:
        if isinstance(value, (list, tuple)) and not value:
            node.attribute.append(helper.make_attribute(name, [], attr_type=onnx.AttributeProto.INTS))
        else:
            node.attribute.append(helper.make_attribute(name, value))


def _attr(node, name):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return None


def _shapes(model, feeds):
    """Tensor name -> shape, from a run's values where the model runs, else inference."""
    out = {}
    try:
        inferred = onnx.shape_inference.infer_shapes(strip(model), data_prop=True)
        for v in list(inferred.graph.input) + list(inferred.graph.value_info) + list(inferred.graph.output):
            t = v.type.tensor_type
            if t.HasField("shape"):
                out[v.name] = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
    except Exception:  # noqa: BLE001
        pass
    for t in model.graph.initializer:
        out[t.name] = list(t.dims)
    return out


# ---- the mutations: each takes (ctx, model, feeds, kw) and returns (model, feeds, kw) or None

def m_retype(ctx, model, feeds, kw):
    """Every float32 tensor, constant and Cast target becomes another element type."""
    to = ctx.pick(["float16", "float16", "int32", "int64", "int8", "uint8"])
    np_to = opgen.np_type(to)
    onnx_to = opgen.TYPES[to][1]
    m = strip(model)
    hit = False
    for v in list(m.graph.input) + list(m.graph.output):
        if v.type.tensor_type.elem_type == TensorProto.FLOAT:
            v.type.tensor_type.elem_type = onnx_to
            hit = True
    for t in m.graph.initializer:
        if t.data_type == TensorProto.FLOAT:
            arr = numpy_helper.to_array(t)
            if to in opgen.INTS:
                info = np.iinfo(np_to)
                arr = np.clip(np.nan_to_num(np.round(arr * 2)), info.min, info.max)
            else:
                # Finite values stay finite: float32's lowest becomes float16's, not an infinity.
                big = float(np.finfo(np_to).max)
                arr = np.where(np.isfinite(arr), np.clip(arr, -big, big), arr)
            t.CopyFrom(numpy_helper.from_array(arr.astype(np_to), t.name))
            hit = True
    for n in m.graph.node:
        if n.op_type == "Cast" and _attr(n, "to") == TensorProto.FLOAT:
            _set_attr(n, "to", onnx_to)
        if n.op_type == "Constant":
            for a in n.attribute:
                if a.name == "value" and a.t.data_type == TensorProto.FLOAT:
                    arr = numpy_helper.to_array(a.t).astype(np_to)
                    a.t.CopyFrom(numpy_helper.from_array(arr, a.t.name))
    if not hit:
        return None
    new_feeds = {}
    for k, v in feeds.items():
        if v.dtype == np.float32:
            if to in opgen.INTS:
                info = np.iinfo(np_to)
                v = np.clip(np.round(v * 3), info.min, info.max)
            v = v.astype(np_to)
        new_feeds[k] = v
    return m, new_feeds, kw


def m_const_rank(ctx, model, feeds, kw):
    """A constant of one element or one per channel given a rank above or below its own."""
    inits = [t for t in model.graph.initializer if t.data_type not in (TensorProto.INT64,) or ctx.chance(0.2)]
    inits = [t for t in inits if 0 < int(np.prod(t.dims, dtype=np.int64)) <= 4096]
    if not inits:
        return None
    t = ctx.pick(inits)
    arr = numpy_helper.to_array(t)
    m = strip(model)
    if arr.size == 1:
        new = arr.reshape([1] * ctx.pick([0, 1, 2, 3, 4, 5]))
    else:
        core = [d for d in arr.shape if d != 1] or [1]
        new = arr.reshape([1] * ctx.int(0, 3) + core) if ctx.chance(0.6) else arr.reshape(core)
    if new.shape == arr.shape:
        return None
    _replace_init(m, t.name, new)
    return m, feeds, kw


# The readers a constant holding an infinity, NaN or float's lowest may have: masks and bounds
# are added, compared, selected, clamped or moved; one that a product or normalisation sums
# with overflows in any order of its terms, which no model relies on.
SENTINEL_READERS = {"Add", "Sub", "Where", "Clip", "Max", "Min", "Pad", "Equal", "Greater", "Less", "GreaterOrEqual",
                    "LessOrEqual", "Concat", "Expand", "Reshape", "Transpose", "Gather", "Slice", "Identity", "Split",
                    "Squeeze", "Unsqueeze", "Tile", "ScatterND", "Relu", "LeakyRelu", "Softmax", "exSoftmax13",
                    "exMaskedExpNorm", "Abs", "Neg", "Not", "Flatten"}


def m_const_values(ctx, model, feeds, kw):
    """A constant's values: zero, negative, infinities, NaN, equal entries, thresholds, and
    integer extremes (the non-finite ones only for a constant that masks and bounds read)."""
    inits = [t for t in model.graph.initializer if int(np.prod(t.dims, dtype=np.int64)) <= 65536]
    if not inits:
        return None
    t = ctx.pick(inits)
    arr = numpy_helper.to_array(t).copy()
    readers = {n.op_type for n in model.graph.node if t.name in n.input}
    sentinel_ok = bool(readers) and readers <= SENTINEL_READERS
    if arr.dtype.kind == "f":
        kind = ctx.int(0, 7)
        if not sentinel_ok and kind in (3, 4):
            kind = ctx.pick([0, 1, 2, 5, 6, 7])
        if kind == 0:
            new = np.zeros_like(arr)
        elif kind == 1:
            new = -arr
        elif kind == 2:
            new = np.full_like(arr, ctx.pick([0.0, 1.0, -1.0, 6.0, 0.5, 1e-5, 3.0, 0.75]))
        elif kind == 3 and arr.size:
            new = arr.copy()
            new.reshape(-1)[ctx.int(0, arr.size - 1)] = ctx.pick([np.inf, -np.inf, np.nan, np.finfo(arr.dtype).min,
                                                                 np.finfo(arr.dtype).max])
        elif kind == 4:
            new = np.full_like(arr, np.finfo(arr.dtype).min)
        elif kind == 5:
            new = np.round(arr * 4) / 4
        elif kind == 6:
            new = (arr * ctx.pick([1e3, 1e-3, 100.0])).astype(arr.dtype)
        else:
            new = ctx.rng.standard_normal(arr.shape).astype(arr.dtype)
    elif arr.dtype.kind in "iu" and arr.size:
        info = np.iinfo(arr.dtype)
        new = arr.copy()
        k = ctx.int(0, arr.size - 1)
        new.reshape(-1)[k] = ctx.pick([info.max, info.min, 0, 1, -1 if info.min < 0 else 0,
                                      int(new.reshape(-1)[k]) + 1, int(new.reshape(-1)[k]) - 1 if info.min < 0 else 0])
    elif arr.dtype == np.bool_:
        new = ~arr
    else:
        return None
    if new.shape == arr.shape and np.array_equal(new, arr, equal_nan=True):
        return None
    m = strip(model)
    _replace_init(m, t.name, new.astype(arr.dtype))
    return m, feeds, kw


def m_attr(ctx, model, feeds, kw):
    """One attribute of one node, one the schema lists or one the node has, to another value."""
    nodes = [n for n in model.graph.node if n.op_type != "Constant"]
    if not nodes:
        return None
    k = ctx.int(0, len(nodes) - 1)
    node = nodes[k]
    sch = opgen.schema(node.op_type, model.opset_import[0].version) if not node.op_type.startswith("ex") else None
    names = [a.name for a in node.attribute] + (list(sch.attributes) if sch is not None else [])
    names = [n for n in dict.fromkeys(names) if n not in ("value", "value_float", "value_ints", "seed")]
    if not names:
        return None
    name = ctx.pick(names)
    shapes = _shapes(model, feeds)
    in_shapes = [shapes.get(i) for i in node.input]
    alts = opgen.attr_alternatives(ctx, node, name, in_shapes)
    cur = _attr(node, name)
    alts = [a for a in alts if a != cur and not (isinstance(cur, bytes) and cur.decode() == a)]
    if cur is not None and ctx.chance(0.1):
        alts = [None]  # back to its default
    if not alts:
        return None
    m = strip(model)
    idx = list(model.graph.node).index(node)
    n = m.graph.node[idx]
    alt = ctx.pick(alts)
    _set_attr(n, name, alt)
    if name == "auto_pad" and alt != "NOTSET":
        _set_attr(n, "pads", None)
    if name == "pads":
        _set_attr(n, "auto_pad", None)
    return m, feeds, kw


def m_same_tensor(ctx, model, feeds, kw):
    """One tensor read by a node on two of its inputs."""
    cands = [n for n in model.graph.node if len([i for i in n.input if i]) >= 2]
    if not cands:
        return None
    node = ctx.pick(cands)
    idx = list(model.graph.node).index(node)
    ins = [k for k, i in enumerate(node.input) if i]
    a, b = ctx.rng.choice(ins, size=2, replace=False).tolist()
    m = strip(model)
    m.graph.node[idx].input[b] = node.input[a]
    return m, feeds, kw


def m_extra_reader(ctx, model, feeds, kw):
    """Another reader of a tensor (a graph input, a constant or an inner tensor), itself a
    graph output."""
    names = [i.name for i in model.graph.input] + [t.name for t in model.graph.initializer if t.dims] + \
        [o for n in model.graph.node for o in n.output if o]
    outs = {o.name for o in model.graph.output}
    names = [n for n in names if n not in outs]
    if not names:
        return None
    t = ctx.pick(names)
    m = strip(model)
    out = t + "_also"
    while out in oracle.all_names(m):
        out += "_"
    m.graph.node.append(helper.make_node("Identity", [t], [out], name=out))
    m.graph.output.append(helper.make_empty_tensor_value_info(out))
    return m, feeds, kw


def m_inner_output(ctx, model, feeds, kw):
    """An inner tensor made a graph output as well."""
    outs = {o.name for o in model.graph.output}
    inner = [o for n in model.graph.node for o in n.output if o and o not in outs and n.op_type != "Constant"]
    if not inner:
        return None
    m = strip(model)
    m.graph.output.append(helper.make_empty_tensor_value_info(ctx.pick(inner)))
    return m, feeds, kw


def m_opset(ctx, model, feeds, kw):
    """The model converted to another opset from 11 to 19."""
    cur = model.opset_import[0].version
    target = ctx.pick([v for v in opgen.OPSETS if v != cur])
    if oracle.has_ex(model):
        return None
    try:
        from onnx import version_converter
        m = version_converter.convert_version(strip(model), target)
    except Exception:  # noqa: BLE001
        return None
    if m.ir_version > 9:
        m.ir_version = 9
    return m, feeds, kw


def m_input_size(ctx, model, feeds, kw):
    """A graph input's size along one axis changed (the batch, a spatial axis)."""
    ins = [i for i in model.graph.input if i.name in feeds and feeds[i.name].ndim]
    if not ins:
        return None
    i = ctx.pick(ins)
    shape = list(feeds[i.name].shape)
    d = ctx.int(0, len(shape) - 1)
    shape[d] = ctx.pick([1, 2, 3, shape[d] + 1, max(1, shape[d] - 1), shape[d] * 2])
    if int(np.prod(shape)) > 20000:
        return None
    m = strip(model)
    for v in m.graph.input:
        if v.name == i.name:
            v.type.tensor_type.shape.CopyFrom(helper.make_tensor_type_proto(1, shape).tensor_type.shape)
    new = dict(feeds)
    new[i.name] = ctx.values_for(shape, opgen.type_name(feeds[i.name].dtype))
    return m, new, kw


def m_target(ctx, model, feeds, kw):
    kw = dict(kw)
    if ctx.chance(0.6):
        kw["npu_target"] = ctx.pick(TARGETS)
    else:
        kw["opt_level"] = ctx.pick([1, 2, 3])
    return model, feeds, kw


def m_feeds(ctx, model, feeds, kw):
    """Inputs holding edge values (zeros of either sign, large ordinary values); the data a
    model runs on stays finite."""
    if not feeds:
        return None
    name = ctx.pick(sorted(feeds))
    v = feeds[name].copy()
    if v.dtype.kind != "f" or not v.size:
        return None
    flat = v.reshape(-1)
    for _ in range(ctx.int(1, 3)):
        flat[ctx.int(0, flat.size - 1)] = ctx.pick([0.0, -0.0, 100.0, -100.0])
    new = dict(feeds)
    new[name] = v
    return model, new, kw


MUTATIONS = [
    (m_retype, 3), (m_const_rank, 3), (m_const_values, 3), (m_attr, 4), (m_same_tensor, 1), (m_extra_reader, 1.5),
    (m_inner_output, 1), (m_opset, 2), (m_input_size, 2), (m_target, 1), (m_feeds, 1),
]
_WEIGHTS = np.array([w for _, w in MUTATIONS], float)
_WEIGHTS /= _WEIGHTS.sum()


def mutate(ctx, model, feeds, kw, n):
    with np.errstate(all="ignore"):
        return _mutate(ctx, model, feeds, kw, n)


def _mutate(ctx, model, feeds, kw, n):
    for _ in range(n):
        fn = MUTATIONS[int(ctx.rng.choice(len(MUTATIONS), p=_WEIGHTS))][0]
        try:
            res = fn(ctx, model, feeds, kw)
        except Exception:  # noqa: BLE001 - a mutation that does not fit this model
            res = None
        if res is None:
            continue
        model, feeds, kw = res
    return model, feeds, kw


def _complete_feeds(model, feeds, rng):
    """The given inputs where their type and shape still fit, fresh ones for the others."""
    fresh = oracle.feeds_for(model, rng)
    out = {}
    for name, v in fresh.items():
        old = feeds.get(name) if feeds else None
        if old is not None and old.shape == v.shape and old.dtype == v.dtype:
            out[name] = old
        else:
            out[name] = v
    return out


def mutated(seeds, rng, origin):
    """An instance mutated from one of `seeds` ([(model, graph settings, feeds)]), or None."""
    model, kw, feeds = seeds[int(rng.integers(len(seeds)))]
    ctx = Ctx(rng, model.opset_import[0].version)
    ctx.edgy = rng.random() < 0.3
    base_feeds = _complete_feeds(model, feeds or {}, rng)
    n = int(rng.choice([1, 1, 2, 2, 3])) if rng.random() < 0.9 else 0
    m, f, k = mutate(ctx, model, base_feeds, dict(kw), n)
    # A rule test may declare its outputs without shapes (onnxruntime does not mind, the
    # checker does): they are inferred here as after a mutation.
    shapeless = any(not o.type.tensor_type.HasField("shape") for o in m.graph.output)
    m = reinfer(m) if m is not model or shapeless else m
    if m is None:
        return None
    feeds = {name: opgen.ordinary(v) for name, v in _complete_feeds(m, f, rng).items()}
    return Instance(m, feeds, k, origin=origin)


def fixture_source(p_fixture=0.75, p_any=0.05):
    """Instances mutated from the rule's own fixtures, or now and then from a graph the
    real-model tests hand the whole pass (key "*")."""
    def src(rule, chain, rng):
        fx = fixtures()
        seeds = fx.get(rule.key)
        if fx.get("*") and (not seeds or rng.random() < p_any):
            seeds = fx["*"]
        if not seeds or rng.random() > p_fixture:
            return None
        return mutated(seeds, rng, "fixture")
    return src


def real_source(p_real=0.3):
    """Instances cut from the exported networks around where the rule fires, mutated."""
    def src(rule, chain, rng):
        if rng.random() > p_real:
            return None
        from rule_fuzz import realmodels
        seeds = realmodels.seeds_for(rule, chain)
        if not seeds:
            return None
        return mutated([(m, kw, None) for m, kw in seeds], rng, "real")
    return src
