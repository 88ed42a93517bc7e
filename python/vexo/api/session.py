"""The package's reference inference: one ONNX model of a model graph run on given arrays.

Standard operators run in onnxruntime, extended operators through `extend_infer`. A model
with extended nodes is cut into maximal stretches of standard nodes, each run as one engine
session, with the extended nodes computed between them; a model of standard nodes only is
one stretch, so it runs as one engine session.

The constants reach the engine as initializers, so that it can fold them and pre-pack
weights as it does for any model. The engine lets a run replace only what the model
declares as an input, so a stretch has one engine per set of constants a run replaces:
those constants become its inputs, the others stay initializers.

A model given in its serialized form (as the bridge hands layer models) is parsed into the
session's own copy. When those bytes hold the very constant values the session computes
with and the model is of standard nodes only, the engine takes the bytes as they stand for
feeds that fit the declared shapes: the model is neither rebuilt nor serialized again.

onnxruntime and the operator registry are imported when first needed: modules that import
this one at load must not fail for want of them.
"""
import copy
import os
import threading
import time

import numpy as np

__all__ = ["Session"]

_BF16 = 16  # TensorProto.BFLOAT16

# The engine's spelling of element types in its input and output descriptors.
_ENGINE_TYPE = {
    1: "tensor(float)", 2: "tensor(uint8)", 3: "tensor(int8)", 4: "tensor(uint16)", 5: "tensor(int16)",
    6: "tensor(int32)", 7: "tensor(int64)", 8: "tensor(string)", 9: "tensor(bool)", 10: "tensor(float16)",
    11: "tensor(double)", 12: "tensor(uint32)", 13: "tensor(uint64)", 16: "tensor(bfloat16)",
}


class _Desc:
    """One input or output as the engine describes it."""
    __slots__ = ("name", "shape", "type")

    def __init__(self, name, shape, type_):
        self.name, self.shape, self.type = name, shape, type_

    def __repr__(self):
        return f"NodeArg(name={self.name!r}, type={self.type!r}, shape={self.shape!r})"


def _describe(vi):
    """The engine's descriptor of an input or output (its declared dimensions: sizes, names,
    None where unknown; its type), the NumPy element type it declares (None for none) and
    whether it is a tensor of a declared element type."""
    # Layer sessions describe the same values again and again (a layer's output is the next
    # layer's input, and a layer is opened at several precisions); reading a message field by
    # field costs about ten times its serialization, so the readings are kept by the bytes.
    key = vi.SerializeToString()
    known = _DESCRIBED.get(key)
    if known is None:
        known = _read_description(vi)
        if len(_DESCRIBED) >= _DESCRIBED_MAX:
            _DESCRIBED.clear()
        _DESCRIBED[key] = known
    (name, shape, type_), dtype, typed = known
    # A fresh descriptor each time: callers own what `get_inputs` hands them.
    return _Desc(name, list(shape), type_), dtype, typed


# Descriptions by the serialized value info, bounded (a long run meets many models).
_DESCRIBED = {}
_DESCRIBED_MAX = 4096


def _read_description(vi):
    kind = vi.type.WhichOneof("value")
    if kind != "tensor_type":
        return (vi.name, (), "seq" if kind == "sequence_type" else None), None, False
    tt = vi.type.tensor_type
    shape = []
    if tt.HasField("shape"):
        for d in tt.shape.dim:
            which = d.WhichOneof("value")
            shape.append(d.dim_value if which == "dim_value" else d.dim_param if which == "dim_param" else None)
    elem = tt.elem_type
    return (vi.name, tuple(shape), _ENGINE_TYPE.get(elem, "tensor(undefined)")), _elem_dtype(elem), bool(elem)


def _elem_dtype(elem):
    if not elem:
        return None
    dtype = _PROTO_NP.get(elem)
    if dtype is not None:
        return dtype
    from onnx import helper
    try:
        return np.dtype(helper.tensor_dtype_to_np_dtype(elem))
    except (KeyError, TypeError, ValueError):
        return None


def _np_elem(dtype):
    from onnx import helper
    try:
        return helper.np_dtype_to_tensor_dtype(dtype)
    except (KeyError, TypeError, ValueError):
        return None


def _symbolic_vi(name, value=None, template=None, tag=""):
    """A value info whose every dimension is symbolic, so one engine session serves feeds
    of any shape."""
    from onnx import TensorProto, helper
    if template is not None and not template.type.HasField("tensor_type"):
        vi = copy.deepcopy(template)
        vi.name = name
        return vi
    if value is not None:
        elem = helper.np_dtype_to_tensor_dtype(np.asarray(value).dtype)
        rank = np.ndim(value)
    elif template is not None:
        elem = template.type.tensor_type.elem_type or TensorProto.UNDEFINED
        rank = len(template.type.tensor_type.shape.dim) if template.type.tensor_type.HasField("shape") else None
    else:
        elem, rank = TensorProto.UNDEFINED, None
    shape = None if rank is None else [f"{tag}{name}_d{k}" for k in range(rank)]
    if rank == 1 and template is not None and elem in (TensorProto.INT64, TensorProto.INT32):
        # A shape operand (a Resize's sizes) keeps the length it is declared with: the
        # engine's inference reads an open length as none and refuses the node.
        dims = template.type.tensor_type.shape.dim if template.type.tensor_type.HasField("shape") else []
        if len(dims) == 1 and dims[0].WhichOneof("value") == "dim_value":
            shape = [dims[0].dim_value]
    return helper.make_tensor_value_info(name, elem, shape)


