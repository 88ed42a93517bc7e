"""Tensor names of 128 characters or more are shortened in the model and re-keyed in the
quantisation table and the graph's tables."""
import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import helper

from onnx_models import init, make_model, texts, vi
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

BASE = "t" * 123


def relu_chain(mid, out="y", extra_inits=()):
    """x -Relu-> mid -Relu-> out (twice consumed: Relu and Neg)."""
    nodes = [helper.make_node("Relu", ["x"], [mid], name="r1"),
             helper.make_node("Relu", [mid], [out], name="r2"),
             helper.make_node("Neg", [mid], ["z"], name="n")]
    return IRGraph(make_model(nodes, [("x", [2])], [(out, [2]), ("z", [2])], list(extra_inits)))


def test_127_kept_128_cut_everywhere(logs):
    ok = "k" * 127
    ir = relu_chain(ok)
    pd._limit_model_names(ir)
    assert [n.output[0] for n in ir.model.graph.node][0] == ok
    assert "limit model tensor name to 128!" not in texts(logs)

    long = BASE + "abcde"
    ir = relu_chain(long)
    tab = {long: {"dtype": "int8"}, "x": {"dtype": "int8"}}
    pd._limit_model_names(ir, tab)
    short = BASE + "__0"
    assert len(short) == 126
    g = ir.model.graph
    assert g.node[0].output[0] == short and g.node[1].input[0] == short and g.node[2].input[0] == short
    assert list(tab) == ["x", short] and tab[short]["name"] == short
    assert short in ir.operands
    assert texts(logs, "DEBUG")[-2:] == ["limit model tensor name to 128!", ""]


def test_shared_long_tensor_gets_one_short_name():
    long = BASE + "mid" * 5
    ir = relu_chain(long)
    pd._limit_model_names(ir, {})
    g = ir.model.graph
    assert {g.node[0].output[0], g.node[1].input[0], g.node[2].input[0]} == {BASE + "__0"}


def test_same_base_numbered_in_walk_order_and_collisions_skipped():
    a, b = BASE + "_a" * 3, BASE + "_b" * 3
    nodes = [helper.make_node("Relu", ["x"], [a], name="r1"),
             helper.make_node("Relu", [a], [b], name="r2"),
             helper.make_node("Relu", [b], ["y"], name="r3"),
             helper.make_node("Relu", ["x"], [BASE + "__0"], name="taken")]
    ir = IRGraph(make_model(nodes, [("x", [2])], [("y", [2]), (BASE + "__0", [2])]))
    pd._limit_model_names(ir)
    g = ir.model.graph
    # position 0 is an operand already: a gets 1, b continues after it
    assert g.node[0].output[0] == BASE + "__1"
    assert g.node[1].output[0] == BASE + "__2"
    assert g.node[2].input[0] == BASE + "__2"


def test_annotation_initializer_keeps_its_name():
    ann = BASE + "w_quant_scale"
    nodes = [helper.make_node("Mul", ["x", ann], ["y"], name="m")]
    ir = IRGraph(make_model(nodes, [("x", [2])], [("y", [2])], [init(ann, np.ones(2, np.float32))]))
    pd._limit_model_names(ir)
    g = ir.model.graph
    assert g.initializer[0].name == ann
    # its use keeps the name as well, or the node would lose its constant
    assert g.node[0].input[1] == ann and ann in ir.consts


def test_limit_name_map_and_tables():
    ir = relu_chain("m")
    map_name = {}
    tab = {BASE + "x": {"dtype": "int8"}}
    assert pd._limit_name(ir, BASE + "x", map_name, 128, tab) == BASE + "__0"
    assert pd._limit_name(ir, BASE + "y", map_name, 128, tab) == BASE + "__1"
    assert pd._limit_name(ir, BASE + "x", map_name, 128, tab) == BASE + "__0"  # same name again
    assert map_name == {BASE: [BASE + "x", BASE + "y"]}
    assert list(tab) == [BASE + "__0"] and tab[BASE + "__0"]["name"] == BASE + "__0"


def test_three_digit_positions_and_multibyte_cut():
    ir = relu_chain("m")
    map_name = {BASE: [""] * 100}
    assert len(pd._limit_name(ir, BASE + "z", map_name, 128, None)) == 128
    wide = "é" * 130  # counted in characters, never split
    assert pd._limit_name(ir, wide, {}, 128, None) == "é" * 123 + "__0"


