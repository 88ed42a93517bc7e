"""The passes the harness runs, each with the operator chains it reads, what it makes of a
drawn instance before it runs (the zeros pruning looks for, the Q/DQ pairs elimination
removes, the data sparsification measures), how it is run on a graph and which oracle
holds it:

- "exact": the model it leaves must keep the original's outputs (onnxruntime, or the
  toolkit's Session where its operators remain) on the instance's data;
- "measured": as exact, on the very data the pass measured (the dataset's range);
- "table": the pass edits the quantisation table: every entry's range holds its tensor's
  values on the data the table was calibrated on, a constant's entry holds the constant;
- "file": the layout editor, run on a model file, held to what its equations mean."""
import dataclasses
import io
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from rule_fuzz import axes, oracle

# Where the passes that write files (folding's value files, the layout editor's model)
# write them: each worker sets its own.
SCRATCH = {"dir": None}
_QUIET = {}


def quiet():
    """The passes' log lines are the report's to show, not the console's."""
    from vexo.api.vexo_log import VEXOLog
    s = _QUIET.get("s")
    if s is None:
        s = _QUIET["s"] = io.StringIO()
        VEXOLog.h_stdout.setStream(s)
    s.seek(0)
    s.truncate()
    VEXOLog.n_warn = 0


@dataclasses.dataclass(frozen=True)
class Pass:
    name: str
    chains: tuple
    run: object                 # (ir, inst, state) -> None; edits the graph (and state)
    kind: str = "exact"
    prepare: object = None      # (inst, rng) -> inst or None: the form the pass reads
    extra: object = None        # (inst, after, state, values) -> fault or None, beside the kind's oracle
    sets: str = ""              # why the shape_sets axis never applies, or "" where it does
    refusals: tuple = ()        # beginnings of the messages of the pass's documented refusals
    scalar_inputs: bool = False  # whether the pass declares a scalar graph input anew as [1]
    tol_scale: float = 1.0
    # Whether the build hands the pass the inputs of a graph of several shape sets with the
    # first set's sizes: the folding fixes them so, and the passes before it see them open.
    first_set: bool = True


def _c(*chains):
    return tuple(tuple(c) for c in chains)


# ---- the operator correction pass, one entry per step, each on the operators it corrects

def run_correct(ir, inst, state):
    from vexo.api import pass_driver as pd
    pd.GraphOptimizer(ir, None, None, None).correct_ops({}, result_print=False, check_disable=True)


def clamped_infinities(model):
    """The model as the correction pass means it at optimisation level 3: in the constant
    inputs of Add, Mul and Where, an element below -3e38 becomes -10000, and in one with no
    such element an element above 3e38 becomes 10000 (masks of float32's extremes); other
    readers of such a constant keep its values (the pass gives each use its own copy)."""
    inits = {t.name: t for t in model.graph.initializer}
    m = None
    taken = oracle.all_names(model)
    for k, n in enumerate(model.graph.node):
        if n.op_type not in ("Add", "Mul", "Where"):
            continue
        for slot, name in enumerate(n.input):
            t = inits.get(name)
            if t is None or t.data_type not in (TensorProto.FLOAT, TensorProto.FLOAT16, TensorProto.DOUBLE):
                continue
            v = numpy_helper.to_array(t)
            low, high = v.astype(np.float64) < -3e38, v.astype(np.float64) > 3e38
            if not low.any() and not high.any():
                continue
            v = v.copy()
            if low.any():
                v[low] = -10000
            else:
                v[high] = 10000
            if m is None:
                m = onnx.ModelProto()
                m.CopyFrom(model)
            j = 0
            while f"{name}_clamped{j}" in taken:
                j += 1
            copy = f"{name}_clamped{j}"
            taken.add(copy)
            m.graph.initializer.append(numpy_helper.from_array(v, copy))
            m.graph.node[k].input[slot] = copy
    return model if m is None else m


def explicit_clip_bounds(model):
    """The model as the correction pass means its Clips: an omitted bound of a Clip (opset 11
    on; float16 from 12) stands for the finite extreme of the data's type, so an infinity the Clip would pass
    on (data, or a constant bound that is itself infinite) saturates there."""
    opset = next((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), 0)
    if opset < 11:
        return model
    types = {v.name: v.type.tensor_type.elem_type for v in list(model.graph.input) + list(model.graph.value_info)}
    types.update({t.name: t.data_type for t in model.graph.initializer})
    try:
        inferred = onnx.shape_inference.infer_shapes(model).graph
        types.update({v.name: v.type.tensor_type.elem_type for v in inferred.value_info})
    except Exception:  # noqa: BLE001
        pass
    m = None
    taken = oracle.all_names(model)
    for k, n in enumerate(model.graph.node):
        if n.op_type != "Clip" or not n.input or n.domain not in ("", "ai.onnx"):
            continue
        elem = types.get(n.input[0])
        if not elem:
            continue
        dt = helper.tensor_dtype_to_np_dtype(elem)
        if dt == np.float16 and opset < 12:
            continue    # onnxruntime reads an omitted float16 bound as open there, and so does the pass
        if dt.kind == "f":
            lo, hi = np.finfo(dt).min, np.finfo(dt).max
        elif dt.kind in "iu":
            lo, hi = np.iinfo(dt).min, np.iinfo(dt).max
        else:
            continue
        ins = list(n.input) + [""] * (3 - len(n.input))
        if ins[1] and ins[2]:
            continue
        if m is None:
            m = onnx.ModelProto()
            m.CopyFrom(model)
        node = m.graph.node[k]
        for slot, value in ((1, lo), (2, hi)):
            if ins[slot]:
                continue
            j = 0
            while f"{n.name}_ref_bound{slot}_{j}" in taken:
                j += 1
            name = f"{n.name}_ref_bound{slot}_{j}"
            taken.add(name)
            m.graph.initializer.append(numpy_helper.from_array(np.array(value, dtype=dt), name))
            ins[slot] = name
        del node.input[:]
        node.input.extend(ins)
    return model if m is None else m


