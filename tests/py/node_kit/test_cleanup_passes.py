"""The clean-up passes on small quantised models: what they drop, how the graph is
rewired, where the table's records go, and the warnings of the boundary passes."""
import copy
import re

import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model, random_feeds, run_ort
from vexo.api import node_kit as nk
from vexo.api.model_net import IRGraph

NOTE = "Please take care of this change when deploy vexo model with Runtime API!"


def q(name, dtype="int8", min=0.0, max=6.0, scale=0.05, zero_point=-128):
    return {"name": name, "dtype": dtype, "qtype": "asym", "qmethod": "layer", "min": [min], "max": [max],
            "scale": [scale], "zero_point": [zero_point]}


def table(*names, **entries):
    tab = {n: q(n) for n in names}
    tab.update(entries)
    return tab


def node_map(ir):
    return {n.name: (n.op_type, list(n.input), list(n.output)) for n in ir.model.graph.node}


def warnings_since(logs, start):
    """Warning texts without colours and the caller's name. The rebuild's checker report on
    extended operators left in the graph is not the pass's."""
    out = []
    for level, text in logs[start:]:
        if "W" not in level:
            continue
        text = re.sub(r"\x1b\[[0-9;]*m", "", text).split(": ", 1)[1]
        if not text.startswith("onnx.checker.check_model fail"):
            out.append(text)
    return out


def assert_sound(ir):
    """The model passes the checker and every tensor read is produced, a constant or an input."""
    onnx.checker.check_model(ir.model)
    known = set(ir.inputs) | set(ir.consts)
    for n in ir.model.graph.node:
        assert all(i in known for i in n.input if i), n.name
        known.update(n.output)
    assert set(ir.outputs) <= known


# --------------------------------------------------------------------------- Reshape at the boundary

def reshape_model():
    """x [1, 12] -> rs_in -> t [1, 3, 2, 2] -> conv -> u; add2 = t + t -> v; sum = u + v -> w
    -> rs_out -> y [1, 12]."""
    nodes = [helper.make_node("Reshape", ["x", "S4"], ["t"], name="rs_in"),
             helper.make_node("Conv", ["t", "W"], ["u"], name="conv"),
             helper.make_node("Add", ["t", "t"], ["v"], name="add2"),
             helper.make_node("Add", ["u", "v"], ["w"], name="sum"),
             helper.make_node("Reshape", ["w", "S2"], ["y"], name="rs_out")]
    inits = [init("S4", np.array([1, 3, 2, 2], np.int64)), init("S2", np.array([1, 12], np.int64)),
             init("W", np.random.default_rng(1).standard_normal((3, 3, 1, 1)).astype(np.float32))]
    return make_model(nodes, [("x", [1, 12])], [("y", [1, 12])], inits)


def test_reshapes_at_input_and_output_are_dropped(logs):
    original = reshape_model()
    ir = IRGraph(original)
    tab = table("x", "t", "u", "v", "w", "y", t=q("t", min=-1.0), w=q("w", max=3.0))
    start = len(logs)
    nk._remove_reshape(ir, tab)

    assert ir.inputs == ["x"] and ir.outputs == ["y"]
    assert node_map(ir) == {"conv": ("Conv", ["x", "W"], ["u"]), "add2": ("Add", ["x", "x"], ["v"]),
                            "sum": ("Add", ["u", "v"], ["y"])}
    assert ir.get_shape("x") == [1, 3, 2, 2] and ir.get_shape("y") == [1, 3, 2, 2]
    # The records of the inner tensors, filed under the boundary names.
    assert list(tab) == ["x", "u", "v", "y"]
    assert tab["x"] == q("x", min=-1.0) and tab["y"] == q("y", max=3.0)
    assert warnings_since(logs, start) == [
        "The input shape of 'x' is changed from [1, 12] to [1, 3, 2, 2] in vexo model for performance!\n"
        + " " * 18 + NOTE,
        "The output shape of 'y' is changed from [1, 12] to [1, 3, 2, 2] in vexo model for performance!\n"
        + " " * 18 + NOTE,
    ]
    assert ir.operands["x"].outputs and ir.operands["y"].input.name == "sum"  # rebuilt
    onnx.checker.check_model(ir.model)
    feeds = random_feeds(original)
    got = run_ort(ir.model, {"x": feeds["x"].reshape(1, 3, 2, 2)})[0]
    np.testing.assert_allclose(got.reshape(1, 12), run_ort(original, feeds)[0], rtol=1e-6)


