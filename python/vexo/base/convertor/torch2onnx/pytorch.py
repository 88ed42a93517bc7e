"""`from_pytorch` and `is_quantized_model`: the two entries the PyTorch importer calls.

The conversion is the framework's TorchScript-based ONNX exporter, chosen explicitly: the
default exporter of current PyTorch releases does not take a ScriptModule. Quantised
modules export the same way, their quantised operators as QuantizeLinear/DequantizeLinear
pairs around float operators, so the quantisation parameters travel in the graph and the
returned `qat_inf` is empty.

torch and onnx are imported when a function is called: the package imports this module
without needing either.
"""
import os
import tempfile
import warnings

__all__ = ["from_pytorch", "is_quantized_model"]

# Operators that carry quantisation: quantised kernels and the (fake) quantisation steps.
_QUANT_OPS = ("aten::quantize_per_tensor", "aten::quantize_per_channel", "aten::fake_quantize_per_tensor_affine",
              "aten::fake_quantize_per_channel_affine", "aten::fused_moving_avg_obs_fake_quant")
# The TorchScript exporter's highest opset on releases that do not publish it.
_FALLBACK_MAX_OPSET = 17


def _max_opset():
    try:
        from torch.onnx import _constants
        return int(_constants.ONNX_TORCHSCRIPT_EXPORTER_MAX_OPSET)
    except (ImportError, AttributeError):
        return _FALLBACK_MAX_OPSET


def _graph_kinds(block, out):
    for node in block.nodes():
        out.add(node.kind())
        for sub in node.blocks():
            _graph_kinds(sub, out)
    return out


def is_quantized_model(scripted_module):
    """Whether the module computes with quantised tensors: quantised operators or
    quantisation steps in its graph, or quantised parameters or buffers."""
    graph = getattr(scripted_module, "inlined_graph", None)
    if graph is not None:
        for kind in _graph_kinds(graph, set()):
            if kind.startswith("quantized::") or kind in _QUANT_OPS:
                return True
    import torch
    if isinstance(scripted_module, torch.nn.Module):
        tensors = list(scripted_module.parameters()) + list(scripted_module.buffers())
        return any(t.is_quantized for t in tensors)
    return False


def from_pytorch(scripted_module, input_infos, opset):
    """The ONNX model of `scripted_module` for inputs of the shapes in `input_infos` (pairs
    of a name, unused, and a shape), at `opset` or the exporter's highest if lower.
    Returns (model, quantised flag, qat_inf)."""
    import onnx
    import torch
    quantized = bool(is_quantized_model(scripted_module))
    # Example inputs fix the shapes of the export; a private generator leaves the caller's
    # random state alone.
    gen = torch.Generator().manual_seed(0)
    example = tuple(torch.rand(tuple(shape), generator=gen) for _, shape in input_infos)
    target = min(int(opset), _max_opset())
    with tempfile.TemporaryDirectory(prefix="vexo_torch2onnx_") as tmp:
        # A file, not a buffer: the exporter writes weights past the protobuf size limit
        # beside it, and onnx.load brings them in before the folder goes.
        path = os.path.join(tmp, "model.onnx")
        with warnings.catch_warnings():
            # Choosing the TorchScript exporter, and handing it a ScriptModule, is deliberate.
            warnings.filterwarnings("ignore", message=".*legacy TorchScript-based ONNX export")
            warnings.filterwarnings("ignore", message="The input to trace is already a ScriptModule")
            torch.onnx.export(scripted_module, example, path, export_params=True, opset_version=target,
                              operator_export_type=torch.onnx.OperatorExportTypes.ONNX, dynamo=False)
        model = onnx.load(path)
    return model, quantized, {}
