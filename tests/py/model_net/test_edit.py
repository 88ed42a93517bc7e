"""The graph's editing layer through Python: topology queries, rewiring, insertion, removal,
swap-up marks and dependency maps; node arguments are onnx messages or names."""
import os
import random

import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api.model_net import IRGraph


def chain_model():
    """x -> r0 -> a -> s0 (Split) -> b, c -> m0 (Add) -> d -> q0 (d*d) -> e -> w0 (e*W) -> f -> o0 -> y;
    a -> t0 -> z."""
    nodes = [
        helper.make_node("Relu", ["x"], ["a"], name="r0"),
        helper.make_node("Split", ["a"], ["b", "c"], name="s0", axis=1),
        helper.make_node("Add", ["b", "c"], ["d"], name="m0"),
        helper.make_node("Mul", ["d", "d"], ["e"], name="q0"),
        helper.make_node("Mul", ["e", "W"], ["f"], name="w0"),
        helper.make_node("Relu", ["f"], ["y"], name="o0"),
        helper.make_node("Relu", ["a"], ["z"], name="t0"),
    ]
    return make_model(nodes, [("x", [1, 4])], [("y", [1, 2]), ("z", [1, 4])],
                      [init("W", np.ones(2, np.float32))])


@pytest.fixture
def ir():
    return IRGraph(chain_model())


def node(ir, name):
    return ir.model.graph.node[ir.nodes[name]]


def names(nodes):
    return [n.name for n in nodes]


def order(ir):
    return [n.name for n in ir.model.graph.node]


def links(ir):
    """tensor -> (producer name, consumer names); records without links count as absent."""
    out = {}
    for name, op in ir.operands.items():
        entry = (op.input.name if op.input is not None else None, frozenset(n.name for n in op.outputs))
        if entry != (None, frozenset()):
            out[name] = entry
    return out


class Name(str):
    pass


# --------------------------------------------------------------------------- queries

@pytest.mark.parametrize("query, arg, expected", [
    ("next_nodes", "x", ["r0"]),
    ("pre_nodes", "x", []),
    ("next_nodes", Name("a"), ["s0", "t0"]),
    ("pre_nodes", "e", ["q0"]),
    ("next_nodes", "W", []),
    ("pre_nodes", "W", []),
    ("next_nodes", "nope", []),
    ("pre_nodes", "nope", []),
    # a node: each neighbour once
    ("next_nodes", "@s0", ["m0"]),
    ("pre_nodes", "@q0", ["m0"]),
    ("pre_nodes", "@m0", ["s0"]),
    ("pre_nodes", "@w0", ["q0"]),
    ("next_nodes", "@r0", ["s0", "t0"]),
])
def test_topology_queries(ir, query, arg, expected):
    if arg.startswith("@"):
        arg = node(ir, arg[1:])
    got = getattr(ir, query)(arg)
    assert names(got) == expected
    assert all(isinstance(n, onnx.NodeProto) for n in got)


def test_an_omitted_optional_input_has_no_producer():
    # The Dropout leaves its mask output out: the empty name it writes is no tensor the Clip's
    # omitted bounds read.
    nodes = [helper.make_node("Dropout", ["x"], ["d", ""], name="drop"),
             helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Clip", ["r", "", ""], ["e"], name="clip"),
             helper.make_node("Add", ["d", "e"], ["y"], name="add")]
    ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("y", [1, 4])]))
    assert names(ir.pre_nodes(node(ir, "clip"))) == ["relu"]
    assert names(ir.pre_nodes("")) == []
    assert names(ir.next_nodes(node(ir, "drop"))) == ["add"]