def test_reshape_records_move_only_when_both_sides_have_one(logs):
    ir = IRGraph(reshape_model())
    tab = table("x", "u")
    nk._remove_reshape(ir, tab)
    assert tab == table("x", "u") and "rs_in" not in ir.nodes and "rs_out" not in ir.nodes


def test_reshape_removal_without_a_table(logs):
    ir = IRGraph(reshape_model())
    start = len(logs)
    nk._remove_reshape(ir)
    assert "rs_in" not in ir.nodes and "rs_out" not in ir.nodes
    assert len(warnings_since(logs, start)) == 2


def loop_reading(name, shape, state, out="o"):
    """A Loop of two turns whose body adds the outer tensor `name` to its state `state`."""
    vi = helper.make_tensor_value_info
    F = onnx.TensorProto.FLOAT
    body = helper.make_graph([helper.make_node("Add", [name, "v"], ["v2"]), helper.make_node("Identity", ["c"], ["co"])],
                             "body", [vi("i", onnx.TensorProto.INT64, []), vi("c", onnx.TensorProto.BOOL, []),
                                      vi("v", F, shape)], [vi("co", onnx.TensorProto.BOOL, []), vi("v2", F, shape)])
    return helper.make_node("Loop", ["M", "", state], [out], name="loop", body=body)


@pytest.mark.parametrize("side", ["input", "output"])
def test_a_loop_body_reading_the_name_a_reshape_removal_gives_up_follows_it(side):
    s, m = init("S", np.array([2, 2], np.int64)), init("M", np.array(2, np.int64))
    if side == "input":  # x [4] -> Reshape -> a [2, 2]; the body reads a
        nodes = [helper.make_node("Reshape", ["x", "S"], ["a"], name="rs"), helper.make_node("Relu", ["a"], ["y"], name="r"),
                 loop_reading("a", [2, 2], "y")]
        model = make_model(nodes, [("x", [4])], [("o", [2, 2])], [s, m])
    else:  # a [4] -> Reshape -> y [2, 2]; the body reads a
        nodes = [helper.make_node("Relu", ["x"], ["a"], name="r"), helper.make_node("Reshape", ["a", "S"], ["y"], name="rs"),
                 loop_reading("a", [4], "x")]
        model = make_model(nodes, [("x", [4])], [("y", [2, 2]), ("o", [4])], [s, m])
    before = copy.deepcopy(model)
    ir = IRGraph(model)
    nk._remove_reshape(ir, {})
    assert "rs" not in ir.nodes
    onnx.checker.check_model(ir.model, full_check=True)
    x = np.random.default_rng(2).standard_normal(4).astype(np.float32)
    want = run_ort(before, {"x": x})
    got = run_ort(ir.model, {"x": x.reshape(2, 2) if side == "input" else x})
    for w, g in zip(want, got):
        np.testing.assert_allclose(g.reshape(w.shape), w, rtol=1e-6)


def kept_reshape_models():
    s = init("S", np.array([2, 2], np.int64))
    yield "no Reshape at the boundary", make_model(
        [helper.make_node("Relu", ["x"], ["a"], name="r"), helper.make_node("Reshape", ["a", "S"], ["b"], name="rs"),
         helper.make_node("Relu", ["b"], ["y"], name="r2")], [("x", [4])], [("y", [2, 2])], [s])
    yield "input with two consumers", make_model(
        [helper.make_node("Reshape", ["x", "S"], ["a"], name="rs"), helper.make_node("Relu", ["x"], ["z"], name="r"),
         helper.make_node("Relu", ["a"], ["y"], name="r2")], [("x", [4])], [("y", [2, 2]), ("z", [4])], [s])
    yield "input straight to output", make_model(
        [helper.make_node("Reshape", ["x", "S"], ["y"], name="rs")], [("x", [4])], [("y", [2, 2])], [s])
    yield "output Reshape read inside", make_model(
        [helper.make_node("Relu", ["x"], ["a"], name="r"), helper.make_node("Reshape", ["a", "S"], ["y"], name="rs"),
         helper.make_node("Relu", ["y"], ["z"], name="r2")], [("x", [4])], [("y", [2, 2]), ("z", [2, 2])], [s])
    yield "output Reshape of a constant", make_model(
        [helper.make_node("Reshape", ["C", "S"], ["y"], name="rs"), helper.make_node("Relu", ["x"], ["z"], name="r")],
        [("x", [4])], [("y", [2, 2]), ("z", [4])], [s, init("C", np.ones(4, np.float32))])
    yield "data also a model output", make_model(
        [helper.make_node("Relu", ["x"], ["a"], name="r"), helper.make_node("Reshape", ["a", "S"], ["y"], name="rs")],
        [("x", [4])], [("a", [4]), ("y", [2, 2])], [s])
    yield "input feeds only the target shape", make_model(
        [helper.make_node("Reshape", ["C", "x"], ["a"], name="rs"), helper.make_node("Relu", ["a"], ["y"], name="r")],
        [("x", [2], onnx.TensorProto.INT64)], [("y", [2, 2])], [init("C", np.ones(4, np.float32))])


