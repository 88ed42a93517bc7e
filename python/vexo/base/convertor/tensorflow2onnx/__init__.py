"""TensorFlow frozen graphs and TFLite files to ONNX."""
