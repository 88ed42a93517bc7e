"""The differential rule fuzzer: valid instances of every rule's pattern, drawn from the
ONNX operator schemas and mutated from the rule tests' fixtures, each run through the
fusion pass with that rule alone and checked against the model it started from."""
import os

# VEXO_TEST_FUSE_AUDIT=1 runs the fusion pass's audit in every process of the fuzzer (its
# workers import this package too), as it does in the tests.
if os.environ.get("VEXO_TEST_FUSE_AUDIT", "0") not in ("", "0"):
    from vexo.api import pass_driver as _pass_driver
    _pass_driver._set_fuse_audit(True)