def _outer_reads(node):
    """The names the graphs nested in `node` (Loop and Scan bodies, If branches, at any depth)
    read from the graph around it: node inputs and results handed on as they are, less what
    a graph on the way declares itself (its inputs, initializers and nodes' outputs)."""
    out, scopes = {}, []

    def walk(g):
        scopes.append({i.name for i in g.input} | {t.name for t in g.initializer} |
                      {o for n in g.node for o in n.output})
        for n in g.node:
            for name in n.input:
                if name and not any(name in s for s in scopes):
                    out.setdefault(name)
            for a in n.attribute:
                for sub in ([a.g] if a.HasField("g") else []) + list(a.graphs):
                    walk(sub)
        for o in g.output:
            if o.name and not any(o.name in s for s in scopes):
                out.setdefault(o.name)
        scopes.pop()
    for a in node.attribute:
        for sub in ([a.g] if a.HasField("g") else []) + list(a.graphs):
            walk(sub)
    return list(out)


def _node_reads(node):
    return [i for i in node.input if i], set(_outer_reads(node)) if node.attribute else set()


# Standard operators whose outputs are all required: the engine crashes the process (Split,
# Loop) or fails with a message naming no node (If) where one of them is left unnamed.
_ALL_OUTPUTS_REQUIRED = frozenset(("Split", "If", "Loop", "Scan"))


def _name_unnamed_required_outputs(model):
    """Gives every output that one of those operators leaves unnamed, at any depth, a name of
    its own that no one reads (the checker takes such a model). Whether anything was renamed."""
    graphs, stack = [], [model.graph]
    while stack:
        g = stack.pop()
        graphs.append(g)
        for n in g.node:
            for a in n.attribute:
                stack.extend(([a.g] if a.HasField("g") else []) + list(a.graphs))
    named = [n for g in graphs for n in g.node
             if n.op_type in _ALL_OUTPUTS_REQUIRED and n.domain in ("", "ai.onnx") and not all(n.output)]
    if not named:
        return False
    taken = set()
    for g in graphs:
        taken.update(v.name for v in list(g.input) + list(g.output) + list(g.value_info))
        taken.update(t.name for t in g.initializer)
        for n in g.node:
            taken.update(n.input)
            taken.update(n.output)
    for n in named:
        for k, o in enumerate(n.output):
            if o:
                continue
            name = f"{n.name or n.op_type}__unread{k}"
            while name in taken:
                name += "_"
            taken.add(name)
            n.output[k] = name
    return True


# Engines kept per stretch for sets of replaced constants, besides the one without any.
_OVERRIDE_ENGINES = 8
# Constants of this size and more are handed to the engine in place. Smaller ones go into its
# model: the engine's shape inference reads the values of shape-bearing constants (Reshape
# shapes, Resize scales), which are small, and cannot read them from outside the model.
_IN_PLACE_BYTES = 64 * 1024


# Engine options by (threads, engine_options, engine_config), for the engines over models as
# given (see `Session._session_options`); bounded, as callers may vary their settings.
_SHARED_OPTIONS = {}
_SHARED_OPTIONS_MAX = 32


# Worker threads shared by all sessions and their number, made when first needed: see
# `Session._run_feeds`.
_POOL = None
_POOL_LOCK = threading.Lock()


# What a run holds the interpreter lock for, with its hand-overs between workers, about: a
# run of k times this keeps about k workers busy, so shorter runs stay on the calling thread
# and short ones get few workers.
_LOCKED_SECONDS = 50e-6


def _pool():
    global _POOL
    with _POOL_LOCK:
        if _POOL is None:
            from concurrent.futures import ThreadPoolExecutor
            try:
                cores = len(os.sched_getaffinity(0))
            except (AttributeError, OSError):
                cores = os.cpu_count() or 1
            _POOL = ThreadPoolExecutor(max_workers=max(1, cores), thread_name_prefix="vexo-session"), max(1, cores)
        return _POOL


def _placeholder(name, elem, arr):
    """An initializer whose values the session hands to the engine from its own memory: the
    weights are neither serialized into the engine's model nor bound by the protobuf size
    limit. The location is never read."""
    from onnx import TensorProto
    t = TensorProto(name=name, data_type=elem, dims=list(arr.shape), data_location=TensorProto.EXTERNAL)
    for key, value in (("location", "session-memory"), ("offset", "0"), ("length", str(arr.nbytes))):
        entry = t.external_data.add()
        entry.key, entry.value = key, value
    return t


def _carried_array(t, arr):
    """The values `t` carries in `raw_data` as a read-only array over them where they are
    exactly `arr` (its type, its shape and its bytes in C order, whatever the array's own);
    else None."""
    dtype = _PROTO_NP.get(t.data_type)
    if dtype is None or t.data_location == 1 or arr.dtype != dtype:
        return None
    shape = tuple(t.dims)
    if arr.shape != shape:
        return None
    raw = t.raw_data
    if not raw or len(raw) != arr.nbytes or arr.tobytes() != raw:
        return None
    return np.frombuffer(raw, dtype=dtype).reshape(shape)


def _model_proto():
    """onnx's ModelProto, imported when first needed."""
    global _MODEL_PROTO
    if _MODEL_PROTO is None:
        from onnx import ModelProto
        _MODEL_PROTO = ModelProto
    return _MODEL_PROTO


_MODEL_PROTO = None


