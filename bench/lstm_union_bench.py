"""The fusion of an unrolled LSTM against its length: a Split of the sequence into N slices,
one single-step LSTM per slice chained through its states, a Concat of the step outputs (the
tests' model), fused by the fusion pass with only the rule `fuse_lstm_union`, which is
offered every step. Best of a few runs on a fresh graph per size, then the exponent fitted
(least squares, log-log) to them. Runs from the source tree after `make build`.

    python bench/lstm_union_bench.py [--sizes 250,1000,4000,10000] [--repeats 3]
"""
import argparse
import math
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(1, os.path.join(ROOT, "tests", "py"))
sys.path.insert(2, os.path.join(ROOT, "tests", "py", "rules"))  # the model is the tests' own


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="250,1000,4000,10000")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    from rule_case import fuse, op_types
    from test_lstm_rules import unrolled_model

    sizes, best = [int(s) for s in args.sizes.split(",")], []
    for n in sizes:
        model = unrolled_model(n)
        times = []
        for _ in range(args.repeats):
            t = time.perf_counter()
            ir, _ = fuse(model, ["fuse_lstm_union"])
            times.append(time.perf_counter() - t)
        assert op_types(ir.model) == ["LSTM", "Reshape"], op_types(ir.model)[:5]
        best.append(min(times))
        print(f"{n:>6} steps  best {best[-1]:8.3f} s  {best[-1] / n * 1e6:7.1f} us/step")
    if len(sizes) > 1:
        xs, ys = [math.log(s) for s in sizes], [math.log(b) for b in best]
        mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
        print(f"fitted exponent {slope:.2f}")


if __name__ == "__main__":
    main()
