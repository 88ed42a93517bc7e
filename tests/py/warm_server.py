"""Forks our board server for tests (see boards.start_server), run as `python warm_server.py`.

Done once here, not in every server: the imports of NumPy, ONNX and onnxruntime, about two
seconds of CPU a server (most of it ONNX's). The package itself and the server module are
imported afresh in each fork, under the test's environment, arguments and folder, as
`python -m vexo.api.vexo_server` would. Reads one JSON request a line on stdin, answers the
fork's pid a line on stdout; ends when stdin closes.
"""
import json
import os
import signal
import sys

import numpy  # noqa: F401
import onnx  # noqa: F401
import onnxruntime  # noqa: F401


def serve(req):
    fd = os.open(os.devnull, os.O_RDWR)
    for std in (0, 1, 2):
        os.dup2(fd, std)
    os.close(fd)
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    os.chdir(req["cwd"])
    os.environ.clear()
    os.environ.update(req["env"])
    # The path `python -m` starts with: the folder it runs in, then $PYTHONPATH's.
    sys.path[0] = req["cwd"]
    sys.path[1:1] = [p for p in req["env"].get("PYTHONPATH", "").split(os.pathsep) if p]
    import runpy
    sys.argv = ["vexo_server"] + req["args"]
    runpy.run_module("vexo.api.vexo_server", run_name="__main__", alter_sys=True)


def reap(signum, frame):
    # Waited for, not ignored: a fork's CPU time then counts in this process's children.
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass


def main():
    signal.signal(signal.SIGCHLD, reap)
    for line in sys.stdin:
        req = json.loads(line)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                serve(req)
                code = 0
            finally:
                os._exit(code)
        sys.stdout.write(f"{pid}\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
