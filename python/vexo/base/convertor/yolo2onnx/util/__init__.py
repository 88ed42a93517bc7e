"""Darknet networks to ONNX: the parser and graph builder."""