@pytest.mark.parametrize("what, model", list(kept_reshape_models()), ids=lambda v: v if isinstance(v, str) else "")
def test_reshapes_that_stay(logs, what, model):
    ir = IRGraph(model)
    tab = {n: q(n) for n in ir.operands}
    before, tab_before = ir.model.SerializeToString(), copy.deepcopy(tab)
    start = len(logs)
    nk._remove_reshape(ir, tab)
    assert ir.model.SerializeToString() == before and tab == tab_before
    assert warnings_since(logs, start) == []


def test_other_readers_of_an_output_reshapes_data_follow_the_rename(logs):
    nodes = [helper.make_node("Relu", ["x"], ["a"], name="r"),
             helper.make_node("Reshape", ["a", "S"], ["y"], name="rs"),
             helper.make_node("Sigmoid", ["a"], ["z"], name="sg")]
    ir = IRGraph(make_model(nodes, [("x", [4])], [("y", [2, 2]), ("z", [4])], [init("S", np.array([2, 2], np.int64))]))
    tab = table("a", "y")
    nk._remove_reshape(ir, tab)
    assert node_map(ir) == {"r": ("Relu", ["x"], ["y"]), "sg": ("Sigmoid", ["y"], ["z"])}
    assert ir.get_shape("y") == [4] and list(tab) == ["y"] and tab["y"]["name"] == "y"
    assert_sound(ir)


def test_every_input_behind_a_reshape_warns_in_input_order(logs):
    s = init("S", np.array([2, 2], np.int64))
    nodes = [helper.make_node("Reshape", [f"x{i}", "S"], [f"t{i}"], name=f"rs{i}") for i in (2, 0, 1)]
    nodes.append(helper.make_node("Sum", ["t0", "t1", "t2"], ["y"], name="sum"))
    ir = IRGraph(make_model(nodes, [("x0", [4]), ("x1", [4]), ("x2", [4])], [("y", [2, 2])], [s]))
    start = len(logs)
    nk._remove_reshape(ir, {})
    assert [w.split("'")[1] for w in warnings_since(logs, start)] == ["x0", "x1", "x2"]
    assert list(node_map(ir)) == ["sum"] and node_map(ir)["sum"][1] == ["x0", "x1", "x2"]


# --------------------------------------------------------------------------- data-type converters

def convert(name, src, dst, i_dtype, o_dtype):
    return helper.make_node("exDataConvert", [src], [dst], name=name, i_dtype=i_dtype, o_dtype=o_dtype)


def graph(nodes, inputs, outputs, inits=()):
    # Extended operators are not known to the checker.
    return IRGraph(make_model(nodes, [(i, [1, 4]) for i in inputs], [(o, [1, 4]) for o in outputs], list(inits)),
                   initializer_dat={})


def test_converters_at_input_and_output_are_dropped(logs):
    nodes = [convert("c_in", "x", "x1", "float32", "int8"),
             helper.make_node("Relu", ["x1"], ["r"], name="relu"),
             convert("c_out", "r", "y", "int16", "float16")]
    ir = graph(nodes, ["x"], ["y"])
    tab = table(x=q("x", "float32"), x1=q("x1"), r=q("r", "int16"), y=q("y", "float16"))
    start = len(logs)
    nk._remove_dataconvert(ir, tab)
    assert node_map(ir) == {"relu": ("Relu", ["x"], ["y"])}
    assert ir.inputs == ["x"] and ir.outputs == ["y"]
    assert tab == {"x": q("x"), "y": q("y", "int16")}
    assert warnings_since(logs, start) == [
        "The default input dtype of 'x' is changed from 'float32' to 'int8' in vexo model for performance!\n"
        + " " * 23 + NOTE,
        "The default output dtype of 'y' is changed from 'float16' to 'int16' in vexo model for performance!\n"
        + " " * 22 + NOTE,
    ]
    assert ir.operands["y"].input.name == "relu"  # rebuilt


