"""The package's reference inference: one ONNX model of a model graph run on given arrays.

Standard operators run in onnxruntime, extended operators through `extend_infer`. A model
with extended nodes is cut into maximal stretches of standard nodes, each run as one engine
session, with the extended nodes computed between them.

onnxruntime and the operator registry are imported when first needed: modules that import
this one at load must not fail for want of them.
"""
import copy

import numpy as np

__all__ = ["Session"]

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


def _declared_shape(vi):
    if not vi.type.HasField("tensor_type") or not vi.type.tensor_type.HasField("shape"):
        return []
    out = []
    for d in vi.type.tensor_type.shape.dim:
        if d.HasField("dim_value"):
            out.append(d.dim_value)
        elif d.HasField("dim_param"):
            out.append(d.dim_param)
        else:
            out.append(None)
    return out


def _declared_type(vi):
    if vi.type.HasField("tensor_type"):
        return _ENGINE_TYPE.get(vi.type.tensor_type.elem_type, "tensor(undefined)")
    if vi.type.HasField("sequence_type"):
        return "seq"
    return None


def _elem_np_dtype(vi):
    from onnx import helper
    if not vi.type.HasField("tensor_type") or not vi.type.tensor_type.elem_type:
        return None
    try:
        return np.dtype(helper.tensor_dtype_to_np_dtype(vi.type.tensor_type.elem_type))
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
    return helper.make_tensor_value_info(name, elem, shape)


def _graph_refs(graph, out):
    """Every name the nodes of a sub-graph read, for the outer-scope names it captures."""
    for n in graph.node:
        out.update(i for i in n.input if i)
        for a in n.attribute:
            if a.HasField("g"):
                _graph_refs(a.g, out)
            for g in a.graphs:
                _graph_refs(g, out)


def _node_reads(node):
    reads = [i for i in node.input if i]
    captured = set()
    for a in node.attribute:
        if a.HasField("g"):
            _graph_refs(a.g, captured)
        for g in a.graphs:
            _graph_refs(g, captured)
    return reads, captured


class _Stretch:
    """Consecutive standard nodes run as one engine session."""

    def __init__(self, nodes):
        self.nodes = nodes
        self.inputs = []
        self.outputs = []
        self.engine = None


class Session:
    def __init__(self, ir, model=None, forbit_release=False):
        self.ir = ir
        model = ir.model if model is None else model
        # A private copy: callers change or drop their model right after construction.
        self.model = copy.deepcopy(model)
        # `forbit_release` is accepted and has no effect: sessions are run many times.
        self.forbit_release = bool(forbit_release)
        g = self.model.graph
        # Constant values as they are now; later edits of the graph do not reach the session.
        self._consts = {}
        for t in g.initializer:
            arr = ir.get_array(t)
            self._consts[t.name] = None if arr is None else np.array(arr, copy=True)
        self._inputs = [_Desc(i.name, _declared_shape(i), _declared_type(i))
                        for i in g.input if i.name not in self._consts]
        self._outputs = [_Desc(o.name, _declared_shape(o), _declared_type(o)) for o in g.output]
        self._out_dtypes = [_elem_np_dtype(o) for o in g.output]
        self._vi = {v.name: v for v in list(g.value_info) + list(g.input) + list(g.output)}
        self._plan = None

    # ---- descriptors
    def get_inputs(self):
        return self._inputs

    def get_outputs(self):
        return self._outputs

    def get_node0_name(self):
        return self.model.graph.node[0].name

    # ---- planning
    def _make_plan(self):
        from vexo.base.addon_kind.addon_kind import addon_kinds
        g = self.model.graph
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
                ins, seen, made = [], set(), set()
                for n in nodes:
                    reads, captured = _node_reads(n)
                    for name in reads + sorted(captured):
                        if name not in made and name not in seen and name in available:
                            seen.add(name)
                            ins.append(name)
                    made.update(o for o in n.output if o)
                step.inputs = ins
                step.outputs = [o for o in dict.fromkeys(produced) if o in needed_after[k]]
            available.update(produced)
        self._plan = plan

    def _engine(self, stretch, env):
        import onnxruntime as ort
        from onnx import helper
        g = self.model.graph
        ins = [_symbolic_vi(n, value=env.get(n), template=self._vi.get(n), tag="i_") for n in stretch.inputs]
        outs = [_symbolic_vi(n, template=self._vi.get(n), tag="o_") for n in stretch.outputs]
        model = self._stretch_model(stretch, ins, outs)
        if any(o.type.HasField("tensor_type") and not o.type.tensor_type.elem_type for o in outs):
            # The engine takes no output without an element type: infer the missing ones.
            from onnx import shape_inference
            inferred = shape_inference.infer_shapes(self._stretch_model(stretch, ins, []))
            known = {v.name: v for v in list(inferred.graph.value_info) + list(inferred.graph.output)}
            outs = [_symbolic_vi(o.name, template=known.get(o.name, o), tag="o_") for o in outs]
            model = self._stretch_model(stretch, ins, outs)
        opts = ort.SessionOptions()
        opts.log_severity_level = 3
        return ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])

    def _stretch_model(self, stretch, ins, outs):
        from onnx import helper
        graph = helper.make_graph(stretch.nodes, self.model.graph.name or "g", ins, outs)
        return helper.make_model(graph, opset_imports=list(self.model.opset_import),
                                 ir_version=self.model.ir_version)

    # ---- running
    def run(self, input_feed, inters=None, quant_tab=None):
        if self._plan is None:
            self._make_plan()
        if quant_tab is None:
            quant_tab = {}
        # A fake quantisation of the standard nodes with `quant_tab` would go here; for now
        # the table reaches only the extended operators, and callers fake the rest.
        env = {}
        for name, arr in self._consts.items():
            if name in input_feed:
                fed = input_feed[name]
                if arr is not None and isinstance(fed, np.ndarray) and fed.dtype != arr.dtype:
                    fed = fed.astype(arr.dtype)
                env[name] = fed
            else:
                env[name] = arr
        for d in self._inputs:
            env[d.name] = input_feed[d.name]
        for step in self._plan:
            if isinstance(step, _Stretch):
                if step.engine is None:
                    step.engine = self._engine(step, env)
                if not step.outputs:
                    continue
                feed = {n: env[n] for n in step.inputs}
                for n, v in zip(step.outputs, step.engine.run(step.outputs, feed)):
                    env[n] = v
            else:
                from vexo.base.addon_kind.addon_kind import extend_infer
                args = [env.get(n) if n else None for n in step.input]
                outs = extend_infer(self.ir, step, args, inters, quant_tab)
                for n, v in zip(step.output, outs):
                    if n:
                        env[n] = v
        result = []
        for d, dt in zip(self._outputs, self._out_dtypes):
            v = env[d.name]
            if dt is not None and isinstance(v, np.ndarray) and v.dtype != dt:
                v = v.astype(dt)
            result.append(v)
        return result
