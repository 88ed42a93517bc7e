"""Single steps against the graph's size: the time per node of `elimate_quant_node` and
`elimate_quant_node2` on a chain of Sigmoid, Q and DQ blocks (every pair goes; every Sigmoid
output leaves a placeholder record to drop) and on a chain of Conv layers with int8 weights
behind DequantizeLinear nodes, of `spilt_ir` on a chain of Adds of small
constants, of `_parse_onnx_quant_tab` on a chain of Relus whose every tensor is annotated,
of the QAT import `_gen_quant_tab` on the chain of Adds with a record for every tensor and
constant, of the attention head-split rule on a three-way Split whose paths meet and run on
through a long chain of Muls (its walk of the query, key and value paths), of `channel_trim`
on Conv/BatchNormalization/Relu blocks whose half channels are zero, of `apply_hybrid_cfg` on
a chain of Relus whose every other layer goes to int16 (a converter at each border, the
configuration's parameter list naming every tensor), of the forward Transpose-mesh rule on a
region that holds back a branch at every block, and of the graph's
construction where each Add reads a Constant node whose tensor
lives in a data file (a model saved with its attribute tensors outside: the rebuild turns
them into initializers), at a small and a large size; the ratio of the per-node times shows a
step that grows with the square of the graph (best of two runs).

    python3 bench/step_growth_bench.py [--sizes 1000,6000] [--weight-sizes 1000,8000]
        [--split-sizes 10000,80000]
        [--annotated-sizes 4000,64000] [--qat-sizes 10000,80000] [--walk-sizes 10000,80000]
        [--trim-sizes 1000,8000] [--hybrid-sizes 4000,32000] [--mesh-sizes 250,1000] [--steps WORDS]
        [--constant-sizes 8000,64000]
"""
import argparse
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def model(nodes, inits, value_info=()):
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4])], [vi("y", TensorProto.FLOAT, [1, 4])],
                          inits, value_info=list(value_info))
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def qdq_chain(blocks):
    nodes, prev = [], "x"
    for k in range(blocks):
        nodes += [helper.make_node("Sigmoid", [prev], [f"a{k}"], name=f"sig{k}"),
                  helper.make_node("QuantizeLinear", [f"a{k}", "s", "z"], [f"q{k}"], name=f"Q{k}"),
                  helper.make_node("DequantizeLinear", [f"q{k}", "s", "z"], [f"d{k}"], name=f"DQ{k}")]
        prev = f"d{k}"
    nodes.append(helper.make_node("Sigmoid", [prev], ["y"], name="last"))
    inits = [numpy_helper.from_array(np.array(0.05, np.float32), "s"), numpy_helper.from_array(np.array(0, np.int8), "z")]
    return model(nodes, inits), len(nodes)


def qdq_weight_chain(blocks):
    """Conv layers whose int8 weights each sit behind a DequantizeLinear, between Q/DQ pairs,
    as a QAT export gives them: every weight's readers are looked up."""
    nodes, prev = [], "x"
    inits = [numpy_helper.from_array(np.array(0.05, np.float32), "s"), numpy_helper.from_array(np.array(0, np.int8), "z"),
             numpy_helper.from_array(np.array(0.01, np.float32), "ws")]
    for k in range(blocks):
        inits.append(numpy_helper.from_array(np.ones((4, 4, 1, 1), np.int8), f"w{k}"))
        nodes += [helper.make_node("DequantizeLinear", [f"w{k}", "ws", "z"], [f"wf{k}"], name=f"DQw{k}"),
                  helper.make_node("Conv", [prev, f"wf{k}"], [f"c{k}"], name=f"conv{k}"),
                  helper.make_node("QuantizeLinear", [f"c{k}", "s", "z"], [f"q{k}"], name=f"Q{k}"),
                  helper.make_node("DequantizeLinear", [f"q{k}", "s", "z"], [f"d{k}"], name=f"DQ{k}")]
        prev = f"d{k}"
    nodes.append(helper.make_node("Sigmoid", [prev], ["y"], name="last"))
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4, 2, 2])], [vi("y", TensorProto.FLOAT, [1, 4, 2, 2])],
                          inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), len(nodes)


