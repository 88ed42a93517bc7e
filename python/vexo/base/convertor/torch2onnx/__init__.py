"""TorchScript modules to ONNX."""
