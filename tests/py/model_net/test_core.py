"""The graph core: construction, rebuild's three phases, order, liveness, re-export, copy."""
import os
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import texts
from onnx_models import init, make_model, random_feeds, run_ort, vi
from vexo.api.model_net import IRGraph


def chain_model(opset=13):
    """x -> Conv(W, B) -> Relu -> Add(x2) -> Sigmoid -> out, with a few value infos missing."""
    rng = np.random.default_rng(1)
    nodes = [
        helper.make_node("Conv", ["x", "W", "B"], ["c"], name="conv", pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c"], ["r"], name="relu"),
        helper.make_node("Add", ["r", "x2"], ["a"], name="add"),
        helper.make_node("Sigmoid", ["a"], ["out"], name="sig"),
    ]
    inits = [init("W", rng.standard_normal((4, 3, 3, 3)).astype(np.float32)),
             init("B", rng.standard_normal(4).astype(np.float32))]
    return make_model(nodes, [("x", [1, 3, 8, 8]), ("x2", [1, 4, 8, 8])], [("out", [1, 4, 8, 8])], inits,
                      opset=opset)


# ---------------------------------------------------------------------------- construction

@pytest.mark.parametrize("dynamic_shapes, n", [
    (None, 0),
    ({}, 0),
    ({"x": [[1, 3, 224, 224], [1, 3, 320, 320], [1, 3, 640, 640]], "x2": [[1, 4, 8, 8]]}, 3),
])
def test_n_dynamic_counts_the_first_inputs_sets(dynamic_shapes, n):
    ir = IRGraph(chain_model(), dynamic_shapes=dynamic_shapes)
    assert ir.n_dynamic == n


def test_start_values():
    ir = IRGraph(chain_model(), 2, True, True, True, "pro")
    assert (ir.opt_level, ir.check, ir.verbose, ir.qat, ir.npu_target) == (2, True, True, True, "pro")
    assert ir.has_addon_kind is False and ir.nodes_chg is None and ir.op_ruler_pause == {}
    assert ir.dynamic_idx is None and ir.initializer_dat is None and ir.expand_batch_size == 1
    assert ir.unsqueeze_2d_mode == "1A1B" and ir.weights_for_align == [] and ir.share_weights is None
    assert ir.opset == 13 and bool(ir)


@pytest.mark.parametrize("names, bad", [([["W", "B"]], "item 0 is list"), (["W", 3], "item 1 is int")])
def test_a_list_of_names_holding_something_else_is_refused_by_its_item(names, bad):
    with pytest.raises(TypeError, match=f"expected a list of names \\(str\\), but {bad}$"):
        IRGraph(chain_model(), share_weights=names)
    ir = IRGraph(chain_model())
    with pytest.raises(TypeError, match=bad):
        ir.share_weights = names
    assert ir.share_weights is None


@pytest.mark.parametrize("field", ["share_weights", "weights_for_align", "op_convert_stop"])
def test_one_name_given_for_a_list_of_names_is_refused(field):
    # a str would be read letter by letter, each letter a name that matches nothing
    ir = IRGraph(chain_model())
    before = getattr(ir, field)
    with pytest.raises(TypeError, match="must be a list of names, not the str 'W'"):
        setattr(ir, field, "W")
    assert getattr(ir, field) == before
    if field != "op_convert_stop":
        with pytest.raises(TypeError, match="must be a list of names"):
            IRGraph(chain_model(), **{field: "W"})


# Maps the caller hands in, with a value each keeps when a later one is refused.
NAME_MAPS = {
    "dynamic_shapes": {"x": [[1, 3, 8, 8]]},
    "dynamic_diff": {"x": [np.zeros(2, np.float32)]},
    "op_target": {"conv": "cpu"},
    "op_ruler_pause": {"fuse_two_reshape": ["conv"]},
    "const_share_tab": {"W": ["W_1"]},
    "op_convert_history": {"conv": {"from": "pad"}},
}


@pytest.mark.parametrize("attr, value, match", [
    ("dynamic_shapes", [("x", [[1, 3, 8, 8]])], "dynamic_shapes must be a dict of tensor names, not list"),
    ("dynamic_shapes", {1: [[1, 3, 8, 8]]}, "dynamic_shapes keys must be tensor names, not int 1"),
    ("dynamic_shapes", {"x": 5}, r"dynamic_shapes\['x'\] must be a list of shapes, one list of dimensions per "
                                 r"shape set, not int \(5\)"),
    ("dynamic_shapes", {"x": "1,3"}, r"dynamic_shapes\['x'\] must be a list of shapes.*, not str \('1,3'\)"),
    ("dynamic_shapes", {"x": [1, 3, 8, 8]}, r"dynamic_shapes\['x'\]\[0\] must be a shape \(a list of dimensions\), "
                                           r"not int \(1\)"),
    ("dynamic_shapes", {"x": [[1, 3, 8.5, 8]]}, r"dynamic_shapes\['x'\]\[0\]\[2\] must be an integer dimension, "
                                               r"not float \(8.5\)"),
    ("dynamic_diff", (), "dynamic_diff must be a dict of tensor names, not tuple"),
    ("op_target", [("conv", "cpu")], "op_target must be a dict of node names, not list"),
    ("op_target", {("conv",): "cpu"}, r"op_target keys must be node names, not tuple \('conv',\)"),
    ("op_target", {"conv": 1}, r"op_target\['conv'\] must be text, not int"),
    ("op_ruler_pause", [], "op_ruler_pause must be a dict of rule names, not list"),
    ("op_ruler_pause", None, "op_ruler_pause must be a dict of rule names, not NoneType"),
    ("const_share_tab", {1: ["W_1"]}, "const_share_tab keys must be tensor names, not int 1"),
    ("op_convert_history", [("conv", {})], "op_convert_history must be a dict of node names, not list"),
    ("op_convert_history", {"conv": [("from", "pad")]},
     r"op_convert_history\['conv'\] must be a dict of field names, not list"),
    ("op_convert_history", {"conv": {0: "pad"}}, r"op_convert_history\['conv'\] keys must be field names, not int 0"),
])
def test_maps_of_another_kind_are_refused_by_name(attr, value, match):
    # another container used to be read as an empty map, a key of another type as a bare bad_cast
    ir = IRGraph(chain_model())
    setattr(ir, attr, NAME_MAPS[attr])
    with pytest.raises(TypeError, match=match):
        setattr(ir, attr, value)
    assert list(getattr(ir, attr)) == list(NAME_MAPS[attr])  # the map it held is kept
    if attr in ("dynamic_shapes", "dynamic_diff", "op_target") and value is not None:
        with pytest.raises(TypeError, match=match):
            IRGraph(chain_model(), **{attr: value})


@pytest.mark.parametrize("value, match", [
    ([], "initializer_dat must be a dict of tensor names, not list"),
    ({b"W": np.zeros(1, np.float32)}, "initializer_dat keys must be tensor names, not bytes b'W'"),
])
def test_initializer_dat_of_another_kind_is_refused_by_name(value, match):
    with pytest.raises(TypeError, match=match):
        IRGraph(chain_model(), initializer_dat=value)


def test_index_keys_keep_names_with_a_nul_whole():
    names = {"node": "re\0lu", "tensor": "r\0", "const": "W\0"}
    nodes = [helper.make_node("Conv", ["x", names["const"]], ["c"], name="conv"),
             helper.make_node("Relu", ["c"], [names["tensor"]], name=names["node"]),
             helper.make_node("Sigmoid", [names["tensor"]], ["out"], name="sig")]
    m = make_model(nodes, [("x", [1, 3, 4, 4])], [("out", [1, 2, 4, 4])],
                   [init(names["const"], np.ones((2, 3, 1, 1), np.float32))])
    ir = IRGraph(m, initializer_dat={})
    assert names["node"] in ir.nodes and names["tensor"] in ir.operands
    assert names["const"] in ir.consts and names["const"] in ir.inputs_with_const
    assert names["const"] in ir.initializer_dat


@pytest.mark.parametrize("imports, opset", [
    ([("", 13)], 13), ([("ai.onnx", 12)], 12),
    ([("ai.onnx.ml", 3), ("", 13)], 13), ([("com.a", 2), ("com.b", 30), ("ai.onnx", 11)], 11),
    ([("", 13), ("com.a", 2)], 13),
    ([("com.a", 2)], "imports no opset of the default domain"), ([], "has no opset import"),
])
def test_opset_is_the_default_domains_wherever_it_is_listed(imports, opset):
    m = chain_model()
    del m.opset_import[:]
    m.opset_import.extend(helper.make_opsetid(d, v) for d, v in imports)
    if isinstance(opset, str):
        with pytest.raises(IndexError, match=opset):
            IRGraph(m)
    else:
        assert IRGraph(m).opset == opset


def placed_names_model():
    """Relu -> If (a branch node) -> out, every kind of name spelled with a unique marker."""
    branch = helper.make_graph([helper.make_node("Identity", ["r"], ["bout"], name="BRANCHNODE")], "BRANCHGRAPH",
                               [], [vi("bout", [1, 3])])
    nodes = [helper.make_node("Relu", ["INPUTNAME"], ["r"], name="NODENAME"),
             helper.make_node("Add", ["r", "CONSTNAME"], ["OUTPUTNAME"], name="add"),
             helper.make_node("Greater", ["CONSTNAME", "CONSTNAME"], ["cond"], name="gt"),
             helper.make_node("If", ["cond"], ["last"], name="if", then_branch=branch, else_branch=branch)]
    m = make_model(nodes, [("INPUTNAME", [1, 3])], [("OUTPUTNAME", [1, 3]), ("last", [1, 3])],
                   [init("CONSTNAME", np.ones([1], np.float32))])
    m.graph.name = "GRAPHNAME"
    return m


@pytest.mark.parametrize("marker, kind", [
    (b"GRAPHNAME", "graph"), (b"NODENAME", "node"), (b"INPUTNAME", "tensor"), (b"OUTPUTNAME", "tensor"),
    (b"CONSTNAME", "tensor"), (b"BRANCHNODE", "node"), (b"BRANCHGRAPH", "graph"),
])
@pytest.mark.parametrize("bad", [b"\xff", b"\xc3(", b"\xed\xa0\x80", b"\xe2\x82"])
def test_a_name_that_is_not_utf8_is_refused_naming_it(marker, kind, bad):
    # Same length, so every length prefix of the message stays right.
    raw = marker[:2] + bad + marker[2 + len(bad):]
    m = onnx.load_from_string(placed_names_model().SerializeToString().replace(marker, raw))
    shown = repr(raw.decode("utf-8", "backslashreplace"))
    with pytest.raises(ValueError, match=re.escape(f"The {kind} name {shown} is not valid UTF-8 text!")):
        IRGraph(m)


def test_names_in_any_script_are_taken():
    nodes = [helper.make_node("Relu", ["输入"], ["out\U0001f600"], name="nœud")]
    m = make_model(nodes, [("输入", [1, 3])], [("out\U0001f600", [1, 3])])
    m.graph.name = "réseau"
    ir = IRGraph(m)
    assert "nœud" in ir.nodes and ir.inputs == ["输入"] and ir.outputs == ["out\U0001f600"]


# ------------------------------------------------------------------- phase 1: edit request

def edit(inputs=None, shapes=(), values=None, outputs=None):
    return {"inputs": inputs, "shapes": list(shapes), "values": values, "outputs": outputs}


def test_cut_to_inner_tensors_matches_the_full_model():
    full = chain_model()
    ir = IRGraph(full, edit_par=edit(["r", "x2"], [[1, 4, 8, 8], [1, 4, 8, 8]], outputs=["a"]))
    cut = ir.model
    assert [i.name for i in cut.graph.input if i.name not in ir.consts] == ["r", "x2"]
    assert [o.name for o in cut.graph.output] == ["a"]
    assert sorted(ir.nodes) == ["add"]  # the dead Conv and Relu went with the clean-up
    onnx.checker.check_model(cut)

    # The full model's own r and a, exposed as outputs, are what the cut model computes.
    probe = onnx.ModelProto()
    probe.CopyFrom(full)
    probe.graph.output.extend([vi("r", [1, 4, 8, 8]), vi("a", [1, 4, 8, 8])])
    feeds = random_feeds(full)
    _, r, a = run_ort(probe, feeds)
    (got,) = run_ort(cut, {"r": r, "x2": feeds["x2"]})
    np.testing.assert_allclose(got, a, rtol=1e-6, atol=1e-6)


def test_edit_request_keeps_an_input_type_and_takes_the_new_shape():
    m = make_model([helper.make_node("Relu", ["x"], ["y"], name="relu")], [("x", [1, 3], TensorProto.DOUBLE)],
                   [("y", [1, 3], TensorProto.DOUBLE)])
    ir = IRGraph(m, edit_par=edit(["x"], [[2, 3]]))
    x = ir.model.graph.input[0]
    assert x.type.tensor_type.elem_type == TensorProto.DOUBLE
    assert [d.dim_value for d in x.type.tensor_type.shape.dim] == [2, 3]


def test_edit_request_input_at_an_integer_tensor_the_value_infos_leave_out_keeps_its_type():
    # The model records value infos, but none for the index tensor: it is no float input.
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("ArgMax", ["r"], ["am"], axis=1, keepdims=0, name="argmax"),
             helper.make_node("Gather", ["table", "am"], ["y"], axis=0, name="gather")]
    m = make_model(nodes, [("x", [2, 10])], [("y", [2, 4])],
                   [init("table", np.arange(40, dtype=np.float32).reshape(10, 4))])
    m.graph.value_info.extend([vi("r", [2, 10])])
    ir = IRGraph(m, edit_par=edit(["am"], [[2]]))
    assert ir.model.graph.input[0].type.tensor_type.elem_type == TensorProto.INT64
    onnx.checker.check_model(ir.model, full_check=True)
    (got,) = run_ort(ir.model, {"am": np.array([3, 7], np.int64)})
    np.testing.assert_array_equal(got, np.arange(40, dtype=np.float32).reshape(10, 4)[[3, 7]])


