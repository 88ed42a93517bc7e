"""The differential rule fuzzer: valid instances of every rule's pattern, drawn from the
ONNX operator schemas and mutated from the rule tests' fixtures, each run through the
fusion pass with that rule alone and checked against the model it started from."""
