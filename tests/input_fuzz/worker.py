"""A harness worker: `python3 -m input_fuzz.worker <target>` (from tests/) reads one input
request a line (JSON: run seed, input number, scratch folder), makes the input's files in
that folder (so that they are there if the worker dies on them), runs the target on them and
answers one JSON line: what came of it, the detail, the memory the input took beyond what
the worker held before it and its time. A crash, a hang or a blow-up ends the worker; the
runner sees it and counts the input as failing."""
import importlib
import io
import json
import logging
import os
import re
import sys
import time
import traceback
import warnings

from input_fuzz.common import Fault, reset_peak, resident_mb, rng_for


# Messages that name nothing of the input: an index or lookup failure passed through as it
# came, which the user cannot act on. A refusal must say what is wrong with what.
BARE = [re.compile(p) for p in (
    r"'[^']*' is not in list", r"(list|tuple|string) index out of range", r"'[^']*'|\"[^\"]*\"",
    r"max\(\) arg is an empty sequence", r"(float |integer )?division( or modulo)? by zero",
    r"invalid literal for int\(\) with base 10: '[^']*'", r"axes don't match array",
    r"cannot reshape array of size \d+ into shape \([^)]*\)", r"'NoneType' object .*", r"unhashable type.*")]


def bare(message):
    text = re.sub(r"^(\w+(Error|Exception): )+", "", message.strip())
    return any(p.fullmatch(text) for p in BARE)


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.errors = []

    def emit(self, record):
        if record.levelno >= logging.ERROR:
            self.errors.append(record.getMessage())


def _quiet():
    """The toolkit's console output off; its error lines kept for the refusal's detail."""
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        os.environ.setdefault(name, "1")
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    warnings.simplefilter("ignore")
    from vexo.api.vexo_log import VEXOLog
    collect = _Collect()
    VEXOLog.logger.addHandler(collect)
    VEXOLog.h_stdout.setStream(io.StringIO())
    return collect


def main():
    name = sys.argv[1]
    options = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
    target = importlib.import_module(f"input_fuzz.t_{name}")
    collect = _quiet()
    ctx = target.setup(options)
    ctx["errors"] = collect.errors  # the error lines of the input being run
    out = sys.stdout
    sys.stdout = io.StringIO()  # what the toolkit prints is not the answer channel
    out.write("ready\n")
    out.flush()
    for line in sys.stdin:
        req = json.loads(line)
        folder = req["dir"]
        os.makedirs(folder, exist_ok=True)
        os.chdir(folder)  # whatever a call writes beside it stays with the input
        rng = rng_for(req["seed"], req["index"])
        collect.errors.clear()
        sys.stdout.seek(0)
        sys.stdout.truncate()
        reset_peak()
        before = resident_mb(field="VmRSS")
        start = time.monotonic()
        own = False  # a refusal the target judged itself, with its own words
        try:
            kind, detail = target.run(rng, folder, ctx)
            own = kind == "refused" and detail != "-1"
        except Fault as e:
            kind, detail = "failure", str(e)
        except target.CLEAN as e:
            kind, detail = "refused", f"{type(e).__name__}: {e}"
        except Exception as e:  # noqa: BLE001 - what no input may raise
            kind = "failure"
            detail = f"unclean error {type(e).__name__}: {e}\n" + "".join(traceback.format_exc(limit=-6))
        if kind == "refused" and detail == "-1":
            detail = "-1: " + (collect.errors[-1] if collect.errors else "no message")
        if kind == "refused" and not own and bare(detail.split(": ", 1)[1] if ": " in detail else detail):
            kind, detail = "failure", "an error that names nothing of the input: " + detail
        answer = {"index": req["index"], "kind": kind, "detail": detail[:4000],
                  "peak_mb": max(0.0, resident_mb() - before), "seconds": time.monotonic() - start}
        out.write(json.dumps(answer) + "\n")
        out.flush()


if __name__ == "__main__":
    main()
