"""The host simulation of a built model: the API object's current graph run with its
quantisation table applied, on raw inputs as a user hands them in.

The inputs get the NPU's pre-processing (loading, normalisation, the input's quantisation),
then the graph runs layer by layer as the compiler fuses it: each layer's float constants are
fake-quantised and fed as overrides, so the graph itself is never written, and every tensor
with a table entry is fake-quantised as it is produced. An empty table is a float run.

What a run needs that does not depend on its inputs (the graph copies, the layers, the
fake-quantised constants, the engine sessions) is made at the first run and kept while the
graph's fingerprint and the table stay as they were, so a validation set pays for it once;
each call then only prepares its inputs and runs the sessions. Consecutive layers whose fake
quantisation the engine computes bit for bit as `fake_tensor` does (int8 per tensor, or none)
run as one stretch: engine sessions with that quantisation inside them, cut where a toolkit
node computes, whose results take the kernel of `fake_tensor` (the SiLU kernel quantises its
own as it writes them); the other layers run one by one, with `fake_tensor` after them. A
layer that only moves values quantised by its outputs' own int8 pair runs without that
pair, which would give every value back. From its second run on, a stretch runs on arrays
it keeps: its engines' inputs and outputs are bound to them, and the values it does not hand
on are written into the same arrays at every run, so a call allocates and copies only what
it returns.

The deliverables are imported when first needed: the API object's module binds this one
at load, before they may be loaded.
"""
__all__ = ["Simulator"]

import functools


def _modules():
    from vexo.api import calib_kit, vexo_utils
    from vexo.api.session import Session
    return calib_kit, vexo_utils, Session


def _node_reads(node):
    from vexo.api.session import _node_reads
    return _node_reads(node)


# The requantisation the model file's texts tell exactly. The annotations the compiler reads
# carry no requantisation fields; the build writes them into the node texts only ("--> qmode:
# replace" under the tensor's block). A layer output kept in float inside a merged layer
# ("replace") and the symmetric second operand of a product ("symmetric") are told by text
# fields alone; the input folds ("fuse_mean_std") need multipliers the texts hold rounded.
_QMODE_BY_TEXT = {"replace": ("qmode_dtype",), "symmetric": ("qmode_op_name",)}


def _text_qmode_fields(graph, tab):
    """The requantisation of the entries of `tab` the node texts tell exactly: without it a
    layer output the build keeps in float (a convolution's inside its merged layer) would be
    quantised, and a board's results would leave the simulator's."""
    for node in graph.node:
        if "--> qmode" not in node.doc_string:
            continue
        name, fields = None, {}
        for line in node.doc_string.split("\n"):
            if line.endswith(" {"):
                # "<role>: <tensor> {": the role may hold ": " itself, the tensor is a key.
                head, name, fields = line[:-2], None, {}
                at = head.find(": ")
                while at >= 0 and name is None:
                    name = head[at + 2:] if head[at + 2:] in tab else None
                    at = head.find(": ", at + 1)
            elif line == "}" and name is not None:
                extra = _QMODE_BY_TEXT.get(fields.get("qmode"))
                if extra is not None and all(k in fields for k in extra):
                    tab[name].update({k: fields[k] for k in ("qmode",) + extra})
                name = None
            elif name is not None and line.startswith("--> "):
                key, sep, value = line[4:].partition(": ")
                if sep:
                    fields[key] = value


class _ModelFileApi:
    """What the simulator reads of an API object, rebuilt from the ONNX graph a model file
    carries: the graph, the input metadata of its description and the quantisation table of
    its annotations (text fields inline, numbers in the initializers they name). The board
    server runs a model file through this, so a board's results are the simulator's."""

    def __init__(self, model, batch=1):
        import ast

        from onnx import numpy_helper
        from vexo.api.model_net import IRGraph
        inits = {t.name: t for t in model.graph.initializer}
        tab = {}
        for ann in model.graph.quantization_annotation:
            entry = {"name": ann.tensor_name}
            for kv in ann.quant_parameter_tensor_names:
                entry[kv.key] = numpy_helper.to_array(inits[kv.value]).tolist() if kv.value in inits else kv.value
            # The annotations do not record the range's kind; the readers of the table take
            # the key (the symmetric operand of a product sets its own kind), so it is there,
            # unknown.
            if "scale" in entry:
                entry.setdefault("qtype", None)
            tab[ann.tensor_name] = entry
        _text_qmode_fields(model.graph, tab)
        # The description is a literal written by the build; it is read, never run.
        self.inputs_meta = ast.literal_eval(model.graph.doc_string)
        self.quantizer = None
        self.quant_tab = tab
        self.ir = IRGraph(model)
        # The graph holds one sample of a model built for `batch`: each runs on its own.
        self.ir.expand_batch_size = batch

    @staticmethod
    def carries_metadata(model):
        return model.graph.doc_string.startswith("{'attrs'")


# Suffixes of the names a stretch gives a layer's output before and after its quantisation,
# and to the scale, zero point and codes of that quantisation; no graph name ends so.
_RAW, _FAKE, _SCALE, _ZP, _CODES = "::raw", "::fake", "::scale", "::zp", "::codes"


def _engine_fake(par, elem):
    """How the engine computes the fake quantisation of a float32 layer output under `par`
    bit for bit as `fake_tensor` does: "same" where it leaves the values as they are, a
    (scale, zero point) pair for the int8 QuantizeLinear/DequantizeLinear pair (the same
    division, ties to even, clamp and product in float32), None where it cannot (the layer
    then runs on its own, with the fake quantisation after it)."""
    from onnx import TensorProto
    if elem != TensorProto.FLOAT:
        return None
    if not par:
        return "same"
    qmode, qdtype = par.get("qmode"), par.get("qmode_dtype")
    if qmode == "use_mean_std":
        return None
    if (qdtype or par.get("dtype")) == "float32":
        return "same"
    if qmode is not None or qdtype is not None or par.get("dtype") != "int8" or par.get("qmethod") != "layer" \
            or "w_int" in par:
        return None
    scale, zp = par.get("scale") or [], par.get("zero_point") or []
    if len(scale) != 1 or len(zp) != 1:
        return None
    import numpy as np
    s = np.float32(scale[0])
    if not (np.isfinite(s) and s > 0) or int(zp[0]) != zp[0] or not -128 <= zp[0] <= 127:
        return None
    return s, int(zp[0])


# The nodes that only move values, with the positions of their inputs whose values they move
# (the others give shapes, indices or scales).
_MOVES = {"Concat": None, "Split": (0,), "Slice": (0,), "Reshape": (0,), "Flatten": (0,), "Squeeze": (0,),
          "Unsqueeze": (0,), "Transpose": (0,), "Identity": (0,), "Resize": (0,), "MaxPool": (0,)}


