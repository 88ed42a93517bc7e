"""A Conv-BatchNormalization-Relu model with a calibration set of ten samples, loaded into
an API object whose compiler hand-off is a stand-in that records what it was given."""
import os

import numpy as np
import onnx
from onnx import helper, numpy_helper

from vexo.api.vexo_api import VEXO

SHAPE = [1, 3, 8, 8]


def conv_bn_relu(seed=0):
    rng = np.random.default_rng(seed)
    consts = {"w": rng.standard_normal((4, 3, 3, 3)), "b": rng.standard_normal(4), "s": rng.uniform(0.5, 2, 4),
              "bb": rng.standard_normal(4), "m": rng.standard_normal(4) * 0.1, "v": rng.uniform(0.5, 2, 4)}
    inits = [numpy_helper.from_array(v.astype(np.float32), k) for k, v in consts.items()]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("BatchNormalization", ["c", "s", "bb", "m", "v"], ["n"], name="bn"),
             helper.make_node("Relu", ["n"], ["y"], name="relu")]
    graph = helper.make_graph(nodes, "cbr", [helper.make_tensor_value_info("x", 1, SHAPE)],
                              [helper.make_tensor_value_info("y", 1, [1, 4, 8, 8])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def write_dataset(folder, n=10, seed=1):
    rng = np.random.default_rng(seed)
    os.makedirs(folder, exist_ok=True)
    samples = []
    for k in range(n):
        samples.append(rng.standard_normal(SHAPE).astype(np.float32))
        np.save(os.path.join(folder, f"s{k}.npy"), samples[-1])
    path = os.path.join(folder, "list.txt")
    with open(path, "w") as f:
        f.write("".join(f"s{k}.npy\n" for k in range(n)))
    return path, samples


class FakeCompiler:
    """Stands in for the compiler hand-off: keeps the graph and table it was handed and
    writes a model file, or returns the code it is given."""

    def __init__(self, base, code=0):
        self.base, self.code, self.calls = base, code, []

    def __call__(self, ir, quant_tab):
        self.calls.append((ir, quant_tab))
        if self.code == 0:
            with open(self.base.check_vexo_path, "wb") as f:
                f.write(b"model")
        return self.code


def loaded_api(folder, compiler_code=0, **options):
    path = os.path.join(folder, "cbr.onnx")
    onnx.save(conv_bn_relu(), path)
    api = VEXO()
    options.setdefault("target_platform", "sx900")
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], **options) == 0
    assert api.load_onnx(path) == 0
    api.base._build_vexo = FakeCompiler(api.base, compiler_code)
    return api


def build_qat(folder, model, **options):
    """The API object after building the QDQ `model` on the QAT road, without quantisation;
    `options` go to the configuration."""
    path = os.path.join(folder, "qat.onnx")
    onnx.save(model, path)
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900", **options) == 0
    assert api.load_onnx(path) == 0
    assert api.base.ir.qat
    api.base._build_vexo = FakeCompiler(api.base)
    assert api.build(dataset=None, do_quantization=False) == 0
    return api
