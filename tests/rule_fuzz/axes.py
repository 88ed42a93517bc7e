"""Draw axes applied to an instance from any source, after it is drawn: forms that models
hold and the generators and mutations alone seldom make. Each axis takes (ctx, inst, rule,
chain) and returns the changed instance or None where it does not apply; the instance
records the axes it went through, and the report counts the firings per axis.

- same_tensor: one tensor, constant or activation, in two slots of a node of the chain;
- seeded_names: the names the rule makes on the instance already taken by other nodes and
  tensors; twin: a second instance of the chain on the same tensor, sharing its constants;
- input_optional: a constant the chain reads made a graph input; omitted_optional: an
  optional input that is given left out;
- reshape_target: a Reshape's target holding 0 or -1; zero_size: a zero-size axis of an
  input; bfloat16: the data in bfloat16 between Casts at the graph's edges;
- no_value_info: value_info stripped, or kept for all but the tensors that several nodes read;
- one_element: a Gather with a single index, a one-element constant of any rank up to the
  data's plus two (now and then through an Identity);
- opset: a model holding an operator whose meaning or form changed between opsets 11 and 19,
  converted to another of them; opset18_forms: the forms opset 18 brought (a Pad's axes, a
  reduction's axes as an input, a Split by num_outputs, a Resize's axes, antialias and
  aspect policy);
- index_order: an index list in another order, with what pairs with it (ScatterND's update
  rows) reordered alike; one_node_two_slots: one node that could fill two positions of the
  chain's pattern (z = t + Reshape(t));
- out_of_range: a perm, axis or index of the chain out of range on an otherwise valid model,
  which the rule must decline or the pass refuse with a message (oracle.check_out_of_range);
- nested_reader: a tensor of the chain's pattern also read inside an If branch, a Loop body or
  a Scan body, at depth 1 or 2, the body's result a graph output.
- odd_names: the model's names, a share of them, holding characters beyond plain ASCII,
  blanks, '#', ':' and '/'; inner_output: a tensor of the chain that another node reads, a
  graph output too; old_opset: the model at an opset from 7 to 10, attributes at their
  defaults left out; wide_types: the float32 data in float64, or the int32 data in int16.

One more axis is no draw but a second run of every fired instance (the runner's share of
them): shape_sets, the instance on a graph of two shape sets, the drawn sizes and other
sizes on axes the model leaves free, checked set by set (oracle.check_sets)."""
import copy

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from rule_fuzz import catalog, opgen, oracle
from rule_fuzz.oracle import Instance

# Operators whose meaning or form changed between opsets 11 and 19: the softmax family works
# on a flattened view below 13, the others move attributes to inputs or gain modes.
OPSET_SENSITIVE = {"Softmax", "LogSoftmax", "Hardmax", "Split", "Squeeze", "Unsqueeze", "ReduceSum", "ReduceMean",
                   "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2", "ReduceLogSum",
                   "ReduceLogSumExp", "ReduceSumSquare", "Resize", "Pad"}
# Operators that broadcast a constant operand against the data.
BROADCASTING = {"Add", "Sub", "Mul", "Div", "Pow", "Max", "Min", "Where", "PRelu", "Equal", "Greater", "Less",
                "GreaterOrEqual", "LessOrEqual", "And", "Or", "Xor", "Sum", "Mean", "BitShift", "Mod"}


def _copy(inst, model=None, feeds=None, kw=None, axis=None):
    out = Instance(model if model is not None else inst.model, feeds if feeds is not None else dict(inst.feeds),
                   kw if kw is not None else dict(inst.graph_kw), inst.origin, tuple(inst.axes))
    if axis:
        out.axes = out.axes + (axis,)
    return out


def _shapes(model):
    """Tensor name -> (elem type, shape with None for unknown dims) from inference."""
    out = {}
    try:
        inferred = onnx.shape_inference.infer_shapes(model, data_prop=True)
    except Exception:  # noqa: BLE001
        inferred = model
    g = inferred.graph
    for v in list(g.input) + list(g.value_info) + list(g.output):
        t = v.type.tensor_type
        if t.elem_type:
            dims = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim] \
                if t.HasField("shape") else None
            out[v.name] = (t.elem_type, dims)
    for t in model.graph.initializer:
        out[t.name] = (t.data_type, list(t.dims))
    return out


def _chain_nodes(model, chain):
    ops = set(chain)
    return [k for k, n in enumerate(model.graph.node) if n.op_type in ops]


def _onnx_chain_nodes(model, chain):
    """(index, node) of the chain's nodes of the standard domain."""
    for k in _chain_nodes(model, chain):
        n = model.graph.node[k]
        if n.domain in ("", "ai.onnx"):
            yield k, n


def _names(model):
    g = model.graph
    return oracle.all_names(model) | {n.name for n in g.node if n.name} | {o.name for o in g.output}


def _fresh(taken, base):
    name, k = base, 0
    while name in taken:
        k += 1
        name = f"{base}_{k}"
    taken.add(name)
    return name


# ---- the axes

def same_tensor(ctx, inst, rule, chain):
    """A node of the chain reads one tensor in two of its slots: a constant (Gemm(x, w, w))
    or an activation (Concat(r, s, r), MatMul(c, c))."""
    model = inst.model
    shapes = _shapes(model)
    consts = {t.name for t in model.graph.initializer}
    cands, fitting = [], []
    for k in _chain_nodes(model, chain):
        n = model.graph.node[k]
        slots = [s for s, i in enumerate(n.input) if i]
        for a in slots:
            for b in slots:
                ta, tb = shapes.get(n.input[a], (None, None)), shapes.get(n.input[b], (0, None))
                if a != b and n.input[a] != n.input[b] and ta[0] == tb[0]:
                    cands.append((k, a, b))
                    if ta[1] is not None and ta[1] == tb[1]:
                        fitting.append((k, a, b))
    if not cands:
        return None
    # Mostly a tensor of the slot's own shape, which any operator takes there; only such a
    # one where the toolkit's operators declare outputs onnx cannot check afresh.
    if oracle.has_ex(model):
        cands = fitting
    elif fitting and ctx.chance(0.8):
        cands = fitting
    if not cands:
        return None
    # Both kinds, constant and activation, as often as the node allows.
    kind = ctx.chance(0.5)
    pref = [c for c in cands if (model.graph.node[c[0]].input[c[1]] in consts) == kind] or cands
    k, a, b = ctx.pick(pref)
    m = mutate_strip(model)
    m.graph.node[k].input[b] = m.graph.node[k].input[a]
    return _copy(inst, m, axis="same_tensor")


def seeded_names(ctx, inst, rule, chain):
    """The names the rule makes on this instance, taken before it runs: by a node and a tensor
    of that name each (an Identity of the input, itself a graph output)."""
    try:
        with catalog.enter(rule, chain) as key:
            fused = oracle.fuse(inst.model, key, inst.graph_kw)
    except Exception:  # noqa: BLE001
        return None
    before = _names(inst.model)
    made = [n for n in sorted(_names(fused) - before) if n]
    if not made or not inst.model.graph.input:
        return None
    m = mutate_strip(inst.model)
    src = ctx.pick(list(m.graph.input))
    for name in made[:4] if len(made) <= 4 else list(ctx.rng.choice(made, size=4, replace=False)):
        m.graph.node.append(helper.make_node("Identity", [src.name], [name], name=name))
        v = copy.deepcopy(src)
        v.name = name
        m.graph.output.append(v)
    return _copy(inst, m, axis="seeded_names")


def twin(ctx, inst, rule, chain):
    """A second instance of the chain on the same tensor: the first node of the chain and all
    that follows it copied under fresh names, reading what the first reads and sharing its
    constants; the copy's outputs are graph outputs too."""
    model = inst.model
    ks = _chain_nodes(model, chain[:1])
    if not ks:
        return None
    start = ks[0]
    g = model.graph
    down = {o for o in g.node[start].output if o}
    picked = [start]
    for k in range(start + 1, len(g.node)):
        if any(i in down for i in g.node[k].input):
            picked.append(k)
            down.update(o for o in g.node[k].output if o)
    if len(picked) > 12:
        return None
    m = mutate_strip(model)
    taken = _names(m)
    rename = {}
    new_nodes = []
    for k in picked:
        n = copy.deepcopy(g.node[k])
        n.name = _fresh(taken, (n.name or n.op_type.lower()) + "_twin")
        for j, o in enumerate(n.output):
            if o:
                rename[o] = _fresh(taken, o + "_twin")
                n.output[j] = rename[o]
        for j, i in enumerate(n.input):
            n.input[j] = rename.get(i, i)
        new_nodes.append(n)
    m.graph.node.extend(new_nodes)
    outs = {o.name for o in g.output}
    for o in g.output:
        if o.name in rename:
            v = copy.deepcopy(o)
            v.name = rename[o.name]
            m.graph.output.append(v)
    if not any(o.name in rename for o in g.output):
        last = next((o for o in reversed(new_nodes[-1].output) if o), None)
        if last is None or last in outs:
            return None
        m.graph.output.append(helper.make_empty_tensor_value_info(last))
        m = _typed_outputs(m)
        if m is None:
            return None
    return _copy(inst, m, axis="twin")