def test_loop_bodies_reading_the_converted_names_follow_the_removal():
    nodes = [convert("c_in", "x", "x1", "float32", "int8"), helper.make_node("Relu", ["x1"], ["r"], name="relu"),
             convert("c_out", "r", "y", "int16", "float32"), loop_reading("x1", [1, 4], "w"),
             loop_reading("r", [1, 4], "o", "o2")]
    nodes[-1].name = "loop2"
    ir = graph(nodes, ["x", "w"], ["y", "o2"], [init("M", np.array(2, np.int64))])
    nk._remove_dataconvert(ir, {})
    assert "c_in" not in ir.nodes and "c_out" not in ir.nodes
    body_reads = {n.name: list(n.attribute[0].g.node[0].input) for n in ir.model.graph.node if n.op_type == "Loop"}
    assert body_reads == {"loop": ["x", "v"], "loop2": ["y", "v"]}


@pytest.mark.parametrize("what, nodes, inputs, outputs", [
    ("integer model input", [convert("c", "x", "x1", "int8", "float32"), helper.make_node("Relu", ["x1"], ["y"])],
     ["x"], ["y"]),
    ("integer model output", [helper.make_node("Relu", ["x"], ["a"]), convert("c", "a", "y", "float32", "int16")],
     ["x"], ["y"]),
    ("input with two consumers", [convert("c", "x", "x1", "float32", "int8"), helper.make_node("Relu", ["x1"], ["y"]),
                                  helper.make_node("Relu", ["x"], ["z"])], ["x"], ["y", "z"]),
    ("input straight to output", [convert("c", "x", "y", "float32", "int8")], ["x"], ["y"]),
    ("output converter read inside", [helper.make_node("Relu", ["x"], ["a"]), convert("c", "a", "y", "int8", "float32"),
                                      helper.make_node("Relu", ["y"], ["z"])], ["x"], ["y", "z"]),
    ("output converter of a constant", [convert("c", "C", "y", "int8", "float32"),
                                        helper.make_node("Relu", ["x"], ["z"])], ["x"], ["y", "z"]),
    ("output converter of a model output", [helper.make_node("Relu", ["x"], ["a"]),
                                            convert("c", "a", "y", "int8", "float32")], ["x"], ["a", "y"]),
    ("nothing to do", [helper.make_node("Relu", ["x"], ["y"])], ["x"], ["y"]),
])
def test_converters_that_stay(logs, what, nodes, inputs, outputs):
    for i, n in enumerate(nodes):
        n.name = n.name or f"n{i}"
    ir = graph(nodes, inputs, outputs, [init("C", np.ones((1, 4), np.float32))])
    tab = {n: q(n) for n in list(ir.operands) + ["C"]}
    before, tab_before = ir.model.SerializeToString(), copy.deepcopy(tab)
    start = len(logs)
    nk._remove_dataconvert(ir, tab)
    assert ir.model.SerializeToString() == before and tab == tab_before
    assert warnings_since(logs, start) == []


def test_converter_neighbours_are_rewired(logs):
    """Both slots of a reader of the converted input, and every other reader of the data
    behind an output converter, take the boundary names."""
    nodes = [convert("c_in", "x", "x1", "float32", "int8"),
             helper.make_node("Add", ["x1", "x1"], ["a"], name="add"),
             convert("c_out", "a", "y", "int8", "float32"),
             helper.make_node("Relu", ["a"], ["z"], name="side")]
    ir = graph(nodes, ["x"], ["y", "z"])
    nk._remove_dataconvert(ir)
    assert node_map(ir) == {"add": ("Add", ["x", "x"], ["y"]), "side": ("Relu", ["y"], ["z"])}