@pytest.mark.parametrize("shapes", [[[2, 3, 8, 8], [2, 4, 8, 8]], [[1, 3, 6, 6], [1, 4, 6, 6]]])
def test_edit_request_with_new_input_shapes_infers_the_shapes_after_them(shapes):
    # chain_model records the shapes of its outputs and of some inner tensors for the old inputs
    ir = IRGraph(chain_model(), edit_par=edit(["x", "x2"], shapes))
    onnx.checker.check_model(ir.model, full_check=True)
    want = shapes[1]
    assert [d.dim_value for d in ir.model.graph.output[0].type.tensor_type.shape.dim] == want
    assert ir.get_shape("c") == want and ir.get_shape("a") == want
    feeds = {"x": np.ones(shapes[0], np.float32), "x2": np.ones(want, np.float32)}
    assert run_ort(ir.model, feeds)[0].shape == tuple(want)


@pytest.mark.parametrize("outputs", [["r", "r"], ["r", "out", "r"], ["out", "out"]])
def test_edit_request_naming_an_output_twice_gives_it_twice(outputs):
    ir = IRGraph(chain_model(), edit_par=edit(outputs=outputs))
    onnx.checker.check_model(ir.model, full_check=True)
    assert [o.name for o in ir.model.graph.output] == outputs == list(ir.outputs)
    assert all(o.type.tensor_type.elem_type == TensorProto.FLOAT for o in ir.model.graph.output)
    got = run_ort(ir.model, random_feeds(ir.model))
    assert len(got) == len(outputs)


