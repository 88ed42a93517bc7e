"""A differential fuzzer for the graph passes beyond the fusion rules: the rule fuzzer's
generator, oracle pieces, axes and shrinker, one oracle per pass."""