def test_only_the_converter_next_to_the_boundary_goes(logs):
    nodes = [convert("c1", "x", "x1", "float32", "float16"), convert("c2", "x1", "x2", "float16", "int8"),
             helper.make_node("Relu", ["x2"], ["r"], name="relu"),
             convert("c3", "r", "r1", "int8", "float16"), convert("c4", "r1", "y", "float16", "float32")]
    ir = graph(nodes, ["x"], ["y"])
    tab = {n: q(n) for n in ir.operands}
    start = len(logs)
    nk._remove_dataconvert(ir, tab)
    assert node_map(ir) == {"c2": ("exDataConvert", ["x"], ["x2"]), "relu": ("Relu", ["x2"], ["r"]),
                            "c3": ("exDataConvert", ["r"], ["y"])}
    assert set(tab) == {"x", "y", "x2", "r"} and tab["x"] == q("x") and tab["y"] == q("y")
    assert len(warnings_since(logs, start)) == 2


def test_several_boundaries_in_list_order_inputs_first(logs):
    nodes = [convert("cb", "b", "b1", "float32", "int8"), convert("ca", "a", "a1", "float32", "int8"),
             helper.make_node("Add", ["a1", "b1"], ["s"], name="add"),
             helper.make_node("Relu", ["s"], ["s1"], name="r1"), helper.make_node("Relu", ["s"], ["s2"], name="r2"),
             convert("co1", "s1", "y1", "int8", "float32"), convert("co2", "s2", "y2", "int8", "float32")]
    ir = graph(nodes, ["a", "b"], ["y1", "y2"])
    start = len(logs)
    nk._remove_dataconvert(ir, None)
    assert [w.split("'")[1] for w in warnings_since(logs, start)] == ["a", "b", "y1", "y2"]
    assert list(node_map(ir)) == ["add", "r1", "r2"]


# --------------------------------------------------------------------------- redundant activations

def act_model(op="Relu", lo=0.0, hi=6.0):
    """x -> conv -> c -> act -> y."""
    act_in = ["c"] + (["lo", "hi"] if op == "Clip" else [])
    nodes = [helper.make_node("Conv", ["x", "W"], ["c"], name="conv"), helper.make_node(op, act_in, ["y"], name="act")]
    outputs = [("y", [1, 2, 2, 2])]
    inits = [init("W", np.ones((2, 2, 1, 1), np.float32)), init("lo", np.float32(lo)), init("hi", np.float32(hi))]
    return IRGraph(make_model(nodes, [("x", [1, 2, 2, 2])], outputs, inits))


@pytest.mark.parametrize("op, c_par, y_par, removed", [
    ("Relu", q("c"), q("y", min=-3.0, max=9.0), True),         # the output's range is not consulted
    ("Clip", q("c"), q("y"), True),
    # Bounds inside the input's range change values that its quantisation holds.
    (("Clip", 1.0, 6.0), q("c"), q("y"), False),
    (("Clip", 0.0, 3.0), q("c"), q("y"), False),
    (("Clip", -1.0, 8.0), q("c"), q("y"), True),
    ("Relu", q("c", "int16"), q("y", "int16"), True),
    ("Relu", q("c", min=-0.5), q("y"), False),
    ("Relu", dict(q("c"), min=[0.0, -0.5]), q("y"), False),  # every channel's range counts
    ("Relu", q("c"), q("y", zero_point=-127), False),
    ("Relu", q("c"), q("y", scale=0.04), False),
    ("Relu", q("c", "uint8"), q("y", "uint8"), False),
    ("Relu", q("c"), q("y", "int16"), False),
])
def test_activation_quantised_like_its_input_is_removed(op, c_par, y_par, removed):
    ir = act_model(*op) if isinstance(op, tuple) else act_model(op)
    tab = {"x": q("x"), "c": c_par, "y": y_par}
    nk._remove_invalid_node(ir, tab)
    if removed:
        assert node_map(ir) == {"conv": ("Conv", ["x", "W"], ["y"])}
        assert tab == {"x": q("x"), "y": y_par}
        assert ir.operands["y"].input.name == "conv"  # rebuilt
        assert_sound(ir)
    else:
        assert "act" in ir.nodes and set(tab) == {"x", "c", "y"}