def input_optional(ctx, inst, rule, chain):
    """A constant a node of the chain reads past its first slot (an optional input, a bound,
    a shape) fed by a graph input with the same values instead."""
    model = inst.model
    consts = {t.name: t for t in model.graph.initializer}
    cands = sorted({i for k in _chain_nodes(model, chain) for s, i in enumerate(model.graph.node[k].input)
                    if s > 0 and i in consts})
    if not cands:
        return None
    name = ctx.pick(cands)
    m = mutate_strip(model)
    t = next(t for t in m.graph.initializer if t.name == name)
    arr = numpy_helper.to_array(t)
    m.graph.initializer.remove(t)
    if name not in {i.name for i in m.graph.input}:  # older models list their constants as inputs too
        m.graph.input.append(helper.make_tensor_value_info(name, t.data_type, list(arr.shape)))
    feeds = dict(inst.feeds)
    feeds[name] = arr
    return _copy(inst, m, feeds, axis="input_optional")


def omitted_optional(ctx, inst, rule, chain):
    """An optional input a node of the chain is given, left out (a Slice without axes cuts
    one axis per start entry from the first)."""
    model = inst.model
    opset = model.opset_import[0].version
    cands = []
    for k, n in _onnx_chain_nodes(model, chain):
        sch = opgen.schema(n.op_type, opset)
        if sch is None:
            continue
        for s, i in enumerate(n.input):
            if i and s < len(sch.inputs) and sch.inputs[s].option == onnx.defs.OpSchema.FormalParameterOption.Optional:
                cands.append((k, s))
    if not cands:
        return None
    k, s = ctx.pick(cands)
    m = mutate_strip(model)
    n = m.graph.node[k]
    n.input[s] = ""
    while n.input and not n.input[-1]:
        del n.input[-1]
    m = _typed_outputs(m, retype=True)
    if m is None:
        return None
    return _copy(inst, m, axis="omitted_optional")


def reshape_target(ctx, inst, rule, chain):
    """A Reshape's constant target holding 0 (the input's size along that axis) or -1."""
    model = inst.model
    consts = {t.name: t for t in model.graph.initializer}
    shapes = _shapes(model)
    cands = [k for k, n in enumerate(model.graph.node) if n.op_type == "Reshape" and len(n.input) > 1 and
             n.input[1] in consts and not any(a.name == "allowzero" and a.i for a in n.attribute)]
    if not cands:
        return None
    # The chain's own Reshapes first.
    own = [k for k in cands if "Reshape" in chain]
    k = ctx.pick(own or cands)
    n = model.graph.node[k]
    target = numpy_helper.to_array(consts[n.input[1]]).astype(np.int64).copy()
    if target.ndim != 1 or not target.size:
        return None
    in_shape = shapes.get(n.input[0], (None, None))[1]
    out_shape = shapes.get(n.output[0], (None, None))[1]
    zeros = [j for j in range(target.size) if in_shape and j < len(in_shape) and out_shape and
             j < len(out_shape) and in_shape[j] is not None and in_shape[j] == out_shape[j] and in_shape[j] > 0]
    form = []
    if zeros:
        form.append("zero")
    if -1 not in target.tolist():
        form.append("minus")
    if not form:
        return None
    new = target.copy()
    if ctx.pick(form) == "zero":
        for j in ctx.rng.choice(zeros, size=ctx.int(1, len(zeros)), replace=False):
            new[int(j)] = 0
    else:
        new[ctx.int(0, target.size - 1)] = -1
    if np.array_equal(new, target):
        return None
    m = mutate_strip(model)
    name = oracle.all_names(m)
    fresh = _fresh(set(name), n.input[1] + "_target")
    m.graph.initializer.append(numpy_helper.from_array(new, fresh))
    m.graph.node[k].input[1] = fresh
    return _copy(inst, m, axis="reshape_target")


# onnxruntime's kernels that crash the process on data of no element (a division by zero, an
# abort, InstanceNormalization a null read on a computed input, a 3-D ConvTranspose a read
# past its buffer) rather than refuse it: the reference cannot be had.
ZERO_SIZE_CRASHES = {"Einsum", "TopK", "LSTM", "GRU", "RNN", "InstanceNormalization", "ConvTranspose"}


def zero_size(ctx, inst, rule, chain):
    """A graph input's axis of size zero."""
    ins = [i for i in inst.model.graph.input if i.name in inst.feeds and np.asarray(inst.feeds[i.name]).ndim]
    if not ins or {n.op_type for n in inst.model.graph.node} & ZERO_SIZE_CRASHES:
        return None
    i = ctx.pick(ins)
    v = np.asarray(inst.feeds[i.name])
    d = ctx.int(0, v.ndim - 1)
    shape = list(v.shape)
    shape[d] = 0
    m = mutate_strip(inst.model)
    for x in m.graph.input:
        if x.name == i.name:
            x.type.tensor_type.shape.CopyFrom(helper.make_tensor_type_proto(1, shape).tensor_type.shape)
    m = _typed_outputs(m, retype=True)
    if m is None:
        return None
    feeds = dict(inst.feeds)
    feeds[i.name] = np.zeros(shape, v.dtype)
    return _copy(inst, m, feeds, axis="zero_size")


def bfloat16(ctx, inst, rule, chain):
    """Every float32 tensor inside the graph in bfloat16: the constants converted, the graph's
    float32 inputs and outputs kept, with Casts at the edges."""
    model = inst.model
    opset = model.opset_import[0].version
    if oracle.has_ex(model) or not all(_takes_bf16(n.op_type, opset) for n in model.graph.node):
        return None
    F, B = TensorProto.FLOAT, TensorProto.BFLOAT16
    m = mutate_strip(model)
    g = m.graph
    hit = False
    for k, t in enumerate(g.initializer):
        if t.data_type == F:
            arr = numpy_helper.to_array(t)
            g.initializer[k].CopyFrom(helper.make_tensor(t.name, B, list(arr.shape), arr.ravel().tolist()))
            hit = True
    for n in g.node:
        for a in n.attribute:
            if n.op_type == "Cast" and a.name == "to" and a.i == F:
                a.i = B
            if n.op_type == "Constant" and a.name == "value" and a.t.data_type == F:
                arr = numpy_helper.to_array(a.t)
                a.t.CopyFrom(helper.make_tensor(a.t.name, B, list(arr.shape), arr.ravel().tolist()))
    taken = _names(m)
    edges = []
    for x in g.input:
        if x.type.tensor_type.elem_type == F:
            inner = _fresh(taken, x.name + "_bf16")
            for n in g.node:
                for j, i in enumerate(n.input):
                    if i == x.name:
                        n.input[j] = inner
            for o in g.output:
                if o.name == x.name:
                    return None
            edges.append(helper.make_node("Cast", [x.name], [inner], name=inner, to=B))
            hit = True
    for o in g.output:
        if o.type.tensor_type.elem_type == F:
            inner = _fresh(taken, o.name + "_bf16")
            for n in g.node:
                for j, i in enumerate(n.output):
                    if i == o.name:
                        n.output[j] = inner
                for j, i in enumerate(n.input):
                    if i == o.name:
                        n.input[j] = inner
            g.node.append(helper.make_node("Cast", [inner], [o.name], name=o.name + "_f32", to=F))
    if not hit:
        return None
    nodes = edges + list(g.node)
    del g.node[:]
    g.node.extend(nodes)
    return _copy(inst, m, axis="bfloat16")


# The operators onnxruntime runs in bfloat16 on the CPU: the reference has no other.
BF16_RUN = {"Identity", "Transpose", "Squeeze", "Unsqueeze", "Split", "Flatten", "Clip", "LayerNormalization", "Sign",
            "Reshape", "Concat", "Gather", "Slice", "Expand", "Shape", "Size", "GatherElements", "ScatterND", "Tile",
            "Where", "DepthToSpace", "SpaceToDepth", "Cast", "Constant"}


def _takes_bf16(op, opset):
    if op not in BF16_RUN:
        return False
    s = opgen.schema(op, opset)
    return s is not None and any("tensor(bfloat16)" in tc.allowed_type_strs for tc in s.type_constraints)


def no_value_info(ctx, inst, rule, chain):
    """No recorded shapes but the graph's inputs and outputs, or every shape recorded but those
    of the tensors several nodes read."""
    model = inst.model
    readers = {}
    for n in model.graph.node:
        for i in set(n.input):
            readers[i] = readers.get(i, 0) + 1
    shared = {t for t, c in readers.items() if c > 1}
    if model.graph.value_info and ctx.chance(0.5):
        return _copy(inst, mutate_strip(model), axis="no_value_info")
    if not shared or oracle.has_ex(model):
        return None
    try:
        inferred = onnx.shape_inference.infer_shapes(mutate_strip(model))
    except Exception:  # noqa: BLE001
        return None
    keep = [v for v in inferred.graph.value_info if v.name not in shared]
    m = mutate_strip(model)
    m.graph.value_info.extend(keep)
    return _copy(inst, m, axis="no_value_info")