def _moved_inputs(graph):
    """The inputs whose values a layer graph hands on, each value to one or more places,
    none made anew; None where one of its nodes may make a value of its own."""
    from onnx import helper
    consts = {t.name for t in graph.initializer}
    made, moved = set(), []
    for n in graph.node:
        if n.op_type not in _MOVES or n.domain not in ("", "ai.onnx"):
            return None
        attrs = {a.name: helper.get_attribute_value(a) for a in n.attribute}
        if n.op_type == "Resize":
            # Nearest picks an input value; crop-and-resize puts its extrapolation value
            # outside the crop.
            if attrs.get("mode", b"nearest") != b"nearest" or \
                    attrs.get("coordinate_transformation_mode") == b"tf_crop_and_resize":
                return None
        elif n.op_type == "MaxPool":
            # A window of padding alone would give a value of its own: every window holds a
            # real element when each pad is smaller than the kernel, without dilation or
            # windows that round the output size up.
            kernel = list(attrs.get("kernel_shape", []))
            pads = list(attrs.get("pads", [0] * 2 * len(kernel)))
            if len([o for o in n.output if o]) != 1 or attrs.get("ceil_mode", 0) or \
                    attrs.get("auto_pad", b"NOTSET") not in (b"NOTSET", b"VALID") or \
                    any(d != 1 for d in attrs.get("dilations", [])) or not kernel or len(pads) != 2 * len(kernel) or \
                    any(p >= k for p, k in zip(pads, kernel + kernel)):
                return None
        data = _MOVES[n.op_type]
        for k, name in enumerate(n.input):
            if not name or (data is not None and k not in data):
                continue
            if name in consts:
                return None
            if name not in made and name not in moved:
                moved.append(name)
        made.update(n.output)
    return moved


def _keeps_codes(entry):
    """Whether the int8 pair under `entry` gives back every value it made itself: for
    a = q - z with |a| <= 255, a normal scale s and 255 * s finite, fl(fl(a * s) / s) lies
    within |a| * 2^-22 of a (two roundings), far below a half, so it rounds to a and
    (q - z) * s comes out as it went in; a NaN stays a NaN."""
    import numpy as np
    if not isinstance(entry, tuple):
        return False
    s = entry[0]
    return bool(np.finfo(np.float32).tiny <= s <= np.finfo(np.float32).max / 255)


# Nodes whose constant weights the engine lays out anew when it may rewrite the graph.
_WEIGHTED = frozenset(("Conv", "ConvTranspose", "Gemm", "MatMul", "ConvInteger", "MatMulInteger", "LSTM", "GRU", "RNN"))


def _output_kinds(graph):
    """Per output of a layer graph, whether a toolkit node (computed outside the engine)
    makes it."""
    from vexo.base.addon_kind.addon_kind import addon_kinds
    by = {out: n.op_type in addon_kinds for n in graph.node for out in n.output}
    return {o.name: by.get(o.name, False) for o in graph.output}


def _toolkit_reads(graph):
    """The names the toolkit nodes of a layer graph read, and those its nodes' nested graphs
    read from around them: neither follows a stretch's renaming of a quantised value."""
    from vexo.base.addon_kind.addon_kind import addon_kinds
    names = {name for n in graph.node if n.op_type in addon_kinds for name in n.input}
    for n in graph.node:
        if n.attribute:
            names |= _node_reads(n)[1]
    return names


# Looked up once: a stretch runs them many times per call.
@functools.cache
def _self_gate_fake():
    """The SiLU kernel with the int8 fake quantisation of its result, in one pass."""
    from vexo.base.addon_kind.exSelfGate import exSelfGate_fake_infer
    return exSelfGate_fake_infer


@functools.cache
def _self_gate_fake_into():
    """The same, written into an array the caller keeps."""
    from vexo.base.addon_kind.exSelfGate import exSelfGate_fake_into
    return exSelfGate_fake_into


def _spin_within_runs(sess):
    """The session's workers wait for the next operator spinning, and stop at the end of each
    run. Sleeping workers wake late for every operator (50-200 us on a virtual machine, which
    took a quarter of a 15-core run of the ResNet-style model), and workers spinning on after
    a run would take the cores from the toolkit's kernels and from the next session, each
    engine having worker threads of its own."""
    sess.engine_config["session.intra_op.allow_spinning"] = "1"
    sess.engine_config["session.force_spinning_stop"] = "1"


def _share_arena(sess):
    """The session's engines take their buffers from the one arena the process's engines
    share. An engine's own arena keeps what it took for as long as the engine lives, and the
    values a run hands out live in it: with an engine per layer, every layer's outputs stayed
    held after a run (2.4 GB for a float speech decoder at 64 frames), where one shared
    arena holds what is live at once."""
    if _shared_arena():
        sess.engine_config["session.use_env_allocators"] = "1"


@functools.cache
def _shared_arena():
    """Registers the arena of the CPU's buffers in the engines' environment, once; whether
    engines can share it (an engine that asks for it without one makes its own)."""
    import onnxruntime as ort
    try:
        info = ort.OrtMemoryInfo("Cpu", ort.OrtAllocatorType.ORT_ARENA_ALLOCATOR, 0, ort.OrtMemType.DEFAULT)
        # The engine's defaults: no bound, chunks grown by powers of two.
        ort.create_and_register_allocator(info, ort.OrtArenaCfg(0, -1, -1, -1))
    except (AttributeError, RuntimeError, TypeError):
        return False
    return True


def _np_type(vi):
    """The NumPy type of a value info's tensor, None where it names none."""
    from vexo.api.session import _elem_dtype
    return _elem_dtype(vi.type.tensor_type.elem_type if vi.type.HasField("tensor_type") else 0)