def add_chain(n):
    nodes, inits, infos, prev = [], [], [], "x"
    for k in range(n):
        out = "y" if k == n - 1 else f"t{k}"
        nodes.append(helper.make_node("Add", [prev, f"w{k}"], [out], name=f"add{k}"))
        inits.append(numpy_helper.from_array(np.zeros((1, 4), np.float32), f"w{k}"))
        if out != "y":
            infos.append(helper.make_tensor_value_info(out, TensorProto.FLOAT, [1, 4]))
        prev = out
    return model(nodes, inits, infos), n


def annotated_chain(n):
    """n Relus; each tensor with its dtype and qmethod annotations and its four range constants."""
    nodes = [helper.make_node("Relu", ["x" if k == 0 else f"t{k}"], ["y" if k == n - 1 else f"t{k + 1}"], name=f"r{k}")
             for k in range(n)]
    names = ["x"] + [f"t{k}" for k in range(1, n)] + ["y"]
    inits = [numpy_helper.from_array(np.array([v], np.float32), name + suffix)
             for name in names for suffix, v in (("_quant_min", -1.0), ("_quant_max", 1.0), ("_quant_scale", 0.01),
                                                 ("_quant_zero_point", 0.0))]
    m = model(nodes, inits)
    for name in names:
        ann = m.graph.quantization_annotation.add(tensor_name=name)
        for key, value in (("dtype", "int8"), ("qmethod", "tensor")):
            ann.quant_parameter_tensor_names.add(key=key, value=value)
    return m, n


def qkv_walk_chain(n):
    """Split -> three Muls -> MatMul, MatMul -> n Muls: the three paths meet at the second
    MatMul and run on together to the end of the chain."""
    nodes = [helper.make_node("Split", ["x"], ["q", "k", "v"], name="qkv", axis=1)]
    nodes += [helper.make_node("Mul", [r, "c"], [r + "1"], name="m" + r) for r in "qkv"]
    nodes += [helper.make_node("MatMul", ["q1", "k1"], ["qk"], name="qk"),
              helper.make_node("MatMul", ["qk", "v1"], ["t0"], name="pv")]
    for k in range(n):
        nodes.append(helper.make_node("Mul", [f"t{k}", "c"], ["y" if k == n - 1 else f"t{k + 1}"], name=f"mul{k}"))
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [4, 12])], [vi("y", TensorProto.FLOAT, [4, 4])],
                          [numpy_helper.from_array(np.array(1.0, np.float32), "c")])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), len(nodes)


def qkv_walk(ir):
    from vexo.api import fuse_rules
    rule = fuse_rules.fuse_rules["fuse_multihead_attention_reshape_to_gather_split"]["proc"]
    assert rule(ir, [ir.model.graph.node[0]]) == ([], [])  # no head Reshapes: it declines after the walk


def conv_bn_chain(blocks):
    """Conv -> BatchNormalization -> Relu blocks of 8 channels; half of each Conv's output
    channels are zero, so that every weight and normalisation vector loses them."""
    rng = np.random.default_rng(0)
    nodes, inits, prev = [], [], "x"
    zero = [1, 3, 5, 7]
    for k in range(blocks):
        w = rng.standard_normal((8, 8, 1, 1)).astype(np.float32)
        w[zero] = 0
        shift, mean = rng.standard_normal(8).astype(np.float32), rng.standard_normal(8).astype(np.float32)
        shift[zero] = mean[zero] = 0
        params = {f"w{k}": w, f"s{k}": rng.uniform(0.5, 2, 8).astype(np.float32), f"b{k}": shift, f"m{k}": mean,
                  f"v{k}": rng.uniform(0.5, 2, 8).astype(np.float32)}
        inits += [numpy_helper.from_array(v, name) for name, v in params.items()]
        nodes += [helper.make_node("Conv", [prev, f"w{k}"], [f"c{k}"], name=f"conv{k}"),
                  helper.make_node("BatchNormalization", [f"c{k}"] + list(params)[1:], [f"n{k}"], name=f"bn{k}"),
                  helper.make_node("Relu", [f"n{k}"], [f"r{k}"], name=f"relu{k}")]
        prev = f"r{k}"
    inits.append(numpy_helper.from_array(rng.standard_normal((2, 8, 1, 1)).astype(np.float32), "wl"))
    nodes.append(helper.make_node("Conv", [prev, "wl"], ["y"], name="last"))
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 8, 2, 2])],
                          [vi("y", TensorProto.FLOAT, [1, 2, 2, 2])], inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), len(nodes)


