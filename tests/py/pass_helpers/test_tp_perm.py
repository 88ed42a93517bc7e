"""Transpose permutations kept in step across shape sets. Each set is modelled by its own
graph (the shapes of that set), with the rule's nodes handed over as messages."""
from onnx import helper

from onnx_models import make_model
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph


def tp(perm, name="tp"):
    return helper.make_node("Transpose", ["x"], ["y"], name=name, perm=perm)


def set_graph(in_shape, perm):
    """A graph whose Transpose input has `in_shape`; output shape is inferred."""
    return IRGraph(make_model([tp(perm)], [("x", in_shape)], [("y", None)]))


def perm_of(n):
    return list(n.attribute[0].ints)


def test_narrowed_to_own_perm():
    n0, n1 = tp([2, 3, 0, 1]), tp([2, 3, 0, 1])
    pd._make_perm_consistent_for_tp(set_graph([1, 3, 1, 5], [2, 3, 0, 1]), 0, [n0])
    pd._make_perm_consistent_for_tp(set_graph([1, 3, 4, 5], [2, 3, 0, 1]), 1, [n1])
    assert perm_of(n0) == [2, 3, 0, 1] and perm_of(n1) == [2, 3, 0, 1]


def test_later_set_takes_set0_choice():
    n0, n1 = tp([0, 3, 2, 1]), tp([2, 3, 0, 1])
    pd._make_perm_consistent_for_tp(set_graph([1, 3, 1, 5], [0, 3, 2, 1]), 0, [n0])
    assert perm_of(n0) == [0, 3, 2, 1]  # recording changes nothing
    pd._make_perm_consistent_for_tp(set_graph([1, 3, 1, 7], [2, 3, 0, 1]), 1, [n1])
    assert perm_of(n0) == [0, 3, 2, 1] and perm_of(n1) == [0, 3, 2, 1]


def test_three_sets_drop_first_candidate():
    # set 0: [1,3,1,5] -> candidates [[0,3,2,1], [2,3,0,1]]; set 2 has axis 0 of size 4,
    # where only [2,3,0,1] fits.
    n0, n1, n2 = tp([0, 3, 2, 1]), tp([0, 3, 2, 1]), tp([2, 3, 0, 1])
    pd._make_perm_consistent_for_tp(set_graph([1, 3, 1, 5], [0, 3, 2, 1]), 0, [n0])
    pd._make_perm_consistent_for_tp(set_graph([1, 3, 1, 6], [0, 3, 2, 1]), 1, [n1])
    assert perm_of(n0) == perm_of(n1) == [0, 3, 2, 1]
    pd._make_perm_consistent_for_tp(set_graph([1, 3, 4, 6], [2, 3, 0, 1]), 2, [n2])
    assert perm_of(n0) == perm_of(n2) == [2, 3, 0, 1]
    assert perm_of(n1) == [0, 3, 2, 1]


def test_skips_leave_nodes_alone():
    n0 = tp([2, 3, 0, 1])
    pd._make_perm_consistent_for_tp(set_graph([1, 3, 1, 5], [2, 3, 0, 1]), 0, [n0])
    g1 = set_graph([1, 3, 1, 5], [0, 3, 2, 1])
    other = tp([0, 3, 2, 1], name="other")          # another name at the same position
    pd._make_perm_consistent_for_tp(g1, 1, [other])
    assert perm_of(other) == [0, 3, 2, 1] and perm_of(n0) == [2, 3, 0, 1]
    pd._make_perm_consistent_for_tp(g1, 1, [])      # list shorter than the record's position
    relu = helper.make_node("Relu", ["x"], ["y"], name="tp")
    pd._make_perm_consistent_for_tp(g1, 1, [relu])  # not a Transpose
    assert perm_of(n0) == [2, 3, 0, 1]


def test_no_transpose_and_no_shapes():
    relu = helper.make_node("Relu", ["x"], ["y"], name="r")
    pd._make_perm_consistent_for_tp(set_graph([1, 3, 1, 5], [2, 3, 0, 1]), 0, [relu])
    # without shapes there are no equivalents: no record, so set 1 changes nothing
    bare = IRGraph(make_model([tp([2, 3, 0, 1])], [("x", None)], [("y", None)]))
    n0, n1 = tp([2, 3, 0, 1]), tp([0, 3, 2, 1])
    pd._make_perm_consistent_for_tp(bare, 0, [n0])
    pd._make_perm_consistent_for_tp(set_graph([1, 3, 1, 5], [0, 3, 2, 1]), 1, [n1])
    assert perm_of(n1) == [0, 3, 2, 1]
