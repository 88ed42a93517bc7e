"""Shrinking a failing instance: drop readers and outputs, shorten dimensions, lower ranks,
plainer constants, for as long as the instance stays valid and the rule still fails on it."""
import copy

import numpy as np
import onnx
from onnx import helper, numpy_helper

from rule_fuzz import oracle
from rule_fuzz.oracle import Instance


def _prune(model):
    """The model without the nodes, initializers and inputs no graph output needs."""
    g = model.graph
    need = {o.name for o in g.output}
    keep = []
    for n in reversed(list(g.node)):
        if any(o in need for o in n.output):
            keep.append(n)
            need.update(i for i in n.input if i)
    keep.reverse()
    m = copy.deepcopy(model)
    del m.graph.node[:]
    m.graph.node.extend(keep)
    inits = [t for t in m.graph.initializer if t.name in need]
    del m.graph.initializer[:]
    m.graph.initializer.extend(inits)
    ins = [i for i in m.graph.input if i.name in need]
    del m.graph.input[:]
    m.graph.input.extend(ins)
    return m


def _with_outputs_inferred(model):
    """Output types and shapes re-inferred after an edit; None where inference fails (always
    for the toolkit's operators, whose outputs onnx cannot infer)."""
    from rule_fuzz import mutate
    return None if oracle.has_ex(model) else mutate.reinfer(model)


def _candidates(inst):
    """Smaller instances, most promising first."""
    model = inst.model
    g = model.graph
    # fewer outputs
    if len(g.output) > 1:
        for k in range(len(g.output)):
            m = copy.deepcopy(model)
            del m.graph.output[k]
            yield "drop an output", _prune(m), inst.feeds, inst.graph_kw
    # a reader of the chain's last output removed: its input becomes the output
    for k, n in enumerate(g.node):
        outs = {o.name for o in g.output}
        if len(n.output) == 1 and n.output[0] in outs and n.input and n.input[0]:
            m = copy.deepcopy(model)
            src = n.input[0]
            if src in {o.name for o in m.graph.output} or src in {i.name for i in m.graph.input}:
                continue
            for o in m.graph.output:
                if o.name == n.output[0]:
                    o.name = src
                    o.type.tensor_type.ClearField("shape")
            del m.graph.node[k]
            m = _with_outputs_inferred(_prune(m))
            if m is not None:
                yield "drop a reader", m, inst.feeds, inst.graph_kw
    # shorter dimensions and lower ranks of the graph inputs (on a graph of several shape
    # sets, only the axes every set gives one size, in every set)
    sets = inst.graph_kw.get("dynamic_shapes") or {}
    for i in g.input:
        if i.name not in inst.feeds:
            continue
        shape = list(inst.feeds[i.name].shape)
        differ = {d for d in range(len(shape)) if len({tuple(s)[d] for s in sets.get(i.name, [shape])}) > 1}
        for d, size in enumerate(shape):
            if d in differ:
                continue
            for new in sorted({1, size // 2, size - 1} - {size, 0, -1}):
                yield from _reshaped(inst, i.name, shape[:d] + [new] + shape[d + 1:], "shorten a dim", d)
        if shape and shape[0] == 1 and not sets:
            yield from _reshaped(inst, i.name, shape[1:], "lower a rank")
    # plainer constants
    for t in g.initializer:
        arr = numpy_helper.to_array(t)
        if arr.dtype.kind == "f" and arr.size > 1 and not np.all(arr == np.round(arr)):
            m = copy.deepcopy(model)
            _replace(m, t.name, np.round(arr).astype(arr.dtype))
            yield "round a constant", m, inst.feeds, inst.graph_kw
    for name, v in inst.feeds.items():
        if v.dtype.kind == "f" and v.size and not np.all(v == np.round(v)):
            feeds = dict(inst.feeds)
            feeds[name] = np.round(v).astype(v.dtype)
            yield "round an input", model, feeds, inst.graph_kw


def _replace(model, name, arr):
    for k, t in enumerate(model.graph.initializer):
        if t.name == name:
            model.graph.initializer[k].CopyFrom(numpy_helper.from_array(arr, name))


def _reshaped(inst, name, shape, what, axis=None):
    m = copy.deepcopy(inst.model)
    kw = inst.graph_kw
    sets = kw.get("dynamic_shapes")
    for i in m.graph.input:
        if i.name == name:
            if sets and name in sets:
                # Only `axis` changes, in every set; the symbolic axes stay symbolic.
                i.type.tensor_type.shape.dim[axis].ClearField("dim_param")
                i.type.tensor_type.shape.dim[axis].dim_value = shape[axis]
            else:
                i.type.tensor_type.shape.CopyFrom(helper.make_tensor_type_proto(1, shape).tensor_type.shape)
    if sets and name in sets:
        kw = dict(kw)
        kw["dynamic_shapes"] = {n: [list(s[:axis]) + [shape[axis]] + list(s[axis + 1:]) for s in v] if n == name else v
                                for n, v in sets.items()}
    m = _with_outputs_inferred(m)
    if m is None:
        return
    old = inst.feeds[name]
    feeds = dict(inst.feeds)
    feeds[name] = np.resize(old, shape).astype(old.dtype) if int(np.prod(shape)) and old.size else np.zeros(shape, old.dtype)
    yield what, m, feeds, kw


def shrink(inst, rule, chain, outcome, budget=150):
    """The smallest instance reached on which the rule still fails."""
    kind = outcome.detail.split(":")[0]
    best = inst
    tries = 0
    improved = True
    while improved and tries < budget:
        improved = False
        for what, model, feeds, kw in _candidates(best):
            tries += 1
            if tries > budget:
                break
            if kw.get("dynamic_shapes"):  # the sets of the inputs the model still has
                names = {i.name for i in model.graph.input}
                kw = dict(kw, dynamic_shapes={n: v for n, v in kw["dynamic_shapes"].items() if n in names})
                if not kw["dynamic_shapes"]:
                    continue
            cand = Instance(model, feeds, kw, origin=best.origin)
            out = oracle.check(cand, rule, chain)
            if out.status == "failed" and out.detail.split(":")[0] == kind:
                best = cand
                improved = True
                break
    return best
