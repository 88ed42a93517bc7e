"""A newcomer's first build and test: a fresh clone of this checkout's HEAD (or --rev), ccache
off, pinned to a set of cores, through the steps of `make test` (the install step is taken as
done): `make build`, the C++ tests, the Python suite, the fuzz smoke's sanitizer build and its
run. Reports per step the wall time and the CPU time (user + system of every process the step
ran), for the two builds the summed time of their build steps (.ninja_log) and the slowest
of them, the time a suite worker takes to start (collecting the suite on one core), and the
sum of the steps after the build; with the CPU's name and the load average beside each step
(other users of the machine show there).

    python bench/clean_build_bench.py [--cores 0,1] [--rev REV] [--keep]
        [--steps build,cpp,py-start,py,fuzz-build,fuzz]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "bench"), os.path.join(ROOT, "python")]


def cpu_name():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    except OSError:
        return "unknown CPU"
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    flags = fields.get("Flags", "").split()
    name = fields.get("Model name", "unknown CPU").strip()
    return f"{name} ({'AVX2' if 'avx2' in flags else 'no AVX2'}, {'AVX-512' if 'avx512f' in flags else 'no AVX-512'})"


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def ninja_log_steps(build_dir):
    """(seconds, output) of every build step in a build dir's log, slowest first."""
    try:
        with open(os.path.join(build_dir, ".ninja_log")) as f:
            rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
    except OSError:
        return []
    return sorted(((int(r[1]) - int(r[0])) / 1000.0, r[3]) for r in rows if len(r) >= 4)[::-1]


def run_step(cmd, cwd, env, log):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    with open(log, "w") as out:
        proc = subprocess.run(cmd, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return proc.returncode, wall, cpu


def main():
    try:
        from ort_build import engines_on_cpu_set
        engines_on_cpu_set()  # no session runs in this process; kept for the rule of every benchmark
    except ImportError:
        pass  # this checkout's package is not built: the clone's steps do not need it
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cores", default="0,1", help="CPUs to pin to (taskset -c), default 0,1")
    ap.add_argument("--steps", default="build,cpp,py-start,py,fuzz-build,fuzz")
    ap.add_argument("--rev", default="HEAD", help="the commit to clone, default HEAD")
    ap.add_argument("--keep", action="store_true", help="keep the clone (its path is printed)")
    args = ap.parse_args()
    cores = len([c for part in args.cores.split(",") for c in (
        range(int(part.split("-")[0]), int(part.split("-")[1]) + 1) if "-" in part else [part])])
    steps = args.steps.split(",")
    make = ["taskset", "-c", args.cores, "make"]
    table = {
        "build": make + ["build"],
        "cpp": make + ["cpp-test"],
        # What each worker of the suite does before its first test: import and collect it all.
        # No bytecode left behind: the suite after it starts as a fresh clone's would.
        "py-start": ["taskset", "-c", args.cores.split(",")[0].split("-")[0], "sh", "-c",
                     "PYTHONDONTWRITEBYTECODE=1 VEXO_PY_ROOT=$PWD/python "
                     "python3 -m pytest -q --collect-only -p no:benchmark tests/py"],
        "py": make + ["py-test", f"PY_JOBS={cores}"],
        "fuzz-build": make + ["fuzz-smoke-build"],
        "fuzz": make + ["fuzz-smoke"],
    }
    work = tempfile.mkdtemp(prefix="vexo-clean-build-")
    clone = os.path.join(work, "vexo")
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", ROOT, clone], check=True)
    rev = subprocess.run(["git", "-C", ROOT, "rev-parse", args.rev + "^{commit}"], capture_output=True,
                         text=True, check=True).stdout.strip()
    subprocess.run(["git", "-C", clone, "checkout", "--quiet", rev], check=True)
    env = dict(os.environ, CCACHE_DISABLE="1", CMAKE_BUILD_PARALLEL_LEVEL=str(cores))
    env.pop("VEXO_PY_ROOT", None)
    commit = subprocess.run(["git", "-C", clone, "log", "-1", "--format=%h"], capture_output=True,
                            text=True).stdout.strip()
    print(f"clean build and test of {commit} on {cores} cores ({args.cores}) of {cpu_name()}, ccache off")
    print(f"load average before: {load()}")
    totals = {"total": [0.0, 0.0], "after the build": [0.0, 0.0]}
    failed = False
    for step in steps:
        code, wall, cpu = run_step(table[step], clone, env, os.path.join(work, step + ".log"))
        for name in totals:
            # The worker start-up is part of the suite's time already: not counted twice.
            if step != "py-start" and (name == "total" or step != "build"):
                totals[name][0] += wall
                totals[name][1] += cpu
        extra = ""
        if step in ("build", "fuzz-build"):
            timed = ninja_log_steps(os.path.join(clone, "build" if step == "build" else "build-san"))
            if timed:
                slowest = ", ".join(f"{os.path.basename(out)} {t:.0f} s" for t, out in timed[:3])
                extra = f"  (build steps {sum(t for t, _ in timed):,.0f} s; slowest {slowest})"
        status = "" if code == 0 else f"  FAILED ({code}), log: {work}/{step}.log"
        failed |= code != 0
        label = step if step == "py-start" else " ".join(table[step][3:])
        print(f"{label:24s} wall {wall / 60:5.1f} min  CPU {cpu:7,.0f} s  load {load()}{extra}{status}",
              flush=True)
    for name, (wall, cpu) in totals.items():
        print(f"{name:24s} wall {wall / 60:5.1f} min  CPU {cpu:7,.0f} s")
    if args.keep or failed:
        print(f"clone kept in {clone}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
