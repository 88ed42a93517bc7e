"""The generators of operator instances, all in one place: for each op type, how to draw a
valid node around a given data tensor (its other inputs, constants and attributes), and
what data tensor to start a chain with. What an input or attribute may hold comes from the
operator's schema (`onnx.defs`) where the schema says it: the element types each input
admits, which inputs are optional, which attributes exist at the opset. What a schema cannot
say (that a Reshape's shape must keep the element count, that a Conv's weight must match
its channels) is written here, once per operator, so that a new rule over known operators
needs nothing of its own.

Every node is run on the spot by onnxruntime (optimisations off) on the values drawn so far,
so the generators see real shapes and values, and an invalid draw is refused at once."""
import itertools

import numpy as np
import onnx
import onnx.defs
from onnx import TensorProto, helper, numpy_helper

# The element types the fuzzer draws, as (numpy dtype, ONNX type, schema type string).
TYPES = {
    "float32": (np.float32, TensorProto.FLOAT, "tensor(float)"),
    "float16": (np.float16, TensorProto.FLOAT16, "tensor(float16)"),
    "int32": (np.int32, TensorProto.INT32, "tensor(int32)"),
    "int64": (np.int64, TensorProto.INT64, "tensor(int64)"),
    "int8": (np.int8, TensorProto.INT8, "tensor(int8)"),
    "uint8": (np.uint8, TensorProto.UINT8, "tensor(uint8)"),
    "bool": (np.bool_, TensorProto.BOOL, "tensor(bool)"),
}
TYPE_OF_STR = {v[2]: k for k, v in TYPES.items()}
FLOATS = ("float32", "float16")
INTS = ("int32", "int64", "int8", "uint8")
OPSETS = tuple(range(11, 20))
MAX_ELEMS = 4096


def ordinary(arr):
    """`arr` as data a model is run on: finite and of ordinary size. Infinities, NaN and
    sentinels stand in constants (masks, bounds), where rules see them and must keep them."""
    if arr.dtype.kind != "f":
        return arr
    return np.where(np.isfinite(arr) & (np.abs(arr) < 1e4), arr, 0.0).astype(arr.dtype)


class Reject(Exception):
    """The draw is not a valid instance; the caller draws again."""


def np_type(name):
    return TYPES[name][0]


def type_name(dtype):
    dtype = np.dtype(dtype)
    for k, v in TYPES.items():
        if np.dtype(v[0]) == dtype:
            return k
    if dtype == np.float64:
        return "float64"
    raise Reject(f"element type {dtype}")


# ---- schemas

def schema(op, opset):
    try:
        return onnx.defs.get_schema(op, opset)
    except onnx.defs.SchemaError:
        return None


def admitted(op, opset, slot=0):
    """The fuzzer's element types the schema admits at input `slot`."""
    s = schema(op, opset)
    if s is None or not s.inputs:
        return []
    formal = s.inputs[min(slot, len(s.inputs) - 1)]
    allowed = None
    for tc in s.type_constraints:
        if tc.type_param_str == formal.type_str:
            allowed = tc.allowed_type_strs
    if allowed is None:
        allowed = [formal.type_str]
    return [TYPE_OF_STR[a] for a in allowed if a in TYPE_OF_STR]


def has_attr(op, opset, name):
    s = schema(op, opset)
    return s is not None and name in s.attributes


def n_inputs(op, opset):
    s = schema(op, opset)
    return len(s.inputs) if s is not None else 0


def input_is_attr(op, opset, name):
    """Whether `name` (axes, split, ...) is an attribute at this opset rather than an input."""
    return has_attr(op, opset, name)


# ---- the drawing context

class Ctx:
    """One instance being drawn: its nodes, constants, inputs and every tensor's value."""

    def __init__(self, rng, opset, elem=None):
        self.rng = rng
        self.opset = opset
        self.elem = elem             # the chain's data element type, once chosen
        self.nodes = []
        self.inits = []
        self.inputs = []
        self.feeds = {}
        self.values = {}
        # In the order made (a dict's keys): a draw among them must not follow the hash seed.
        self.consts = {}
        self._names = set()
        self.edgy = rng.random() < 0.25  # this instance may draw sentinel and edge values
        self.named_type = {}  # tensor -> the element type a converter's attribute names for it

    # names and tensors
    def fresh(self, base):
        name, k = base, 0
        while name in self._names:
            k += 1
            name = f"{base}{k}"
        self._names.add(name)
        return name

    def const(self, arr, base="c"):
        arr = np.asarray(arr)
        name = self.fresh(base)
        self.inits.append(numpy_helper.from_array(arr, name))
        self.values[name] = arr
        self.consts[name] = None
        return name

    def graph_input(self, arr, base="x"):
        arr = ordinary(np.asarray(arr))
        name = self.fresh(base)
        self.inputs.append(helper.make_tensor_value_info(name, helper.np_dtype_to_tensor_dtype(arr.dtype),
                                                         list(arr.shape)))
        self.feeds[name] = arr
        self.values[name] = arr
        return name

    def tensor(self, arr, base="c", const_p=0.7):
        """A constant or a graph input holding `arr`."""
        return self.const(arr, base) if self.rng.random() < const_p else self.graph_input(arr, base)

    def shape(self, name):
        return list(self.values[name].shape)

    def dtype(self, name):
        return type_name(self.values[name].dtype)

    def rank(self, name):
        return self.values[name].ndim

    def is_const(self, name):
        return name in self.consts

    # random draws
    def chance(self, p):
        return self.rng.random() < p

    def pick(self, seq):
        seq = list(seq)
        return seq[int(self.rng.integers(len(seq)))]

    def int(self, lo, hi):
        """An integer in [lo, hi] (lo where the range is empty)."""
        return int(self.rng.integers(lo, hi + 1)) if hi > lo else int(lo)

    def dims(self, rank, lo=1, hi=6):
        out = []
        for _ in range(rank):
            out.append(1 if self.chance(0.2) else self.int(lo, hi))
        while int(np.prod(out, dtype=np.int64)) > MAX_ELEMS and out:
            out[int(np.argmax(out))] //= 2
        return [max(d, 1) for d in out]

    def rank_draw(self, lo=0, hi=6):
        weights = np.array([1, 2, 3, 4, 6, 2, 1][lo:hi + 1], float)
        return lo + int(self.rng.choice(len(weights), p=weights / weights.sum()))

    def values_for(self, shape, elem, role="data"):
        """An array of `shape`: ordinary values mostly, edge and sentinel values sometimes.
        A "weight" (what a product or a normalisation sums with) takes no infinity, NaN or
        sentinel: models hold those in masks and bounds, and a sum over them overflows in any
        order of its terms."""
        dt = np_type(elem)
        shape = tuple(int(d) for d in shape)
        rng = self.rng
        if elem == "bool":
            return rng.random(shape) < 0.5
        if elem in INTS:
            info = np.iinfo(dt)
            lo, hi = max(info.min, -6), min(info.max, 6)
            arr = rng.integers(lo, hi + 1, size=shape).astype(dt)
            if self.edgy and arr.size and self.chance(0.3):
                flat = arr.reshape(-1)
                flat[int(rng.integers(flat.size))] = self.pick([info.min, info.max, 0, -1 if info.min < 0 else 1])
            return arr
        kind = rng.random() if self.edgy else 1.0
        if kind < 0.08:
            arr = np.zeros(shape)
        elif kind < 0.16:
            arr = np.full(shape, self.pick([0.75, -1.0, 1.0, 6.0, 0.5, 3.0]))
        elif kind < 0.24:
            arr = np.round(rng.standard_normal(shape) * 3)
        else:
            arr = rng.standard_normal(shape)
            if role == "positive":
                arr = np.abs(arr) + 0.1
        arr = arr.astype(dt)
        if self.edgy and arr.size and role != "weight" and self.chance(0.35):
            flat = arr.reshape(-1)
            lowest = np.finfo(dt).min
            flat[int(rng.integers(flat.size))] = self.pick([np.inf, -np.inf, np.nan, lowest, -lowest, 0.0, -0.0])
        return arr

    # nodes
    def add(self, op, inputs, n_out=1, domain=None, **attrs):
        """Appends the node, runs it, and returns its output names."""
        attrs = {k: v for k, v in attrs.items() if v is not None}
        outs = [self.fresh(f"{op.lower()}_out") for _ in range(n_out)]
        empty = {k for k, v in attrs.items() if isinstance(v, (list, tuple)) and not len(v)}
        node = helper.make_node(op, list(inputs), outs, name=self.fresh(op.lower()), domain=domain,
                                **{k: v for k, v in attrs.items() if k not in empty})
        for k in sorted(empty):  # an empty list has no element to tell its type by
            node.attribute.append(helper.make_attribute(k, [], attr_type=onnx.AttributeProto.INTS))
        if op.startswith("ex"):
            results = run_ex_node(node, [self.values[i] if i else None for i in inputs], self.opset)
        elif schema(op, self.opset) is None:
            raise Reject(f"{op} has no schema at opset {self.opset}")
        else:
            results = run_node(node, {i: self.values[i] for i in inputs if i}, self.opset)
        for name, value in zip(outs, results):
            if value.size == 0 or value.size > 4 * MAX_ELEMS:
                raise Reject(f"{op} gives {value.shape}")
            self.values[name] = value
        self.nodes.append(node)
        return outs

    def model(self, outputs, extra_outputs=()):
        outs = []
        for name in list(outputs) + [o for o in extra_outputs if o not in outputs]:
            v = self.values[name]
            outs.append(helper.make_tensor_value_info(name, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape)))
        graph = helper.make_graph(self.nodes, "fuzz", self.inputs, outs, self.inits)
        return helper.make_model(graph, opset_imports=[helper.make_opsetid("", self.opset)], ir_version=9,
                                 producer_name="rule_fuzz")


