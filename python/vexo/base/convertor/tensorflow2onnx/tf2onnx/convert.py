"""`from_graph_def` and `_convert_common`: the two entries the importers call.

Both forward to tf2onnx 1.16.1 (pinned: `_convert_common` is private there). That release
predates NumPy 2: its pre-mapping constant-fold rewriter builds a table holding `np.cast`,
which NumPy 2 removed, so the rewriter raises before it folds anything. Conversions that
keep going past rewriter errors only lose those folds and log an error; the TFLite path does
not keep going and fails outright. For the duration of each call the rewriter is replaced
by `_fold_constants` below, which does the same folds with NumPy 2's API.

The library reads every TFLite constant as a dense buffer. Weights stored sparse (read at
run time by a DENSIFY operator) are expanded by the core's densifier for the TFLite path,
and the output of each DENSIFY that reads one becomes the dense constant; a tensor or operator the library
cannot read or convert is named in the error it raises.
"""
import contextlib
import threading

import numpy as np
import onnx
from onnx import helper as _helper
from tf2onnx import convert as _lib
from tf2onnx import tflite_utils as _tflite_utils
from tf2onnx import tfonnx as _tfonnx
from tf2onnx import utils as _utils

from vexo.api import tflite_probe as _tflite_probe
from vexo.api.vexo_base import _tflite_check, _tflite_densify

__all__ = ["from_graph_def", "_convert_common"]

_lock = threading.Lock()


def _fold_value(op, inputs):
    """The value of `op` on constant `inputs`, or None when the op is not folded here."""
    kind = op.type
    if kind == "Add":
        return np.add(*inputs)
    if kind == "Sub":
        return np.subtract(*inputs)
    if kind == "Mul":
        return np.multiply(*inputs)
    if kind == "Less":
        return np.less(*inputs)
    if kind == "GreaterEqual":
        return np.greater_equal(*inputs)
    if kind == "Sqrt":
        return np.sqrt(*inputs)
    if kind == "Cast":
        return np.asarray(inputs[0], dtype=_utils.map_onnx_to_numpy_type(op.get_attr_int("to")))
    if kind == "ConcatV2":
        return np.concatenate(tuple(inputs[:-1]), inputs[-1])
    if kind == "ListDiff":
        return np.setdiff1d(*inputs).astype(_utils.map_onnx_to_numpy_type(op.get_attr_int("out_idx")))
    if kind == "Pack":
        return np.stack(inputs, axis=op.get_attr_int("axis"))
    if kind == "Range":
        return np.arange(*inputs, dtype=_utils.map_onnx_to_numpy_type(op.get_attr_int("Tidx")))
    return None


def _fold_constants(g, ops):
    """Replaces ops whose inputs are all constants by their value, until none is left.

    Graph outputs stay computed nodes; an op that cannot be folded (unknown value, a
    NumPy error) is left as it is, which only costs the fold.
    """
    ops = list(ops)
    folded = True
    while folded:
        folded = False
        for idx, op in enumerate(ops):
            if op.type not in _FOLDED or set(op.output) & set(g.outputs):
                continue
            if not op.inputs or not all(node.is_const() for node in op.inputs):
                continue
            try:
                val = _fold_value(op, [node.get_tensor_value(as_list=False) for node in op.inputs])
            except Exception:  # pylint: disable=broad-except
                continue
            if val is None:
                continue
            new_name = _utils.make_name(op.name)
            old_output = op.output[0]
            ops[idx] = g.make_const(new_name, np.asarray(val))
            for consumer in g.find_output_consumers(old_output):
                g.replace_input(consumer, old_output, new_name)
            folded = True
    return ops


_FOLDED = {"Add", "Sub", "Mul", "Less", "GreaterEqual", "Sqrt", "Cast", "ConcatV2", "ListDiff", "Pack", "Range"}


@contextlib.contextmanager
def _numpy2_rewriters():
    # The rewriter list is assembled from tfonnx's module names at each conversion, so the
    # replacement is seen there; the lock keeps concurrent conversions from restoring it
    # under one another.
    with _lock:
        saved = _tfonnx.rewrite_constant_fold
        _tfonnx.rewrite_constant_fold = _fold_constants
        try:
            yield
        finally:
            _tfonnx.rewrite_constant_fold = saved