def test_producers_of_a_wide_node_come_once_each_in_input_order():
    # Past a few producers they are looked up by name: a Split read in three slots, and
    # twenty Relus read in reverse with two of them twice, still come once each, first seen first.
    nodes = [helper.make_node("Split", ["x"], ["s0", "s1"], name="split", axis=1)]
    nodes += [helper.make_node("Relu", ["x"], [f"r{i}"], name=f"relu{i}") for i in range(20)]
    reads = ["s0"] + [f"r{i}" for i in reversed(range(20))] + ["s1", "r7", "r1", "s0"]
    nodes.append(helper.make_node("Concat", reads, ["y"], name="cat", axis=1))
    ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("y", None)]))
    assert names(ir.pre_nodes(node(ir, "cat"))) == ["split"] + [f"relu{i}" for i in reversed(range(20))]


def test_query_results_are_copies(ir):
    got = ir.next_nodes("x")
    got[0].input[0] = "changed"
    got.append(node(ir, "o0"))
    assert names(ir.next_nodes("x")) == ["r0"]
    assert ir.next_nodes("x")[0].input[0] == "x"


@pytest.mark.parametrize("name, dead", [("W", True), ("nope", True), ("y", False), ("a", False)])
def test_is_invalid(ir, name, dead):
    assert ir.is_invalid(name) is dead


def test_index_is_by_name(ir):
    copy = onnx.NodeProto()
    copy.CopyFrom(node(ir, "w0"))
    copy.op_type = "Sub"
    assert ir.index(copy) == 4
    assert ir.index(helper.make_node("Relu", ["x"], ["q"], name="absent")) == -1


# --------------------------------------------------------------------------- rewiring

def test_set_input_changes_the_node_and_records_its_first_state(ir):
    o0 = node(ir, "o0")
    before = onnx.NodeProto()
    before.CopyFrom(o0)
    ir.nodes_chg = {}
    ir.set_input(o0, 0, "e")
    ir.set_output(o0, 0, "y2")
    assert list(o0.input) == ["e"] and list(o0.output) == ["y2"]  # the caller's message follows
    assert list(node(ir, "o0").input) == ["e"]
    first, live = ir.nodes_chg["o0"]
    assert first == before and live == node(ir, "o0")
    assert list(ir.nodes_chg) == ["o0"]
    # The records stay until a rebuild.
    assert names(ir.next_nodes("f")) == ["o0"]


def test_set_input_without_record_and_bad_arguments(ir):
    m0 = node(ir, "m0")
    ir.set_input(m0, -1, "b")
    assert ir.nodes_chg is None
    assert list(node(ir, "m0").input) == ["b", "b"]
    with pytest.raises(IndexError):
        ir.set_input(m0, 2, "q")
    with pytest.raises(TypeError):
        ir.set_input(m0, 0, 3)
    assert list(node(ir, "m0").input) == ["b", "b"]
    # A node given by its bytes or its name is rewired as well, and the call says so.
    assert ir.set_input(node(ir, "m0").SerializeToString(), 1, "a") is None
    assert ir.set_output("m0", 0, "e2") is None
    assert list(node(ir, "m0").input) == ["b", "a"] and list(node(ir, "m0").output) == ["e2"]


def test_rewiring_a_node_outside_the_graph_keeps_a_readable_record(ir):
    stray = helper.make_node("Neg", ["a"], ["q"], name="stray")
    ir.nodes_chg = {}
    ir.set_input(stray, 0, "b")
    assert list(stray.input) == ["b"]
    first, live = ir.nodes_chg["stray"]
    assert list(first.input) == ["a"] and list(live.input) == ["b"]


# --------------------------------------------------------------------------- insertion

def test_insert_node_refuses_a_known_name(ir):
    before = ir.model.SerializeToString()
    with pytest.raises(ValueError) as e:
        ir.insert_node(2, helper.make_node("Relu", ["q"], ["new"], name="m0"))
    assert str(e.value) == "The 'm0' already in self.nodes, please check the node name!"
    with pytest.raises(IndexError):
        ir.insert_node(9, helper.make_node("Relu", ["q"], ["new"], name="fresh"))
    assert ir.model.SerializeToString() == before