_SESSION_OPTS = None
_RUN_OPTS = None


def run_options():
    """Run options that keep the engine's own log quiet: a refusal is the caller's to report."""
    global _RUN_OPTS
    if _RUN_OPTS is None:
        import onnxruntime as ort
        _RUN_OPTS = ort.RunOptions()
        _RUN_OPTS.log_severity_level = 4
    return _RUN_OPTS


def session_options():
    global _SESSION_OPTS
    if _SESSION_OPTS is None:
        import onnxruntime as ort
        opts = ort.SessionOptions()
        opts.log_severity_level = 4
        opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
        opts.intra_op_num_threads = opts.inter_op_num_threads = 1
        _SESSION_OPTS = opts
    return _SESSION_OPTS


def run_node(node, values, opset):
    """The node's outputs by onnxruntime; Reject where it refuses the node."""
    import onnxruntime as ort
    ins = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
           for n, v in values.items()]
    outs = [helper.make_empty_tensor_value_info(o) for o in node.output]
    graph = helper.make_graph([node], "one", ins, outs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], ir_version=9)
    try:
        sess = ort.InferenceSession(model.SerializeToString(), session_options(), providers=["CPUExecutionProvider"])
        return sess.run(None, dict(values), run_options())
    except Exception as e:  # noqa: BLE001 - onnxruntime's errors have no common type
        raise Reject(f"{node.op_type}: {str(e).splitlines()[0][:200]}") from None


def run_ex_node(node, arrays, opset):
    """The outputs of one of the toolkit's operators by its registry compute; Reject where it
    refuses the inputs."""
    from vexo.api.model_net import IRGraph
    from vexo.base.addon_kind import addon_kind as ak
    ins = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(a.dtype), list(a.shape))
           for n, a in zip(node.input, arrays) if n]
    outs = [helper.make_value_info(o, onnx.TypeProto()) for o in node.output]
    model = helper.make_model(helper.make_graph([node], "one", ins, outs), opset_imports=[helper.make_opsetid("", opset)],
                              ir_version=9)
    try:
        ir = IRGraph(model)
        return [np.asarray(o) for o in ak.extend_infer(ir, node, [a for a in arrays], None, {})]
    except Exception as e:  # noqa: BLE001 - the computes refuse with several error types
        raise Reject(f"{node.op_type}: {str(e).splitlines()[0][:200] if str(e) else type(e).__name__}") from None


# ---- attribute domains, shared by the generators and by the mutations of fixtures

def axis_in(ctx, rank, allow_neg=True):
    if rank == 0:
        return 0
    a = ctx.int(0, rank - 1)
    return a - rank if allow_neg and ctx.chance(0.3) else a


def axes_subset(ctx, rank, min_n=1):
    if rank == 0:
        return []
    n = ctx.int(min(min_n, rank), rank)
    axes = sorted(ctx.rng.choice(rank, size=n, replace=False).tolist())
    return [a - rank if ctx.chance(0.25) else a for a in axes]


# The 4-D permutations exports write: NCHW to NHWC and back, the spatial axes swapped, K and
# N of a [B, K, 1, N] product layout exchanged, batch and channels exchanged.
LAYOUT_PERMS_4D = ([0, 2, 3, 1], [0, 3, 1, 2], [0, 1, 3, 2], [0, 3, 2, 1], [0, 2, 1, 3], [1, 0, 2, 3], [3, 1, 2, 0])


def perm_draw(ctx, rank):
    kind = ctx.rng.random()
    ident = list(range(rank))
    if rank == 4 and ctx.chance(0.25):
        return list(ctx.pick(LAYOUT_PERMS_4D))
    if kind < 0.1:
        return ident
    if kind < 0.2:
        return ident[::-1]
    if kind < 0.35 and rank >= 2:
        return ident[:-2] + [rank - 1, rank - 2]
    return ctx.rng.permutation(rank).tolist()


def float_attr(ctx, name):
    if name == "epsilon":
        return ctx.pick([1e-5, 1e-3, 1e-12, 0.1, 0.0])
    if name == "momentum":
        return ctx.pick([0.9, 0.99, 0.0])
    return ctx.pick([0.01, 0.1, 0.2, 0.5, 1.0, 1.5, 2.0, -0.3, 0.0, 1.6732632, 6.0])


def attr_alternatives(ctx, node, name, in_shapes):
    """Other values an attribute of `node` may take, given its inputs' shapes; used by the
    fixture mutations. Values no instance could hold are left to the validity check."""
    rank = len(in_shapes[0]) if in_shapes and in_shapes[0] is not None else 0
    spatial = max(rank - 2, 0)
    op = node.op_type
    if name in ("strides", "dilations"):
        return [[ctx.int(1, 3) for _ in range(spatial)] for _ in range(3)] + [[1] * spatial]
    if name == "pads":
        return [[ctx.int(0, 2) for _ in range(2 * spatial)] for _ in range(3)] + [[0] * 2 * spatial]
    if name == "kernel_shape":
        return [[ctx.int(1, 3) for _ in range(spatial)] for _ in range(3)]
    if name == "output_padding":
        return [[ctx.int(0, 1) for _ in range(spatial)]]
    if name == "auto_pad":
        return ["NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID"]
    if name in ("ceil_mode", "count_include_pad", "keepdims", "transA", "transB", "training_mode", "exclusive",
                "reverse", "largest", "sorted", "select_last_index", "noop_with_empty_axes", "allowzero",
                "input_forget", "linear_before_reset", "layout", "storage_order", "antialias", "exclude_outside"):
        return [0, 1]
    if name in ("epsilon", "momentum", "alpha", "beta", "gamma", "clip", "extrapolation_value", "cubic_coeff_a"):
        return [float_attr(ctx, name) for _ in range(4)]
    if name == "group":
        return [1, 2, 4]
    if name == "blocksize":
        return [1, 2, 3]
    if name == "mode":
        return {"DepthToSpace": ["DCR", "CRD"], "Pad": ["constant", "reflect", "edge"],
                "Resize": ["nearest", "linear", "cubic"]}.get(op, [])
    if name == "coordinate_transformation_mode":
        return ["half_pixel", "asymmetric", "align_corners", "pytorch_half_pixel", "tf_crop_and_resize"]
    if name == "nearest_mode":
        return ["round_prefer_floor", "round_prefer_ceil", "floor", "ceil"]
    if name == "p":
        return [1, 2]
    if name == "axis" and rank:
        return list(range(-rank, rank))
    if name == "axes" and rank:
        return [axes_subset(ctx, rank) for _ in range(4)]
    if name == "perm" and rank:
        return [perm_draw(ctx, rank) for _ in range(4)]
    if name == "to":
        return [TYPES[t][1] for t in ("float32", "float16", "int32", "int64", "int8", "uint8", "bool")]
    if name == "direction":
        return ["forward", "reverse", "bidirectional"]
    return []


# ---- the generators: gen(ctx, ins) -> output names; start(ctx) -> (shape, element types)

GEN = {}
START = {}


def gen(*ops):
    def deco(fn):
        for op in ops:
            GEN[op] = fn
        return fn
    return deco


