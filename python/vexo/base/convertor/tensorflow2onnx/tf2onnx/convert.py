"""`from_graph_def` and `_convert_common`: the two entries the importers call.

Both forward to tf2onnx 1.16.1 (pinned: `_convert_common` is private there). That release
predates NumPy 2: its pre-mapping constant-fold rewriter builds a table holding `np.cast`,
which NumPy 2 removed, so the rewriter raises before it folds anything. Conversions that
keep going past rewriter errors only lose those folds and log an error; the TFLite path does
not keep going and fails outright. For the duration of each call the rewriter is replaced
by `_fold_constants` below, which does the same folds with NumPy 2's API.
"""
import contextlib
import threading

import numpy as np
import onnx
from tf2onnx import convert as _lib
from tf2onnx import tfonnx as _tfonnx
from tf2onnx import utils as _utils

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
    return model, storage


def _convert_common(frozen_graph=None, **kwargs):
    """The library's common conversion (a frozen graph, or a TFLite file by `tflite_path`)."""
    with _numpy2_rewriters():
        return _lib._convert_common(frozen_graph, **kwargs)  # pylint: disable=protected-access
