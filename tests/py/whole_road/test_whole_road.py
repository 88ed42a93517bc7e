"""Every importer's whole road in a user's own process: the framework imported and run
before the toolkit (or after it, or beside others), then load, build in float and in int8,
and the simulator's outputs against the framework's own run of the same input.

Each row runs road.py in a process of its own, so that a crash is a failed row, not the end
of the suite; the rows run a few at a time while the first test waits for its own."""
import json
import os
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS = [
    ("onnx", "framework_first"),
    ("onnx", "tensorflow_first"),
    ("onnx", "torch_onnx_first"),
    ("torchscript", "framework_first"),
    ("torchscript", "tensorflow_first"),
    ("tf_frozen", "framework_first"),
    ("tf_frozen", "toolkit_first"),
    ("tflite", "framework_first"),
    ("tflite", "toolkit_first"),
    ("caffe", "framework_first"),
    ("darknet", "framework_first"),
    ("mxnet", "framework_first"),
]


def _run(row, order, folder):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.environ.get("VEXO_PY_ROOT") or os.path.join(
        HERE, "..", "..", "..", "python"), env.get("PYTHONPATH")) if p)
    # The child is a user's script: the debug allocator of the suite would only slow it.
    env.pop("PYTHONMALLOC", None)
    proc = subprocess.run([sys.executable, os.path.join(HERE, "road.py"), row, order, folder], cwd=folder, env=env,
                          capture_output=True, text=True, errors="replace", timeout=900)
    return proc.returncode, proc.stdout + proc.stderr


@pytest.fixture(scope="module")
def roads(tmp_path_factory):
    pool = ThreadPoolExecutor(max_workers=3)
    futures = {}
    for row, order in ROWS:
        folder = tmp_path_factory.mktemp(f"{row}-{order}")
        futures[row, order] = pool.submit(_run, row, order, str(folder))
    yield futures
    pool.shutdown(cancel_futures=True)


@pytest.mark.parametrize("row, order", ROWS, ids=[f"{r}-{o}" for r, o in ROWS])
def test_import_build_and_run_match_the_framework(roads, row, order):
    code, output = roads[row, order].result()
    lines = output.splitlines()
    skip = [line[len("ROAD-SKIP "):] for line in lines if line.startswith("ROAD-SKIP ")]
    if skip:
        pytest.skip(skip[-1])
    tail = "\n".join(lines[-30:])
    if code < 0:
        pytest.fail(f"the road died of {signal.Signals(-code).name}:\n{tail}")
    assert code == 0, tail
    result = json.loads([line for line in lines if line.startswith("ROAD ")][-1][len("ROAD "):])
    assert result["float"] >= 0.999, result
    assert result["int8"] >= 0.98, result