def test_activation_fed_by_a_model_input_hands_its_readers_the_input():
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="act"), helper.make_node("Sigmoid", ["y"], ["z"], name="tail"),
             helper.make_node("Tanh", ["x"], ["w"], name="side")]
    ir = IRGraph(make_model(nodes, [("x", [4])], [("z", [4]), ("w", [4])]))
    tab = table("x", "y", "z", "w")
    nk._remove_invalid_node(ir, tab)
    assert node_map(ir) == {"tail": ("Sigmoid", ["x"], ["z"]), "side": ("Tanh", ["x"], ["w"])}
    assert list(tab) == ["x", "z", "w"]


@pytest.mark.parametrize("what, nodes, outputs", [
    ("input to output", [helper.make_node("Relu", ["x"], ["y"], name="act")], ["y"]),
    ("input also a model output", [helper.make_node("Sigmoid", ["x"], ["a"], name="s"),
                                   helper.make_node("Relu", ["a"], ["y"], name="act")], ["a", "y"]),
    ("constant input", [helper.make_node("Relu", ["C"], ["c"], name="act"),
                        helper.make_node("Add", ["x", "c"], ["y"], name="add")], ["y"]),
])
def test_activations_that_stay(what, nodes, outputs):
    ir = IRGraph(make_model(nodes, [("x", [4])], [(o, [4]) for o in outputs], [init("C", np.ones(4, np.float32))]))
    tab = {n: q(n) for n in list(ir.operands) + ["C"]}
    before, tab_before = ir.model.SerializeToString(), copy.deepcopy(tab)
    nk._remove_invalid_node(ir, tab)
    assert ir.model.SerializeToString() == before and tab == tab_before


@pytest.mark.parametrize("fed_by_input", [False, True])
def test_if_branches_reading_the_vanishing_name_follow_the_bypass(fed_by_input):
    """Both branches hold an equal Identity of the name the bypass gives up."""
    gone = "y" if fed_by_input else "a"

    def branch():
        return helper.make_graph([helper.make_node("Identity", [gone], ["b"])], "b", [],
                                 [helper.make_tensor_value_info("b", onnx.TensorProto.FLOAT, [4])])

    head = [] if fed_by_input else [helper.make_node("Sigmoid", ["x"], ["a"], name="s")]
    nodes = head + [helper.make_node("Relu", ["x" if fed_by_input else "a"], ["y"], name="act"),
                    helper.make_node("Tanh", ["y"], ["t"], name="tail"),
                    helper.make_node("If", ["cond"], ["o"], name="if", then_branch=branch(), else_branch=branch())]
    model = make_model(nodes, [("x", [4])], [("t", [4]), ("o", [4])])
    model.graph.input.append(helper.make_tensor_value_info("cond", onnx.TensorProto.BOOL, []))
    ir = IRGraph(model)
    tab = table("x", "a", "y", "t", "o")
    nk._remove_invalid_node(ir, tab)
    assert "act" not in ir.nodes and gone not in tab
    kept = "x" if fed_by_input else "y"
    for a in ir.model.graph.node[-1].attribute:
        assert list(a.g.node[0].input) == [kept], a.name
    onnx.checker.check_model(ir.model, full_check=True)


@pytest.mark.parametrize("body_op", ["Loop", "Scan"])
@pytest.mark.parametrize("fed_by_input", [False, True])
def test_loop_and_scan_bodies_reading_the_vanishing_name_follow_the_bypass(body_op, fed_by_input):
    """The graph's reader lists hold no body nodes: the body's read of the name given up is
    renamed with the bypass, and the model keeps its meaning."""
    F = onnx.TensorProto.FLOAT
    gone = "y" if fed_by_input else "a"
    vi = helper.make_tensor_value_info
    if body_op == "Loop":
        body = helper.make_graph([helper.make_node("Add", [gone, "v"], ["v2"]), helper.make_node("Identity", ["c"], ["co"])],
                                 "body", [vi("i", onnx.TensorProto.INT64, []), vi("c", onnx.TensorProto.BOOL, []),
                                          vi("v", F, [4])], [vi("co", onnx.TensorProto.BOOL, []), vi("v2", F, [4])])
        holder = helper.make_node("Loop", ["M", "", "t"], ["o"], name="hold", body=body)
    else:
        body = helper.make_graph([helper.make_node("Add", [gone, "v"], ["v2"]), helper.make_node("Identity", ["s"], ["so"])],
                                 "body", [vi("v", F, [4]), vi("s", F, [4])], [vi("v2", F, [4]), vi("so", F, [4])])
        holder = helper.make_node("Scan", ["t", "S"], ["o", "so2"], name="hold", body=body, num_scan_inputs=1)
    head = [] if fed_by_input else [helper.make_node("Sigmoid", ["x"], ["a"], name="s")]
    nodes = head + [helper.make_node("Relu", ["x" if fed_by_input else "a"], ["y"], name="act"),
                    helper.make_node("Tanh", ["y"], ["t"], name="tail"), holder]
    model = make_model(nodes, [("x", [4])], [("o", [4])] + ([("so2", [2, 4])] if body_op == "Scan" else []),
                       [init("M", np.array(2, np.int64)), init("S", np.ones((2, 4), np.float32))])
    before = copy.deepcopy(model)
    ir = IRGraph(model)
    tab = table("x", "a", "y", "t", "o")
    nk._remove_invalid_node(ir, tab)
    assert "act" not in ir.nodes and gone not in tab
    onnx.checker.check_model(ir.model, full_check=True)
    feeds = {"x": np.abs(random_feeds(before)["x"])}
    np.testing.assert_allclose(run_ort(ir.model, feeds)[0], run_ort(before, feeds)[0], rtol=1e-6)