class _Stretch:
    """Consecutive layers run as one stretch: the fake quantisation of each layer's outputs
    is a QuantizeLinear/DequantizeLinear pair in the engine, the layers' own nodes read their
    outputs as made, and the later layers read them quantised. Where a node is computed by
    the toolkit (`libnmath`) instead, the stretch is cut: the standard nodes between two such
    nodes are one engine session, and the toolkit node's own outputs are fake-quantised as it
    hands them on, by the kernel `fake_tensor` runs, so no engine pair passes over them."""
    __slots__ = ("steps", "reads", "consts", "outs", "names", "work", "_types", "_fixed", "_bound")

    def __init__(self, work, layers, entries, consts, wanted):
        """`layers` holds the layer models, `entries` per layer what `_engine_fake` gives
        for each output, `consts` the fake-quantised constants to feed, `wanted` the
        outputs to hand on, in layer order."""
        import numpy as np
        from onnx import TensorProto, helper, numpy_helper
        names = list(wanted)
        nodes, inits, vis, ins, made, seen, alias = [], [], {}, [], set(), set(), {}
        # Per toolkit output quantised on the way out: its quantised name, scale and zero point.
        fakes = {}
        for layer, outs in zip(layers, entries):
            g = layer.graph
            for v in list(g.input) + list(g.value_info) + list(g.output):
                vis.setdefault(v.name, v)
            const_names = {t.name for t in g.initializer}
            for t in g.initializer:
                if t.name not in seen:
                    seen.add(t.name)
                    inits.append(t)
            for i in g.input:
                if i.name not in const_names and i.name not in made and i.name not in {v.name for v in ins}:
                    ins.append(i)
            # A standard node's quantised output gets another name and the quantisation's
            # result its own, so later layers read it unchanged; a toolkit node keeps its
            # names (it is matched to the graph's node by them), and later layers read the
            # quantised value under a name of its own (`_layer_roles` keeps toolkit nodes
            # from reading such names).
            kinds = _output_kinds(g)
            renamed = {o.name: o.name + _RAW for o, e in zip(g.output, outs) if e != "same" and not kinds[o.name]}
            for n in g.node:
                if renamed or any(name in alias for name in n.input):
                    n = type(n).FromString(n.SerializeToString())
                    for k, name in enumerate(n.input):
                        if name in renamed:
                            n.input[k] = renamed[name]
                        elif name in alias:
                            n.input[k] = alias[name]
                    for k, name in enumerate(n.output):
                        if name in renamed:
                            n.output[k] = renamed[name]
                nodes.append(n)
            for o, e in zip(g.output, outs):
                if e != "same":
                    s, z = e
                    src, dst = (o.name, o.name + _FAKE) if kinds[o.name] else (o.name + _RAW, o.name)
                    for name in (src, dst):
                        if name != o.name:
                            v = type(o)()
                            v.CopyFrom(o)
                            v.name = name
                            vis[name] = v
                    if kinds[o.name]:
                        fakes[o.name] = (dst, np.array([s], np.float32), np.array([z], np.float32))
                        alias[o.name] = dst
                    else:
                        inits.append(numpy_helper.from_array(np.array(s, np.float32), o.name + _SCALE))
                        inits.append(numpy_helper.from_array(np.array(z, np.int8), o.name + _ZP))
                        nodes.append(helper.make_node("QuantizeLinear", [src, o.name + _SCALE, o.name + _ZP],
                                                      [o.name + _CODES]))
                        nodes.append(helper.make_node("DequantizeLinear",
                                                      [o.name + _CODES, o.name + _SCALE, o.name + _ZP], [dst]))
                        vis[o.name + _CODES] = helper.make_tensor_value_info(o.name + _CODES, TensorProto.INT8, None)
                made.add(o.name)
            made.update(out for n in g.node for out in n.output)
        wanted = [alias.get(name, name) for name in wanted]
        self.work = work
        self.reads = [i.name for i in ins]
        self.consts = consts
        self.outs = list(wanted)
        # The names the outputs go under: those of the layers.
        self.names = names
        self._types = [_np_type(vis[name]) for name in wanted]
        self.steps, self._fixed = self._cut(work, layers[0], nodes, inits, vis, fakes, wanted, consts)
        # The road on kept arrays (`_Bound`): None until the first run, False where it cannot serve.
        self._bound = None

    @staticmethod
    def _cut(work, first, nodes, inits, vis, fakes, wanted, fed):
        """The steps of the stretch, (engine session, node, reads, outputs): an engine session
        with the names it reads and makes per run of standard nodes; per toolkit node no
        session, the node, whether the SiLU kernel quantises its result itself, and (output,
        quantised name, scale, zero point) per output that it hands on quantised."""
        import numpy as np
        import onnxruntime as ort
        from onnx import TensorProto, helper, numpy_helper
        from vexo.base.addon_kind.addon_kind import addon_kinds
        _, _, Session = _modules()
        groups, run = [], []
        for n in nodes:
            if n.op_type in addon_kinds:
                if run:
                    groups.append(run)
                    run = []
                groups.append(n)
            else:
                run.append(n)
        if run:
            groups.append(run)

        def reads_of(group):
            if not isinstance(group, list):
                return {i for i in group.input if i}
            made, names = set(), set()
            for n in group:
                reads, captured = _node_reads(n)
                names.update(i for i in reads + sorted(captured) if i not in made)
                made.update(o for o in n.output if o)
            return names

        later, after = set(wanted), []
        for group in reversed(groups):
            after.append(set(later))
            later |= reads_of(group)
        after.reverse()
        by_name = {t.name: t for t in inits}
        # The constants toolkit nodes read, as arrays of their own.
        steps, fixed = [], {}
        for group, needed in zip(groups, after):
            if not isinstance(group, list):
                for r in group.input:
                    if r in by_name and r not in fed:
                        arr = work._record_array(by_name[r])
                        if arr is None:
                            raise ValueError(f"constant {r!r} of {group.op_type} {group.name!r} holds no data")
                        fixed[r] = np.array(arr, copy=True, order="C")
                quantised = [(o, *fakes[o]) for o in group.output if o in fakes]
                # A SiLU whose result no one reads before its quantisation: both in one pass.
                fused = group.op_type == "exSelfGate" and len(quantised) == 1 and len(group.output) == 1 \
                    and group.output[0] not in needed
                steps.append((None, group, fused, quantised))
                continue
            made = [o for n in group for o in n.output if o]
            outs = [o for o in dict.fromkeys(made) if o in needed]
            if not outs:
                continue
            reads = sorted(reads_of(group) - set(made))
            ins, kept = [], []
            for r in reads:
                t = by_name.get(r)
                if t is None:
                    ins.append(vis.get(r) or helper.make_tensor_value_info(r, 0, None))
                elif r in fed:
                    # A fake-quantised constant: fed at every run, as the constant it stands for.
                    ins.append(helper.make_tensor_value_info(r, t.data_type, list(t.dims)))
                else:
                    if not t.raw_data and t.data_location != TensorProto.EXTERNAL:
                        # In raw bytes, as the session takes a model whose bytes carry its
                        # constants as it computes with them (see `Session`).
                        arr = work._record_array(t)
                        if arr is not None:
                            t = numpy_helper.from_array(np.asarray(arr), t.name)
                    kept.append(t)
            reads = [r for r in reads if r not in by_name or r in fed]
            graph = helper.make_graph(group, "stretch", ins,
                                      [vis.get(o) or helper.make_tensor_value_info(o, 0, None) for o in outs], kept)
            model = helper.make_model(graph, opset_imports=list(first.opset_import),
                                      ir_version=max(first.ir_version, 4), functions=list(first.functions))
            sess = Session(work, model.SerializeToString())
            # No rewrites: the engine would fold the quantisation pairs into integer kernels
            # and lay out the convolutions otherwise, which rounds differently from the layers.
            sess.engine_options["graph_optimization_level"] = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
            _spin_within_runs(sess)
            _share_arena(sess)
            # Even with rewrites off the engine gives every further reader of a
            # DequantizeLinear a copy of it (for the integer kernels it would choose), and each
            # copy computes the same values again.
            sess.engine_config["session.disable_quant_qdq"] = "1"
            steps.append((sess, None, reads, outs))
        return steps, fixed

    def run(self, feed):
        """The values of the stretch's outputs, in order, from `feed` (its reads and the
        fake-quantised constants)."""
        bound = self._bound
        if bound and bound.fits(feed) and bound.lock.acquire(blocking=False):
            # One run at a time on the kept buffers; a run beside it takes the road below.
            try:
                return self._results(bound.run(feed))
            finally:
                bound.lock.release()
        env = {**self._fixed, **feed}
        work = self.work
        for engine, node, reads, outs in self.steps:
            if engine is not None:
                env.update(zip(outs, engine.run({n: env[n] for n in reads})))
                continue
            _toolkit_step(work, node, reads, outs, env)
        if bound is None:
            # The first run tells every value's shape and type: the kept buffers take them.
            self._bound = _Bound.make(self, feed, env) or False
        return self._results(env)

    def _results(self, env):
        import numpy as np
        result = [env[n] for n in self.outs]
        for k, (v, dt) in enumerate(zip(result, self._types)):
            if dt is not None and isinstance(v, np.ndarray) and v.dtype != dt:
                result[k] = v.astype(dt)
        return result


