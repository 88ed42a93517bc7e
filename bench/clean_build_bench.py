"""A newcomer's first build and test: a fresh clone of this checkout's HEAD, ccache off,
pinned to a set of cores, through the steps of `make test` (the install step is taken as
done): `make build`, the C++ tests, the Python suite, and the fuzz smoke with its sanitizer
build. Reports per step the wall time and the CPU time (user + system of every process the
step ran), and for the two builds the summed time of their build steps (.ninja_log), with
the CPU's name and the load averages before and after (other users of the machine show
there).

    python bench/clean_build_bench.py [--cores 0,1] [--steps build,cpp,py,fuzz] [--keep]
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


def ninja_log_seconds(build_dir):
    """The summed duration of the build steps of the last build in a build dir."""
    try:
        with open(os.path.join(build_dir, ".ninja_log")) as f:
            rows = [line.split("\t") for line in f if not line.startswith("#")]
    except OSError:
        return None
    return sum(int(r[1]) - int(r[0]) for r in rows if len(r) >= 4) / 1000.0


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
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cores", default="0,1", help="CPUs to pin to (taskset -c), default 0,1")
    ap.add_argument("--steps", default="build,cpp,py,fuzz")
    ap.add_argument("--keep", action="store_true", help="keep the clone (its path is printed)")
    args = ap.parse_args()
    cores = len([c for part in args.cores.split(",") for c in (
        range(int(part.split("-")[0]), int(part.split("-")[1]) + 1) if "-" in part else [part])])
    steps = args.steps.split(",")
    make = ["taskset", "-c", args.cores, "make"]
    table = {
        "build": make + ["build"],
        "cpp": make + ["cpp-test"],
        "py": make + ["py-test", f"PY_JOBS={cores}"],
        "fuzz": make + ["fuzz-smoke"],
    }
    work = tempfile.mkdtemp(prefix="vexo-clean-build-")
    clone = os.path.join(work, "vexo")
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", ROOT, clone], check=True)
    env = dict(os.environ, CCACHE_DISABLE="1", CMAKE_BUILD_PARALLEL_LEVEL=str(cores))
    env.pop("VEXO_PY_ROOT", None)
    commit = subprocess.run(["git", "-C", clone, "log", "-1", "--format=%h"], capture_output=True,
                            text=True).stdout.strip()
    print(f"clean build and test of {commit} on {cores} cores ({args.cores}) of {cpu_name()}, ccache off")
    print(f"load average before: {load()}")
    total_wall = total_cpu = 0.0
    failed = False
    for step in steps:
        code, wall, cpu = run_step(table[step], clone, env, os.path.join(work, step + ".log"))
        total_wall += wall
        total_cpu += cpu
        extra = ""
        if step in ("build", "fuzz"):
            steps_s = ninja_log_seconds(os.path.join(clone, "build" if step == "build" else "build-san"))
            if steps_s is not None:
                extra = f"  (build steps {steps_s:,.0f} s)"
        status = "" if code == 0 else f"  FAILED ({code}), log: {work}/{step}.log"
        failed |= code != 0
        print(f"{' '.join(table[step][3:]):24s} wall {wall / 60:5.1f} min  CPU {cpu:7,.0f} s{extra}{status}",
              flush=True)
    print(f"{'total':24s} wall {total_wall / 60:5.1f} min  CPU {total_cpu:7,.0f} s")
    print(f"load average after: {load()}")
    if args.keep or failed:
        print(f"clone kept in {clone}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
