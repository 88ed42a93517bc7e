"""The libnmath kernels against the yardsticks that bound them and the NumPy expressions
they replace, on 1 core, 2 cores and all the cores this process may use, each setting in a
child process pinned to its cores (os.sched_setaffinity, set before NumPy loads).

Per kernel: its time as a multiple of a plain pass over the same data (np.copyto into an
existing array for `fake`, np.add.reduce of each input for the measures), and its speed-up
over the NumPy expression.

The roundings are held to 1.5x a copy, and a fresh 64 MB result alone costs about half a
copy more: the OS zeroes each new page before the kernel's first store to it (np.copy,
which also returns a fresh array, takes about 1.5x np.copyto). So they are measured both
ways, each against the copy that does the same: the call (a fresh result) against np.copy,
and the loop alone (the C function writing into an existing array) against np.copyto.

The kernels' times are medians of runs taken in turns. Data: a 16M-element float32 tensor
(two for the measures); KL search over a 1,023-bin histogram with 128 levels.

The matrix products of a BERT-base block (bench/structural_bench.py: the three projections as
`exDotProduct`, the attention as `exDotAttend`) against the same computations on
`numpy.matmul`, whose BLAS is the yardstick: the best of blocks of runs, ours and NumPy's in
turns with a pause after NumPy's (its BLAS threads spin on for a while after a product and
would tax what runs next), in children of their own per core count: their float32 products
run on OpenBLAS, which picks its kernels by CPU whatever the road.

The products run in PRODUCT_RUNS children per core count, taken in turns; each cell is the
median ratio of those runs (the machine is shared, and one child's best can still meet a
neighbour's burst), followed by the runs' ratios.

Each kernel road the CPU has (VEXO_NMATH_ROAD: baseline, avx2, avx512) runs in children of
its own. Prints three Markdown tables with a column per road and core count and one of the
products with a column per core count, whether the one-core targets hold on each road but
the portable one, and whether the products are no slower than NumPy's; exits 1 when any
does not. `--products` runs the products alone.

    python bench/nmath_bench.py [--products]
"""
import ctypes
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY_ROOT = os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python")
REPEAT = 9
PRODUCT_ROUNDS, PRODUCT_BLOCK, PRODUCT_RUNS = 10, 8, 5

# name, yardstick ("copy", "fresh", "sum" or None), row label
KERNELS = [
    ("fake_tensor", "copy", "`fake`, per tensor (int8)"),
    ("fake_channel", "copy", "`fake`, per channel (256, 1, 1, 1)"),
    ("fake_group", "copy", "`fake`, per group of 128"),
    ("fp16", "fresh", "`fake_fp16` (vs `astype` there and back)"),
    ("bf16", "fresh", "`fake_bfp16`"),
    ("tf32", "fresh", "`fake_tfp32`"),
    ("cosine", "sum", "`cosine`"),
    ("mse", "sum", "`mean_squared_error`"),
    ("mse_channel", "sum", "`mean_squared_error_channel`"),
    ("sum_p_n", "sum", "`sum_p_n`"),
    ("kl", None, "`calc_kl`, 1,023 bins, 128 levels"),
]


