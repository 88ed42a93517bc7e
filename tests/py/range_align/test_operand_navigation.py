"""The search for tensors joined to a node through range-preserving operators."""
import numpy as np
import pytest

from ra_helpers import graph, node, node_of
from vexo.api.range_align import get_connected_operands


def chain():
    """x -> S(Relu) -> t1 -> Reshape -> t2 -> Transpose -> t3 -> Conv -> c"""
    nodes = [node("Relu", ["x"], ["t1"], name="S"),
             node("Reshape", ["t1", "shape"], ["t2"], name="rs"),
             node("Transpose", ["t2"], ["t3"], name="tp", perm=[0, 1, 3, 2]),
             node("Conv", ["t3", "w"], ["c"], name="conv")]
    consts = {"shape": np.array([1, 2, 2, 2]), "w": np.ones((2, 2, 1, 1))}
    ir = graph(nodes, {"x": [1, 8]}, ["c"], consts)
    return ir


def test_down_search_records_the_chain_deepest_first():
    ir = chain()
    assert get_connected_operands(ir, node_of(ir, "S"), {}, [], "down") == {"t3": "bottom", "t2": "bottom",
                                                                            "t1": "bottom"}
    # The Conv stops the walk; a graph output below a Conv is not reached.
    assert get_connected_operands(ir, node_of(ir, "conv"), None, dir="down") == {"c": "bottom"}


@pytest.mark.parametrize("start, op_type, dir, want", [
    ("S", [], "up", {"x": "top"}),                                  # a graph input, nothing above
    ("rs", [], "up", {"t1": "top"}),                                # Relu is not range-preserving
    ("rs", ["Relu"], "up", {"x": "top", "t1": "top"}),              # ... unless listed; constants never appear
    ("rs", [], None, {"t1": "top", "t3": "bottom", "t2": "bottom"}),  # up entries first
    ("S", [], "sideways", {}),
])
def test_search_directions(start, op_type, dir, want):
    ir = chain()
    got = get_connected_operands(ir, node_of(ir, start), {}, op_type, dir)
    assert got == want and list(got) == list(want)


def test_extra_op_type_continues_the_walk():
    ir = chain()
    assert "t2" not in get_connected_operands(ir, node_of(ir, "S"), {}, ["Conv"], "up")
    down = get_connected_operands(ir, node_of(ir, "tp"), {}, ["Conv"], "down")
    assert list(down) == ["c", "t3"]


def test_diamond_records_the_shared_node_once_and_stops_at_other_inputs():
    """S -> a; a -> Identity -> b1 and a -> Identity -> b2 both feed ScatterND(b1, idx, b2) -> s"""
    nodes = [node("Relu", ["x"], ["a"], name="S"),
             node("Identity", ["a"], ["b1"], name="id1"),
             node("Identity", ["a"], ["b2"], name="id2"),
             node("ScatterND", ["b1", "idx", "b2"], ["s"], name="sc")]
    ir = graph(nodes, {"x": [4], "idx": [4, 1]}, ["s"])
    got = get_connected_operands(ir, node_of(ir, "S"), {}, [], "down")
    # Each tensor is labelled after the walk through its first consumer and before the
    # walks through the others; the second branch finds the ScatterND already visited.
    assert list(got) == ["s", "b1", "a", "b2"]
    assert set(got.values()) == {"bottom"}


def test_left_out_outputs_and_inputs_join_nothing():
    """S -> a -> MaxPool -> (m, Indices left out); u -> Resize(u, roi left out, scales) -> v:
    the empty names are no tensor, and the graph's one record for them, written by the
    MaxPool, is no way up from the Resize to the other chain."""
    nodes = [node("Relu", ["x"], ["a"], name="S"),
             node("MaxPool", ["a"], ["m", ""], name="mp", kernel_shape=[1, 1]),
             node("Relu", ["y"], ["u"], name="T"),
             node("Resize", ["u", "", "scales"], ["v"], name="rz", mode="nearest")]
    ir = graph(nodes, {"x": [1, 1, 2, 2], "y": [1, 1, 2, 2]}, ["m", "v"], {"scales": np.array([1, 1, 2, 2])})
    assert get_connected_operands(ir, node_of(ir, "S"), {}, [], "down") == {"m": "bottom", "a": "bottom"}
    assert get_connected_operands(ir, node_of(ir, "T"), {}, [], "down") == {"v": "bottom", "u": "bottom"}
    assert get_connected_operands(ir, node_of(ir, "rz"), {}, [], "up") == {"u": "top"}


def test_a_long_chain_is_walked_whole_deepest_first():
    # Thousands of range-preserving nodes in a row: no walk per node on the thread's stack.
    n = 30000
    nodes = [node("Relu", ["x"], ["t0"], name="S")]
    nodes += [node("Transpose", [f"t{i}"], [f"t{i + 1}"], name=f"tp{i}") for i in range(n)]
    ir = graph(nodes, {"x": [2, 2]}, [f"t{n}"])
    down = get_connected_operands(ir, node_of(ir, "S"), {}, [], "down")
    assert list(down) == [f"t{i}" for i in range(n, -1, -1)]
    up = get_connected_operands(ir, node_of(ir, f"tp{n - 1}"), {}, [], "up")
    assert list(up) == [f"t{i}" for i in range(n)] and set(up.values()) == {"top"}
