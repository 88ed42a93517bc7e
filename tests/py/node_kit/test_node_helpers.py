"""Node helpers through Python: new names, the operator lists, chains by operator type and
the connected-node search."""
import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model, vi
from vexo.api import node_kit as nk
from vexo.api.model_net import ACTIVATION_OPS, ELEMENTWISE_ALU_OPS, IRGraph


def node(ir, name):
    return ir.model.graph.node[ir.nodes[name]]


def names(nodes):
    return [n.name for n in nodes]


# --------------------------------------------------------------------------- node_name_join

def naming_graph():
    """Nodes a_x and a_x+; tensors t (operand), W (initializer), y (output), v (value info)."""
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="a_x"),
             helper.make_node("Add", ["t", "W"], ["v"], name="a_x+"),
             helper.make_node("Relu", ["v"], ["y"], name="r")]
    return IRGraph(make_model(nodes, [("x", [2])], [("y", [2])], [init("W", np.ones(2, np.float32))],
                              value_info=[vi("v", [2])]))


@pytest.mark.parametrize("name, post, expected", [
    ("b", "_x", "b_x"),       # nothing bears it
    ("a", "_x", "a_x++"),     # a_x and a_x+ are nodes
    ("q", "", "q"),           # empty post, free name
    ("r", "", "r+"),          # empty post, a node's name
    # tensors count too: a new tensor must never join an existing one
    ("t", "", "t+"),
    ("W", "", "W+"),
    ("y", "", "y+"),
    ("x", "", "x+"),
    ("v", "", "v+"),
])
def test_node_name_join_avoids_node_and_tensor_names(name, post, expected):
    assert nk.node_name_join(naming_graph(), name, post) == expected


def test_node_name_join_avoids_a_constant_made_after_construction():
    ir = naming_graph()
    ir.set_const("fresh", np.zeros(1, np.float32))
    assert nk.node_name_join(ir, "fresh", "") == "fresh+"


# --------------------------------------------------------------------------- operator lists

def test_onnx_op_list_is_two_sorted_groups_of_standard_operators():
    ops = nk.onnx_op_list()
    assert len(ops) == 192 and len(set(ops)) == 192
    standard = {s.name for s in onnx.defs.get_all_schemas() if s.domain == ""}
    assert set(ops) <= standard
    first, second = ops[:153], ops[153:]
    assert first == sorted(first) and second == sorted(second)
    assert (first[-1], second[0]) == ("Xor", "AffineGrid")
    assert ops.index("DFT") < ops.index("DeformConv")
    assert "Scatter" in ops and "Upsample" not in ops
    for later in ("Clip", "Relu", "ReduceL1", "PRelu", "Softmax"):
        assert later in second


def test_onnx_op_list_ignores_opset_and_hands_out_new_lists():
    a = nk.onnx_op_list(13)
    a.append("Mine")
    assert nk.onnx_op_list() == nk.onnx_op_list(opset=19) == a[:-1]


def test_vexoc_no_lower_ops_list():
    a = nk.vexoc_no_lower_ops_list()
    assert a == ["If", "Loop", "Optional", "Scan", "SequenceMap"]
    a.clear()
    assert len(nk.vexoc_no_lower_ops_list()) == 5


def test_max_onnx_weight_is_one_gib():
    assert nk.max_onnx_weight == 1 << 30


# --------------------------------------------------------------------------- chains

def ops(*types):
    return [helper.make_node(t, [], [], name=f"n{i}") for i, t in enumerate(types)]


@pytest.mark.parametrize("types, pattern, expected", [
    (["Split", "Relu", "Add"], ["Split", ACTIVATION_OPS, ELEMENTWISE_ALU_OPS], True),
    (["Split", "Sigmoid", "Mul"], ["Split", ACTIVATION_OPS, ELEMENTWISE_ALU_OPS], True),
    (["Concat", "Relu", "Add"], ["Split", ACTIVATION_OPS, ELEMENTWISE_ALU_OPS], False),
    (["Split", "Relu", "Conv"], ["Split", ACTIVATION_OPS, ELEMENTWISE_ALU_OPS], False),
    (["Split", "Relu"], ["Split", ACTIVATION_OPS, ELEMENTWISE_ALU_OPS], False),  # too few nodes
    (["MatMul"], ["MatMul"], True),
    (["MatMul", "Add"], ["MatMul"], True),      # nodes past the pattern are not read
    ([], [], True),
    (["Relu"], [["Relu"]], True),               # a one-name list is a list entry
])
def test_match_sub_graph(types, pattern, expected):
    assert nk.match_sub_graph(ops(*types), pattern) is expected