def test_side_tables_rekeyed_once():
    long = BASE + "in" * 3
    nodes = [helper.make_node("Neg", ["x"], [long], name="n"),
             helper.make_node("Relu", [long], ["t"], name="r1"),
             helper.make_node("Add", [long, "t"], ["y"], name="a")]
    ir = IRGraph(make_model(nodes, [("x", [2])], [("y", [2])]))
    ir.dynamic_shapes = {"x": [[2], [3]], long: [[2], [3]]}
    ir.dynamic_diff = {long: [np.ones(1)], "c": [np.zeros(1)]}
    tab = {long: {"dtype": "int8"}}
    pd._limit_model_names(ir, tab)
    short = BASE + "__0"
    g = ir.model.graph
    assert g.node[0].output[0] == short and list(g.node[2].input) == [short, "t"]
    # the rebuild keeps the inputs' entries only; the long name's is gone, not left behind
    assert ir.dynamic_shapes == {"x": [[2], [3]]}
    assert list(ir.dynamic_diff) == ["c", short]
    assert tab == {short: {"dtype": "int8", "name": short}}


def test_branch_graphs_follow_the_outer_names_they_read():
    long = BASE + "outer"
    then_g = helper.make_graph([helper.make_node("Relu", [long], ["a"], name="tr")], "then", [], [vi("a", [2])])
    else_g = helper.make_graph([helper.make_node("Neg", [long], ["b"], name="er")], "else", [], [vi("b", [2])])
    nodes = [helper.make_node("Relu", ["x"], [long], name="r0"),
             helper.make_node("If", ["c"], ["y"], name="if", then_branch=then_g, else_branch=else_g)]
    model = make_model(nodes, [("x", [2]), ("c", [], onnx.TensorProto.BOOL)], [("y", [2])])
    ir = IRGraph(model)
    pd._limit_model_names(ir)
    out = ir.model
    short = BASE + "__0"
    assert out.graph.node[0].output[0] == short
    assert [a.g.node[0].input[0] for a in out.graph.node[1].attribute] == [short, short]
    onnx.checker.check_model(out, full_check=True)
    x = np.array([-1.0, 2.0], np.float32)
    sess = ort.InferenceSession(out.SerializeToString(), providers=["CPUExecutionProvider"])
    for c, want in ((True, [0.0, 2.0]), (False, [-0.0, -2.0])):
        np.testing.assert_array_equal(sess.run(None, {"x": x, "c": np.array(c)})[0], want)


@pytest.mark.parametrize("where", ["input", "output"])
def test_model_inputs_and_outputs_keep_their_names(where):
    # The caller knows them by these names (input metadata, feeds, reference outputs): a
    # build would look for them under the new ones. A long tensor between them is still cut.
    io, mid = BASE + where * 2, BASE + "middle"
    x, y = (io, "y") if where == "input" else ("x", io)
    nodes = [helper.make_node("Relu", [x], [mid], name="r1"),
             helper.make_node("Neg", [mid], [y], name="n"),
             helper.make_node("Add", [x, y], ["z"], name="a")]
    ir = IRGraph(make_model(nodes, [(x, [2])], [(y, [2]), ("z", [2])]))
    tab = {io: {"dtype": "int8"}, mid: {"dtype": "int8"}}
    pd._limit_model_names(ir, tab)
    g = ir.model.graph
    assert [i.name for i in g.input] == [x] and [o.name for o in g.output] == [y, "z"]
    assert g.node[0].input[0] == x and g.node[1].output[0] == y and list(g.node[2].input) == [x, y]
    assert g.node[0].output[0] == g.node[1].input[0] == BASE + "__0"
    assert list(tab) == [io, BASE + "__0"]
    onnx.checker.check_model(ir.model, full_check=True)


def test_a_constant_listed_as_an_input_is_still_cut():
    long = BASE + "weight"
    nodes = [helper.make_node("Mul", ["x", long], ["y"], name="m")]
    model = make_model(nodes, [("x", [2])], [("y", [2])], [init(long, np.ones(2, np.float32))])
    model.graph.input.append(helper.make_tensor_value_info(long, 1, [2]))
    ir = IRGraph(model, initializer_dat={})
    pd._limit_model_names(ir)
    g = ir.model.graph
    short = BASE + "__0"
    assert g.initializer[0].name == short and g.input[1].name == short and g.node[0].input[1] == short
