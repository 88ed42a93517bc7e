"""The TensorFlow-to-ONNX converter layer over the tf2onnx library.

Importing this package loads nothing heavy; its submodule `convert` imports TensorFlow and
tf2onnx, so only the importers that need them pay for it (and fail without them).
"""
