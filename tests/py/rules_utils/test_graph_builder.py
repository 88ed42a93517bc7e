"""The node builder of vexo.api.rules.utils: every input, output and attribute form, the
constants it writes, fresh names, and built nodes running in a real model."""
import copy
import itertools

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, run_ort
from vexo.api.model_net import IRGraph
from vexo.api.rules import utils
from vexo.api.rules.utils import Graph


def small_graph():
    """x -> Relu(r) -> t -> Add(a, W) -> y."""
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="r"),
             helper.make_node("Add", ["t", "W"], ["y"], name="a")]
    return IRGraph(make_model(nodes, [("x", [2, 3])], [("y", [2, 3])], [init("W", np.ones((2, 3), np.float32))]))


def attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def attr_types(node):
    return {a.name: a.type for a in node.attribute}


def taken_names(ir):
    return set(ir.operands) | set(ir.consts) | set(ir.nodes) | set(ir.inputs_with_const) | set(ir.inputs) | set(
        ir.outputs)


def test_module_surface():
    for name in ["Graph", "oper_name_join", "copy_par", "clean_min_max", "remove_slice_invalid_param",
                 "calc_map_fuse", "reshape_is_bypass"]:
        assert hasattr(utils, name), name


def test_new_builder_changes_nothing():
    ir = small_graph()
    before = ir.model.SerializeToString()
    g = Graph(ir)
    assert g.nodes == [] and g.names_assign == []
    assert ir.model.SerializeToString() == before


# --------------------------------------------------------------------------- constants

@pytest.mark.parametrize("value, dtype, shape, expected", [
    (np.arange(6, dtype=np.float64).reshape(2, 3), np.float64, (2, 3), np.arange(6.0).reshape(2, 3)),
    (np.array([3, -1], np.int32), np.int32, (2,), [3, -1]),
    (np.array(2.5, np.float32), np.float32, (), 2.5),                    # 0-d array
    (np.arange(4, dtype=np.int64)[::-1], np.int64, (4,), [3, 2, 1, 0]),  # flipped view
    ([1, -1, 64], np.int64, (3,), [1, -1, 64]),
    ((0, 2), np.int64, (2,), [0, 2]),
    ([np.int32(5)], np.int64, (1,), [5]),
    ([], np.int64, (0,), []),
    (0.5, np.float32, (), 0.5),
    (np.float64(0.5), np.float64, (), 0.5),                              # a NumPy scalar keeps its type
    (7, np.int64, (), 7),
])
def test_literal_inputs_become_constants(value, dtype, shape, expected):
    ir = small_graph()
    g = Graph(ir)
    out = g.op("Mul", "t", value)
    node = g.nodes[-1]
    assert list(node.input[:1]) == ["t"] and len(node.input) == 2
    cname = node.input[1]
    assert cname in ir.consts and cname not in {"t", "W", "x", "y"}
    arr = ir.get_const(cname)
    assert arr.dtype == dtype and arr.shape == shape
    np.testing.assert_array_equal(arr, np.asarray(expected, dtype))
    assert out == node.output[0]
    # constants are never nodes
    assert all(n.op_type == "Mul" for n in g.nodes)


def test_arrays_are_copied_and_each_pass_is_a_constant():
    ir = small_graph()
    g = Graph(ir)
    w = np.ones(3, np.float32)
    g.op("Add", w, w)
    w[:] = 9  # the rule reuses its array after op
    a, b = g.nodes[-1].input
    assert a != b
    for c in (a, b):
        np.testing.assert_array_equal(ir.get_const(c), np.ones(3, np.float32))


def test_string_inputs_pass_unchanged():
    g = Graph(small_graph())
    g.op("exThing", "t", "", "not_in_graph")
    node = g.nodes[-1]
    assert node.op_type == "exThing" and node.domain == ""
    assert list(node.input) == ["t", "", "not_in_graph"]


# --------------------------------------------------------------------------- None inputs

def test_none_input_with_outputs_is_fresh_and_returned():
    ir = small_graph()
    g = Graph(ir)
    res = g.op("Concat", "t", None, outputs=["t2"], axis=0)
    node = g.nodes[-1]
    assert list(node.output) == ["t2"]
    assert node.input[0] == "t" and node.input[1] == res
    assert res not in taken_names(ir) and res in g.names_assign