CORRECT_STEPS = {
    "widen_int32_consts": _c(["Add"], ["Mul"], ["Sub"], ["Where"], ["Concat"]),
    "reshape": _c(["Reshape"], ["Reshape", "Relu"], ["Flatten", "Reshape"]),
    "batchnorm": _c(["BatchNormalization"], ["Conv", "BatchNormalization"]),
    "gemm": _c(["Gemm"], ["MatMul", "Gemm"]),
    "neg_axis": _c(["Softmax"], ["Concat"], ["Flatten"], ["LogSoftmax"], ["ArgMax"], ["Unsqueeze"], ["Squeeze"],
                   ["CumSum"]),
    "gather": _c(["Gather"], ["Gather", "Relu"], ["Shape", "Gather"]),
    "slice": _c(["Slice"], ["Slice", "Relu"]),
    "split": _c(["Split"], ["Split", "Concat"]),
    "prelu": _c(["PRelu"], ["Conv", "PRelu"]),
    "reduce": _c(["ReduceSum"], ["ReduceMean"], ["ReduceMax"], ["ReduceMin"], ["ReduceProd"], ["ReduceL2"]),
    "transpose": _c(["Transpose"], ["Transpose", "Transpose"]),
    "einsum": _c(["Einsum"],),
    "conv_pool": _c(["Conv"], ["MaxPool"], ["AveragePool"], ["ConvTranspose"], ["Conv", "MaxPool"]),
    "clip": _c(["Clip"], ["Relu", "Clip"]),
    "clamp_inf_consts": _c(["Add"], ["Mul"], ["Max"], ["Min"], ["Div"]),
    "compare_const": _c(["Equal"], ["Greater"], ["Less"], ["GreaterOrEqual"], ["LessOrEqual"]),
    "share_and_scalars": _c(["Add", "Mul"], ["Mul", "Add"], ["Conv", "Add"], ["Div"], ["Pow"]),
}


# ---- constant folding and the base optimisation

def _input_meta(ir, inst):
    """The input records the API object keeps, as folding reads them."""
    out = {}
    # The load marks an input "origin_dynamic" where the model declares it with an open size
    # (as the shape-set axis does for the sizes its sets change): folding computes each set on
    # its own shapes only then, and takes the sets for one shape otherwise.
    declared = {i.name: i.type.tensor_type.shape.dim for i in inst.model.graph.input}
    sets = inst.graph_kw.get("dynamic_shapes") or {}
    for k, name in enumerate(ir.inputs):
        v = inst.feeds.get(name)
        shape = [int(d) for d in np.shape(v)] if v is not None else list(ir.get_shape(name) or [])
        c = shape[1] if len(shape) > 1 else 1
        open_size = name in sets and any(not d.HasField("dim_value") for d in declared.get(name, ()))
        out[name] = {"idx": k, "shape": shape, "layout": "nchw", "is_output": name in ir.outputs, "range": [0, 1],
                     "origin_dynamic": open_size, "dtype": str(np.asarray(v).dtype) if v is not None else "float32",
                     "mean": [0.0] * c, "std": [1.0] * c, "rgb2bgr": False}
    return {"attrs": out, "dataset": None}


def run_fold(ir, inst, state):
    from vexo.api import pass_driver as pd
    opt = pd.GraphOptimizer(ir, _input_meta(ir, inst), {}, None)
    opt.fold_eval = state.get("fold_eval", "runs")
    opt.fold_constant(None)


def prepare_fold(inst, rng):
    """Some of the graph's inputs made constants (now and then all of them: a graph that folds
    whole, its outputs constants), so that folding has something to fold."""
    ins = [i.name for i in inst.model.graph.input if i.name in inst.feeds]
    if not ins:
        return inst
    # Mostly the inputs past the first (the data stays an input); now and then every one, a
    # graph whose outputs all fold (which the pass refuses with its message).
    take = [n for n in ins[1:] if rng.random() < 0.7] if rng.random() < 0.9 else list(ins)
    if not take:
        return inst
    m = onnx.ModelProto()
    m.CopyFrom(inst.model)
    keep = [i for i in m.graph.input if i.name not in take]
    del m.graph.input[:]
    m.graph.input.extend(keep)
    for n in take:
        m.graph.initializer.append(numpy_helper.from_array(np.asarray(inst.feeds[n]), n))
    feeds = {k: v for k, v in inst.feeds.items() if k not in take}
    return oracle.Instance(m, feeds, dict(inst.graph_kw), inst.origin, inst.axes + ("consts_for_inputs",))


def run_base(ir, inst, state):
    from vexo.api.pass_driver import GraphOptimizer
    GraphOptimizer(ir, None, None, None).base_optimize(ir_opset=12)


# ---- weight sparsification (the zero-mask walk) and its step in the optimiser

def _dataset(names):
    path = os.path.join(SCRATCH["dir"] or ".", "zero_mask_list.txt")
    with open(path, "w") as f:
        f.write(" ".join(f"i{k}.png" for k, _ in enumerate(names)) + "\n")
    return path


def _mean_std(inst):
    return inst.graph_kw.get("_mean_std", {})


def zm_meta(ir, inst):
    ms = _mean_std(inst)
    meta = _input_meta(ir, inst)
    for name, rec in meta["attrs"].items():
        mean, std = ms.get(name, ([0.0], [1.0]))
        rec["mean"], rec["std"] = list(mean), list(std)
    meta["dataset"] = _dataset(ir.inputs)
    return meta


