"""Reduce axes and Split sizes by opset: read, written and made in the form the graph's
opset asks for, and models rewritten through them run as before."""
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, random_feeds, run_ort
from vexo.api import node_kit as nk
from vexo.api.model_net import IRGraph


def node(ir, name):
    return ir.model.graph.node[ir.nodes[name]]


def const(ir, name):
    return ir.get_const(name).tolist()


def attrs(n):
    return {a.name: helper.get_attribute_value(a) for a in n.attribute}


def reduce_node(op, opset, name, data, out, axes=None, const_name=None, **kw):
    """The node in its opset's form, and the initializer it needs."""
    input_form = opset >= (13 if op == "ReduceSum" else 18)
    if axes is None:
        return helper.make_node(op, [data], [out], name=name, **kw), []
    if input_form:
        const_name = const_name or f"{name}_ax"
        return (helper.make_node(op, [data, const_name], [out], name=name, **kw),
                [init(const_name, np.array(axes, np.int64))])
    return helper.make_node(op, [data], [out], name=name, axes=axes, **kw), []


def split_node(opset, name, data, outs, axis, sizes=None, num_outputs=None):
    kw = {"axis": axis}
    if num_outputs is not None:
        kw["num_outputs"] = num_outputs
    if sizes is None:
        return helper.make_node("Split", [data], outs, name=name, **kw), []
    if opset >= 13:
        return (helper.make_node("Split", [data, f"{name}_sz"], outs, name=name, **kw),
                [init(f"{name}_sz", np.array(sizes, np.int64))])
    return helper.make_node("Split", [data], outs, name=name, split=sizes, **kw), []


# --------------------------------------------------------------------------- round trips

def rs_model(opset):
    """x [2, 4, 6]: mean over [1] (kept), sum over [-1] (dropped), max over all axes,
    Split of axis 2 into [2, 4], Split of axis 1 into equal halves."""
    made = [reduce_node("ReduceMean", opset, "mean", "x", "m", [1], keepdims=1),
            reduce_node("ReduceSum", opset, "sum", "x", "s", [-1], keepdims=0),
            reduce_node("ReduceMax", opset, "max", "x", "a", None, keepdims=0),
            split_node(opset, "sp", "x", ["p0", "p1"], 2, [2, 4]),
            split_node(opset, "eq", "x", ["q0", "q1"], 1, None, 2 if opset >= 18 else None)]
    nodes = [n for n, _ in made]
    inits = [t for _, ts in made for t in ts]
    outs = [("m", [2, 1, 6]), ("s", [2, 4]), ("a", []), ("p0", [2, 4, 2]), ("p1", [2, 4, 4]),
            ("q0", [2, 2, 6]), ("q1", [2, 2, 6])]
    return make_model(nodes, [("x", [2, 4, 6])], outs, inits, opset=opset)


def assert_runs_as(model, reference):
    onnx.checker.check_model(model)
    feeds = random_feeds(reference)
    for got, want in zip(run_ort(model, feeds), run_ort(reference, feeds)):
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("opset", [11, 13, 18])
def test_values_read_in_either_form(opset):
    ir = IRGraph(rs_model(opset))
    assert nk.get_reduce_axes(ir, node(ir, "mean")) == [1]
    assert nk.get_reduce_axes(ir, node(ir, "sum")) == [-1]
    # All axes: an empty attribute before opset 18, every axis of the data from then on.
    assert nk.get_reduce_axes(ir, node(ir, "max")) == ([] if opset < 18 else [0, 1, 2])
    assert nk.get_split_split(ir, node(ir, "sp")) == [2, 4]
    assert nk.get_split_split(ir, node(ir, "eq")) == []
    assert nk.get_split_split(ir, node(ir, "eq"), ret_equal=True) == [2, 2]


@pytest.mark.parametrize("opset", [11, 13, 18])
def test_nodes_rebuilt_with_make_node_run_as_before(opset):
    original = rs_model(opset)
    ir = IRGraph(original)
    made = {}
    for name in ("mean", "sum", "max"):
        n = node(ir, name)
        keep = attrs(n).get("keepdims")
        made[name] = nk.make_node_reduce(ir, n.op_type, [n.input[0]], list(n.output), nk.get_reduce_axes(ir, n),
                                         keep, name)
    for name in ("sp", "eq"):
        n = node(ir, name)
        made[name] = nk.make_node_split(ir, [n.input[0]], list(n.output), attrs(n)["axis"],
                                        nk.get_split_split(ir, n, ret_equal=True), name)
    rewritten = ir.model
    for i, n in enumerate(rewritten.graph.node):
        rewritten.graph.node[i].CopyFrom(made[n.name])
    input_form = {"ReduceSum": opset >= 13, "ReduceMean": opset >= 18, "ReduceMax": opset >= 18}
    for n in rewritten.graph.node:
        expected = input_form.get(n.op_type, opset >= 13)
        assert (len(n.input) == 2) is expected, n.name
    assert_runs_as(rewritten, original)