def one_element(ctx, inst, rule, chain):
    """A Gather reading a single index (a scalar, [1] or [1, 1]), or a one-element constant of
    a rank from 0 to the data's plus two read by a broadcasting node, now and then through an
    Identity."""
    model = inst.model
    consts = {t.name: t for t in model.graph.initializer}
    shapes = _shapes(model)
    gathers = [k for k, n in enumerate(model.graph.node) if n.op_type == "Gather" and len(n.input) > 1 and
               n.input[1] in consts]
    bcast = [(k, s) for k, n in enumerate(model.graph.node) if n.op_type in BROADCASTING
             for s, i in enumerate(n.input) if i in consts and numpy_helper.to_array(consts[i]).dtype.kind in "fiu"]
    if gathers and (not bcast or ctx.chance(0.5)):
        k = ctx.pick(gathers)
        n = model.graph.node[k]
        axis = next((a.i for a in n.attribute if a.name == "axis"), 0)
        dims = shapes.get(n.input[0], (None, None))[1]
        if not dims:
            return None
        axis = axis + len(dims) if axis < 0 else axis
        if axis >= len(dims) or not dims[axis]:
            return None
        old = numpy_helper.to_array(consts[n.input[1]])
        idx = np.array(ctx.int(-dims[axis], dims[axis] - 1), old.dtype).reshape([1] * ctx.pick([0, 0, 1, 2]))
        if idx.shape == old.shape and np.array_equal(idx, old):
            return None
        m = mutate_strip(model)
        fresh = _fresh(set(oracle.all_names(m)), n.input[1] + "_one")
        m.graph.initializer.append(numpy_helper.from_array(idx, fresh))
        m.graph.node[k].input[1] = fresh
    elif bcast:
        k, s = ctx.pick(bcast)
        n = model.graph.node[k]
        others = [shapes.get(i, (None, None))[1] for j, i in enumerate(n.input) if j != s and i]
        rank = max((len(d) for d in others if d is not None), default=0)
        old = numpy_helper.to_array(consts[n.input[s]])
        val = old.reshape(-1)[:1] if old.size else np.ones(1, old.dtype)
        # PRelu broadcasts its slope to the data only: a slope of more dimensions than the
        # data makes onnxruntime give the output the slope's rank where ONNX's inference,
        # and so every shape the model records after it, keeps the data's.
        top = rank if n.op_type == "PRelu" and s == 1 else rank + 2
        new = val.reshape([1] * ctx.int(0, top))
        if new.shape == old.shape:
            return None
        m = mutate_strip(model)
        taken = set(oracle.all_names(m))
        fresh = _fresh(taken, n.input[s] + "_one")
        m.graph.initializer.append(numpy_helper.from_array(new, fresh))
        read = fresh
        if ctx.chance(0.3):
            read = _fresh(taken, fresh + "_via")
            m.graph.node.insert(k, helper.make_node("Identity", [fresh], [read], name=read))
            k += 1
        m.graph.node[k].input[s] = read
    else:
        return None
    m = _typed_outputs(m, retype=True)
    if m is None:
        return None
    return _copy(inst, m, axis="one_element")


def opset(ctx, inst, rule, chain):
    """A model holding an operator whose meaning or form changed between opsets 11 and 19,
    converted to another opset of that range."""
    model = inst.model
    if oracle.has_ex(model) or not {n.op_type for n in model.graph.node} & OPSET_SENSITIVE:
        return None
    cur = model.opset_import[0].version
    target = ctx.pick([v for v in opgen.OPSETS if v != cur])
    try:
        from onnx import version_converter
        m = version_converter.convert_version(mutate_strip(model), target)
    except Exception:  # noqa: BLE001
        return None
    if m.ir_version > 9:
        m.ir_version = 9
    return _copy(inst, m, axis="opset")


# ---- the third round: index orders, the opset-18 forms, one node in two slots, values out
# of range

def _const_of(model, name):
    t = next((t for t in model.graph.initializer if t.name == name), None)
    return None if t is None else numpy_helper.to_array(t)


def _attr(node, name):
    return next((a for a in node.attribute if a.name == name), None)


def _set_const(m, k, slot, arr, base):
    """Node `k` of `m` reads `arr` in `slot` from a constant of its own: one another node
    shares keeps its values for that node."""
    fresh = _fresh(set(oracle.all_names(m)), base)
    m.graph.initializer.append(numpy_helper.from_array(np.asarray(arr), fresh))
    m.graph.node[k].input[slot] = fresh


def _perm(ctx, n):
    """A permutation of n > 1 entries other than the identity: reversed now and then."""
    if ctx.chance(0.4):
        return np.arange(n)[::-1].copy()
    while True:
        p = ctx.rng.permutation(n)
        if np.any(p != np.arange(n)):
            return p


def _rows_permuted(arr, lead, p):
    """`arr` with the rows of its first `lead` axes taken flat, reordered by `p`."""
    shape = arr.shape
    rows = arr.reshape((-1,) + shape[lead:])
    return rows[p].reshape(shape)


def _axes_list(model, k, slot, attr):
    """The axes node `k` reads: (constant values, whether from an input) or None."""
    n = model.graph.node[k]
    if slot is not None and len(n.input) > slot and n.input[slot]:
        v = _const_of(model, n.input[slot])
        return None if v is None or v.ndim != 1 else (v, True)
    a = _attr(n, attr)
    return None if a is None or not a.ints else (np.array(a.ints, np.int64), False)


# What each operator's order of axes or index entries pairs with: the slot of the list, the
# slots reordered with it (each split in halves where it is a begin and an end list).
_SET_AXES = {"ReduceSum": 1, "ReduceMean": 1, "ReduceMax": 1, "ReduceMin": 1, "ReduceProd": 1, "ReduceL1": 1,
             "ReduceL2": 1, "ReduceLogSum": 1, "ReduceLogSumExp": 1, "ReduceSumSquare": 1, "Squeeze": 1,
             "Unsqueeze": 1}


def index_order(ctx, inst, rule, chain):
    """A constant index list a node of the chain reads, its entries in another order, with
    what pairs with them reordered alike so that the model keeps a defined meaning:
    ScatterND's index rows with their update rows, ScatterElements' indices with their
    updates along the axis; Gather, GatherND and GatherElements indices, Split sizes (other
    outputs then); the axes of a Slice with its starts, ends and steps, of a Pad with its
    amounts, of a reduction, Squeeze or Unsqueeze (the same meaning)."""
    model = inst.model
    opset = model.opset_import[0].version
    cands = []
    for k, n in _onnx_chain_nodes(model, chain):
        op, ins = n.op_type, list(n.input)
        idx = _const_of(model, ins[1]) if len(ins) > 1 and ins[1] else None
        if op == "ScatterND" and idx is not None and idx.ndim >= 2 and int(np.prod(idx.shape[:-1])) > 1 and \
                len(ins) > 2 and (_const_of(model, ins[2]) is not None or ins[2] in inst.feeds):
            cands.append((k, "scatternd"))
        elif op in ("ScatterElements", "Scatter") and idx is not None and idx.ndim and len(ins) > 2 and \
                (_const_of(model, ins[2]) is not None or ins[2] in inst.feeds):
            axis = _attr(n, "axis").i if _attr(n, "axis") else 0
            if idx.shape[axis % idx.ndim] > 1:
                cands.append((k, "scatter_elements"))
        elif op in ("Gather", "GatherElements") and idx is not None and idx.size > 1:
            cands.append((k, "flat"))
        elif op == "GatherND" and idx is not None and idx.ndim >= 2:
            b = _attr(n, "batch_dims").i if _attr(n, "batch_dims") else 0
            if int(np.prod(idx.shape[b:-1])) > 1:
                cands.append((k, "gathernd"))
        elif op == "Split":
            got = _axes_list(model, k, 1 if opset >= 13 else None, "split")
            if got is not None and len(set(got[0].tolist())) > 1:
                cands.append((k, "split"))
        elif op == "Slice" and len(ins) > 3 and ins[3] and all(_const_of(model, i) is not None for i in ins[1:]
                                                               if i) and _const_of(model, ins[3]).size > 1:
            cands.append((k, "slice"))
        elif op == "Pad" and len(ins) > 3 and ins[3] and _const_of(model, ins[1]) is not None and \
                _const_of(model, ins[3]) is not None and _const_of(model, ins[3]).size > 1:
            cands.append((k, "pad"))
        elif op in _SET_AXES:
            slot = _SET_AXES[op] if not opgen.input_is_attr(op, opset, "axes") else None
            got = _axes_list(model, k, slot, "axes")
            if got is not None and got[0].size > 1:
                cands.append((k, "axes"))
    if not cands:
        return None
    k, kind = ctx.pick(cands)
    m = mutate_strip(model)
    n = m.graph.node[k]
    feeds = dict(inst.feeds)
    retype = False
    if kind in ("scatternd", "gathernd", "flat"):
        idx = _const_of(m, n.input[1])
        if kind == "flat":
            lead = idx.ndim
        elif kind == "gathernd":
            b = _attr(n, "batch_dims").i if _attr(n, "batch_dims") else 0
            if b:  # the rows within each batch entry: one permutation of them for every entry
                inner = idx.shape[b:-1]
                p = _perm(ctx, int(np.prod(inner)))
                flat = idx.reshape(idx.shape[:b] + (-1, idx.shape[-1]))[..., p, :]
                _set_const(m, k, 1, flat.reshape(idx.shape), n.input[1] + "_order")
                return _copy(inst, m, feeds, axis="index_order")
            lead = idx.ndim - 1
        else:
            lead = idx.ndim - 1
        p = _perm(ctx, int(np.prod(idx.shape[:lead])))
        _set_const(m, k, 1, _rows_permuted(idx, lead, p), n.input[1] + "_order")
        if kind == "scatternd":
            upd_name = n.input[2]
            upd = _const_of(m, upd_name)
            if np.shape(upd if upd is not None else feeds[upd_name])[:lead] != idx.shape[:lead]:
                return None
            if upd is not None:
                _set_const(m, k, 2, _rows_permuted(upd, lead, p), upd_name + "_order")
            else:
                feeds[upd_name] = _rows_permuted(np.asarray(feeds[upd_name]), lead, p)
    elif kind == "scatter_elements":
        idx = _const_of(m, n.input[1])
        axis = (_attr(n, "axis").i if _attr(n, "axis") else 0) % idx.ndim
        p = _perm(ctx, idx.shape[axis])
        _set_const(m, k, 1, np.take(idx, p, axis=axis), n.input[1] + "_order")
        upd = _const_of(m, n.input[2])
        if upd is not None:
            _set_const(m, k, 2, np.take(upd, p, axis=axis), n.input[2] + "_order")
        else:
            feeds[n.input[2]] = np.take(np.asarray(feeds[n.input[2]]), p, axis=axis)
    elif kind in ("split", "axes"):
        opset_slot = 1 if kind == "split" and opset >= 13 else (
            _SET_AXES.get(n.op_type) if kind == "axes" and not opgen.input_is_attr(n.op_type, opset, "axes") else None)
        vals, from_input = _axes_list(m, k, opset_slot, "split" if kind == "split" else "axes")
        new = vals[_perm(ctx, vals.size)]
        if kind == "split":
            while np.array_equal(new, vals):
                new = vals[_perm(ctx, vals.size)]
            retype = True
        if from_input:
            _set_const(m, k, opset_slot, new.astype(vals.dtype), n.input[opset_slot] + "_order")
        else:
            _attr(n, "split" if kind == "split" else "axes").ints[:] = [int(v) for v in new]
    elif kind == "slice":
        p = _perm(ctx, _const_of(m, n.input[3]).size)
        for s in range(1, len(n.input)):
            if n.input[s]:
                _set_const(m, k, s, _const_of(m, n.input[s])[p], n.input[s] + "_order")
    else:  # pad: begin and end amounts follow the axes
        axes_v = _const_of(m, n.input[3])
        pads = _const_of(m, n.input[1])
        q = _perm(ctx, axes_v.size)
        _set_const(m, k, 1, np.concatenate([pads[:axes_v.size][q], pads[axes_v.size:][q]]), n.input[1] + "_order")
        _set_const(m, k, 3, axes_v[q], n.input[3] + "_order")
    if retype:
        m = _typed_outputs(m, retype=True)
        if m is None:
            return None
    return _copy(inst, m, feeds, axis="index_order")


