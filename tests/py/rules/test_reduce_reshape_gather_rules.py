"""A Reshape, element-wise, Reshape chain becomes one direct Reshape and the element-wise op,
its broadcast operand re-laid by a Gather (the conversion rules' last four keys)."""
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_rule

n = helper.make_node
KEYS = {"Add": "convert_rs_add_rs_to_rs_gather_elements", "Mul": "convert_rs_mul_rs_to_rs_gather_elements",
        "Sub": "convert_rs_sub_rs_to_rs_gather_elements", "Div": "convert_rs_div_rs_to_rs_gather_elements"}


def chain(op="Add", x=(12, 4, 1, 6), mid=(6, 2, 4, 6), out=(6, 8, 1, 6), b=(6, 2, 1, 6), b_first=False,
          b_const=True, b_unknown=False, mid_is_output=False):
    inits = [init("s1", np.array(mid, np.int64)), init("s2", np.array(out, np.int64))]
    ins = [("x", list(x))]
    if b_const:
        inits.append(init("b", np.random.default_rng(0).uniform(0.5, 2, b).astype(np.float32)))
    else:
        ins.append(("b", ["d"] * len(b) if b_unknown else list(b)))
    ele_ins = ["b", "m"] if b_first else ["m", "b"]
    nodes = [n("Reshape", ["x", "s1"], ["m"], name="rs1"), n(op, ele_ins, ["e"], name="op"),
             n("Reshape", ["e", "s2"], ["y"], name="rs2")]
    return make_model(nodes, ins, [("y", None)] + [("m", None)] * mid_is_output, inits)


@pytest.mark.parametrize("op,b_first", [("Add", False), ("Mul", False), ("Sub", True), ("Div", True)])
def test_chain_becomes_a_direct_reshape_and_a_gathered_operand(op, b_first):
    fused = check_rule(chain(op, b_first=b_first), [KEYS[op]], ["Reshape", "Gather", "Reshape", op], exact=True)
    onnx.checker.check_model(fused)
    direct, gather, b_rs, ele = fused.graph.node
    c = {t.name: numpy_helper.to_array(t) for t in fused.graph.initializer}
    # the operand's two rows along axis 1 each spread over the four broadcast positions
    assert gather.input[0] == "b" and gather.attribute[0].i == 1
    assert list(c[gather.input[1]]) == [0] * 4 + [1] * 4
    assert list(c[b_rs.input[1]]) == [6, 8, 1, 6] and direct.input[0] == "x" and list(c[direct.input[1]]) == [6, 8, 1, 6]
    assert list(ele.input) == ([b_rs.output[0], direct.output[0]] if b_first else [direct.output[0], b_rs.output[0]])
    assert ele.output[0] == "y"


def test_operand_broadcast_before_its_non_1_axis_tiles_the_indices():
    # operand dims 1, 3 beside 2, 3 in one block: the index sequence repeats whole
    model = chain(x=(2, 3, 1, 6), mid=(1, 2, 3, 6), out=(1, 6, 1, 6), b=(1, 1, 3, 6))
    fused = check_rule(model, [KEYS["Add"]], ["Reshape", "Gather", "Reshape", "Add"], exact=True)
    c = {t.name: numpy_helper.to_array(t) for t in fused.graph.initializer}
    assert list(c[fused.graph.node[1].input[1]]) == [0, 1, 2, 0, 1, 2]


@pytest.mark.parametrize("kw", [
    {"x": (12, 4, 6), "mid": (6, 2, 4, 6), "out": (6, 8, 6), "b": (6, 2, 1, 6)},   # not 4-D
    {"b": (6, 2, 4, 6)},                                                         # the operand is full
    {"b": (6,)},                                                                 # another rank
    {"b_const": False, "b_unknown": True},
    {"mid_is_output": True},
    # dims 4, 5, 1 in one block: one Gather along the first cannot give the broadcast order
    {"x": (4, 15, 1, 1), "mid": (1, 4, 5, 3), "out": (1, 60, 1, 1), "b": (1, 4, 5, 1)},
])
def test_chains_the_rule_cannot_serve_stay(kw):
    model = chain(**kw)
    check_rule(model, [KEYS["Add"]], None, same_outputs=not kw.get("b_unknown"))
    assert len(model.graph.initializer) == 2 + kw.get("b_const", True)


def test_declined_chain_leaves_no_index_constant():
    from rule_case import fuse
    model = chain(x=(4, 15, 1, 1), mid=(1, 4, 5, 3), out=(1, 60, 1, 1), b=(1, 4, 5, 1))
    ir, _ = fuse(model, [KEYS["Add"]])
    assert sorted(t.name for t in ir.model.graph.initializer) == ["b", "s1", "s2"]
