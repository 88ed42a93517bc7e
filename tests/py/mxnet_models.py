"""A small MXNet network made inside the MXNet interpreter, for the MXNet importer's tests."""
import atexit
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

import pytest

import boards

# Run by the MXNet interpreter: Conv, BatchNorm (with running statistics that matter),
# Relu, max pooling and Dense, exported under names that do not follow MXNet's
# prefix-symbol.json / prefix-epoch.params convention, with its output for one input.
_MAKE_NET = r"""
import sys
import mxnet as mx
import numpy as np
from mxnet import gluon

out = sys.argv[1]
mx.random.seed(0)
rng = np.random.default_rng(0)
net = gluon.nn.HybridSequential()
with net.name_scope():
    net.add(gluon.nn.Conv2D(4, 3, padding=1), gluon.nn.BatchNorm(), gluon.nn.Activation("relu"),
            gluon.nn.MaxPool2D(2), gluon.nn.Dense(5))
net.initialize(mx.init.Xavier())
net(mx.nd.zeros((1, 3, 8, 8)))
bn = net[1]
bn.running_mean.set_data(mx.nd.array(rng.standard_normal(4)))
bn.running_var.set_data(mx.nd.array(rng.uniform(0.5, 2.0, 4)))
bn.gamma.set_data(mx.nd.array(rng.uniform(0.5, 1.5, 4)))
bn.beta.set_data(mx.nd.array(rng.standard_normal(4)))
net.hybridize()
x = rng.standard_normal((1, 3, 8, 8)).astype(np.float32)
y = net(mx.nd.array(x)).asnumpy()
net.export(out + "/tmp-net")
import os
os.replace(out + "/tmp-net-symbol.json", out + "/model.json")
os.replace(out + "/tmp-net-0000.params", out + "/weights.params")
np.save(out + "/x.npy", x)
np.save(out + "/y.npy", y)
"""


def mxnet_python():
    """The MXNet interpreter the converter layer would use; the test is skipped without one."""
    try:
        from vexo.base.convertor.mxnet2onnx import mxnet_python as find
        return find()  # asked anew: the module may have been imported under other settings
    except ImportError as e:
        pytest.skip(f"no MXNet interpreter ({e})")


def make_net(folder, python=None):
    """Writes model.json, weights.params, x.npy and y.npy (MXNet's output for x) into
    `folder` with the interpreter `python` (the converter layer's by default); returns the
    paths of the first two."""
    script = os.path.join(folder, "make_net.py")
    with open(script, "w") as f:
        f.write(_MAKE_NET)
    subprocess.run([python or mxnet_python(), "-I", script, str(folder)], check=True, capture_output=True,
                   timeout=300)
    return os.path.join(folder, "model.json"), os.path.join(folder, "weights.params")


WARM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "warm_mxnet.py")
_warm = []


def _warm_end(proc, folder):
    boards.warm_end(proc)
    shutil.rmtree(folder, ignore_errors=True)


def warm_python():
    """An executable that stands in for the MXNet interpreter in `python -I SCRIPT ARGS`
    calls: it hands the script to this process's warm MXNet process (warm_mxnet.py), which
    has MXNet imported already and runs the script in a fork of its own. Started on first
    use; the test is skipped without an MXNet interpreter."""
    real = mxnet_python()
    if _warm and real == _warm[0].python:  # asked again while it stands in
        real = _warm[0].real
    if _warm and (_warm[0].poll() is not None or _warm[0].real != real):
        _warm_end(_warm[0], _warm[0].folder)
        _warm.clear()
    if not _warm:
        name = f"vexo_test_mxnet_{os.getpid()}_{os.urandom(6).hex()}"
        proc = subprocess.Popen([real, "-I", WARM, name], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        proc.real, proc.folder = real, tempfile.mkdtemp(prefix="vexo-warm-mxnet-")
        proc.python = os.path.join(proc.folder, "python")
        with open(proc.python, "w") as f:
            f.write(f"#!/bin/sh\nexec {shlex.quote(sys.executable)} -S -I {shlex.quote(WARM)} --hand-over {name} "
                    f"{shlex.quote(real)} \"$@\"\n")
        os.chmod(proc.python, 0o755)
        atexit.register(_warm_end, proc, proc.folder)
        _warm.append(proc)
    return _warm[0].python