@pytest.mark.parametrize("opset", [11, 13, 18])
def test_all_axes_and_equal_sizes_written_out_run_as_before(opset):
    original = rs_model(opset)
    ir = IRGraph(original)
    nk.set_reduce_axes(ir, node(ir, "max"), [0, 1, 2])
    eq = node(ir, "eq")
    nk.set_split_split(ir, eq, nk.get_split_split(ir, eq, ret_equal=True))
    assert "num_outputs" not in attrs(eq)  # the caller's message follows the edit
    assert nk.get_reduce_axes(ir, node(ir, "max")) == [0, 1, 2]
    assert nk.get_split_split(ir, node(ir, "eq")) == [2, 2]
    assert_runs_as(ir.model, original)


# --------------------------------------------------------------------------- Reduce

def one_reduce(op, opset, axes=None, shape=(1, 2, 3, 4), const_name=None, **kw):
    n, inits = reduce_node(op, opset, "r1", "x", "y", axes, const_name, **kw)
    return IRGraph(make_model([n], [("x", list(shape))], [("y", None)], inits, opset=opset))


@pytest.mark.parametrize("op, opset, input_form", [
    ("ReduceSum", 12, False), ("ReduceSum", 13, True),
    ("ReduceMean", 17, False), ("ReduceMean", 18, True),
    ("ReduceL2", 13, False), ("ReduceLogSumExp", 18, True),
])
def test_reduce_axes_written_where_the_opset_keeps_them(op, opset, input_form):
    ir = one_reduce(op, opset)
    r1 = node(ir, "r1")
    nk.set_reduce_axes(ir, r1, [1])
    if input_form:
        assert list(r1.input) == ["x", "r1_axes"] and "axes" not in attrs(r1)
        assert const(ir, "r1_axes") == [1]
    else:
        assert list(r1.input) == ["x"] and attrs(r1)["axes"] == [1]
        assert "r1_axes" not in ir.consts
    assert nk.get_reduce_axes(ir, r1) == [1]
    nk.set_reduce_axes(ir, r1, [2, -1])  # again: replaced, nothing appended
    assert len(r1.input) == (2 if input_form else 1)
    assert nk.get_reduce_axes(ir, r1) == [2, -1]


@pytest.mark.parametrize("opset, axes, kw, expected", [
    (18, None, {}, [0, 1, 2, 3]),
    (18, None, {"noop_with_empty_axes": 1}, []),
    (13, None, {}, []),
    (13, [-1], {}, [-1]),
    (18, [2, -1], {}, [2, -1]),
])
def test_reduce_axes_read(opset, axes, kw, expected):
    ir = one_reduce("ReduceMean", opset, axes, **kw)
    assert nk.get_reduce_axes(ir, node(ir, "r1")) == expected


def test_writing_an_own_axes_constant_replaces_it_in_place():
    ir = one_reduce("ReduceMean", 18, [1], const_name="k")
    nk.set_reduce_axes(ir, node(ir, "r1"), [3])
    assert list(node(ir, "r1").input) == ["x", "k"] and const(ir, "k") == [3]


def test_an_empty_axes_slot_is_named_before_it_is_written():
    n = helper.make_node("ReduceMean", ["x", ""], ["y"], name="r1")
    ir = IRGraph(make_model([n], [("x", [2, 3])], [("y", None)], opset=18))
    assert nk.get_reduce_axes(ir, node(ir, "r1")) == [0, 1]
    nk.set_reduce_axes(ir, node(ir, "r1"), [1])
    assert list(node(ir, "r1").input) == ["x", "r1_axes"] and const(ir, "r1_axes") == [1]
    assert "" not in ir.consts


def test_an_axes_constant_other_nodes_read_is_left_to_them():
    nodes = [helper.make_node("ReduceMean", ["x", "k"], ["y"], name="r1"),
             helper.make_node("ReduceMax", ["x", "k"], ["z"], name="r2")]
    ir = IRGraph(make_model(nodes, [("x", [2, 3, 4])], [("y", None), ("z", None)],
                            [init("k", np.array([1], np.int64))], opset=18))
    nk.set_reduce_axes(ir, node(ir, "r1"), [2])
    assert const(ir, "k") == [1] and nk.get_reduce_axes(ir, node(ir, "r2")) == [1]
    assert node(ir, "r1").input[1] == "r1_axes" and const(ir, "r1_axes") == [2]