def test_another_reader_of_the_activation_input_reads_its_output():
    nodes = [helper.make_node("Sigmoid", ["x"], ["a"], name="s"), helper.make_node("Relu", ["a"], ["y"], name="act"),
             helper.make_node("Tanh", ["a"], ["z"], name="side")]
    ir = IRGraph(make_model(nodes, [("x", [4])], [("y", [4]), ("z", [4])]))
    tab = table("x", "a", "y", "z")
    nk._remove_invalid_node(ir, tab)
    assert node_map(ir) == {"s": ("Sigmoid", ["x"], ["y"]), "side": ("Tanh", ["y"], ["z"])}
    assert list(tab) == ["x", "y", "z"]


@pytest.mark.parametrize("what, nodes", [
    ("chain", [helper.make_node("Sigmoid", ["x"], ["a"], name="s"), helper.make_node("Relu", ["a"], ["b"], name="r1"),
               helper.make_node("Relu", ["b"], ["c"], name="r2"), helper.make_node("Tanh", ["c"], ["y"], name="t")]),
    ("siblings", [helper.make_node("Sigmoid", ["x"], ["a"], name="s"),
                  helper.make_node("Relu", ["a"], ["b"], name="r1"), helper.make_node("Relu", ["a"], ["c"], name="r2"),
                  helper.make_node("Add", ["b", "c"], ["y"], name="t")]),
])
def test_activations_that_feed_each_other_are_bypassed_soundly(what, nodes):
    ir = IRGraph(make_model(nodes, [("x", [4])], [("y", [4])]))
    tab = table("x", "a", "b", "c", "y")
    nk._remove_invalid_node(ir, tab)
    assert set(node_map(ir)) == {"s", "t"}
    assert node_map(ir)["s"][2] == ["c"] and list(tab) == ["x", "c", "y"]
    assert_sound(ir)


def test_nothing_qualifies_nothing_changes():
    ir = act_model()
    before = ir.model.SerializeToString()
    nk._remove_invalid_node(ir)
    nk._remove_invalid_node(ir, {"c": q("c"), "y": q("y", "float16")})
    assert ir.model.SerializeToString() == before


# --------------------------------------------------------------------------- Clip to Relu