def diamond_graph():
    """A -> B, C -> D (Add of both), plus a second start S -> Relu -> E."""
    nodes = [helper.make_node("Split", ["x"], ["a0", "a1"], name="A", axis=1),
             helper.make_node("Relu", ["a0"], ["b"], name="B"),
             helper.make_node("Sigmoid", ["a1"], ["c"], name="C"),
             helper.make_node("Add", ["b", "c"], ["d"], name="D"),
             helper.make_node("Split", ["x"], ["s0", "s1"], name="S", axis=1),
             helper.make_node("Relu", ["s0"], ["e"], name="E"),
             helper.make_node("Add", ["e", "s1"], ["f"], name="F")]
    return IRGraph(make_model(nodes, [("x", [1, 4])], [("d", [1, 2]), ("f", [1, 2])]))


@pytest.mark.parametrize("start, n, expected", [
    ("A", 0, []),
    ("A", 1, ["A"]),
    ("A", 3, ["A", "B", "C"]),          # both consumers before their own consumer
    ("A", 4, ["A", "B", "C", "D"]),     # D reached twice, listed once
    ("A", 9, ["A", "B", "C", "D"]),     # the consumers run out
    ("B", 3, ["B", "D"]),
])
def test_get_continuous_nodes_is_breadth_first_over_consumers(start, n, expected):
    ir = diamond_graph()
    assert names(nk.get_continuous_nodes(ir, node(ir, start), n)) == expected


def test_get_subgraph_nodes_returns_the_first_start_that_matches():
    ir = diamond_graph()
    starts = [node(ir, "A"), node(ir, "S")]
    # A's breadth-first chain is A, B, C: only S is followed by Relu then Add.
    found = nk.get_subgraph_nodes(ir, starts, ["Split", "Relu", "Add"])
    assert names(found) == ["S", "E", "F"]
    assert names(nk.get_subgraph_nodes(ir, starts, ["Split", ACTIVATION_OPS, ACTIVATION_OPS])) == ["A", "B", "C"]
    assert nk.get_subgraph_nodes(ir, starts, ["Split", "Relu", "Mul"]) is None


def test_get_subgraph_nodes_starts_only_at_a_single_type():
    ir = diamond_graph()
    assert nk.get_subgraph_nodes(ir, [node(ir, "S")], [["Split"], "Relu"]) is None
    assert names(nk.get_subgraph_nodes(ir, [node(ir, "S")], ["Split", ["Relu"]])) == ["S", "E"]


# --------------------------------------------------------------------------- get_connected_node

def walk_graph():
    """c0 (Conv) -> r (Relu) -> k (Cast) -> t (Transpose) -> y, and c also feeds add2;
    sp (Split) -> s0 -> rz (Relu) -> end (Relu) -> z2, sp -> s1 -> tz (Transpose) -> z1."""
    nodes = [helper.make_node("Conv", ["x", "W"], ["c"], name="c0"),
             helper.make_node("Relu", ["c"], ["r_o"], name="r"),
             helper.make_node("Cast", ["r_o"], ["k_o"], name="k", to=1),
             helper.make_node("Transpose", ["k_o"], ["y"], name="t", perm=[0, 1, 3, 2]),
             helper.make_node("Split", ["x"], ["s0", "s1"], name="sp", axis=1),
             helper.make_node("Relu", ["s0"], ["z0"], name="rz"),
             helper.make_node("Transpose", ["s1"], ["z1"], name="tz", perm=[0, 1, 3, 2]),
             helper.make_node("Relu", ["z0"], ["z2"], name="end"),
             helper.make_node("Add", ["c", "c"], ["q"], name="add2")]
    return make_model(nodes, [("x", [1, 2, 3, 3])], [("y", [1, 2, 3, 3]), ("z1", [1, 1, 3, 3]), ("z2", [1, 1, 3, 3]),
                                                    ("q", [1, 2, 3, 3])],
                      [init("W", np.ones((2, 2, 1, 1), np.float32))])