def median_times(fns, repeat):
    """Median time of each function, the functions run in turns so that they share the
    machine's noise."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - t0)
    return [sorted(t)[len(t) // 2] for t in times]


def product_times(cases):
    """Best time of ours and of NumPy's statement for each (label, ours, NumPy's) case."""
    out = {}
    for label, ours, ref in cases:
        best = [float("inf"), float("inf")]
        for _ in range(PRODUCT_ROUNDS):
            for i, fn in enumerate((ours, ref)):
                fn()
                for _ in range(PRODUCT_BLOCK):
                    t0 = time.perf_counter()
                    fn()
                    best[i] = min(best[i], time.perf_counter() - t0)
            time.sleep(0.3)  # NumPy's BLAS threads back to sleep
        out[label] = {"native": best[0], "numpy": best[1]}
    return out


def products_child(cpus):
    os.sched_setaffinity(0, cpus)  # before NumPy and its thread pools load
    sys.path.insert(0, PY_ROOT)
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    import numpy as np
    from structural_bench import block_cases
    cases = block_cases()
    for label, ours, ref in cases:
        np.testing.assert_allclose(ours(), ref(), rtol=1e-3, atol=1e-3, err_msg=label)
    print(json.dumps({"cores": len(cpus), "products": product_times(cases)}))


def child(cpus):
    os.sched_setaffinity(0, cpus)  # before NumPy and its thread pools load
    sys.path.insert(0, PY_ROOT)
    sys.path.insert(1, os.path.join(ROOT, "tests", "py", "libnmath"))
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    import numpy as np
    from nmath_reference import fake as np_fake, kl_search
    from vexo.api import libnmath
    from vexo.api.libnmath import nmath

    rng = np.random.default_rng(0)
    t = (rng.standard_normal((256, 256, 16, 16)) * 3).astype(np.float32)  # 16M elements
    u = (t + rng.standard_normal(t.shape).astype(np.float32) * 0.1).astype(np.float32)
    dst = np.empty_like(t)
    s1, z1 = np.array([0.05], np.float32), np.array([3.0], np.float32)
    sc = (rng.random((256, 1, 1, 1)) * 0.1 + 0.01).astype(np.float32)
    zc = np.zeros_like(sc)
    tg = t.reshape(256, 512, 128)
    sg = (rng.random((256, 512, 1)) * 0.1 + 0.01).astype(np.float32)
    zg = np.round(rng.standard_normal(sg.shape)).astype(np.float32)
    tf, uf = t.ravel(), u.ravel()

    def low_bits_cleared(drop):
        half = np.uint32((1 << (drop - 1)) - 1)
        mask = np.uint32(~((1 << drop) - 1) & 0xFFFFFFFF)

        def expr():
            b = t.view(np.uint32)
            return ((b + half + ((b >> drop) & np.uint32(1))) & mask).view(np.float32)
        return expr

    def np_cosine():  # as 1 - scipy's cosine distance computes it
        return float(np.dot(tf, uf) / (np.sqrt(np.dot(tf, tf)) * np.sqrt(np.dot(uf, uf))))

    copy = lambda: np.copyto(dst, t)  # noqa: E731
    fresh_copy = lambda: np.copy(t)  # noqa: E731
    add_both = lambda: (np.add.reduce(tf), np.add.reduce(uf))  # noqa: E731
    cases = {
        "fake_tensor": (lambda: nmath.fake(t, s1, z1, -128, 127), lambda: np_fake(t, s1, z1, -128, 127), "bits"),
        "fake_channel": (lambda: nmath.fake(t, sc, zc, -128, 127), lambda: np_fake(t, sc, zc, -128, 127), "bits"),
        "fake_group": (lambda: nmath.fake(tg, sg, zg, -128, 127), lambda: np_fake(tg, sg, zg, -128, 127), "bits"),
        "fp16": (lambda: nmath.fake_fp16(t), lambda: t.astype(np.float16).astype(np.float32), "bits"),
        "bf16": (lambda: nmath.fake_bfp16(t), low_bits_cleared(16), "bits"),
        "tf32": (lambda: nmath.fake_tfp32(t), low_bits_cleared(13), "bits"),
        "cosine": (lambda: nmath.cosine(tf, uf), np_cosine, 1e-4),  # NumPy sums in float32
        "mse": (lambda: nmath.mean_squared_error(t, u), lambda: float(np.mean((t - u) ** 2)), 1e-4),
        "mse_channel": (lambda: nmath.mean_squared_error_channel(t, u),
                        lambda: np.mean((t - u) ** 2, axis=(0, 2, 3)), 1e-4),
        "sum_p_n": (lambda: nmath.sum_p_n(t), lambda: np.array([t[t > 0].sum(), t[t < 0].sum()], np.float32), 1e-4),
    }
    mags = np.abs(rng.standard_normal(1_000_000) * rng.choice([0.2, 1.0, 3.0], 1_000_000))
    counts = np.histogram(mags, bins=1024, range=(0, mags.max()))[0].astype(np.float32)[1:]

    out = {"cores": len(cpus), "simd": libnmath.simd_target}
    for name, (native, reference, check) in cases.items():
        a, b = native(), reference()
        if check == "bits":
            np.testing.assert_array_equal(np.asarray(a).view(np.uint32), np.asarray(b).view(np.uint32))
        else:
            np.testing.assert_allclose(a, b, rtol=check)
        del a, b
        yard = {"copy": copy, "fresh": fresh_copy}.get(dict((k[0], k[1]) for k in KERNELS)[name], add_both)
        tn, tr, ty = median_times([native, reference, yard], REPEAT)
        out[name] = {"native": tn, "numpy": tr, "yardstick": ty}
    # The roundings' loops alone: the C functions writing into an existing array.
    ct, cd = libnmath._c_arr(t), libnmath._c_arr(dst)
    for name, fn in (("fp16", "fake_fp16"), ("bf16", "fake_bfp16"), ("tf32", "fake_tfp32")):
        c_fn = getattr(libnmath.lib, fn)
        loop = lambda c_fn=c_fn: c_fn(ctypes.c_void_p(ct.address), ctypes.c_void_p(cd.address))  # noqa: E731
        assert loop() == 0
        np.testing.assert_array_equal(dst.view(np.uint32), np.asarray(cases[name][0]()).view(np.uint32))
        tl, ty = median_times([loop, copy], REPEAT)
        out[name]["loop"], out[name]["loop_yardstick"] = tl, ty
    got = nmath.calc_kl(counts, 128)
    want = kl_search(counts, 128)
    assert got["min_id"] == want[1] and abs(got["min_kl"] - want[0]) <= 1e-4 * abs(want[0]), (got, want)
    tn, tr = median_times([lambda: nmath.calc_kl(counts, 128), lambda: kl_search(counts, 128)], 3)
    out["kl"] = {"native": tn, "numpy": tr, "yardstick": None}
    print(json.dumps(out))


def machine():
    try:
        text = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        return next(line.split(":", 1)[1].strip() for line in text.splitlines() if line.startswith("Model name"))
    except (OSError, StopIteration):
        return "unknown CPU"


def roads():
    """The kernel roads this CPU can run (VEXO_NMATH_ROAD), narrowest first."""
    flags = set()
    try:
        with open("/proc/cpuinfo") as f:
            flags = set(next((line for line in f if line.startswith("flags")), "").split())
    except OSError:
        pass
    out = ["baseline"]
    if {"avx2", "f16c"} <= flags:
        out.append("avx2")
    if {"avx512f", "avx512vl", "avx512bw", "avx512dq"} <= flags:
        out.append("avx512")
    return out


def print_kernel_tables(runs, cores):
    """The kernels' tables: a column per road and core count."""
    for title, cell in (("time / yardstick", lambda c, yard: "—" if yard is None else f"{c['native'] / c['yardstick']:.2f}"),
                        ("speed-up over NumPy", lambda c, yard: f"{c['numpy'] / c['native']:.1f}")):
        print()
        print(f"{title}:")
        print()
        print("| kernel |" + "".join(f" {r['simd']}, {cores(r['cores'])} |" for r in runs))
        print("|" + " --- |" * (1 + len(runs)))
        for name, yard, label in KERNELS:
            print(f"| {label} | " + " | ".join(cell(r[name], yard) for r in runs) + " |")
    print()
    print("yardstick: np.copyto of the tensor into an existing array (`fake`), np.copy of it (the roundings, "
          "which return a fresh array as np.copy does), np.add.reduce of each input (measures)")
    print()
    print("the roundings' loops alone (the C function into an existing array) / np.copyto:")
    print()
    print("| kernel |" + "".join(f" {r['simd']}, {cores(r['cores'])} |" for r in runs))
    print("|" + " --- |" * (1 + len(runs)))
    for name, _, label in (k for k in KERNELS if k[1] == "fresh"):
        print(f"| {label.split(' ')[0]} | " + " | ".join(f"{r[name]['loop'] / r[name]['loop_yardstick']:.2f}"
                                                      for r in runs) + " |")


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("--child", "--products"):
        (child if sys.argv[1] == "--child" else products_child)({int(c) for c in sys.argv[2].split(",")})
        return 0
    products_only = sys.argv[1:] == ["--products"]
    usable = sorted(os.sched_getaffinity(0))
    settings = [usable[:1], usable[:2], usable] if len(usable) > 2 else [usable[:1], usable[:2]]
    env = {k: v for k, v in os.environ.items() if k not in ("VEXO_NMATH_BASELINE", "VEXO_NMATH_ROAD")}

    def run_child(mode, cpus, road=None):
        r = subprocess.run([sys.executable, os.path.abspath(__file__), mode, ",".join(map(str, cpus))],
                           capture_output=True, text=True, env={**env, **({"VEXO_NMATH_ROAD": road} if road else {})})
        if r.returncode != 0:
            sys.stderr.write(r.stdout + r.stderr)
            raise SystemExit(2)
        return json.loads(r.stdout.strip().splitlines()[-1])

    runs = [] if products_only else [run_child("--child", cpus, road) for road in roads() for cpus in settings]
    # The products in children of their own, away from the kernels' 64 MB tensors and pools:
    # PRODUCT_RUNS per core count, the settings in turns.
    product_children = [[] for _ in settings]
    for _ in range(PRODUCT_RUNS):
        for i, cpus in enumerate(settings):
            product_children[i].append(run_child("--products", cpus))

    def cores(n):
        return "1 core" if n == 1 else f"{n} cores"

    load = os.getloadavg()[0]
    print(f"{machine()}; kernel roads {', '.join(roads())}; median of {REPEAT} runs in turns; load average {load:.1f}")
    if not products_only:
        print_kernel_tables(runs, cores)

    print()
    print("matrix products of a BERT-base block (sequence 128, float32), ours / numpy.matmul, best of "
          f"{PRODUCT_ROUNDS} blocks of {PRODUCT_BLOCK} per run, median of {PRODUCT_RUNS} runs "
          "(ours ms / NumPy ms, medians; each run's ratio):")
    print()
    print("| product |" + "".join(f" {cores(len(cpus))} |" for cpus in settings))
    print("|" + " --- |" * (1 + len(settings)))
    labels = list(product_children[0][0]["products"])
    # Per core count and product: the median ratio of the runs.
    medians = [{label: median([c["products"][label]["native"] / c["products"][label]["numpy"] for c in children])
                for label in labels} for children in product_children]
    for label in labels:
        cells = []
        for children, meds in zip(product_children, medians):
            times = [c["products"][label] for c in children]
            each = ", ".join(f"{t['native'] / t['numpy']:.2f}" for t in times)
            cells.append(f"{meds[label]:.2f} ({median([t['native'] for t in times]) * 1e3:.2f} / "
                         f"{median([t['numpy'] for t in times]) * 1e3:.2f}; {each})")
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()

    ok_all = True
    for one in (r for r in runs if r["cores"] == 1 and r["simd"] != "baseline"):
        ratio = lambda k: one[k]["native"] / one[k]["yardstick"]  # noqa: E731
        speedup = lambda k: one[k]["numpy"] / one[k]["native"]  # noqa: E731
        loop_ratio = lambda k: one[k]["loop"] / one[k]["loop_yardstick"]  # noqa: E731
        ok = (all(ratio(k) <= 2 and speedup(k) >= 4 for k in ("fake_tensor", "fake_channel"))
              and all(ratio(k) <= 1.5 for k in ("fp16", "bf16", "tf32", "cosine", "mse"))
              and all(loop_ratio(k) <= 1.5 for k in ("fp16", "bf16", "tf32"))
              and all(speedup(k) > 1 for k in ("cosine", "mse")))
        print(f"targets on 1 core, {one['simd']} (fake ≤ 2× copy and ≥ 4× NumPy, roundings ≤ 1.5× a copy "
              "into a fresh array and their loops ≤ 1.5× one into an existing array, "
              "cosine and MSE ≤ 1.5× sum and faster than NumPy):", "met" if ok else "NOT met")
        ok_all = ok_all and ok
    for cpus, meds in zip(settings, medians):
        worst = max(meds.values())
        ok = worst <= 1.0
        print(f"products on {cores(len(cpus))} no slower than numpy.matmul (worst median {worst:.2f}):",
              "met" if ok else "NOT met")
        ok_all = ok_all and ok
    return 0 if ok_all else 1

if __name__ == "__main__":
    sys.exit(main())
