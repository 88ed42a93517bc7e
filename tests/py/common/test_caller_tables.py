"""A caller's quantisation table handed back by the bindings that write it: the entries a call
leaves alone stay the caller's own objects, with their values' types."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api import calib_kit as ck
from vexo.api import fuse_rules as fr
from vexo.api import mix_plan as mp
from vexo.api import node_kit as nk
from vexo.api import pass_driver as pd
from vexo.api import range_align as ra
from vexo.api.grad_calib import GdqQuant
from vexo.api.model_net import IRGraph
from vexo.api.quantizer import Quantizer

NAMES = ("x", "w1", "a", "r0", "r", "w2", "y")


def graph():
    """x -> conv1 -> a -> relu -> r0 -> relu -> r -> conv2 -> y."""
    w = np.full((2, 2, 1, 1), 0.5, np.float32)
    nodes = [helper.make_node("Conv", ["x", "w1"], ["a"], name="conv1"),
             helper.make_node("Relu", ["a"], ["r0"], name="relu0"),
             helper.make_node("Relu", ["r0"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "w2"], ["y"], name="conv2")]
    return IRGraph(make_model(nodes, [("x", [1, 2, 4, 4])], [("y", [1, 2, 4, 4])], [init("w1", w), init("w2", w)]))


def entry(name):
    """An entry as user code or a file may hold it: NumPy arrays and scalars, tuples, integers."""
    e = {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": np.array([-1.5], np.float32),
         "max": [np.float32(2.5)], "scale": (0.02,), "zero_point": np.array([3]), "note": ("kept",)}
    if name.startswith("w"):
        e.update(qmethod="channel", min=np.array([-0.5, -0.25]), max=np.array([0.5, 0.75], np.float32),
                 scale=(0.004, 0.006), zero_point=np.array([0, 0]))
    return e


def meta():
    return {"attrs": {"x": {"idx": 0, "shape": [1, 2, 4, 4], "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * 2,
                            "std": [1.0] * 2, "dtype": "float32"}}}


def quantizer_update(ir, tab, tmp_path):
    q = Quantizer(ir, {"qtype": "asym", "dtype_w": "int8", "dtype_a": "int8", "qmethod": "layer",
                       "qalgorithm": "normal", "qnbins": 1024, "inputs_meta": meta()})
    tab["x"].update(ori_min=[-1.5], ori_max=[2.5])  # the range as first measured, which the update widens
    q._update_quant_tab(tab, "x", np.array([-4.0, 2.0], np.float32))


def gdq_run(ir, tab, tmp_path):
    rng = np.random.default_rng(0)
    for i in range(2):
        np.save(tmp_path / f"s{i}.npy", rng.standard_normal((1, 2, 4, 4)).astype(np.float32))
    (tmp_path / "list.txt").write_text("s0.npy\ns1.npy\n")
    param = {"qtype": "sym", "dtype_w": "int4", "dtype_a": "float16", "qmethod": "channel", "qalgorithm": "gdq",
             "qnbins": 1024, "inputs_meta": dict(meta(), dataset=str(tmp_path / "list.txt"))}
    assert GdqQuant(ir, param, tab).run() == 0


def fuse_rule(ir, tab, tmp_path):
    node = ir.model.graph.node
    fr.fuse_rules["fuse_two_relu"]["proc"](ir, [node[1], node[2]], tab)


# (binding, the call, the entries it writes); the entries of the tensors the call removes go.
CASES = [
    ("node_kit pass", lambda ir, tab, _: nk._clip_to_relu(ir, tab), set()),
    ("range_align QuantOptimizer.run", lambda ir, tab, _: ra.QuantOptimizer(ir).run(tab, False), set()),
    ("range_align rule", lambda ir, tab, _: ra._p_adjust_relu(ir, ir.model.graph.node[2], tab, []), set()),
    ("range_align _update_tab", lambda ir, tab, _: ra._update_tab(ir, tab, "x", "int8", [-4.0], [4.0], [], "cover"),
     {"x"}),
    ("pass_driver _broadcast_quant_tab", lambda ir, tab, _: pd._broadcast_quant_tab(ir, tab, [], [], [], "rule"),
     set()),
    ("pass_driver _fill_missing_weight_q_par",
     lambda ir, tab, _: pd._fill_missing_weight_q_par(ir, list(ir.model.graph.node), tab), set()),
    ("pass_driver fuse_ops",
     lambda ir, tab, _: pd.GraphOptimizer(ir, None, None, None).fuse_ops(quant_tab=tab, passes=["fuse_two_relu"]),
     set()),
    ("fuse rule", fuse_rule, set()),
    ("mix_plan _add_fake_convert",
     lambda ir, tab, _: mp._add_fake_convert(ir, tab, {"custom_quantize_layers": {"y": "int16"}}), {"r", "w2", "y"}),
    ("quantizer _update_quant_tab", quantizer_update, {"x"}),
    ("grad_calib GdqQuant.run", gdq_run, {"w1", "w2"}),
    ("calib_kit _adjust_npu_dtype", lambda ir, tab, _: ck._adjust_npu_dtype(ir, tab), set()),
    ("calib_kit _add_qmode", lambda ir, tab, _: ck._add_qmode(ir, tab, {"inputs_meta": meta()}), {"x", "a"}),
    ("calib_kit apply_hybrid_cfg", lambda ir, tab, _: ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {}}),
     set()),
]


# They came back as new dicts of lists of floats: arrays, tuples, NumPy scalars rewritten.
@pytest.mark.parametrize("call, written", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_entries_a_call_leaves_alone_stay_the_callers_own(call, written, tmp_path):
    ir = graph()
    tab = {n: entry(n) for n in NAMES}
    before = {k: (v, repr(v)) for k, v in tab.items()}
    call(ir, tab, tmp_path)
    assert written <= set(tab)
    for name, (e, text) in before.items():
        if name in tab and name not in written:
            assert tab[name] is e and repr(e) == text, name
    for name in written:
        assert tab[name] is not before[name][0] or repr(tab[name]) != before[name][1], name


# The finishing writes its fields into the caller's entry dicts; the fields it leaves keep the
# caller's objects. A per-channel entry of NumPy arrays stopped it ("The truth value of an
# array with more than one element is ambiguous").
def test_the_finishing_edits_the_callers_entries_in_place():
    ir = graph()
    tab = {n: entry(n) for n in NAMES}
    entries, mins = dict(tab), {n: e["min"] for n, e in tab.items()}
    ck.compute_param(ir, tab, {"inputs_meta": meta()})
    for name in NAMES:
        assert tab[name] is entries[name] and tab[name]["min"] is mins[name], name
    assert tab["x"]["scale"] == pytest.approx([4.0 / 255]) and type(tab["x"]["zero_point"]) is list
    assert len(tab["w1"]["scale"]) == len(tab["w1"]["zero_point"]) == 2