def clip_model(producer="Conv", group=None, bounds=("lo", "hi"), lo=0.0, hi=6.0):
    conv_kw = {} if group is None else {"group": group}
    w_shape = (4, 4 // (group or 1), 1, 1)
    first = {"Conv": helper.make_node("Conv", ["x", "W"], ["c"], name="p", **conv_kw),
             "Add": helper.make_node("Add", ["x", "x"], ["c"], name="p"),
             "ConvTranspose": helper.make_node("ConvTranspose", ["x", "W"], ["c"], name="p")}[producer]
    nodes = [first, helper.make_node("Clip", ["c", *bounds], ["y"], name="clip")]
    inits = [init("W", np.ones(w_shape, np.float32)), init("lo", np.asarray(lo, np.float32)),
             init("hi", np.asarray(hi, np.float32))]
    return IRGraph(make_model(nodes, [("x", [1, 4, 2, 2]), ("hx", [], onnx.TensorProto.FLOAT)],
                              [("y", [1, 4, 2, 2])], inits))


@pytest.mark.parametrize("model_kw, par, relu", [
    ({}, q("y", min=0.0, max=6.0), True),
    ({}, q("y", min=0.0, max=6.5), False),
    ({}, q("y", min=-0.01, max=6.0), False),
    ({}, q("y", "int16", min=0.5, max=2.0), True),
    ({}, q("y", "uint8"), False),
    ({}, q("y", "float16"), False),
    ({"group": 1}, q("y"), True),
    ({"group": 2}, q("y"), False),
    ({"group": 4}, q("y"), False),
    ({"producer": "Add"}, q("y"), False),
    ({"producer": "ConvTranspose"}, q("y"), False),
    ({"bounds": ("lo",)}, q("y", max=1e30), True),          # no upper bound: the type's largest value
    ({"bounds": ("lo", "")}, q("y", max=1e30), True),
    ({"bounds": ("lo", "hx")}, q("y", max=1.0), False),    # a bound computed at run time is unknown
    # A Relu passes what a lower bound above 0 would have raised to it.
    ({"lo": 1.0}, q("y", min=1.0, max=6.0), False),
    ({"lo": 0.5}, q("y", min=0.0, max=6.0), False),
    ({"lo": -1.0}, q("y", min=0.0, max=6.0), True),
    ({"bounds": ("", "hi")}, q("y"), True),
    ({"bounds": ("hx", "hi")}, q("y"), False),
    # A bound of several values is no scalar bound (onnxruntime refuses such a Clip), and
    # every channel of the output's range counts, not the first alone.
    ({"lo": [0.0, 1.0, 0.0, 0.0]}, q("y"), False),
    ({"hi": [6.0, 2.0, 6.0, 6.0]}, q("y"), False),
    ({}, dict(q("y"), min=[0.0, -1.0, 0.0, 0.0], max=[6.0] * 4), False),
    ({}, dict(q("y"), min=[0.0] * 4, max=[6.0, 7.0, 6.0, 6.0]), False),
    ({}, dict(q("y"), min=[0.0, 0.5, 0.0, 0.0], max=[6.0, 5.0, 6.0, 6.0]), True),
    ({}, None, False),
])
def test_clip_after_a_plain_conv_becomes_relu(model_kw, par, relu):
    ir = clip_model(**model_kw)
    tab = {"c": q("c")} if par is None else {"c": q("c"), "y": par}
    tab_before, consts_before = copy.deepcopy(tab), dict(ir.consts)
    nk._clip_to_relu(ir, tab)
    clip = node_map(ir)["clip"]
    if relu:
        assert clip == ("Relu", ["c"], ["y"])
    else:
        assert clip[0] == "Clip" and clip[1][0] == "c"
    # The bound constants stay, read or not, and the table is not touched.
    assert tab == tab_before and ir.consts == consts_before


@pytest.mark.parametrize("bounds, relu", [({"min": 0.0, "max": 6.0}, True), ({"min": 1.0, "max": 6.0}, False),
                                           ({"min": 0.0, "max": 3.0}, False), ({"max": 6.0}, True)])
def test_clip_of_the_older_opsets_is_judged_by_its_bound_attributes(bounds, relu):
    nodes = [helper.make_node("Conv", ["x", "W"], ["c"], name="p"),
             helper.make_node("Clip", ["c"], ["y"], name="clip", **bounds)]
    ir = IRGraph(make_model(nodes, [("x", [1, 4, 2, 2])], [("y", [1, 4, 2, 2])],
                            [init("W", np.ones((4, 4, 1, 1), np.float32))], opset=10))
    nk._clip_to_relu(ir, {"c": q("c"), "y": q("y", min=0.0, max=6.0)})
    assert node_map(ir)["clip"][0] == ("Relu" if relu else "Clip")
    onnx.checker.check_model(ir.model, full_check=True)  # a Relu carries no bounds


def test_clip_fed_by_a_model_input_stays():
    nodes = [helper.make_node("Clip", ["x", "lo", "hi"], ["y"], name="clip")]
    ir = IRGraph(make_model(nodes, [("x", [4])], [("y", [4])], [init("lo", np.float32(0)), init("hi", np.float32(6))]))
    nk._clip_to_relu(ir, {"y": q("y")})
    assert node_map(ir)["clip"][0] == "Clip"
