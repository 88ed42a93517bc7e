"""Every rewrite keeps the model's meaning whatever its attributes: the fixtures on which the
rule tests see a rule fire are varied one attribute or constant at a time, and the rule must
either leave the varied model alone or give the same outputs for it.

The fixtures are gathered from the rule test modules themselves (fixture_gather), so a
fixture added to a rule test is swept here with no further work."""
import copy
import itertools

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

import rule_case
from fixture_gather import gather
from onnx_models import random_feeds


# ---- the variants of a fixture

def _strip_shapes(model):
    """The model with no recorded shapes but its inputs': a variant's tensors change shape."""
    m = copy.deepcopy(model)
    del m.graph.value_info[:]
    for o in m.graph.output:
        o.type.tensor_type.ClearField("shape")
    return m


def _ranks(model):
    try:
        inferred = onnx.shape_inference.infer_shapes(model)
    except Exception:
        inferred = model
    out = {}
    for v in itertools.chain(inferred.graph.input, inferred.graph.value_info, inferred.graph.output):
        t = v.type.tensor_type
        if t.HasField("shape"):
            out[v.name] = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
    for t in model.graph.initializer:
        out[t.name] = list(t.dims)
    return out


CONV_OPS = {"Conv", "ConvTranspose"}
POOL_OPS = {"MaxPool", "AveragePool", "LpPool"}
REDUCE_OPS = {"ReduceSum", "ReduceMean", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2",
              "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"}
ELEMENTWISE = {"Add", "Sub", "Mul", "Div", "Pow", "PRelu", "Max", "Min", "Greater", "Less", "Equal", "Where"}
AXIS_OPS = {"Softmax", "LogSoftmax", "Concat", "Gather", "Split", "Flatten", "exSoftmax13", "CumSum"}
# The attributes tried on an op type even where the fixture leaves them at their defaults.
ATTRS_OF = {
    **{op: ["strides", "pads", "dilations", "auto_pad", "group"] for op in CONV_OPS},
    **{op: ["strides", "pads", "auto_pad", "ceil_mode", "kernel_shape", "dilations"] for op in POOL_OPS},
    "AveragePool": ["strides", "pads", "auto_pad", "ceil_mode", "kernel_shape", "count_include_pad"],
    "BatchNormalization": ["epsilon", "training_mode"],
    **{op: ["keepdims", "axes"] for op in REDUCE_OPS},
    "Transpose": ["perm"],
    "Gemm": ["alpha", "beta", "transA", "transB"],
    "Clip": [],
    "LeakyRelu": ["alpha"], "Elu": ["alpha"], "HardSigmoid": ["alpha", "beta"], "Selu": ["alpha"],
    **{op: ["axis"] for op in AXIS_OPS},
}


def _int_list_alts(name, v, spatial):
    n = len(v) if v else (2 * spatial if name == "pads" else spatial)
    if n == 0:
        return []
    if name == "pads":
        half = n // 2
        return [[0] * n, [1] * n, [1] * half + [0] * half, [0] * half + [2] * half]
    if name == "kernel_shape":
        return [[1] * n, [2] * n, [3] * n]
    if name == "output_padding":
        return [[0] * n, [1] * n]
    return [[1] * n, [2] * n, [2] + [1] * (n - 1), [3] * n]  # strides, dilations


def _attr_alts(node, name, value, ranks):
    """(label, new value) for one attribute; None as the value removes it."""
    in_rank = len(ranks.get(node.input[0], [])) if node.input else 0
    spatial = max(in_rank - 2, 0)
    if name in ("strides", "dilations", "pads", "kernel_shape", "output_padding"):
        return [(str(a), a) for a in _int_list_alts(name, value, spatial)]
    if name == "auto_pad":
        return [(a, a) for a in ("NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID")]
    if name in ("ceil_mode", "count_include_pad", "keepdims", "transA", "transB", "training_mode"):
        return [(str(a), a) for a in (0, 1)]
    if name == "epsilon":
        return [(str(a), a) for a in (0.0, 1e-3, 0.5)]
    if name in ("alpha", "beta"):
        return [(str(a), a) for a in (0.0, 0.5, 2.0, -0.3)]
    if name in ("min", "max"):
        return [(str(a), a) for a in ((0.0, -1.0) if name == "min" else (6.0, 1.0))]
    if name == "group":
        return [(str(a), a) for a in (1, 2)]
    if name in ("axes", "axis") and in_rank:
        cands = [[a] for a in range(-in_rank, in_rank)]
        if name == "axis":
            return [(str(a[0]), a[0]) for a in cands]
        return [(str(a), a) for a in cands + [list(range(in_rank))]]
    if name == "perm" and in_rank:
        ident = list(range(in_rank))
        cands = [ident, ident[::-1], ident[:-2] + ident[-1:] + ident[-2:-1], ident[1:] + ident[:1]]
        return [(str(a), a) for a in cands]
    return []


def _set_attr(node, name, value):
    keep = [a for a in node.attribute if a.name != name]
    del node.attribute[:]
    node.attribute.extend(keep)
    if value is not None:
        node.attribute.append(helper.make_attribute(name, value))


