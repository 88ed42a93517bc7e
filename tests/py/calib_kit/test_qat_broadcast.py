"""The operands a QAT node's range is broadcast over, walked up and down through listed op
types."""
import pytest
from onnx import helper

from onnx_models import make_model
from vexo.api import calib_kit as ck
from vexo.api.model_net import IRGraph


def q(name, dtype="int8"):
    return {"name": name, "dtype": dtype, "qtype": "asym", "qmethod": "layer", "min": [-1.0], "max": [1.0],
            "scale": [], "zero_point": []}


def chain(side_reader=False):
    # x -> Abs (Q) -> t0 -> Neg (P) -> t1 -> Relu (N) -> y -> Sigmoid -> z; optionally t0 read twice.
    nodes = [helper.make_node("Abs", ["x"], ["t0"], name="Q"), helper.make_node("Neg", ["t0"], ["t1"], name="P"),
             helper.make_node("Relu", ["t1"], ["y"], name="N"), helper.make_node("Sigmoid", ["y"], ["z"], name="S")]
    outs = [("z", [1, 4])]
    if side_reader:
        nodes.append(helper.make_node("Tanh", ["t0"], ["u"], name="side"))
        outs.append(("u", [1, 4]))
    return IRGraph(make_model(nodes, [("x", [1, 4])], outs))


@pytest.mark.parametrize("op_type, dir, side, t0_dtype, want", [
    ([], None, False, "int8", ["t1", "y"]),
    (["Abs", "Neg"], None, False, "int8", ["t1", "t0", "x", "y"]),
    (["Abs", "Neg", "Sigmoid"], "down", False, "int8", ["y", "z"]),
    (["Abs", "Neg"], "up", False, "int8", ["t1", "t0", "x"]),
    (["Abs", "Neg"], "sideways", False, "int8", []),
    (["Abs", "Neg"], "up", True, "float16", ["t1"]),   # P's input is shared in float16: P not entered
    (["Abs", "Neg"], "up", True, "int8", ["t1", "t0", "x"]),
])
def test_broadcast_operands(op_type, dir, side, t0_dtype, want):
    ir = chain(side)
    tab = {n: q(n) for n in ["x", "t1", "y", "z", "u"]}
    tab["t0"] = q("t0", t0_dtype)
    assert ck.get_qat_broadcast_operands(ir, "N", tab, op_type, dir) == want


def test_step_and_entry_test():
    ir = chain(True)
    tab = {n: q(n) for n in ["x", "t0", "t1", "y", "z", "u"]}
    opers, nodes = ck._get_qat_broadcast(ir, "N", tab, ["Neg"], "up")
    assert opers == ["t1", "t0"] and [n.name for n in nodes] == ["P"]
    tab["t0"]["dtype"] = "float16"
    assert ck.no_broadcast_node(ir, "P", tab, "up") and not ck.no_broadcast_node(ir, "P", tab, "down")
    assert not ck.no_broadcast_node(ir, "Q", tab, "up")