@pytest.mark.parametrize("out_kw", [{}, {"outputs": None}, {"outputs_ref": "t"}], ids=["none", "outputs_none", "ref"])
def test_none_first_input_is_fresh_without_named_outputs_too(out_kw):
    # A chain built from its end: the Relu reads a name that the next call makes Neg write.
    ir = small_graph()
    g = Graph(ir)
    mid = g.op("Relu", None, **out_kw)
    relu = g.nodes[-1]
    assert list(relu.input) == [mid] and mid != relu.output[0]
    assert mid not in taken_names(ir) and mid in g.names_assign
    g.op("Neg", "x", outputs=[mid])
    model = make_model(list(g.nodes)[::-1], [("x", [2, 3])], [(relu.output[0], [2, 3])])
    onnx.checker.check_model(model, full_check=True)
    x = np.arange(-3, 3, dtype=np.float32).reshape(2, 3)
    np.testing.assert_array_equal(run_ort(model, {"x": x})[0], np.maximum(-x, 0))


@pytest.mark.parametrize("inputs, expected", [
    (("x", None, "b"), ["x", "", "b"]),   # a later input follows: written as ""
    (("x", "b", None), ["x", "b"]),       # trailing: dropped
    (("x", None, None), ["x"]),
    (("x", None, None, "c"), ["x", "", "", "c"]),
])
def test_none_input_without_outputs_is_absent(inputs, expected):
    g = Graph(small_graph())
    g.op("LSTM", *inputs)
    assert list(g.nodes[-1].input) == expected


# --------------------------------------------------------------------------- outputs

def test_output_forms():
    ir = small_graph()
    g = Graph(ir)
    one = g.op("Relu", "x")
    assert one == g.nodes[-1].output[0] and one not in taken_names(ir)

    assert g.op("Relu", "x", outputs="y") == "y"
    assert list(g.nodes[-1].output) == ["y"]

    res = g.op("Split", "x", outputs=("o1", None, "o3"))
    outs = list(g.nodes[-1].output)
    assert res == "o1" and outs[0] == "o1" and outs[2] == "o3"
    assert outs[1] not in taken_names(ir) and outs[1] not in ("o1", "o3")

    many = g.op("Split", "x", outputs=3)
    assert isinstance(many, list) and len(set(many)) == 3 and list(g.nodes[-1].output) == many

    assert len(set(g.names_assign)) == len(g.names_assign)
    assert {"y", "o1", "o3"} <= set(g.names_assign)


def test_outputs_from_a_node_field_are_copied():
    ir = small_graph()
    src = helper.make_node("Relu", ["x"], ["p", "q"], name="src")
    g = Graph(ir)
    g.op("Split", "x", outputs=src.output)
    src.output[0] = "changed"
    assert list(g.nodes[-1].output) == ["p", "q"]


@pytest.mark.parametrize("ref", ["t", ["t", "other"], ("t",)])
def test_outputs_ref_names_a_fresh_output(ref):
    ir = small_graph()
    g = Graph(ir)
    res = g.op("Relu", "x", outputs_ref=ref)
    assert res != "t" and res.startswith("t") and res not in taken_names(ir)
    # the reference itself is written by a later node of the same builder
    g.op("Relu", res, outputs="t")
    assert [list(n.output) for n in g.nodes] == [[res], ["t"]]


def test_node_names():
    ir = small_graph()
    g = Graph(ir)
    g.op("Relu", "x", name="r")  # the name of a node the result removes: verbatim
    assert g.nodes[-1].name == "r"
    g.op("Relu", "x")
    g.op("Relu", "x", name=None)
    g.op("Relu", "x", name="")
    fresh = [n.name for n in g.nodes[1:]]
    assert all(fresh) and len(set(fresh)) == 3 and not set(fresh) & taken_names(ir)


# --------------------------------------------------------------------------- attributes

def test_attribute_kinds():
    g = Graph(small_graph())
    g.op("Op", "x", i=3, flag=False, f=0.5, s="NOTSET", ints=[1, np.int64(2)], floats=[0.5, 1.0], empty=[],
         absent=None, pads=None)
    node = g.nodes[-1]
    A = onnx.AttributeProto
    assert attr_types(node) == {"i": A.INT, "flag": A.INT, "f": A.FLOAT, "s": A.STRING, "ints": A.INTS,
                                "floats": A.FLOATS, "empty": A.INTS}
    v = attrs(node)
    assert v["i"] == 3 and v["flag"] == 0 and v["f"] == 0.5 and v["s"] == b"NOTSET"
    assert v["ints"] == [1, 2] and v["floats"] == [0.5, 1.0] and v["empty"] == []