def channel_trim(ir):
    from vexo.api import channel_trim as ct
    assert ct.channel_trim(ir) is True


def mesh_side_branches(links):
    """x -> Transpose(0,2,3,1) -> `links` blocks of Add and Relu, each Add also reading a
    tensor of its own that a Transpose back and a Softmax read outside the region ->
    Transpose(0,3,1,2): the forward mesh rule's region search over a region that holds back a
    branch at every block."""
    def t(i):
        return [helper.make_node("Neg", [f"z{i}"], [f"y{i}"], name=f"neg{i}"),
                helper.make_node("Transpose", [f"y{i}"], [f"yt{i}"], name=f"ty{i}", perm=[0, 3, 1, 2]),
                helper.make_node("Softmax", [f"yt{i}"], [f"o{i}"], name=f"sm{i}", axis=1),
                helper.make_node("Add", ["a" if i == 0 else f"r{i - 1}", f"y{i}"], [f"b{i}"], name=f"add{i}"),
                helper.make_node("Relu", [f"b{i}"], [f"r{i}"], name=f"relu{i}")]
    nodes = [helper.make_node("Transpose", ["x"], ["a"], name="t1", perm=[0, 2, 3, 1])]
    for i in range(links):
        nodes += t(i)
    nodes.append(helper.make_node("Transpose", [f"r{links - 1}"], ["out"], name="t2", perm=[0, 3, 1, 2]))
    vi = helper.make_tensor_value_info
    ins = [vi("x", TensorProto.FLOAT, [1, 8, 4, 6])] + [vi(f"z{i}", TensorProto.FLOAT, [1, 4, 6, 8])
                                                        for i in range(links)]
    outs = [vi("out", TensorProto.FLOAT, None)] + [vi(f"o{i}", TensorProto.FLOAT, None) for i in range(links)]
    g = helper.make_graph(nodes, "g", ins, outs)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), len(nodes)


def mesh_forward(ir):
    from vexo.api import pass_driver
    ir.verbose = True
    pass_driver.GraphOptimizer(ir, None, None, None).fuse_ops({}, passes=["reduce_tp_in_mesh_forward"],
                                                              check_disable=True)


def external_constants(n, folder):
    """n Adds, each reading a Constant node whose two floats live in one data file."""
    with open(os.path.join(folder, "w.bin"), "wb") as f:
        f.write(np.arange(2 * n, dtype=np.float32).tobytes())
    consts, adds, prev = [], [], "x"
    for i in range(n):
        t = TensorProto(name=f"c{i}", data_type=TensorProto.FLOAT, dims=[2], data_location=TensorProto.EXTERNAL)
        for key, value in (("location", "w.bin"), ("offset", str(8 * i)), ("length", "8")):
            t.external_data.add(key=key, value=value)
        out = "y" if i == n - 1 else f"a{i}"
        consts.append(helper.make_node("Constant", [], [f"c{i}"], name=f"k{i}", value=t))
        adds.append(helper.make_node("Add", [prev, f"c{i}"], [out], name=f"add{i}"))
        prev = out
    # The Constants first, as an export lists them: each one taken out of the list's front.
    return model(consts + adds, []), 2 * n


def per_node(make, size, step):
    from vexo.api.model_net import IRGraph
    m, n = make(size)
    best = float("inf")
    for _ in range(2):
        ir = IRGraph(m)
        t = time.perf_counter()
        step(ir)
        best = min(best, time.perf_counter() - t)
    return best, n


def annotated_table(ir):
    from types import SimpleNamespace
    from vexo.api.vexo_utils import _parse_onnx_quant_tab
    _parse_onnx_quant_tab(SimpleNamespace(args=SimpleNamespace(quantized_dtype="w8a8"), ir=ir))


def qat_import(ir):
    """The QAT import over a record for every tensor and constant of the chain."""
    from vexo.api.quantizer import Quantizer
    rec = {"dtype": "int8", "scale": [0.05], "zero_point": [0]}
    records = {name: dict(rec) for node in ir.node for name in (*node.input, *node.output)}
    Quantizer(ir, {"qtype": "asym", "inputs_meta": {"attrs": {"x": {}}}})._gen_quant_tab(records)