def _toolkit_step(work, node, fused, outs, env, buf=None):
    """A toolkit node of a stretch on the values in `env`, its results put there: the SiLU
    kernel quantising its own result where `fused` (into `buf` where given), else the
    node's compute, then the fake quantisation of the outputs it hands on quantised."""
    import numpy as np
    args = [env[n] if n else None for n in node.input]
    if fused and isinstance(args[0], np.ndarray) and args[0].dtype == np.float32:
        (_, dst, s, z), = outs
        if buf is None:
            env[dst], = _self_gate_fake()(work, node, [args[0], s, z])
        else:
            _self_gate_fake_into()(work, node, [args[0], s, z], buf)
            env[dst] = buf
        return
    from vexo.api.libnmath import nmath
    from vexo.base.addon_kind.addon_kind import extend_infer
    for n, v in zip(node.output, extend_infer(work, node, args, None, {})):
        if n:
            env[n] = v
    for src, dst, s, z in outs:
        env[dst] = nmath.fake(env[src], s, z, -128, 127)


class _Bound:
    """A stretch run on arrays kept between its runs: every engine session's inputs and
    outputs are bound to arrays (onnxruntime's IOBinding), and what the stretch does not hand
    on (the values only its later steps read) lives in arrays made at the first run and
    written again at each, as is the fused SiLU's result. The engines and kernels are those
    of the plain road, on the same values, so the results are its bits; no run allocates or
    copies what it does not hand on. The arrays a run hands on are new at each run, as the
    caller keeps them."""
    __slots__ = ("steps", "env", "shapes", "lock", "run_options", "device", "work", "buffers", "handed", "spans")

    @classmethod
    def make(cls, stretch, feed, env):
        """The bound road of `stretch` from `env`, every value of its first run on the plain
        road on `feed`; None where an engine session does not go to the engine as given at
        fixed shapes or a value is not an array."""
        import threading

        import numpy as np
        from vexo.api.session import _binding
        binding = _binding()
        if binding is None or not all(hasattr(binding, a) for a in ("SessionIOBinding", "OrtDevice", "RunOptions")):
            return None

        def plain(v):
            return isinstance(v, np.ndarray) and v.flags.c_contiguous and v.flags.aligned and v.dtype.isnative \
                and v.dtype.kind in "biuf"

        shapes = {}
        for n in stretch.reads:
            v = feed.get(n)
            if not plain(v):
                return None
            shapes[n] = (v.shape, v.dtype)
        self = cls()
        self.work = stretch.work
        self.lock = threading.Lock()
        self.run_options = binding.RunOptions()
        dev = self.device = binding.OrtDevice(binding.OrtDevice.cpu(), binding.OrtDevice.default_memory(), 0)
        self.shapes = shapes
        handed = set(stretch.outs)
        # Bound once: the stretch's constants and the arrays kept between runs.
        kept = {}
        for n, v in list(stretch._fixed.items()) + list(stretch.consts.items()):
            kept[n] = v if plain(v) else np.ascontiguousarray(v)

        def keep(name):
            v = env[name]
            if name in handed or not plain(v):
                return None
            buf = kept.get(name)
            if buf is None:
                buf = kept[name] = np.empty(v.shape, v.dtype)
            return buf

        steps = []
        # An engine step's third field names what it reads, a toolkit step's whether it is fused.
        for engine, node, reads, outs in stretch.steps:
            if engine is None:
                buf = None
                if reads:
                    (_, dst, _, _), = outs
                    v = env.get(dst)
                    if isinstance(v, np.ndarray) and v.dtype == np.float32:
                        buf = keep(dst)
                steps.append((_TOOLKIT, node, reads, outs, buf))
                continue
            sess = engine._bound_session()
            if sess is None:
                # This session runs as on the plain road; its results are new at each run.
                steps.append((_PLAIN, engine, reads, outs, None))
                continue
            io = binding.SessionIOBinding(sess)
            per_in, per_out = [], []
            for n in reads:
                v = kept.get(n)
                if v is not None:
                    io.bind_input(n, dev, v.dtype, list(v.shape), v.ctypes.data)
                elif not plain(np.ascontiguousarray(env.get(n))):
                    return None
                else:
                    per_in.append(n)
            for n in outs:
                v = env.get(n)
                if not plain(v):
                    return None
                buf = keep(n)
                if buf is None:
                    per_out.append((n, v.shape, v.dtype))
                else:
                    io.bind_output(n, dev, buf.dtype, list(buf.shape), buf.ctypes.data)
            steps.append((_BOUND, (sess, io), per_in, per_out, None))
        self.steps = steps
        self.env = kept
        self.buffers = [kept[n] for n in set(kept) - set(stretch._fixed) - set(stretch.consts)]
        # A toolkit node may hand back its input itself (a conversion to the type it has):
        # what the stretch hands on must not be a kept array, which the next run writes.
        self.handed = list(stretch.outs) if self.buffers else []
        # The kept arrays' bytes, disjoint ranges in order of address: one search per value
        # handed on instead of a test against every kept array.
        self.spans = _spans(self.buffers)
        return self

    def fits(self, feed):
        """Whether `feed` holds the arrays of the shapes and types the first run had."""
        import numpy as np
        for n, (shape, dtype) in self.shapes.items():
            v = feed.get(n)
            if type(v) is not np.ndarray or v.shape != shape or v.dtype != dtype or not v.flags.c_contiguous:
                return False
        return True

    def run(self, feed):
        """Every value of a run on `feed` by name, the kept arrays among them."""
        import numpy as np
        env = {**self.env, **feed}
        work, dev, opts = self.work, self.device, self.run_options
        empty = np.empty
        for kind, what, reads, outs, buf in self.steps:
            if kind is _PLAIN:
                env.update(zip(outs, what.run({n: env[n] for n in reads})))
                continue
            if kind is _BOUND:
                sess, io = what
                held = []
                for n in reads:
                    v = env[n]
                    if not (isinstance(v, np.ndarray) and v.flags.c_contiguous):
                        v = np.ascontiguousarray(v)
                        held.append(v)
                    io.bind_input(n, dev, v.dtype, list(v.shape), v.ctypes.data)
                for n, shape, dtype in outs:
                    v = env[n] = empty(shape, dtype)
                    io.bind_output(n, dev, dtype, list(shape), v.ctypes.data)
                sess.run_with_iobinding(io, opts)
                continue
            _toolkit_step(work, what, reads, outs, env, buf)
        starts, ends = self.spans
        for n in self.handed:
            v = env[n]
            if isinstance(v, np.ndarray) and _meets(v, starts, ends):
                env[n] = v.copy()
        return env