def _attr_value(node, name):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return None


def _inits(model):
    return {t.name: t for t in model.graph.initializer}


def _replace_init(model, name, array):
    for i, t in enumerate(model.graph.initializer):
        if t.name == name:
            model.graph.initializer[i].CopyFrom(numpy_helper.from_array(array, name))


def _attr_variants(model, ranks):
    for ni, node in enumerate(model.graph.node):
        names = [a.name for a in node.attribute]
        names += [a for a in ATTRS_OF.get(node.op_type, []) if a not in names]
        for name in names:
            value = _attr_value(node, name)
            for label, alt in _attr_alts(node, name, value, ranks):
                if alt == value or (isinstance(value, bytes) and value.decode() == alt):
                    continue
                m = copy.deepcopy(model)
                n = m.graph.node[ni]
                _set_attr(n, name, alt)
                if name == "auto_pad" and alt != "NOTSET":
                    _set_attr(n, "pads", None)
                if name == "pads":
                    _set_attr(n, "auto_pad", None)
                if name == "axes" and m.opset_import[0].version >= 18 and len(n.input) > 1:
                    continue  # the axes are an input there
                if name == "training_mode" and alt == 1:
                    extra = [f"{n.output[0]}_rmean", f"{n.output[0]}_rvar"]
                    del n.output[1:]
                    n.output.extend(extra)
                    m.graph.output.extend(helper.make_empty_tensor_value_info(e) for e in extra)
                    for o in m.graph.output[-2:]:
                        o.type.tensor_type.elem_type = onnx.TensorProto.FLOAT
                if name == "group" and node.op_type in CONV_OPS and len(n.input) > 1:
                    w = _inits(m).get(n.input[1])
                    if w is None:
                        continue
                    w_arr = numpy_helper.to_array(w)
                    c_in = ranks.get(n.input[0], [None, None])[1]
                    if not c_in or c_in % alt:
                        continue
                    shape = list(w_arr.shape)
                    shape[1] = c_in // alt if node.op_type == "Conv" else shape[1] * (value or 1) // alt
                    if node.op_type == "Conv" and shape[0] % alt:
                        continue
                    _replace_init(m, n.input[1], _RNG.standard_normal(shape).astype(w_arr.dtype))
                if name == "kernel_shape" and node.op_type in CONV_OPS:
                    continue  # the weight's shape holds it
                yield f"{node.name or node.op_type}.{name}={label}", m


_RNG = np.random.default_rng(66)


def _const_variants(model, ranks):
    inits = _inits(model)
    readers = {}
    for node in model.graph.node:
        for i, name in enumerate(node.input):
            readers.setdefault(name, []).append((node, i))
    for name, t in inits.items():
        arr = numpy_helper.to_array(t)
        uses = readers.get(name, [])
        if not uses:
            continue
        node, slot = uses[0]
        if arr.dtype.kind == "f" and arr.size:
            cands = [("neg", -arr), ("zero", np.zeros_like(arr))]
            if arr.size > 1:
                cands.append(("uniform", np.full_like(arr, 0.75)))
                cands.append(("scalar", np.full([1] * arr.ndim, 0.75, arr.dtype)))
            elif node.op_type in ELEMENTWISE:
                other = [ranks.get(x) for x in node.input if x != name]
                shape = other[0] if other and other[0] else None
                if shape and len(shape) >= 2 and shape[1]:
                    per = [1] * len(shape)
                    per[1] = shape[1]
                    cands.append(("per_channel", _RNG.standard_normal(per).astype(arr.dtype)))
            if node.op_type == "Clip":
                cands += [("clip0", np.array(0.0 if slot == 1 else 6.0, arr.dtype)),
                          ("clip_wide", np.array(-1e4 if slot == 1 else 1e4, arr.dtype))]
        elif arr.dtype.kind == "i" and slot == 1 and (node.op_type in REDUCE_OPS or
                                                     node.op_type in ("Squeeze", "Unsqueeze")):
            rank = len(ranks.get(node.input[0], []))
            cands = [(f"axes{a}", np.array([a], arr.dtype)) for a in range(-rank, rank) if [a] != arr.tolist()]
        else:
            continue
        for label, new in cands:
            if new.shape == arr.shape and np.array_equal(new, arr):
                continue
            m = copy.deepcopy(model)
            _replace_init(m, name, new)
            yield f"{name}={label}", m


def _variants(model):
    base = _strip_shapes(model)
    ranks = _ranks(base)
    yield from _attr_variants(base, ranks)
    yield from _const_variants(base, ranks)


# ---- the sweep

def _valid(model):
    """A model onnxruntime may be handed: every shape it infers is known and non-empty, and
    no pool pads by its kernel's extent (onnxruntime does not always refuse those cleanly)."""
    try:
        inferred = onnx.shape_inference.infer_shapes(model, check_type=True, strict_mode=True)
    except Exception:
        return False
    for v in itertools.chain(inferred.graph.value_info, inferred.graph.output):
        t = v.type.tensor_type
        if t.HasField("shape") and any(d.HasField("dim_value") and d.dim_value <= 0 for d in t.shape.dim):
            return False
    for n in model.graph.node:
        kernel, pads = _attr_value(n, "kernel_shape"), _attr_value(n, "pads")
        if n.op_type in POOL_OPS and kernel and pads and any(p >= kernel[i % len(kernel)] for i, p in enumerate(pads)):
            return False
    return True


