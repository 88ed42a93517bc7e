"""fake_quant: intermediates of reference computes recorded under a name the node keeps, and
given the precision their quantisation-table entry prescribes."""
import numpy as np
import pytest
from onnx import helper

from addon_kind_helpers import make_model
from vexo.api.model_net import IRGraph
from vexo.base.addon_kind import addon_kind as ak

X = np.array([0.25, 0.75, 1.25, -0.75, 100.0, -100.0], np.float32)


def graph():
    nodes = [helper.make_node("exGelu", ["x"], ["y"], name="att"), helper.make_node("Relu", ["y"], ["z"], name="r")]
    return IRGraph(make_model(nodes, [("x", [6])], [("z", [6])]))


def entry(name, dtype="int8", scale=(0.5,), zero_point=(0,), **extra):
    return {"name": name, "dtype": dtype, "qtype": "sym", "qmethod": "layer", "min": [], "max": [],
            "scale": list(scale), "zero_point": list(zero_point), **extra}


def attr_of(ir, name):
    return ir.get_attr(ir.node[0], name, False)


@pytest.mark.parametrize("attr, expected", [("matmul", "q_matmul"), ("q_xu", "q_xu"), ("Q_x", "q_Q_x")])
def test_recording_names_the_intermediate_once(attr, expected):
    ir = graph()
    inters = {}
    out = ak.fake_quant(X, attr, ir, ir.node[0], inters, {}, "int16", "sym")
    assert out is X
    name = attr_of(ir, expected)
    assert name == "att_" + expected
    assert list(inters) == [name] and inters[name]["tensor"] is X
    assert (inters[name]["dtype"], inters[name]["qtype"]) == ("int16", "sym")
    again = X * 2
    ak.fake_quant(again, attr, ir, ir.node[0], inters, {})
    assert attr_of(ir, expected) == name and list(inters) == [name]
    assert inters[name] == {"tensor": again, "dtype": None, "qtype": None}


def test_recorded_name_avoids_the_graphs_names():
    nodes = [helper.make_node("exGelu", ["x"], ["att_q_m"], name="att"),
             helper.make_node("Relu", ["att_q_m"], ["z"], name="r")]
    ir = IRGraph(make_model(nodes, [("x", [6])], [("z", [6])]))
    ak.fake_quant(X, "m", ir, ir.node[0], {}, {})
    assert attr_of(ir, "q_m") == "att_q_m_1"


def test_nothing_to_do_gives_the_same_object_and_leaves_the_graph():
    ir = graph()
    before = ir.node[0]
    assert ak.fake_quant(X, "matmul", ir, ir.node[0], None, {}) is X
    assert ak.fake_quant(X, "matmul", ir, ir.node[0], [], None) is X
    assert ir.node[0] == before


def test_recording_and_quantising_in_one_call():
    ir = graph()
    node = ir.node[0]
    inters = {}
    table = {"att_q_matmul": entry("att_q_matmul")}
    out = ak.fake_quant(X, "matmul", ir, node, inters, table)
    np.testing.assert_array_equal(out, [0.0, 1.0, 1.0, -1.0, 63.5, -64.0])
    assert out.dtype == np.float32 and inters["att_q_matmul"]["tensor"] is X
    # The caller's node shows the attribute the graph's node gained.
    assert node.attribute[-1].name == "q_matmul"
    # Later runs find the name on the node without collecting.
    np.testing.assert_array_equal(ak.fake_quant(X, "matmul", ir, ir.node[0], None, table), out)


@pytest.mark.parametrize("table", [{"other": entry("other")}, {}])
def test_without_an_entry_under_the_name_the_tensor_stays(table):
    ir = graph()
    ak.fake_quant(X, "matmul", ir, ir.node[0], {}, {})
    assert ak.fake_quant(X, "matmul", ir, ir.node[0], None, table) is X
    assert ak.fake_quant(X, "never_recorded", ir, ir.node[0], None, {"x": entry("x")}) is X


@pytest.mark.parametrize("par, expected, warning", [
    (entry("t", "int8", [1.0]), [0.0, 1.0, 1.0, -1.0, 100.0, -100.0], None),
    (entry("t", "int4", [1.0]), [0.0, 1.0, 1.0, -1.0, 7.0, -8.0], None),
    (entry("t", "int8", []), None, "'t' (dtype=int8) missing scale/zero_point in quant_tab!"),
    (entry("t", "float16"), X.astype(np.float16).astype(np.float32), None),
    (entry("t", "int8", qmode_dtype="float32"), X, None),
])
def test_quantising_follows_the_entry(logs, par, expected, warning):
    ir = graph()
    ak.fake_quant(X, "t", ir, ir.node[0], {}, {})
    out = ak.fake_quant(X, "t", ir, ir.node[0], None, {"att_q_t": par})
    if expected is None:
        assert out is X
    else:
        np.testing.assert_array_equal(out, expected)
        assert out is not X
    warnings = [t for lv, t in logs if lv == "WARNING"]
    assert (warnings == []) if warning is None else any(warning in t for t in warnings)


def test_float16_entry_warns_about_infinite_values(logs):
    ir = graph()
    ak.fake_quant(X, "t", ir, ir.node[0], {}, {})
    x = np.array([1.5, np.inf, 70000.0], np.float32)
    out = ak.fake_quant(x, "t", ir, ir.node[0], None, {"att_q_t": entry("att_q_t", "float16")})
    np.testing.assert_array_equal(out, [1.5, np.inf, np.inf])
    assert any("The range [1.5, inf] of 'att_q_t' is out of the float16!" in t for lv, t in logs if lv == "WARNING")


def test_recording_for_a_node_outside_the_graph_is_refused():
    ir = graph()
    stranger = helper.make_node("exGelu", ["x"], ["y"], name="stranger")
    with pytest.raises(KeyError, match="'stranger' is not a node of the graph"):
        ak.fake_quant(X, "t", ir, stranger, {}, {})
    assert ak.fake_quant(X, "t", ir, stranger, None, {"a": entry("a")}) is X
