"""Hand-written starting instances for the rules whose conditions are exact (a constant of a
given value, a Slice on a part's bounds, a chain of several operators in one layout), which
blind draws rarely meet. Each builder draws one instance of its pattern with the generators
of opgen.py (random sizes, values, element types and opsets, every node run on the spot), and
the source mutates it now and then along the axes of the fixtures (mutate.mutated).

A Reshape or Transpose next to another operator (the swap rules' pairs) gets one builder for
all of them: the layout changes exports write around a feature map, with what the swaps look
for on the far side (the Reshape or Transpose that undoes it, or a fork in front)."""
import numpy as np

from rule_fuzz import blind, opgen
from rule_fuzz.opgen import Ctx, Reject, _factors
from rule_fuzz.oracle import Instance

BUILDERS = {}


def pattern(*keys):
    """Registers a builder `fn(ctx, chain) -> (outputs, extra outputs)` for the keys."""
    def deco(fn):
        for k in keys:
            BUILDERS.setdefault(k, []).append(fn)
        return fn
    return deco


def builders_for(rule, chain):
    out = list(BUILDERS.get(rule.key, []))
    if rule.module == "swap" and len(chain) == 2 and ("Reshape" in chain or "Transpose" in chain):
        out.append(layout_pair)
    return out


def build(fn, chain, rng):
    ctx = Ctx(rng, int(rng.choice(opgen.OPSETS)))
    outputs, extra = fn(ctx, chain)
    return Instance(ctx.model(outputs, extra), dict(ctx.feeds), blind.graph_kw(rng), origin="pattern")


def pattern_source(p=0.6, tries=4, p_plain=0.5):
    """Instances of the rule's patterns: as built (its sizes and values drawn afresh) or mutated."""
    def src(rule, chain, rng):
        fns = builders_for(rule, chain)
        if not fns or rng.random() > p:
            return None
        from rule_fuzz import mutate, sources
        for _ in range(tries):
            fn = fns[int(rng.integers(len(fns)))]
            try:
                with np.errstate(all="ignore"):
                    inst = build(fn, chain, rng)
            except Reject:
                continue
            except Exception as e:  # noqa: BLE001 - a fault of a builder, reported like the generators'
                import traceback
                where = traceback.extract_tb(e.__traceback__)[-1]
                msg = f"{type(e).__name__}: {e} ({fn.__name__}, {where.name}:{where.lineno})"[:200]
                sources.GENERATOR_ERRORS[msg] = sources.GENERATOR_ERRORS.get(msg, 0) + 1
                continue
            if rng.random() < p_plain:
                return inst
            m = mutate.mutated([(inst.model, inst.graph_kw, inst.feeds)], rng, "pattern")
            if m is not None:
                return m
        return None
    return src


# ---- shared pieces

def _elem(ctx, ops=()):
    """float32 mostly, float16 now and then, where every op of `ops` takes it."""
    el = "float16" if ctx.chance(0.2) else "float32"
    for op in ops:
        if not op.startswith("ex") and el not in opgen.admitted(op, ctx.opset):
            return "float32"
    return el


def _feature_map(ctx, even_c=False):
    c = ctx.pick([2, 4, 6, 8] if even_c else [2, 3, 4, 6, 8])
    return [ctx.pick([1, 1, 2]), c, ctx.int(1, 6), ctx.int(1, 6)]


def _input(ctx, shape, base="x"):
    return ctx.graph_input(ctx.values_for(shape, ctx.elem), base)


