"""A small MXNet network made inside the MXNet interpreter, for the MXNet importer's tests."""
import os
import subprocess

import pytest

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


def make_net(folder):
    """Writes model.json, weights.params, x.npy and y.npy (MXNet's output for x) into
    `folder`; returns the paths of the first two."""
    script = os.path.join(folder, "make_net.py")
    with open(script, "w") as f:
        f.write(_MAKE_NET)
    subprocess.run([mxnet_python(), "-I", script, str(folder)], check=True, capture_output=True, timeout=300)
    return os.path.join(folder, "model.json"), os.path.join(folder, "weights.params")
