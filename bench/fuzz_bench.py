"""Every fuzz target of the sanitizer build run to a million inputs, under the limits a
parser must keep (no allocation or resident set above 1 GiB, no input over 10 s), at most
four targets at a time. Reports per target: inputs run, crashes (any sanitizer report, leak,
out-of-memory or timeout stops the target and leaves its input beside the build), peak
resident memory, and the slowest input (libFuzzer's whole-second figure over every input,
and the kept corpus re-run one input at a time in milliseconds).

    make fuzz-build && python bench/fuzz_bench.py [--runs N] [--jobs N] [--build DIR] [target ...]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIMITS = ["-rss_limit_mb=1024", "-malloc_limit_mb=1024", "-timeout=10"]


def stat(log, name):
    m = re.search(rf"^stat::{name}:\s+(\d+)", log, re.M)
    return int(m.group(1)) if m else None


def slowest_kept(binary, corpus, work):
    """The slowest input of the kept corpus, each run on its own (ms, file name)."""
    files = sorted(os.path.join(corpus, f) for f in os.listdir(corpus))
    worst = (0, "")
    for at in range(0, len(files), 400):
        out = subprocess.run([binary, *LIMITS, "-runs=1", *files[at:at + 400]], cwd=work,
                             capture_output=True, text=True).stderr
        for path, ms in re.findall(r"^Executed (\S+) in (\d+) ms", out, re.M):
            worst = max(worst, (int(ms), os.path.basename(path)))
    return worst


def run(build, name, runs):
    binary = os.path.join(build, "fuzz", "fuzz_" + name)
    work = tempfile.mkdtemp(prefix=f"fuzz-{name}-")
    corpus = os.path.join(work, "corpus")
    shutil.copytree(os.path.join(ROOT, "tests", "fuzz", "corpus", name), corpus)
    artifacts = os.path.join(build, "fuzz", name + "-")
    start = time.monotonic()
    proc = subprocess.run([binary, *LIMITS, f"-runs={runs}", "-print_final_stats=1",
                           f"-artifact_prefix={artifacts}", corpus], cwd=work, capture_output=True, text=True)
    seconds = time.monotonic() - start
    log = proc.stderr
    crashed = proc.returncode != 0
    kept_ms, kept_file = slowest_kept(binary, corpus, work)
    shutil.rmtree(work)
    return {
        "target": name,
        "inputs": stat(log, "number_of_executed_units"),
        "seconds": seconds,
        "crashes": int(crashed),
        "peak_rss_mb": stat(log, "peak_rss_mb"),
        "slowest_s": stat(log, "slowest_unit_time_sec"),
        "slowest_kept_ms": kept_ms,
        "failure": "\n".join(log.splitlines()[-30:]) if crashed else "",
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=1_000_000)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-san"))
    ap.add_argument("targets", nargs="*")
    args = ap.parse_args()
    with open(os.path.join(args.build, "fuzz", "targets")) as f:
        names = [n.strip() for n in f if n.strip()]
    if args.targets:
        names = [n for n in names if n in args.targets]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda n: run(args.build, n, args.runs), names))
    print("| target | inputs | time (s) | crashes | peak rss (MiB) | slowest input (s) | slowest kept input (ms) |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for r in results:
        print(f"| {r['target']} | {r['inputs']:,} | {r['seconds']:.0f} | {r['crashes']} | {r['peak_rss_mb']} "
              f"| {r['slowest_s']} | {r['slowest_kept_ms']} |")
    for r in results:
        if r["crashes"]:
            print(f"\n{r['target']} failed:\n{r['failure']}", file=sys.stderr)
    return 1 if any(r["crashes"] for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