def _spans(arrays):
    """The byte ranges of disjoint `arrays`, as their starts and their ends in order of address."""
    spans = sorted((a.ctypes.data, a.ctypes.data + a.nbytes) for a in arrays if a.nbytes)
    return [lo for lo, _ in spans], [hi for _, hi in spans]


def _meets(v, starts, ends):
    """Whether the bytes `v` spans meet one of the disjoint ranges [starts[k], ends[k]), in
    order of address: the bounds test of `np.may_share_memory` against each of them."""
    import bisect

    import numpy as np
    if not v.size:
        return False
    lo, hi = np.lib.array_utils.byte_bounds(v)
    # Of the ranges that start before `v` ends, the last ends last.
    k = bisect.bisect_left(starts, hi) - 1
    return k >= 0 and ends[k] > lo


# The kinds of a bound stretch's steps: an engine session on bound arrays, one run as on the
# plain road, a toolkit node.
_BOUND, _PLAIN, _TOOLKIT = "bound", "plain", "toolkit"


class _Plan:
    """What every run of one graph and table state shares: the graph copies, the layers
    with their fake-quantised constants, and the engine sessions that run them (made when a
    run first needs them): those of each stretch of layers whose fake quantisation the
    engine computes as the toolkit does, one per other layer, and with `keep_all` a second set
    that hands on every tensor. Only the feeds differ between runs."""

    def __init__(self, rt, tab, dynamic_idx, keep_all, layered=False):
        _, _, Session = _modules()
        # Every layer with an engine session of its own, as the simulator ran before it
        # made stretches.
        self.layered = layered
        # Copies: layer building writes shape-set constants into the graph it is given, and
        # the inputs are prepared on a graph as it was before that.
        self.prep = rt.ir.deepcopy()
        self.work = work = rt.ir.deepcopy()
        self.tab = tab = _as_handed_out(work, tab)
        self.outputs = list(work.outputs)
        # A tensor of the work graph in the loaded model's terms (the API object's record).
        self.source_term = getattr(rt, "_source_term", None)
        self.whole = None
        self.roads = {}
        if not tab and not keep_all:
            self.whole = Session(work)
            return
        import numpy as np
        calib_kit = _modules()[0]
        # Without a table the layers are the graph's nodes, unfused: each tensor comes out.
        layers, can_frees, _ = work.create_ir_layers(fuse_op=bool(tab), quant_tab=tab, log=False,
                                                   dynamic_idx=dynamic_idx)
        self.layers = []
        # Per layer output fake-quantised by an int8 pair: that pair's (scale, zero point). Every
        # road quantises a layer's outputs by their entries, as `fake_tensor` does.
        coded = {}
        for layer, frees in zip(layers, can_frees):
            g = layer.graph
            const_names = {c.name for c in g.initializer}
            ins = []
            for i in g.input:
                if i.name in const_names:
                    continue
                par = tab.get(i.name)
                ins.append((i.name, par if par and par.get("qmode") == "symmetric" else None))
            consts = {}
            for c in g.initializer:
                par = tab.get(c.name)
                if not par:
                    continue
                value = work._record_array(c)
                if np.issubdtype(value.dtype, np.floating):
                    # The consumer tells a per-channel entry which axis holds its channels.
                    node = next(n for n in g.node if c.name in n.input)
                    consts[c.name] = calib_kit.fake_tensor(value, par, node=node, ir=work)
            outs = [(o.name, tab.get(o.name) or None) for o in g.output]
            engine = [_engine_fake(par, o.type.tensor_type.elem_type) for (_, par), o in zip(outs, g.output)]
            moved = _moved_inputs(g)
            for k, (o, e) in enumerate(zip(g.output, engine)):
                if isinstance(e, tuple):
                    coded[o.name] = e
                    # Values moved from tensors quantised by this very pair: it would give
                    # each back unchanged.
                    if moved and _keeps_codes(e) and all(coded.get(i) == e for i in moved):
                        engine[k] = "same"
            # The layer's own engine rewrites a product with constant weights for its own
            # layouts, which round otherwise: such a layer keeps its own engine.
            fixed = any(n.op_type in _WEIGHTED and any(i in const_names and i not in consts for i in n.input[1:])
                        for n in g.node)
            if fixed or any(par is not None for _, par in ins) or None in engine:
                engine = None
            else:
                # A standard node's quantised output is renamed in its layer, which a
                # toolkit node there could not follow.
                kinds, reads = _output_kinds(g), _toolkit_reads(g)
                if any(e != "same" and not kinds[o.name] and o.name in reads for o, e in zip(g.output, engine)):
                    engine = None
            self.layers.append((layer, ins, consts, outs, list(frees), engine))

    def _road(self, keep_all, layered):
        """The steps of a run: (session, reads, constants, outputs, frees, stretch) with
        `stretch` true for a stretch of layers (its outputs quantised already) and `frees` the
        names no later step reads. `layered` gives every layer a session of its own, as the
        fake quantisation's dumps need."""
        road = self.roads.get((keep_all, layered))
        if road is not None:
            return road
        import numpy as np
        _, _, Session = _modules()
        work = self.work
        groups, run, fed, aliased = [], [], {}, set()
        for item in self.layers:
            layer, _, consts, _, _, engine = item
            # A constant two layers fake-quantise differently (for consumers of other
            # channel layouts) cannot be one constant of a stretch, and a toolkit node reads
            # an earlier toolkit node's quantised output only under its own name: from the
            # outputs of a stretch before its own.
            if run and (engine is None or layered or _toolkit_reads(layer.graph) & aliased or any(
                    c in fed and not np.array_equal(fed[c], v, equal_nan=True) for c, v in consts.items())):
                groups.append(run)
                run, fed, aliased = [], {}, set()
            if engine is None or layered:
                groups.append(item)
                continue
            run.append(item)
            fed.update(consts)
            kinds = _output_kinds(layer.graph)
            aliased.update(o.name for o, e in zip(layer.graph.output, engine) if e != "same" and kinds[o.name])
        if run:
            groups.append(run)
        # What each group reads, to know what it must hand on and when a value is done.
        reads = []
        for group in groups:
            items = group if isinstance(group, list) else [group]
            made, names = set(), set()
            for layer, *_ in items:
                g = layer.graph
                const_names = {c.name for c in g.initializer}
                names.update(i.name for i in g.input if i.name not in const_names and i.name not in made)
                made.update(o.name for o in g.output)
            reads.append(names)
        later, after = set(self.outputs), []
        for names in reversed(reads):
            after.append(set(later))
            later |= names
        after.reverse()
        road = []
        for group, names, needed in zip(groups, reads, after):
            if isinstance(group, list):
                wanted = [name for it in group for name, _ in it[3] if keep_all or name in needed]
                stretch = _Stretch(work, [it[0] for it in group], [it[5] for it in group],
                                   {k: v for it in group for k, v in it[2].items()}, wanted)
                frees = [] if keep_all else [n for n in names if n not in needed]
                road.append((stretch, [(n, None) for n in stretch.reads], stretch.consts,
                             [(n, None) for n in stretch.names], frees, True))
            else:
                layer, ins, consts, outs, frees, _ = group
                sess = Session(work, layer)
                _spin_within_runs(sess)
                _share_arena(sess)
                road.append((sess, ins, consts, outs, [] if keep_all else frees, False))
        self.roads[(keep_all, layered)] = road
        return road

    def run(self, feeds, keep_all, log):
        """The tensors the layers produce, by name: the graph's outputs, or with `keep_all`
        every one of them."""
        n = self._samples(feeds)
        ranges = []
        if n == 1:
            store = self._run_one(feeds, keep_all, log, ranges)
            self._report_fp16(ranges)
            return store
        # A batch-1 graph built for a larger batch: its Reshape targets and the like still
        # hold batch 1, so each sample runs alone and the results are joined along the batch.
        import numpy as np
        runs = [self._run_one({k: v[i:i + 1] for k, v in feeds.items()}, keep_all, log and i == 0, ranges)
                for i in range(n)]
        self._report_fp16(ranges)
        store = {}
        for name, first in runs[0].items():
            values = [r.get(name) for r in runs]
            if all(isinstance(v, np.ndarray) and v.ndim and v.shape[0] == 1 for v in values):
                store[name] = np.concatenate(values)
            else:
                store[name] = first
        return store

    def _samples(self, feeds):
        """How many batch-1 runs the feeds make: the expanded batch size when every input
        is declared at batch 1 and fed at that size, else 1."""
        batch = getattr(self.work, "expand_batch_size", 1) or 1
        if batch <= 1 or not self.prep.inputs:
            return 1
        import numpy as np
        for name in self.prep.inputs:
            shape = self.prep.get_shape(name)
            v = feeds.get(name)
            if not shape or shape[0] != 1 or not isinstance(v, np.ndarray) or not v.ndim or v.shape[0] != batch:
                return 1
        return batch

    def _report_fp16(self, ranges):
        """One warning per tensor of the user's model that ran out of the float16 range in a
        run, given as `fake_tensor` gives it but named in the loaded model's terms: the rules
        name their tensors anew ("Reshape__rg7"), and one of the user's tensors may stand
        behind several of them. The first one says what helps."""
        from vexo.api.vexo_log import VEXOLog
        said = set()
        for name, lo, hi in ranges:
            term = self.source_term(self.work, name) if self.source_term is not None else None
            term = term or f"'{name}'"
            if term in said:
                continue
            text = f"The range [{lo!r}, {hi!r}] of {term} is out of the float16!"
            if not said:
                # tfloat32 is refused on the targets of the first NPU generation.
                wider = '"bfloat16"' if self.work.npu_target == "lite" else '"bfloat16" or "tfloat32"'
                text += ("\n             float16 holds magnitudes up to 65504 and this build computes in it: "
                         f"float_dtype={wider} in vexo.config keeps the range, "
                         'and so does a 16-bit quantised type (quantized_dtype="w16a16i").')
            said.add(term)
            VEXOLog.w(text)

    def _run_one(self, feeds, keep_all, log, ranges):
        if self.whole is not None:
            return dict(zip(self.outputs, self.whole.run(feeds)))
        import os
        calib_kit = _modules()[0]
        fake, symmetric, work = calib_kit.fake_tensor, calib_kit.simu_symmetric, self.work
        store = dict(feeds)
        keep = set(self.outputs)
        # Layer by layer where the fake quantisation dumps each tensor it quantises, and
        # where an input holds a NaN: the fake quantisation keeps it, the engine's pair
        # would give it a code.
        import numpy as np
        layered = self.layered or os.environ.get("DUMP_Q") == "1" or any(
            isinstance(v, np.ndarray) and v.dtype.kind == "f" and np.isnan(v).any() for v in feeds.values())
        steps = self._road(keep_all, layered)
        if log:
            from vexo.api.progress import Bar
            steps = Bar(steps, desc="I Simulator         ", ncols=100)
        for sess, ins, consts, outs, frees, stretch in steps:
            feed = {}
            for name, par in ins:
                feed[name] = store[name] if par is None else symmetric(store[name], work, par, sess)
            feed.update(consts)
            if stretch:
                store.update(zip((name for name, _ in outs), sess.run(feed)))
            else:
                for (name, par), y in zip(outs, sess.run(feed)):
                    store[name] = y if par is None else _fake_value(fake, y, par, ir=work, can_dump=True,
                                                                    fp16_ranges=ranges)
            for name in frees:
                if name not in keep:
                    store.pop(name, None)
        return store