def start(*ops):
    def deco(fn):
        for op in ops:
            START[op] = fn
        return fn
    return deco


def operand_shape(ctx, shape):
    """A shape that broadcasts with `shape`: equal, one value, per channel, a suffix, some
    axes 1, or of higher rank."""
    r = len(shape)
    kind = ctx.rng.random()
    if kind < 0.22 or r == 0:
        return list(shape) if ctx.chance(0.8) or r == 0 else [1] * (ctx.int(1, 3)) + list(shape)
    if kind < 0.34:
        return []
    if kind < 0.44:
        return [1]
    if kind < 0.58:
        if r >= 2:
            out = [1] * r
            out[1] = shape[1]
            return out
        return [shape[0]]
    if kind < 0.70:
        k = ctx.int(1, r)
        return list(shape[r - k:])
    if kind < 0.82:
        return [d if ctx.chance(0.5) else 1 for d in shape]
    if kind < 0.92:
        return [1] * ctx.int(r + 1, min(r + 3, 6))
    # the other operand broadcasts x up: 1-axes of x take a size
    out = [ctx.int(2, 3) if d == 1 and ctx.chance(0.5) else d for d in shape]
    return ([ctx.int(1, 2)] if ctx.chance(0.3) else []) + out


def other_operand(ctx, x, elem=None, role="data", same_p=0.06, shape=None):
    """Another input for a node reading x: x itself sometimes, else a constant or graph input
    of a broadcasting shape."""
    elem = elem or ctx.dtype(x)
    if shape is None and ctx.chance(same_p) and ctx.dtype(x) == elem:
        return x
    shp = operand_shape(ctx, ctx.shape(x)) if shape is None else shape
    arr = ctx.values_for(shp, elem, role)
    if arr.size > 1 and ctx.chance(0.1):
        # one value written out over a shape, as folding an Expand of a scalar leaves it
        arr = np.full_like(arr, arr.reshape(-1)[0])
    return ctx.tensor(arr, "c")


def elem_of(ctx, op, slot=0, prefer=None):
    ok = admitted(op, ctx.opset, slot)
    if not ok:
        raise Reject(f"{op} admits none of the fuzzer's types")
    if prefer and prefer in ok:
        return prefer
    weights = [6.0 if t == "float32" else 2.0 if t == "float16" else 1.0 for t in ok]
    w = np.array(weights) / sum(weights)
    return ok[int(ctx.rng.choice(len(ok), p=w))]


def need_type(ctx, op, x, slot=0):
    if ctx.dtype(x) not in admitted(op, ctx.opset, slot):
        raise Reject(f"{op} does not take {ctx.dtype(x)}")


def need_rank(ctx, x, lo, hi=6):
    if not lo <= ctx.rank(x) <= hi:
        raise Reject(f"rank {ctx.rank(x)}")


UNARY = ("Relu", "Sigmoid", "Tanh", "Exp", "Log", "Sqrt", "Erf", "Floor", "Reciprocal", "Abs", "Neg", "Atan",
         "Sin", "Cos", "Softplus", "Identity", "Not", "BitwiseNot", "Ceil", "Round", "Sign", "HardSwish", "Mish",
         "Softsign", "Selu", "Celu", "ThresholdedRelu", "Shrink", "IsNaN", "IsInf")