_REDUCES = {op for op in OPSET_SENSITIVE if op.startswith("Reduce")}
FORMS_18 = {"Pad", "Split", "Resize"} | _REDUCES


def opset18_forms(ctx, inst, rule, chain):
    """A model at opset 18 or 19 holding a form of a node that these opsets brought: a Pad
    with an `axes` input (in another order than ascending, negative axes too), a reduction
    with its axes as an input in another order, a Split by `num_outputs` (or sizes for
    one), a Resize by `axes` (its scales or sizes for those axes alone, in another order),
    with `antialias` or a `keep_aspect_ratio_policy`. Models below 18 are converted first."""
    model = inst.model
    ops = {n.op_type for n in model.graph.node}
    if not ops & FORMS_18:
        return None
    own = set(chain) & FORMS_18
    m = mutate_strip(model)
    if model.opset_import[0].version < 18:
        if oracle.has_ex(model):
            return None
        try:
            from onnx import version_converter
            m = version_converter.convert_version(m, 18)
        except Exception:  # noqa: BLE001
            return None
        if m.ir_version > 9:
            m.ir_version = 9
        m = _constant_nodes_folded(m)
    shapes = _shapes(m)
    cands = [k for k, n in enumerate(m.graph.node) if n.op_type in (own or FORMS_18) and n.domain in ("", "ai.onnx")]
    for k in [cands[int(j)] for j in ctx.rng.permutation(len(cands))]:
        n = m.graph.node[k]
        dims = shapes.get(n.input[0], (None, None))[1]
        if dims is None or not dims:
            continue
        if _form_18(ctx, m, k, len(dims), dims, oracle.has_ex(m)) is None:
            continue
        # A Resize that keeps the aspect ratio gives other sizes; the others keep theirs.
        out = m if oracle.has_ex(m) else _typed_outputs(m, retype=True)
        return None if out is None else _copy(inst, out, axis="opset18_forms")
    return None


def _constant_nodes_folded(m):
    """`m` with the Constant nodes that the converter writes for the lists it moves into
    inputs held as constants, as the generators write them."""
    outs = {o.name for o in m.graph.output}
    keep = []
    for n in m.graph.node:
        a = _attr(n, "value")
        if n.op_type == "Constant" and a is not None and len(n.attribute) == 1 and n.output[0] not in outs:
            t = onnx.TensorProto()
            t.CopyFrom(a.t)
            t.name = n.output[0]
            m.graph.initializer.append(t)
        else:
            keep.append(n)
    del m.graph.node[:]
    m.graph.node.extend(keep)
    return m


def _mixed_axes(ctx, axes_, r):
    """`axes_` (each in 0..r-1) in another order, now and then counted from the end."""
    axes_ = list(axes_)
    if len(axes_) > 1:
        axes_ = [axes_[int(j)] for j in _perm(ctx, len(axes_))]
    return [a - r if ctx.chance(0.4) else a for a in axes_]