def _text_stems(names, file_name):
    """Each tensor's text file name (without ".txt"), and the safe names that several tensors
    share (safe name to those tensors, in order). The first of them keeps the safe name, which
    the board's dumps carry too; each later one takes the first "_<k>" after it that no tensor
    uses, so no tensor's text overwrites another's."""
    safe = {}
    for name in dict.fromkeys(names):
        safe.setdefault(file_name(name), []).append(name)
    taken = set(safe)
    stems = {}
    for stem, group in safe.items():
        stems[group[0]] = stem
        k = 1
        for name in group[1:]:
            while f"{stem}_{k}" in taken:
                k += 1
            taken.add(f"{stem}_{k}")
            stems[name] = f"{stem}_{k}"
    return stems, {stem: group for stem, group in safe.items() if len(group) > 1}


def _read_fed_npy(value):
    """The array in a fed ".npy" file (the only files several shape sets take), read once so
    that the shape it is given and its values come from the same read: a file replaced
    between two reads would give them apart. None for anything else, and for a path the
    loader must refuse with its own message (no regular file, no array of real numbers)."""
    import os
    import stat

    import numpy as np
    if not isinstance(value, str) or not value.strip().lower().endswith(".npy"):
        return None
    path = value.strip()
    try:
        # A FIFO is not opened: opening it would wait for a writer.
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        arr = np.load(path, allow_pickle=False)
    except (OSError, ValueError):
        return None
    return arr if isinstance(arr, np.ndarray) and arr.dtype.kind in "biuf" else None


def _model_shaped(rt, name, value, dynamic_idx):
    """`value` in the shape the loaded model declares for the output `name` (its shape set's
    where one is chosen, the batch in front for a batch build), as the board hands it back:
    the build may give an output another shape of the same elements (a 0-D sum comes out of
    the NPU's layers as one element). Anything else is returned as it is."""
    import numpy as np
    entry = (getattr(rt, "inputs_meta", None) or {}).get("attrs", {}).get(name)
    if not isinstance(value, np.ndarray) or not isinstance(entry, dict) or not entry.get("is_output"):
        return value
    shape = entry.get("shape")
    sets = rt.ir.dynamic_shapes
    # A declared scalar is one in every set; the sets' records carry the build's [1] for it.
    if dynamic_idx is not None and sets and name in sets and shape != []:
        shape = sets[name][dynamic_idx]
    if not isinstance(shape, (list, tuple)) or not all(isinstance(d, int) and d >= 0 for d in shape):
        return value
    shape = list(shape)
    batch = getattr(rt.ir, "expand_batch_size", 1) or 1
    if batch > 1:
        if shape and shape[0] == 1:
            shape[0] = batch
        else:
            shape.insert(0, batch)
    if list(value.shape) == shape or int(np.prod(shape)) != value.size:
        return value
    return value.reshape(shape)


