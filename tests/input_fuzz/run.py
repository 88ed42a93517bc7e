"""The harnesses' runner: `python3 -m input_fuzz.run` from tests/.

    --targets onnx_external,tflite,dataset,onnx_edit   (default: all four)
    --count N        inputs per target (--smoke: a fixed few, for `make test`)
    --seed S         the run's seed; input i of a target comes from (S, i) alone
    --jobs J         worker processes per target
    --timeout T      seconds an input may take before it counts as a hang
    --memory-mb M    memory an input may take beyond what its worker held before it
    --package ROOT   the package root the workers import (the regular or the sanitizer build's)
    --sanitizers     the workers load the sanitizer runtime (a build of `make sanitize`)
    --out DIR        where failing inputs and the report go

Each target's inputs run in its own worker processes (`input_fuzz.worker`). A worker that
dies, an input that overruns the time-out or the memory cap, and an oracle's fault count as
failures; the failing input's files are kept under DIR/failures/<target>/<number>/ with what
went wrong. The run ends with a line per target (inputs, accepted, refused, failures, the
largest memory and time of one input) and a nonzero status when anything failed.
"""
import argparse
import collections
import json
import os
import queue
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from input_fuzz.common import resident_mb

TARGETS = ["onnx_external", "tflite", "dataset", "onnx_edit"]
SMOKE_COUNT = {"onnx_external": 40, "tflite": 12, "dataset": 40, "onnx_edit": 40}
TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STARTUP_S = 600.0  # a worker's own start (TensorFlow's import, the seed models) on a busy machine


def sanitizer_runtime():
    clang = os.environ.get("CLANGXX", "clang++-14")
    return subprocess.run([clang, "-print-file-name=libclang_rt.asan-x86_64.so"], capture_output=True, text=True,
                          check=True).stdout.strip()


class Worker:
    def __init__(self, target, options, env, log_path):
        self.log_path = log_path
        log = open(log_path, "ab")
        self.proc = subprocess.Popen([sys.executable, "-m", "input_fuzz.worker", target, json.dumps(options)],
                                     cwd=TESTS_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                     env=env, start_new_session=True)
        log.close()
        self.fresh = True

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        self.proc.wait()

    def log_tail(self, n=3000):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(0, 2)
                f.seek(max(0, f.tell() - n))
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def _line(self, deadline):
        fd = self.proc.stdout.fileno()
        while time.monotonic() < deadline:
            if select.select([fd], [], [], 0.2)[0]:
                return self.proc.stdout.readline()
        return None

    def ask(self, request, timeout, memory_mb):
        """The worker's answer, or a failure answer when it dies, hangs or blows up (the
        worker is then gone)."""
        if self.fresh:
            # Its set-up first (imports, seed models): a line once it is ready.
            ready = self._line(time.monotonic() + STARTUP_S)
            if not ready:
                code = self.proc.poll()
                self.kill()
                return {"kind": "failure", "detail": f"the worker did not start (status {code}):\n{self.log_tail()}",
                        "peak_mb": 0.0, "seconds": 0.0, "dead": True}
            self.fresh = False
        limit = timeout
        base = resident_mb(self.proc.pid, "VmRSS")
        try:
            self.proc.stdin.write((json.dumps(request) + "\n").encode())
            self.proc.stdin.flush()
        except OSError:
            pass
        deadline = time.monotonic() + limit
        fd = self.proc.stdout.fileno()
        while True:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                line = self.proc.stdout.readline()
                if line:
                    answer = json.loads(line)
                    if answer["peak_mb"] > memory_mb:
                        answer["detail"] = f"took {answer['peak_mb']:.0f} MiB (the cap is {memory_mb}): {answer['detail']}"
                        answer["kind"] = "failure"
                    return answer
                code = self.proc.wait()
                return {"kind": "failure", "detail": f"the worker died (status {code}):\n{self.log_tail()}",
                        "peak_mb": 0.0, "seconds": 0.0, "dead": True}
            if resident_mb(self.proc.pid, "VmRSS") - base > memory_mb:
                self.kill()
                return {"kind": "failure", "detail": f"took more than {memory_mb} MiB", "peak_mb": float(memory_mb),
                        "seconds": 0.0, "dead": True}
            if time.monotonic() > deadline:
                self.kill()
                return {"kind": "failure", "detail": f"took more than {limit:.0f} s", "peak_mb": 0.0,
                        "seconds": limit, "dead": True}


