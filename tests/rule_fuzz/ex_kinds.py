"""Type and shape agreement of the extended operators.

For every kind of the registry that is the toolkit's own, random valid instances are drawn
for each element type, the reference compute is run, and its outputs (count, shapes, element
types) are compared with what the kind's shape function declares, both through the registry
(`extend_shape_infer`) and through the model graph's value-info inference
(`update_model_value_info`), the road every caller of the declared types takes.

A kind refusing an element type with a ValueError or TypeError that names the problem is
recorded as a refusal; it is a failure only where the kind's code takes that type (`ACCEPTS`,
read off each compute). Anything else is a failure: another exception, a shape function that
refuses what the compute took, or a disagreement.

    python3 tests/rule_fuzz/ex_kinds.py --seed 1 --per-kind 50
"""
import argparse
import os
import sys
from dataclasses import dataclass, field

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
try:
    import vexo  # noqa: F401
except ImportError:  # run as a script from the tree
    sys.path.insert(0, os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python"))

import onnx  # noqa: E402
from onnx import helper  # noqa: E402

from vexo.api.model_net import IRGraph  # noqa: E402
from vexo.base.addon_kind import addon_kind as ak  # noqa: E402

FLOATS = ("float32", "float16", "float64")
INTS = ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64")
ELEM_TYPES = FLOATS + INTS + ("bool",)
ALL = frozenset(ELEM_TYPES)

# The element types each kind's compute takes, read off its code: the element-wise formulas
# take every number type (NumPy's promotions), the kernels and recurrences only floats.
ACCEPTS = {
    "exProposal": ALL, "exDataConvert": ALL, "exReorg": ALL,
    "exRoiAlign": frozenset({"float32", "float64"}),      # the standard RoiAlign of the engine
    "exLocNorm": frozenset({"float32"}),                  # libnmath's kernel
    "exNonlinear": ALL,
    "exSoftmax13": ALL - {"bool"}, "exLogSoftmax13": ALL - {"bool"},  # x - max(x) of bools
    "exLSTM": frozenset(FLOATS), "exGRU": frozenset(FLOATS),
    "exHardSelfGate": ALL, "exLaneNorm": frozenset(FLOATS), "exSelfGate": ALL, "exSoftGate": ALL,
    "exRfftn": ALL, "exIRfftn": ALL, "exGelu": frozenset(FLOATS), "exUpFilterPad": ALL, "exQuadNorm": ALL,
    "exMaskedExpNorm": ALL, "exGate": ALL, "exZScoreNormalization": ALL, "exDotAttend": ALL, "exDotProduct": ALL,
    "exStandardize": ALL, "exTaper": ALL,
    "exStripFilter": frozenset({"float32", "float64"}),   # its direct convolution
    "exFcclipNonzero": ALL,
}


@dataclass
class Case:
    """One instance: the node's inputs (name, array; an empty name with None for an omitted
    one), its attributes, its output names and the graph's NPU target."""
    inputs: list
    attrs: dict = field(default_factory=dict)
    outputs: list = field(default_factory=lambda: ["y"])
    npu_target: str = None


def draw(rng, shape, dtype, scale=1.0, low=None, high=None):
    """Random values of the element type: normal floats, small integers, fair bools."""
    dt = np.dtype(dtype)
    shape = tuple(int(s) for s in shape)
    if dt.kind == "f":
        if low is not None:
            return rng.uniform(low, high, shape).astype(dt)
        return (rng.standard_normal(shape) * scale).astype(dt)
    if dt.kind == "b":
        return rng.random(shape) < 0.5
    lo = 0 if dt.kind == "u" else -4
    return rng.integers(lo if low is None else max(lo, int(low)), 5 if high is None else int(high) + 1,
                        shape).astype(dt)


def dims(rng, rank, lo=1, hi=4):
    return [int(d) for d in rng.integers(lo, hi + 1, rank)]


def pick(rng, seq):
    return seq[int(rng.integers(len(seq)))]


def maybe(rng, p=0.5):
    return bool(rng.random() < p)


def axes_subset(rng, rank, negative=True):
    """A non-empty set of distinct axes, some written from the end."""
    k = int(rng.integers(1, rank + 1))
    axes = sorted(int(a) for a in rng.choice(rank, k, replace=False))
    return [a - rank if negative and maybe(rng, 0.3) else a for a in axes]


# ------------------------------------------------------------------------------- generators
# One per kind, (rng, dtype) -> Case. Where a kind's valid inputs are narrow, the ranges are
# those of the kind's tests (tests/py/addon_kind) and of the rules that make the node.

def gen_proposal(rng, dt):
    n, a, h, w = int(rng.integers(1, 3)), int(rng.integers(1, 4)), *dims(rng, 2, 1, 4)
    stride = int(pick(rng, [1, 4, 16]))
    scores = draw(rng, (n, 2 * a, h, w), dt, low=0, high=1) if np.dtype(dt).kind == "f" else draw(rng, (n, 2 * a, h, w), dt)
    deltas = draw(rng, (n, 4 * a, h, w), dt, scale=0.3)
    info = np.array([[h * stride, w * stride, 1]] * n).astype(dt)
    # The Caffe front end makes float32 anchors whatever the scores are.
    anchors = np.array([[-s, -s, s, s] for s in range(1, a + 1)]).astype("float32" if maybe(rng) else dt)
    attrs = dict(feat_stride=stride, pre_nms_topn=int(rng.integers(0, 40)), post_nms_topn=int(rng.integers(1, 8)),
                 nms_thresh=float(rng.uniform(0.3, 0.9)), min_size=float(pick(rng, [0.0, 1.0, 4.0])))
    return Case([("scores", scores), ("deltas", deltas), ("im_info", info), ("prop_anchors", anchors)], attrs,
                ["rois"])


def gen_data_convert(rng, dt):
    k = int(rng.integers(1, 4))
    return Case([(f"x{i}", draw(rng, dims(rng, int(rng.integers(0, 5))), dt)) for i in range(k)], {},
                [f"y{i}" for i in range(k)])


def gen_reorg(rng, dt):
    s = int(rng.integers(1, 4))
    n, c, h, w = int(rng.integers(1, 3)), s * s * int(rng.integers(1, 3)), s * int(rng.integers(1, 3)), \
        s * int(rng.integers(1, 3))
    return Case([("x", draw(rng, (n, c, h, w), dt))], dict(stride=s))


def gen_roialign(rng, dt):
    n, c, h, w = int(rng.integers(1, 3)), int(rng.integers(1, 4)), *dims(rng, 2, 4, 9)
    r = int(rng.integers(1, 4))
    cols = pick(rng, [5, 5, 6])
    table = np.zeros((r, cols))
    table[:, 0] = rng.integers(0, n, r)
    x1, y1 = rng.uniform(0, w / 2, r), rng.uniform(0, h / 2, r)
    table[:, 1:5] = np.stack([x1, y1, x1 + rng.uniform(1, w / 2, r), y1 + rng.uniform(1, h / 2, r)], 1)
    attrs = dict(output_height=int(rng.integers(1, 4)), output_width=int(rng.integers(1, 4)),
                 spatial_scale=float(pick(rng, [0.5, 1.0])))
    if maybe(rng, 0.3):
        attrs.update(mode="max", sampling_ratio=2)  # ignored: the standard defaults rule
    return Case([("x", draw(rng, (n, c, h, w), dt)), ("r", table.astype(dt))], attrs)


def gen_locnorm(rng, dt):
    attrs = dict(alpha=float(rng.uniform(1e-4, 1)), beta=float(rng.uniform(0.5, 1)), bias=float(rng.uniform(1, 2)),
                 size=int(pick(rng, [1, 3, 5])))
    return Case([("x", draw(rng, dims(rng, 4), dt))], attrs)


def gen_nonlinear(rng, dt):
    kind = pick(rng, ["HardSwishHK", "HardSwishHK", "Relu", "", "hardswishhk"])
    # Every other type passes its inputs through, one output each.
    k = 1 if kind == "HardSwishHK" else int(rng.integers(1, 3))
    return Case([(f"x{i}", draw(rng, dims(rng, int(rng.integers(1, 5))), dt, scale=4)) for i in range(k)],
                dict(type=kind), [f"y{i}" for i in range(k)])


def gen_softmax(log):
    def gen(rng, dt):
        rank = int(rng.integers(1, 5))
        attrs = {}
        if log or maybe(rng, 0.7):  # exLogSoftmax13 has no default axis
            attrs["axis"] = int(rng.integers(-rank, rank))
        return Case([("x", draw(rng, dims(rng, rank, 1, 5), dt, scale=3))], attrs)
    return gen


def gen_rnn(op):
    lstm = op == "exLSTM"
    g = 4 if lstm else 3

    def gen(rng, dt):
        s, b, i, h = int(rng.integers(1, 4)), int(rng.integers(1, 3)), int(rng.integers(1, 4)), int(rng.integers(1, 4))
        direction = pick(rng, ["forward", "reverse", "bidirectional"])
        d = 2 if direction == "bidirectional" else 1
        in_layout, out_layout = pick(rng, ["snc", "sbnc"]), pick(rng, ["snc", "sbnc"])
        x = draw(rng, (s, b, i) if in_layout == "snc" else (s, 1, b, i), dt)
        slots = [("X", x), ("W", draw(rng, (d, g * h, i), dt, 0.5)), ("R", draw(rng, (d, g * h, h), dt, 0.5))]
        optional = [("B", lambda: draw(rng, (d, 2 * g * h), dt, 0.5)),
                    ("sequence_lens", lambda: rng.integers(0, s + 1, b).astype(np.int32)),
                    ("initial_h", lambda: draw(rng, (d, b, h), dt, 0.5))]
        if lstm:
            optional += [("initial_c", lambda: draw(rng, (d, b, h), dt, 0.5)), ("P", lambda: draw(rng, (d, 3 * h), dt))]
        for name, make in optional:
            slots.append((name, make()) if maybe(rng, 0.4) else ("", None))
        while slots[-1][0] == "":
            slots.pop()
        attrs = dict(direction=direction, input_layout=in_layout, output_layout=out_layout)
        if maybe(rng, 0.7):
            attrs["hidden_size"] = h
        if maybe(rng):
            attrs.update(sequence_size=s, batch_size=b)
        if maybe(rng, 0.3):
            attrs["clip"] = float(rng.uniform(0.5, 3))
        if lstm and maybe(rng, 0.3):
            attrs["input_forget"] = 1
        if not lstm and maybe(rng):
            attrs["linear_before_reset"] = int(rng.integers(0, 2))
        return Case(slots, attrs, ["Y", "Y_h", "Y_c"] if lstm else ["Y", "Y_h"])
    return gen


def gen_unary(attr_gen=None, scale=3.0):
    """Element-wise kinds of one input whatever its shape."""
    def gen(rng, dt):
        attrs = attr_gen(rng) if attr_gen else {}
        return Case([("x", draw(rng, dims(rng, int(rng.integers(0, 5)), 1, 5), dt, scale))], attrs)
    return gen


def self_gate_attrs(rng):
    # Integer attributes are plain integers in the formula, float ones floats: both occur.
    attrs = {}
    for name, values in (("beta", [1.0, 2.0, 1.702, -1.5, 2, 1]), ("gamma", [0.0, 0.5, 1, 0])):
        if maybe(rng, 0.7):
            attrs[name] = pick(rng, values)
    return attrs


def gen_lanenorm(rng, dt):
    shape = dims(rng, int(rng.integers(1, 5)))
    k = int(rng.integers(1, len(shape) + 1))
    norm = shape[-k:]
    attrs = dict(normalized_shape=norm, eps=float(pick(rng, [1e-5, 1e-3])))
    affine = maybe(rng)
    if not affine or maybe(rng):
        attrs["elementwise_affine"] = int(affine)
    ins = [("x", draw(rng, shape, dt))]
    if affine:
        ins += [("w", draw(rng, norm, dt)), ("b", draw(rng, norm, dt))]
    return Case(ins, attrs)


def rfft_plan(rng, rank):
    """`dim` (or None) and `s` (or None) as the transforms take them."""
    dim = axes_subset(rng, rank) if maybe(rng, 0.6) else None
    if dim is not None and maybe(rng, 0.3):
        dim = [int(a) for a in rng.permutation(dim)]
    return dim


def gen_rfftn(rng, dt):
    shape = [int(rng.integers(1, 3)), *dims(rng, 3, 1, 6)]
    dim = rfft_plan(rng, 4)
    attrs = {}
    if dim is not None:
        attrs["dim"] = dim
    if maybe(rng, 0.5):
        k = len(dim) if dim is not None else int(rng.integers(1, 5))
        attrs["s"] = [int(pick(rng, [-1, 1, 2, 3, 5, 8])) for _ in range(k)]
    if maybe(rng, 0.8):
        attrs["norm"] = pick(rng, ["backward", "ortho", "forward"])
    return Case([("x", draw(rng, shape, dt))], attrs)


def gen_irfftn(rng, dt):
    # The output sizes are input 1's values, which a shape function does not see: they are
    # the spectrum's own (an even last size; -1 keeps a size).
    zshape = [int(rng.integers(1, 3)), *dims(rng, 2, 1, 4), int(rng.integers(2, 6))]
    dim = rfft_plan(rng, 4)
    axes = [a % 4 for a in dim] if dim is not None else list(range(4 - int(rng.integers(1, 5)), 4))
    zshape[axes[-1]] = max(zshape[axes[-1]], 2)  # a half spectrum of one point has no even length
    sizes = [-1 if maybe(rng, 0.3) else zshape[a] for a in axes]
    sizes[-1] = -1 if maybe(rng) else 2 * (zshape[axes[-1]] - 1)
    attrs = {"dim": dim} if dim is not None else {}
    if maybe(rng, 0.8):
        attrs["norm"] = pick(rng, ["backward", "ortho", "forward"])
    return Case([("p", draw(rng, [2] + zshape, dt)), ("s", np.array(sizes, np.int64))], attrs)


def gen_up_filter_pad(rng, dt):
    while True:
        kh, kw = dims(rng, 2, 1, 4)
        h, w = dims(rng, 2, 1, 5)
        attrs = dict(kernel_shape=[kh, kw])
        strides = dims(rng, 2, 1, 3) if maybe(rng, 0.8) else [1, 1]
        if strides != [1, 1] or maybe(rng):
            attrs["strides"] = strides
        pads = [0, 0, 0, 0]
        if maybe(rng, 0.8):
            # Up to the kernel's size: a pad beyond kernel - 1 drops an edge row or column.
            pads = [int(rng.integers(0, kh + 1)), int(rng.integers(0, kw + 1)), int(rng.integers(0, kh)),
                    int(rng.integers(0, kw))]
            attrs["pads"] = pads
        # The plane of a transposed convolution is never empty.
        if (h - 1) * strides[0] + 2 * kh - pads[0] - pads[2] - 1 > 0 and \
                (w - 1) * strides[1] + 2 * kw - pads[1] - pads[3] - 1 > 0:
            break
    x = draw(rng, [int(rng.integers(1, 3)), int(rng.integers(1, 3)), h, w], dt)
    return Case([("x", x)], attrs)


def gen_quadnorm(rng, dt):
    shape = dims(rng, int(rng.integers(1, 5)))
    attrs = {"eps": float(pick(rng, [1e-5, 1e-6]))} if maybe(rng) else {}
    return Case([("x", draw(rng, shape, dt)), ("w", draw(rng, shape[-1:], dt))], attrs)


def gen_masked_exp_norm(rng, dt):
    shape = dims(rng, int(rng.integers(2, 5)), 1, 5)
    mshape = [d if maybe(rng) else 1 for d in shape]
    mdt = pick(rng, ["float32", dt])
    mask = (rng.random(mshape) < 0.4).astype(mdt)
    attrs = dict(mask_value=pick(rng, [1, 1.0, 0]), axis=int(rng.integers(-len(shape), len(shape))))
    return Case([("x", draw(rng, shape, dt, 2)), ("m", mask)], attrs)


def gen_gate(rng, dt):
    rank = int(rng.integers(1, 5))
    axis = int(rng.integers(-rank, rank)) if maybe(rng, 0.7) else None
    shape = dims(rng, rank)
    shape[(axis or 0) % rank] = 2 * int(rng.integers(1, 4))
    return Case([("x", draw(rng, shape, dt, 3))], {} if axis is None else {"axis": axis})


def gen_zscore(rng, dt):
    shape = dims(rng, int(rng.integers(1, 5)), 1, 5)
    affine = int(maybe(rng))
    attrs = dict(axes=axes_subset(rng, len(shape)), elementwise_affine=affine)
    if maybe(rng):
        attrs["eps"] = float(pick(rng, [1e-5, 1e-3]))
    ins = [("x", draw(rng, shape, dt, 2))]
    if affine:
        ins += [("w", draw(rng, shape[-1:], dt)), ("b", draw(rng, shape[-1:], dt))]
    return Case(ins, attrs)


def gen_dot_attend(rng, dt):
    b, kk, m, c = int(rng.integers(1, 4)), *dims(rng, 3, 1, 5)
    batch = lambda: b if maybe(rng, 0.7) else 1  # noqa: E731
    bq, bk, bv = batch(), batch(), batch()
    if maybe(rng, 0.8):
        n, tail = int(rng.integers(1, 6)), None
    else:
        tail = dims(rng, 2, 1, 3)  # queries laid over H and W
        n = tail[0] * tail[1]
    q = draw(rng, [bq, kk, 1, n] if tail is None else [bq, kk, *tail], dt)
    ins = [("q", q), ("k", draw(rng, (bk, kk, 1, m), dt)), ("v", draw(rng, (bv, c, 1, m), dt))]
    if tail is None and maybe(rng, 0.4):
        mb = max(bq, bk) if maybe(rng) else 1
        ins.append(("m", draw(rng, (mb, m if maybe(rng) else 1, 1, n if maybe(rng) else 1), dt, 2)))
    attrs = {"scale": float(pick(rng, [0.125, 0.5, 1.0]))} if maybe(rng, 0.8) else {}
    return Case(ins, attrs)


def gen_dot_product(rng, dt):
    bsz, k, n, m = int(rng.integers(1, 4)), *dims(rng, 3, 1, 6)
    ba, bb = (bsz, bsz) if maybe(rng) else pick(rng, [(1, bsz), (bsz, 1)])
    ins = [("a", draw(rng, (ba, k, 1, n), dt)), ("b", draw(rng, (bb, k, 1, m), dt))]
    attrs = {}
    r = rng.random()
    if r < 0.5:
        # A bias per row, per column, per batch and row, or one value: each fits the result.
        cshape = pick(rng, [[1, n, 1, 1], [n, 1, 1], [1, 1, 1, m], [max(ba, bb), n, 1, 1], [], [1]])
        ins.append(("c", draw(rng, cshape, dt)))
        if maybe(rng, 0.8):
            attrs["c_type"] = pick(rng, ["add", "mul"])
    elif r < 0.6:
        ins.append(("", None))  # an omitted third input
    return Case(ins, attrs)


def gen_standardize(rng, dt):
    shape = dims(rng, int(rng.integers(2, 5)), 1, 5)
    axes = axes_subset(rng, len(shape))
    reduced = {a % len(shape) for a in axes}
    wshape = [shape[a] if a in reduced else 1 for a in range(len(shape))][1:]
    attrs = dict(mode=pick(rng, ["layer", "rms", "mean_var", "pixel", "l1", "l2"]), axes=axes)
    if maybe(rng):
        attrs["eps"] = float(pick(rng, [1e-5, 1e-3]))
    ins = [("x", draw(rng, shape, dt, 2))]
    for name in ["w", "b"][:int(rng.integers(0, 3))]:
        ins.append((name, draw(rng, wshape, dt)))
    # On t3 the layer mode goes through the int16 intermediates of the NPU.
    return Case(ins, attrs, npu_target="t3" if maybe(rng, 0.3) else None)


def gen_taper(rng, dt):
    ws, nw = dims(rng, 2, 1, 3), dims(rng, 2, 1, 3)
    b, c = dims(rng, 2, 1, 2)
    mode = pick(rng, ["partition", "partition_num_first", "reverse"])
    if mode == "reverse":
        shape = [b, c, nw[0] * nw[1], ws[0] * ws[1]]
    elif maybe(rng, 0.8):
        shape = [b, c, nw[0] * ws[0], nw[1] * ws[1]]
    else:  # only the count ties the input to the windows
        shape = [b, c, 1, nw[0] * ws[0] * nw[1] * ws[1]]
    return Case([("x", draw(rng, shape, dt))], dict(mode=mode, window_sizes=ws, num_windows=nw))


def gen_strip_filter(rng, dt):
    # The streaming convolution of the chunk conversion: one column in, one column out (its
    # leading W pad spans the kernel's W reach, no trailing W pad).
    group = int(pick(rng, [1, 1, 2]))
    ci, co = group * int(rng.integers(1, 3)), group * int(rng.integers(1, 3))
    kh, kw = dims(rng, 2, 1, 3)
    dh, dw = dims(rng, 2, 1, 2)
    sh = int(rng.integers(1, 3))
    pt, pb = dims(rng, 2, 0, kh - 1) if kh > 1 else (0, 0)
    h = max(int(rng.integers(1, 7)), dh * (kh - 1) + 1 - pt - pb)
    ins = [("x", draw(rng, (int(rng.integers(1, 3)), ci, h, 1), dt)), ("w", draw(rng, (co, ci // group, kh, kw), dt))]
    if maybe(rng):
        ins.append(("b", draw(rng, (co,), dt)))
    attrs = dict(kernel_shape=[kh, kw], pads=[pt, (kw - 1) * dw, pb, 0], strides=[sh, 1], dilations=[dh, dw],
                 group=group)
    return Case(ins, attrs)


def gen_fcclip(rng, dt):
    repeat = int(rng.integers(1, 4))
    a, c, e = dims(rng, 3, 1, 4)
    x = draw(rng, (a, pick(rng, [1, repeat]), c, e), dt)
    full = [repeat, c, a, e]
    rank = int(rng.integers(1, 5))
    t = draw(rng, [d if maybe(rng) else 1 for d in full[4 - rank:]], dt)
    return Case([("X", x), ("T", t)], dict(repeat=repeat), ["out"])


GENERATORS = {
    "exProposal": gen_proposal,
    "exDataConvert": gen_data_convert,
    "exReorg": gen_reorg,
    "exRoiAlign": gen_roialign,
    "exLocNorm": gen_locnorm,
    "exNonlinear": gen_nonlinear,
    "exSoftmax13": gen_softmax(False),
    "exLogSoftmax13": gen_softmax(True),
    "exLSTM": gen_rnn("exLSTM"),
    "exGRU": gen_rnn("exGRU"),
    "exHardSelfGate": gen_unary(lambda rng: {"alfa": 3.0} if maybe(rng) else {}),
    "exLaneNorm": gen_lanenorm,
    "exSelfGate": gen_unary(self_gate_attrs),
    "exSoftGate": gen_unary(),
    "exRfftn": gen_rfftn,
    "exIRfftn": gen_irfftn,
    "exGelu": gen_unary(),
    "exUpFilterPad": gen_up_filter_pad,
    "exQuadNorm": gen_quadnorm,
    "exMaskedExpNorm": gen_masked_exp_norm,
    "exGate": gen_gate,
    "exZScoreNormalization": gen_zscore,
    "exDotAttend": gen_dot_attend,
    "exDotProduct": gen_dot_product,
    "exStandardize": gen_standardize,
    "exTaper": gen_taper,
    "exStripFilter": gen_strip_filter,
    "exFcclipNonzero": gen_fcclip,
}


# ---------------------------------------------------------------------------------- checking

def is_own_kind(op):
    """A kind of the toolkit itself: its compute is a function of one of the package's modules
    (kinds registered at run time bring callables of their own)."""
    fn = ak.addon_kinds[op].get("infer")
    return getattr(fn, "__module__", "").startswith("vexo.")


def kinds_to_check():
    return [op for op in ak.addon_kinds if is_own_kind(op) or op.startswith("ex")]


def _type_text(dtype, shape):
    return f"{np.dtype(dtype).name}[{','.join('?' if d is None else str(d) for d in shape)}]"


def describe(op, case):
    ins = " ".join(f"{n}:{_type_text(a.dtype, a.shape)}" for n, a in case.inputs if n)
    attrs = ", ".join(f"{k}={v!r}" for k, v in case.attrs.items())
    target = f" on {case.npu_target}" if case.npu_target else ""
    return f"{op}({ins}{'; ' + attrs if attrs else ''}){target}"


def _graph(op, case):
    node = helper.make_node(op, [n for n, _ in case.inputs], list(case.outputs), name="n0", **case.attrs)
    ins = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(a.dtype), list(a.shape))
           for n, a in case.inputs if n]
    outs = [helper.make_value_info(o, onnx.TypeProto()) for o in case.outputs]
    model = helper.make_model(helper.make_graph([node], "g", ins, outs), opset_imports=[helper.make_opsetid("", 13)],
                              ir_version=8)
    return node, model


def _graph_declared(ir, model):
    """(dims, numpy dtype) of each graph output after the graph's value-info inference."""
    inferred, _ = ak.update_model_value_info(ir, model)
    out = []
    for o in inferred.graph.output:
        t = o.type.tensor_type
        shape = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
        out.append((shape, np.dtype(helper.tensor_dtype_to_np_dtype(t.elem_type)) if t.elem_type else None))
    return out


def check_case(op, case, collect=False):
    """(verdict, text): "ok"; "refused" with the refusal's text; "fail" with what disagreed.
    With `collect` the compute records its intermediates, as a calibration run has it."""
    node, model = _graph(op, case)
    ir = IRGraph(model, npu_target=case.npu_target) if case.npu_target else IRGraph(model)
    arrays = [a for _, a in case.inputs]
    try:
        outs = ak.extend_infer(ir, node, arrays, {} if collect else None, {})
    except (ValueError, TypeError) as e:
        return "refused", f"{type(e).__name__}: {e}"
    except Exception as e:  # noqa: BLE001 (any other failure is the finding)
        return "fail", f"the compute raised {type(e).__name__}: {e}"
    in_shapes = [list(a.shape) for n, a in case.inputs if n]
    in_dtypes = [a.dtype for n, a in case.inputs if n]
    try:
        shapes, dtypes = ak.extend_shape_infer(ir, node, in_shapes, in_dtypes)
    except Exception as e:  # noqa: BLE001
        return "fail", f"the shape function raised {type(e).__name__}: {e} on inputs the compute took"
    n_out = len(case.outputs)
    if len(outs) != n_out:
        return "fail", f"the compute gave {len(outs)} arrays for {n_out} outputs"
    if len(shapes) < n_out or len(dtypes) < n_out:
        return "fail", f"the shape function gave {len(shapes)} shapes and {len(dtypes)} dtypes for {n_out} outputs"
    try:
        graph = _graph_declared(ir, model)
    except Exception as e:  # noqa: BLE001
        return "fail", f"the value-info inference raised {type(e).__name__}: {e}"
    for i, out in enumerate(outs):
        got = _type_text(out.dtype, out.shape)
        want = _type_text(dtypes[i], shapes[i])
        if got != want:
            return "fail", f"output {i}: compute {got}, declared {want}"
        through_graph = _type_text(graph[i][1] or "V", graph[i][0]) if graph[i][1] is not None else "untyped"
        if through_graph != want:
            return "fail", f"output {i}: the graph's inference declares {through_graph}, the shape function {want}"
    return "ok", ""


def check_all(seed: int, per_kind: int) -> dict:
    """{op: {element type: {"run", "failures", "refused", "first_failure", "first_refusal"}}}
    for `per_kind` instances of each kind and element type. A kind of the toolkit without a
    generator is a failure of its own; a kind registered at run time is listed as skipped."""
    report = {}
    for k_index, op in enumerate(kinds_to_check()):
        if not is_own_kind(op):
            report[op] = {"skipped": "registered at run time, not one of the toolkit's own"}
            continue
        gen = GENERATORS.get(op)
        if gen is None:
            report[op] = {"any": {"run": 0, "failures": 1, "refused": 0, "refused_by": None,
                                  "first_failure": "no generator in tests/rule_fuzz/ex_kinds.py", "first_refusal": None}}
            continue
        accepts = ACCEPTS.get(op, frozenset())
        per_type = {}
        for t_index, dt in enumerate(ELEM_TYPES):
            rng = np.random.default_rng([seed, k_index, t_index])
            stats = {"run": 0, "failures": 0, "refused": 0, "first_failure": None, "first_refusal": None}
            for _ in range(per_kind):
                case = gen(rng, dt)
                collect = maybe(rng, 0.25)
                with np.errstate(all="ignore"):
                    verdict, text = check_case(op, case, collect)
                if verdict == "refused" and dt in accepts:
                    verdict, text = "fail", f"refused a type its compute takes: {text}"
                stats["run"] += 1
                if verdict == "fail":
                    stats["failures"] += 1
                    if stats["first_failure"] is None:
                        stats["first_failure"] = f"{describe(op, case)}: {text}"
                elif verdict == "refused":
                    stats["refused"] += 1
                    if stats["first_refusal"] is None:
                        stats["first_refusal"] = f"{describe(op, case)}: {text}"
            per_type[dt] = stats
        report[op] = per_type
    return report


def totals(report):
    """(instances, failures, refusals) over the report."""
    run = fail = refused = 0
    for per_type in report.values():
        for stats in per_type.values():
            if isinstance(stats, dict):
                run += stats["run"]
                fail += stats["failures"]
                refused += stats["refused"]
    return run, fail, refused


def failures(report):
    """(op, element type, first failing instance) of every failing entry."""
    return [(op, dt, s["first_failure"]) for op, per_type in report.items() for dt, s in per_type.items()
            if isinstance(s, dict) and s["failures"]]


def format_report(report):
    types = list(ELEM_TYPES)
    width = max(len(op) for op in report) + 1
    lines = [f"{'kind':<{width}}" + "".join(f"{t:>9}" for t in types)]
    for op, per_type in report.items():
        if "skipped" in per_type:
            lines.append(f"{op:<{width}}  skipped: {per_type['skipped']}")
            continue
        cells = []
        for t in types:
            s = per_type.get(t)
            if s is None:
                cells.append(f"{'-':>9}")
            elif s["failures"]:
                cells.append(f"{'F' + str(s['failures']):>9}")
            elif s["refused"] == s["run"]:
                cells.append(f"{'refused':>9}")
            elif s["refused"]:
                cells.append(f"{'ok/r' + str(s['refused']):>9}")
            else:
                cells.append(f"{'ok':>9}")
        lines.append(f"{op:<{width}}" + "".join(cells))
    run, fail, refused = totals(report)
    lines.append("")
    lines.append(f"{run} instances, {fail} failures, {refused} refusals "
                 "(ok: agrees; refused: every instance refused cleanly; F<n>: n failures)")
    for op, dt, text in failures(report):
        lines.append(f"FAIL {op} {dt}: {text}")
    refusals = sorted({(op, s["first_refusal"].split(": ", 1)[1]) for op, per_type in report.items()
                       for s in per_type.values() if isinstance(s, dict) and s.get("first_refusal")})
    if refusals:
        lines.append("")
        lines.append("refusals (first of each kind):")
        seen = set()
        for op, text in refusals:
            if op not in seen:
                seen.add(op)
                lines.append(f"  {op}: {text[:160]}")
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--per-kind", type=int, default=20)
    args = p.parse_args(argv)
    report = check_all(args.seed, args.per_kind)
    print(format_report(report))
    return 1 if totals(report)[1] else 0


if __name__ == "__main__":
    sys.exit(main())