# Element types whose raw bytes NumPy reads as they stand (little-endian, as ONNX stores them).
_PROTO_NP = {1: np.dtype("<f4"), 2: np.dtype("u1"), 3: np.dtype("i1"), 4: np.dtype("<u2"), 5: np.dtype("<i2"),
             6: np.dtype("<i4"), 7: np.dtype("<i8"), 9: np.dtype("?"), 10: np.dtype("<f2"), 11: np.dtype("<f8"),
             12: np.dtype("<u4"), 13: np.dtype("<u8")}


def cpu_set_threads():
    """The number of CPUs this process may use where that is fewer than the machine has,
    else 0 (the engine's default). The engine's default pool takes every core of the machine
    and pins a worker to each, ignoring a CPU set the process was started with (`taskset`, a
    container's cpuset), so a process held to two CPUs would run fifteen workers."""
    try:
        allowed = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return 0
    return allowed if allowed < (_MACHINE_CPUS or allowed) else 0


# The machine's CPUs do not change while it runs; asking costs a read of /sys per engine.
_MACHINE_CPUS = os.cpu_count()


def _addon_kinds():
    """The extended operators' types (the registry, imported when first needed)."""
    global _ADDON_KINDS
    if _ADDON_KINDS is None:
        from vexo.base.addon_kind.addon_kind import addon_kinds
        _ADDON_KINDS = addon_kinds
    return _ADDON_KINDS


_ADDON_KINDS = None


def _binding():
    """onnxruntime's binding module, where it has the one we know; else None. Looked up
    once: layer sessions ask at every engine."""
    global _BINDING
    if _BINDING is _UNSET:
        try:
            from onnxruntime.capi import _pybind_state as binding
        except ImportError:
            binding = None
        _BINDING = binding if hasattr(binding, "InferenceSession") else None
    return _BINDING


_UNSET = object()
_BINDING = _UNSET


class _Engine:
    """One onnxruntime session on the CPU provider over model bytes; `run` takes (output
    names, feed) and returns the values.

    It is built through the engine's binding class where it has the one we know: the public
    class around it only checks and records the provider list, fixed here, and that costs
    about a third of a small layer's set-up, which callers pay once per layer session. Where
    the binding differs, the public class serves."""
    __slots__ = ("run", "binding_run", "binding_session", "model_bytes", "_keep")

    def __init__(self, data, opts, keep=None):
        self.model_bytes = data
        # Values the engine reads in place (external initializers) live as long as it does.
        self._keep = keep
        # The binding's own run, which takes (output names, feed, run options), where built
        # through the binding.
        self.binding_run = None
        # The binding's session itself, for callers that bind buffers of their own.
        self.binding_session = None
        binding = _binding()
        if binding is not None:
            try:
                sess = binding.InferenceSession(opts, data, False, False)
                init = sess.initialize_session
            except (AttributeError, TypeError):
                sess = None
            if sess is not None:
                init(["CPUExecutionProvider"], [{}], set())
                self.binding_session = sess
                run = self.binding_run = sess.run
                self.run = lambda names, feed: run(names, feed, None)
                return
        import onnxruntime as ort
        self.run = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"]).run


# A node doing less work than this (multiply-adds for the products, elements written for
# the others) gains nothing from the engine's pool of workers, which costs more to wake; and
# a pool holds a worker per CPU for as long as its engine lives: a model cut into hundreds of
# stretches (a transformer between the toolkit's own kernels, once per shape set) held tens
# of thousands of threads, past what a process or a container may start. The choice follows
# the engine's nodes alone, so that an engine computes the same bits whatever ran before it
# (the engine's reductions split by its thread count).
_POOL_WORK = 1 << 22
_PRODUCTS = {"Conv", "ConvTranspose", "ConvInteger", "QLinearConv", "MatMul", "MatMulInteger", "QLinearMatMul",
             "Gemm"}
# Work that the outputs' sizes do not tell: steps over a sequence, contractions of any form.
_UNSIZED = {"LSTM", "GRU", "RNN", "Einsum", "Attention", "MultiHeadAttention"}


def _node_work(node, shape_of):
    """About the multiply-adds (products) or the elements written (the others) of `node`, None
    where a shape it needs is not known in numbers."""
    def count(name):
        shape = shape_of(name) if name else None
        if shape is None or not all(isinstance(d, int) and d >= 0 for d in shape):
            return None
        total = 1
        for d in shape:
            total *= d
        return total, list(shape)

    # A node with a body (If, Loop, Scan) does the body's work, which its outputs do not tell.
    if node.op_type in _UNSIZED or any(a.type in (5, 10) for a in node.attribute):  # GRAPH, GRAPHS
        return None
    outs = [count(o) for o in node.output if o]
    if not outs or any(o is None for o in outs):
        return None
    written = sum(n for n, _ in outs)
    if node.op_type not in _PRODUCTS:
        return written
    if len(node.input) < 2:
        return None
    if node.op_type in ("Conv", "ConvTranspose", "ConvInteger", "QLinearConv"):
        weight = count(node.input[3 if node.op_type == "QLinearConv" else 1])
        if weight is None or len(weight[1]) < 2 or not weight[1][0]:
            return None
        # Per output value, about a filter's taps: the weight's values over its output channels.
        per = weight[0] // max(weight[1][1] if node.op_type == "ConvTranspose" else weight[1][0], 1)
        return written * max(per, 1)
    a = count(node.input[0])
    if a is None or not a[1]:
        return None
    trans_a = any(at.name == "transA" and at.i for at in node.attribute)
    k = a[1][0] if node.op_type == "Gemm" and trans_a and len(a[1]) == 2 else a[1][-1]
    return written * max(k, 1)