def run_zero_mask(ir, inst, state):
    from vexo.api.zero_mask import zero_mask
    state["result"] = zero_mask(ir, zm_meta(ir, inst))


def run_zero_mask_step(ir, inst, state):
    from vexo.api.pass_driver import GraphOptimizer
    state["result"] = GraphOptimizer(ir, zm_meta(ir, inst), {}, None).zero_mask(False)


def image_range_feeds(model, rng, ms):
    """Data in the range an image dataset gives each input: (u - mean) / std per channel,
    u in [0, 255] with its ends taken now and then."""
    out = {}
    for i in model.graph.input:
        t = i.type.tensor_type
        if t.elem_type != TensorProto.FLOAT:
            return None
        shape = [d.dim_value for d in t.shape.dim]
        if any(d <= 0 for d in shape):
            return None
        u = rng.uniform(0, 255, shape)
        edge = rng.random(shape)
        u[edge < 0.1] = 0
        u[edge > 0.9] = 255
        mean, std = ms[i.name]
        c = shape[1] if len(shape) > 1 else 1
        view = [1, c] + [1] * (len(shape) - 2) if len(shape) > 1 else [c]
        out[i.name] = ((u - np.reshape(mean, view)) / np.reshape(std, view)).astype(np.float32)
    return out


def prepare_zero_mask(inst, rng):
    """The data the dataset's range admits; the mean and std of each input's channels drawn
    (mostly 0 and 1, which leaves the image range itself)."""
    ms = {}
    for i in inst.model.graph.input:
        dims = i.type.tensor_type.shape.dim
        c = dims[1].dim_value if len(dims) > 1 else 1
        if c <= 0:
            return None
        if rng.random() < 0.6:
            ms[i.name] = ([0.0] * c, [1.0] * c)
        else:
            ms[i.name] = ([float(x) for x in rng.uniform(0, 128, c).round(1)],
                          [float(x) for x in rng.uniform(0.5, 64, c).round(2)])
    feeds = image_range_feeds(inst.model, rng, ms)
    if feeds is None:
        return None
    kw = dict(inst.graph_kw, _mean_std=ms)
    return oracle.Instance(inst.model, feeds, kw, inst.origin, inst.axes)


def extra_data_zero_mask(inst, rng, n=2):
    """More data of the measured range: the pass must keep the outputs on any of it."""
    return [image_range_feeds(inst.model, rng, _mean_std(inst)) for _ in range(n)]


SPARSE_CHAINS = _c(["Conv", "Relu"], ["Conv", "Relu", "Conv"], ["Conv", "BatchNormalization", "Relu"],
                   ["Gemm", "Relu"], ["MatMul", "Relu"], ["Conv", "Relu", "AveragePool", "Conv"],
                   ["Conv", "Clip"], ["Conv", "Relu", "Concat", "Conv"], ["Conv", "Relu", "MaxPool", "Conv"],
                   ["Conv", "Sigmoid", "Conv"], ["ConvTranspose", "Relu"], ["Conv", "Add", "Relu"],
                   ["Conv", "LeakyRelu"], ["Conv", "Relu", "Pad", "Conv"], ["AveragePool", "Conv"])


# ---- channel pruning

def prepare_trim(inst, rng):
    """Some output channels of a weighted node zero in weight and bias: what pruning looks
    for (a trained network's pruned channels)."""
    m = onnx.ModelProto()
    m.CopyFrom(inst.model)
    inits = {t.name: k for k, t in enumerate(m.graph.initializer)}
    cands = [n for n in m.graph.node if n.op_type in ("Conv", "ConvTranspose", "Gemm", "MatMul")
             and len(n.input) > 1 and n.input[1] in inits]
    if not cands:
        return None
    for n in cands:
        if rng.random() < 0.3 and n is not cands[0]:
            continue
        wt = m.graph.initializer[inits[n.input[1]]]
        w = numpy_helper.to_array(wt).copy()
        if w.dtype.kind != "f" or w.ndim < 2:
            continue
        if n.op_type == "Conv":
            axis = 0
        elif n.op_type == "ConvTranspose":
            axis = 1
        elif n.op_type == "Gemm":
            trans_b = next((a.i for a in n.attribute if a.name == "transB"), 0)
            axis = 0 if trans_b else 1
        else:
            axis = w.ndim - 1
        size = w.shape[axis]
        if size < 2:
            continue
        chosen = rng.choice(size, size=int(rng.integers(1, size)), replace=False)
        idx = [slice(None)] * w.ndim
        idx[axis] = chosen
        w[tuple(idx)] = 0
        wt.CopyFrom(numpy_helper.from_array(w, wt.name))
        if len(n.input) > 2 and n.input[2] in inits:
            bt = m.graph.initializer[inits[n.input[2]]]
            b = numpy_helper.to_array(bt).copy()
            if b.ndim and b.shape[-1] == size and b.dtype.kind == "f":
                b[..., chosen] = 0
                bt.CopyFrom(numpy_helper.from_array(b, bt.name))
    return oracle.Instance(m, dict(inst.feeds), dict(inst.graph_kw), inst.origin, inst.axes)


def run_trim(ir, inst, state):
    from vexo.api import channel_trim as ct
    state["result"] = ct.channel_trim(ir)


TRIM_CHAINS = _c(["Conv"], ["Conv", "Conv"], ["Conv", "Relu", "Conv"], ["Conv", "BatchNormalization", "Conv"],
                 ["Conv", "Shrink", "Conv"], ["Conv", "Concat", "Conv"], ["Conv", "Add", "Conv"],
                 ["Conv", "Relu", "MaxPool", "Conv"], ["Conv", "Sigmoid", "Mul", "Conv"], ["Gemm", "Gemm"],
                 ["Conv", "PRelu", "Conv"], ["ConvTranspose", "Conv"], ["Conv", "Resize", "Conv"],
                 ["Conv", "Split", "Conv"], ["Conv", "GlobalAveragePool", "Conv"], ["Conv", "Clip", "Conv"])