def test_bad_input_is_a_clear_error():
    g = Graph(small_graph())
    with pytest.raises(TypeError, match="input 1 of op"):
        g.op("Relu", "x", {"a": 1})
    with pytest.raises(TypeError, match="list input must hold ints"):
        g.op("Relu", "x", [1.5])
    # attributes as onnx's helper refuses them: the value no int64 holds is named
    with pytest.raises(ValueError, match="Value out of range: 9223372036854775808"):
        g.op("Relu", "x", axis=2**63)
    with pytest.raises(ValueError, match="Value out of range: 9223372036854775808"):
        g.op("Relu", "x", pads=[0, 2**63])
    with pytest.raises(OverflowError):
        g.op("Split", "x", outputs=2**63)
    # names that are not text are named
    with pytest.raises(TypeError, match="name of op must be a str, got int"):
        g.op("Relu", "x", name=5)
    with pytest.raises(TypeError, match="an output name of op must be a str, got int"):
        g.op("Split", "x", outputs=["a", 5])
    with pytest.raises(TypeError, match="outputs_ref of op must be a str, got int"):
        g.op("Relu", "x", outputs_ref=[5])
    g.names_assign.append(5)
    with pytest.raises(TypeError, match="an entry of names_assign must be a str, got int"):
        g.op("Relu", "x")
    g.names_assign.pop()
    # a lone surrogate has no UTF-8 form, so no model name or text can hold it: the place is named
    for args, kw, place in [(("\udcff",), {}, "input 0 of op"), (("x",), {"name": "n\udcfe"}, "name of op"),
                            (("x",), {"outputs": ["o\udcfd"]}, "an output name of op"),
                            (("x",), {"outputs_ref": "\udcfd"}, "outputs_ref of op"),
                            (("x",), {"mode": "\udcfc"}, "attribute mode of op"),
                            (("x",), {"modes": ["a", "\udcfb"]}, "attribute modes of op")]:
        with pytest.raises(ValueError, match=f"^{place} is not UTF-8 text"):
            g.op("Relu", *args, **kw)
    assert g.nodes == []


# --------------------------------------------------------------------------- names

def test_fresh_names_avoid_names_assign_and_are_reproducible():
    ir = small_graph()
    g1 = Graph(ir)
    r1 = g1.op("Relu", "x")
    g2 = Graph(ir)
    g2.names_assign = copy.deepcopy(g1.names_assign)
    r2 = g2.op("Relu", "x")
    assert r1 != r2 and g1.nodes[0].name != g2.nodes[0].name
    assert g2.names_assign[:len(g1.names_assign)] == g1.names_assign
    # an entry replaced in place between calls is kept off as well
    probe = Graph(ir)
    probe.names_assign = list(g2.names_assign)
    upcoming = probe.op("Relu", "x")
    g2.names_assign[0] = upcoming
    assert g2.op("Relu", "x") != upcoming

    # two builders on an unchanged graph make identical nodes
    def build(graph):
        b = Graph(graph)
        b.op("Relu", "x", outputs_ref="t")
        b.op("Split", "t", outputs=2, axis=0)
        b.op("Concat", "t", None, outputs="y", axis=1)
        return [n.SerializeToString() for n in b.nodes], list(b.names_assign)

    assert build(ir) == build(ir)
    # constants change the graph, so a copy stands for the other shape set
    ir2 = ir.deepcopy()
    b1, b2 = Graph(ir), Graph(ir2)
    b1.op("Add", "x", np.ones(3, np.float32))
    b2.op("Add", "x", np.ones(3, np.float32))
    assert b1.nodes[0].SerializeToString() == b2.nodes[0].SerializeToString()