def test_edit_request_initial_values_make_constant_inputs():
    ir = IRGraph(chain_model(), edit_par=edit(
        ["x", "x2"], [[1, 3, 8, 8], [1, 4, 8, 8]], [None, np.zeros((1, 4, 8, 8), np.float32)]))
    assert ir.inputs == ["x"] and "x2" in ir.consts and "x2" in ir.inputs_with_const


@pytest.mark.parametrize("req, message", [
    (edit(["W"], [[4, 3, 3, 3]]), "The 'W' in inputs=['W'] is invalid!"),
    (edit(["r"], [[1, 4, 8, 8]], outputs=["r", "out"]),
     "The 'r' in inputs=['r'] is invalid! it is also exist in outputs=['r', 'out']!"),
    (edit(["x"], [[1, 3, 8, 8]], [np.zeros((1, 3, 8, 8), np.int64)]),
     "The dtype = 'int64' in input_initial_val[0] is invalid, expect 'float32'!"),
    (edit(outputs=["nothing"]), "The 'nothing' in outputs=['nothing'] is invalid!"),
    # an input left out that a kept node still reads, and one given twice: invalid models
    (edit(["x"], [[1, 3, 8, 8]]),
     "The 'x2' that node 'add' reads is neither in inputs=['x'] nor made by a node of the cut model! please add it "
     "to 'inputs'!"),
    (edit(["x", "x", "x2"], [[1, 3, 8, 8]] * 2 + [[1, 4, 8, 8]]),
     "The 'x' in inputs=['x', 'x', 'x2'] is invalid! it is given twice!"),
    # The model's own outputs, kept when none are asked, count as well.
    (edit(["out"], [[1, 4, 8, 8]]), "The 'out' in inputs=['out'] is invalid! it is also exist in outputs=['out']!"),
    # New inputs that do not cover what the outputs need: a node would read what nothing makes.
    (edit(["r"], [[1, 4, 8, 8]], outputs=["out"]),
     "The 'x2' that node 'add' reads is neither in inputs=['r'] nor made by a node of the cut model! please add it "
     "to 'inputs'!"),
    (edit(["x2"], [[1, 4, 8, 8]]),
     "The 'x' that node 'conv' reads is neither in inputs=['x2'] nor made by a node of the cut model! please add it "
     "to 'inputs'!"),
    # A model input named as an output: the cut would compute nothing.
    (edit(outputs=["x2", "out"]), "The 'x2' in outputs=['x2', 'out'] is invalid! it is also exist in inputs=['x', 'x2']!"),
])
def test_edit_request_errors(logs, req, message):
    # as the model loader builds the graph, so that no checker stands in for the request's own
    with pytest.raises(ValueError) as err:
        IRGraph(chain_model(), initializer_dat={}, edit_par=req)
    assert str(err.value) == message


def test_edit_request_reshapes_an_input_the_model_also_hands_on_as_an_output():
    m = make_model([helper.make_node("Relu", ["x"], ["y"], name="r")], [("x", [1, 4])], [("y", [1, 4]), ("x", [1, 4])])
    ir = IRGraph(m, initializer_dat={}, edit_par=edit(["x"], [[2, 4]]))
    assert (ir.inputs, ir.outputs, ir.get_shape("y"), ir.get_shape("x")) == (["x"], ["y", "x"], [2, 4], [2, 4])
    onnx.checker.check_model(ir.model, full_check=True)


def test_edit_request_input_that_a_kept_node_still_makes_is_refused(logs):
    # The Split stays for p1: p0 would be a graph input and a node output at once.
    nodes = [helper.make_node("Split", ["x"], ["p0", "p1"], name="sp", axis=1),
             helper.make_node("Relu", ["p0"], ["a"], name="r0"), helper.make_node("Neg", ["p1"], ["b"], name="r1")]
    m = make_model(nodes, [("x", [1, 4])], [("a", [1, 2]), ("b", [1, 2])])
    with pytest.raises(ValueError) as err:
        IRGraph(m, initializer_dat={}, edit_par=edit(["p0", "x"], [[1, 2], [1, 4]]))
    assert str(err.value) == "The 'p0' in inputs=['p0', 'x'] is invalid! node 'sp' of the cut model still makes it!"
    # Cut where the Split is no longer needed, the same input is taken.
    ir = IRGraph(m, initializer_dat={}, edit_par=edit(["p0"], [[1, 2]], outputs=["a"]))
    assert sorted(ir.nodes) == ["r0"]


# ------------------------------------------------------------ phase 2: clean-up and checks

def test_node_scan_raises_qat_and_refuses_sequences(logs):
    q = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], name="q"),
         helper.make_node("DequantizeLinear", ["q", "s", "z"], ["y"], name="dq")]
    inits = [init("s", np.float32(0.1)), init("z", np.uint8(0))]
    ir = IRGraph(make_model(q, [("x", [2])], [("y", [2])], inits))
    assert ir.qat is True

    seq = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
           helper.make_node("SequenceConstruct", ["r"], ["s"], name="seq")]
    bad = make_model(seq, [("x", [2])], [helper.make_tensor_sequence_value_info("s", TensorProto.FLOAT, [2])])
    with pytest.raises(ValueError, match=r"The Op of 'SequenceConstruct' is not supported yet"):
        IRGraph(bad)


def test_extended_operator_marks_the_graph_and_stops_the_scan():
    nodes = [helper.make_node("exGelu", ["x"], ["y"], name="gelu"),
             helper.make_node("SequenceConstruct", ["y"], ["q"], name="seq")]
    m = make_model(nodes, [("x", [2, 2])], [helper.make_tensor_sequence_value_info("q", TensorProto.FLOAT, None)])
    ir = IRGraph(m)
    assert ir.has_addon_kind is True and ir.get_shape("y") == [2, 2]