def _unconverted_ops(graph, found):
    for node in graph.node:
        if not onnx.defs.has(node.op_type, node.domain):
            found.add(node.op_type)
        for attr in node.attribute:
            for sub in ([attr.g] if attr.HasField("g") else []) + list(attr.graphs):
                _unconverted_ops(sub, found)
    return found


def from_graph_def(graph_def, input_names=None, output_names=None, opset=None, shape_override=None,
                   inputs_as_nchw=None, **kwargs):
    """A TensorFlow `GraphDef` to the pair (ONNX model, external tensor storage).

    Names are tensor names ("x:0"); `shape_override` maps a name to its size in the graph's
    own layout; the inputs named in `inputs_as_nchw` become channel-first. Raises
    ValueError when an operation has no ONNX form.
    """
    with _numpy2_rewriters():
        model, storage = _lib.from_graph_def(graph_def, input_names=input_names, output_names=output_names,
                                             opset=opset, shape_override=shape_override,
                                             inputs_as_nchw=inputs_as_nchw, **kwargs)
    # The library converts graphs past the operations it cannot map, logging them and
    # leaving them in the model as they were: such a model is no ONNX model at all.
    left = _unconverted_ops(model.graph, set())
    if left:
        raise ValueError("The TensorFlow operations {} could not be converted to ONNX!".format(sorted(left)))
    _name_fake_quantised_weights(graph_def, model.graph)
    return model, storage


def _rename_tensors(graph, names):
    """Renames the tensors of `graph` by the map `names`, in one pass."""
    for node in graph.node:
        node.input[:] = [names.get(name, name) for name in node.input]
        node.output[:] = [names.get(name, name) for name in node.output]
        for attr in node.attribute:  # a subgraph may read the outer tensor
            for sub in ([attr.g] if attr.HasField("g") else []) + list(attr.graphs):
                _rename_tensors(sub, names)
    for info in graph.value_info:
        info.name = names.get(info.name, info.name)


def _name_fake_quantised_weights(graph_def, graph):
    """Names each Conv weight converted from a fake-quantisation node so that it holds the
    importer's key for that node.

    The importer's weight ranges are keyed by the fake-quantisation node's name when it holds
    "weights_quant" and by its weight input otherwise, and find their Conv by that key being
    part of the weight's name. The library names the converted weight after the node only
    ("c2/fq_DequantizeLinear__20:0"), so the second kind of key would meet no Conv; the weight
    is renamed with the node's name replaced by its input ("c2/weights/read_DequantizeLinear__20:0").
    A weight that reaches its Conv through layout changes (the Reshape of a depthwise kernel)
    is named after the Conv instead; it gets the key in front of its name.
    """
    fake_quants = {node.name: node.input[0] for node in graph_def.node
                   if node.op == "FakeQuantWithMinMaxVars" and node.input}
    if not fake_quants:
        return
    taken = set()
    producer = {}
    for node in graph.node:
        taken.update(node.input)
        taken.update(node.output)
        taken.add(node.name)
        for out in node.output:
            producer[out] = node
    taken.update(t.name for t in graph.initializer)
    taken.update(v.name for v in graph.input)
    taken.update(v.name for v in graph.value_info)
    outputs = {v.name for v in graph.output}  # the caller's names stay as they are
    layout_ops = ("Reshape", "Transpose", "Identity", "Squeeze", "Unsqueeze", "Flatten")

    def owner_of(name):
        # The node whose scope the tensor was made in: the longest name it starts with.
        return max((fq for fq in fake_quants if name.startswith(fq + "_")), key=len, default=None)

    renames = {}
    for node in graph.node:
        if node.op_type != "Conv" or len(node.input) < 2 or node.input[1] in renames:
            continue
        weight = node.input[1]
        if weight in outputs:
            continue
        owner = owner_of(weight)
        if owner is not None:
            if "weights_quant" in owner or fake_quants[owner] in weight:
                continue
            stem, rest = fake_quants[owner], weight[len(owner):]
        else:
            source, seen = weight, set()
            while source in producer and producer[source].op_type in layout_ops and source not in seen:
                seen.add(source)
                source = producer[source].input[0] if producer[source].input else ""
            owner = owner_of(source) if source != weight else None
            if owner is None:
                continue
            key = owner if "weights_quant" in owner else fake_quants[owner]
            if key in weight:
                continue
            stem, rest = key, "_" + weight
        new = stem + rest
        n = 0
        while new in taken:
            n += 1
            new = "{}{}_{}".format(stem, rest, n)
        taken.add(new)
        renames[weight] = new
    if renames:
        _rename_tensors(graph, renames)