@gen(*UNARY)
def _unary(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    attrs = {}
    if op == "Selu" and ctx.chance(0.5):
        attrs = {"alpha": float_attr(ctx, "alpha"), "gamma": ctx.pick([1.0507, 2.0])}
    if op in ("Celu", "ThresholdedRelu") and ctx.chance(0.5):
        attrs = {"alpha": float_attr(ctx, "alpha")}
    return ctx.add(op, [x], **attrs)


@gen("LeakyRelu", "Elu", "HardSigmoid")
def _alpha_act(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    attrs = {}
    if ctx.chance(0.7):
        attrs["alpha"] = float_attr(ctx, "alpha")
    if op == "HardSigmoid" and ctx.chance(0.7):
        attrs["beta"] = ctx.pick([0.5, 0.6, 0.0, 1.0])
    return ctx.add(op, [x], **attrs)


@gen("Cast")
def _cast(ctx, ins, op):
    to = ctx.pick(["float32", "float16", "int32", "int64", "int8", "uint8", "bool", "float32"])
    return ctx.add("Cast", [ins[0]], to=TYPES[to][1])


@gen("Dropout")
def _dropout(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    inputs = [x]
    if ctx.chance(0.4):
        inputs.append(ctx.const(np.array(ctx.pick([0.5, 0.1, 0.0]), np.float32), "ratio"))
        if ctx.chance(0.3):
            inputs.append(ctx.const(np.array(False), "training"))
    return ctx.add("Dropout", inputs, n_out=2 if ctx.chance(0.2) else 1)


def _softmax_axis(ctx, r):
    """A softmax's axis as networks have it: the classes or keys last, the channels of a
    segmentation map, else any."""
    kind = ctx.rng.random()
    if kind < 0.4:
        return ctx.pick([-1, r - 1])
    if kind < 0.6 and r >= 3:
        return 1
    return axis_in(ctx, r)


@gen("Softmax", "LogSoftmax", "Flatten", "LpNormalization")
def _axis_op(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    r = ctx.rank(x)
    if r == 0 and op != "Flatten":
        raise Reject("rank 0")
    attrs = {}
    if ctx.chance(0.85):
        attrs["axis"] = ctx.int(-r, r) if op == "Flatten" else _softmax_axis(ctx, r) if op in (
            "Softmax", "LogSoftmax") else axis_in(ctx, r)
    if op == "LpNormalization" and ctx.chance(0.6):
        attrs["p"] = ctx.pick([1, 2])
    return ctx.add(op, [x], **attrs)


@gen("CumSum")
def _cumsum(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    r = ctx.rank(x)
    if r == 0:
        raise Reject("rank 0")
    axis = ctx.const(np.array(axis_in(ctx, r), ctx.pick([np.int64, np.int32])), "axis")
    return ctx.add("CumSum", [x, axis], exclusive=ctx.pick([None, 0, 1]), reverse=ctx.pick([None, 0, 1]))


MASK_OPS = {"Add", "Sub", "Equal", "Greater", "Less", "GreaterOrEqual", "LessOrEqual", "Max", "Min"}
BINARY = ("Add", "Sub", "Mul", "Div", "Pow", "Equal", "Greater", "Less", "GreaterOrEqual", "LessOrEqual", "And", "Or",
          "Xor", "BitwiseAnd", "BitwiseOr", "BitwiseXor", "Mod", "PRelu")


@gen(*BINARY)
def _binary(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    if op == "PRelu":
        # The slope broadcasts to x, not x to it.
        r = ctx.rank(x)
        shp = ctx.shape(x)
        kind = ctx.rng.random()
        if kind < 0.3 and r >= 2:
            slope = [shp[1]] + [1] * (r - 2)
        elif kind < 0.45:
            slope = [1]
        elif kind < 0.55:
            slope = []
        elif kind < 0.7 and r >= 2:
            slope = [1, shp[1]] + [1] * (r - 2)
        elif kind < 0.85:
            slope = shp[1:] if r else []
        else:
            slope = shp
        s = ctx.tensor(ctx.values_for(slope, ctx.dtype(x)) * (0.25 if ctx.dtype(x) in FLOATS else 1), "slope")
        return ctx.add(op, [x, s])
    elem = ctx.dtype(x)
    if op == "Pow" and ctx.chance(0.3):
        elem = ctx.pick([t for t in admitted(op, ctx.opset, 1)] or [elem])
    if op == "Mod":
        div = np.abs(ctx.values_for(operand_shape(ctx, ctx.shape(x)), elem).astype(np.int64)) % 100 + 2
        other = ctx.const(div.astype(np_type(elem)), "c")
        attrs = {"fmod": 1} if elem in FLOATS else {"fmod": ctx.pick([None, 0, 1])}
        return ctx.add(op, [x, other], **attrs)
    # Masks and bounds are added, compared and selected; a product with an infinity or a
    # sentinel only overflows.
    other = other_operand(ctx, x, elem, role="data" if op in MASK_OPS else "weight")
    if op == "Div" and elem in INTS:
        # onnxruntime dies on an integer division by zero: the divisor is a constant without zeros
        arr = ctx.values_for(operand_shape(ctx, ctx.shape(x)), elem)
        arr[arr == 0] = 1
        if np.dtype(np_type(elem)).kind == "i":
            arr[arr == -1] = -2  # the type's lowest value over -1 traps as well
        return ctx.add(op, [x, ctx.const(arr, "c")])
    pair = [x, other] if ctx.chance(0.6) or len(ins) < 1 else [other, x]
    if len(ins) > 1 and ctx.chance(0.5) and ctx.dtype(ins[1]) == ctx.dtype(x):
        pair = [x, ins[1]]
    return ctx.add(op, pair)


@gen("Sum", "Max", "Min", "Mean")
def _variadic(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    inputs = list(ins[:3]) if len(ins) > 1 and ctx.chance(0.5) else [x]
    for _ in range(ctx.int(0 if len(inputs) > 1 else 1, 2)):
        inputs.append(other_operand(ctx, x))
    ctx.rng.shuffle(inputs)
    return ctx.add(op, inputs)


@gen("Where")
def _where(ctx, ins, op):
    x = ins[0]
    if ctx.dtype(x) == "bool" and ctx.chance(0.5):
        cond = x
        elem = elem_of(ctx, "Where", 1)
        a = ctx.tensor(ctx.values_for(operand_shape(ctx, ctx.shape(x)), elem), "a")
        b = ctx.tensor(ctx.values_for(operand_shape(ctx, ctx.shape(x)), elem), "b")
        return ctx.add("Where", [cond, a, b])
    need_type(ctx, op, x, 1)
    cshape = operand_shape(ctx, ctx.shape(x))
    cond = ctx.tensor(ctx.rng.random(cshape) < 0.5, "cond", const_p=0.5)
    y = other_operand(ctx, x)
    pair = [x, y] if ctx.chance(0.5) else [y, x]
    return ctx.add("Where", [cond] + pair)


@gen("Clip")
def _clip(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    elem = ctx.dtype(x)
    dt = np_type(elem)

    def bound(lo_side):
        if elem in FLOATS:
            v = ctx.pick([0.0, -1.0, 6.0, 1.0, -0.5, 0.5, 3.0] + ([np.inf, -np.inf, np.finfo(dt).min] if ctx.edgy else []))
        else:
            v = ctx.pick([0, -1, 6, 1, 3])
        if not lo_side and v in (0.0, -1.0) and ctx.chance(0.7):
            v = 6.0 if elem in FLOATS else 6
        if elem in INTS:
            v = int(np.clip(v, np.iinfo(dt).min, np.iinfo(dt).max))
        return np.array(v, dt)

    mode = ctx.int(0, 3)
    inputs = [x]
    if mode in (1, 3):
        inputs.append(ctx.tensor(bound(True), "lo", const_p=0.9))
    if mode in (2, 3):
        if mode == 2:
            inputs.append("")
        inputs.append(ctx.tensor(bound(False), "hi", const_p=0.9))
    return ctx.add("Clip", inputs)


REDUCE = ("ReduceSum", "ReduceMean", "ReduceMax", "ReduceMin", "ReduceL2", "ReduceL1", "ReduceProd",
          "ReduceSumSquare", "ReduceLogSum", "ReduceLogSumExp")


@gen(*REDUCE)
def _reduce(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    r = ctx.rank(x)
    inputs, attrs = [x], {}
    if ctx.chance(0.85) and r:
        axes = axes_subset(ctx, r)
        if input_is_attr(op, ctx.opset, "axes"):
            attrs["axes"] = axes
        else:
            inputs.append(ctx.const(np.array(axes, np.int64), "axes"))
    if ctx.chance(0.6):
        attrs["keepdims"] = ctx.pick([0, 1])
    if has_attr(op, ctx.opset, "noop_with_empty_axes") and len(inputs) == 1 and ctx.chance(0.15):
        attrs["noop_with_empty_axes"] = 1
    return ctx.add(op, inputs, **attrs)


@gen("ArgMax", "ArgMin")
def _arg(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    r = ctx.rank(x)
    if r == 0:
        raise Reject("rank 0")
    attrs = {"axis": axis_in(ctx, r) if ctx.chance(0.8) else None, "keepdims": ctx.pick([None, 0, 1])}
    if has_attr(op, ctx.opset, "select_last_index"):
        attrs["select_last_index"] = ctx.pick([None, 0, 1])
    return ctx.add(op, [x], **attrs)


def factor_shape(ctx, size, rank):
    """A shape of `rank` holding `size` elements."""
    out = [1] * rank
    n = size
    for p in _factors(size):
        if rank:
            out[ctx.int(0, rank - 1)] *= p
            n //= p
    if rank == 0 and size != 1:
        raise Reject("size")
    return out


def _factors(n):
    out, p = [], 2
    while p * p <= n:
        while n % p == 0:
            out.append(p)
            n //= p
        p += 1
    if n > 1:
        out.append(n)
    return out


def reshape_target(ctx, shp):
    """A target shape for data of shape `shp`: mostly the forms exports write (neighbouring axes
    merged or split, 1-axes put in or taken out, a factor moved between neighbours at the same
    rank), sometimes any shape of the same size."""
    size = int(np.prod(shp, dtype=np.int64))
    r = len(shp)
    kind = ctx.rng.random()
    if kind < 0.18 and r >= 2:
        k = ctx.int(0, r - 2)
        return shp[:k] + [shp[k] * shp[k + 1]] + shp[k + 2:]
    if kind < 0.34 and r:
        k = ctx.int(0, r - 1)
        f = [p for p in _factors(shp[k])]
        if f:
            a = ctx.pick(f)
            return shp[:k] + [a, shp[k] // a] + shp[k + 1:]
    if kind < 0.48:
        if ctx.chance(0.5) and r < 6:
            k = ctx.int(0, r)
            return shp[:k] + [1] + shp[k:]
        if 1 in shp:
            k = ctx.pick([i for i, d in enumerate(shp) if d == 1])
            return shp[:k] + shp[k + 1:]
    if kind < 0.6 and r >= 2:
        # a factor of one axis moved to its neighbour: the rank stays
        k = ctx.int(0, r - 2)
        a, b = (k, k + 1) if ctx.chance(0.5) else (k + 1, k)
        f = _factors(shp[a])
        if f:
            p = ctx.pick(f)
            out = list(shp)
            out[a] //= p
            out[b] *= p
            return out
    if kind < 0.65:
        return list(shp)
    return factor_shape(ctx, size, ctx.rank_draw(0 if size == 1 else 1, 6))


@gen("Reshape")
def _reshape(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    shp = ctx.shape(x)
    target = reshape_target(ctx, shp)
    if target and ctx.chance(0.25):
        target[ctx.int(0, len(target) - 1)] = -1
    if target and ctx.chance(0.15):
        for i in range(min(len(target), len(shp))):
            if target[i] == shp[i] and ctx.chance(0.5):
                target[i] = 0
    attrs = {}
    if has_attr(op, ctx.opset, "allowzero") and ctx.chance(0.2) and 0 not in target:
        attrs["allowzero"] = 1
    s = ctx.tensor(np.array(target, np.int64), "shape", const_p=0.95)
    return ctx.add("Reshape", [x, s], **attrs)


@gen("Transpose")
def _transpose(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    attrs = {"perm": perm_draw(ctx, ctx.rank(x))} if ctx.chance(0.9) else {}
    return ctx.add("Transpose", [x], **attrs)


@gen("Squeeze", "Unsqueeze")
def _squeeze(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    shp = ctx.shape(x)
    r = len(shp)
    if op == "Squeeze":
        ones = [i for i, d in enumerate(shp) if d == 1]
        if not ones and ctx.chance(0.7):
            raise Reject("nothing to squeeze")
        axes = sorted(ctx.rng.choice(ones, size=ctx.int(1, len(ones)), replace=False).tolist()) if ones else None
        if axes is not None and ctx.chance(0.2):
            axes = [a - r for a in axes]
        if axes is not None and ctx.chance(0.15):
            axes = None
    else:
        n = ctx.int(1, 2)
        out_r = r + n
        if out_r > 7:
            raise Reject("rank")
        axes = sorted(ctx.rng.choice(out_r, size=n, replace=False).tolist())
        if ctx.chance(0.2):
            axes = [a - out_r for a in axes]
    inputs, attrs = [x], {}
    if axes is not None:
        if input_is_attr(op, ctx.opset, "axes"):
            attrs["axes"] = axes
        else:
            inputs.append(ctx.const(np.array(axes, np.int64), "axes"))
    return ctx.add(op, inputs, **attrs)


@gen("Expand")
def _expand(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    shp = ctx.shape(x)
    kind = ctx.rng.random()
    if kind < 0.5:
        target = [ctx.int(2, 3) if d == 1 and ctx.chance(0.6) else d for d in shp]
        if ctx.chance(0.4):
            target = [ctx.int(1, 3)] + target
    elif kind < 0.7:
        target = [1] * len(shp) if shp else [1]
    elif kind < 0.85:
        target = [d if ctx.chance(0.5) else 1 for d in shp]
    else:
        target = list(shp)
    return ctx.add("Expand", [x, ctx.tensor(np.array(target, np.int64), "shape", const_p=0.95)])


@gen("Tile")
def _tile(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    reps = [ctx.pick([1, 1, 2, 3]) for _ in ctx.shape(x)]
    return ctx.add("Tile", [x, ctx.const(np.array(reps, np.int64), "repeats")])


@gen("Concat")
def _concat(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    r = ctx.rank(x)
    if r == 0:
        raise Reject("rank 0")
    same = [i for i in ins if ctx.rank(i) == r and ctx.dtype(i) == ctx.dtype(x)]
    axis = axis_in(ctx, r)
    if len(same) > 1 and all(np.delete(ctx.shape(i), axis % r).tolist() == np.delete(ctx.shape(x), axis % r).tolist()
                             for i in same):
        inputs = list(same)
        if ctx.chance(0.3):
            ctx.rng.shuffle(inputs)
    else:
        inputs = [x]
    for _ in range(ctx.int(0 if len(inputs) > 1 else 1, 2)):
        if ctx.chance(0.1):
            inputs.append(x)
            continue
        shp = ctx.shape(x)
        shp[axis % r] = ctx.int(1, 4)
        inputs.append(ctx.tensor(ctx.values_for(shp, ctx.dtype(x)), "part", const_p=0.4))
    if ctx.chance(0.5):
        ctx.rng.shuffle(inputs)
    return ctx.add("Concat", inputs, axis=axis)


@gen("Split")
def _split(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    r = ctx.rank(x)
    if r == 0:
        raise Reject("rank 0")
    axis = axis_in(ctx, r)
    d = ctx.shape(x)[axis % r]
    n = ctx.int(1, min(d, 4))
    cuts = sorted(ctx.rng.choice(np.arange(1, d), size=n - 1, replace=False).tolist()) if n > 1 else []
    sizes = np.diff([0] + cuts + [d]).tolist()
    inputs, attrs = [x], {"axis": axis if ctx.chance(0.9) else None}
    equal = len(set(sizes)) == 1
    if not (equal and ctx.chance(0.3)):
        if input_is_attr(op, ctx.opset, "split"):
            attrs["split"] = sizes
        else:
            inputs.append(ctx.const(np.array(sizes, np.int64), "split"))
    elif has_attr(op, ctx.opset, "num_outputs"):
        attrs["num_outputs"] = n
    return ctx.add("Split", inputs, n_out=n, **attrs)


@gen("Slice")
def _slice(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    shp = ctx.shape(x)
    r = len(shp)
    if r == 0:
        raise Reject("rank 0")
    axes = axes_subset(ctx, r)
    ind = ctx.pick([np.int64, np.int64, np.int32])
    starts, ends, steps = [], [], []
    for a in axes:
        d = shp[a % r]
        step = ctx.pick([1, 1, 1, 2, -1, 3])
        s = ctx.int(-d, d - 1)
        e = ctx.int(-d, d)
        if ctx.chance(0.15):
            big = np.iinfo(ind).max
            e = ctx.pick([big, d + 5, -d - 5] if step > 0 else [-big - 1, -d - 5])
        if ctx.chance(0.1):
            s = ctx.pick([0, -d - 3, d + 3])
        starts.append(s)
        ends.append(e)
        steps.append(step)
    inputs = [x, ctx.const(np.array(starts, ind), "starts"), ctx.const(np.array(ends, ind), "ends")]
    if ctx.chance(0.85) or any(s != 1 for s in steps):
        inputs.append(ctx.const(np.array(axes, ind), "axes"))
        if ctx.chance(0.6) or any(s != 1 for s in steps):
            inputs.append(ctx.const(np.array(steps, ind), "steps"))
    elif sorted(a % r for a in axes) != list(range(len(axes))):
        raise Reject("axes")
    return ctx.add("Slice", inputs)


@gen("Gather")
def _gather(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    shp = ctx.shape(x)
    r = len(shp)
    if r == 0:
        raise Reject("rank 0")
    axis = axis_in(ctx, r)
    d = shp[axis % r]
    kind = ctx.rng.random()
    if kind < 0.3:
        idx_shape = []
    elif kind < 0.8:
        idx_shape = [ctx.int(1, max(d, 2))]
    else:
        idx_shape = ctx.dims(ctx.int(2, 3), hi=3)
    idx = ctx.rng.integers(-d, d, size=idx_shape)
    if ctx.chance(0.2) and idx.ndim == 1 and idx.size == d:
        idx = np.arange(d) if ctx.chance(0.5) else ctx.rng.permutation(d)
    elif d > 1 and ctx.chance(0.2):
        # A reordering as exports write it: channels shuffled or reversed (BGR to RGB), or the
        # first few of them in another order.
        n = d if ctx.chance(0.7) else ctx.int(2, d)
        idx = np.arange(n)[::-1].copy() if ctx.chance(0.3) else ctx.rng.permutation(n)
    idx = idx.astype(ctx.pick([np.int64, np.int64, np.int32]))
    return ctx.add("Gather", [x, ctx.tensor(idx, "indices", const_p=0.9)], axis=axis if ctx.chance(0.9) else None)


@gen("GatherElements")
def _gather_elements(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    shp = ctx.shape(x)
    r = len(shp)
    if r == 0:
        raise Reject("rank 0")
    axis = axis_in(ctx, r)
    ishape = [ctx.int(1, d) if ctx.chance(0.4) else d for d in shp]
    d = shp[axis % r]
    ishape[axis % r] = ctx.int(1, d + 2)
    idx = ctx.rng.integers(-d, d, size=ishape).astype(ctx.pick([np.int64, np.int32]))
    return ctx.add("GatherElements", [x, ctx.const(idx, "indices")], axis=axis)


@gen("ScatterND")
def _scatternd(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    shp = ctx.shape(x)
    r = len(shp)
    if r == 0:
        raise Reject("rank 0")
    k = ctx.int(1, r)
    space = list(itertools.product(*[range(d) for d in shp[:k]]))
    n = ctx.int(1, min(len(space), 6))
    picks = ctx.rng.choice(len(space), size=n, replace=False)
    idx = np.array([space[p] for p in picks], np.int64)
    if ctx.chance(0.5) and n > 1:
        idx = idx.reshape([1, n, k])
    upd_shape = list(idx.shape[:-1]) + shp[k:]
    upd = ctx.tensor(ctx.values_for(upd_shape, ctx.dtype(x)), "updates", const_p=0.5)
    attrs = {}
    if has_attr(op, ctx.opset, "reduction") and ctx.chance(0.3):
        choices = ["none", "add", "mul"] + (["max", "min"] if ctx.opset >= 18 else [])
        attrs["reduction"] = ctx.pick(choices)
    return ctx.add("ScatterND", [x, ctx.const(idx, "indices"), upd], **attrs)


@gen("Pad")
def _pad(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    shp = ctx.shape(x)
    r = len(shp)
    if r == 0:
        raise Reject("rank 0")
    mode = ctx.pick(["constant", "constant", "reflect", "edge"] + (["wrap"] if ctx.opset >= 19 else []))
    pads = [ctx.pick([0, 0, 1, 2]) for _ in range(2 * r)]
    if mode == "reflect":
        pads = [min(p, shp[i % r] - 1) for i, p in enumerate(pads)]
    if ctx.chance(0.1):
        i = ctx.int(0, 2 * r - 1)
        pads[i] = -1 if shp[i % r] > 1 else 0
    inputs = [x, ctx.const(np.array(pads, np.int64), "pads")]
    attrs = {"mode": mode if mode != "constant" or ctx.chance(0.5) else None}
    if mode == "constant" and ctx.chance(0.4):
        inputs.append(ctx.const(ctx.values_for([], ctx.dtype(x)), "value"))
    if ctx.opset >= 18 and ctx.chance(0.3):
        axes = axes_subset(ctx, r)
        pads = [pads[a % r] for a in axes] + [pads[r + a % r] for a in axes]
        inputs[1] = ctx.const(np.array(pads, np.int64), "pads")
        if len(inputs) == 2:
            inputs.append("")
        inputs.append(ctx.const(np.array(axes, np.int64), "axes"))
    return ctx.add("Pad", inputs, **attrs)


@start("DepthToSpace")
def _d2s_start(ctx):
    b = ctx.pick([2, 2, 3])
    return [ctx.int(1, 2), b * b * ctx.int(1, 3), ctx.int(1, 4), ctx.int(1, 4)]


@start("SpaceToDepth")
def _s2d_start(ctx):
    b = ctx.pick([2, 2, 3])
    return [ctx.int(1, 2), ctx.int(1, 4), b * ctx.int(1, 3), b * ctx.int(1, 3)]


@gen("DepthToSpace", "SpaceToDepth")
def _depth_space(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    need_rank(ctx, x, 4, 4)
    shp = ctx.shape(x)
    fits = [b for b in (1, 2, 3, 4) if (op == "DepthToSpace" and shp[1] % (b * b) == 0) or
            (op == "SpaceToDepth" and shp[2] % b == 0 and shp[3] % b == 0)]
    b = ctx.pick(fits[1:] or fits)
    attrs = {"blocksize": b}
    if op == "DepthToSpace" and ctx.chance(0.6):
        attrs["mode"] = ctx.pick(["DCR", "CRD"])
    return ctx.add(op, [x], **attrs)


@start("Resize")
def _resize_start(ctx):
    return [ctx.int(1, 2), ctx.int(1, 4), ctx.pick([1, 2, 3, 4]), ctx.pick([1, 2, 3, 5])]


@gen("Resize")
def _resize(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    shp = ctx.shape(x)
    r = len(shp)
    if r == 0:
        raise Reject("rank 0")
    mode = ctx.pick(["nearest", "nearest", "linear", "cubic"])
    ctm = ctx.pick(["half_pixel", "asymmetric", "align_corners", "pytorch_half_pixel", None])
    scales_v = [1.0] * r
    if not ctx.chance(0.12):  # else a resize by 1, as a network's resolution setting may leave it
        for a in range(max(r - 2, 0), r):
            scales_v[a] = ctx.pick([2.0, 2.0, 4.0, 1.0, 0.5, 3.0, 1.5])
    attrs = {"mode": mode, "coordinate_transformation_mode": ctm}
    if mode == "nearest":
        attrs["nearest_mode"] = ctx.pick([None, "round_prefer_floor", "floor", "ceil", "round_prefer_ceil"])
    if mode == "cubic" and ctx.chance(0.5):
        attrs["cubic_coeff_a"] = ctx.pick([-0.75, -0.5])
    empty_roi = "" if ctx.opset >= 13 and ctx.chance(0.7) else ctx.const(np.array([], np.float32), "roi")
    if ctx.chance(0.65):
        inputs = [x, empty_roi, ctx.const(np.array(scales_v, np.float32), "scales")]
    else:
        sizes = [max(1, int(round(d * s))) for d, s in zip(shp, scales_v)]
        empty_scales = "" if ctx.opset >= 13 and ctx.chance(0.7) else ctx.const(np.array([], np.float32), "scales")
        inputs = [x, empty_roi, empty_scales, ctx.const(np.array(sizes, np.int64), "sizes")]
    return ctx.add("Resize", inputs, **attrs)


@gen("ReverseSequence")
def _reverse_sequence(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    need_rank(ctx, x, 2)
    ba = ctx.pick([0, 1])
    ta = 1 - ba
    shp = ctx.shape(x)
    lens = ctx.rng.integers(1, shp[ta] + 1, size=[shp[ba]]).astype(np.int64)
    return ctx.add(op, [x, ctx.const(lens, "seq_lens")], batch_axis=ba, time_axis=ta)


@gen("TopK")
def _topk(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    r = ctx.rank(x)
    if r == 0:
        raise Reject("rank 0")
    axis = axis_in(ctx, r)
    d = ctx.shape(x)[axis % r]
    k = ctx.const(np.array([ctx.int(1, d)], np.int64), "k")
    return ctx.add("TopK", [x, k], n_out=2, axis=axis if ctx.chance(0.8) else None,
                   largest=ctx.pick([None, 0, 1]), sorted=ctx.pick([None, 1, 1, 0]))


@gen("NonZero")
def _nonzero(ctx, ins, op):
    need_type(ctx, op, ins[0])
    return ctx.add("NonZero", [ins[0]])


LETTERS = "abcdefgh"


@gen("Einsum")
def _einsum(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    r = ctx.rank(x)
    if r == 0:
        raise Reject("rank 0")
    sx = LETTERS[:r]
    kind = ctx.rng.random()
    if kind < 0.35:
        # one input: a permutation, with some axes summed
        keep = [c for c in sx if ctx.chance(0.75)] or [sx[0]]
        out = "".join(ctx.rng.permutation(keep).tolist())
        return ctx.add("Einsum", [x], equation=f"{sx}->{out}")
    # two inputs: a product over x's last axis and one more of the other's
    shp = ctx.shape(x)
    contract = sx[-1]
    other_letters = sx[:-1][-ctx.int(0, r - 1):] if r > 1 and ctx.chance(0.5) else ""
    new = "z"
    so = other_letters + contract + new
    oshape = [shp[sx.index(c)] for c in other_letters] + [shp[-1], ctx.int(1, 4)]
    y = ctx.tensor(ctx.values_for(oshape, ctx.dtype(x), "weight"), "w", const_p=0.7)
    out = sx[:-1] + new
    if ctx.chance(0.3):
        out = "".join(ctx.rng.permutation(list(out)).tolist())
    return ctx.add("Einsum", [x, y] if ctx.chance(0.7) else [y, x],
                   equation=f"{sx},{so}->{out}" if True else "")


@gen("MatMul")
def _matmul(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    shp = ctx.shape(x)
    r = len(shp)
    if r == 0:
        raise Reject("rank 0")
    n = ctx.int(1, 6)
    if len(ins) > 1 and ctx.chance(0.3):
        return ctx.add("MatMul", [ins[0], ins[1]])
    kind = ctx.rng.random()
    if kind < 0.55 or r == 1:
        wshape = [shp[-1], n] if ctx.chance(0.9) else [shp[-1]]
        if r > 2 and ctx.chance(0.2):
            wshape = [1] * ctx.int(1, r - 2) + wshape
        w = ctx.tensor(ctx.values_for(wshape, ctx.dtype(x), "weight"), "w", const_p=0.75)
        return ctx.add("MatMul", [x, w])
    if kind < 0.8:
        wshape = shp[:-2] + [shp[-1], n]
        if ctx.chance(0.3):
            wshape = [1 if ctx.chance(0.5) else d for d in shp[:-2]] + [shp[-1], n]
        w = ctx.tensor(ctx.values_for(wshape, ctx.dtype(x), "weight"), "w", const_p=0.4)
        return ctx.add("MatMul", [x, w])
    # x as the right operand
    wshape = ([ctx.int(1, 4), shp[-2]] if r >= 2 else [shp[0]]) if ctx.chance(0.5) else shp[:-2] + [ctx.int(1, 4), shp[-2]]
    w = ctx.tensor(ctx.values_for(wshape, ctx.dtype(x), "weight"), "w", const_p=0.6)
    return ctx.add("MatMul", [w, x])


@start("Gemm")
def _gemm_start(ctx):
    return [ctx.int(1, 5), ctx.int(1, 8)]


@gen("Gemm")
def _gemm(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    need_rank(ctx, x, 2, 2)
    m, k = ctx.shape(x)
    attrs = {}
    if ctx.chance(0.2):
        attrs["transA"] = 1
        m, k = k, m
    n = ctx.int(1, 6)
    trans_b = ctx.chance(0.5)
    if trans_b:
        attrs["transB"] = 1
    b = ctx.tensor(ctx.values_for([n, k] if trans_b else [k, n], ctx.dtype(x), "weight"), "b", const_p=0.85)
    inputs = [x, b]
    if ctx.chance(0.7):
        cshape = ctx.pick([[n], [1, n], [m, n], [], [1], [m, 1]])
        inputs.append(ctx.tensor(ctx.values_for(cshape, ctx.dtype(x), "weight"), "bias", const_p=0.85))
    if ctx.chance(0.3):
        attrs["alpha"] = ctx.pick([0.5, 2.0, 1.0, -1.0])
    if ctx.chance(0.3):
        attrs["beta"] = ctx.pick([0.5, 2.0, 0.0, 1.0])
    return ctx.add("Gemm", inputs, **attrs)


def _spatial_start(ctx, lo=3, hi=5):
    r = ctx.pick([4, 4, 4, 3, 5][: 5 if hi >= 5 else 4]) if lo <= 4 <= hi else ctx.int(lo, hi)
    spatial = [ctx.int(1, 7) for _ in range(r - 2)]
    if r == 5:
        spatial = [ctx.int(1, 4) for _ in range(3)]
    return [ctx.int(1, 2), ctx.pick([1, 2, 3, 4, 6, 8])] + spatial


START.update({op: _spatial_start for op in ("Conv", "ConvTranspose", "MaxPool", "AveragePool", "GlobalAveragePool",
                                            "GlobalMaxPool", "BatchNormalization", "InstanceNormalization", "LpPool")})


def _conv_geometry(ctx, spatial, in_sizes, transposed=False):
    k = [ctx.pick([1, 1, 2, 3, 3]) for _ in range(spatial)]
    if ctx.chance(0.35):
        k = [1] * spatial
    attrs = {}
    if ctx.chance(0.85):  # exporters write it; a graph without it takes the weight's
        attrs["kernel_shape"] = k
    if ctx.chance(0.4):
        attrs["strides"] = [ctx.pick([1, 1, 2, 3]) for _ in range(spatial)]
    if ctx.chance(0.25):
        attrs["dilations"] = [ctx.pick([1, 1, 2]) for _ in range(spatial)]
    if ctx.chance(0.2):
        attrs["auto_pad"] = ctx.pick(["SAME_UPPER", "SAME_LOWER", "VALID", "NOTSET"])
    elif ctx.chance(0.5):
        attrs["pads"] = [ctx.pick([0, 0, 1, 2]) for _ in range(2 * spatial)]
    return k, attrs


@gen("Conv", "ConvTranspose")
def _conv(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    need_rank(ctx, x, 3, 5)
    shp = ctx.shape(x)
    c = shp[1]
    spatial = len(shp) - 2
    k, attrs = _conv_geometry(ctx, spatial, shp[2:], op == "ConvTranspose")
    groups = [g for g in (1, 2, 3, 4, c) if c % g == 0]
    g = ctx.pick(groups) if ctx.chance(0.35) else 1
    m = ctx.pick([1, 2, 3, 4, 8]) * (g if op == "Conv" else 1)
    if g > 1 or ctx.chance(0.3):
        attrs["group"] = g
    if op == "Conv":
        wshape = [m, c // g] + k
        nbias = m
    else:
        wshape = [c, m // max(g, 1) if m % g == 0 else m] + k
        nbias = wshape[1] * g
        if ctx.chance(0.2):
            strides = attrs.get("strides", [1] * spatial)
            attrs["output_padding"] = [ctx.int(0, max(s - 1, 0)) for s in strides]
    w = ctx.tensor(ctx.values_for(wshape, ctx.dtype(x), "weight") * 0.5, "w", const_p=0.9)
    inputs = [x, w]
    if ctx.chance(0.6):
        inputs.append(ctx.tensor(ctx.values_for([nbias], ctx.dtype(x), "weight"), "bias", const_p=0.9))
    return ctx.add(op, inputs, **attrs)


@gen("MaxPool", "AveragePool", "LpPool")
def _pool(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    need_rank(ctx, x, 3, 5)
    shp = ctx.shape(x)
    spatial = len(shp) - 2
    k = [ctx.pick([1, 2, 2, 3]) for _ in range(spatial)]
    attrs = {"kernel_shape": k}
    if ctx.chance(0.2):
        # A pool that keeps the map's size, as inception blocks write it: stride 1, padded by
        # half the window.
        k = [1] * spatial if ctx.chance(0.5) else [ctx.pick([1, 3, 3, 5]) for _ in range(spatial)]
        attrs["kernel_shape"] = k
        if ctx.chance(0.6):
            attrs["strides"] = [1] * spatial
        if ctx.chance(0.25):
            attrs["auto_pad"] = "SAME_UPPER"
        else:
            attrs["pads"] = [kk // 2 for kk in k + k]
    else:
        if ctx.chance(0.5):
            attrs["strides"] = [ctx.pick([1, 2, 2, 3]) for _ in range(spatial)]
        if ctx.chance(0.2):
            attrs["auto_pad"] = ctx.pick(["SAME_UPPER", "SAME_LOWER", "VALID"])
        elif ctx.chance(0.4):
            attrs["pads"] = [ctx.int(0, kk - 1) if kk > 1 else 0 for kk in k + k]
    if op != "LpPool" and ctx.chance(0.25):
        attrs["ceil_mode"] = 1
    if op == "AveragePool" and ctx.chance(0.3):
        attrs["count_include_pad"] = 1
    if has_attr(op, ctx.opset, "dilations") and ctx.chance(0.15):
        attrs["dilations"] = [ctx.pick([1, 2]) for _ in range(spatial)]
    if op == "LpPool" and ctx.chance(0.5):
        attrs["p"] = ctx.pick([1, 2, 3])
    n_out = 2 if op == "MaxPool" and ctx.chance(0.1) else 1
    return ctx.add(op, [x], n_out=n_out, **attrs)


@gen("GlobalAveragePool", "GlobalMaxPool", "GlobalLpPool")
def _global_pool(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    need_rank(ctx, x, 3, 5)
    return ctx.add(op, [x])


@gen("BatchNormalization", "InstanceNormalization")
def _norm(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    need_rank(ctx, x, 2 if op == "BatchNormalization" else 3)
    c = ctx.shape(x)[1]
    el = ctx.dtype(x)
    scale = ctx.tensor(ctx.values_for([c], el, "weight"), "scale", const_p=0.95)
    bias = ctx.tensor(ctx.values_for([c], el, "weight"), "bias", const_p=0.95)
    attrs = {"epsilon": float_attr(ctx, "epsilon")} if ctx.chance(0.5) else {}
    if op == "InstanceNormalization":
        return ctx.add(op, [x, scale, bias], **attrs)
    mean = ctx.const(ctx.values_for([c], el, "weight"), "mean")
    var = ctx.const(np.abs(ctx.values_for([c], el, "positive")) + np.array(0.05, np_type(el)), "var")
    if ctx.chance(0.3):
        attrs["momentum"] = float_attr(ctx, "momentum")
    return ctx.add(op, [x, scale, bias, mean, var], **attrs)


@start("LSTM", "GRU", "RNN")
def _rnn_start(ctx):
    return [ctx.int(1, 4), ctx.int(1, 3), ctx.int(1, 5)]


@gen("LSTM", "GRU", "RNN")
def _rnn(ctx, ins, op):
    x = ins[0]
    need_type(ctx, op, x)
    need_rank(ctx, x, 3, 3)
    gates = {"LSTM": 4, "GRU": 3, "RNN": 1}[op]
    hidden = ctx.int(1, 5)
    direction = ctx.pick(["forward", "forward", "reverse", "bidirectional"])
    dirs = 2 if direction == "bidirectional" else 1
    layout = 1 if has_attr(op, ctx.opset, "layout") and ctx.chance(0.2) else 0
    shp = ctx.shape(x)
    seq, batch, inp = (shp[1], shp[0], shp[2]) if layout else shp
    el = ctx.dtype(x)
    w = ctx.const(ctx.values_for([dirs, gates * hidden, inp], el, "weight") * 0.5, "W")
    r = ctx.const(ctx.values_for([dirs, gates * hidden, hidden], el, "weight") * 0.5, "R")
    inputs = [x, w, r]
    attrs = {"hidden_size": hidden, "direction": direction if direction != "forward" or ctx.chance(0.5) else None}
    if layout:
        attrs["layout"] = 1
    if ctx.chance(0.7):
        inputs.append(ctx.const(ctx.values_for([dirs, 2 * gates * hidden], el, "weight") * 0.5, "B"))
    if op == "GRU" and ctx.chance(0.4):
        attrs["linear_before_reset"] = 1
    if ctx.chance(0.3):
        while len(inputs) < 4:
            inputs.append("")
        inputs.append(ctx.const(ctx.rng.integers(1, seq + 1, size=[batch]).astype(np.int32), "seq_lens"))
    if ctx.chance(0.3):
        while len(inputs) < 5:
            inputs.append("")
        hshape = [batch, dirs, hidden] if layout else [dirs, batch, hidden]
        inputs.append(ctx.tensor(ctx.values_for(hshape, el), "h0", const_p=0.6))
        if op == "LSTM" and ctx.chance(0.5):
            inputs.append(ctx.tensor(ctx.values_for(hshape, el), "c0", const_p=0.6))
    if ctx.chance(0.1):
        attrs["clip"] = ctx.pick([1.0, 3.0])
    n_out = ctx.pick([1, 2, 3] if op == "LSTM" else [1, 2])
    return ctx.add(op, inputs, n_out=n_out, **attrs)


# ---- the toolkit's own operators: what the rules make and what their computes take

EX_FLOAT_ONLY = {"exGelu", "exLaneNorm", "exLSTM", "exGRU"}


def _ex_elem(ctx, x, op):
    if ctx.dtype(x) not in FLOATS:
        raise Reject(f"{op} on {ctx.dtype(x)}")


@gen("exSoftmax13", "exLogSoftmax13")
def _ex_softmax(ctx, ins, op):
    x = ins[0]
    _ex_elem(ctx, x, op)
    r = ctx.rank(x)
    if r == 0:
        raise Reject("rank 0")
    attrs = {"axis": _softmax_axis(ctx, r)} if op == "exLogSoftmax13" or ctx.chance(0.8) else {}
    return ctx.add(op, [x], **attrs)


@gen("exDataConvert")
def _ex_convert(ctx, ins, op):
    x = ins[0]
    _ex_elem(ctx, x, op)
    # The quantiser's converters name the types on both sides; one reading another's output
    # takes the type that one names (the compute itself keeps the data's type).
    to = ctx.pick(["float32", "float16", "float32", "int8", "int16", "uint8"])
    outs = ctx.add(op, [x], i_dtype=ctx.named_type.get(x, ctx.dtype(x)), o_dtype=to)
    ctx.named_type[outs[0]] = to
    return outs


@gen("exGelu", "exSoftGate", "exHardSelfGate", "exSelfGate")
def _ex_unary(ctx, ins, op):
    x = ins[0]
    _ex_elem(ctx, x, op)
    attrs = {}
    if op == "exSelfGate":
        for name, values in (("beta", [1.0, 2.0, 1.702, -1.5]), ("gamma", [0.0, 0.5])):
            if ctx.chance(0.7):
                attrs[name] = ctx.pick(values)
    return ctx.add(op, [x], **attrs)


@gen("exGate")
def _ex_gate(ctx, ins, op):
    x = ins[0]
    _ex_elem(ctx, x, op)
    r = ctx.rank(x)
    even = [a for a in range(r) if ctx.shape(x)[a] % 2 == 0]
    if not even:
        raise Reject("no even axis")
    a = ctx.pick(even)
    # A gated linear unit halves the channels of a feature map, or the last axis of a sequence.
    if 1 in even and r >= 3 and ctx.chance(0.4):
        a = 1
    elif r - 1 in even and ctx.chance(0.3):
        a = r - 1
    attrs = {"axis": a - r if ctx.chance(0.3) else a} if a != 0 or ctx.chance(0.5) else {}
    return ctx.add(op, [x], **attrs)


@gen("exStandardize")
def _ex_standardize(ctx, ins, op):
    x = ins[0]
    _ex_elem(ctx, x, op)
    shp = ctx.shape(x)
    r = len(shp)
    if r < 2:
        raise Reject("rank")
    kind = ctx.rng.random()
    if r == 4 and kind < 0.6:
        # The axes normalisations are written over: the channels (pixel norm), the whole of
        # each sample (layer norm of a feature map), each map (instance norm), the last axis.
        axes = ctx.pick([[1], [1], [1, 2, 3], [1, 2, 3], [2, 3], [3], [-1]])
    elif kind < 0.3:
        axes = ctx.pick([[r - 1], [-1]])
    else:
        axes = axes_subset(ctx, r)
    reduced = {a % r for a in axes}
    wshape = [shp[a] if a in reduced else 1 for a in range(r)][1:]
    attrs = {"mode": ctx.pick(["layer", "rms", "mean_var", "pixel", "l1", "l2"]), "axes": axes}
    if ctx.chance(0.5):
        attrs["eps"] = ctx.pick([1e-5, 1e-3])
    inputs = [x] + [ctx.const(ctx.values_for(wshape, ctx.dtype(x)), n) for n in ["w", "b"][:ctx.int(0, 2)]]
    return ctx.add(op, inputs, **attrs)


@gen("exZScoreNormalization", "exLaneNorm", "exQuadNorm")
def _ex_norm(ctx, ins, op):
    x = ins[0]
    _ex_elem(ctx, x, op)
    shp = ctx.shape(x)
    r = len(shp)
    if r == 0:
        raise Reject("rank 0")
    el = ctx.dtype(x)
    if op == "exQuadNorm":
        attrs = {"eps": ctx.pick([1e-5, 1e-6])} if ctx.chance(0.5) else {}
        return ctx.add(op, [x, ctx.const(ctx.values_for(shp[-1:], el), "w")], **attrs)
    affine = ctx.chance(0.5)
    if op == "exLaneNorm":
        k = ctx.int(1, r)
        norm = shp[-k:]
        attrs = {"normalized_shape": norm, "eps": ctx.pick([1e-5, 1e-3])}
        if not affine or ctx.chance(0.5):
            attrs["elementwise_affine"] = int(affine)
        wshape = norm
    else:
        attrs = {"axes": axes_subset(ctx, r), "elementwise_affine": int(affine)}
        if ctx.chance(0.5):
            attrs["eps"] = ctx.pick([1e-5, 1e-3])
        wshape = shp[-1:]
    inputs = [x]
    if affine:
        inputs += [ctx.const(ctx.values_for(wshape, el), "w"), ctx.const(ctx.values_for(wshape, el), "b")]
    return ctx.add(op, inputs, **attrs)


@gen("exMaskedExpNorm")
def _ex_masked(ctx, ins, op):
    x = ins[0]
    _ex_elem(ctx, x, op)
    shp = ctx.shape(x)
    r = len(shp)
    if r < 2:
        raise Reject("rank")
    mshape = [d if ctx.chance(0.5) else 1 for d in shp]
    mask = (ctx.rng.random(mshape) < 0.4).astype(ctx.pick([np.float32, np_type(ctx.dtype(x))]))
    m = ctx.tensor(mask, "mask", const_p=0.5)
    return ctx.add(op, [x, m], mask_value=ctx.pick([1, 1.0, 0]), axis=axis_in(ctx, r))


@start("exDotProduct")
def _dot_start(ctx):
    return [ctx.int(1, 3), ctx.int(1, 6), 1, ctx.int(1, 6)]


@gen("exDotProduct")
def _ex_dot(ctx, ins, op):
    x = ins[0]
    _ex_elem(ctx, x, op)
    shp = ctx.shape(x)
    if len(shp) != 4 or shp[2] != 1:
        raise Reject("exDotProduct takes [B, K, 1, N]")
    b, k, _, n = shp
    m = ctx.int(1, 6)
    bb = ctx.pick([b, b, 1])
    other = ctx.tensor(ctx.values_for([bb, k, 1, m], ctx.dtype(x)), "b", const_p=0.6)
    inputs = [x, other] if ctx.chance(0.7) else [other, x]
    attrs = {}
    if ctx.chance(0.4):
        na = inputs[0] == x and n or m
        cshape = ctx.pick([[1, na, 1, 1], [na, 1, 1], [], [1]])
        inputs.append(ctx.const(ctx.values_for(cshape, ctx.dtype(x)), "c"))
        if ctx.chance(0.8):
            attrs["c_type"] = ctx.pick(["add", "mul"])
    return ctx.add(op, inputs, **attrs)


def start_shape(ctx, op):
    """The data shape a chain starting at `op` begins with."""
    if op in START:
        return START[op](ctx)
    lo = 1 if op in ("Softmax", "LogSoftmax", "Concat", "Split", "Slice", "Gather", "TopK", "CumSum", "MatMul",
                     "GatherElements", "ScatterND", "Pad", "Einsum", "LpNormalization", "ArgMax", "ArgMin") else 0
    return ctx.dims(ctx.rank_draw(lo, 6))


def generate(ctx, op, ins):
    """One node of `op` reading `ins` (the previous node's outputs); its output names."""
    fn = GEN.get(op)
    if fn is None:
        raise Reject(f"no generator for {op}")
    return fn(ctx, ins, op)