@pytest.mark.parametrize("edit", [
    lambda names, fresh: names.insert(0, fresh),
    lambda names, fresh: names.__setitem__(len(names) // 2, fresh),
    lambda names, fresh: (names.pop(), names.append(fresh)),
    lambda names, fresh: names.__setitem__(slice(None), names + [fresh]),
], ids=["insert_at_front", "replace_in_middle", "replace_last", "slice_assign"])
def test_names_assign_edited_between_calls_is_honoured(edit):
    ir = small_graph()
    g = Graph(ir)
    for _ in range(4):
        g.op("Relu", "x")
    probe = Graph(ir)
    probe.names_assign = list(g.names_assign)
    upcoming = probe.op("Relu", "x")
    edit(g.names_assign, upcoming)
    assert upcoming in g.names_assign
    made = g.op("Relu", "x")
    assert made != upcoming and g.nodes[-1].name != upcoming


def test_fresh_names_skip_graph_names():
    ir = small_graph()
    first = Graph(ir).op("Relu", "x")
    # a graph that already bears the first fresh name gets another one
    nodes = [helper.make_node("Relu", ["x"], [first], name="r")]
    ir2 = IRGraph(make_model(nodes, [("x", [2, 3])], [(first, [2, 3])]))
    assert Graph(ir2).op("Relu", "x") != first


def test_fresh_names_are_the_lowest_free_as_names_come_and_go():
    """The graph keeps what it knows of built names between builders; after inserts, a removal
    and a rebuild, a new builder's first name is still the lowest the graph does not bear."""
    ir = small_graph()

    def lowest():
        taken = taken_names(ir)
        return next(f"x__rg{k}" for k in itertools.count() if f"x__rg{k}" not in taken)

    def first_name():
        g = Graph(ir)
        g.op("Relu", "x")
        return g, g.nodes[0].name

    for _ in range(3):  # nodes x__rg0, x__rg2, x__rg4 writing x__rg1, x__rg3, x__rg5
        g, name = first_name()
        assert name == lowest()
        ir.insert_nodes(g.nodes)
    assert first_name()[1] == lowest() == "x__rg6"
    ir.remove_node(ir.model.graph.node[ir.nodes["x__rg2"]])
    assert first_name()[1] == lowest() == "x__rg2"
    # a node of another name writes x__rg2; once removed, its output stays known up to a rebuild
    ir.insert_node(len(ir.model.graph.node), helper.make_node("Relu", ["x"], ["x__rg2"], name="n"))
    assert first_name()[1] == lowest() == "x__rg6"
    ir.remove_node(ir.model.graph.node[ir.nodes["n"]])
    assert first_name()[1] == lowest() == "x__rg6"
    ir.rebuild()
    assert first_name()[1] == lowest() == "x__rg2"

    # later names of one builder also step over the names borne above the lowest free one
    def walk(count):
        taken, out, k = taken_names(ir), [], 0
        while len(out) < count:
            if f"x__rg{k}" not in taken:
                out.append(f"x__rg{k}")
            k += 1
        return out

    g = Graph(ir)
    for _ in range(3):
        g.op("Relu", "x")
    assert sorted(n for n in taken_names(ir) if "__rg" in n) == ["x__rg0", "x__rg1", "x__rg4", "x__rg5"]
    assert g.names_assign == walk(6)
    # a name a builder handed out but never inserted is no graph name
    assert first_name()[1] == first_name()[1]


def test_rules_edit_nodes_freely():
    g = Graph(small_graph())
    g.op("Relu", "x")
    g.nodes[-1].output[0] = "renamed"
    g.nodes.append(helper.make_node("Identity", ["renamed"], ["z"]))
    g.op("Relu", "z")
    assert [n.op_type for n in g.nodes] == ["Relu", "Identity", "Relu"]
    assert g.nodes[0].output[0] == "renamed"


# --------------------------------------------------------------------------- end to end

def test_built_nodes_run_in_the_graph():
    """y = Add(Relu(x), W) becomes y = Reshape(Mul(Relu(x) + W, 2.0), [3, 2]) + bias."""
    ir = small_graph()
    g = Graph(ir)
    s = g.op("Add", "t", "W")
    mul = g.op("Mul", s, 2.0, name="a")  # the name of the node the rewrite removes
    shp = g.op("Reshape", mul, [3, 2])
    g.op("Add", shp, np.array([[1.0], [2.0], [3.0]], np.float32), outputs="y")
    assert len(max(g.names_assign, key=len)) < 10  # names do not chain
    model = ir.model
    graph = model.graph
    del graph.node[1]
    graph.node.extend(g.nodes)
    graph.output[0].type.tensor_type.shape.dim[0].dim_value = 3
    graph.output[0].type.tensor_type.shape.dim[1].dim_value = 2
    onnx.checker.check_model(model)
    x = np.linspace(-1, 1, 6, dtype=np.float32).reshape(2, 3)
    (got,) = run_ort(model, {"x": x})
    want = ((np.maximum(x, 0) + 1) * 2).reshape(3, 2) + np.array([[1.0], [2.0], [3.0]], np.float32)
    np.testing.assert_allclose(got, want, rtol=1e-6)