def _producer(ctx, t):
    """What an export has in front of a feature map, keeping its shape: a Conv, an activation,
    a bias or scale per channel."""
    shp = ctx.shape(t)
    el = ctx.dtype(t)
    kind = ctx.pick(["Conv", "Relu", "Add", "Mul", "Sigmoid"] if len(shp) in (3, 4, 5) else ["Relu", "Add", "Sigmoid"])
    if kind in ("Add", "Mul"):
        cshape = [1, shp[1]] + [1] * (len(shp) - 2) if len(shp) >= 2 and ctx.chance(0.6) else []
        return ctx.add(kind, [t, ctx.const(ctx.values_for(cshape, el, "data" if kind == "Add" else "weight"), "c")])[0]
    if kind == "Conv":
        c, k = shp[1], ctx.pick([1, 1, 3])
        w = ctx.const(ctx.values_for([c, c] + [k] * (len(shp) - 2), el, "weight") * 0.3, "w")
        bias = ctx.const(ctx.values_for([c], el, "weight"), "bias")
        return ctx.add("Conv", [t, w, bias], kernel_shape=[k] * (len(shp) - 2), pads=[k // 2] * (2 * (len(shp) - 2)))[0]
    return ctx.add(kind, [t])[0]


def _fork(ctx, t):
    """t's producer also read by a branch that leaves the graph; the producer's output and the
    branch's output."""
    t = _producer(ctx, t)
    branch = opgen.generate(ctx, ctx.pick(["Relu", "Identity", "Sigmoid", "Mul", "Add"]), [t])[0]
    return t, [branch]


# NCHW to NHWC and back, the spatial axes swapped, batch and channels or batch and width
# exchanged (the layouts of matrix products written as convolutions).
LAYOUT_PERMS = ([0, 2, 3, 1], [0, 3, 1, 2], [0, 1, 3, 2], [0, 1, 3, 2], [0, 2, 1, 3], [1, 0, 2, 3], [3, 1, 2, 0],
                [2, 1, 0, 3], [0, 3, 2, 1])


def layout_target(ctx, shp, keep_rank=False):
    """A feature map's Reshape as exports write it: the spatial axes merged, split or a factor
    moved between them, batch and channels kept; the channels split into groups; batch and
    channels merged; a flattening."""
    if len(shp) != 4:
        return opgen.reshape_target(ctx, list(shp))
    n, c, h, w = shp
    forms = [[n, c, h * w], [n, c, h * w, 1], [n, c, 1, h * w], [n * c, h, w], [n, c * h, w], [n, c * h * w],
             [n, c, h * w, 1], [n, c, 1, h * w]]
    forms += [[n, c, h // p, w * p] for p in _factors(h)] + [[n, c, h * p, w // p] for p in _factors(w)]
    forms += [[n, p, c // p, h * w] for p in _factors(c)] + [[n, p, c // p, h, w] for p in _factors(c)]
    if keep_rank:
        forms = [f for f in forms if len(f) == 4] or forms
    return list(ctx.pick(forms))


# The permutations that keep the channels in place: what a channel-wise operator (a GLU over
# the channels, a normalisation of each pixel) can be moved across.
CHANNEL_PERMS = ([0, 1, 3, 2], [2, 1, 0, 3], [3, 1, 2, 0])


def layout_node(ctx, op, t, undo=None, keep_channels=False, keep_rank=False):
    """A Reshape or Transpose of t; `undo` (the shape or perm it reverses) makes it the one
    that puts the layout back."""
    shp = ctx.shape(t)
    if op == "Reshape":
        if undo is not None and int(np.prod(undo)) == int(np.prod(shp)):
            target = list(undo)
        else:
            target = layout_target(ctx, shp, keep_rank)
        # A scalar target has no entry to leave to the data.
        if target and ctx.chance(0.15):
            target[ctx.int(0, len(target) - 1)] = -1
        return ctx.add("Reshape", [t, ctx.const(np.array(target, np.int64), "shape")])[0]
    if undo is not None and len(undo) == len(shp):
        perm = [int(i) for i in np.argsort(undo)]
    elif len(shp) == 4:
        perm = list(ctx.pick(CHANNEL_PERMS if keep_channels and ctx.chance(0.6) else LAYOUT_PERMS))
    else:
        perm = opgen.perm_draw(ctx, len(shp))
    return ctx.add("Transpose", [t], perm=perm)[0]


def _undo_of(ctx, op, before, node_out):
    """What layout_node needs to reverse the layout node that made `node_out` from `before`."""
    if op == "Reshape":
        return ctx.shape(before)
    node = next(n for n in ctx.nodes if node_out in n.output)
    return list(next(a.ints for a in node.attribute if a.name == "perm"))


def _operator(ctx, op, t):
    """The pair's operator on t: a Conv is a pointwise one most of the time, as the 1x1
    convolutions between layout changes are; the others from their generators."""
    if op == "Conv" and ctx.rank(t) == 4 and ctx.chance(0.6):
        c, el = ctx.shape(t)[1], ctx.dtype(t)
        attrs = {"kernel_shape": [1, 1]}
        for k, v in (("strides", [1, 1]), ("pads", [0, 0, 0, 0]), ("dilations", [1, 1])):
            if ctx.chance(0.6):
                attrs[k] = v
        ins = [t, ctx.const(ctx.values_for([ctx.pick([1, 2, 4, 8]), c, 1, 1], el, "weight") * 0.5, "w")]
        if ctx.chance(0.6):
            ins.append(ctx.const(ctx.values_for([ctx.shape(ins[1])[0]], el, "weight"), "bias"))
        return ctx.add("Conv", ins, **attrs)
    if op == "exStandardize" and ctx.rank(t) == 4 and ctx.chance(0.6):
        # a normalisation over the channels of each pixel, or over the whole of each sample
        attrs = {"mode": ctx.pick(["layer", "rms", "mean_var", "pixel"]), "axes": ctx.pick([[1], [1, 2, 3]])}
        if ctx.chance(0.5):
            attrs["eps"] = ctx.pick([1e-5, 1e-6])
        shp = ctx.shape(t)
        wshape = [shp[1], 1, 1] if attrs["axes"] == [1] else shp[1:]
        ins = [t] + [ctx.const(ctx.values_for(wshape, ctx.dtype(t), "weight"), n) for n in ["w", "b"][:ctx.int(0, 2)]]
        return ctx.add("exStandardize", ins, **attrs)
    if op in ("Softmax", "exSoftmax13", "LogSoftmax") and ctx.rank(t) == 4 and ctx.chance(0.5):
        return ctx.add(op, [t], axis=1)  # the class scores of a segmentation map
    return opgen.generate(ctx, op, [t])


def layout_pair(ctx, chain):
    """[Reshape or Transpose, X] or [X, Reshape or Transpose] on a feature map (sometimes a
    sequence), with a node that undoes the layout change on X's far side, or a fork in front,
    or neither."""
    first, second = chain
    layout = first if first in ("Reshape", "Transpose") else second
    op = second if layout == first else first
    ctx.elem = _elem(ctx, [op, layout])
    shp = _feature_map(ctx, even_c=op == "exGate") if ctx.chance(0.8) else ctx.dims(ctx.pick([3, 3, 5]), 1, 5)
    if op == "exDotProduct":
        shp = (list(shp) + [1, 1, 1, 1])[:4]
        shp[2] = 1
    t = _input(ctx, shp)
    extra = []
    keep = op in ("exGate", "exStandardize", "Conv", "BatchNormalization")
    # The operators whose moves want a feature map 4-D on both sides.
    four = op in ("exGate", "exStandardize", "exDataConvert", "Conv", "BatchNormalization", "Cast", "Softmax",
                  "exSoftmax13", "LogSoftmax", "LpNormalization") and ctx.chance(0.7)
    if layout == first:
        if ctx.chance(0.4):
            t = _producer(ctx, t)
        before = t
        t = layout_node(ctx, layout, t, keep_channels=keep, keep_rank=four)
        undo = _undo_of(ctx, layout, before, t)
        outs = [layout_node(ctx, op, t)] if op in ("Reshape", "Transpose") else _operator(ctx, op, t)
        if ctx.chance(0.45):
            outs = [layout_node(ctx, layout, outs[0], undo)] + outs[1:]
        elif ctx.chance(0.8):
            outs = opgen.generate(ctx, ctx.pick(blind.READERS), [outs[0]]) + outs[1:]
        return outs, extra
    kind = ctx.rng.random()
    undo = None
    # Conv and exDotProduct pass no swap-up mark on: only a layout node on their far side
    # lets one behind them move up.
    if kind < (0.8 if op in ("Conv", "exDotProduct") else 0.4):
        before = t
        t = layout_node(ctx, layout, t, keep_channels=keep, keep_rank=four)
        undo = _undo_of(ctx, layout, before, t)
    elif kind < 0.8:
        t, extra = _fork(ctx, t)
    outs = [layout_node(ctx, op, t)] if op in ("Reshape", "Transpose") else _operator(ctx, op, t)
    outs = [layout_node(ctx, layout, outs[0], undo, keep_channels=keep, keep_rank=four)] + outs[1:]
    if ctx.chance(0.45):
        outs = opgen.generate(ctx, ctx.pick(blind.READERS), [outs[0]]) + outs[1:]
    return outs, extra


# ---- one builder per rule whose chain has exact conditions

def _mask_input(ctx, shape):
    """An attention mask: ones where a position is kept, zeros where it is padded."""
    keep = ctx.rng.random(shape) < 0.7
    keep[..., 0] = True  # a padding mask keeps the first token
    return ctx.graph_input(keep.astype(opgen.np_type(ctx.elem)), "mask")


@pattern("fuse_conv_add_to_where_for_softmax", "fuse_conv_add_to_where_for_exsoftmax13",
         "fuse_conv_add_to_where_for_transpose_softmax", "fuse_conv_add_to_where_for_transpose_exsoftmax13")
def conv_mask_softmax(ctx, chain):
    """scores + Conv(mask) with a one-element weight w and bias -w (w large) before a softmax:
    an exporter's way of writing mask * w - w."""
    ctx.elem = "float32"
    b, heads, q, k = ctx.pick([1, 2]), ctx.pick([1, 2, 4]), ctx.int(1, 8), ctx.int(2, 8)
    scores = _input(ctx, [b, heads, q, k], "scores")
    mask = _mask_input(ctx, [b, 1, q, k] if ctx.chance(0.7) else [b, 1, 1, k])
    w = ctx.pick([1e4, 1e4, 1e9, 100.0, 3.4e38])
    conv = ctx.add("Conv", [mask, ctx.const(np.full([1, 1, 1, 1], w, np.float32), "w"),
                            ctx.const(np.full([1], -w, np.float32), "b")], kernel_shape=[1, 1])[0]
    t = ctx.add("Add", [scores, conv] if ctx.chance(0.5) else [conv, scores])[0]
    if "Transpose" in chain:
        t = ctx.add("Transpose", [t], perm=ctx.pick([[0, 1, 3, 2], [0, 2, 1, 3], [0, 2, 3, 1]]))[0]
    op = chain[-1]
    r = ctx.rank(t)
    # Attention normalises over the keys, the last axis.
    axis = ctx.pick([-1, r - 1]) if op == "exSoftmax13" or ctx.opset >= 13 else r - 1
    return ctx.add(op, [t], axis=axis), []


@pattern("remove_concat_slice")
def concat_slice(ctx, chain):
    """Parts concatenated and one of them sliced out again on the Concat's axis."""
    ctx.elem = _elem(ctx, ["Concat", "Slice"])
    shp = ctx.dims(ctx.pick([2, 3, 4, 4]), 1, 5)
    r = len(shp)
    axis = opgen.axis_in(ctx, r)
    parts, sizes = [], []
    for _ in range(ctx.int(2, 4)):
        s = list(shp)
        s[axis % r] = ctx.int(1, 4)
        sizes.append(s[axis % r])
        parts.append(_producer(ctx, _input(ctx, s, "part")) if ctx.chance(0.5) else ctx.tensor(
            ctx.values_for(s, ctx.elem), "part", const_p=0.3))
    if all(p in ctx.consts for p in parts):
        parts[0] = _input(ctx, ctx.shape(parts[0]), "part")
    cat = ctx.add("Concat", parts, axis=axis)[0]
    k = ctx.int(0, len(parts) - 1)
    start = int(sum(sizes[:k]))
    ends = start + sizes[k]
    ind = ctx.pick([np.int64, np.int64, np.int32])
    sl_axis = axis if ctx.chance(0.8) else (axis % r) - (r if axis >= 0 else 0)
    ins = [cat, ctx.const(np.array([start], ind), "starts"), ctx.const(np.array([ends], ind), "ends"),
           ctx.const(np.array([sl_axis], ind), "axes")]
    if ctx.chance(0.7):
        ins.append(ctx.const(np.array([1], ind), "steps"))
    y = ctx.add("Slice", ins)[0]
    return opgen.generate(ctx, ctx.pick(["Relu", "Add", "Mul", "Identity", "Conv", "Sigmoid"]), [y]), []


@pattern("_p_remove_reshape_after_concat")
def reshape_concat_reshape(ctx, chain):
    """Feature maps each brought to 4-D by a Reshape, concatenated, and the result reshaped
    within the same dimensions (the spatial axes merged, say)."""
    ctx.elem = _elem(ctx, ["Concat", "Reshape"])
    n, h, w = ctx.pick([1, 1, 2]), ctx.int(1, 5), ctx.int(1, 5)
    axis = ctx.pick([1, 1, 1, 2, 3])
    parts = []
    for _ in range(ctx.int(2, 3)):
        shp = [n, ctx.int(1, 4), h, w]
        shp[axis] = ctx.int(1, 4)
        if axis != 1:
            shp[1] = 3
        flat = ctx.pick([[n, shp[1], shp[2] * shp[3]], [n, int(np.prod(shp[1:]))], [n] + shp[1:3] + [shp[3]]])
        src = _input(ctx, flat, "part") if ctx.chance(0.5) else _producer(ctx, _input(ctx, flat, "part"))
        parts.append(ctx.add("Reshape", [src, ctx.const(np.array(shp, np.int64), "shape")])[0])
    if ctx.chance(0.2):
        s = ctx.shape(parts[0])
        s[axis] = ctx.int(1, 3)
        parts.insert(ctx.int(0, len(parts)), ctx.const(ctx.values_for(s, ctx.elem), "part"))
    cat = ctx.add("Concat", parts, axis=axis - 4 if ctx.chance(0.2) else axis)[0]
    m = ctx.shape(cat)
    outs = [m[:2] + [m[2] * m[3], 1], m[:2] + [1, m[2] * m[3]], [m[0] * m[1]] + m[2:] + [1],
            [1] + m[:1] + [m[1]] + [m[2] * m[3]]]
    if axis >= 2:
        outs.append([m[0], m[1] * m[2], m[3], 1])
    target = list(ctx.pick(outs))
    y = ctx.add("Reshape", [cat, ctx.const(np.array(target, np.int64), "shape")])[0]
    if ctx.chance(0.5):
        y = opgen.generate(ctx, ctx.pick(["Relu", "Conv", "Add", "Sigmoid"]), [y])[0]
    return [y], []


@pattern("_p_fuse_reshape_matmul_reshape_to_dynamic_conv")
def dynamic_conv_matmul(ctx, chain):
    """A per-sample weight A[1, 1, c_out, c_in] (made by the network) times a feature map
    reshaped to [1, 1, c_in, H*W], the product reshaped back to a map."""
    ctx.elem = _elem(ctx, ["MatMul", "Reshape"])
    c_in, c_out, h, w = ctx.int(1, 6), ctx.int(1, 6), ctx.int(1, 5), ctx.int(1, 5)
    f = _input(ctx, [1, c_in, h, w], "f")
    if ctx.chance(0.5):
        f = _producer(ctx, f)
    b = ctx.add("Reshape", [f, ctx.const(np.array([1, 1, c_in, h * w], np.int64), "shape")])[0]
    kind = ctx.rng.random()
    if kind < 0.4:
        # the weight made as a Conv weight and reshaped for the product
        a0 = _producer(ctx, _input(ctx, [c_out, c_in, 1, 1], "a")) if ctx.chance(0.5) else \
            ctx.add("Relu", [_input(ctx, [c_out, c_in, 1, 1], "a")])[0]
        a = ctx.add("Reshape", [a0, ctx.const(np.array([1, 1, c_out, c_in], np.int64), "shape")])[0]
    else:
        src = _input(ctx, [1, 1, c_out, c_in] if kind < 0.7 else [c_out * c_in], "a")
        a = ctx.add(ctx.pick(["Sigmoid", "Relu", "Tanh"]), [src])[0]
        if kind >= 0.7:
            a = ctx.add("Reshape", [a, ctx.const(np.array([1, 1, c_out, c_in], np.int64), "shape")])[0]
    y = ctx.add("MatMul", [a, b])[0]
    target = ctx.pick([[1, c_out, h, w], [1, c_out, h * w], [c_out, h, w], [1, c_out * h * w]])
    y = ctx.add("Reshape", [y, ctx.const(np.array(target, np.int64), "shape")])[0]
    if ctx.chance(0.4):
        y = opgen.generate(ctx, ctx.pick(["Relu", "Add", "Sigmoid"]), [y])[0]
    return [y], []


# ---- LSTM time steps as TensorFlow exports unroll them

def _w(ctx, shape, scale=0.5):
    return ctx.const((ctx.rng.standard_normal(shape) * scale).astype(np.float32), "w")


def _ax0(ctx):
    """Squeeze's and Unsqueeze's axis 0, an attribute before opset 13 and an input after."""
    return ({"axes": [0]}, []) if ctx.opset < 13 else ({}, [ctx.const(np.array([0], np.int64), "ax0")])


def _sq(ctx, op, t):
    attrs, extra = _ax0(ctx)
    return ctx.add(op, [t] + extra, **attrs)[0]


def _variable(ctx, c):
    """A first state as converters of TensorFlow graphs leave it: the variable read through an
    Identity. (A node reading constants alone also keeps the pass's node order as written.)"""
    return ctx.add("Identity", [c])[0]


@pattern("replace_lstm_union", "replace_lstm_union2", "replace_lstm_union3")
def concat_cell(ctx, chain):
    """TensorFlow's fused cell over T steps: a Gemm over Concat(x, h) with a kernel of gate
    blocks i, c, f, o, the forget bias added before its Sigmoid; constant first states or
    graph inputs, the cell and hidden states through Reshapes now and then."""
    ctx.elem = "float32"
    n_in, hid, steps, batch = ctx.int(1, 5), ctx.int(1, 4), ctx.int(1, 3), ctx.pick([1, 1, 2])
    with_reshape = ctx.chance(0.4)
    x = _input(ctx, [steps, batch, n_in])
    kernel, bias = _w(ctx, [n_in + hid, 4 * hid]), _w(ctx, [4 * hid] if ctx.chance(0.3) else [1, 4 * hid])
    fb = ctx.const(np.float32(ctx.pick([1.0, 1.0, 0.0, 2.0])), "fb")
    forget_first = ctx.chance(0.3)
    xs = ctx.add("Split", [x] + ([] if ctx.opset < 13 else [ctx.const(np.ones(steps, np.int64), "split")]),
                 n_out=steps, axis=0, **({"split": [1] * steps} if ctx.opset < 13 else {}))
    if ctx.chance(0.6):
        h, c = _w(ctx, [batch, hid]), _w(ctx, [batch, hid])
        if ctx.chance(0.5):
            h, c = _variable(ctx, h), _variable(ctx, c)
    else:
        h, c = _input(ctx, [batch, hid], "h0"), _input(ctx, [batch, hid], "c0")
    ys = []
    for t in range(steps):
        cat = ctx.add("Concat", [_sq(ctx, "Squeeze", xs[t]), h], axis=1)[0]
        g = ctx.add("Gemm", [cat, kernel, bias])[0]
        split_attrs = {"split": [hid] * 4} if ctx.opset < 13 else {}
        split_in = [] if ctx.opset < 13 else [ctx.const(np.full(4, hid, np.int64), "split")]
        gi, gc, gf, go = ctx.add("Split", [g] + split_in, n_out=4, axis=1, **split_attrs)
        m1 = ctx.add("Mul", [ctx.add("Sigmoid", [gi])[0], ctx.add("Tanh", [gc])[0]])[0]
        fa = ctx.add("Add", [fb, gf] if forget_first else [gf, fb])[0]
        m2 = ctx.add("Mul", [ctx.add("Sigmoid", [fa])[0], c])[0]
        c = ctx.add("Add", [m2, m1])[0]
        shape = ctx.const(np.array([batch, hid], np.int64), "shape")
        c_in = ctx.add("Reshape", [c, shape])[0] if with_reshape else c
        tcn = ctx.add("Tanh", [c_in])[0]
        h = ctx.add("Mul", [ctx.add("Sigmoid", [go])[0], tcn])[0]
        if with_reshape:
            h = ctx.add("Reshape", [h, shape])[0]
        ys.append(_sq(ctx, "Unsqueeze", h))
    return ctx.add("Concat", ys, axis=0), []


@pattern("replace_lstm_union6", "replace_lstm_union7", "replace_lstm_union8", "replace_lstm_union9")
def matmul_cell(ctx, chain):
    """The cell with the recurrent weight on a MatMul and gate blocks i, f, c, o (batch 1), in
    the layouts exports write: a first step of constant states whose R moves onto the next
    step's MatMul; steps whose input comes from off the chain with the cell state through a
    Reshape; the chain from the Gemm, the MatMul before it."""
    ctx.elem = "float32"
    layout = ctx.pick(["first", "first", "no_squeeze", "from_gemm"])
    # the first layout moves each step's recurrent MatMul to the step before: two steps at least
    n_in, hid, steps = ctx.int(1, 5), ctx.int(1, 4), ctx.int(2 if layout == "first" else 1, 3)
    x = _input(ctx, [steps, 1, n_in])
    w_in, w_rec, b = _w(ctx, [n_in, 4 * hid]), _w(ctx, [hid, 4 * hid]), _w(ctx, [1, 4 * hid])
    cshape = ctx.const(np.array([1, hid], np.int64), "cshape")
    xs = ctx.add("Split", [x] + ([] if ctx.opset < 13 else [ctx.const(np.ones(steps, np.int64), "split")]),
                 n_out=steps, axis=0, **({"split": [1] * steps} if ctx.opset < 13 else {}))
    if layout == "first":
        h, c = None, _w(ctx, [1, hid])
        c_through_reshape = ctx.chance(0.5)
        if c_through_reshape and ctx.chance(0.7):
            c = _variable(ctx, c)
    else:
        h, c = _input(ctx, [1, hid], "h0"), _input(ctx, [1, hid], "c0")
        if layout == "from_gemm":
            c = ctx.add("Reshape", [c, cshape])[0]
    ys, hr_next = [], None
    for t in range(steps):
        first = layout == "first" and t == 0
        if layout in ("no_squeeze", "from_gemm"):
            xt = _sq(ctx, "Squeeze", xs[t])
            hr = ctx.add("MatMul", [h, w_rec])[0]
            g = ctx.add("Add", [ctx.add("Gemm", [xt, w_in, hr])[0], b])[0]
        elif first:
            g = ctx.add("Gemm", [_sq(ctx, "Squeeze", xs[t]), w_in, b])[0]
        else:
            # The state read through a Reshape (the pass's node order then puts the Reshape
            # inside the step before) or as it is.
            c_read = ctx.add("Reshape", [c, cshape])[0] if c_through_reshape else c
            g = ctx.add("Add", [ctx.add("Gemm", [_sq(ctx, "Squeeze", xs[t]), w_in, hr_next])[0], b])[0]
        split_attrs = {"split": [hid] * 4} if ctx.opset < 13 else {}
        split_in = [] if ctx.opset < 13 else [ctx.const(np.full(4, hid, np.int64), "split")]
        gi, gf, gc, go = ctx.add("Split", [g] + split_in, n_out=4, axis=1, **split_attrs)
        si, sf = ctx.add("Sigmoid", [gi])[0], ctx.add("Sigmoid", [gf])[0]
        if layout == "no_squeeze":
            m1 = ctx.add("Mul", [si, ctx.add("Tanh", [gc])[0]])[0]
            so = ctx.add("Sigmoid", [go])[0]
            m2 = ctx.add("Mul", [sf, ctx.add("Reshape", [c, cshape])[0]])[0]
        else:
            m2 = ctx.add("Mul", [sf, c if first or layout == "from_gemm" else c_read])[0]
            m1 = ctx.add("Mul", [si, ctx.add("Tanh", [gc])[0]])[0]
        c = ctx.add("Add", [m2, m1])[0]
        tcn = ctx.add("Tanh", [c])[0]
        if layout != "no_squeeze":
            so = ctx.add("Sigmoid", [go])[0]
        h = ctx.add("Mul", [so, tcn])[0]
        ys.append(_sq(ctx, "Unsqueeze", h))
        if layout == "first" and t + 1 < steps:
            hr_next = ctx.add("MatMul", [h, w_rec])[0]
    return ctx.add("Concat", ys, axis=0), []


@pattern("fuse_where_softmax_to_exmaskedexpnorm", "fuse_where_softmax13_to_exmaskedexpnorm")
def masked_fill_softmax(ctx, chain):
    """scores.masked_fill(mask == 0, -inf) before the softmax over the keys: a Where of a
    boolean mask (1 everywhere but the key axis), a large negative constant and the scores."""
    ctx.elem = "float32"
    b, heads, q, k = ctx.pick([1, 1, 2]), ctx.pick([1, 2, 4]), ctx.int(1, 6), ctx.int(2, 8)
    scores = _input(ctx, [b, heads, q, k], "scores")
    if ctx.chance(0.5):
        scores = ctx.add("Mul", [scores, ctx.const(np.array(ctx.pick([0.125, 0.25, 0.5]), np.float32), "scale")])[0]
    keep = ctx.rng.random([1, 1, 1, k]) < 0.7
    keep[..., 0] = True  # a padding mask keeps the first token
    m = ctx.graph_input(keep.astype(np.float32), "mask")
    cond = ctx.add("Equal", [m, ctx.const(np.array(0.0, np.float32), "zero")])[0] if ctx.chance(0.6) else \
        ctx.add("Cast", [m], to=opgen.TYPES["bool"][1])[0]
    fill = ctx.const(np.array(ctx.pick([-np.inf, np.finfo(np.float32).min, -1e4, -1e9]), np.float32).reshape(
        [1] * ctx.pick([0, 0, 1, 4])), "fill")
    # masked_fill(mask == 0, fill) puts the fill where the condition holds; a keep-mask the other way round
    ins = [cond, fill, scores] if cond.startswith("equal") or ctx.chance(0.5) else [cond, scores, fill]
    t = ctx.add("Where", ins)[0]
    axis = ctx.pick([-1, 3])
    return ctx.add(chain[-1], [t], axis=axis), []


@pattern("remove_dataconvert_for_q_op")
def dataconvert_around_q_op(ctx, chain):
    """A quantised tensor converted to float for one operator and back to the integer type:
    the detour a mixed-precision graph leaves around an operator that runs quantised anyway."""
    ctx.elem = _elem(ctx, [])
    shp = _feature_map(ctx)
    x = _input(ctx, shp)
    if ctx.chance(0.5):
        x = _producer(ctx, x)
    q = ctx.pick(["int8", "int8", "int16"])
    f = ctx.pick(["float32", "float16"])
    t = ctx.add("exDataConvert", [x], i_dtype=q, o_dtype=f)[0]
    op = ctx.pick(["Relu", "MaxPool", "Transpose", "Reshape", "Identity", "Flatten", "Sigmoid", "Tanh", "Slice"])
    t = opgen.generate(ctx, op, [t])[0]
    t = ctx.add("exDataConvert", [t], i_dtype=f, o_dtype=q)[0]
    return opgen.generate(ctx, ctx.pick(["Relu", "Identity", "Conv", "Add"]), [t]), []


@pattern("fuse_exdotproduct_transpose", "_p_fuse_exdotproduct_transpose", "swap_exdotproduct_transpose_reshape",
         "merge_exdotproduct_inner_perm", "swap_exdotproduct_transpose", "swap_transpose_exdotproduct")
def dot_product(ctx, chain, scaled=None):
    """A matrix product in the [B, K, 1, N] layout the MatMul rules write: a feature and a
    weight or a second feature, now and then a constant epilogue (a scale per output column
    or row), then what the chain asks behind it (the K and N exchanging Transpose, a Reshape)."""
    ctx.elem = _elem(ctx, [])
    b, k, n, m = ctx.pick([1, 1, 2]), ctx.int(1, 6), ctx.pick([1, 2, 3, 4, 6]), ctx.pick([1, 2, 4, 6])
    x = _input(ctx, [b, k, 1, n])
    extra = []
    up = chain[:2] == ("exDotProduct", "Transpose")
    if up and ctx.chance(0.8):
        x, extra = _fork(ctx, x)  # the swap-up mark a Transpose behind needs
    pre = "Transpose" if chain[0] == "Transpose" else None
    if pre:
        # what the Transpose in front reads: the product's operand in another of the layouts
        perm = ctx.pick([[3, 1, 2, 0], [1, 0, 2, 3], [0, 3, 2, 1]])
        src = _input(ctx, [[b, k, 1, n][i] for i in np.argsort(perm)], "x")
        x = ctx.add("Transpose", [src], perm=perm)[0]
    if up and ctx.chance(0.6):
        # rows carried in the batch against one weight for all of them, the product's feature
        # made by a Transpose (the product ignores the swap-up marks, so only a Transpose on
        # its far side lets one behind it move)
        b = ctx.pick([2, 3])
        perm = list(ctx.pick(opgen.LAYOUT_PERMS_4D))
        src = _input(ctx, [[b, k, 1, n][i] for i in np.argsort(perm)], "x")
        x = ctx.add("Transpose", [src], perm=perm)[0]
        extra = []
    w = ctx.tensor(ctx.values_for([1 if up else ctx.pick([b, 1]), k, 1, m], ctx.elem, "weight"), "w",
                   const_p=0.9 if scaled else 0.7)
    ins = [x, w] if ctx.chance(0.8 if up else 0.6) else [w, x]
    attrs = {}
    if scaled if scaled is not None else ctx.chance(0.5):
        na = ctx.shape(ins[0])[3]
        nb = ctx.shape(ins[1])[3]
        c0 = ctx.pick([1, ctx.shape(ins[0])[0]])
        cshape = ctx.pick([[c0, na, 1, 1], [c0, 1, 1, nb], [c0, na, 1, 1], [c0, 1, 1, nb], [1], []])
        ins.append(ctx.const(ctx.values_for(cshape, ctx.elem, "weight"), "c"))
        attrs["c_type"] = ctx.pick(["mul", "mul", "add"] if not scaled else ["mul", "mul", "mul", "add"])
    y = ctx.add("exDotProduct", ins, **attrs)[0]
    rest = chain[1:] if chain[0] == "exDotProduct" else chain[2:]
    if not rest and ctx.chance(0.6):
        rest = ["Transpose"]
    if list(rest) == ["Reshape", "Transpose"] and ctx.chance(0.7):
        # a channel shuffle of the product's output: its channels split in two and swapped
        s = ctx.shape(y)
        axis = 1 if ins[0] in ctx.consts else 3
        f = _factors(s[axis])
        if len(f) >= 1 and s[axis] > f[0]:
            g = ctx.pick(f)
            target = s[:axis] + [g, s[axis] // g] + s[axis + 1:]
            y = ctx.add("Reshape", [y, ctx.const(np.array(target, np.int64), "shape")])[0]
            perm = list(range(5))
            perm[axis], perm[axis + 1] = axis + 1, axis
            y = ctx.add("Transpose", [y], perm=perm)[0]
            rest = []
    for op in rest:
        if op == "Transpose":
            # K and N exchanged; batch and K or batch and N exchanged (the forms that move a
            # batch into the width and back)
            perms = [[0, 3, 2, 1], [0, 3, 2, 1], [0, 2, 1, 3], [0, 1, 3, 2], [1, 0, 2, 3], [3, 1, 2, 0]]
            if up:
                perms += [[1, 0, 2, 3], [3, 1, 2, 0]] * 2
            y = ctx.add("Transpose", [y], perm=ctx.pick(perms))[0]
        elif op == "Reshape":
            s = ctx.shape(y)
            target = ctx.pick([[1, s[0] * s[1], s[2], s[3]], [s[0], s[1] * s[2], 1, s[3]],
                               [1, s[0], s[1], s[2] * s[3]], [s[0] * s[1] * s[2], s[3]]])
            y = ctx.add("Reshape", [y, ctx.const(np.array(target, np.int64), "shape")])[0]
        else:
            y = opgen.generate(ctx, op, [y])[0]
    if ctx.chance(0.5):
        y = opgen.generate(ctx, ctx.pick(["Relu", "Identity", "Add"]), [y])[0]
    return [y], extra


@pattern("unsqueeze_to_4d_resize", "unsqueeze_to_4d_exdataconvert")
def low_rank_inner(ctx, chain):
    """The chain's one node on a sequence or a matrix (ranks 1 to 3) inside the graph: a 1-D
    up-sampling of an audio or text feature, a converter between two operators."""
    op = chain[0]
    ctx.elem = _elem(ctx, [op])
    r = ctx.pick([3, 3, 2, 1])
    shp = [ctx.pick([1, 1, 2]), ctx.int(1, 8), ctx.int(1, 8)][3 - r:]
    t = _producer(ctx, _input(ctx, shp))
    if op == "Resize":
        scales = [1.0] * r
        scales[-1] = ctx.pick([2.0, 2.0, 4.0, 0.5, 1.0])
        if r >= 3 and ctx.chance(0.2):
            scales[-2] = ctx.pick([2.0, 1.0])
        mode = ctx.pick(["nearest", "nearest", "linear"])
        attrs = {"mode": mode, "coordinate_transformation_mode": ctx.pick(["asymmetric", "half_pixel", "align_corners",
                                                                           None])}
        roi = "" if ctx.opset >= 13 else ctx.const(np.array([], np.float32), "roi")
        if ctx.chance(0.7):
            ins = [t, roi, ctx.const(np.array(scales, np.float32), "scales")]
        else:
            sizes = [max(1, int(round(d * s))) for d, s in zip(ctx.shape(t), scales)]
            empty = "" if ctx.opset >= 13 else ctx.const(np.array([], np.float32), "scales")
            ins = [t, roi, empty, ctx.const(np.array(sizes, np.int64), "sizes")]
        y = ctx.add("Resize", ins, **attrs)[0]
    else:
        y = opgen.generate(ctx, op, [t])[0]
    return opgen.generate(ctx, ctx.pick(["Relu", "Add", "Mul", "Sigmoid", "Identity"]), [y]), []


@pattern("unsqueeze_to_4d_scatternd")
def scattered_points(ctx, chain):
    """Single elements of a 3-D tensor overwritten: indices that name every axis ([.., 3]
    tuples, laid out in a grid of their own), each element at most once, updates computed or
    constant."""
    ctx.elem = _elem(ctx, ["ScatterND"])
    shp = [ctx.pick([1, 1, 2]), ctx.int(1, 6), ctx.int(1, 6)]
    t = _input(ctx, shp)
    if ctx.chance(0.5):
        t = _producer(ctx, t)
    total = int(np.prod(shp))
    grid = [ctx.int(1, 2), ctx.int(1, 3), ctx.int(1, 3)]
    while int(np.prod(grid)) > total:
        grid[int(np.argmax(grid))] -= 1
    flat = ctx.rng.choice(total, size=int(np.prod(grid)), replace=False)
    idx = np.stack(np.unravel_index(flat, shp), axis=-1).reshape(grid + [3]).astype(np.int64)
    upd = ctx.tensor(ctx.values_for(grid, ctx.elem), "upd", const_p=0.5)
    y = ctx.add("ScatterND", [t, ctx.const(idx, "idx"), upd])[0]
    return opgen.generate(ctx, ctx.pick(["Relu", "Add", "Identity"]), [y]), []


@pattern("_p_remove_reshape_after_split")
def split_then_reshapes(ctx, chain):
    """A feature map split along its channels (a detection head's box, score and class parts)
    and each part reshaped the same way (the spatial axes merged, a 1 put in)."""
    ctx.elem = _elem(ctx, ["Split", "Reshape"])
    n, h, w = ctx.pick([1, 1, 2]), ctx.int(1, 5), ctx.int(1, 5)
    sizes = [ctx.int(1, 4) for _ in range(ctx.int(2, 3))]
    axis = ctx.pick([1, 1, 1, 2])
    shp = [n, sum(sizes), h, w] if axis == 1 else [n, ctx.int(1, 4), sum(sizes), w]
    x = _producer(ctx, _input(ctx, shp))
    split_in = [] if ctx.opset < 13 else [ctx.const(np.array(sizes, np.int64), "split")]
    parts = ctx.add("Split", [x] + split_in, n_out=len(sizes), axis=axis,
                    **({"split": sizes} if ctx.opset < 13 else {}))
    form = ctx.int(0, 3)
    outs = []
    for p in parts:
        s = ctx.shape(p)
        target = [[s[0], s[1], s[2] * s[3]], [s[0], s[1], s[2] * s[3], 1], [s[0], s[1] * s[2], s[3]],
                  [s[0], s[1], 1, s[2] * s[3]]][form]
        outs.append(ctx.add("Reshape", [p, ctx.const(np.array(target, np.int64), "shape")])[0])
    if ctx.chance(0.5):
        outs = [ctx.add(ctx.pick(["Sigmoid", "Relu"]), [o])[0] for o in outs]
    return outs, []


@pattern("absorb_gather_into_attention_conv")
def attention_conv_heads(ctx, chain):
    """A 1x1 Conv writing the heads of an attention block, its channels reshaped into
    (parts, channels per part), split into the parts, and one part's channels reordered by a
    Gather."""
    ctx.elem = _elem(ctx, ["Conv"])
    n, c_in, h, w = 1, ctx.int(1, 4), ctx.int(1, 4), ctx.int(1, 4)
    parts, per = ctx.pick([2, 3]), ctx.pick([2, 3, 4])
    x = _input(ctx, [n, c_in, h, w])
    weight = ctx.const(ctx.values_for([parts * per, c_in, 1, 1], ctx.elem, "weight") * 0.5, "w")
    bias = ctx.const(ctx.values_for([parts * per], ctx.elem, "weight"), "bias")
    conv = ctx.add("Conv", [x, weight, bias], kernel_shape=[1, 1])[0]
    if ctx.chance(0.5):
        target, axis, size = [n, parts, per, h * w], 1, parts
    else:
        target, axis, size = [n, parts * per, h, w][:1] + [parts * per, 1, h * w], 1, parts * per
    rs = ctx.add("Reshape", [conv, ctx.const(np.array(target, np.int64), "shape")])[0]
    k = ctx.pick([d for d in (1, 2, 3) if size % d == 0 and d <= size])
    lens = [size // k] * k
    split_in = [] if ctx.opset < 13 else [ctx.const(np.array(lens, np.int64), "split")]
    outs = ctx.add("Split", [rs] + split_in, n_out=k, axis=axis, **({"split": lens} if ctx.opset < 13 else {}))
    j = ctx.int(0, k - 1)
    d = ctx.shape(outs[j])[axis]
    idx = ctx.rng.permutation(d) if d > 1 and ctx.chance(0.8) else np.arange(d)[::-1].copy()
    outs[j] = ctx.add("Gather", [outs[j], ctx.const(idx.astype(np.int64), "indices")], axis=axis)[0]
    return [ctx.add("Relu", [o])[0] if ctx.chance(0.3) else o for o in outs], []


@pattern(*[f"swap_{a}_{b}" for op in ("add", "sub", "mul", "div") for a, b in (("gather", op), (op, "gather"))])
def gather_elementwise(ctx, chain):
    """A per-channel scale or bias next to a channel reordering (BGR to RGB, a shuffle), on a
    part of a Split where the element-wise node comes first, as exports of preprocessing and
    of shuffled blocks write them."""
    ctx.elem = _elem(ctx, [op for op in chain])
    shp = _feature_map(ctx) if ctx.chance(0.7) else ctx.dims(3, 2, 6)
    r = len(shp)
    axis = 1 if ctx.chance(0.8) else r - 1
    ew = chain[1] if chain[0] == "Gather" else chain[0]

    def operand(t):
        s = ctx.shape(t)
        cshape = [1] * r
        cshape[axis] = s[axis] if ctx.chance(0.7) else 1
        arr = ctx.values_for(cshape, ctx.elem, "data" if ew in ("Add", "Sub") else "weight")
        if ew == "Div":
            arr = np.abs(arr) + np.array(0.5, arr.dtype)
        c = ctx.const(arr, "c")
        return [t, c] if ew in ("Div", "Sub") and ctx.chance(0.8) or ctx.chance(0.6) else [c, t]

    def reorder(t):
        d = ctx.shape(t)[axis]
        idx = np.arange(d)[::-1].copy() if ctx.chance(0.3) else ctx.rng.permutation(d)
        return ctx.add("Gather", [t, ctx.const(idx.astype(np.int64), "indices")], axis=axis)[0]

    x = _input(ctx, shp)
    if chain[0] == "Gather":
        if ctx.chance(0.5):
            x = _producer(ctx, x)
        y = ctx.add(ew, operand(reorder(x)))[0]
        return [y], []
    # the element-wise node reads a Split's part (or a Gather's output)
    if ctx.chance(0.8):
        k = ctx.pick([2, 3])
        shp2 = list(shp)
        shp2[axis] = shp[axis] * k
        whole = _input(ctx, shp2, "whole") if ctx.chance(0.5) else _producer(ctx, _input(ctx, shp2, "whole"))
        split_in = [] if ctx.opset < 13 else [ctx.const(np.full(k, shp[axis], np.int64), "split")]
        parts = ctx.add("Split", [whole] + split_in, n_out=k, axis=axis,
                        **({"split": [shp[axis]] * k} if ctx.opset < 13 else {}))
        x = parts[0]
        extra = parts[1:]
    else:
        x = reorder(x)
        extra = []
    y = reorder(ctx.add(ew, operand(x))[0])
    return [y], extra


@pattern("merge_parallel_slice_exstandardize")
def slices_each_normalised(ctx, chain):
    """One tensor cut into parts along one axis by Slices, each part normalised alike along
    another axis (the tokens of a sequence split into segments, each layer-normed)."""
    ctx.elem = _elem(ctx, [])
    shp = ctx.dims(ctx.pick([3, 3, 4]), 2, 6)
    r = len(shp)
    x = _input(ctx, shp)
    if ctx.chance(0.5):
        x = _producer(ctx, x)
    cut = ctx.int(0, r - 2)
    norm_axis = ctx.pick([a for a in range(r) if a != cut])
    axes_attr = [norm_axis - r if ctx.chance(0.4) else norm_axis]
    attrs = {"mode": ctx.pick(["layer", "rms", "mean_var"]), "axes": axes_attr}
    if ctx.chance(0.5):
        attrs["eps"] = ctx.pick([1e-5, 1e-6])
    d = shp[cut]
    bounds = sorted(set([0, d] + ctx.rng.integers(1, d, size=ctx.int(1, 2)).tolist())) if d > 1 else [0, d, d]
    outs = []
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        if hi <= lo:
            hi = lo + 1
        ins = [x, ctx.const(np.array([lo], np.int64), "starts"), ctx.const(np.array([hi], np.int64), "ends"),
               ctx.const(np.array([cut if ctx.chance(0.7) else cut - r], np.int64), "axes")]
        if ctx.chance(0.5):
            ins.append(ctx.const(np.array([1], np.int64), "steps"))
        s = ctx.add("Slice", ins)[0]
        outs.append(ctx.add("exStandardize", [s], **attrs)[0])
    if len(outs) < 2:
        raise Reject("one part")
    return outs, []


@pattern("tiling_group_conv_act")
def depthwise_gate_conv(ctx, chain):
    """A depthwise Conv with a channel multiplier of 2, a gate, and a dense Conv over all of
    its channels (the blocks of mobile networks)."""
    ctx.elem = "float32"
    n, c, h, w = ctx.pick([1, 1, 2]), ctx.pick([1, 2, 3, 4]), ctx.int(2, 6), ctx.int(2, 6)
    x = _input(ctx, [n, c, h, w])
    if ctx.chance(0.5):
        x = _producer(ctx, x)
    k = ctx.pick([1, 3, 3])
    attrs = {"kernel_shape": [k, k], "group": c, "pads": [k // 2] * 4}
    if ctx.chance(0.3):
        attrs["strides"] = [ctx.pick([1, 2])] * 2
    if ctx.chance(0.3):
        attrs["dilations"] = [1, 1]
    ins = [x, ctx.const(ctx.values_for([2 * c, 1, k, k], "float32", "weight") * 0.5, "w")]
    if ctx.chance(0.7):
        ins.append(ctx.const(ctx.values_for([2 * c], "float32", "weight"), "bias"))
    g = ctx.add("Conv", ins, **attrs)[0]
    gate = opgen.generate(ctx, "exSelfGate", [g])[0]
    k2 = ctx.pick([1, 1, 3])
    ins2 = [gate, ctx.const(ctx.values_for([ctx.int(1, 6), 2 * c, k2, k2], "float32", "weight") * 0.5, "w")]
    if ctx.chance(0.6):
        ins2.append(ctx.const(ctx.values_for([ctx.shape(ins2[1])[0]], "float32", "weight"), "bias"))
    y = ctx.add("Conv", ins2, kernel_shape=[k2, k2], pads=[k2 // 2] * 4)[0]
    return [y], []


@pattern("swap_conv_reshape_transpose")
def rows_conv_heads(ctx, chain):
    """Token rows carried in the batch ([N, C, 1, 1]) through a 1x1 Conv (a linear layer as
    Conv, with every attribute written out), its channels split into heads by a Reshape and
    the tokens moved behind them by a Transpose."""
    ctx.elem = _elem(ctx, ["Conv"])
    tokens, c, heads, e = ctx.int(2, 6), ctx.int(1, 6), ctx.pick([1, 2, 3]), ctx.pick([1, 2, 4])
    x = _input(ctx, [tokens, c, 1, 1])
    attrs = {"kernel_shape": [1, 1], "dilations": [1, 1], "pads": [0, 0, 0, 0], "strides": [1, 1]}
    if ctx.chance(0.15):
        del attrs[ctx.pick(sorted(attrs))]
    ins = [x, ctx.const(ctx.values_for([heads * e, c, 1, 1], ctx.elem, "weight") * 0.5, "w")]
    if ctx.chance(0.7):
        ins.append(ctx.const(ctx.values_for([heads * e], ctx.elem, "weight"), "bias"))
    y = ctx.add("Conv", ins, **attrs)[0]
    target = ctx.pick([[tokens, heads, e, 1], [tokens, heads, e, 1], [tokens, heads * e, 1, 1], [tokens, 1, heads, e]])
    y = ctx.add("Reshape", [y, ctx.const(np.array(target, np.int64), "shape")])[0]
    perm = ctx.pick([[1, 2, 3, 0], [1, 2, 3, 0], [1, 3, 2, 0], [2, 1, 3, 0], [0, 2, 3, 1]])
    y = ctx.add("Transpose", [y], perm=perm)[0]
    if ctx.chance(0.7):
        y = opgen.generate(ctx, ctx.pick(["Relu", "Identity", "Add", "MatMul"]), [y])[0]
    return [y], []


@pattern("fuse_exdotproduct_const_scale_mul")
def scaled_dot_product(ctx, chain):
    """A product with a weight and a multiplying epilogue (a dequantising scale per column)."""
    return dot_product(ctx, chain, scaled=True)


@pattern("remove_invalid_avgpool", "remove_invalid_maxpool")
def unit_pool(ctx, chain):
    """A pool of one element with stride 1 between two operators, every attribute written out
    as exporters write them (a network's pooling configured away, a 1x1 pool of a search
    space)."""
    op = chain[0]
    if op == "AveragePool" and ctx.chance(0.5):
        ctx.opset = 19  # where AveragePool has dilations, and the unit-pool check their default
    ctx.elem = _elem(ctx, [op])
    x = _producer(ctx, _input(ctx, _feature_map(ctx)))
    attrs = {"kernel_shape": [1, 1], "strides": [1, 1], "pads": [0, 0, 0, 0]}
    if op == "MaxPool" and ctx.chance(0.5):
        attrs["dilations"] = [1, 1]
    for k in ("strides", "pads"):
        if ctx.chance(0.15):
            del attrs[k]
    if op == "AveragePool" and ctx.chance(0.3):
        attrs["count_include_pad"] = ctx.pick([0, 1])
    if ctx.chance(0.2):
        attrs["ceil_mode"] = ctx.pick([0, 1])
    y = ctx.add(op, [x], **attrs)[0]
    if ctx.chance(0.8):
        return opgen.generate(ctx, ctx.pick(["Relu", "Conv", "Add", "Sigmoid", "Identity"]), [y]), []
    return [y], []
