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
  converted to another of them.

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
    for k in _chain_nodes(model, chain):
        n = model.graph.node[k]
        if n.domain not in ("", "ai.onnx"):
            continue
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
        new = val.reshape([1] * ctx.int(0, rank + 2))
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
    if not oracle.has_ex(m):
        return True
    after = _toolkit_shapes(m, inst.graph_kw)
    if after is None or any(after.get(o.name) != list(np.shape(v)) for o, v in zip(m.graph.output, outs)):
        return False
    before = _toolkit_shapes(mutate_strip(inst.model), inst.graph_kw)
    return before is not None and _ties_kept(m, before, after)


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
    (opset, 1.0),
]
NAMES = tuple(fn.__name__ for fn, _ in AXES) + ("shape_sets",)
_WEIGHTS = np.array([w for _, w in AXES], float)


def apply(inst, rule, chain, rng, p=0.5, tries=3):
    """`inst`, or with probability `p` the instance after one axis that applies to it (tried
    in a random order, up to `tries` of them)."""
    if inst is None or rng.random() >= p:
        return inst
    ctx = opgen.Ctx(rng, inst.model.opset_import[0].version)
    order = rng.choice(len(AXES), size=min(tries, len(AXES)), replace=False, p=_WEIGHTS / _WEIGHTS.sum())
    for k in order:
        fn = AXES[int(k)][0]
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