def _fake_value(fake, y, par, **kw):
    """`fake` applied to a layer's output by its entry: to each tensor of a sequence, which
    the next layer takes as a sequence again; an empty optional value stays empty."""
    if y is None:
        return None
    if isinstance(y, list):
        return [fake(v, par, **kw) for v in y]
    return fake(y, par, **kw)


def _as_handed_out(graph, tab):
    """`tab` with each graph output that the model file hands out in the type before its
    converter under that tensor's entry, as the build's hand-off moves it: a float16
    conversion there would give inf for the values of an int16 output past 65504, which the
    model file hands out as they are. The other entries are the caller's, unchanged."""
    if not tab:
        return tab
    nodes = graph.model.graph.node
    read = {name for n in nodes for name in n.input}
    made = {o: n for n in nodes for o in n.output}
    moved = {}
    for out in graph.outputs:
        cvt = made.get(out)
        if cvt is None or cvt.op_type != "exDataConvert" or out in read or not cvt.input:
            continue
        o_dtype = next((a.s for a in cvt.attribute if a.name == "o_dtype"), b"")
        src = cvt.input[0]
        if o_dtype in (b"int8", b"int16") or src in graph.inputs or not isinstance(tab.get(src), dict):
            continue
        moved[out] = {**tab[src], "name": out}
    return {**tab, **moved} if moved else tab


# Plans kept per simulator: an inference's, the float and quantised runs of an accuracy
# analysis, and one more (another shape set). Each holds an engine, with its worker threads,
# per layer, so they are not kept without bound.
_PLANS = 4