def relu_chain(n):
    nodes = [helper.make_node("Relu", ["x" if k == 0 else f"t{k}"], ["y" if k == n - 1 else f"t{k + 1}"], name=f"r{k}")
             for k in range(n)]
    return model(nodes, []), n


def hybrid_layers(ir):
    """Every other Relu's output switched to int16: two converters per switched layer."""
    from vexo.api import calib_kit as ck
    names = ["x"] + [o for node in ir.node for o in node.output]
    tab = {t: {"name": t, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-1.0], "max": [1.0],
               "scale": [], "zero_point": []} for t in names}
    layers = {t: "int16" for t in names[1:-1:2]}
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": layers, "quantize_parameters": {t: {} for t in names}})


def main():
    from vexo.api import node_kit as nk
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,6000", help="Sigmoid/Q/DQ blocks")
    ap.add_argument("--weight-sizes", default="1000,8000", help="Conv layers with DequantizeLinear weights")
    ap.add_argument("--split-sizes", default="10000,80000", help="Adds")
    ap.add_argument("--annotated-sizes", default="4000,64000", help="annotated Relus")
    ap.add_argument("--qat-sizes", default="10000,80000", help="Adds, each with two QAT records")
    ap.add_argument("--walk-sizes", default="10000,80000", help="Muls behind the attention Split")
    ap.add_argument("--trim-sizes", default="1000,8000", help="Conv/BatchNormalization/Relu blocks")
    ap.add_argument("--hybrid-sizes", default="4000,32000", help="Relus, every other one switched to int16")
    ap.add_argument("--mesh-sizes", default="250,1000", help="blocks of a mesh region with a side branch each")
    ap.add_argument("--steps", help="only the steps whose names hold one of these comma-separated words")
    ap.add_argument("--constant-sizes", default="8000,64000", help="Constant nodes in a data file")
    a = ap.parse_args()
    steps = [("elimate_quant_node", qdq_chain, a.sizes, lambda ir: nk.elimate_quant_node(ir, {})),
             ("elimate_quant_node2", qdq_chain, a.sizes, lambda ir: nk.elimate_quant_node2(ir, {})),
             ("weights, form 1", qdq_weight_chain, a.weight_sizes, lambda ir: nk.elimate_quant_node(ir, {})),
             ("weights, form 2", qdq_weight_chain, a.weight_sizes, lambda ir: nk.elimate_quant_node2(ir, {})),
             ("spilt_ir", add_chain, a.split_sizes, nk.spilt_ir),
             ("_parse_onnx_quant_tab", annotated_chain, a.annotated_sizes, annotated_table),
             ("_gen_quant_tab", add_chain, a.qat_sizes, qat_import),
             ("attention Split walk", qkv_walk_chain, a.walk_sizes, qkv_walk),
             ("channel_trim", conv_bn_chain, a.trim_sizes, channel_trim),
             ("apply_hybrid_cfg", relu_chain, a.hybrid_sizes, hybrid_layers),
             ("mesh region search", mesh_side_branches, a.mesh_sizes, mesh_forward)]
    if a.steps:
        steps = [st for st in steps if any(w in st[0] for w in a.steps.split(","))]
    for name, make, sizes, step in steps:
        figures = [per_node(make, int(s), step) for s in sizes.split(",")]
        cells = ", ".join(f"{n} nodes {t:.3f} s" for t, n in figures)
        ratio = (figures[-1][0] / figures[-1][1]) / (figures[0][0] / figures[0][1])
        print(f"{name:20s} {cells}; per-node ratio {ratio:.2f}", flush=True)
    if a.steps and "Constants" not in a.steps:
        return
    from vexo.api.model_net import IRGraph
    figures = []
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        for size in a.constant_sizes.split(","):
            m, n = external_constants(int(size), folder)
            best = float("inf")
            for _ in range(2):
                t = time.perf_counter()
                IRGraph(m, initializer_dat={}, ori_model_path=os.path.join(folder, "m.onnx"))
                best = min(best, time.perf_counter() - t)
            figures.append((best, n))
        os.chdir(ROOT)
    cells = ", ".join(f"{n} nodes {t:.3f} s" for t, n in figures)
    ratio = (figures[-1][0] / figures[-1][1]) / (figures[0][0] / figures[0][1])
    print(f"{'external Constants':20s} {cells}; per-node ratio {ratio:.2f}", flush=True)


if __name__ == "__main__":
    main()
