"""Where the Python suite's CPU time goes: runs the suite as `make py-test` does (pinned to a
set of cores, -n jobs) with a plugin in every worker that records, per test, the worker's own
CPU time, the CPU time of the children it waited for and the wall time, and per worker the CPU
of its start-up (import and collection). Prints the run's wall and CPU (every process of the
run, orphaned ones included: this process adopts and reaps them), each worker's busy time
(the run's critical path shows there), and the files and tests that cost the most CPU.

    python bench/suite_cpu.py [--cores 0,1] [--jobs 2] [--top 30] [--keep DIR] [--plain] [-- PYTEST ARGS]

--plain runs the suite's command of `make py-test` alone (no plugin, no tables): its wall and
CPU only.

Loaded into pytest as a plugin (-p suite_cpu, with bench/ on the path) it only records, into
the folder named by $SUITE_CPU_DIR.
"""
import argparse
import ctypes
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PR_SET_CHILD_SUBREAPER = 36


def _cpu(who):
    r = resource.getrusage(who)
    return r.ru_utime + r.ru_stime


# ---- the plugin (in each pytest process) ----

_records = []
_state = {}


def pytest_configure(config):
    _state["t0"] = time.monotonic()


def pytest_collection_finish(session):
    _state["startup_cpu"] = _cpu(resource.RUSAGE_SELF)
    _state["startup_wall"] = time.monotonic() - _state["t0"]


def _hookwrapper(fn):
    import pytest
    return pytest.hookimpl(hookwrapper=True)(fn)


try:
    @_hookwrapper
    def pytest_runtest_protocol(item, nextitem):
        own, kids, start = _cpu(resource.RUSAGE_SELF), _cpu(resource.RUSAGE_CHILDREN), time.monotonic()
        yield
        end = time.monotonic()
        _records.append({"test": item.nodeid, "own": _cpu(resource.RUSAGE_SELF) - own,
                         "children": _cpu(resource.RUSAGE_CHILDREN) - kids, "wall": end - start,
                         "start": start - _state["t0"]})
except ImportError:
    pass  # run as the script: pytest is imported only by the workers


def pytest_unconfigure(config):
    out = os.environ.get("SUITE_CPU_DIR")
    if not out or not _records and "startup_cpu" not in _state:
        return
    worker = os.environ.get("PYTEST_XDIST_WORKER", "controller")
    with open(os.path.join(out, worker + ".json"), "w") as f:
        json.dump({"worker": worker, "startup_cpu": _state.get("startup_cpu", 0.0),
                   "startup_wall": _state.get("startup_wall", 0.0), "total_cpu": _cpu(resource.RUSAGE_SELF),
                   "total_children": _cpu(resource.RUSAGE_CHILDREN), "tests": _records}, f)


# ---- the script ----

def _load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def _reap_all():
    while True:
        try:
            os.wait()
        except ChildProcessError:
            return


def main():
    try:
        sys.path[:0] = [os.path.join(ROOT, "bench"), os.path.join(ROOT, "python")]
        from ort_build import engines_on_cpu_set
        engines_on_cpu_set()  # no session runs in this process; kept for the rule of every benchmark
    except ImportError:
        pass
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--top", type=int, default=30)
    ap.add_argument("--keep", help="folder for the workers' records (default: a temporary one)")
    ap.add_argument("--root", default=os.path.join(ROOT, "python"), help="package root (VEXO_PY_ROOT)")
    ap.add_argument("--plain", action="store_true", help="wall and CPU of the plain run only")
    ap.add_argument("rest", nargs="*", help="pytest arguments (default tests/py)")
    args = ap.parse_args()
    out = args.keep or tempfile.mkdtemp(prefix="vexo-suite-cpu-")
    os.makedirs(out, exist_ok=True)
    # Children of the suite's children that outlive their parents come here, and are counted.
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    env = dict(os.environ, VEXO_PY_ROOT=args.root, SUITE_CPU_DIR=out,
               PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "bench")] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    cmd = ["taskset", "-c", args.cores, sys.executable, "-m", "pytest", "-q", "-n", str(args.jobs),
           "-p", "no:benchmark"] + ([] if args.plain else ["-p", "suite_cpu"]) + (args.rest or ["tests/py"])
    print(f"load average before: {_load()}", flush=True)
    before = _cpu(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    proc = subprocess.run(cmd, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    wall = time.monotonic() - start
    _reap_all()
    cpu = _cpu(resource.RUSAGE_CHILDREN) - before
    tail = [line for line in proc.stdout.splitlines() if line.strip()][-1:]
    print(f"suite: {tail[0] if tail else '?'} (exit {proc.returncode})")
    for line in proc.stdout.splitlines():
        if line.startswith(("FAILED ", "ERROR ")):
            print("  " + line)
    print(f"wall {wall:.0f} s  CPU {cpu:.0f} s  on cores {args.cores}, -n {args.jobs}, load after {_load()}")
    if args.plain:
        if not args.keep:
            import shutil
            shutil.rmtree(out, ignore_errors=True)
        return proc.returncode
    tests, workers = [], []
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name)) as f:
            w = json.load(f)
        workers.append(w)
        tests += w["tests"]
    for w in workers:
        busy = sum(t["wall"] for t in w["tests"])
        print(f"  {w['worker']:10s} start-up CPU {w['startup_cpu']:5.1f} s wall {w['startup_wall']:5.1f} s; "
              f"{len(w['tests'])} tests, busy {busy:6.1f} s wall, own CPU {w['total_cpu']:6.1f} s, "
              f"children {w['total_children']:6.1f} s")
    inside = sum(w["total_cpu"] + w["total_children"] for w in workers)
    print(f"  the rest   CPU {cpu - inside:6.1f} s: the controller, and what the workers had not waited for "
          "when they wrote their records (warm server processes, orphans)")
    files = {}
    for t in tests:
        f = files.setdefault(t["test"].split("::", 1)[0], [0, 0.0, 0.0, 0.0])
        f[0] += 1
        f[1] += t["own"]
        f[2] += t["children"]
        f[3] += t["wall"]
    print(f"\nfiles by CPU (own + children), top {args.top} of {len(files)}:")
    for path, (n, own, kids, w) in sorted(files.items(), key=lambda kv: -(kv[1][1] + kv[1][2]))[:args.top]:
        print(f"  {own + kids:6.1f} s  (own {own:6.1f}, children {kids:6.1f}, wall {w:6.1f}, {n:4d} tests)  {path}")
    print(f"\ntests by CPU, top {args.top}:")
    for t in sorted(tests, key=lambda t: -(t["own"] + t["children"]))[:args.top]:
        print(f"  {t['own'] + t['children']:6.1f} s  (own {t['own']:5.1f}, children {t['children']:5.1f}, "
              f"wall {t['wall']:5.1f})  {t['test']}")
    if not args.keep:
        import shutil
        shutil.rmtree(out, ignore_errors=True)
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
