"""TensorFlow Lite's interpreter in a process of its own, for the TFLite importer.

The interpreter trusts the files it opens. The importer verifies a file's structure before
anything opens it, but a file that gets past those checks and still kills the interpreter
(a fault, a memory blow-up) must not kill the user's process. This module is both ends:
`open_model(path, invoke)` in the user's process hands the path to a server, this file run
as a program, started on first use and kept for later calls; the server opens the file,
allocates its tensors (and with `invoke` runs it once on zeros, as check mode will) and
answers with the names and shapes the importer needs. A server that dies takes only itself
down: the call reports the file as unreadable, naming the signal, and the next call starts
another server. The last answer is kept, so the converter's own look at the file that was
just opened costs nothing.
"""
import atexit
import json
import os
import signal
import subprocess
import sys
import threading

__all__ = ["open_model", "ProbeError"]

# Address space the server may take for one file beyond what TensorFlow's import took: a
# file whose tensors claim more is refused there rather than swapping the machine.
_BUDGET_BASE = 1 << 30
_BUDGET_PER_FILE_BYTE = 4


class ProbeError(ValueError):
    """The interpreter refused the file (its error's traceback), or its process died on it
    (`died` true)."""

    def __init__(self, message, died=False):
        super().__init__(message)
        self.died = died


_lock = threading.Lock()
_server = None
_last = None  # (file identity, invoke, answer)


def _identity(path):
    st = os.stat(path)
    return (os.path.realpath(path), st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _start():
    env = dict(os.environ)
    # The server imports TensorFlow only, none of the toolkit's modules: it needs no
    # sanitizer runtime, which would make TensorFlow's start slow.
    env.pop("LD_PRELOAD", None)
    env.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    return subprocess.Popen([sys.executable, os.path.abspath(__file__)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, close_fds=True)


@atexit.register
def _stop():
    # The server ends at the end of its input; waited for, so that no process is left behind.
    server = _server
    if server is not None and server.poll() is None:
        try:
            server.stdin.close()
            server.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            server.kill()
            server.wait()


def _ask(request):
    global _server
    if _server is None or _server.poll() is not None:
        _server = _start()
    server = _server
    try:
        server.stdin.write((json.dumps(request) + "\n").encode())
        server.stdin.flush()
        line = server.stdout.readline()
    except (BrokenPipeError, OSError):
        line = b""
    if line:
        return json.loads(line)
    code = server.wait()
    _server = None
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        how = f"was killed by {name}"
    else:
        how = f"ended with status {code}"
    raise ProbeError(f"TensorFlow Lite's interpreter {how} while opening '{request['path']}': the file is not a "
                     "model it can read", died=True)


def open_model(path, invoke=False):
    """The input and output names and every tensor's shape of the TFLite file `path`, from
    TensorFlow Lite's interpreter run in the server: {"inputs": [...], "outputs": [...],
    "tensor_shapes": {name: shape}}. Raises ProbeError with the interpreter's own error (its
    traceback text) or the signal its process died of."""
    global _last
    path = os.fspath(path)
    key = _identity(path)
    with _lock:
        if _last is not None and _last[0] == key and (_last[1] or not invoke):
            return _last[2]
        answer = _ask({"path": os.path.abspath(path), "invoke": bool(invoke), "size": key[3]})
        if "error" in answer:
            _last = None
            raise ProbeError(answer["error"])
        _last = (key, bool(invoke), answer)
        return answer


def _vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


def _serve():
    import resource
    import traceback
    import warnings

    warnings.filterwarnings("ignore")
    import numpy as np
    import tensorflow as tf

    base = _vm_size()
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    for line in sys.stdin:
        request = json.loads(line)
        limit = base + _BUDGET_BASE + _BUDGET_PER_FILE_BYTE * int(request.get("size", 0))
        if hard != resource.RLIM_INFINITY:
            limit = min(limit, hard)
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        try:
            interpreter = tf.lite.Interpreter(model_path=request["path"])
            interpreter.allocate_tensors()
            inputs = interpreter.get_input_details()
            outputs = interpreter.get_output_details()
            shapes = {}
            for d in interpreter.get_tensor_details():
                shape = d["shape_signature"] if "shape_signature" in d else d["shape"]
                shapes[d["name"]] = [int(v) for v in shape]
            if request.get("invoke"):
                for d in inputs:
                    interpreter.set_tensor(d["index"], np.zeros(d["shape"], d["dtype"]))
                interpreter.invoke()
            answer = {"inputs": [d["name"] for d in inputs], "outputs": [d["name"] for d in outputs],
                      "tensor_shapes": shapes}
        except Exception:  # the interpreter's own refusal, handed back as its traceback
            answer = {"error": traceback.format_exc()}
        finally:
            interpreter = None
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    _serve()
