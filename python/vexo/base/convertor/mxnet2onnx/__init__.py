"""`export_model`: an MXNet model (symbol and parameter files) to an ONNX file, and
`run_symbol_block`: the model run by MXNet itself on one array, for the MXNet check.

MXNet cannot live beside NumPy 2, which the rest of the toolkit needs, so both run in a
Python interpreter of their own that has MXNet 1.9.1 and NumPy below 1.24: the one named by
the environment variable VEXO_MXNET_PYTHON, else the python of the environment that
scripts/install-deps creates (`DEFAULT_ENV`). That interpreter runs our script
`mxnet_child.py` from an argument list, never through a shell, within a time limit; arrays
cross as `.npy` files. Importing this module fails with ImportError when no such
interpreter is there, so that only MXNet imports fail.
"""
import json
import os
import subprocess
import tempfile

import numpy as np

__all__ = ["export_model", "run_symbol_block", "mxnet_python", "DEFAULT_ENV", "TIMEOUT"]

ENV_VAR = "VEXO_MXNET_PYTHON"
# Where scripts/install-deps puts the MXNet environment (kept out of the source tree, so
# that every clone on a machine shares it).
DEFAULT_ENV = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
                           "vexo", "mxnet-1.9.1")
# Seconds one child run may take before it is stopped.
TIMEOUT = 600
_CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mxnet_child.py")
# How much of the child's error output a failure message quotes.
_ERR_TAIL = 4000


def mxnet_python():
    """The path of the MXNet interpreter; ImportError saying how to provide one when there
    is none."""
    named = os.environ.get(ENV_VAR)
    if named:
        if os.path.isfile(named) and os.access(named, os.X_OK):
            return named
        raise ImportError(f"{ENV_VAR}={named!r} names no executable file: set it to the python interpreter of an "
                          "environment with mxnet==1.9.1 and numpy<1.24, or unset it to use the one that "
                          f"scripts/install-deps creates in {DEFAULT_ENV}")
    default = os.path.join(DEFAULT_ENV, "bin", "python")
    if os.path.isfile(default) and os.access(default, os.X_OK):
        return default
    raise ImportError("No MXNet interpreter found: MXNet models are converted in a Python environment of their own "
                      f"(mxnet==1.9.1, numpy<1.24). Run scripts/install-deps to create it in {DEFAULT_ENV}, or set "
                      f"{ENV_VAR} to the python interpreter of such an environment.")


mxnet_python()  # fail at import, as a missing framework would


def _run_child(what, args):
    # -I: the child ignores PYTHONPATH and the user's site packages, which may hold the
    # NumPy 2 of this interpreter.
    cmd = [mxnet_python(), "-I", _CHILD, *args]
    try:
        done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                              timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"{what} did not finish within {TIMEOUT} s and was stopped!") from None
    if done.returncode != 0:
        err = done.stderr.strip() or done.stdout.strip() or "(no output)"
        if len(err) > _ERR_TAIL:
            err = "..." + err[-_ERR_TAIL:]
        raise RuntimeError(f"{what} failed (exit status {done.returncode}):\n{err}")


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def export_model(symbol, params, shapes, dtype, onnx_path):
    """Writes the ONNX model of the MXNet model (symbol file, parameter file, one input shape
    per input, the input element type) to `onnx_path`. The file appears whole or not at all:
    the child writes a private file beside it, which replaces `onnx_path` only on success.
    Raises RuntimeError with the child's error text when the conversion fails."""
    symbol, params, onnx_path = os.fspath(symbol), os.fspath(params), os.fspath(onnx_path)
    in_shapes = json.dumps([[int(d) for d in shape] for shape in shapes])
    type_name = np.dtype(dtype).name
    folder = os.path.dirname(os.path.abspath(onnx_path))
    fd, part = tempfile.mkstemp(prefix=".mxnet2onnx-", suffix=".part", dir=folder)
    os.close(fd)
    try:
        _run_child(f"The conversion of the MXNet model '{symbol}' to ONNX",
                   ["export", symbol, params, in_shapes, type_name, part])
        os.replace(part, onnx_path)
    finally:
        _remove(part)


def run_symbol_block(symbol, params, data, work_dir=None):
    """MXNet's output for the array `data` fed to the model's input "data": the block loaded
    with SymbolBlock.imports and called once. The arrays cross as .npy files in `work_dir`
    (a private temporary directory when None), removed afterwards."""
    symbol, params = os.fspath(symbol), os.fspath(params)
    with tempfile.TemporaryDirectory(prefix="mxnet-run-", dir=work_dir) as tmp:
        x_path, y_path = os.path.join(tmp, "input.npy"), os.path.join(tmp, "output.npy")
        np.save(x_path, np.asarray(data), allow_pickle=False)
        _run_child(f"The MXNet run of '{symbol}'", ["run", symbol, params, x_path, y_path])
        return np.load(y_path, allow_pickle=False)