# ---- Q/DQ elimination, both forms

def strip_qdq(model):
    """The float model a Q/DQ model stands for: each QuantizeLinear -> DequantizeLinear pair
    on a tensor taken away (its readers read the tensor); a lone DequantizeLinear of a
    constant stays (onnxruntime computes the weight it gives)."""
    g = model.graph
    prod = {o: n for n in g.node for o in n.output}
    alias = {}
    drop = set()
    for n in g.node:
        if n.op_type == "DequantizeLinear":
            q = prod.get(n.input[0])
            if q is not None and q.op_type == "QuantizeLinear":
                alias[n.output[0]] = q.input[0]
                drop.add(id(n))
    outs = {o.name for o in g.output}
    m = onnx.ModelProto()
    m.CopyFrom(model)
    del m.graph.node[:]
    renames = {}
    for n in g.node:
        if id(n) in drop:
            if n.output[0] in outs:
                renames[n.output[0]] = alias[n.output[0]]
            continue
        if n.op_type == "QuantizeLinear" and all(
                (r.op_type == "DequantizeLinear" and id(r) in drop) for r in g.node if n.output[0] in r.input) \
                and n.output[0] not in outs:
            continue
        c = onnx.NodeProto()
        c.CopyFrom(n)
        for k, i in enumerate(c.input):
            while i in alias:
                i = alias[i]
            c.input[k] = i
        m.graph.node.append(c)
    for src in renames.items():
        m.graph.node.append(helper.make_node("Identity", [src[1]], [src[0]], name=f"{src[0]}__strip"))
    return m


def prepare_qdq(inst, rng):
    """The float draw as a QAT export writes it: Q/DQ pairs on its float inputs and on node
    outputs (uint8 with a zero point, or symmetric int8), the scales from the values the
    tensors take; now and then a weight held as int8 codes behind a DequantizeLinear."""
    model = inst.model
    if any(n.op_type.startswith("ex") for n in model.graph.node):
        return None
    vals = oracle.tensor_values(model, inst.feeds)
    g = model.graph
    floats = [i.name for i in g.input if i.type.tensor_type.elem_type == TensorProto.FLOAT] + \
             [o for n in g.node for o in n.output if o]
    outs = {o.name for o in g.output}
    m = onnx.ModelProto()
    m.CopyFrom(model)
    del m.graph.node[:]
    taken = oracle.all_names(model) | {n.name for n in g.node}

    def fresh(base):
        return axes._fresh(taken, base)
    alias = {}
    wrapped = 0

    def wrap(t):
        nonlocal wrapped
        v = vals.get(t)
        if v is None or v.dtype != np.float32 or not v.size or not np.all(np.isfinite(v)) or rng.random() < 0.3:
            return []
        lo, hi = min(float(v.min()), 0.0), max(float(v.max()), 0.0)
        if hi - lo < 1e-6 or hi - lo > 1e6:
            return []
        if rng.random() < 0.5:
            s = np.float32((hi - lo) / 255)
            zp = np.uint8(np.clip(np.round(-lo / s), 0, 255))
        else:
            s = np.float32(max(-lo, hi) / 127)
            zp = np.int8(0)
        sn, zn = fresh(t + "_scale"), fresh(t + "_zp")
        m.graph.initializer.extend([numpy_helper.from_array(np.array(s), sn), numpy_helper.from_array(np.array(zp), zn)])
        qo, do = fresh(t + "_q"), fresh(t + "_dq")
        alias[t] = do
        wrapped += 1
        return [helper.make_node("QuantizeLinear", [t, sn, zn], [qo], name=fresh(t + "_Q")),
                helper.make_node("DequantizeLinear", [qo, sn, zn], [do], name=fresh(t + "_DQ"))]
    for t in floats:
        if t in {i.name for i in g.input}:
            m.graph.node.extend(wrap(t))
    inits = {t.name: t for t in m.graph.initializer}
    for n in g.node:
        c = onnx.NodeProto()
        c.CopyFrom(n)
        for k, i in enumerate(c.input):
            if i in alias:
                c.input[k] = alias[i]
            elif k == 1 and i in inits and n.op_type in ("Conv", "Gemm", "MatMul") and rng.random() < 0.5:
                w = numpy_helper.to_array(inits[i])
                if w.dtype == np.float32 and w.size and np.all(np.isfinite(w)) and np.abs(w).max() > 0:
                    s = np.float32(np.abs(w).max() / 127)
                    codes = np.clip(np.round(w / s), -127, 127).astype(np.int8)
                    cn, sn, zn, dn = fresh(i + "_codes"), fresh(i + "_wscale"), fresh(i + "_wzp"), fresh(i + "_deq")
                    m.graph.initializer.extend([numpy_helper.from_array(codes, cn),
                                                numpy_helper.from_array(np.array(s), sn),
                                                numpy_helper.from_array(np.array(0, np.int8), zn)])
                    m.graph.node.append(helper.make_node("DequantizeLinear", [cn, sn, zn], [dn],
                                                         name=fresh(i + "_wDQ")))
                    c.input[k] = dn
                    wrapped += 1
        m.graph.node.append(c)
        for o in n.output:
            if o and o not in outs and o in floats:
                m.graph.node.extend(wrap(o))
    if not wrapped:
        return None
    # Opset 13 at least: per-axis records and int8 zero points as QAT exports write them.
    if m.opset_import[0].version < 13:
        return None
    return oracle.Instance(m, dict(inst.feeds), dict(inst.graph_kw), inst.origin, inst.axes)


