"""Build time per 1,000 nodes of a graph whose input thousands of nodes read: the
`read_outputs_transpose` kind of `op_growth_bench.py` (a third of the nodes are Transposes of
the input that are graph outputs, read on by the rest of their block). The fusion pass
rewrites those readers one at a time, and each rewrite edits the input's reader list and
plans a Transpose mesh around it, so a step whose cost follows the list's length grows with
the square of the graph there. Each build runs as `size_bench.py` runs it, in a fresh process
pinned to a core; printed are the seconds per 1,000 nodes of the whole build (wall clock,
and the CPU time the build took, which other work on a loaded machine disturbs less) and of the fusion passes at each size, and the ratio of the largest size's to the
smallest's (1 for a cost in step with the graph).

    python3 bench/wide_reader_growth_bench.py [--sizes 2000,8000,24000] [--modes float,int8]
        [--kind read_outputs_transpose] [--jobs N]
"""
import argparse
import concurrent.futures as cf
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import op_growth_bench as og  # noqa: E402
import size_bench as sb  # noqa: E402


def child(path, mode, work):
    """One build as `size_bench.py` makes it, with the CPU seconds it took (all threads), the
    imports left out as the build's own clock leaves them out."""
    import onnx  # noqa: F401
    from vexo.api import vexo_log  # noqa: F401
    from vexo.api.vexo_api import VEXO  # noqa: F401
    t0 = time.process_time()
    sb.child(path, [1, 3, sb.HW, sb.HW], mode, work)
    print(f"CPU {time.process_time() - t0}", flush=True)


def run_one(path, mode, core, timeout):
    """The child's figures, with "cpu"; None when the build ran past `timeout` seconds."""
    with tempfile.TemporaryDirectory() as work:
        cmd = ["taskset", "-c", str(core), sys.executable, os.path.abspath(__file__), "--child", path, mode, work]
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1",
                   VEXO_PY_ROOT=sb.PY_ROOT)
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
    lines = out.stdout.splitlines()
    line = next((ln for ln in lines if ln.startswith("RESULT ")), None)
    cpu = next((ln for ln in lines if ln.startswith("CPU ")), None)
    if out.returncode or line is None or cpu is None:
        raise RuntimeError(f"the build of {path} ({mode}) failed ({out.returncode}):\n{out.stderr[-3000:]}")
    r = json.loads(line[len("RESULT "):])
    r["cpu"] = float(cpu.split()[1])
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,8000,24000")
    ap.add_argument("--modes", default="float,int8")
    ap.add_argument("--kind", default="read_outputs_transpose", help="a wide kind of op_growth_bench.py")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--cache", default=os.path.join(sb.ROOT, "build", "op-growth-bench"))
    a = ap.parse_args()
    if a.kind not in og.WIDE:
        sys.exit(f"unknown kind {a.kind!r}: one of {', '.join(og.WIDE)}")
    sizes = [int(s) for s in a.sizes.split(",")]
    if len(sizes) < 2:
        sys.exit("--sizes needs two sizes at least")
    modes = a.modes.split(",")
    os.makedirs(a.cache, exist_ok=True)
    for s in sizes:
        og.model_path(a.kind, s, a.cache)
    cores = sorted(os.sched_getaffinity(0))[:max(1, a.jobs)]
    print(f"{a.kind}: {len(cores)} job(s) on cores {cores}; load average at start: "
          f"{' '.join(open('/proc/loadavg').read().split()[:3])}", flush=True)
    free, lock = list(cores), threading.Lock()

    def run(job):
        mode, size = job
        with lock:
            core = free.pop()
        try:
            return job, run_one(og.model_path(a.kind, size, a.cache), mode, core, a.timeout)
        finally:
            with lock:
                free.append(core)

    results = {}
    with cf.ThreadPoolExecutor(len(cores)) as ex:
        for job, r in ex.map(run, [(m, s) for m in modes for s in sizes]):
            results[job] = r
    print(f"{'mode':6s} {'part':14s} " + " ".join(f"{s:>9d}" for s in sizes) + "   ratio  (s per 1,000 nodes)")
    for m in modes:
        runs = [results[(m, s)] for s in sizes]
        if any(r is None for r in runs):
            print(f"{m:6s} stopped after {a.timeout:.0f} s")
            continue
        for part, pick in (("build", lambda r: r["total"]), ("build CPU", lambda r: r["cpu"]),
                           ("fusion passes", lambda r: r["seconds"]["fusion passes"])):
            per = [1000 * pick(r) / s for r, s in zip(runs, sizes)]
            ratio = per[-1] / per[0] if per[0] > 0 else float("nan")
            print(f"{m:6s} {part:14s} " + " ".join(f"{p:9.3f}" for p in per) + f"   {ratio:5.2f}", flush=True)
    print(f"load average at end: {' '.join(open('/proc/loadavg').read().split()[:3])}")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(*sys.argv[2:])
    else:
        main()
