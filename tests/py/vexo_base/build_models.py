"""A Conv-BatchNormalization-Relu model with a calibration set of ten samples, loaded into
an API object whose compiler hand-off is a stand-in that records what it was given."""
import os

import numpy as np
import onnx
from onnx import helper, numpy_helper

import vexo.api.node_kit as nk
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


def _scan_body(depth):
    """A Scan body over rows of 8 whose nodes read the outer constant "wb" and the outer
    node output "bias", inside `depth - 1` more Scans over blocks of two rows."""
    vi = helper.make_tensor_value_info
    g = helper.make_graph([helper.make_node("Mul", ["e", "wb"], ["m"]), helper.make_node("Add", ["m", "bias"], ["o"]),
                           helper.make_node("Add", ["a", "m"], ["a_o"])],
                          "body", [vi("a", 1, [8]), vi("e", 1, [8])], [vi("a_o", 1, [8]), vi("o", 1, [8])])
    for _ in range(depth - 1):
        g = helper.make_graph([helper.make_node("Scan", ["a", "e"], ["a_o", "o"], body=g, num_scan_inputs=1)],
                              "outer", [vi("a", 1, [8]), vi("e", 1, [2, 8])], [vi("a_o", 1, [8]), vi("o", 1, [2, 8])])
    return g


def held_values_model(kind, seed=0):
    """x (SHAPE) -> Conv -> Relu -> r, then values of other kinds than a tensor between nodes:
    "sequence" splits r into a sequence that SequenceAt and ConcatFromSequence read, "int64
    sequence" does so with r's integer part, "sequence map" maps the sequence through a body
    reading an outer constant and an outer node's output, and "scan" and "scan in a scan" run
    a Scan over r's rows whose body reads them. "gated ..." makes r a SiLU instead (a node
    the toolkit computes)."""
    rng = np.random.default_rng(seed)
    consts = {"w": rng.standard_normal((4, 3, 1, 1)).astype(np.float32)}
    gated = kind.startswith("gated ")
    kind = kind.removeprefix("gated ")
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv")]
    if gated:
        nodes += [helper.make_node("Sigmoid", ["c"], ["sg"], name="sigmoid"),
                  helper.make_node("Mul", ["c", "sg"], ["r"], name="silu")]
    else:
        nodes.append(helper.make_node("Relu", ["c"], ["r"], name="relu"))
    if kind == "sequence":
        consts["one"] = np.array(1, np.int64)
        nodes += [helper.make_node("SplitToSequence", ["r"], ["s"], axis=1, name="split"),
                  helper.make_node("SequenceAt", ["s", "one"], ["a"], name="at"),
                  helper.make_node("ConcatFromSequence", ["s"], ["cat"], axis=1, name="cat"),
                  helper.make_node("Add", ["cat", "a"], ["y"], name="add")]
    elif kind == "sequence map":
        consts.update(wb=np.array(0.7, np.float32), ax=np.array([1], np.int64))
        vi = helper.make_tensor_value_info
        body = helper.make_graph([helper.make_node("Mul", ["e", "wb"], ["m"]),
                                  helper.make_node("Add", ["m", "bias"], ["o"])],
                                 "body", [vi("e", 1, [1, 1, 8, 8])], [vi("o", 1, [1, 1, 8, 8])])
        nodes += [helper.make_node("ReduceMean", ["r", "ax"], ["bias"], name="mean"),
                  helper.make_node("SplitToSequence", ["r"], ["s"], axis=1, name="split"),
                  helper.make_node("SequenceMap", ["s"], ["mapped"], body=body, name="map"),
                  helper.make_node("ConcatFromSequence", ["mapped"], ["y"], axis=1, name="cat")]
    elif kind == "int64 sequence":
        consts["ten"] = np.array(10, np.float32)
        nodes += [helper.make_node("Mul", ["r", "ten"], ["rt"], name="mul"),
                  helper.make_node("Cast", ["rt"], ["ri"], to=onnx.TensorProto.INT64, name="to_int"),
                  helper.make_node("SplitToSequence", ["ri"], ["s"], axis=1, name="split"),
                  helper.make_node("ConcatFromSequence", ["s"], ["cat"], axis=1, name="cat"),
                  helper.make_node("Cast", ["cat"], ["cf"], to=onnx.TensorProto.FLOAT, name="to_float"),
                  helper.make_node("Add", ["cf", "r"], ["y"], name="add")]
    else:
        depth = 1 if kind == "scan" else 2
        consts.update(wb=(rng.standard_normal(8) * 0.3).astype(np.float32), z=np.zeros(8, np.float32),
                      rows=np.array([32, 8] if depth == 1 else [16, 2, 8], np.int64),
                      back=np.array([1, 4, 8, 8], np.int64))
        nodes += [helper.make_node("Reshape", ["r", "rows"], ["rr"], name="rows"),
                  helper.make_node("ReduceMean", ["r"], ["mean"], axes=[0, 1, 2], keepdims=0, name="mean"),
                  helper.make_node("Sigmoid", ["mean"], ["bias"], name="bias"),
                  helper.make_node("Scan", ["z", "rr"], ["acc", "outs"], body=_scan_body(depth), num_scan_inputs=1,
                                   name="scan"),
                  helper.make_node("Reshape", ["outs", "back"], ["y"], name="back")]
    graph = helper.make_graph(nodes, kind.replace(" ", "_"), [helper.make_tensor_value_info("x", 1, SHAPE)],
                              [helper.make_tensor_value_info("y", 1, [1, 4, 8, 8])],
                              [numpy_helper.from_array(v, k) for k, v in consts.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18 if kind == "sequence map" else 13)])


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


def keep_per_set_models(api):
    """The list that collects, at each compile of `api`'s build, the per-set models the build
    hands the compiler (they are removed once it returns)."""
    per_set = []
    compile_ = api.base._build_vexo

    def keep(ir, quant_tab):
        per_set.extend(onnx.load(p) for p in api.base.dyn_check_onnx_paths)
        return compile_(ir, quant_tab)

    api.base._build_vexo = keep
    return per_set


def writing_weights(monkeypatch, files=("w.npy",)):
    """The weight placement of the generation, writing weight files into the folder it is
    given as it does for the weights it holds beside a large model; returns the folders."""
    real = nk.add_fw_inf_to_ir
    folders = []

    def place(base, ir, quant_tab, restore_initializer=False, *, folder=None):
        real(base, ir, quant_tab, restore_initializer, folder=folder)
        folders.append(folder)
        os.makedirs(folder, exist_ok=True)
        for name in files:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"weights")
    monkeypatch.setattr(nk, "add_fw_inf_to_ir", place)
    return folders