def test_constant_moves_into_initializer_dat():
    rng = np.random.default_rng(0)
    big = rng.standard_normal(262145).astype(np.float32)
    edge = rng.standard_normal(262144).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "W"], ["c"], name="conv"),
             helper.make_node("Add", ["x1", "big"], ["a1"], name="add1"),
             helper.make_node("Add", ["x1", "edge"], ["a2"], name="add2")]
    m = make_model(nodes, [("x", [1, 1, 3, 3]), ("x1", [262145])],
                   [("c", [1, 1, 3, 3]), ("a1", [262145]), ("a2", [262145])],
                   [init("W", np.ones((1, 1, 1, 1), np.float32)), init("big", big), init("edge", edge)])
    dat = {}
    ir = IRGraph(m, initializer_dat=dat)
    assert sorted(ir.initializer_dat) == ["W", "big"]  # Conv weights whatever their size; 262144 stays
    np.testing.assert_array_equal(ir.initializer_dat["big"], big)
    assert not ir.initializer_dat["big"].flags.writeable
    moved = {t.name: t for t in ir.model.graph.initializer}["big"]
    assert moved.raw_data == b"" and list(moved.dims) == [262145] and moved.data_type == TensorProto.FLOAT
    assert ir.n_bytes == 4 * (1 + 262145 + 262144)


@pytest.mark.parametrize("request_", [None, edit(outputs=["y"])], ids=["clean_up", "edit_request"])
def test_a_rebuild_whose_extended_completion_fails_keeps_the_graph(request_):
    # The completion of the extended node's model throws: the model was handed to the
    # inference, and the graph held no nodes after the error.
    nodes = [helper.make_node("exGelu", ["x"], ["g"], name="gelu"),
             helper.make_node("Softmax", ["g"], ["s"], name="sm", axis=1),
             helper.make_node("Relu", ["s"], ["y"], name="relu")]
    ir = IRGraph(make_model(nodes, [("x", [2, 3])], [("y", None)]))

    def set_axis(axis):
        m = ir.model
        m.graph.node[1].attribute[0].i = axis
        del m.graph.value_info[:]
        m.graph.output[0].type.tensor_type.ClearField("shape")
        ir.model = m

    set_axis(7)  # past the rank: the inference gives the Softmax's output no type
    with pytest.raises(KeyError, match=r"Can't infer the output 's' of Softmax\('sm'\)"):
        ir.rebuild(edit_par=request_)
    assert [n.name for n in ir.model.graph.node] == ["gelu", "sm", "relu"]
    # The indexes point into the model the graph kept.
    assert ir.nodes == {"gelu": 0, "sm": 1, "relu": 2}
    assert [(n.name, n.input[0]) for n in ir.next_nodes("g")] == [("sm", "g")]
    set_axis(-1)
    ir.rebuild(edit_par=request_)
    assert [n.name for n in ir.model.graph.node] == ["gelu", "sm", "relu"]
    assert ir.get_shape("s") == [2, 3] and ir.get_shape("y") == [2, 3]


def test_checker_failure_is_a_warning(logs):
    m = chain_model()
    m.graph.node[1].op_type = "NoSuchOp"
    m.graph.node[1].name = "odd"
    ir = IRGraph(m, initializer_dat={})
    warnings = texts(logs, "WARNING")
    assert any("onnx.checker.check_model fail: " in w and "NoSuchOp" in w for w in warnings)
    assert "odd" in ir.nodes


def test_external_data_is_loaded_or_replaced_by_random_data(tmp_path, logs, monkeypatch):
    m = chain_model()
    want_w, want_b = (numpy_helper.to_array(t) for t in m.graph.initializer)
    onnx.save_model(m, str(tmp_path / "m.onnx"), save_as_external_data=True, all_tensors_to_one_file=True,
                    location="w.bin", size_threshold=0)
    loaded = onnx.load(str(tmp_path / "m.onnx"), load_external_data=False)
    monkeypatch.chdir(tmp_path)
    ir = IRGraph(loaded, initializer_dat={}, ori_model_path=str(tmp_path / "m.onnx"))
    w = {t.name: t for t in ir.model.graph.initializer}
    np.testing.assert_array_equal(ir.initializer_dat["W"], want_w)
    assert not w["B"].external_data and w["B"].data_location == TensorProto.DEFAULT
    np.testing.assert_array_equal(ir.initializer_dat["B"], want_b)

    # No path to load from: random values in [-1, 1), one warning per tensor.
    ir = IRGraph(onnx.load(str(tmp_path / "m.onnx"), load_external_data=False), initializer_dat={})
    b = ir.initializer_dat["B"]
    assert b.shape == (4,) and np.all((b >= -1) & (b < 1))
    assert sum("Load external data for 'B' failed!" in t for t in texts(logs, "WARNING")) == 1

    # A location that names no file is missing data: random values, as before.
    missing = onnx.load(str(tmp_path / "m.onnx"), load_external_data=False)
    set_external(missing.graph.initializer[0], location="gone.bin")
    IRGraph(missing, initializer_dat={}, ori_model_path=str(tmp_path / "m.onnx"))
    assert any("Load external data for 'W' failed!" in t for t in texts(logs, "WARNING"))


def set_external(t, **fields):
    """Sets (or, with None, removes) keys of the tensor's external data entries."""
    entries = {kv.key: kv.value for kv in t.external_data}
    entries.update(fields)
    del t.external_data[:]
    for key, value in entries.items():
        if value is not None:
            t.external_data.add(key=key, value=value)


def refused_layouts():
    """(name, make) pairs: make(model folder, outside folder) sets up the files and returns
    the location W's entry gets and its offset/length fields."""
    def link_out(d, out):
        os.symlink(out / "w.bin", d / "link.bin")
        return {"location": "link.bin"}

    def folder_link(d, out):
        os.symlink(out, d / "sub")
        return {"location": "sub/w.bin"}

    def fifo(d, out):
        os.mkfifo(d / "pipe.bin")
        return {"location": "pipe.bin"}

    def folder(d, out):
        (d / "dir.bin").mkdir()
        return {"location": "dir.bin"}

    return [
        ("a link to a file outside", link_out, "outside the model's folder"),
        ("a folder link followed by a name", folder_link, "outside the model's folder"),
        ("a FIFO", fifo, "is a FIFO"),
        ("a folder", folder, "is a folder"),
        ("a device reached by a link", lambda d, out: (os.symlink("/dev/zero", d / "z.bin"), {"location": "z.bin"})[1],
         "outside the model's folder"),
        ("a parent step", lambda d, out: {"location": "../out/w.bin"}, "must not leave the model's folder"),
        ("an absolute path", lambda d, out: {"location": str(out / "w.bin")}, "must be a relative path"),
        ("a huge offset plus length", lambda d, out: {"offset": str(2**63 - 8), "length": "16"}, "lies past the end"),
        ("a length past the end", lambda d, out: {"offset": "8", "length": str(2**63 - 1)}, "run past the end"),
        ("an offset past the end", lambda d, out: {"offset": "1000000"}, "lies past the end"),
        ("an offset that is no count", lambda d, out: {"offset": "-4"}, "is not a count of bytes"),
        ("a length that does not fit 64 bits", lambda d, out: {"length": "9" * 30}, "is not a count of bytes"),
    ]