def _pool_wanted(nodes, shape_of, engine_options):
    """Whether an engine over `nodes` gets the pool of workers its options give it: where a
    node has work enough to share, or a shape that decides it is not known in numbers. A
    caller's own thread count stands."""
    if "intra_op_num_threads" in engine_options:
        return True
    for n in nodes:
        work = _node_work(n, shape_of)
        if work is None or work >= _POOL_WORK:
            return True
    return False


def _engine_options(ort, engine_options, engine_config, shared=False):
    """The engine's options under a session's `engine_options` and `engine_config` (see
    `Session._session_options`)."""
    if shared:
        try:
            key = (cpu_set_threads(), tuple(engine_options.items()), tuple(engine_config.items()))
            opts = _SHARED_OPTIONS.get(key)
        except TypeError:  # a setting that is not hashable: made afresh
            key = opts = None
        if opts is None:
            opts = _engine_options(ort, engine_options, engine_config)
            if key is not None:
                if len(_SHARED_OPTIONS) >= _SHARED_OPTIONS_MAX:
                    _SHARED_OPTIONS.clear()
                _SHARED_OPTIONS[key] = opts
        return opts
    opts = ort.SessionOptions()
    opts.log_severity_level = 3
    threads = cpu_set_threads()
    if threads:
        opts.intra_op_num_threads = threads
    for key, value in engine_options.items():
        setattr(opts, key, value)
    for key, value in engine_config.items():
        opts.add_session_config_entry(key, value)
    return opts


class _Stretch:
    """Consecutive standard nodes run as one engine session."""

    def __init__(self, nodes):
        self.nodes = nodes
        self.reads = []       # values from outside the stretch: graph inputs, earlier results
        self.consts = []      # constants the nodes (and their sub-graphs) read
        self.const_set = frozenset()
        self.base_key = frozenset()  # constants without data: always fed
        self.outputs = []
        self.engines = {}     # frozenset of replaced constants -> engine session


def _native_order(feed):
    """`feed`, with arrays of the other byte order (a file written on another machine) as
    native copies: the engine reads an array's bytes as native, and the model's element types
    name no byte order. The caller's dict and arrays are left as they are."""
    if not any(isinstance(v, np.ndarray) and not v.dtype.isnative for v in feed.values()):
        return feed
    return {k: v.astype(v.dtype.newbyteorder("=")) if isinstance(v, np.ndarray) and not v.dtype.isnative else v
            for k, v in feed.items()}


