"""The libnmath kernels beside the NumPy expressions they replace, in one run:
fake quantisation of a 16M-element float32 tensor (per tensor and per output channel),
float16 rounding of the same tensor, and the KL threshold search of the calibration
(1023-bin histogram, 128 levels). Prints one line per case and the usable core count.

    python bench/nmath_bench.py            # all cores this process may use
    taskset -c 0,1 python bench/nmath_bench.py   # as on a 2-core machine
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python"))
sys.path.insert(1, os.path.join(ROOT, "tests", "py", "libnmath"))

import numpy as np  # noqa: E402

from nmath_reference import fake as np_fake, kl_search  # noqa: E402
from vexo.api.libnmath import nmath  # noqa: E402


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def case(name, native, reference, repeat, check):
    a, b = native(), reference()
    check(a, b)
    tn, tr = best_of(native, repeat), best_of(reference, repeat)
    print(f"{name:34s} numpy {tr * 1e3:9.1f} ms   libnmath {tn * 1e3:8.2f} ms   x{tr / tn:7.1f}")
    return tr / tn


def main():
    rng = np.random.default_rng(0)
    t = (rng.standard_normal((256, 256, 16, 16)) * 3).astype(np.float32)  # 16M elements
    s1, z1 = np.array([0.05], np.float32), np.array([3.0], np.float32)
    sc = (rng.random((256, 1, 1, 1)) * 0.1 + 0.01).astype(np.float32)
    zc = np.zeros_like(sc)
    same_bits = lambda a, b: np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))  # noqa: E731
    print(f"usable cores: {len(os.sched_getaffinity(0))}, tensor {t.size} elements")
    ratios = {}
    ratios["fake per tensor"] = case("fake, per tensor, int8", lambda: nmath.fake(t, s1, z1, -128, 127),
                                     lambda: np_fake(t, s1, z1, -128, 127), 5, same_bits)
    ratios["fake per channel"] = case("fake, per channel (256,1,1,1)", lambda: nmath.fake(t, sc, zc, -128, 127),
                                      lambda: np_fake(t, sc, zc, -128, 127), 5, same_bits)
    ratios["fp16"] = case("fake_fp16", lambda: nmath.fake_fp16(t),
                          lambda: t.astype(np.float16).astype(np.float32), 5, np.testing.assert_array_equal)

    mags = np.abs(rng.standard_normal(1_000_000) * rng.choice([0.2, 1.0, 3.0], 1_000_000))
    counts = np.histogram(mags, bins=1024, range=(0, mags.max()))[0].astype(np.float32)[1:]

    def same_choice(a, b):
        assert a["min_id"] == b[1] and abs(a["min_kl"] - b[0]) <= 1e-4 * abs(b[0]), (a, b)

    ratios["kl"] = case("calc_kl, 1023 bins, 128 levels", lambda: nmath.calc_kl(counts, 128),
                        lambda: kl_search(counts, 128), 3, same_choice)
    ok = ratios["fake per tensor"] >= 3 and ratios["fake per channel"] >= 3 and ratios["kl"] >= 10
    print("targets (fake x3, KL x10):", "met" if ok else "NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