class _DenseBuffer:
    """A model buffer holding the dense bytes of a sparse tensor."""

    def __init__(self, data):
        self._data = data

    def DataIsNone(self):  # pylint: disable=invalid-name
        return False

    def DataAsNumpy(self):  # pylint: disable=invalid-name
        return np.frombuffer(self._data, np.uint8)


class _DenseTensor:
    """A sparse tensor, or the output of a DENSIFY of one, seen as a dense constant in a
    buffer of its own."""

    def __init__(self, tensor, buffer):
        self._tensor = tensor
        self._buffer = buffer

    def Buffer(self):  # pylint: disable=invalid-name
        return self._buffer

    def Sparsity(self):  # pylint: disable=invalid-name
        return None

    def __getattr__(self, name):
        return getattr(self._tensor, name)


class _DenseModel:
    """The model with the dense buffers of its sparse tensors, numbered after its own."""

    def __init__(self, model, dense):
        self._model = model
        first = model.BuffersLength()
        # (subgraph, tensor) -> buffer number; numbers above the model's own hold dense bytes
        self.buffer_of = {}
        self._dense = {}
        for k, (graph, tensor, _shape, _type, data) in enumerate(dense):
            self.buffer_of[(graph, tensor)] = first + k
            self._dense[first + k] = _DenseBuffer(data)
        self.graph_of = {model.Subgraphs(i)._tab.Pos: i for i in range(model.SubgraphsLength())}

    def Buffers(self, j):  # pylint: disable=invalid-name
        return self._dense[j] if j in self._dense else self._model.Buffers(j)

    def __getattr__(self, name):
        return getattr(self._model, name)


class _SubgraphView:
    """A subgraph whose sparse tensors read as dense constants, and in which each DENSIFY of
    one is left out, its output read as the same constant (with its own quantisation), as in
    the dense form of the model. It remembers what was read last so that a failure can name
    it."""

    def __init__(self, graph, index, model, opcodes_map):
        self._graph = graph
        self.index = index
        self._buffer_of = {t: b for (g, t), b in model.buffer_of.items() if g == index}
        self._ops = []  # the operators read, by their numbers in the subgraph
        for i in range(graph.OperatorsLength()):
            op = graph.Operators(i)
            if (opcodes_map.get(op.OpcodeIndex()) == "DENSIFY" and op.InputsLength() == 1
                    and op.OutputsLength() == 1 and op.Inputs(0) in self._buffer_of):
                self._buffer_of[op.Outputs(0)] = self._buffer_of[op.Inputs(0)]
                continue
            self._ops.append(i)
        self.tensor = None
        self.operator = None

    def Tensors(self, i):  # pylint: disable=invalid-name
        self.tensor = i
        tensor = self._graph.Tensors(i)
        buffer = self._buffer_of.get(i)
        return tensor if buffer is None else _DenseTensor(tensor, buffer)

    def OperatorsLength(self):  # pylint: disable=invalid-name
        return len(self._ops)

    def Operators(self, i):  # pylint: disable=invalid-name
        self.operator = self._ops[i]
        return self._graph.Operators(self.operator)

    def __getattr__(self, name):
        return getattr(self._graph, name)

    def fault(self, opcodes_map):
        """What was being read: the operator once the operators are read, else the tensor."""
        if self.operator is not None:
            op = self._graph.Operators(self.operator)
            outputs = [self._graph.Tensors(op.Outputs(i)).Name().decode(errors="replace")
                       for i in range(op.OutputsLength()) if op.Outputs(i) != -1]
            return "the TFLite operator {} {} of subgraph {} (outputs {})".format(
                self.operator, opcodes_map.get(op.OpcodeIndex(), "?"), self.index, outputs)
        if self.tensor is not None:
            name = self._graph.Tensors(self.tensor).Name().decode(errors="replace")
            return "the TFLite tensor {!r} (tensor {} of subgraph {})".format(name, self.tensor, self.index)
        return "subgraph {} of the TFLite model".format(self.index)


def _densify_passes_on(nodes):
    """A DENSIFY left in the graph (of no sparse constant) passes its input on."""
    return [_helper.make_node("Identity", list(node.input), list(node.output), name=node.name)
            if node.op_type == "TFL_DENSIFY" else node for node in nodes]


