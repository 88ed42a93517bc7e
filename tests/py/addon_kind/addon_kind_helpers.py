"""Small models for the extended-operator tests and the two reference engines: onnxruntime
for standard operators, the registry's computes for extended ones."""
import numpy as np
import onnx
from onnx import helper, numpy_helper

from onnx_models import init, make_model, run_ort, vi  # noqa: F401 (used by the tests through here)
from vexo.base.addon_kind import addon_kind as ak


def run_node_by_node(ir, model, feeds):
    """Every tensor's array: standard nodes one at a time through onnxruntime, extended ones
    through extend_infer."""
    values = dict(feeds)
    for t in model.graph.initializer:
        values[t.name] = numpy_helper.to_array(t)
    opset = model.opset_import[0].version
    for node in model.graph.node:
        inputs = [values[i] if i else None for i in node.input]
        if node.op_type in ak.addon_kinds:
            outs = ak.extend_infer(ir, node, inputs, None, {})
        else:
            ins = [vi(i, list(values[i].shape), helper.np_dtype_to_tensor_dtype(values[i].dtype))
                   for i in node.input if i]
            outs_vi = [helper.make_value_info(o, onnx.TypeProto()) for o in node.output]
            one = helper.make_model(helper.make_graph([node], "one", ins, outs_vi),
                                    opset_imports=[helper.make_opsetid("", opset)], ir_version=8)
            outs = run_ort(one, {i: values[i] for i in node.input if i})
        values.update(zip(node.output, outs))
    return values


def shapes_in(model):
    """Tensor name -> dims of every value info and graph output of the model."""
    out = {}
    for v in list(model.graph.value_info) + list(model.graph.output):
        out[v.name] = [d.dim_value if d.HasField("dim_value") else None for d in v.type.tensor_type.shape.dim]
    return out
