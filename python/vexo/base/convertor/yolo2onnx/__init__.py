"""Darknet networks to ONNX."""