def _named_handler(func, op):
    if getattr(func, "names_its_node", False):  # a subgraph body's mapping, already named
        return func

    def convert_node(g, node, **kwargs):
        try:
            return func(g, node, **kwargs)
        except Exception as ex:
            raise ValueError("The TFLite operator {!r} ({}) could not be converted: {}".format(node.name, op, ex)) from ex
    convert_node.names_its_node = True
    return convert_node


def _read_tables(data):
    """The library's reading of a TFLite file without its interpreter: the subgraphs (main
    graph last), the operator code of each opcode index, and the model table."""
    model = _tflite_utils.Model.GetRootAsModel(bytearray(data), 0)
    opcodes_map = {}
    for i in range(model.OperatorCodesLength()):
        op_code = model.OperatorCodes(i)
        # Old files keep the code in a byte; newer ones mark that byte and use the wide field.
        code = _tflite_utils.lookup_enum(op_code.DeprecatedBuiltinCode(), "BuiltinOperator")
        if code == "PLACEHOLDER_FOR_GREATER_OP_CODES":
            code = _tflite_utils.lookup_enum(op_code.BuiltinCode(), "BuiltinOperator")
        if code == "CUSTOM":
            code = op_code.CustomCode().decode()
        opcodes_map[i] = code
    return _tflite_utils.get_model_subgraphs(model), opcodes_map, model


@contextlib.contextmanager
def _tflite_adapted():
    # Module globals of the library, looked up at each conversion; replaced for the call
    # only, under the same lock as the rewriter.
    read_model = _tflite_utils.read_tflite_model
    parse_graph = _tflite_utils.parse_tflite_graph
    mapping = _tfonnx.tensorflow_onnx_mapping

    def read_tflite_model(tflite_path):
        # Checked and expanded before anything opens the file. The library's own reading
        # opens TensorFlow Lite's interpreter in this process for the tensors' shapes; they
        # come from the interpreter's own process instead, where a file that kills it kills
        # nothing else.
        with open(tflite_path, "rb") as f:
            data = f.read()
        _tflite_check(data)
        dense = _tflite_densify(data)
        graphs, opcodes, model = _read_tables(data)
        try:
            shapes = _tflite_probe.open_model(tflite_path)["tensor_shapes"]
        except _tflite_probe.ProbeError as ex:
            if ex.died:
                raise
            # The library goes on without the interpreter's shapes when it refuses the file.
            _tflite_utils.logger.warning("Error loading model into tflite interpreter: %s", ex)
            shapes = {}
        return graphs, opcodes, _DenseModel(model, dense), shapes

    def parse_tflite_graph(tflite_g, opcodes_map, model, *args, **kwargs):
        index = model.graph_of.get(tflite_g._tab.Pos)  # pylint: disable=protected-access
        try:
            view = _SubgraphView(tflite_g, index, model, opcodes_map)
        except Exception as ex:
            raise ValueError("The converter could not read the operators of subgraph {} of the TFLite model: {}"
                             .format(index, ex)) from ex
        try:
            nodes, *rest = parse_graph(view, opcodes_map, model, *args, **kwargs)
        except Exception as ex:
            raise ValueError("The converter could not read {}: {}".format(view.fault(opcodes_map), ex)) from ex
        return (_densify_passes_on(nodes), *rest)

    def tensorflow_onnx_mapping(g, ops_mapping, *args, **kwargs):
        named = {op: (_named_handler(func, op), kw) for op, (func, kw) in ops_mapping.items()}
        return mapping(g, named, *args, **kwargs)

    _tflite_utils.read_tflite_model = read_tflite_model
    _tflite_utils.parse_tflite_graph = parse_tflite_graph
    _tfonnx.tensorflow_onnx_mapping = tensorflow_onnx_mapping
    try:
        yield
    finally:
        _tflite_utils.read_tflite_model = read_model
        _tflite_utils.parse_tflite_graph = parse_graph
        _tfonnx.tensorflow_onnx_mapping = mapping


def _convert_common(frozen_graph=None, **kwargs):
    """The library's common conversion (a frozen graph, or a TFLite file by `tflite_path`)."""
    with _numpy2_rewriters():
        if kwargs.get("tflite_path") is None:
            return _lib._convert_common(frozen_graph, **kwargs)  # pylint: disable=protected-access
        with _tflite_adapted():
            return _lib._convert_common(frozen_graph, **kwargs)  # pylint: disable=protected-access