def _form_18(ctx, m, k, r, dims, fixed_shapes=False):
    """Node `k` of `m` (opset 18 or above) rewritten in place into a form of opset 18;
    True when done, None where the node has no such form to take. With `fixed_shapes` (the
    declared outputs cannot be inferred afresh) only a form of the same sizes."""
    n = m.graph.node[k]
    op, ins = n.op_type, list(n.input)
    if op == "Pad":
        pads = _const_of(m, ins[1]) if len(ins) > 1 and ins[1] else None
        if pads is None:
            return None
        if len(ins) > 3 and ins[3]:
            old = _const_of(m, ins[3])
            if old is None or not old.size:
                return None
            norm = [int(a) % r for a in old]
            begins, ends = pads[:len(norm)], pads[len(norm):]
        else:
            norm = list(range(r))
            begins, ends = pads[:r], pads[r:]
            padded = [a for a in norm if begins[a] or ends[a]]
            if padded and ctx.chance(0.5):  # only the axes it pads, the others left out
                norm, begins, ends = padded, begins[padded], ends[padded]
        order = _perm(ctx, len(norm)) if len(norm) > 1 else np.zeros(1, int)
        new_axes = [norm[o] - r if ctx.chance(0.4) else norm[o] for o in order]
        _set_const(m, k, 1, np.concatenate([begins[order], ends[order]]).astype(np.int64), ins[1] + "_18")
        while len(n.input) < 4:
            n.input.append("")
        _set_const(m, k, 3, np.array(new_axes, np.int64), ins[1] + "_axes")
        return True
    if op.startswith("Reduce"):
        noop = _attr(n, "noop_with_empty_axes")
        if len(ins) > 1 and ins[1]:
            old = _const_of(m, ins[1])
            if old is None or not old.size:
                return None
            norm = sorted({int(a) % r for a in old})
        elif noop is not None and noop.i:
            return None
        else:
            norm = list(range(r))
        new = _mixed_axes(ctx, norm, r)
        if len(ins) < 2:
            n.input.append("")
        _set_const(m, k, 1, np.array(new, np.int64), (ins[0] or "reduce") + "_axes18")
        return True
    if op == "Split":
        axis = (_attr(n, "axis").i if _attr(n, "axis") else 0) % r
        d = dims[axis]
        n_out = len(n.output)
        if _attr(n, "num_outputs") is not None:
            if d is None:
                return None
            c = -(-d // n_out)
            sizes = [c] * (d // c) + ([d % c] if d % c else [])
            if len(sizes) != n_out:
                return None
            n.attribute.remove(_attr(n, "num_outputs"))
            if len(n.input) < 2:
                n.input.append("")
            _set_const(m, k, 1, np.array(sizes, np.int64), n.output[0] + "_sizes")
            return True
        sizes = _const_of(m, ins[1]) if len(ins) > 1 and ins[1] else None
        if sizes is None or d is None:
            return None
        c = -(-d // n_out)
        if sizes.tolist() != [c] * (d // c) + ([d % c] if d % c else []):
            return None
        del n.input[1:]
        n.attribute.append(helper.make_attribute("num_outputs", n_out))
        return True
    if op == "Resize":
        mode = _attr(n, "mode").s.decode() if _attr(n, "mode") else "nearest"
        forms = []
        scales = _const_of(m, ins[2]) if len(ins) > 2 and ins[2] else None
        sizes = _const_of(m, ins[3]) if len(ins) > 3 and ins[3] else None
        roi = _const_of(m, ins[1]) if len(ins) > 1 and ins[1] else None
        has_axes = _attr(n, "axes") is not None
        if not has_axes and (roi is None or not roi.size) and ((scales is not None and scales.size == r) or
                                                                (sizes is not None and sizes.size == r)):
            forms.append("axes")
        if mode in ("linear", "cubic") and _attr(n, "antialias") is None:
            forms.append("antialias")
        if sizes is not None and sizes.size and _attr(n, "keep_aspect_ratio_policy") is None and not fixed_shapes:
            forms.append("aspect")
        if not forms:
            return None
        form = ctx.pick(forms)
        if form == "antialias":
            n.attribute.append(helper.make_attribute("antialias", 1))
            return True
        if form == "aspect":
            n.attribute.append(helper.make_attribute("keep_aspect_ratio_policy", ctx.pick(["not_larger", "not_smaller"])))
            return True
        vals = scales if scales is not None and scales.size == r else sizes
        slot = 2 if vals is scales else 3
        changed_axes = [a for a in range(r) if (vals[a] != 1 if slot == 2 else vals[a] != dims[a])]
        keep = changed_axes or [r - 1]
        if ctx.chance(0.3):
            keep = list(range(r))
        new_axes = _mixed_axes(ctx, keep, r)
        _set_const(m, k, slot, vals[[a % r for a in new_axes]], ins[slot] + "_axes18")
        n.attribute.append(helper.make_attribute("axes", [int(a) for a in new_axes]))
        return True
    return None


def one_node_two_slots(ctx, inst, rule, chain):
    """One node that could fill two positions of the chain's pattern: a node of the chain
    reading what the node before it writes in two of its slots (Add(r, r)), or reading that
    node's output and its input both (z = t + Reshape(t): the producer of t and the Reshape
    both fit where the pattern wants the Add's other operand's writer, and a chain of the
    form [X, Y, X] may bind its one X twice)."""
    model = inst.model
    g = model.graph
    shapes = _shapes(model)
    writer = {o: k for k, n in enumerate(g.node) for o in n.output if o}
    ops = set(chain)
    cands = []
    for k in _chain_nodes(model, chain):
        n = g.node[k]
        for s, t in enumerate(n.input):
            p = writer.get(t)
            if p is None or p == k:
                continue
            pn = g.node[p]
            ts = shapes.get(t)
            if ts is None or ts[1] is None:
                continue
            for s2, t2 in enumerate(n.input):
                if s2 == s or not t2 or t2 == t:
                    continue
                t2s = shapes.get(t2)
                if t2s is None or t2s[0] != ts[0]:
                    continue
                # (from the chain, of the slot's own shape, node, slot, what it reads, form)
                cands.append((pn.op_type in ops, t2s[1] == ts[1], k, s2, t, "twice"))
                src = next((i for i in pn.input if i), None)
                ss = shapes.get(src) if src else None
                if src and src != t2 and ss is not None and ss[0] == t2s[0]:
                    cands.append((pn.op_type in ops, ss[1] == t2s[1], k, s2, src, "skip"))
    if not cands:
        return None
    pref = [c for c in cands if c[0]] or cands
    # Mostly a tensor of the slot's own shape; else one the operator may broadcast.
    fitting = [c for c in pref if c[1]]
    if fitting and (ctx.chance(0.7) or len(fitting) == len(pref)):
        pref = fitting
    else:
        pref = [c for c in pref if not c[1]]
    # Both forms as often as the instance gives them.
    form = ctx.pick(sorted({c[5] for c in pref}))
    _, same, k, s2, t, _ = ctx.pick([c for c in pref if c[5] == form])
    m = mutate_strip(model)
    m.graph.node[k].input[s2] = t
    # The read may make an unread graph input or constant: the ones left unread go.
    read = {i for n in m.graph.node for i in n.input}
    outs = {o.name for o in m.graph.output}
    dead = [i for i in m.graph.input if i.name not in read and i.name not in outs]
    for i in dead:
        m.graph.input.remove(i)
    feeds = {name: v for name, v in inst.feeds.items() if name not in {i.name for i in dead}}
    for t_ in [t_ for t_ in m.graph.initializer if t_.name not in read]:
        m.graph.initializer.remove(t_)
    if not m.graph.input:
        return None
    if not same:
        m = _typed_outputs(m, retype=True)
        if m is None:
            return None
    return _copy(inst, m, feeds, axis="one_node_two_slots")


# The graph keyword that marks an instance of `out_of_range`, with what was put out of range
# (kept with the instance in a case table): the oracle holds it to a refusal or a decline.
OUT_OF_RANGE = oracle.OUT_OF_RANGE


def _bad_values(ctx, r, n=1):
    """n values outside -r..r-1 (and now and then at its edge, r or -r-1)."""
    pool = [r, r + 1, r + 3, r + 9, -r - 1, -r - 2, -2 * r - 3, 2 ** 31 - 1, -2 ** 31, 2 ** 40]
    return [int(ctx.pick(pool)) for _ in range(n)]


def out_of_range(ctx, inst, rule, chain):
    """A perm, an axis or an index a node of the chain reads, out of range on an otherwise
    valid model: a Transpose perm holding a value outside 0..n-1, a repeated one, or of
    another length; an `axis` past the rank or below -rank; an entry of an axes list
    (attribute or constant input) so; a Gather, GatherElements, GatherND or ScatterND index
    past its axis. The reference refuses most such models: the rule must decline them or the
    pass refuse them with a message, never crash nor write out of bounds (oracle.check)."""
    model = inst.model
    if oracle.check_valid(model, reference=True):
        return None
    shapes = _shapes(model)
    opset = model.opset_import[0].version
    cands = []
    for k in _chain_nodes(model, chain):
        n = model.graph.node[k]
        d0 = shapes.get(n.input[0], (None, None))[1] if n.input and n.input[0] else None
        if d0 is None:
            continue
        r = len(d0)
        if n.op_type == "Unsqueeze":  # its axes count in the output's rank
            got = _axes_list(model, k, 1 if opset >= 13 else None, "axes")
            r += len(got[0]) if got else 1
        elif n.op_type == "Flatten":  # its axis may also be the rank itself
            r += 1
        for a in n.attribute:
            if a.name == "axis" and a.type == onnx.AttributeProto.INT:
                cands.append((k, "attr", a.name, r))
            elif a.name in ("perm", "axes") and a.type == onnx.AttributeProto.INTS and len(a.ints):
                cands.append((k, "attrs", a.name, r))
        if n.op_type == "Transpose" and _attr(n, "perm") is None and r > 1:
            cands.append((k, "attrs", "perm", r))
        if n.domain not in ("", "ai.onnx"):
            continue
        slot = {"Slice": 3, "Pad": 3, "CumSum": 1, **({op: 1 for op in _SET_AXES})}.get(n.op_type)
        if slot is not None and len(n.input) > slot and n.input[slot] and _const_of(model, n.input[slot]) is not None:
            cands.append((k, "input", slot, r))
        if n.op_type in ("Gather", "GatherElements", "GatherND", "ScatterND", "ScatterElements") and \
                len(n.input) > 1 and _const_of(model, n.input[1]) is not None and _const_of(model, n.input[1]).size:
            cands.append((k, "index", 1, r))
    if not cands:
        return None
    k, kind, what, r = ctx.pick(cands)
    m = mutate_strip(model)
    n = m.graph.node[k]
    if kind == "attr":
        _attr(n, what).i = _bad_values(ctx, r)[0]
        value = int(_attr(n, what).i)
        mark = {"node": n.name, "op": n.op_type, "attr": what, "value": value}
    elif kind == "attrs":
        a = _attr(n, what)
        vals = list(a.ints) if a is not None else list(range(r))[::-1]
        form = ctx.pick(["value", "value", "repeat", "length"] if what == "perm" else ["value"])
        if form == "value":
            vals[ctx.int(0, len(vals) - 1)] = _bad_values(ctx, r)[0]
        elif form == "repeat" and len(vals) > 1:
            j = ctx.int(1, len(vals) - 1)
            vals[j] = vals[j - 1]
        else:
            vals = vals + [len(vals)] if ctx.chance(0.5) or len(vals) < 2 else vals[:-1]
        if a is None:
            n.attribute.append(helper.make_attribute(what, vals))
        else:
            a.ints[:] = vals
        mark = {"node": n.name, "op": n.op_type, "attr": what, "value": [int(v) for v in vals]}
    else:
        old = _const_of(m, n.input[what])
        new = old.copy().reshape(-1)
        if kind == "index":
            dims = shapes.get(n.input[0], (None, None))[1]
            if n.op_type in ("GatherND", "ScatterND"):
                j = ctx.int(0, new.size - 1)
                col = j % old.shape[-1]
                lim = dims[col] if dims and col < len(dims) and dims[col] else 1
            else:
                axis = (_attr(n, "axis").i if _attr(n, "axis") else 0) % max(len(dims or [1]), 1)
                j = ctx.int(0, new.size - 1)
                lim = dims[axis] if dims and dims[axis] else 1
            new[j] = ctx.pick([lim, lim + 2, -lim - 1, 2 ** 31 - 1])
        else:
            new[ctx.int(0, new.size - 1)] = _bad_values(ctx, r)[0]
        info = np.iinfo(old.dtype) if old.dtype.kind in "iu" else None
        if info is not None:
            new = np.clip(new, info.min, info.max)
        new = new.astype(old.dtype).reshape(old.shape)
        _set_const(m, k, what, new, n.input[what] + "_range")
        mark = {"node": n.name, "op": n.op_type, "input": int(what), "value": new.reshape(-1).tolist()}
    kw = dict(inst.graph_kw)
    kw[OUT_OF_RANGE] = mark
    return _copy(inst, m, dict(inst.feeds), kw, axis="out_of_range")


# ---- the second run of a fired instance

# Axes of the graph inputs tried for a free one, and the most trial runs spent on finding one
# or two: each trial is a check and a run of the original.
SET_AXES_TRIED = 6
SET_TRIALS = 10


def shape_sets(ctx, inst, rule, chain):
    """The instance on a graph of two shape sets: set 0 the drawn sizes, set 1 other sizes on
    one or two axes of its graph inputs that the model leaves free, those axes symbolic in the
    graph inputs. An axis is free where the original with another size there (one more or
    one less, or two more; never 0) still passes the checker and strict shape inference and
    runs in onnxruntime on data of that size; inputs whose axes must agree (the two operands
    of an Add) change together where one alone cannot. None where no axis tried is free."""
    model = inst.model
    # The build folds what is computed from shapes into per-set constants before the fusion
    # pass sees the graph: a graph that still computes them is none the pass meets.
    if any(n.op_type in ("Shape", "Size") for n in model.graph.node):
        return None
    inits = {t.name for t in model.graph.initializer}
    ins = [i.name for i in model.graph.input if i.name in inst.feeds and i.name not in inits]
    drawn = {n: list(np.shape(inst.feeds[n])) for n in ins}
    # A shape, axes or sizes operand fed as an input makes sizes follow the data, which no
    # list of input shapes describes (the toolkit asks every tensor's shape in each set).
    if _shape_operands(model) & set(ins):
        return None
    # An input of no element (the zero_size axis) is no size a user lists among the sets.
    if any(0 in d for d in drawn.values()):
        return None
    # The toolkit's operators broadcast an axis of 1 where neither onnx nor their own shape
    # inference says so (an exDotProduct's inner axis): no set goes to or from 1 there, and
    # sizes their inputs share stay shared (`_ties_kept`).
    least = 2 if oracle.has_ex(model) else 1
    cands = [(n, a) for n in ins for a, d in enumerate(drawn[n]) if d >= least]
    if not cands:
        return None
    chosen, trials, empty = [], [0], []

    def drawn_empty():
        # Which outputs the drawn sizes leave empty, run only when a trial gives an empty one.
        if not empty:
            with np.errstate(all="ignore"):
                empty.extend(not np.size(o) for o in oracle.run(model, inst.feeds, inst.graph_kw))
        return empty

    def works(changes):
        trials[0] += 1
        return _sizes_work(inst, drawn, changes, drawn_empty)

    for j in ctx.rng.permutation(len(cands))[:SET_AXES_TRIED]:
        if trials[0] >= SET_TRIALS:
            break
        n, a = cands[int(j)]
        taken = {x for g, _ in chosen for x in g}
        if (n, a) in taken:
            continue
        d = drawn[n][a]
        found = False
        for group in _tied_groups(drawn, n, a):
            if taken & set(group):
                continue
            for size in _other_sizes(ctx, d, least):
                if trials[0] >= SET_TRIALS:
                    break
                if works(chosen + [(group, size)]):
                    chosen.append((group, size))
                    found = True
                    break
            if found:
                break
        # One axis, or now and then a second.
        if chosen and (len(chosen) == 2 or not ctx.chance(0.5)):
            break
    if not chosen:
        return None
    m = mutate_strip(model)
    used = {d.dim_param for v in list(m.graph.input) + list(m.graph.output)
            for d in v.type.tensor_type.shape.dim if d.dim_param}
    by_name = {i.name: i for i in m.graph.input}
    for g, _ in chosen:
        sym = _fresh(used, f"set_dim{len(used)}")
        for n, a in g:
            by_name[n].type.tensor_type.shape.dim[a].dim_param = sym
    m = _outputs_for_sets(m)
    second = {n: list(s) for n, s in drawn.items()}
    for g, size in chosen:
        for n, a in g:
            second[n][a] = size
    kw = dict(inst.graph_kw)
    kw["dynamic_shapes"] = {n: [[int(x) for x in drawn[n]], [int(x) for x in second[n]]] for n in ins}
    kw["dynamic_diff"] = {}
    return _copy(inst, m, dict(inst.feeds), kw, axis="shape_sets")


# Op -> the input slots that hold a shape, axes, sizes or repeats: their length is a rank.
_SHAPE_SLOTS = {"Reshape": (1,), "Expand": (1,), "Tile": (1,), "Slice": (1, 2, 3, 4), "Pad": (1, 3),
                "Resize": (1, 2, 3), "Upsample": (1,), "ConstantOfShape": (0,), "Squeeze": (1,), "Unsqueeze": (1,),
                "Split": (1,), "ReduceSum": (1,), "ReduceMean": (1,), "ReduceMax": (1,), "ReduceMin": (1,),
                "ReduceProd": (1,), "ReduceL1": (1,), "ReduceL2": (1,), "ReduceLogSum": (1,),
                "ReduceLogSumExp": (1,), "ReduceSumSquare": (1,)}


def _shape_operands(model):
    return {n.input[k] for n in model.graph.node for k in _SHAPE_SLOTS.get(n.op_type, ()) if k < len(n.input)}


def _tied_groups(drawn, n, a):
    """The axis alone, then with the axes of the other inputs that line up with it under
    broadcasting and have its size."""
    d, rank = drawn[n][a], len(drawn[n])
    tied = [(n, a)] + [(m, b) for m, s in drawn.items() if m != n
                       for b in [a - rank + len(s)] if 0 <= b < len(s) and s[b] == d]
    return [[(n, a)]] + ([tied] if len(tied) > 1 else [])


def _other_sizes(ctx, d, least=1):
    near = [x for x in (d + 1, d - 1) if x >= least]
    return [near[int(k)] for k in ctx.rng.permutation(len(near))] + ([d + 2] if len(near) < 2 else [])


def _sizes_work(inst, drawn, changes, drawn_empty):
    """Whether the original takes data whose sizes are `drawn` changed by `changes`
    ([(axes, size)]): valid with those input shapes, and run by the reference, giving no
    output of no element where the drawn sizes give one (`drawn_empty()`: a window larger
    than its data)."""
    shapes = {n: list(s) for n, s in drawn.items()}
    for g, size in changes:
        for n, a in g:
            shapes[n][a] = size
    m = mutate_strip(inst.model)
    for i in m.graph.input:
        if i.name in shapes:
            i.type.tensor_type.shape.CopyFrom(
                helper.make_tensor_type_proto(i.type.tensor_type.elem_type, shapes[i.name]).tensor_type.shape)
    # The checker's inference declares the outputs: no inference of its own first.
    for o in m.graph.output:
        for dim in o.type.tensor_type.shape.dim:
            dim.Clear()
    if oracle.check_valid(m, reference=True):
        return False
    feeds = {n: oracle.set_feed(v, shapes[n]) if n in shapes else v for n, v in inst.feeds.items()}
    try:
        with np.errstate(all="ignore"):
            outs = oracle.run(m, feeds, inst.graph_kw)
    except Exception:  # noqa: BLE001 - the reference refuses these sizes
        return False
    if any(not np.size(o) for o in outs) and any(not np.size(o) and not e for o, e in zip(outs, drawn_empty())):
        return False
    if not _inferred_as_run(m, outs):
        return False
    if not oracle.has_ex(m):
        return True
    after = _toolkit_shapes(m, inst.graph_kw)
    if after is None or any(after.get(o.name) != list(np.shape(v)) for o, v in zip(m.graph.output, outs)):
        return False
    before = _toolkit_shapes(mutate_strip(inst.model), inst.graph_kw)
    return before is not None and _ties_kept(m, before, after)


def _inferred_as_run(m, outs):
    """Whether onnx's inference gives the outputs the sizes the reference ran them at: where
    it does not, the sizes are outside an operator's definition that onnxruntime lets pass (an
    Einsum letter of size 1 in one operand and 2 in another). Nor may they leave a tensor
    inside with no element."""
    try:
        g = onnx.shape_inference.infer_shapes(m).graph
    except Exception:  # noqa: BLE001 - the validity check already ran it
        return True
    known = {}
    for vi in list(g.input) + list(g.value_info) + list(g.output):
        if vi.type.tensor_type.HasField("shape"):
            known[vi.name] = [d.dim_value if d.HasField("dim_value") else None for d in vi.type.tensor_type.shape.dim]
    # A tensor of no element inside is none the pass takes a rule to (the zero_size axis draws
    # those on one set).
    if any(0 in dims for dims in known.values()):
        return False
    for n in g.node:
        if n.op_type == "Einsum" and not _einsum_letters_agree(n, known):
            return False
    inferred = g.output
    for o, v in zip(inferred, outs):
        dims = o.type.tensor_type.shape.dim if o.type.tensor_type.HasField("shape") else None
        if dims is None:
            continue
        if len(dims) != np.ndim(v):
            return False
        if any(d.HasField("dim_value") and d.dim_value != n for d, n in zip(dims, np.shape(v))):
            return False
    return True


def _einsum_letters_agree(node, known):
    eq = next((a.s.decode() for a in node.attribute if a.name == "equation"), "").replace(" ", "")
    terms = eq.split("->")[0].split(",")
    sizes = {}
    for term, name in zip(terms, node.input):
        dims = known.get(name)
        if dims is None or "..." in term or len(term) != len(dims):
            continue
        for letter, d in zip(term, dims):
            if d is not None and sizes.setdefault(letter, d) != d:
                return False
    return True


def _toolkit_shapes(m, graph_kw):
    """Tensor name -> shape by the toolkit's own inference, which knows its operators; None
    where it refuses the model."""
    from vexo.api.model_net import IRGraph
    try:
        kw = {k: v for k, v in graph_kw.items() if k == "npu_target"}
        inferred = IRGraph(m, **kw).infer_shapes(m, True)
    except Exception:  # noqa: BLE001
        return None
    g = inferred.graph
    out = {v.name: [d.dim_value if d.HasField("dim_value") else None for d in v.type.tensor_type.shape.dim]
           for v in list(g.input) + list(g.value_info) + list(g.output) if v.type.tensor_type.HasField("shape")}
    out.update({t.name: list(t.dims) for t in g.initializer})
    return out


def _ties_kept(m, before, after):
    """Whether every size two inputs of one of the toolkit's operators share in the drawn
    model (lined up from the last axis) they still share: nothing holds those operators to
    their sizes, and their Session runs inner axes that disagree (an exDotProduct of 3
    against 2 rows) without a word."""
    for n in m.graph.node:
        if not n.op_type.startswith("ex"):
            continue
        ins = [(before.get(i), after.get(i)) for i in n.input if i]
        for k, (b, a) in enumerate(ins):
            if b is None or a is None or b == a:
                continue
            if len(b) != len(a):
                return False
            for j, (x, y) in enumerate(zip(b, a)):
                if x == y:
                    continue
                for t, (bo, ao) in enumerate(ins):
                    jj = j - len(b) + len(bo or [])
                    if t != k and bo and ao and len(bo) == len(ao) and 0 <= jj < len(bo) and bo[jj] == x \
                            and ao[jj] != y:
                        return False
    return True


def _outputs_for_sets(m):
    """`m` with its outputs' shapes inferred afresh from its inputs; where the toolkit's
    operators appear, which onnx cannot infer through, its outputs of no recorded shape."""
    if not oracle.has_ex(m):
        from rule_fuzz import mutate
        out = mutate.reinfer(m)
        if out is None:
            return None
        # A size that follows the data leaves no shape, which the checker wants: the rank
        # as declared, every size unknown.
        for o, old in zip(out.graph.output, m.graph.output):
            if not o.type.tensor_type.HasField("shape") and old.type.tensor_type.HasField("shape"):
                o.type.tensor_type.shape.CopyFrom(old.type.tensor_type.shape)
                for d in o.type.tensor_type.shape.dim:
                    d.Clear()
        return out
    for o in m.graph.output:
        o.type.tensor_type.ClearField("shape")
    return m


# ---- helpers

# ---- nested_reader: a tensor of the pattern also read inside a branch or a body

NESTED_KINDS = ("If", "Loop", "Scan")


def _vi(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, None if shape is None else [d if d is not None else f"{name}_d{k}"
                                                                               for k, d in enumerate(shape)])


def _holder(kind, read, elem, shape, taken, inits):
    """A node of `kind` whose graph reads the outer tensor `read` (an Identity of it, the
    graph's result); (node, output name, output shape). An If reads it in both branches, a
    Loop and a Scan hand it out as a scan output of two iterations."""
    out = _fresh(taken, f"{read}_{kind.lower()}_out")
    name = _fresh(taken, f"{kind.lower()}_reading_{read}")

    def ident(tag):
        r = _fresh(taken, f"{read}_in_{tag}")
        return helper.make_node("Identity", [read], [r], name=_fresh(taken, f"{name}_{tag}_id")), r

    if kind == "If":
        cond = _fresh(taken, "nested_cond")
        inits.append(numpy_helper.from_array(np.array(True), cond))
        branches = {}
        for tag in ("then", "else"):
            node, r = ident(tag)
            branches[f"{tag}_branch"] = helper.make_graph([node], f"{name}_{tag}", [], [_vi(r, elem, shape)])
        return helper.make_node("If", [cond], [out], name=name, **branches), out, shape
    trips = _fresh(taken, "nested_trips")
    lead = None if shape is None else [2] + list(shape)
    if kind == "Loop":
        inits.append(numpy_helper.from_array(np.array(2, np.int64), trips))
        i, c, c_out = _fresh(taken, "iter"), _fresh(taken, "cond_in"), _fresh(taken, "cond_out")
        node, r = ident("body")
        body = helper.make_graph([node, helper.make_node("Identity", [c], [c_out], name=_fresh(taken, f"{name}_cond"))],
                                 f"{name}_body",
                                 [helper.make_tensor_value_info(i, TensorProto.INT64, []),
                                  helper.make_tensor_value_info(c, TensorProto.BOOL, [])],
                                 [helper.make_tensor_value_info(c_out, TensorProto.BOOL, []), _vi(r, elem, shape)])
        return helper.make_node("Loop", [trips, ""], [out], name=name, body=body), out, lead
    inits.append(numpy_helper.from_array(np.zeros([2], np.float32), trips))
    e = _fresh(taken, "scan_elem")
    node, r = ident("body")
    body = helper.make_graph([node], f"{name}_body", [helper.make_tensor_value_info(e, TensorProto.FLOAT, [])],
                             [_vi(r, elem, shape)])
    return helper.make_node("Scan", [trips], [out], name=name, body=body, num_scan_inputs=1), out, lead


def _run_shape(inst, name, elem):
    """The shape `name` has on the instance's feeds: a fed input's, else what a run that
    hands the tensor out gives; None where the run fails."""
    if name in inst.feeds:
        return list(np.shape(inst.feeds[name]))
    m = copy.deepcopy(inst.model)
    if name not in {o.name for o in m.graph.output}:
        m.graph.output.append(helper.make_tensor_value_info(name, elem, None))
    names = [o.name for o in m.graph.output]
    try:
        with np.errstate(all="ignore"):
            outs = oracle.run(m, inst.feeds, inst.graph_kw)
    except Exception:  # noqa: BLE001 - an instance the reference cannot run is none to build on
        return None
    return list(np.shape(outs[names.index(name)]))


def nested_reader(ctx, inst, rule, chain):
    """A tensor of the chain's pattern (an input, an inner tensor, an output, now and then a
    constant it reads) also read inside an If branch, a Loop body or a Scan body, at depth 1
    or 2 (the holder inside a Loop's body), the holder's result a graph output."""
    model = inst.model
    shapes = _shapes(model)
    consts = {t.name for t in model.graph.initializer}
    ks = [k for k, _ in _onnx_chain_nodes(model, chain)]
    if not ks:
        return None
    tensors, const_reads = [], []
    for k in ks:
        n = model.graph.node[k]
        for t in list(n.input) + list(n.output):
            if not t or t not in shapes or t in tensors or t in const_reads:
                continue
            (const_reads if t in consts else tensors).append(t)
    pool = tensors if tensors and (not const_reads or ctx.rng.random() < 0.85) else const_reads
    if not pool:
        return None
    read = pool[int(ctx.rng.integers(len(pool)))]
    elem, shape = shapes[read]
    if not elem:
        return None
    if oracle.has_ex(model) and read not in consts:
        # No checker holds a model of the toolkit's operators to its declarations (a fixture
        # mutated, a constant reshaped, leaves them stale); the oracle declares the graph's
        # inputs and outputs as they run, and a branch or body declares the read as it runs.
        shape = _run_shape(inst, read, elem)
        if shape is None:
            return None
    # The declarations stay: a model of the toolkit's operators has no other record of its shapes.
    m = copy.deepcopy(model)
    taken = _names(m)
    inits = []
    kind = NESTED_KINDS[int(ctx.rng.integers(len(NESTED_KINDS)))]
    node, out, out_shape = _holder(kind, read, elem, shape, taken, inits)
    if ctx.rng.random() < 0.5:
        # Depth 2: the holder inside a Loop's body, whose scan output its result becomes.
        trips, i, c, c_out = (_fresh(taken, "outer_trips"), _fresh(taken, "outer_iter"), _fresh(taken, "outer_cond"),
                              _fresh(taken, "outer_cond_out"))
        inits.append(numpy_helper.from_array(np.array(1, np.int64), trips))
        body = helper.make_graph([node, helper.make_node("Identity", [c], [c_out], name=_fresh(taken, "outer_cond_id"))],
                                 _fresh(taken, "outer_body"),
                                 [helper.make_tensor_value_info(i, TensorProto.INT64, []),
                                  helper.make_tensor_value_info(c, TensorProto.BOOL, [])],
                                 [helper.make_tensor_value_info(c_out, TensorProto.BOOL, []), _vi(out, elem, out_shape)])
        outer_out = _fresh(taken, f"{read}_outer_out")
        node = helper.make_node("Loop", [trips, ""], [outer_out], name=_fresh(taken, "outer_loop"), body=body)
        out, out_shape = outer_out, None if out_shape is None else [1] + list(out_shape)
    m.graph.node.append(node)
    m.graph.initializer.extend(inits)
    m.graph.output.append(_vi(out, elem, out_shape))
    if out_shape is None or any(d is None for d in out_shape):
        from rule_fuzz import mutate
        m = mutate.reinfer(m)
        if m is None:
            return None
    return _copy(inst, m, axis="nested_reader")


# ---- the fourth round: names beyond plain ASCII, graph outputs read inside, the opsets
# below 11 with defaults left out, float64 and int16 data

# Pieces of names users' exports hold: accented and wide characters (a first byte that is
# no character alone), blanks, '#', ':' and '/'.
ODD_PIECES = ("é", "中文", "ß_", " ", "#", ":", "/", "Ω ", "d\u00e9j\u00e0")


def _rename_everywhere(graph, names):
    """Every use of a name in `names` (old -> new) in the graph and its bodies at any depth."""
    def sub(v):
        return names.get(v, v) if v else v
    for coll in (graph.input, graph.output, graph.value_info):
        for v in coll:
            v.name = sub(v.name)
    for t in graph.initializer:
        t.name = sub(t.name)
    for n in graph.node:
        n.name = names.get(("node", n.name), n.name)
        for j, i in enumerate(n.input):
            n.input[j] = sub(i)
        for j, o in enumerate(n.output):
            n.output[j] = sub(o)
        for a in n.attribute:
            if a.type == onnx.AttributeProto.GRAPH:
                _rename_everywhere(a.g, names)
            for g in a.graphs:
                _rename_everywhere(g, names)


def odd_names(ctx, inst, rule, chain):
    """The model's tensors and nodes (its inputs and outputs among them) renamed, a share of
    them, to names holding characters beyond plain ASCII, now and then first, blanks, '#',
    ':' and '/'. The feeds follow."""
    model = inst.model
    if inst.graph_kw.get(oracle.OUT_OF_RANGE):
        return None
    tensors = sorted(n for n in _names(model) if n)
    nodes = sorted({n.name for n in model.graph.node if n.name})
    if not tensors:
        return None
    taken = set(tensors) | set(nodes)
    names = {}

    def odd(base):
        piece = ctx.pick(list(ODD_PIECES))
        return _fresh(taken, piece + base if ctx.chance(0.4) else base + piece)
    for t in tensors:
        if ctx.chance(0.6):
            names[t] = odd(t)
    for n in nodes:
        if ctx.chance(0.6):
            names[("node", n)] = odd(n)
    if not names:
        return None
    m = copy.deepcopy(model)
    _rename_everywhere(m.graph, names)
    feeds = {names.get(k, k): v for k, v in inst.feeds.items()}
    kw = dict(inst.graph_kw)
    if kw.get("dynamic_shapes"):
        kw["dynamic_shapes"] = {names.get(k, k): v for k, v in kw["dynamic_shapes"].items()}
    return _copy(inst, m, feeds=feeds, kw=kw, axis="odd_names")


def inner_output(ctx, inst, rule, chain):
    """A tensor of the chain that another node reads, a graph output as well."""
    model = inst.model
    outs = {o.name for o in model.graph.output}
    read = {i for n in model.graph.node for i in n.input}
    cands = [o for k in _chain_nodes(model, chain) for o in model.graph.node[k].output
             if o and o in read and o not in outs]
    if not cands:
        return None
    m = mutate_strip(model)
    m.graph.output.append(helper.make_empty_tensor_value_info(ctx.pick(cands)))
    m = _typed_outputs(m)
    if m is None:
        return None
    return _copy(inst, m, axis="inner_output")


OLD_OPSETS = (7, 8, 9, 10)


def _defaults_left_out(model):
    """Each attribute that holds its operator's default at the model's opset, left out."""
    opset = model.opset_import[0].version
    for n in model.graph.node:
        if n.domain not in ("", "ai.onnx"):
            continue
        try:
            sch = onnx.defs.get_schema(n.op_type, opset)
        except Exception:  # noqa: BLE001
            continue
        keep = []
        for a in n.attribute:
            declared = sch.attributes.get(a.name)
            default = declared.default_value if declared is not None else None
            if default is not None and default.type and default.type == a.type:
                d = copy.deepcopy(default)
                d.name = a.name
                if d.SerializeToString() == a.SerializeToString():
                    continue
            keep.append(a)
        if len(keep) != len(n.attribute):
            del n.attribute[:]
            n.attribute.extend(keep)


def old_opset(ctx, inst, rule, chain):
    """The model converted to an opset from 7 to 10 (Clip's bounds, the axes of Squeeze,
    Unsqueeze, the reductions and Split's sizes as attributes, the softmax family on a
    flattened view), with every attribute that holds its default left out."""
    model = inst.model
    if oracle.has_ex(model) or any(n.domain not in ("", "ai.onnx") for n in model.graph.node):
        return None
    target = ctx.pick(list(OLD_OPSETS))
    try:
        from onnx import version_converter
        m = version_converter.convert_version(mutate_strip(model), target)
    except Exception:  # noqa: BLE001 - an operator the older opset lacks
        return None
    if m.opset_import[0].version != target:
        return None
    _defaults_left_out(m)
    if m.ir_version > 9:
        m.ir_version = 9
    return _copy(inst, m, axis="old_opset")


# float32 data widened to float64, or int32 data narrowed to int16, where the schemas take it.
WIDE_TYPES = ((TensorProto.FLOAT, TensorProto.DOUBLE, np.float64), (TensorProto.INT32, TensorProto.INT16, np.int16))


def wide_types(ctx, inst, rule, chain):
    """Every float32 tensor of the model in float64 (or every int32 one in int16): its inputs,
    outputs, constants and Casts, where each operator's schema takes the type."""
    model = inst.model
    if oracle.has_ex(model):
        return None
    opset = model.opset_import[0].version
    kinds = [k for k in WIDE_TYPES if any(x.type.tensor_type.elem_type == k[0] for x in model.graph.input)
             or any(t.data_type == k[0] for t in model.graph.initializer)]
    if not kinds:
        return None
    src, dst, np_dst = ctx.pick(kinds)
    type_str = onnx.helper.tensor_dtype_to_string(dst).replace("TensorProto.", "").lower()
    type_str = {"double": "tensor(double)", "int16": "tensor(int16)"}[type_str]
    for n in model.graph.node:
        s = opgen.schema(n.op_type, opset)
        if s is None or not any(type_str in tc.allowed_type_strs for tc in s.type_constraints):
            return None
    m = mutate_strip(model)
    g = m.graph

    def retype(t):
        if t.data_type == src:
            arr = numpy_helper.to_array(t).astype(np_dst)
            t.CopyFrom(numpy_helper.from_array(arr, t.name))
    for t in g.initializer:
        retype(t)
    for n in g.node:
        for a in n.attribute:
            if n.op_type == "Cast" and a.name == "to" and a.i == src:
                a.i = dst
            if a.name == "value" and a.type == onnx.AttributeProto.TENSOR:
                retype(a.t)
    for x in list(g.input) + list(g.output):
        if x.type.tensor_type.elem_type == src:
            x.type.tensor_type.elem_type = dst
    feeds = {k: (v.astype(np_dst) if v.dtype == helper.tensor_dtype_to_np_dtype(src) else v)
             for k, v in inst.feeds.items()}
    return _copy(inst, m, feeds=feeds, axis="wide_types")


def mutate_strip(model):
    m = copy.deepcopy(model)
    del m.graph.value_info[:]
    return m


def _typed_outputs(model, retype=False):
    """The model with the outputs that lack a type (or, with `retype`, all) typed afresh by
    inference; None where inference fails."""
    from rule_fuzz import mutate
    if not retype and all(o.type.tensor_type.elem_type for o in model.graph.output):
        return model
    if oracle.has_ex(model):
        # onnx cannot infer through the toolkit's operators: declared outputs that may no
        # longer hold would make an invalid instance.
        return None if retype or not all(o.type.tensor_type.elem_type for o in model.graph.output) else model
    return mutate.reinfer(model)


AXES = [
    (same_tensor, 1.5), (seeded_names, 1.0), (twin, 1.0), (input_optional, 1.0), (omitted_optional, 1.0),
    (reshape_target, 1.0), (zero_size, 0.7), (bfloat16, 0.7), (no_value_info, 0.7), (one_element, 1.0),
    (opset, 1.0), (index_order, 1.0), (opset18_forms, 1.0), (one_node_two_slots, 1.0), (out_of_range, 1.0),
    (nested_reader, 1.0), (odd_names, 1.0), (inner_output, 1.0), (old_opset, 1.0), (wide_types, 0.7),
]
NAMES = tuple(fn.__name__ for fn, _ in AXES) + ("shape_sets",)
# The axes of the third round: they find faults in rules that are still being mended, and the
# CI smoke draws from the others alone until then.
THIRD_ROUND = ("index_order", "opset18_forms", "one_node_two_slots", "out_of_range")
FOURTH_ROUND = ("odd_names", "inner_output", "old_opset", "wide_types")


def apply(inst, rule, chain, rng, p=0.5, tries=3, among=None):
    """`inst`, or with probability `p` the instance after one axis that applies to it (tried
    in a random order, up to `tries` of them), of the axes named `among` (default all)."""
    if inst is None or rng.random() >= p:
        return inst
    drawn = [(fn, w) for fn, w in AXES if among is None or fn.__name__ in among]
    if not drawn:
        return inst
    weights = np.array([w for _, w in drawn], float)
    ctx = opgen.Ctx(rng, inst.model.opset_import[0].version)
    order = rng.choice(len(drawn), size=min(tries, len(drawn)), replace=False, p=weights / weights.sum())
    for k in order:
        fn = drawn[int(k)][0]
        try:
            with np.errstate(all="ignore"):
                out = fn(ctx, inst, rule, chain)
        except Exception:  # noqa: BLE001 - an axis that does not fit this model
            out = None
        if out is not None:
            return out
    return inst


def counted(inst):
    """The axes the report counts an instance under: those it went through, and its opset
    where it holds an operator whose meaning changed between opsets."""
    out = list(inst.axes)
    if {n.op_type for n in inst.model.graph.node} & OPSET_SENSITIVE:
        out.append(f"opset {inst.model.opset_import[0].version}")
    return out