def run_qdq1(ir, inst, state):
    from vexo.api import node_kit as nk
    state["qat"] = {}
    nk.elimate_quant_node(ir, state["qat"])


def run_qdq2(ir, inst, state):
    from vexo.api import node_kit as nk
    state["qat"] = {}
    nk.elimate_quant_node2(ir, state["qat"])


def _clipped_to(model, feeds, name, lo, hi):
    """`model` and `feeds` with tensor `name` clipped to [lo, hi] where it is made (a
    constant's values, a graph input renamed behind the Clip, a producer's output renamed),
    so every reader, in a branch too, reads the clipped tensor; None where it is no tensor
    of the main graph."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    g = m.graph
    feeds = dict(feeds)
    for t in g.initializer:
        if t.name == name:
            t.CopyFrom(numpy_helper.from_array(np.clip(numpy_helper.to_array(t), lo, hi).astype(
                helper.tensor_dtype_to_np_dtype(t.data_type)), name))
            return m, feeds
    taken = oracle.all_names(m) | {n.name for n in g.node}
    raw, ln, hn = (axes._fresh(taken, name + s) for s in ("_raw", "_lo", "_hi"))
    (clip,) = _clip(m, raw, name, axes._fresh(taken, name + "_rec_clip"), lo, hi, np.float32, ln, hn)
    if name in feeds and any(i.name == name for i in g.input):
        next(i for i in g.input if i.name == name).name = raw
        feeds[raw] = feeds.pop(name)
        g.node.insert(0, clip)
        return m, feeds
    for k, n in enumerate(g.node):
        if name in n.output:
            n.output[list(n.output).index(name)] = raw
            g.node.insert(k + 1, clip)
            return m, feeds
    return None


def extra_qdq(inst, after, state, values):
    """Each record the elimination leaves covers the values its tensor takes in the float
    model, within one step of its scale; or, where it is narrower, clipping the tensor to it
    (one step wider) leaves every output of the float model, or of the QAT model, as it is.
    A range carried back across a range-keeping operator clips only values nobody reads (the
    entries a Gather or Slice leaves, those a strided pool skips, the negatives a Relu
    drops), and a pair of the QAT graph clips its tensor itself (its scales drawn for other
    feeds, as a shrunk instance's, or its inputs rounded by pairs before it): the quantised
    graph computes the same there, which a record that clips values some reader takes does
    not."""
    names = oracle.all_names(after)
    runs = {}

    def kept_by_clip(model, name, lo, hi):
        if id(model) not in runs:
            runs[id(model)] = oracle.run(model, inst.feeds, inst.graph_kw)
        clipped = _clipped_to(model, inst.feeds, name, lo, hi)
        if clipped is None:
            return False
        got = oracle.run(clipped[0], clipped[1], inst.graph_kw)
        return all(np.shape(r) == np.shape(g) and np.allclose(r, g, rtol=1e-5, atol=1e-6, equal_nan=True)
                   for r, g in zip(runs[id(model)], got))
    # The values are the float model's (the pairs taken away). A pool's window wholly in the
    # padding gives the lowest value of the type, no value of the data (see _padding_lowest):
    # no record holds it.
    ref_model = strip_qdq(inst.model)
    padding = _padding_lowest(ref_model, values)
    for name, rec in state.get("qat", {}).items():
        v = values.get(name)
        if name in padding and v is not None:
            v = v[v != padding[name]]
        if name not in names or v is None or v.dtype.kind != "f" or not v.size or not rec.get("min") \
                or not rec.get("max") or len(rec["min"]) != 1:
            continue
        step = max(abs(float(np.max(rec.get("scale") or [0.0]))), (rec["max"][0] - rec["min"][0]) / 255, 1e-6) * 1.01
        lo, hi = float(np.nanmin(v)), float(np.nanmax(v))
        if lo >= rec["min"][0] - step and hi <= rec["max"][0] + step:
            continue
        if not any(kept_by_clip(m, name, rec["min"][0] - step, rec["max"][0] + step) for m in (ref_model, inst.model)):
            return f"record of {name} [{rec['min'][0]}, {rec['max'][0]}] misses its values [{lo}, {hi}] that the outputs read"
    return None


QDQ_CHAINS = _c(["Relu"], ["Conv"], ["Conv", "Relu"], ["Conv", "Add"], ["MatMul", "Add"], ["Gemm"],
                ["Conv", "MaxPool"], ["Concat"], ["Split"], ["Reshape"], ["Transpose"], ["Sigmoid", "Mul"],
                ["AveragePool"], ["Conv", "Relu", "Conv"], ["Slice"], ["Resize"], ["Clip"])


# ---- the hybrid configuration

def _table(model, feeds, graph_kw=None):
    vals = oracle.tensor_values(model, feeds, graph_kw)
    tab = oracle.calibrated_table(model, vals)
    for rec in tab.values():
        rec.update(qtype="asym", qmethod="layer", scale=[], zero_point=[], ori_min=list(rec["min"]),
                   ori_max=list(rec["max"]))
    return tab, vals


def run_hybrid(ir, inst, state):
    from vexo.api import calib_kit as ck
    rng = np.random.default_rng(len(ir.model.graph.node) * 7919 + len(inst.feeds))
    tab, _ = _table(inst.model, inst.feeds, inst.graph_kw)
    inner = [o for n in ir.model.graph.node for o in n.output if o in tab]
    if not inner:
        state["declined"] = "no tensor to switch"
        return
    k = int(rng.integers(1, min(3, len(inner)) + 1))
    layers = {str(t): str(rng.choice(["int16", "float16", "int16"])) for t in rng.choice(inner, size=k, replace=False)}
    state["cfg"] = layers
    state["tab"] = tab
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": layers})


def extra_hybrid(inst, after, state, values):
    """Every converter joins the precisions the table gives its two sides."""
    tab = state.get("tab", {})
    for n in after.graph.node:
        if n.op_type != "exDataConvert":
            continue
        a = {x.name: x.s.decode() for x in n.attribute if x.type == onnx.AttributeProto.STRING}
        for t, key in ((n.input[0], "i_dtype"), (n.output[0], "o_dtype")):
            if t in tab and key in a and tab[t]["dtype"] != a[key]:
                return f"converter {n.name} says {key} {a[key]} where the table gives {t} {tab[t]['dtype']}"
    return None


HYBRID_CHAINS = _c(["Conv", "Relu", "Conv"], ["Relu", "Sigmoid"], ["Conv", "Concat"], ["Split", "Relu"],
                   ["MatMul", "Add", "Relu"], ["Conv", "Add"], ["Reshape", "Transpose"], ["Conv", "MaxPool", "Conv"],
                   ["Mul", "Add"], ["Softmax"], ["Gemm", "Relu"])


# ---- the range rules of the quantisation table

def run_range_align(ir, inst, state):
    from vexo.api import range_align as ra
    tab, vals = _table(inst.model, inst.feeds, inst.graph_kw)
    state["tab"], state["vals"] = tab, vals
    ra.QuantOptimizer(ir).run(tab, False)


def prepare_range_align(inst, rng):
    """An LSTM's initial hidden state fed to the graph given the values a hidden state holds:
    the rule takes such an input for the state the cell made on the last run, within [-1, 1]
    whatever the calibration data (a drawn normal feed is no state a cell makes)."""
    del rng
    fed = {n.input[5] for n in inst.model.graph.node if n.op_type == "LSTM" and len(n.input) > 5}
    fed &= {i.name for i in inst.model.graph.input} & set(inst.feeds)
    if not fed:
        return inst
    feeds = {k: np.tanh(v) if k in fed else v for k, v in inst.feeds.items()}
    return oracle.Instance(inst.model, feeds, dict(inst.graph_kw), inst.origin, inst.axes)


def _clip(m, x, y, node_name, lo, hi, dt, lo_name, hi_name):
    """The nodes of a Clip of `x` to [lo, hi] in the form of `m`'s opset: bounds as constants
    of type `dt` from opset 11 on, as attributes before (the inputs form is invalid there).
    Data other than float32 and float16 goes through Max and Min, which onnxruntime runs for
    it at every opset (its Clip takes float64 only from opset 12 on)."""
    wide = np.dtype(dt) not in (np.dtype(np.float32), np.dtype(np.float16))
    if m.opset_import[0].version < 11 and not wide:
        return [helper.make_node("Clip", [x], [y], name=node_name, min=float(lo), max=float(hi))]
    m.graph.initializer.extend([numpy_helper.from_array(np.array(lo, dt), lo_name),
                                numpy_helper.from_array(np.array(hi, dt), hi_name)])
    if wide:
        return [helper.make_node("Max", [x, lo_name], [y + "_low"], name=node_name + "_low"),
                helper.make_node("Min", [y + "_low", hi_name], [y], name=node_name)]
    return [helper.make_node("Clip", [x, lo_name, hi_name], [y], name=node_name)]


def clamped(model, bounds, vals):
    """`model` with every tensor of `bounds` (name -> (lo, hi)) clamped to its range where it
    is read: what a quantised model makes of a range narrower than the values."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    del m.graph.value_info[:]
    taken = oracle.all_names(model) | {n.name for n in model.graph.node}
    nodes, alias = [], {}
    for name, (lo, hi) in bounds.items():
        k = 0
        while f"{name}_clamp{k}" in taken:
            k += 1
        c, a, b = f"{name}_clamp{k}", f"{name}_clamp{k}_lo", f"{name}_clamp{k}_hi"
        while c + "_low" in taken:
            k += 1
            c, a, b = f"{name}_clamp{k}", f"{name}_clamp{k}_lo", f"{name}_clamp{k}_hi"
        taken |= {c, a, b, c + "_low"}
        nodes.append(_clip(m, name, c, c, lo, hi, np.asarray(vals[name]).dtype, a, b))
        alias[name] = c
    for n in m.graph.node:
        for k, i in enumerate(n.input):
            if i in alias:
                n.input[k] = alias[i]
    produced = {o: k for k, n in enumerate(m.graph.node) for o in n.output}
    out = list(m.graph.node)
    del m.graph.node[:]
    # Each clamp right after what makes its tensor (inputs and constants: first).
    first = [c for c, n in zip(bounds, nodes) if c not in produced]
    for c, cn in zip(bounds, nodes):
        if c in first:
            m.graph.node.extend(cn)
    for k, n in enumerate(out):
        m.graph.node.append(n)
        for c, cn in zip(bounds, nodes):
            if produced.get(c) == k:
                m.graph.node.extend(cn)
    return m


# Nodes whose first output holds only values of their first input (and constants): a clamp
# of that input is a clamp of what they hand on.
_COPYING = {"Identity", "Dropout", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose", "Slice", "Gather",
            "Tile", "Expand", "Pad", "SpaceToDepth", "DepthToSpace", "MaxPool", "GlobalMaxPool", "Resize"}


def _clamp_bounds(n, consts):
    """(lo, hi) of a Relu, or of a Clip whose bounds are constants; None for any other node.
    Such a node f is monotone and f(f(v)) = f(v), so f(clamp(v, a, b)) = clamp(f(v), f(a), f(b)):
    a clamp of its input is a clamp of its output, to the window's image under f."""
    if n.op_type == "Relu":
        return 0.0, np.inf
    if n.op_type != "Clip":
        return None
    if len(n.input) > 1:
        b = []
        for i, d in ((1, -np.inf), (2, np.inf)):
            name = n.input[i] if len(n.input) > i else ""
            if name and name not in consts:
                return None     # a bound fed at run time may lie anywhere
            b.append(float(np.asarray(consts[name]).reshape(-1)[0]) if name else d)
        return tuple(b)
    a = {x.name: helper.get_attribute_value(x) for x in n.attribute}
    return float(a.get("min", -np.inf)), float(a.get("max", np.inf))


def _saturation_window(model, name):
    """The window (lo, hi) of the Tanh, Sigmoid or HardSigmoid nodes that alone read `name`'s
    values, through copying nodes (a Concat's every input among them) and through a Relu or
    constant Clip, which commute with a clamp (the window taken through them: see
    _clamp_bounds), and through every part of a Split; the hull where several are
    reached. None where any other node, a subgraph or a graph output reads them: that reader
    needs the full range. The range rules narrow such an input to the window on purpose (a
    Relu's input takes its output's range, which the activation narrowed): what a clamp there
    changes stays within the function's saturation gap (1 - tanh(3.2) = 3.3e-3,
    1 - sigmoid(7) = 9.1e-4, none for HardSigmoid), a loss the quantised activation takes
    anyway."""
    g = model.graph
    outs = {o.name for o in g.output}
    nested = oracle._subgraph_reads(model)
    consts = oracle.consts_of(model)
    readers = {}
    for n in g.node:
        for k, i in enumerate(n.input):
            readers.setdefault(i, []).append((n, k))

    def window(t):
        if t in outs or t in nested or not readers.get(t):
            return None
        wins = []
        for n, k in readers[t]:
            a = {x.name: helper.get_attribute_value(x) for x in n.attribute}
            if n.op_type == "Tanh":
                wins.append((-3.2, 3.2))
            elif n.op_type == "Sigmoid":
                wins.append((-7.0, 7.0))
            elif n.op_type == "HardSigmoid" and a.get("alpha", 0.2) != 0:
                alpha, beta = a.get("alpha", 0.2), a.get("beta", 0.5)
                wins.append(tuple(sorted((-beta / alpha, (1 - beta) / alpha))))
            elif k != 0 and n.op_type != "Concat":
                return None
            elif n.op_type == "Split":
                # each part holds values of the input: the hull of what the parts' readers let through
                parts = [window(o) for o in n.output if o]
                if not parts or any(w is None for w in parts):
                    return None
                wins.append((min(w[0] for w in parts), max(w[1] for w in parts)))
            elif (n.op_type in _COPYING or n.op_type == "Concat") and \
                    not (n.op_type == "Resize" and a.get("mode", b"nearest") != b"nearest"):
                w = window(n.output[0])
                if w is None:
                    return None
                wins.append(w)
            elif (c := _clamp_bounds(n, consts)) is not None:
                w = window(n.output[0])
                if w is None:
                    return None
                wins.append(tuple(float(np.clip(e, *c)) for e in w))
            else:
                return None
        return (min(w[0] for w in wins), max(w[1] for w in wins)) if wins else None

    return window(name)


def _padding_lowest(model, vals):
    """MaxPool output -> the lowest value of its type, where its input holds none: onnxruntime
    gives that to a window lying wholly in the padding, which holds no input value. No
    calibration takes it for data, and a quantised pool has no such value to give: the
    range rules rightly give the output its input's range. A pool behind such a pool takes
    the same value from it, no more a value of the data."""
    out = {}
    for n in model.graph.node:
        if n.op_type != "MaxPool" or not n.output or n.output[0] not in vals or n.input[0] not in vals:
            continue
        y, x = np.asarray(vals[n.output[0]]), np.asarray(vals[n.input[0]])
        if y.dtype.kind == "f" and x.dtype == y.dtype:
            low = np.finfo(y.dtype).min
            if not np.any(x == low) or out.get(n.input[0]) == float(low):
                out[n.output[0]] = float(low)
    return out


def extra_range_align(inst, after, state, values):
    """Every entry's range holds its tensor's values on the calibration data (a constant's
    entry the constant), or is narrower only where clamping the tensor to it changes no
    output: a range the rules narrow to what an activation lets through (a Conv's output
    to its Relu's) loses nothing. A graph output's range holds its values."""
    vals = state.get("vals", {})
    consts = oracle.consts_of(inst.model)
    outs = {o.name for o in inst.model.graph.output}
    padding = _padding_lowest(inst.model, vals)
    missed, first = {}, None
    for name, rec in state.get("tab", {}).items():
        v = consts.get(name, vals.get(name))
        if v is None or not rec.get("min") or not rec.get("max"):
            continue
        v = np.asarray(v, np.float64)
        v = v[np.isfinite(v)]
        if name in padding:
            v = v[v != padding[name]]
        if not v.size:
            continue
        lo, hi = float(v.min()), float(v.max())
        rlo, rhi = min(rec["min"]), max(rec["max"])
        if rlo > rhi:
            return f"range of {name} [{rlo}, {rhi}] is empty"
        slack = 1e-5 * max(1.0, abs(lo), abs(hi))
        if name not in consts and (rlo > lo + slack or rhi < hi - slack):
            win = _saturation_window(inst.model, name)
            if win and rlo <= max(lo, win[0]) + slack and rhi >= min(hi, win[1]) - slack:
                continue
        if rlo > lo + slack or rhi < hi - slack:
            what = "constant" if name in consts else "tensor"
            text = f"range of {what} {name} [{rlo}, {rhi}] misses its values [{lo}, {hi}]"
            if name in outs:
                return text + ", and it is a graph output"
            missed[name] = (rlo, rhi)
            first = first or text
    if not missed:
        return None
    m = clamped(inst.model, missed, dict(vals, **consts))
    # The reference is clamped to the calibrated ranges of the same tensors: a calibration
    # keeps finite values only, so the infinities a tensor holds (a float16 constant's) are
    # the table's loss before the rules run, not theirs.
    tab = state["tab"]
    calibrated = {k: (min(tab[k]["ori_min"]), max(tab[k]["ori_max"])) for k in missed}
    try:
        ref = oracle.run(clamped(inst.model, calibrated, dict(vals, **consts)), inst.feeds, inst.graph_kw)
        got = oracle.run(m, inst.feeds, inst.graph_kw)
    except Exception as e:  # noqa: BLE001
        return f"{first}; the model clamped to the ranges fails to run: {oracle.first_line(e)}"
    what = oracle.compare(ref, got)
    return f"{first}, and clamping to the ranges changes the outputs: {what}" if what else None


RANGE_CHAINS = _c(["Concat"], ["Split"], ["Relu"], ["Conv", "Relu"], ["Tanh"], ["Sigmoid"], ["AveragePool"],
                  ["HardSwish"], ["LSTM"], ["Where", "Softmax"], ["MaxPool"], ["Reshape"], ["Transpose"],
                  ["Slice"], ["Concat", "Relu"], ["Split", "Concat"], ["Resize"], ["Flatten"], ["Squeeze"],
                  ["Conv", "Clip"], ["Gather"])


# ---- the layout editor (run by the harness on a model file: see check_edit)

EDIT_CHAINS = _c(["Relu"], ["Conv"], ["Add"], ["Transpose"], ["Reshape"], ["Conv", "Relu"], ["MatMul"],
                 ["Softmax"], ["Concat"], ["Split"], ["Mul", "Add"])


def _reg():
    # The checks the correction pass makes first: a shape operand that is no constant, a
    # node that makes the graph dynamic.
    dynamic = ("need to be constant! It will cause the graph to be a dynamic graph",
               "will cause the graph to be a dynamic graph! Remove it manually")
    # Under several shape sets: a pooling whose SAME pads differ between the sets (no Pad
    # node keeps a MaxPool's or an uncounting AveragePool's window), a convolution whose
    # weight's kernel does: one attribute cannot hold both sets' values.
    per_set = ("the operator correction cannot write one set of pads for both",
               "the operator correction cannot write one kernel_shape for both")
    out = [Pass(f"correct_ops/{step}", chains, run_correct, refusals=dynamic + per_set, scalar_inputs=True)
           for step, chains in CORRECT_STEPS.items()]
    out += [
        Pass("fold_constant", _c(["Add"], ["Reshape"], ["Shape", "Gather"], ["Conv", "Relu"], ["Concat"],
                                 ["Transpose", "MatMul"], ["Slice"], ["Cast", "Add"], ["Where"], ["Expand"],
                                 ["Gather"], ["Unsqueeze", "Concat"], ["ReduceSum"], ["Tile"], ["Mul", "Sub"]),
             run_fold, prepare=prepare_fold, first_set=False,
             refusals=("of model are constants, The model is invalid", "Not support input data type",
                       "will cause the graph to be a dynamic graph")),
        Pass("base_optimize", _c(["Identity"], ["Dropout"], ["Conv", "BatchNormalization"], ["Add"], ["Reshape"],
                                 ["Softmax"], ["Split"], ["Squeeze"], ["Unsqueeze"], ["ReduceMean"], ["Resize"],
                                 ["Pad"], ["Conv", "Add"], ["MatMul", "Add"], ["Transpose", "Transpose"]),
             run_base, first_set=False),
        Pass("zero_mask", SPARSE_CHAINS, run_zero_mask, kind="measured", prepare=prepare_zero_mask,
             sets="the walk reads one range per input channel, which no set changes; the shapes it reads come "
                  "from the graph of one set the build gives it"),
        # The step folds again once a weight became zero, and the folding refuses a graph that
        # holds an If or a Loop, as the build's first folding did long before the step.
        Pass("zero_mask_step", SPARSE_CHAINS, run_zero_mask_step, kind="measured", prepare=prepare_zero_mask,
             sets="as zero_mask", refusals=("of model are constants, The model is invalid",
                                            "will cause the graph to be a dynamic graph")),
        # A layer whose every channel is zero would lose its weight whole: the pass refuses
        # it and asks to turn pruning off.
        Pass("channel_trim", TRIM_CHAINS, run_trim, prepare=prepare_trim,
         refusals=("The new const shape", "has no size at axis", "is unknown!")),
        Pass("qdq_elim1", QDQ_CHAINS, run_qdq1, prepare=prepare_qdq, extra=extra_qdq, tol_scale=150.0,
             sets="a QAT export's records are the build's before any shape set exists"),
        # An 8-bit tensor no pair gives a range (a Cast to uint8) may be codes or plain
        # integers: the second form refuses to guess.
        Pass("qdq_elim2", QDQ_CHAINS, run_qdq2, prepare=prepare_qdq, extra=extra_qdq, tol_scale=150.0,
             sets="a QAT export's records are the build's before any shape set exists",
             refusals=("Missing quantization parameters for",)),
        Pass("hybrid_cfg", HYBRID_CHAINS, run_hybrid, extra=extra_hybrid,
             refusals=("The graph output", "Invalid operands name", "not supported in custom_quantize_layers at")),
        Pass("range_align", RANGE_CHAINS, run_range_align, kind="table", extra=extra_range_align,
             prepare=prepare_range_align,
             sets="the table holds one range per tensor whatever the set"),
        Pass("onnx_edit", EDIT_CHAINS, None, kind="file",
             sets="the editor takes a model file of fixed sizes, before any shape set exists"),
    ]
    return {p.name: p for p in out}


PASSES = _reg()