class Session:
    # The bridge hands subclasses the model's bytes; stand-ins without this get a ModelProto.
    _takes_serialized = True

    def __init__(self, ir, model=None, forbit_release=False):
        self.ir = ir
        model = ir.model if model is None else model
        if isinstance(model, (bytes, bytearray, memoryview)):
            # Parsed here, so the copy is private already; the bytes may go to the engine.
            self._data = bytes(model)
            self.model = _model_proto().FromString(self._data)
        else:
            self._data = None
            # A private copy: callers change or drop their model right after construction.
            self.model = copy.deepcopy(model)
        if _name_unnamed_required_outputs(self.model) and self._data is not None:
            self._data = self.model.SerializeToString()
        # `forbit_release` is accepted and has no effect: sessions are run many times.
        self.forbit_release = bool(forbit_release)
        g = self.model.graph
        # Constant values as they are now; later edits of the graph do not reach the session.
        # C order, because the engine reads them in place.
        self._consts = {}
        self._const_elem = {}
        # Whether the bytes carry every constant as the session computes with it.
        carried = self._data is not None
        # A model of the graph (a layer, an evaluation model) computes with what the graph
        # holds now for a constant of its name, type and dims: callers fake-quantise the
        # graph's weights after the model was made. Stand-ins for a graph offer get_array.
        record_array = getattr(ir, "_record_array", None) or ir.get_array
        for t in g.initializer:
            arr = record_array(t)
            own = _carried_array(t, arr) if carried and arr is not None else None
            if own is not None:
                arr = own  # a view of the session's own bytes: nobody else writes it
            else:
                carried = False
                arr = None if arr is None else np.array(arr, copy=True, order="C")
            self._consts[t.name] = arr
            self._const_elem[t.name] = t.data_type
        ins = [_describe(i) for i in g.input if i.name not in self._consts]
        # Constants the graph lists as inputs too (see `_whole_engine`).
        self._consts_listed = len(ins) != len(g.input)
        outs = [_describe(o) for o in g.output]
        self._inputs = [d for d, _, _ in ins]
        self._outputs = [d for d, _, _ in outs]
        self._out_dtypes = [dt for _, dt, _ in outs]
        # What the engine needs of the inputs and outputs to take the model as given.
        self._io_typed = bool(outs) and self.model.ir_version >= 4 and all(typed for _, _, typed in ins + outs)
        self._plan = None
        self._direct = None
        # The bfloat16 values the stretches hand on as float32 (see `_bf16_widened`).
        self._bf16_made = set()
        # The engine over the bytes as given: None while undecided, False where it cannot
        # serve (see `_whole_fits`).
        self._whole = None if carried else False
        self._whole_shapes = None
        # The binding's session behind `_whole`, where it was built through the binding.
        self._whole_session = None
        # SessionOptions attributes for the engines, set by callers that run each session
        # once on small inputs (constant folding): one thread and no graph rewrites there
        # cost less than the engine's set-up for them.
        self.engine_options = {}
        # Session configuration entries for the engines (add_session_config_entry), for
        # settings that change how the engine waits, not what it computes.
        self.engine_config = {}

    # ---- descriptors
    # Copies, list and descriptors: a caller that edits what it was handed must not change
    # what the session feeds and reads.
    def get_inputs(self):
        return [_Desc(d.name, list(d.shape), d.type) for d in self._inputs]

    def get_outputs(self):
        return [_Desc(d.name, list(d.shape), d.type) for d in self._outputs]

    def get_node0_name(self):
        return self.model.graph.node[0].name

    # ---- planning
    @property
    def _vi(self):
        # Only a rebuilt model needs the declared types; a model that goes to the engine as
        # given never makes this table.
        vi = self.__dict__.get("_vi_table")
        if vi is None:
            g = self.model.graph
            vi = self._vi_table = {v.name: v for v in list(g.value_info) + list(g.input) + list(g.output)}
        return vi

    def _make_plan(self):
        addon_kinds = _addon_kinds()
        g = self.model.graph
        # The rebuilt road hands constants to extended computes and engines as before: arrays
        # of their own, not views of the bytes.
        for name, arr in self._consts.items():
            if arr is not None and not arr.flags.writeable:
                self._consts[name] = np.array(arr, copy=True, order="C")
        plan, run = [], []
        for node in g.node:
            if node.op_type in addon_kinds:
                if run:
                    plan.append(_Stretch(run))
                    run = []
                plan.append(node)
            else:
                if node.op_type == "Reshape_":
                    node = copy.deepcopy(node)
                    node.op_type = "Reshape"
                run.append(node)
        if run:
            plan.append(_Stretch(run))
        # What each step must hand on: names read later, and the graph's outputs.
        needed_after = [set() for _ in plan]
        later = {o.name for o in g.output}
        for k in range(len(plan) - 1, -1, -1):
            needed_after[k] = set(later)
            step_nodes = plan[k].nodes if isinstance(plan[k], _Stretch) else [plan[k]]
            for n in step_nodes:
                reads, captured = _node_reads(n)
                later.update(reads)
                later.update(captured)
        available = {i.name for i in g.input} | set(self._consts)
        for k, step in enumerate(plan):
            nodes = step.nodes if isinstance(step, _Stretch) else [step]
            produced = []
            for n in nodes:
                produced.extend(o for o in n.output if o)
            if isinstance(step, _Stretch):
                seen, made = set(), set()
                for n in nodes:
                    reads, captured = _node_reads(n)
                    for name in reads + sorted(captured):
                        if name not in made and name not in seen and name in available:
                            seen.add(name)
                            (step.consts if name in self._consts else step.reads).append(name)
                    made.update(o for o in n.output if o)
                step.const_set = frozenset(step.consts)
                step.base_key = frozenset(n for n in step.consts if self._consts[n] is None)
                step.outputs = [o for o in dict.fromkeys(produced) if o in needed_after[k]]
            available.update(produced)
        # One stretch that makes every graph output and reads no constant without data: a run
        # that replaces no constant is one engine call, with no work of ours around it.
        self._direct = None
        outs = {d.name for d in self._outputs}
        if (len(plan) == 1 and isinstance(plan[0], _Stretch) and not plan[0].base_key and outs
                and set(plan[0].outputs) == outs and not outs & (set(self._consts) | {i.name for i in g.input})):
            self._direct = plan[0]
        self._plan = plan

    def _engine(self, stretch, replaced, values):
        """The engine session of `stretch` that takes the constants named in `replaced` as
        inputs; `values` holds this run's values of its inputs."""
        import onnxruntime as ort
        from onnx import helper, numpy_helper
        ins = [_symbolic_vi(n, value=values.get(n), template=self._vi.get(n), tag="i_") for n in stretch.reads]
        # A replacing value may have another shape than the constant, so its rank stays open.
        ins += [helper.make_tensor_value_info(n, self._const_elem[n], None) for n in stretch.consts if n in replaced]
        inits, names, ort_values = [], [], []
        for n in stretch.consts:
            if n in replaced:
                continue
            arr, elem = self._consts[n], self._const_elem[n]
            value = None
            if arr.nbytes >= _IN_PLACE_BYTES and arr.dtype.kind not in "OUS" and _np_elem(arr.dtype) == elem:
                try:
                    value = ort.OrtValue.ortvalue_from_numpy(arr)
                except (RuntimeError, TypeError, ValueError):
                    pass  # an element type the engine takes only from a model
            if value is None:
                inits.append(numpy_helper.from_array(arr, n))
            else:
                inits.append(_placeholder(n, elem, arr))
                names.append(n)
                ort_values.append(value)
        outs = [_symbolic_vi(n, template=self._vi.get(n), tag="o_") for n in stretch.outputs]
        model = self._stretch_model(stretch, ins, outs, inits)
        if any(o.type.HasField("tensor_type") and not o.type.tensor_type.elem_type for o in outs):
            # The engine takes no output without an element type: infer the missing ones.
            from onnx import shape_inference
            inferred = shape_inference.infer_shapes(self._stretch_model(stretch, ins, [], inits))
            known = {v.name: v for v in list(inferred.graph.value_info) + list(inferred.graph.output)}
            outs = [_symbolic_vi(o.name, template=known.get(o.name, o), tag="o_") for o in outs]
            model = self._stretch_model(stretch, ins, outs, inits)
        if self._bf16_made or any(o.type.tensor_type.elem_type == _BF16 for o in outs
                                  if o.type.HasField("tensor_type")):
            model = self._bf16_widened(model)
        opts = self._session_options(ort, nodes=stretch.nodes)
        if names:
            opts.add_external_initializers(names, ort_values)
        # The engine reads the constants in place: they live as long as the engine.
        return _Engine(model.SerializeToString(), opts, keep=ort_values)

    def _bf16_widened(self, model):
        """`model` with its bfloat16 results handed out as float32 and the bfloat16 values an
        earlier stretch widened so taken back: NumPy holds no bfloat16, and a value between
        stretches lives in NumPy. Casts between the two are exact one way and round as the
        type does the other."""
        from onnx import TensorProto, helper
        g = model.graph
        taken = {v.name for v in list(g.input) + list(g.output)} | {o for n in g.node for o in n.output}

        def fresh(base):
            name = base + "__bf16"
            while name in taken:
                name += "_"
            taken.add(name)
            return name
        rename = {}
        front = []
        for v in g.input:
            if v.name in self._bf16_made:
                inner = rename[v.name] = fresh(v.name)
                v.type.tensor_type.elem_type = TensorProto.FLOAT
                front.append(helper.make_node("Cast", [v.name], [inner], to=_BF16))
        back = []
        for v in g.output:
            if v.type.HasField("tensor_type") and v.type.tensor_type.elem_type == _BF16:
                inner = rename[v.name] = fresh(v.name)
                v.type.tensor_type.elem_type = TensorProto.FLOAT
                back.append(helper.make_node("Cast", [inner], [v.name], to=TensorProto.FLOAT))
                self._bf16_made.add(v.name)
        nodes = []
        for n in g.node:
            n = copy.deepcopy(n)
            for k, i in enumerate(n.input):
                n.input[k] = rename.get(i, i)
            for k, o in enumerate(n.output):
                n.output[k] = rename.get(o, o)
            nodes.append(n)
        del g.node[:]
        g.node.extend(front + nodes + back)
        return model

    def _session_options(self, ort, shared=False, nodes=None):
        """The engine's options for this session, for an engine over `nodes` (by default the
        model's): one thread where `_pool_wanted` says the pool does not pay. With `shared`, for
        a caller that adds nothing to them: options made before under the same settings serve
        again (the engine copies them when it is made), as layer sessions by the dozen open one
        engine each."""
        options = self.engine_options
        nodes = self.model.graph.node if nodes is None else nodes
        if not _pool_wanted(nodes, self._shape_of, options):
            options = {**options, "intra_op_num_threads": 1}
        return _engine_options(ort, options, self.engine_config, shared)

    def _shape_of(self, name):
        """The graph's shape of `name` (None where it has none, or the graph offers none)."""
        get = getattr(self.ir, "get_shape", None)
        if get is None:
            return None
        try:
            return get(name)
        except Exception:  # noqa: BLE001 - a stand-in graph: the shape is not known
            return None

    def _stretch_model(self, stretch, ins, outs, inits):
        from onnx import helper
        graph = helper.make_graph(stretch.nodes, self.model.graph.name or "g", ins, outs, inits)
        # From IR version 4 on, initializers need not be graph inputs.
        return helper.make_model(graph, opset_imports=list(self.model.opset_import),
                                 ir_version=max(self.model.ir_version, 4), functions=list(self.model.functions))

    def _stretch_engine(self, stretch, replaced, values):
        engine = stretch.engines.get(replaced)
        if engine is None:
            engine = self._engine(stretch, replaced, values)
            if replaced != stretch.base_key:
                # Callers try candidate constants under a few name sets; bound the engines
                # (each holds its own pre-packed weights) so a long search cannot pile them up.
                extra = [k for k in stretch.engines if k != stretch.base_key]
                if len(extra) >= _OVERRIDE_ENGINES:
                    del stretch.engines[extra[0]]
            stretch.engines[replaced] = engine
        return engine

    # ---- running
    def _value(self, name, env):
        if name in env:
            return env[name]
        if name in self._consts:
            arr = self._consts[name]
            if arr is None:
                raise ValueError(f"constant {name!r} holds no data: feed its value")
            return arr
        raise ValueError(f"input {name!r} is not fed")

    def _whole_fits(self):
        """Whether the engine can take the model as given: standard nodes only (none renamed
        for it), every input and output of a known element type, every output made by a
        node."""
        if not self._io_typed:
            return False
        addon_kinds = _addon_kinds()
        made = set()
        for n in self.model.graph.node:
            op = n.op_type
            if op in addon_kinds or op == "Reshape_":
                return False
            made.update(n.output)
        if any(d.name not in made for d in self._outputs):
            return False
        # Per input: the shape a feed must have where the model fixes every dimension (a
        # tuple compares at once), else the dimensions with None where any size serves.
        shapes = []
        for d in self._inputs:
            dims = tuple(x if isinstance(x, int) else None for x in d.shape)
            shapes.append((d.name, dims, None in dims))
        self._whole_shapes = shapes
        self._out_names = [d.name for d in self._outputs]
        return True

    def _whole_feed(self, input_feed):
        """The feed of the engine over the model's bytes, or None where this run needs the
        rebuilt model: a replaced constant, an input not fed, a shape the model fixes
        otherwise."""
        feed = {}
        for name, dims, open_dims in self._whole_shapes:
            v = input_feed.get(name)
            if v is None:
                return None
            shape = getattr(v, "shape", None)
            if shape is None:
                return None
            if open_dims:
                if len(shape) != len(dims) or any(d is not None and d != x for d, x in zip(dims, shape)):
                    return None
            elif shape != dims:
                # A shape that is no tuple compares by its dimensions.
                if type(shape) is tuple or len(shape) != len(dims) or any(d != x for d, x in zip(dims, shape)):
                    return None
            feed[name] = v
        # A feed of exactly the inputs names no constant (constants are never inputs here).
        if len(input_feed) != len(feed) and any(n in self._consts for n in input_feed):
            return None
        return feed

    def _whole_engine(self):
        import onnxruntime as ort
        opts = self._session_options(ort, shared=True)
        data = self._data
        if self._consts_listed:
            # Constants listed as inputs too would be inputs with defaults to the engine, not
            # constants as elsewhere: the engine gets them as constants only.
            from onnx import ModelProto
            m = ModelProto()
            m.CopyFrom(self.model)
            kept = [i for i in m.graph.input if i.name not in self._consts]
            del m.graph.input[:]
            m.graph.input.extend(kept)
            data = m.SerializeToString()
        try:
            engine = _Engine(data, opts)
        except Exception:  # noqa: BLE001 - what the engine refuses in the model as given, the rebuilt model may pass
            return False
        self._whole_session = engine.binding_session
        return engine.run

    def run(self, input_feed, inters=None, quant_tab=None):
        input_feed = _native_order(input_feed)
        whole = self._whole
        if whole is not False:
            if self._whole_shapes is None and not self._whole_fits():
                self._whole = False
            else:
                feed = self._whole_feed(input_feed)
                if feed is not None:
                    if whole is None:
                        whole = self._whole = self._whole_engine()
                    if whole is not False:
                        return self._engine_outputs(whole(self._out_names, feed))
        if self._plan is None:
            self._make_plan()
        step = self._direct
        if step is not None and all(n in input_feed for n in step.reads) and not any(n in self._consts for n in input_feed):
            engine = step.engines.get(step.base_key)
            if engine is None:
                engine = self._stretch_engine(step, step.base_key, input_feed)
            feed = {n: input_feed[n] for n in step.reads}
            return self._typed_outputs(dict(zip(step.outputs, engine.run(step.outputs, feed))))
        if quant_tab is None:
            quant_tab = {}
        # A fake quantisation of the standard nodes with `quant_tab` would go here; for now
        # the table reaches only the extended operators, and callers fake the rest.
        env = {d.name: input_feed[d.name] for d in self._inputs if d.name in input_feed}
        replaced = set()
        for name in input_feed:
            if name in self._consts:
                fed, arr = input_feed[name], self._consts[name]
                if arr is not None and (not isinstance(fed, np.ndarray) or fed.dtype != arr.dtype):
                    fed = np.asarray(fed, dtype=arr.dtype)
                env[name] = fed
                replaced.add(name)
        if isinstance(quant_tab, dict) and quant_tab:
            # The extended nodes' computes read the table once for the run, not once each.
            from vexo.base.addon_kind.addon_kind import _RunTable
            with _RunTable(quant_tab):
                self._host_steps(env, replaced, inters, quant_tab)
        else:
            self._host_steps(env, replaced, inters, quant_tab)
        result = []
        for d, dt in zip(self._outputs, self._out_dtypes):
            v = self._value(d.name, env)
            if v is self._consts.get(d.name):
                v = v.copy()  # a graph output that is a constant: never hand out our own buffer
            elif d.name in input_feed and v is input_feed[d.name]:
                v = np.array(v)  # nor the caller's own array, which a write to the output would change
            if dt is not None and isinstance(v, np.ndarray) and v.dtype != dt:
                v = v.astype(dt)
            result.append(v)
        return result

    def _host_steps(self, env, replaced, inters, quant_tab):
        for step in self._plan:
            if isinstance(step, _Stretch):
                if not step.outputs:
                    continue
                key = step.base_key
                if replaced:
                    key = key | (step.const_set & replaced)
                feed = {n: self._value(n, env) for n in step.reads}
                for n in key:
                    feed[n] = self._value(n, env)
                engine = self._stretch_engine(step, key, feed)
                for n, v in zip(step.outputs, engine.run(step.outputs, feed)):
                    env[n] = v
            else:
                from vexo.base.addon_kind.addon_kind import extend_infer
                args = [self._value(n, env) if n else None for n in step.input]
                outs = extend_infer(self.ir, step, args, inters, quant_tab)
                for n, v in zip(step.output, outs):
                    if n:
                        env[n] = v

    def _prepare_road(self):
        """Decides, before any run, whether the engine takes the model as given and builds that
        engine where it does and every input's shape is fixed: a caller on `_engine_road` then
        makes its first run there too. A feed that does not fit still runs through `run`."""
        if self._whole is not None:
            return
        if self._whole_shapes is None and not self._whole_fits():
            self._whole = False
        elif not any(o for _, _, o in self._whole_shapes):
            self._whole = self._whole_engine()

    def _engine_road(self):
        """For a caller that runs this session many times on feeds of exactly the inputs, in
        order: (the engine's run, the output names, each input's name and shape, the outputs'
        element types) once the model goes to the engine as given and every input's shape is
        fixed; None while undecided; False where that road never opens. A run on it is `run`
        on such a feed, where `_engine_outputs` gives an output of another type its own."""
        whole = self._whole
        if whole is False or (self._whole_shapes is not None and any(o for _, _, o in self._whole_shapes)):
            return False
        if whole is None:
            return None
        return whole, self._out_names, [(n, dims) for n, dims, _ in self._whole_shapes], self._out_dtypes

    def _bound_session(self):
        """For a caller that binds every input and output of each run to arrays of its own
        (onnxruntime's IOBinding) and runs this session many times: the engine's own session
        over the model as given, where every input's shape is fixed and the engine was built
        through the binding; else None. A run bound so computes what `run` computes on the
        same feed, where the engine gives every output at its declared type."""
        self._prepare_road()
        sess = self._whole_session
        if sess is None or not self._engine_road():
            return None
        try:
            made = [(o.name, o.type) for o in sess.outputs_meta]
        except (AttributeError, TypeError):
            return None
        if made != [(d.name, d.type) for d in self._outputs]:
            return None
        return sess

    def _engine_outputs(self, outs):
        """The engine's values of every graph output, in order, at their declared types."""
        if type(outs) is not list:
            outs = list(outs)
        for k, (v, dt) in enumerate(zip(outs, self._out_dtypes)):
            if dt is not None and isinstance(v, np.ndarray) and v.dtype != dt:
                outs[k] = v.astype(dt)
        return outs

    def _typed_outputs(self, made):
        result = []
        for d, dt in zip(self._outputs, self._out_dtypes):
            v = made[d.name]
            if dt is not None and isinstance(v, np.ndarray) and v.dtype != dt:
                v = v.astype(dt)
            result.append(v)
        return result

    def _run_feeds(self, feeds, inters=None, quant_tab=None):
        """`run` once per feed of `feeds`, the results in feed order.

        `quant_tab` goes to every run. With `inters` (a dict), each run fills a record of its
        own, and `inters` gathers them in feed order: tensor name to {"tensors": one array per
        run that computed it, "dtype", "qtype": what the last of those runs reported}.

        When the engines run on one thread each, the model holds standard nodes only, no
        feed replaces a constant and a run takes long enough, the runs after the first three
        go to worker threads, as many as the length of a run pays for. Each is still one
        engine run of one feed, on the same engine and kernels, so the values are those of
        running the feeds one by one (the engine's own threads would change the last bits
        of a convolution)."""
        feeds = list(feeds)
        if not feeds:
            return []
        records = [] if inters is not None else None
        results = self._run_each(feeds[:1], records, quant_tab)
        rest = feeds[1:]
        n = 0
        if len(rest) > 2 and self._concurrent(rest):
            # The first run built the engines; the next two tell what one run costs (the
            # faster, as the first touch of new memory slows the other).
            cost = float("inf")
            for feed in rest[:2]:
                start = time.perf_counter()
                results.extend(self._run_each([feed], records, quant_tab))
                cost = min(cost, time.perf_counter() - start)
            rest = rest[2:]
            pool, workers = _pool()
            n = min(workers, len(rest), int(cost / _LOCKED_SECONDS))
        if n > 1:
            # One task per worker over a run of consecutive feeds: a task per feed would cost
            # more than the run of a small layer.
            bounds = [len(rest) * k // n for k in range(n + 1)]
            parts = [[] if records is not None else None for _ in range(n)]
            tasks = [pool.submit(self._run_each, rest[a:b], part, quant_tab)
                     for a, b, part in zip(bounds, bounds[1:], parts)]
            for task, part in zip(tasks, parts):
                results.extend(task.result())
                if records is not None:
                    records.extend(part)
        else:
            results.extend(self._run_each(rest, records, quant_tab))
        if records is not None:
            for rec in records:
                for name, entry in rec.items():
                    kept = inters.setdefault(name, {"tensors": [], "dtype": None, "qtype": None})
                    kept["tensors"].append(entry["tensor"])
                    kept["dtype"], kept["qtype"] = entry.get("dtype"), entry.get("qtype")
        return results

    def _run_each(self, feeds, records=None, quant_tab=None):
        """The runs of `feeds` in order; with `records` (a list), each run's own record of
        internal tensors is appended to it."""
        out = []
        for f in feeds:
            rec = {} if records is not None else None
            out.append(self.run(f, rec, quant_tab))
            if records is not None:
                records.append(rec)
        return out

    def _concurrent(self, feeds):
        if self.engine_options.get("intra_op_num_threads") != 1 or len(feeds) < 2:
            return False
        # Extended computes write the caller's records and may not be re-entrant; a replaced
        # constant may make an engine, and engines are made one at a time.
        if self._plan is None:
            self._make_plan()
        if not all(isinstance(step, _Stretch) for step in self._plan):
            return False
        return not any(name in self._consts for f in feeds for name in f)


# The class the bridge may stand in for with a bare engine (see `_bare_engine`): a caller that
# puts another class in its place (to record or count the sessions) gets sessions of it.
_BARE_CLASS = Session


def _bare_options(engine_options):
    """The options a Session under `engine_options` gives an engine over its model as given."""
    import onnxruntime as ort
    return _engine_options(ort, engine_options, {}, shared=True)


def _bare_engine(data, opts):
    """The engine over layer model bytes that a Session would hand to its engine as they
    stand, with every input at fixed dimensions (the bridge checked the model as
    `_whole_fits` does and the constants as `_carried_array` does), under `_bare_options`:
    (its run, whether that run takes the run options as a third argument); False where the
    engine refuses the bytes. Such a session would do nothing of its own around the runs."""
    try:
        engine = _Engine(data, opts)
    except Exception:  # noqa: BLE001 - the session's own road decides what the engine refuses
        return False
    binding_run = getattr(engine, "binding_run", None)
    if binding_run is not None:
        return binding_run, True
    return engine.run, False


class _CarriedValues:
    """The graph of a Session over bytes that carry every constant as the session computes
    with it: the values are read from the bytes, as the graph they were checked against may
    have changed since."""

    @staticmethod
    def get_array(t):
        return np.frombuffer(t.raw_data, dtype=_PROTO_NP[t.data_type]).reshape(tuple(t.dims))


def _carried_session(data):
    """The Session a bare engine's bytes stand for, for the feeds that engine does not take."""
    return _BARE_CLASS(_CarriedValues(), data)