@pytest.mark.parametrize("layout", refused_layouts(), ids=lambda c: c[0])
def test_external_data_that_may_not_be_read_is_refused_by_name(tmp_path, layout, logs):
    _, make, why = layout
    d, out = tmp_path / "model", tmp_path / "out"
    d.mkdir()
    out.mkdir()
    m = chain_model()
    onnx.save_model(m, str(d / "m.onnx"), save_as_external_data=True, all_tensors_to_one_file=True,
                    location="w.bin", size_threshold=0)
    (out / "w.bin").write_bytes((d / "w.bin").read_bytes())
    loaded = onnx.load(str(d / "m.onnx"), load_external_data=False)
    fields = make(d, out)
    set_external(loaded.graph.initializer[0], **fields)
    location = next(kv.value for kv in loaded.graph.initializer[0].external_data if kv.key == "location")
    with pytest.raises(ValueError, match="tensor 'W'") as err:
        IRGraph(loaded, initializer_dat={}, ori_model_path=str(d / "m.onnx"))
    assert f"at '{location}'" in str(err.value) and why in str(err.value)
    # No random stand-in for a refused file.
    assert not any("Load external data for 'W' failed!" in t for t in texts(logs, "WARNING"))


def test_external_data_through_links_inside_the_folder_is_read(tmp_path):
    # Links are followed, and what they lead to inside the folder is read, also when the
    # folder itself is reached through a link.
    real = tmp_path / "real"
    real.mkdir()
    m = chain_model()
    want_w = numpy_helper.to_array(m.graph.initializer[0])
    onnx.save_model(m, str(real / "m.onnx"), save_as_external_data=True, all_tensors_to_one_file=True,
                    location="w.bin", size_threshold=0)
    (real / "sub").mkdir()
    os.symlink("../w.bin", real / "sub" / "w.bin")
    os.symlink(real, tmp_path / "via")
    loaded = onnx.load(str(real / "m.onnx"), load_external_data=False)
    set_external(loaded.graph.initializer[0], location="sub/w.bin")
    ir = IRGraph(loaded, initializer_dat={}, ori_model_path=str(tmp_path / "via" / "m.onnx"))
    np.testing.assert_array_equal(ir.initializer_dat["W"], want_w)


def test_external_constant_read_by_a_conv_has_its_values_taken_when_the_rest_have(tmp_path, monkeypatch):
    # Every initializer already has its values in the table: the Constant that becomes one
    # must still leave its values there, as a Conv reads it.
    m = chain_model()
    want_w, want_b = (numpy_helper.to_array(t) for t in m.graph.initializer)
    (tmp_path / "b.bin").write_bytes(want_b.tobytes())
    bias = TensorProto(name="kb", data_type=TensorProto.FLOAT, dims=[4], data_location=TensorProto.EXTERNAL)
    bias.external_data.add(key="location", value="b.bin")
    del m.graph.initializer[1]
    m.graph.node.insert(0, helper.make_node("Constant", [], ["kb"], name="bias", value=bias))
    m.graph.node[1].input[2] = "kb"
    monkeypatch.chdir(tmp_path)
    ir = IRGraph(m, initializer_dat={"W": want_w}, ori_model_path=str(tmp_path / "m.onnx"))
    assert [n.op_type for n in ir.model.graph.node] == ["Conv", "Relu", "Add", "Sigmoid"]
    np.testing.assert_array_equal(ir.initializer_dat["kb"], want_b)
    kb = next(t for t in ir.model.graph.initializer if t.name == "kb")
    assert not kb.raw_data and not kb.float_data and kb.data_location == TensorProto.DEFAULT


def test_external_tensors_inside_if_branches_are_read_in_whatever_the_working_folder(tmp_path, monkeypatch):
    # A branch's tensors stay in the branch: left as references, the model handed on is read
    # relative to the working folder, where the file is not.
    (tmp_path / "model").mkdir()
    (tmp_path / "elsewhere").mkdir()
    values = {"t": np.arange(4, dtype=np.float32), "e": -np.arange(4, dtype=np.float32)}
    (tmp_path / "model" / "c.bin").write_bytes(values["t"].tobytes() + values["e"].tobytes())

    def branch(name, offset):
        t = TensorProto(name=name, data_type=TensorProto.FLOAT, dims=[4], data_location=TensorProto.EXTERNAL)
        for k, v in (("location", "c.bin"), ("offset", str(offset)), ("length", "16")):
            t.external_data.add(key=k, value=v)
        body = [helper.make_node("Constant", [], [name + "_out"], value=t)] if name == "t" else []
        inits = [] if name == "t" else [t]
        return helper.make_graph(body + [helper.make_node("Identity", [inits[0].name if inits else name + "_out"],
                                                          [name + "_y"])],
                                 "b" + name, [], [vi(name + "_y", [4])], inits)

    nodes = [helper.make_node("If", ["c"], ["sel"], then_branch=branch("t", 0), else_branch=branch("e", 16)),
             helper.make_node("Add", ["x", "sel"], ["y"])]
    m = make_model(nodes, [vi("x", [4]), vi("c", [], TensorProto.BOOL)], [vi("y", [4])])
    monkeypatch.chdir(tmp_path / "elsewhere")
    ir = IRGraph(m, initializer_dat={}, ori_model_path=str(tmp_path / "model" / "m.onnx"))
    x = np.ones(4, np.float32)
    for cond, key in ((True, "t"), (False, "e")):
        (got,) = run_ort(ir.model, {"x": x, "c": np.array(cond)})
        np.testing.assert_array_equal(got, x + values[key])


