"""The matrix-product operators on a BERT-base encoder block (hidden 768, 12 heads of 64,
sequence 128, feed-forward 3072, float32) against NumPy statements of the same computations
built on `numpy.matmul`: the three projections of the block as `exDotProduct` nodes (weight
as A, activations as B, bias added), and the attention as one `exDotAttend` node (mask,
scale 1/8). Prints the best time of each and the ratio ours / NumPy (below 1: faster).

    python bench/structural_bench.py
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))

import numpy as np  # noqa: E402
from onnx import helper  # noqa: E402

from onnx_models import make_model  # noqa: E402
from vexo.api.model_net import IRGraph  # noqa: E402
from vexo.base.addon_kind import exDotAttend, exDotProduct  # noqa: E402

HIDDEN, HEADS, SEQ, FFN = 768, 12, 128, 3072
HEAD = HIDDEN // HEADS
REPEAT = 30


def best_time(fn):
    """The best of REPEAT runs: the machine is shared, and other work only ever adds time."""
    fn()
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.min(times))


def graph(op, shapes, **attrs):
    names = [f"i{i}" for i in range(len(shapes))]
    node = helper.make_node(op, names, ["y"], name="n", **attrs)
    return node, IRGraph(make_model([node], list(zip(names, shapes)), [("y", None)]))


def np_dot_product(a, b, c):
    k, n, m = b.shape[1], a.shape[3], b.shape[3]
    out = np.matmul(a.reshape(-1, k, n).transpose(0, 2, 1), b.reshape(-1, k, m)).reshape(-1, n, 1, m)
    return out + c


def np_attention(q, k, v, mask, scale):
    qv, kv, vv = q.reshape(q.shape[0], q.shape[1], -1), k.reshape(k.shape[0], q.shape[1], -1), \
        v.reshape(v.shape[0], v.shape[1], -1)
    s = np.matmul(kv.transpose(0, 2, 1), qv) * scale
    s += mask[:, :, 0, :]
    e = np.exp(s - s.max(axis=1, keepdims=True))
    p = e / e.sum(axis=1, keepdims=True)
    o = np.matmul(vv, p)
    return o.reshape((o.shape[0], v.shape[1]) + q.shape[2:])


def block_cases():
    """(label, our call, the NumPy statement) for each of the block's products."""
    rng = np.random.default_rng(0)
    f = lambda *s: rng.standard_normal(s).astype(np.float32)  # noqa: E731
    cases = []
    for label, k, n in [("exDotProduct QKV projection", HIDDEN, 3 * HIDDEN),
                        ("exDotProduct FFN up", HIDDEN, FFN), ("exDotProduct FFN down", FFN, HIDDEN)]:
        a, b, c = f(1, k, 1, n), f(1, k, 1, SEQ), f(1, n, 1, 1)
        node, ir = graph("exDotProduct", [list(a.shape), list(b.shape), list(c.shape)])
        cases.append((label, lambda ir=ir, node=node, a=a, b=b, c=c:
                      exDotProduct.exDotProduct_infer(ir, node, [a, b, c], None, {})[0],
                      lambda a=a, b=b, c=c: np_dot_product(a, b, c)))

    q, k, v = f(HEADS, HEAD, 1, SEQ), f(HEADS, HEAD, 1, SEQ), f(HEADS, HEAD, 1, SEQ)
    mask = np.where(rng.random((1, SEQ, 1, SEQ)) < 0.1, -10000.0, 0.0).astype(np.float32)
    scale = 1.0 / np.sqrt(HEAD)
    node, ir = graph("exDotAttend", [list(q.shape), list(k.shape), list(v.shape), list(mask.shape)], scale=scale)
    cases.append(("exDotAttend 12 heads", lambda: exDotAttend.exDotAttend_infer(ir, node, [q, k, v, mask], None, {})[0],
                  lambda: np_attention(q, k, v, mask, np.float32(scale))))
    return cases


def main():
    cases = block_cases()
    # All of ours first: NumPy's BLAS threads keep spinning for a while after each of its
    # products, which would tax whatever runs next.
    ours_t = [best_time(ours) for _, ours, _ in cases]
    np_t = [best_time(ref) for _, _, ref in cases]
    for label, ours, ref in cases:
        np.testing.assert_allclose(ours(), ref(), rtol=1e-3, atol=1e-3, err_msg=label)

    print(f"BERT-base block, sequence {SEQ}, float32; best of {REPEAT} runs")
    print(f"{'operator':32s} {'ours ms':>9s} {'NumPy ms':>9s} {'ratio':>6s}")
    for (label, _, _), o, r in zip(cases, ours_t, np_t):
        print(f"{label:32s} {o * 1e3:9.2f} {r * 1e3:9.2f} {o / r:6.2f}")


if __name__ == "__main__":
    main()