def test_insert_node_shifts_and_takes_over_a_tensor(ir):
    new = helper.make_node("Neg", ["d", "d"], ["e"], name="neg")
    ir.insert_node(3, new)
    assert order(ir) == ["r0", "s0", "m0", "neg", "q0", "w0", "o0", "t0"]
    assert ir.nodes == {n: i for i, n in enumerate(order(ir))}
    assert ir.operands["e"].input.name == "neg"
    assert names(ir.operands["e"].outputs) == ["w0"]
    assert names(ir.operands["d"].outputs) == ["q0", "neg"]


def test_insert_nodes_places_behind_producers(ir):
    group = [helper.make_node("Neg", ["f"], ["g1"], name="n1"),
             helper.make_node("Neg", ["g1"], ["g2"], name="n2"),
             helper.make_node("Neg", ["b"], ["g3"], name="n3")]
    kept = [onnx.NodeProto.FromString(n.SerializeToString()) for n in group]
    assert ir.insert_nodes(group, near_nodes=[node(ir, "o0")]) == 7
    assert order(ir) == ["r0", "s0", "n3", "m0", "q0", "w0", "n1", "n2", "o0", "t0"]
    assert group == kept  # the caller's nodes are not changed
    assert ir.operands["g1"].input.name == "n1" and names(ir.operands["g1"].outputs) == ["n2"]
    assert ir.insert_nodes([]) == -1


def test_a_failed_group_keeps_what_it_placed_and_readable_records(ir):
    group = [helper.make_node("Neg", ["f"], ["g1"], name="n1"),
             helper.make_node("Neg", ["g1"], ["g2"], name="w0"),
             helper.make_node("Neg", ["g2"], ["g3"], name="n3")]
    with pytest.raises(ValueError, match="The 'w0' already in self.nodes"):
        ir.insert_nodes(group, [helper.make_node("Neg", ["q"], ["p"], name="outside")])
    assert "n1" in ir.nodes and "n3" not in ir.nodes
    assert ir.operands["g3"].input.name == "n3"
    assert list(ir.operands["g3"].input.input) == ["g2"]
    # A message named like a graph node stands for that node, which does not read g1.
    assert ir.operands["g1"].outputs == [] and ir.operands["g2"].input is None


def test_registering_new_tensors_searches_the_group_then_near_nodes(ir):
    m0 = node(ir, "m0")
    ir.set_input(m0, 1, "fresh")
    group = [helper.make_node("Neg", ["a"], ["fresh"], name="n1"),
             helper.make_node("Neg", ["fresh", "later"], ["g2"], name="n2")]
    ir._add_new_operands2(group, [m0])
    assert names(ir.operands["fresh"].outputs) == ["n2", "m0"]
    assert ir.operands["fresh"].input.name == "n1"
    assert ir.operands["later"].input is None
    assert "W" not in ir.operands


# --------------------------------------------------------------------------- removal

def test_remove_node_unlinks_and_renumbers(ir):
    ir.remove_node(node(ir, "q0"))
    assert order(ir) == ["r0", "s0", "m0", "w0", "o0", "t0"]
    assert ir.nodes == {n: i for i, n in enumerate(order(ir))}
    assert ir.operands["d"].outputs == []
    assert ir.operands["e"].input is None and names(ir.operands["e"].outputs) == ["w0"]
    with pytest.raises(KeyError):
        ir.remove_node(helper.make_node("Relu", ["a"], ["q"], name="stray"))


@pytest.mark.parametrize("removed, result", [([], -1), (["r0"], -1), (["q0"], 2), (["m0", "t0"], 4)])
def test_remove_nodes_reports_the_node_in_front(ir, removed, result):
    assert ir.remove_nodes([node(ir, n) for n in removed]) == result
    assert ir.nodes == {n: i for i, n in enumerate(order(ir))}