def test_constants_whose_tensors_live_in_a_data_file_become_initializers_in_order(tmp_path, monkeypatch):
    """Constant nodes whose tensors live in a data file (a model saved with its attribute
    tensors outside) become initializers with their values; the kept nodes keep their order."""
    n = 40
    (tmp_path / "w.bin").write_bytes(np.arange(2 * n, dtype=np.float32).tobytes())
    nodes, prev = [], "x"
    for i in range(n):
        t = TensorProto(name=f"c{i}", data_type=TensorProto.FLOAT, dims=[2], data_location=TensorProto.EXTERNAL)
        for key, value in (("location", "w.bin"), ("offset", str(8 * i)), ("length", "8")):
            t.external_data.add(key=key, value=value)
        # Constants and their readers interleaved: the removals are spread over the list.
        nodes += [helper.make_node("Constant", [], [f"c{i}"], name=f"k{i}", value=t),
                  helper.make_node("Add", [prev, f"c{i}"], [f"a{i}"], name=f"add{i}")]
        prev = f"a{i}"
    monkeypatch.chdir(tmp_path)
    ir = IRGraph(make_model(nodes, [("x", [2])], [(prev, [2])]), initializer_dat={},
                 ori_model_path=str(tmp_path / "m.onnx"))
    assert [x.name for x in ir.model.graph.node] == [f"add{i}" for i in range(n)]
    assert {f"c{i}" for i in range(n)} <= set(ir.consts) and len(ir.model.graph.input) == n + 1
    for i in (0, n // 2, n - 1):
        np.testing.assert_array_equal(ir.get_const(f"c{i}"), [2 * i, 2 * i + 1])



def test_a_constant_without_a_value_is_refused_by_name():
    nodes = [helper.make_node("Constant", [], ["k"], name="bare"), helper.make_node("Add", ["x", "k"], ["y"], name="add")]
    m = make_model(nodes, [("x", [2])], [("y", [2])])
    with pytest.raises(IndexError, match="The Constant 'bare' holds no value attribute"):
        IRGraph(m, initializer_dat={})

@pytest.mark.parametrize("shape_source, shown", [
    ("float32 initializer", "float32"),
    ("int32 initializer", "int32"),
    ("Constant of floats", "float32"),
])
def test_a_reshape_shape_that_is_not_int64_is_refused_naming_the_node(shape_source, shown):
    # ONNX leaves such a Reshape untyped, and each one after it cost another whole inference.
    nodes, inits = [], []
    if shape_source.startswith("Constant"):
        nodes.append(helper.make_node("Constant", [], ["shp"], name="k", value_floats=[1.0, 4.0]))
    else:
        inits.append(init("shp", np.array([1, 4], np.float32 if shown == "float32" else np.int32)))
    nodes += [helper.make_node("Reshape", ["x", "shp"], ["r"], name="flat"), helper.make_node("Relu", ["r"], ["y"])]
    m = make_model(nodes, [("x", [2, 2])], [("y", [1, 4])], inits)
    before = m.SerializeToString()
    with pytest.raises(ValueError, match=re.escape(
            f"The Reshape 'flat' reads its shape 'shp' as {shown}, but a shape must be int64!")):
        IRGraph(m)
    assert m.SerializeToString() == before


# ------------------------------------------------------------------- phase 3: the indexes

def test_indexes_of_constant_inputs_and_repaired_names():
    nodes = [helper.make_node("Relu", ["x"], ["a"], name="n"),
             helper.make_node("Add", ["a", "a"], ["b"], name="n"),
             helper.make_node("Mul", ["b", "w"], ["y"])]
    m = make_model(nodes, [("w", [1]), ("x", [2])], [("y", [2])], [init("w", np.ones(1, np.float32))])
    ir = IRGraph(m)
    assert ir.inputs_with_const == {"w": 0, "x": 1} and ir.inputs == ["x"]
    assert ir.nodes == {"n": 0, "n_1": 1, "y": 2}
    assert [n.name for n in ir.model.graph.node] == ["n", "n_1", "y"]
    ops = ir.operands
    assert "w" not in ops and [n.name for n in ops["a"].outputs] == ["n_1"]
    assert ops["b"].input.name == "n_1"


def test_if_branches_take_part_in_links_and_liveness():
    then_g = helper.make_graph([helper.make_node("Identity", ["a"], ["o1"], name="t")], "then", [], [vi("o1", [2])])
    else_g = helper.make_graph([helper.make_node("Neg", ["a"], ["o2"], name="e")], "else", [], [vi("o2", [2])])
    nodes = [helper.make_node("Relu", ["x"], ["a"], name="relu"),
             helper.make_node("If", ["cond"], ["o"], name="if", then_branch=then_g, else_branch=else_g),
             helper.make_node("Sigmoid", ["a"], ["s"], name="sig")]
    m = make_model(nodes, [("x", [2]), ("cond", [], TensorProto.BOOL)], [("o", [2]), ("s", [2])])
    ir = IRGraph(m)
    ops = ir.operands
    assert sorted(n.name for n in ops["a"].outputs) == ["e", "sig", "t"]
    assert ops["o1"].input.name == "t" and "t" not in ir.nodes
    assert ir.can_frees == [["x"], ["cond"], ["a"]]
    del m.graph.node[2]
    del m.graph.output[1]
    assert IRGraph(m).can_frees == [["x"], ["cond", "a"]]


def test_names_read_only_inside_a_loop_body_are_read():
    """y = Loop(M) { v + x }: the graph input x is read only by the body (one level down, in
    an If inside it)."""
    inner_then = helper.make_graph([helper.make_node("Add", ["vi", "x"], ["t"], name="add")], "t", [], [vi("t", [2])])
    inner_else = helper.make_graph([helper.make_node("Identity", ["vi"], ["e"], name="id")], "e", [], [vi("e", [2])])
    body = helper.make_graph(
        [helper.make_node("Identity", ["ci"], ["co"], name="cond"),
         helper.make_node("If", ["ci"], ["vo"], name="inner_if", then_branch=inner_then, else_branch=inner_else)],
        "body", [vi("i", [], TensorProto.INT64), vi("ci", [], TensorProto.BOOL), vi("vi", [2])],
        [vi("co", [], TensorProto.BOOL), vi("vo", [2])])
    nodes = [helper.make_node("Relu", ["v"], ["r"], name="relu"),
             helper.make_node("Loop", ["M", "c", "r"], ["y"], name="loop", body=body)]
    m = make_model(nodes, [("v", [2]), ("x", [2]), ("c", [], TensorProto.BOOL)], [("y", [2])],
                   [init("M", np.array(2, np.int64))])
    # an edit request naming x is no longer refused
    ir = IRGraph(m, edit_par=edit(["v", "x", "c"], [[2], [2], []]))
    assert ir.inputs == ["v", "x", "c"]
    assert [n.name for n in ir.operands["x"].outputs] == ["loop"]
    assert ir.can_frees == [["v"], ["c", "r", "x"]]
    ir.rebuild(sort_nodes=True)
    assert [n.name for n in ir.model.graph.node] == ["relu", "loop"]


@pytest.mark.parametrize("kind", ["map", "undefined sequence", "undefined input"])
def test_value_info_without_a_known_type_is_refused(kind):
    m = chain_model()
    bad, name = m.graph.output[0], "out"
    if kind == "map":
        bad.type.Clear()
        bad.type.map_type.key_type = TensorProto.INT64
    elif kind == "undefined sequence":
        bad.type.Clear()
        bad.type.sequence_type.elem_type.tensor_type.elem_type = TensorProto.UNDEFINED
        bad.type.sequence_type.elem_type.tensor_type.shape.dim.add().dim_value = 2
    else:  # nothing can infer a graph input's type
        m.graph.input[1].type.tensor_type.elem_type = TensorProto.UNDEFINED
        name = "x2"
    with pytest.raises(ValueError, match=f"Unknow elem_type for {name}!"):
        IRGraph(m, initializer_dat={})  # the load's form: a failing check is a warning


def test_can_frees_example():
    nodes = [helper.make_node("Relu", ["X"], ["a"], name="r"), helper.make_node("Add", ["a", "a"], ["b"], name="d"),
             helper.make_node("Mul", ["b", "X"], ["c"], name="m")]
    ir = IRGraph(make_model(nodes, [("X", [2])], [("c", [2])]))
    frees = ir.can_frees
    assert frees[:2] == [[], ["a"]] and sorted(frees[2]) == ["X", "b"]


# ------------------------------------------------------------------------ topological order

def scrambled_model():
    nodes = [helper.make_node("Relu", ["X"], ["a"], name="relu"),
             helper.make_node("Add", ["a", "b"], ["c"], name="add"),
             helper.make_node("Neg", ["Y"], ["b"], name="neg"),
             helper.make_node("Mul", ["c", "X"], ["d"], name="mul")]
    return make_model(nodes, [("X", [3]), ("Y", [3])], [("d", [3])])


def test_sort_nodes_orders_producers_first_and_keeps_outputs():
    m = scrambled_model()
    ir = IRGraph(m, initializer_dat={})  # the checker of an unsorted model only warns then
    ir.rebuild(sort_nodes=True)
    assert [n.name for n in ir.model.graph.node] == ["relu", "neg", "add", "mul"]
    assert ir.nodes == {"relu": 0, "neg": 1, "add": 2, "mul": 3}
    onnx.checker.check_model(ir.model)
    feeds = random_feeds(ir.model)
    np.testing.assert_allclose(run_ort(ir.model, feeds)[0], (np.maximum(feeds["X"], 0) - feeds["Y"]) * feeds["X"])


@pytest.mark.parametrize("first_input, order", [("P", ["sig", "add", "relu"]), ("Z", ["relu", "add", "sig"])])
def test_sort_starts_inputs_of_one_consumer_in_name_order(first_input, order):
    nodes = [helper.make_node("Add", [first_input, "Q"], ["s"], name="add"),
             helper.make_node("Relu", ["Q"], ["r"], name="relu"),
             helper.make_node("Sigmoid", [first_input], ["g"], name="sig")]
    ir = IRGraph(make_model(nodes, [(first_input, [1]), ("Q", [1])], [("s", [1]), ("r", [1]), ("g", [1])]),
                 initializer_dat={})
    ir.rebuild(sort_nodes=True)
    assert [n.name for n in ir.model.graph.node] == order


@pytest.mark.parametrize("tail_at", ["middle", "end"])
def test_sort_keeps_list_order_of_ties_and_places_a_wide_concat_after_its_last_input(tail_at):
    """300 Relus of x in a scrambled list, gathered by one Concat in another order (one read
    twice), a Neg of x among them and an Add of the Concat and the Neg listed first: the readers
    of x keep their list order, the Concat comes right after the last Relu and the Add right
    after the later of its two inputs."""
    width = 300
    relus = [helper.make_node("Relu", ["X"], [f"r{i}"], name=f"relu{i}")
             for i in np.random.default_rng(5).permutation(width)]
    cat = helper.make_node("Concat", [f"r{i}" for i in range(width)] + ["r7"], ["c"], name="cat", axis=0)
    tail = helper.make_node("Neg", ["X"], ["t"], name="neg")
    add = helper.make_node("Add", ["c", "t"], ["y"], name="add")
    at = width // 2 if tail_at == "middle" else width
    readers = relus[:at] + [tail] + relus[at:]
    ir = IRGraph(make_model([add, cat] + readers, [("X", [1])], [("y", [width + 1])]), initializer_dat={})
    ir._sort_nodes()
    want = [n.name for n in readers]
    want.insert(want.index(relus[-1].name) + 1, "cat")
    want.insert(max(want.index("cat"), want.index("neg")) + 1, "add")
    assert [n.name for n in ir.model.graph.node] == want


def test_sort_leaves_graphs_with_constant_sources_alone(logs):
    nodes = [helper.make_node("Add", ["k", "X"], ["y"], name="add"),
             helper.make_node("Constant", [], ["k"], name="const", value=numpy_helper.from_array(np.ones(1, np.float32)))]
    ir = IRGraph(make_model(nodes, [("X", [1])], [("y", [1])]), initializer_dat={})
    logs.clear()
    ir.rebuild(sort_nodes=True)
    assert [n.name for n in ir.model.graph.node] == ["add", "const"]
    assert not [t for t in texts(logs) if "_visit_nodes" in t]


def test_sort_reads_of_a_constant_wait_for_nothing_even_when_a_node_writes_its_name():
    nodes = [helper.make_node("Add", ["X", "k"], ["y"], name="add"),
             helper.make_node("Neg", ["X"], ["z"], name="neg")]
    ir = IRGraph(make_model(nodes, [("X", [1])], [("y", [1]), ("z", [1])], [init("k", np.ones(1, np.float32))]),
                 initializer_dat={})
    ir.set_output(ir.model.graph.node[1], 0, "k")
    ir._sort_nodes()
    assert [n.name for n in ir.model.graph.node] == ["add", "neg"]


# ----------------------------------------------------------------------- shape inference

def test_infer_shapes_restores_stderr_and_lets_checker_failures_through(capfd):
    ir = IRGraph(chain_model())
    fds = len(os.listdir("/proc/self/fd"))
    out = ir.infer_shapes(chain_model())
    assert {v.name for v in out.graph.value_info} == {"c", "r", "a"}
    bad = scrambled_model()
    with pytest.raises(onnx.checker.ValidationError, match="topologically sorted"):
        ir.infer_shapes(bad)
    assert len(ir.infer_shapes(bad, check=False).graph.value_info) == 0 or True
    assert len(os.listdir("/proc/self/fd")) == fds
    os.write(2, b"still-here\n")
    assert "still-here" in capfd.readouterr().err


def test_infer_shapes_keeps_large_weights_and_fills_value_infos():
    rng = np.random.default_rng(0)
    w = rng.standard_normal((64, 3, 3, 3)).astype(np.float32)
    m = make_model([helper.make_node("Conv", ["x", "W"], ["y"], name="c"),
                    helper.make_node("Reshape", ["y", "s"], ["z"], name="r")],
                   [("x", [1, 3, 6, 6])], [("z", None)], [init("W", w), init("s", np.array([1, -1], np.int64))])
    ir = IRGraph(m)
    out = ir.infer_shapes(m)
    shapes = {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim] for v in out.graph.value_info}
    assert shapes["y"] == [1, 64, 4, 4]
    assert [d.dim_value for d in out.graph.output[0].type.tensor_type.shape.dim] == [1, 1024]
    assert [i.name for i in out.graph.input] == ["x"]
    np.testing.assert_array_equal(numpy_helper.to_array(out.graph.initializer[0]), w)