def _ort(model, feeds):
    import onnxruntime as ort
    opts = ort.SessionOptions()
    opts.log_severity_level = 4
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    opts.intra_op_num_threads = opts.inter_op_num_threads = 1  # no pool to start and join per model
    sess = ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])
    return sess.run(None, feeds)


def _run(model, feeds, graph_kw=None):
    if any(n.op_type.startswith("ex") for n in model.graph.node):
        from vexo.api.model_net import IRGraph
        from vexo.api.session import Session
        return Session(IRGraph(model, **(graph_kw or {}))).run(feeds)
    return _ort(model, feeds)


def _differs(ref, got):
    """None when the outputs agree within the rounding of their type (float32's at least),
    else what differs."""
    if len(ref) != len(got):
        return f"{len(got)} outputs for {len(ref)}"
    for r, g in zip(ref, got):
        r, g = np.asarray(r), np.asarray(g)
        if r.shape != g.shape or r.dtype != g.dtype:
            return f"{g.dtype}{list(g.shape)} for {r.dtype}{list(r.shape)}"
        if r.dtype.kind == "f":
            scale = max(1.0, float(np.max(np.abs(r[np.isfinite(r)]), initial=0.0)))
            tol = max(1e-5, 8 * float(np.finfo(r.dtype).eps))
            if not np.allclose(g, r, rtol=tol, atol=tol * scale, equal_nan=True):
                return f"max |d| {float(np.nanmax(np.abs(g.astype(np.float64) - r))):.3g} at |y| <= {scale:.3g}"
        elif not np.array_equal(g, r):
            return "integer outputs differ"
    return None


def _sweep_one(keys, model, graph_kw=None, given_feeds=None):
    """(variants tried, variants the rule rewrote, failures as {label: what})."""
    tried = fired = 0
    failures = {}
    # The test's own inputs where it gives them (indices, say). A variant changes attributes
    # and constants only, never the graph's inputs, so one set of inputs serves them all.
    case_feeds = random_feeds(model) if given_feeds is None else given_feeds
    for label, variant in _variants(model):
        feeds = dict(case_feeds)
        if not _valid(variant):
            continue
        try:
            ref = _run(variant, feeds)
        except Exception:
            continue  # not a valid model: nothing to keep
        tried += 1
        try:
            ir, _ = rule_case.fuse(variant, keys, **(graph_kw or {}))
        except Exception as e:  # a rule may refuse loudly, never half-rewrite
            failures[label] = f"raised {type(e).__name__}: {str(e).splitlines()[0][:120]}"
            continue
        fused = ir.model
        if rule_case.nodes_text(fused) == rule_case.nodes_text(variant):
            continue
        fired += 1
        try:
            got = _run(fused, feeds, graph_kw)
        except Exception as e:
            failures[label] = f"rewritten model fails: {str(e).splitlines()[0][:120]}"
            continue
        what = _differs(ref, got)
        if what:
            failures[label] = what
    return tried, fired, failures


FIXTURES = gather()

# Variants a rule rewrites inexactly on purpose, as (rule key, what is varied): the reason.
INEXACT = {
    ("fuse_conv_add_to_where_for_softmax", "sm.axis"):
        "optimisation level 3 only, with a warning: a softmax row the mask covers wholly becomes uniform "
        "where the additive mask it replaces left the softmax of the scores",
    ("fuse_conv_add_to_where_for_softmax", "tp.perm"): "the same, the Transpose moving the softmax axis",
    ("fuse_conv_add_to_where_for_softmax", "b"):
        "the same, and the original adds the large mask bias to the scores, whose float32 rounding the Where "
        "does not repeat",
}


def _ids():
    seen = {}
    for keys, *_ in FIXTURES:
        seen[keys[0]] = seen.get(keys[0], -1) + 1
        yield f"{keys[0]}-{seen[keys[0]]}"


def test_fixtures_of_the_mended_rules_are_gathered():
    keys = {k for ks, *_ in FIXTURES for k in ks}
    assert {"fuse_bn_into_conv", "fuse_pre_bn_into_deconv", "remove_invalid_bn", "replace_torch_softmax",
            "fuse_two_scatternd", "fuse_forward_backward_bilstm", "convert_reducemean_to_einsum"} <= keys


@pytest.mark.parametrize("keys,model,graph_kw,feeds", FIXTURES, ids=list(_ids()))
def test_rewrite_keeps_the_meaning_of_every_variant(keys, model, graph_kw, feeds, logs):
    _, _, failures = _sweep_one(keys, model, graph_kw, feeds)
    assert {label: what for label, what in failures.items() if (keys[0], label.split("=")[0]) not in INEXACT} == {}
