"""A differential fuzzer for the graph passes beyond the fusion rules: the rule fuzzer's
generator, oracle pieces, axes and shrinker, one oracle per pass."""
import os

# VEXO_TEST_FUSE_AUDIT=1 runs the fusion pass's audit in every process of the fuzzer (its
# workers import this package too), as it does in the tests.
if os.environ.get("VEXO_TEST_FUSE_AUDIT", "0") not in ("", "0"):
    from vexo.api import pass_driver as _pass_driver
    _pass_driver._set_fuse_audit(True)