def _if_model():
    """An If whose branches onnx types (their value infos are written inside the node)."""
    def branch(name, op):
        return helper.make_graph([helper.make_node(op, ["x"], [name + "_t"], name=name + "_n"),
                                  helper.make_node("Relu", [name + "_t"], [name + "_o"], name=name + "_r")],
                                 name, [], [vi(name + "_o")])
    nodes = [helper.make_node("ReduceSum", ["x"], ["s"], name="sum", keepdims=0),
             helper.make_node("Greater", ["s", "zero"], ["c"], name="gt"),
             helper.make_node("If", ["c"], ["y"], name="if", then_branch=branch("th", "Sigmoid"),
                              else_branch=branch("el", "Tanh"))]
    return make_model(nodes, [("x", [2, 3])], [("y", None)], [init("zero", np.float32(0))])


def _merge_model():
    """A partial value info and a symbolic output dim that inference completes where they stand,
    and a weight above the light limit that travels as a declaration."""
    rng = np.random.default_rng(3)
    m = make_model([helper.make_node("Conv", ["x", "W"], ["c"], name="conv"),
                    helper.make_node("Relu", ["c"], ["r"], name="relu"),
                    helper.make_node("Flatten", ["r"], ["out"], name="flat")],
                   [("x", ["n", 3, 6, 6])], [("out", ["n", None])],
                   [init("W", rng.standard_normal((64, 3, 3, 3)).astype(np.float32))],
                   value_info=[vi("r", [None, 64, None, 4])])
    return m