def test_add_operand_fills_the_callers_empty_list(ir):
    found = []
    for name in ("W", "", None):  # a constant, no name: nothing registered, nothing searched
        ir._add_operand(name, node(ir, "t0"), found)
    assert found == [] and "W" not in ir.operands and "" not in ir.operands
    m0, q0 = node(ir, "m0"), node(ir, "q0")
    ir.set_output(m0, 0, "d3")
    ir.set_input(q0, 0, "d3")
    ir.set_input(q0, 1, "d3")
    ir._add_operand("d3", None, found)
    assert names(found) == ["q0", "q0"]  # once per slot
    assert ir.operands["d3"].input.name == "m0"
    assert names(ir.operands["d3"].outputs) == ["q0", "q0"]


def test_add_new_operands_of_a_node_outside_the_graph(ir):
    ir._add_new_operands(helper.make_node("Neg", ["u", "a"], ["v"], name="outside"))
    assert names(ir.operands["u"].outputs) == ["outside"]
    assert ir.operands["v"].input.name == "outside"
    assert names(ir.operands["a"].outputs) == ["s0", "t0"]  # known tensors are left alone


# --------------------------------------------------------------------------- swap-up marks

def test_swap_up_marks_branches_and_merges(ir):
    import vexo.api.rules.swap  # noqa: F401  the swap operator list, as every fusion run has it
    ir.set_swap_up(["m0", "q0", "m0"])
    assert ir.node_swap_up == ["m0", "q0"]
    ir.ban_swap_up(["t0"])
    ir.ban_swap_up(["t0", "o0"])
    assert ir.node_ban_swap_up == ["t0", "o0"]
    ir.update_swap_up()
    # r0 branches to s0 and t0; s0's two outputs feed one node, so it does not. t0, a swap
    # operator (Relu) on the branch, carries the mark on.
    assert ir.node_swap_up == ["t0"]
    assert {name for name, op in ir.operands.items() if op.swap_up} == {"a", "z"}
    assert ir.node_ban_swap_up == ["t0", "o0"]


def test_swap_up_lists_refuse_one_name_for_a_list(ir):
    # a single str would be taken letter by letter, each letter listed as a node name
    calls = [lambda: ir.set_swap_up("m0"), lambda: ir.ban_swap_up(b"t0"),
             lambda: setattr(ir, "node_swap_up", "m0"), lambda: setattr(ir, "node_ban_swap_up", "t0")]
    for call in calls:
        with pytest.raises(TypeError, match="must be a list of names"):
            call()
    assert ir.node_swap_up == [] and ir.node_ban_swap_up == []


def test_swap_up_takes_an_op_of_both_lists_as_swap_forward_and_as_merge_backward():
    """Add and Mul are swap operators and merges: p0 (Add of the branching a and a constant)
    takes the mark forward; walking back, m1 (Mul of two tensors) clears its inputs' marks,
    while p0, as a merge of one tensor, keeps its place and a's mark."""
    import vexo.api.rules.swap  # noqa: F401  the swap operator list, as every fusion run has it
    nodes = [
        helper.make_node("Relu", ["x"], ["a"], name="r0"),
        helper.make_node("Add", ["a", "W"], ["b"], name="p0"),
        helper.make_node("Neg", ["a"], ["c"], name="n0"),
        helper.make_node("Mul", ["b", "c"], ["y"], name="m1"),
    ]
    ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("y", [1, 4])], [init("W", np.ones(4, np.float32))]))
    ir.update_swap_up()
    assert ir.node_swap_up == ["p0"]
    assert {name for name, op in ir.operands.items() if op.swap_up} == {"a"}


