"""The layer-walk helpers read layer models, sessions and arrays through chains of
attributes; each intermediate must be held while it is read. Python's debug allocator
poisons freed memory at once, so a read through a freed intermediate crashes there: the
calls run in a child process under it."""
import os
import subprocess
import sys

CHILD = r"""
import numpy as np
from onnx import helper
from onnx_models import init, make_model
from vexo.api import grad_calib
from vexo.api.err_calib import MmseQaunt2
from vexo.api.model_net import IRGraph
from vexo.api.offset_fix import IBC

rng = np.random.default_rng(0)
conv = make_model([helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", pads=[1, 1, 1, 1]),
                   helper.make_node("Relu", ["c"], ["y"], name="relu")],
                  [("x", [1, 3, 6, 6])], [("y", [1, 4, 6, 6])],
                  [init("w", rng.standard_normal((4, 3, 3, 3)).astype(np.float32)),
                   init("b", rng.standard_normal(4).astype(np.float32))])

class Sess:
    model = conv
    def run(self, feed):
        return [np.zeros((2, 4, 6, 6), np.float32)]

for _ in range(3):
    for walker in (MmseQaunt2(IRGraph(conv), {}, {}), IBC(IRGraph(conv), {}, {})):
        assert walker._get_w_b(conv)[2::3] == ("w", "b")
    mmse = MmseQaunt2(IRGraph(conv), {}, {})
    mmse.batch_size = 2
    out = mmse._sess_run(Sess(), {"x": np.zeros((2, 1, 3, 6, 6), np.float32)}, None, False)
    assert out[0].shape == (2, 1, 4, 6, 6)
    assert grad_calib.my_round(np.full((2, 3), 0.5)).shape == (2, 3)
print("done")
"""


def test_layer_walk_reads_hold_what_they_read():
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=600, env=env)
    assert (run.returncode, run.stdout.strip()) == (0, "done"), run.stderr[-2000:]