@pytest.mark.parametrize("op, opset, keepdims, inputs, attributes", [
    ("ReduceSum", 13, 1, ["x", "s_axes"], {"keepdims": 1}),
    ("ReduceSum", 13, None, ["x", "s_axes"], {}),
    ("ReduceMean", 13, 0, ["x"], {"axes": [1], "keepdims": 0}),
    ("ReduceMean", 18, 0, ["x", "s_axes"], {"keepdims": 0}),
])
def test_make_node_reduce(op, opset, keepdims, inputs, attributes):
    ir = one_reduce("ReduceMax", opset)
    given = ["x"]
    n = nk.make_node_reduce(ir, op, given, ["o"], [1], keepdims, "s")
    assert (n.op_type, n.name, list(n.input), list(n.output)) == (op, "s", inputs, ["o"])
    assert list(attrs(n)) == list(attributes) and attrs(n) == attributes
    assert given == ["x"] and "s" not in ir.nodes
    if len(inputs) == 2:
        assert const(ir, "s_axes") == [1]
    else:
        assert "s_axes" not in ir.consts


def test_make_node_reduce_keeps_off_a_constant_in_use():
    ir = one_reduce("ReduceMean", 18, [1], const_name="s_axes")
    n = nk.make_node_reduce(ir, "ReduceMean", ["x"], ["o"], [2], 1, "s")
    assert n.input[1] == "s_axes+" and const(ir, "s_axes+") == [2]
    assert nk.get_reduce_axes(ir, node(ir, "r1")) == [1]


@pytest.mark.parametrize("call", [
    lambda ir: nk.get_reduce_axes(ir, node(ir, "r1")),
    lambda ir: nk.set_reduce_axes(ir, node(ir, "r1"), [1]),
    lambda ir: nk.make_node_reduce(ir, "Relu", ["x"], ["o"], [1], 1, "s"),
])
def test_reduce_helpers_refuse_other_operators(logs, call):
    n = helper.make_node("Relu", ["x"], ["y"], name="r1")
    ir = IRGraph(make_model([n], [("x", [2, 3])], [("y", [2, 3])], opset=18))
    before = ir.model.SerializeToString()
    with pytest.raises(ValueError, match=r"^Relu not in REDUCE_OPS!$"):
        call(ir)
    assert ir.model.SerializeToString() == before
    assert [t for _, t in logs if "REDUCE_OPS" in t] == ["\x1b[1;31m<lambda>: Relu not in REDUCE_OPS!\x1b[0m"]


def test_computed_axes_cannot_be_read():
    n = helper.make_node("ReduceMean", ["x", "ax"], ["y"], name="r1")
    ir = IRGraph(make_model([n], [("x", [2, 3]), ("ax", [1], TensorProto.INT64)], [("y", None)], opset=18))
    with pytest.raises(ValueError, match="'ax' of 'r1' are computed at run time"):
        nk.get_reduce_axes(ir, node(ir, "r1"))


# --------------------------------------------------------------------------- Split

def one_split(opset, shape, n_out, axis=1, sizes=None, num_outputs=None):
    outs = [f"o{i}" for i in range(n_out)]
    n, inits = split_node(opset, "p", "x", outs, axis, sizes, num_outputs)
    if axis is None:
        del n.attribute[:]
    return IRGraph(make_model([n], [("x", list(shape))], [(o, None) for o in outs], inits, opset=opset))


@pytest.mark.parametrize("opset", [12, 13, 18])
def test_split_sizes_written_where_the_opset_keeps_them(opset):
    ir = one_split(opset, [1, 8], 2, num_outputs=2 if opset >= 18 else None)
    p = node(ir, "p")
    nk.set_split_split(ir, p, [3, 5])
    if opset < 13:
        assert list(p.input) == ["x"] and attrs(p) == {"axis": 1, "split": [3, 5]}
    else:
        assert list(p.input) == ["x", "p_split"] and const(ir, "p_split") == [3, 5]
        assert attrs(p) == {"axis": 1}  # num_outputs gone from opset 18
    assert nk.get_split_split(ir, p) == [3, 5]
    nk.set_split_split(ir, p, [4, 4])
    assert len(p.input) == (1 if opset < 13 else 2) and nk.get_split_split(ir, p) == [4, 4]


@pytest.mark.parametrize("opset, shape, n_out, axis, expected", [
    (18, [1, 10, 4], 3, 1, [4, 4, 2]),
    (18, [9], 3, 0, [3, 3, 3]),
    (18, [10], 4, 0, [3, 3, 3, 1]),
    (18, [2, 6], 2, -1, [3, 3]),
    (18, [6], 4, 0, [2, 2, 2, 0]),
    (12, [2, 6], 3, 1, [2, 2, 2]),
])
def test_equal_sizes_of_a_split_without_sizes(opset, shape, n_out, axis, expected):
    ir = one_split(opset, shape, n_out, axis, num_outputs=n_out if opset >= 18 else None)
    p = node(ir, "p")
    assert nk.get_split_split(ir, p) == []
    assert nk.get_split_split(ir, p, ret_equal=True) == expected