def run_target(target, args, env, out_dir):
    count = SMOKE_COUNT[target] if args.smoke and args.count is None else (args.count or 1000)
    scratch = tempfile.mkdtemp(prefix=f"input_fuzz_{target}_")
    options = {"seed": args.seed, "sanitizers": args.sanitizers, "cache": args.cache}
    todo = queue.Queue()
    for i in range(count):
        todo.put(i)
    results = {}
    lock = threading.Lock()
    started = time.monotonic()

    def serve(slot):
        log_path = os.path.join(out_dir, f"{target}-worker{slot}.log")
        worker = None
        while True:
            try:
                i = todo.get_nowait()
            except queue.Empty:
                break
            if worker is None:
                worker = Worker(target, options, env, log_path)
            folder = os.path.join(scratch, str(i))
            answer = worker.ask({"seed": args.seed, "index": i, "dir": folder}, args.timeout, args.memory_mb)
            if answer.get("dead"):
                worker = None
            if answer["kind"] == "failure":
                keep = os.path.join(out_dir, "failures", target, str(i))
                shutil.rmtree(keep, ignore_errors=True)
                if os.path.isdir(folder):
                    shutil.copytree(folder, keep, symlinks=True, ignore_dangling_symlinks=True,
                                    ignore=lambda d, names: [n for n in names if _not_regular(os.path.join(d, n))])
                os.makedirs(keep, exist_ok=True)
                with open(os.path.join(keep, "failure.txt"), "w") as f:
                    f.write(f"python3 -m input_fuzz.run --targets {target} --seed {args.seed} --only {i}\n\n")
                    f.write(answer["detail"])
            shutil.rmtree(folder, ignore_errors=True)
            with lock:
                results[i] = answer
                if args.progress and len(results) % args.progress == 0:
                    print(f"  {target}: {len(results)}/{count}", flush=True)
        if worker is not None:
            worker.proc.stdin.close()
            try:
                worker.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                worker.kill()

    if args.only is not None:
        todo = queue.Queue()
        todo.put(args.only)
        count = 1
    threads = [threading.Thread(target=serve, args=(k,)) for k in range(max(1, min(args.jobs, count)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    shutil.rmtree(scratch, ignore_errors=True)
    kinds = collections.Counter(a["kind"] for a in results.values())
    reasons = collections.Counter(_reason(a["detail"]) for a in results.values() if a["kind"] == "refused")
    failures = sorted(i for i, a in results.items() if a["kind"] == "failure")
    return {
        "target": target, "inputs": len(results), "accepted": kinds["ok"], "refused": kinds["refused"],
        "failures": len(failures), "failing_inputs": failures[:50],
        "first_failure": results[failures[0]]["detail"][:2000] if failures else None,
        "largest_memory_mb": round(max((a["peak_mb"] for a in results.values()), default=0.0), 1),
        "longest_s": round(max((a["seconds"] for a in results.values()), default=0.0), 3),
        "wall_s": round(time.monotonic() - started, 1),
        "refusals": reasons.most_common(12),
    }


def _not_regular(path):
    import stat
    try:
        mode = os.lstat(path).st_mode
    except OSError:
        return True
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode) or stat.S_ISLNK(mode))


def _reason(detail):
    """A refusal's message with its numbers and paths taken out, to count refusals by kind."""
    import re
    text = detail.split("\n")[0]
    text = re.sub(r"'[^']*'", "'…'", text)
    text = re.sub(r"\d+", "N", text)
    return text[:110]


def main(argv=None):
    p = argparse.ArgumentParser(description="The entry points' fuzz harnesses.")
    p.add_argument("--targets", default=",".join(TARGETS))
    p.add_argument("--count", type=int)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=max(1, min(4, os.cpu_count() or 1)))
    p.add_argument("--timeout", type=float, default=60.0)
    p.add_argument("--memory-mb", type=int, default=1024)
    p.add_argument("--package")
    p.add_argument("--sanitizers", action="store_true")
    p.add_argument("--smoke", action="store_true")
    p.add_argument("--only", type=int, help="run input number ONLY alone")
    p.add_argument("--progress", type=int, default=0, help="print a line every N inputs")
    p.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "input_fuzz"))
    p.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), f"input_fuzz_cache-{os.getuid()}"))
    args = p.parse_args(argv)
    targets = args.targets.split(",")
    for t in targets:
        if t not in TARGETS:
            p.error(f"no target {t!r}: the targets are {', '.join(TARGETS)}")
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.cache, exist_ok=True)
    env = dict(os.environ)
    paths = [TESTS_DIR] + ([os.path.abspath(args.package)] if args.package else [])
    env["PYTHONPATH"] = os.pathsep.join(paths + [env["PYTHONPATH"]] if env.get("PYTHONPATH") else paths)
    env["PYTHONHASHSEED"] = "0"
    if args.sanitizers:
        env["LD_PRELOAD"] = sanitizer_runtime()
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1:handle_abort=1"
    reports = []
    failed = False
    for t in targets:
        rep = run_target(t, args, env, args.out)
        reports.append(rep)
        failed |= rep["failures"] > 0
        print(f"input fuzz: {t}: {rep['inputs']} inputs, {rep['accepted']} accepted, {rep['refused']} refused, "
              f"{rep['failures']} failures; largest memory {rep['largest_memory_mb']} MiB, longest "
              f"{rep['longest_s']} s, {rep['wall_s']} s in all", flush=True)
        if rep["failures"]:
            print(f"  first failure (input {rep['failing_inputs'][0]}, kept in "
                  f"{os.path.join(args.out, 'failures', t)}):\n  {rep['first_failure'][:1500]}", flush=True)
    with open(os.path.join(args.out, "report.json"), "w") as f:
        json.dump({"seed": args.seed, "sanitizers": args.sanitizers, "targets": reports}, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