class Simulator:
    @classmethod
    def for_model_file(cls, model, batch=1):
        """The simulator of the ONNX graph a model file carries (built for `batch` samples),
        or None when the graph has no input metadata (a graph compiled outside the build)."""
        if not _ModelFileApi.carries_metadata(model):
            return None
        return cls(_ModelFileApi(model, batch), log=False)

    def run_raw(self, feeds, inputs_pass_through, keep_all=False):
        """The tensors of one run on raw inputs by name, each in the graph's layout and shape
        (normalised and quantised here, as the NPU takes them): the graph's outputs, or with
        `keep_all` every tensor the layers produce."""
        attrs = self.rt.inputs_meta["attrs"]
        plan = self._plan(None, None, keep_all)
        # By each input's index: one the shape sets' data made constant is no graph input.
        n = max((attrs[name]["idx"] for name in plan.prep.inputs), default=-1) + 1
        passes = [0] * n
        for name in plan.prep.inputs:
            passes[attrs[name]["idx"]] = inputs_pass_through.get(name, 0)
        shapes = {name: list(feeds[name].shape) for name in plan.prep.inputs}
        prepared = self._prepare(plan.prep, plan.tab, feeds, ["nchw"] * n, passes, None, shapes)
        return plan.run(prepared, keep_all, self.log)

    def __init__(self, rt, log=True, output_dir=None, infer_once=False, *, _replan=False):
        if getattr(rt, "ir", None) is None:
            from vexo.api.vexo_log import VEXOLog
            VEXOLog.e("The model has not been loaded, please load it first!")
        self.rt = rt
        self.log = log
        self.output_dir = output_dir
        # A run prepares the layers and their sessions once per state of the graph and the
        # table (see `_plan`), so this changes nothing.
        self.infer_once = infer_once
        # Every call prepares anew and runs each layer on its own, as the simulator did
        # before it kept its plans and made stretches: the road the benchmark and the tests
        # compare with.
        self._replan = _replan
        self._plans = {}
        self._graph_print = None
        # The quantiser's table fingerprint last seen, with its bytes and whether it is empty.
        self._tab_seen = (None, None, None)

    def _table(self):
        quantizer = getattr(self.rt, "quantizer", None)
        tab = quantizer.quant_tab if quantizer is not None else getattr(self.rt, "quant_tab", None)
        return tab or {}

    def _plan(self, tab, dynamic_idx, keep_all):
        """The plan of the graph and table as they are now; `tab` None stands for the API
        object's table. The user may rebuild or edit either between calls, so each call
        compares the graph's fingerprint and the table's bytes with those the kept plans
        were made for."""
        import pickle
        if self._replan:
            return _Plan(self.rt, self._table() if tab is None else tab, dynamic_idx, keep_all, layered=True)
        graph_print = self.rt.ir.fingerprint()
        if graph_print != self._graph_print:
            self._plans.clear()
            self._graph_print = graph_print
        tab_print = None
        if tab is None:
            # A quantiser tells cheaply whether its table changed: reading it converts every
            # entry, which costs a small model's run.
            tab_print = getattr(getattr(self.rt, "quantizer", None), "quant_tab_fingerprint", None)
            tab_print = tab_print() if tab_print is not None else None
            if tab_print is not None and self._tab_seen[0] == tab_print:
                tab_bytes, empty = self._tab_seen[1:]
            else:
                tab = self._table()
        if tab is not None:
            try:
                tab_bytes = pickle.dumps(tab, protocol=pickle.HIGHEST_PROTOCOL)
            except Exception:  # noqa: BLE001 - a table that cannot be written out cannot be compared: no plan is kept
                return _Plan(self.rt, tab, dynamic_idx, keep_all)
            empty = not tab
            if tab_print is not None:
                self._tab_seen = (tab_print, tab_bytes, empty)
        key = (tab_bytes, dynamic_idx, empty and not keep_all)
        plan = self._plans.get(key)
        if plan is None:
            if len(self._plans) >= _PLANS:
                del self._plans[next(iter(self._plans))]
            # Built from a copy of the table: the caller's dict may change after this call.
            plan = self._plans[key] = _Plan(self.rt, pickle.loads(tab_bytes), dynamic_idx, keep_all)
        return plan

    def _prepare(self, work, tab, inputs, data_format, inputs_pass_through, dynamic_idx, shapes=None):
        import numpy as np
        calib_kit, vexo_utils, _ = _modules()
        attrs = self.rt.inputs_meta["attrs"]
        if not isinstance(inputs, (list, dict)):
            from vexo.api.vexo_log import VEXOLog
            VEXOLog.e("Not support inputs type!")
        feeds = {}
        for name in work.inputs:
            attr = attrs[name]
            i = attr["idx"]
            img = inputs[name] if isinstance(inputs, dict) else inputs[i]
            if inputs_pass_through[i] != 0:
                feeds[name] = img
                continue
            shape = shapes[name] if shapes else attr["shape"]
            layout = data_format[i]
            built = None
            if dynamic_idx is not None and work.dynamic_shapes and name in work.dynamic_shapes:
                shape = work.dynamic_shapes[name][dynamic_idx]
                read = _read_fed_npy(img)
                if read is not None:
                    img, layout = read, "nchw"  # a ".npy" file's array is "nchw", as the loader takes it
                if isinstance(img, np.ndarray) and img.ndim == 0:
                    # The set records the build's one element of a scalar input: the scalar the
                    # model declares is taken as it is, as without shape sets.
                    from vexo.api import ground_kit
                    built, shape = shape, ground_kit.declared_dims(self.rt.inputs_meta, name, shape)
            par = tab.get(name) or None
            img = vexo_utils.get_input_img(img, layout, shape, attr["layout"], attr["rgb2bgr"],
                                           work.expand_batch_size)
            img = vexo_utils.preprocess_input(img, attr["layout"], attr["mean"], attr["std"], attr["dtype"], par)
            if par:
                if attr["dtype"] in ("int8", "uint8"):
                    img = calib_kit.dequant_tensor(img, par, "float32", attr["dtype"])
                else:
                    img = calib_kit.fake_tensor(img, par, ir=work, can_dump=True)
            if isinstance(img, np.ndarray) and img.ndim == 0:
                # The build carries a scalar input as one element and makes its layers on that
                # shape: a scalar there gives a Gather by it another rank, and the session a
                # second run keeps refuses it.
                if built is None:
                    built = work.get_shape(name)
                if isinstance(built, (list, tuple)) and list(built) == [1]:
                    img = img.reshape(1)
            feeds[name] = img
        return feeds

    def _run(self, tab, inputs, data_format, inputs_pass_through, dynamic_idx, keep_all=False):
        """The tensors of one run by name: the graph's outputs, or with `keep_all` every
        tensor the layers produce. `tab` None is the API object's table."""
        plan = self._plan(tab, dynamic_idx, keep_all)
        feeds = self._prepare(plan.prep, plan.tab, inputs, data_format, inputs_pass_through, dynamic_idx)
        return plan.run(feeds, keep_all, self.log)

    def inference(self, inputs, data_format, inputs_pass_through, dynamic_idx=None):
        """One array per graph output, in the graph's output order. `inputs` is a list indexed
        by each input's `idx` or a dict by input name; `data_format` gives each array's layout,
        and a non-zero `inputs_pass_through` entry feeds that input as given."""
        store = self._run(None, inputs, data_format, inputs_pass_through, dynamic_idx)
        return [_model_shaped(self.rt, name, store[name], dynamic_idx) for name in self.rt.ir.outputs]

    def accuracy_analysis(self, inputs, target=None, dynamic_idx=None):
        """Every tensor of one run, float and quantised, as text under `output_dir`
        ("simulator/fp32", "simulator/quant"), and each tensor's cosine and Euclidean distance
        to the float run, for the simulator and, where "runtime/<name>.txt" holds a board's
        dump of it, for the board (logged and written as "error_analysis.txt"). Tensors whose
        safe names meet get texts of their own and no board comparison (see `_text_stems`).
        `inputs` holds one entry per model input (by its `idx`): an image, a ".npy" path or an
        array in "nchw"."""
        import glob
        import os

        import numpy as np
        from vexo.api.libnmath import nmath
        from vexo.api.vexo_log import VEXOLog
        from vexo.api.vexo_utils import file_name
        api = self.rt
        out_dir = self.output_dir if self.output_dir is not None else "snapshot"
        tab = self._table()
        # Inputs go by each model input's index, those the shape sets' data made constants
        # included: a short list would fail on a missing one, a long one would leave some out
        # unseen.
        n = len({a["idx"] for a in api.inputs_meta["attrs"].values() if not a["is_output"]}) or len(api.ir.inputs)
        if len(inputs) != n:
            VEXOLog.e(f"The number of inputs is wrong: the model takes {n}, but accuracy_analysis was given "
                      f"{len(inputs)}!")
        runs = {kind: self._run(table, list(inputs), ["nchw"] * n, [0] * n, dynamic_idx, keep_all=True)
                for kind, table in (("fp32", {}), ("quant", tab))}
        stems, shared = _text_stems([name for run in runs.values() for name, value in run.items()
                                     if isinstance(value, np.ndarray)], file_name)
        board = {os.path.basename(p)[:-4]: p for p in glob.glob(os.path.join(out_dir, "runtime", "*.txt"))}

        def listed(words):
            return ", ".join(repr(w) for w in words[:-1]) + f" and {words[-1]!r}"

        for stem, names in shared.items():
            line = (f"The tensors {listed(names)} give the same file name {stem!r}: their texts are "
                    f"{listed([stems[k] + '.txt' for k in names])}.")
            if stem in board:
                # The board names its dumps the same way: its text may be any one of them.
                line += f" The board's {stem + '.txt'!r} may hold any of them, so none is compared with it."
            VEXOLog.w(line)
        for kind, run in runs.items():
            folder = os.path.join(out_dir, "simulator", kind)
            os.makedirs(folder, exist_ok=True)
            for name, value in run.items():
                if not isinstance(value, np.ndarray):
                    continue
                path = os.path.join(folder, stems[name] + ".txt")
                if value.dtype.kind in "iub":
                    # Token ids, masks, shapes and indices: the text kernel takes floats only,
                    # and a float text of a large int64 would not read back as the same value.
                    np.savetxt(path, value.reshape(-1), fmt="%d")
                else:
                    if value.dtype not in (np.float32, np.float64):
                        value = value.astype(np.float32)  # float16 and the like, exactly
                    nmath.savetxt(path, np.ascontiguousarray(value))

        def measures(ref, got):
            ref = np.asarray(ref, np.float64).ravel()
            got = np.asarray(got, np.float64).ravel()
            if ref.size != got.size:
                return "-", "-"
            norm = np.linalg.norm(ref) * np.linalg.norm(got)
            if norm:
                cos = float(ref @ got / norm)
            else:
                # An all-zero side (an all-false mask, a zeroed branch) has no direction: two
                # of them are the same tensor, one against values shares nothing with them.
                cos = 1.0 if not ref.any() and not got.any() else 0.0
            return f"{cos:.6f}", f"{float(np.linalg.norm(ref - got)):.6f}"

        lines = [f"{'tensor':<40} {'simu cos':>10} {'simu euc':>12} {'board cos':>10} {'board euc':>12}"]
        for name, ref in runs["fp32"].items():
            if name not in runs["quant"] or not isinstance(ref, np.ndarray):
                continue
            simu = measures(ref, runs["quant"][name])
            dumped = None if file_name(name) in shared else board.get(file_name(name))
            hw = measures(ref, np.loadtxt(dumped, ndmin=1)) if dumped else ("-", "-")
            lines.append(f"{name:<40} {simu[0]:>10} {simu[1]:>12} {hw[0]:>10} {hw[1]:>12}")
        report = "\n".join(lines)
        # Beside the tensors, so a board's analysis keeps its comparison with its dumps.
        with open(os.path.join(out_dir, "error_analysis.txt"), "w") as f:
            f.write(report + "\n")
        VEXOLog.i(report)
        return 0