@pytest.mark.parametrize("opset, attr, value, found", [
    (12, "split", [2.0, 2.0], "floats [2.0, 2.0]"),
    (13, "axis", 1.0, "float 1.0"),
])
def test_split_attributes_of_the_wrong_kind_are_named(opset, attr, value, found):
    # a graph edited after loading: the checker saw the attribute as it was
    ir = one_split(opset, [1, 4], 2)
    ir.set_attr(node(ir, "p"), attr, value)
    with pytest.raises(TypeError, match=rf"^Split 'p': attribute '{attr}' should be ints?, found {re.escape(found)}$"):
        nk.get_split_split(ir, node(ir, "p"), ret_equal=True)


def test_equal_sizes_follow_the_outputs_not_num_outputs():
    ir = one_split(18, [9], 3, 0, num_outputs=2)
    assert nk.get_split_split(ir, node(ir, "p"), ret_equal=True) == [3, 3, 3]


@pytest.mark.parametrize("opset", [12, 13])
def test_explicit_sizes_are_never_replaced_by_equal_sizes(opset):
    ir = one_split(opset, [1, 10], 2, sizes=[2, 8])
    assert nk.get_split_split(ir, node(ir, "p"), True) == [2, 8]


@pytest.mark.parametrize("opset, inputs, attributes", [
    (12, ["x"], {"axis": 1, "split": [2, 2]}),
    (13, ["x", "t_split"], {"axis": 1}),
    (18, ["x", "t_split"], {"axis": 1}),
])
def test_make_node_split(opset, inputs, attributes):
    ir = one_split(opset, [1, 4], 2)
    n = nk.make_node_split(ir, ["x"], ["a", "b"], 1, [2, 2], "t")
    assert (n.op_type, n.name, list(n.input), list(n.output)) == ("Split", "t", inputs, ["a", "b"])
    assert list(attrs(n)) == list(attributes) and attrs(n) == attributes
    if opset >= 13:
        assert const(ir, "t_split") == [2, 2]
    else:
        assert "t_split" not in ir.consts


@pytest.mark.parametrize("opset", [11, 13, 17, 18, 19])
@pytest.mark.parametrize("sizes", [None, []])
def test_a_split_made_or_written_without_sizes_splits_in_equal_parts(opset, sizes):
    # No sizes means equal parts at every opset: neither an empty sizes input, which ONNX
    # refuses, nor, from opset 18, a node that gives neither sizes nor their count.
    ir = one_split(opset, [2, 8], 2, sizes=[3, 5])
    made = nk.make_node_split(ir, ["x"], ["a", "b"], 1, sizes, "t")
    if sizes is not None:
        nk.set_split_split(ir, node(ir, "p"), sizes)
    for n in [made] + ([node(ir, "p")] if sizes is not None else []):
        assert nk.get_split_split(ir, n) == [] and nk.get_split_split(ir, n, ret_equal=True) == [4, 4]
        assert list(n.input) == ["x"]
        assert attrs(n) == ({"axis": 1, "num_outputs": 2} if opset >= 18 else {"axis": 1})
        outs = list(n.output)
        model = make_model([n], [("x", [2, 8])], [(o, [2, 4]) for o in outs], opset=opset)
        onnx.checker.check_model(model, full_check=True)
        x = np.arange(16, dtype=np.float32).reshape(2, 8)
        for got, want in zip(run_ort(model, {"x": x}), np.split(x, 2, axis=1)):
            np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("call, message", [
    (lambda ir: nk.get_split_split(ir, node(ir, "r")), r"^Relu != Split!$"),
    (lambda ir: nk.set_split_split(ir, node(ir, "r"), [1, 1]), r"^Relu != Split!$"),
])
def test_split_helpers_refuse_other_operators(logs, call, message):
    n = helper.make_node("Relu", ["x"], ["y"], name="r")
    ir = IRGraph(make_model([n], [("x", [2, 3])], [("y", [2, 3])], opset=13))
    with pytest.raises(ValueError, match=message):
        call(ir)
    assert len(node(ir, "r").input) == 1


@pytest.mark.parametrize("shape, n_out, axis, message", [
    ([1, 4], 2, None, "'p' has no axis attribute"),
    ([5], 4, 0, "cannot share a dimension of 5 among 4 outputs"),
    ([1, 4], 2, 2, "axis 2 of the Split 'p' is outside the shape"),
])
def test_equal_sizes_that_cannot_be_worked_out(shape, n_out, axis, message):
    ir = one_split(12, shape, n_out, axis)
    with pytest.raises(ValueError, match=message):
        nk.get_split_split(ir, node(ir, "p"), ret_equal=True)