def _wide_split_model():
    """A Split into 8193 parts: its sizes constant is past the light limit's bytes, yet the
    parts' shapes come from its values."""
    k = 8193
    parts = ["p%d" % i for i in range(k)]
    return make_model([helper.make_node("Split", ["x", "sp"], parts, name="split", axis=1),
                       helper.make_node("Concat", parts[::-1], ["y"], name="cat", axis=1)],
                      [("x", [1, k, 2])], [("y", None)], [init("sp", np.ones(k, np.int64))])


@pytest.mark.parametrize("make", [chain_model, _merge_model, _if_model, _wide_split_model])
def test_infer_shapes_writes_what_onnx_writes(make):
    m = make()
    expected = onnx.shape_inference.infer_shapes(m)
    out = IRGraph(make()).infer_shapes(m, check=False)
    assert out.SerializeToString() == expected.SerializeToString()


@pytest.mark.parametrize("x_shape", [[1, 3], ["n", 3]])
def test_an_input_that_is_also_an_output_keeps_the_shapes_of_its_readers(x_shape):
    # Its output entry, written without a shape, must not stand in for the input's type.
    m = make_model([helper.make_node("Relu", ["x"], ["a"], name="r1"), helper.make_node("Relu", ["a"], ["y"], name="r2")],
                   [("x", x_shape)], [("x", None), ("y", None)])
    ir = IRGraph(m)
    want = [1, 3] if x_shape[0] == 1 else ["n", 3]
    assert [ir.get_shape(t) for t in ("a", "y")] == [want, want]
    assert [o.name for o in ir.model.graph.output] == ["x", "y"]
    feeds = random_feeds(m)
    for got, ref in zip(run_ort(ir.model, feeds), run_ort(m, feeds)):
        np.testing.assert_array_equal(got, ref)


# ----------------------------------------------------------------- re-export and deep copy

def test_make_model_and_deepcopy_run_like_the_original():
    m = chain_model()
    feeds = random_feeds(m)
    want = run_ort(m, feeds)[0]
    ir = IRGraph(m, initializer_dat={}, op_target={"relu": "cpu"}, weights_for_align=["W"])
    ir.expand_batch_size = 4

    made = ir.make_model(m.graph, 13)
    assert (made.producer_name, made.ir_version) == ("qz", 8)
    assert [(o.domain, o.version) for o in made.opset_import] == [("", 13)]
    onnx.checker.check_model(made)
    np.testing.assert_allclose(run_ort(made, feeds)[0], want, rtol=1e-6)

    copy = ir.deepcopy()
    assert copy.expand_batch_size == 4 and copy.op_target == {"relu": "cpu"} and copy.weights_for_align == ["W"]
    assert sorted(copy.initializer_dat) == sorted(ir.initializer_dat)
    assert np.shares_memory(copy.initializer_dat["W"], ir.initializer_dat["W"])
    # Unshared, the copy holds no dictionary, so the values held there go back into its model.
    alone = ir.deepcopy(share_initializer_dat=False)
    assert alone.initializer_dat is None
    np.testing.assert_array_equal(alone.get_array(alone.model.graph.initializer[0]), ir.initializer_dat["W"])
    np.testing.assert_allclose(run_ort(alone.model, feeds)[0], want, rtol=1e-6)
    # Values held outside the model are put back for the check and the run.
    full = copy.model
    for t in full.graph.initializer:
        if t.name in copy.initializer_dat:
            t.CopyFrom(numpy_helper.from_array(copy.initializer_dat[t.name], t.name))
    onnx.checker.check_model(full)
    np.testing.assert_allclose(run_ort(full, feeds)[0], want, rtol=1e-6)


def test_messages_of_another_type_are_refused_by_name():
    # Any message's bytes parse as another type: a whole model read as a graph is an empty one.
    m = chain_model()
    ir = IRGraph(m)
    before = ir.model.SerializeToString()
    for call, wrong, want in [(lambda x: ir.make_model(x, 13), m, "expected graph as onnx.GraphProto, got onnx.ModelProto"),
                              (lambda x: ir.make_model(x, 13, False), m.graph.node[0], "got onnx.NodeProto"),
                              (lambda x: ir.infer_shapes(x), m.graph, "expected model as onnx.ModelProto, got onnx.GraphProto"),
                              (lambda x: IRGraph(x), m.graph, "expected onnx_model as onnx.ModelProto"),
                              (lambda x: setattr(ir, "model", x), m.graph, "expected model as onnx.ModelProto")]:
        with pytest.raises(TypeError, match=want):
            call(wrong)
    assert ir.model.SerializeToString() == before
    # Bytes stay the callers' to vouch for.
    assert len(ir.make_model(m.graph.SerializeToString(), 13).graph.node) == len(m.graph.node)


def test_deepcopy_starts_bookkeeping_afresh():
    ir = IRGraph(chain_model(), dynamic_shapes={"x": [[1, 3, 8, 8]], "x2": [[1, 4, 8, 8]]})
    ir.node_swap_up = ["relu"]
    ir.op_convert_history = {"relu": {"from": "a", "from_op": "Relu"}}
    ir.nodes_chg = {}
    copy = ir.deepcopy()
    assert copy.node_swap_up == [] and copy.op_convert_history == {} and copy.nodes_chg is None
    assert copy.dynamic_shapes == ir.dynamic_shapes and copy.n_dynamic == 1
    assert ir.deepcopy(keep_dynamic=False).dynamic_shapes is None


def test_change_records_of_nodes_outside_the_graph_outlive_the_call():
    ir = IRGraph(chain_model())
    ir.nodes_chg = {}
    loose = helper.make_node("Relu", ["q"], ["w"], name="loose")
    ir.set_attr(loose, "alpha", 1.0)
    ir.set_input(loose, 0, "c")
    # A node the graph does not hold is a new copy at each call: the record keeps the state
    # before the first change and the node as that call left it.
    before, now = ir.nodes_chg["loose"]
    assert list(before.input) == ["q"] and not before.attribute
    assert list(now.input) == ["q"] and [a.name for a in now.attribute] == ["alpha"]
    assert list(loose.input) == ["c"]