def single_path():
    m = walk_graph()
    del m.graph.node[-1]
    del m.graph.output[-1]
    return IRGraph(m)


@pytest.mark.parametrize("start, op_types, kwargs, found, stepped", [
    ("c0", ["Transpose"], {}, "t", ["r", "k", "t"]),                  # Relu and Cast are range-keeping
    ("c0", ["Relu"], {}, "r", ["r"]),                                 # the first consumer is wanted
    ("c0", ["Transpose"], {"allow_output": False}, None, []),         # t writes a graph output
    ("c0", ["Transpose"], {"skip_ops": ["Cast"], "skip_mode": None}, None, []),
    ("c0", ["Relu"], {"skip_mode": None}, "r", ["r"]),
    ("c0", ["Transpose"], {"skip_mode": "other", "skip_ops": ["Relu", "Cast"]}, "t", ["r", "k", "t"]),
    ("c0", ["Transpose"], {"skip_ops": ["Conv"], "exclude_ops": ["Relu"]}, "t", ["r", "k", "t"]),  # ignored
    ("rz", ["Transpose"], {}, None, []),                              # Relu end has no consumer
    ("sp", ["Transpose"], {}, None, []),                              # only the first output is followed
    ("sp", ["Relu"], {}, "rz", ["rz"]),
])
def test_get_connected_node(start, op_types, kwargs, found, stepped):
    ir = single_path()
    got, walked = nk.get_connected_node(ir, node(ir, start), op_types, **kwargs)
    assert (got.name if got is not None else None, walked) == (found, stepped)


def test_get_connected_node_stops_at_a_branch_even_toward_a_wanted_node():
    ir = IRGraph(walk_graph())  # c feeds r and add2
    assert nk.get_connected_node(ir, node(ir, "c0"), ["Relu", "Add"]) == (None, [])


def test_get_connected_node_does_not_step_over_add_by_default():
    nodes = [helper.make_node("Relu", ["x"], ["a"], name="s"),
             helper.make_node("Add", ["a", "B"], ["b"], name="add"),
             helper.make_node("Transpose", ["b"], ["y"], name="t")]
    ir = IRGraph(make_model(nodes, [("x", [2, 2])], [("y", [2, 2])], [init("B", np.ones(2, np.float32))]))
    assert nk.get_connected_node(ir, node(ir, "s"), ["Transpose"], skip_ops=["Add"]) == (None, [])


@pytest.mark.parametrize("call, match", [
    (lambda ir: nk.get_connected_node(ir, node(ir, "c0"), "Transpose"),
     r"get_connected_node\(op_types\) must be a list of operator types, not the str 'Transpose'"),
    (lambda ir: nk.get_connected_node(ir, node(ir, "c0"), b"Relu"),
     r"get_connected_node\(op_types\) must be a list of operator types, not the bytes b'Relu'"),
    (lambda ir: nk.get_connected_node(ir, node(ir, "c0"), ["Transpose"], None, [], "RelCast"),
     r"get_connected_node\(skip_ops\) must be a list of operator types"),
    (lambda ir: nk.get_connected_node(ir, node(ir, "c0"), ["Transpose"], "swap", "Cast"),
     r"get_connected_node\(exclude_ops\) must be a list of operator types"),
    (lambda ir: nk.get_subgraph_nodes(ir, [node(ir, "sp")], "Split"),
     r"get_subgraph_nodes\(op_types\) must be a list of pattern entries"),
    (lambda ir: nk.match_sub_graph([node(ir, "r")], "Relu"), r"match_sub_graph\(sub_graph_nodes\) must be a list of"),
    (lambda ir: nk.make_node_reduce(ir, "ReduceSum", "x", ["o"], [1], 1, "s"),
     r"make_node_reduce\(inputs\) must be a list of tensor names"),
    (lambda ir: nk.make_node_split(ir, ["x"], "ab", 1, None, "s"), r"make_node_split\(outputs\) must be a list of"),
])
def test_a_list_argument_given_one_text_is_refused_by_name(call, match):
    # a text read as a list is one name per character: it matched nothing and said nothing
    with pytest.raises(TypeError, match="^" + match):
        call(single_path())