def test_swap_up_and_the_connected_node_search_know_the_swap_operators_without_the_rule_module():
    """A script that works on the graph alone never imports the swap rule module; the marks
    and the search must still know which operators the swap rules move."""
    import subprocess
    import sys
    script = """
import numpy as np
from onnx import helper, numpy_helper
from vexo.api.model_net import IRGraph
from vexo.api import node_kit
g = helper.make_graph(
    [helper.make_node("Relu", ["x"], ["a"], name="p"),
     helper.make_node("Reshape", ["a", "s"], ["b"], name="rs"),
     helper.make_node("Transpose", ["a"], ["c"], name="tp", perm=[1, 0]),
     helper.make_node("Relu", ["b"], ["d"], name="r1"),
     helper.make_node("Neg", ["d"], ["f"], name="n1"),
     helper.make_node("Neg", ["c"], ["e"], name="n2")],
    "g", [helper.make_tensor_value_info("x", 1, [4, 4])],
    [helper.make_tensor_value_info("f", 1, None), helper.make_tensor_value_info("e", 1, None)],
    [numpy_helper.from_array(np.array([4, 4]), "s")])
ir = IRGraph(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]))
ir.update_swap_up()
found, names = node_kit.get_connected_node(ir, ir.node[1], ["Neg"], "swap")
print(ir.node_swap_up, names)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[0] == "['rs', 'tp', 'r1'] ['r1', 'n1']"


# --------------------------------------------------------------------------- dependency maps

def test_dependency_maps(ir):
    tm, nm = ir.tensor_dependency_map, ir.node_dependency_map
    assert list(tm)[:2] == ["x", "W"] and tm["x"] == () and tm["W"] == ()
    assert set(tm["a"]) == {"x"}
    assert set(tm["f"]) == {"e", "W", "d", "b", "c", "a", "x"}
    assert set(nm["w0"]) == set(tm["f"])
    assert tm["b"] is tm["c"]
    assert isinstance(nm["t0"], tuple) and "a" in nm["t0"] and "b" not in nm["t0"]
    ir.insert_node(7, helper.make_node("Relu", ["z"], ["zz"], name="late"))
    assert "late" not in ir.node_dependency_map  # stale until rebuilt
    ir.create_tensor_dependency_map()
    assert set(ir.node_dependency_map["late"]) == {"z", "a", "x"}


# --------------------------------------------------------------------------- against rebuild

@pytest.mark.parametrize("seed", [0, 1])
def test_edits_keep_the_indexes_of_a_fresh_rebuild(seed):
    """Insertions, removals and in-place replacements with nodes handed in from Python, the
    model kept valid for the real shape inference; after each step the positions and the
    producer and consumer names equal those of a graph built anew."""
    rng = random.Random(seed)
    ir = IRGraph(chain_model())
    counter = 0
    for _ in range(60):
        counter += 1
        graph_nodes = list(ir.model.graph.node)
        read = {t for n in graph_nodes for t in n.input}
        kind = rng.random()
        if kind < 0.5:
            group, readable = [], ["x"] + [t for n in graph_nodes for t in n.output]
            for i in range(rng.randint(1, 3)):
                ins = [rng.choice(readable) for _ in range(rng.randint(1, 2))]
                group.append(helper.make_node("Concat", ins, [f"t{counter}_{i}"], name=f"n{counter}_{i}", axis=1))
                readable.append(group[-1].output[0])
            near = rng.sample(graph_nodes, min(len(graph_nodes), rng.randint(0, 2)))
            top = ir.insert_nodes(group, near)
            assert top == max(ir.nodes[n.name] for n in group)
        elif kind < 0.7:
            leaves = [n for n in graph_nodes if not set(n.output) & (read | {"y", "z"})]
            if leaves:
                ir.remove_nodes(rng.sample(leaves, 1))
        else:
            # The same operation under a new name, put where the old one stood.
            old = rng.choice(graph_nodes)
            pos = ir.index(old)
            ir.remove_node(old)
            new = onnx.NodeProto.FromString(old.SerializeToString())
            new.name = f"r{counter}"
            ir.insert_node(pos, new)
        fresh = IRGraph(ir.model)
        assert ir.nodes == fresh.nodes
        assert links(ir) == links(fresh)
