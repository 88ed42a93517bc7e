"""Helpers of the fusion pass: table clean-up, annotation names, the quantisation test of a
match, the snapshot of a match and the dynamic-operator check."""
import os
import subprocess
import sys

import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, vi
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph


def node(ir, name):
    return ir.model.graph.node[ir.nodes[name]]


def chain_graph():
    """x -Relu(r1)-> t -Add(a1, W)-> v -Relu(r2)-> y; v has no recorded shape."""
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="r1"),
             helper.make_node("Add", ["t", "W"], ["v"], name="a1"),
             helper.make_node("Relu", ["v"], ["y"], name="r2")]
    return IRGraph(make_model(nodes, [("x", [2, 3])], [("y", [2, 3])], [init("W", np.ones(3, np.float32))],
                              value_info=[vi("t", [2, 3])]))


# --------------------------------------------------------------------------- quantisation table

def test_clean_quant_tab_keeps_graph_tensors_constants_and_intermediates():
    ir = chain_graph()
    tab = {"gone": {"dtype": "int8"}, "x": {"dtype": "int8"}, "W": {"is_inter": False},
           "gone_inter": {"is_inter": True}, "gone_not_inter": {"is_inter": False},
           "gone_zero": {"is_inter": 0}, "t": {}}
    pd._clean_quant_tab(ir, tab)
    assert list(tab) == ["x", "W", "gone_inter", "t"]
    pd._clean_quant_tab(ir, tab)  # nothing left to drop
    assert list(tab) == ["x", "W", "gone_inter", "t"]


def test_clean_quant_tab_empty_or_omitted():
    ir = chain_graph()
    tab = {}
    pd._clean_quant_tab(ir, tab)
    pd._clean_quant_tab(ir)
    assert tab == {}


@pytest.mark.parametrize("name, expected", [
    ("conv_w_quant_scale", True), ("_quant_max", True), ("a_quant_ori_min", True),
    ("b_quant_zero_point", True), ("c_quant_min", True), ("d_quant_ori_max", True),
    ("a_quant_scale1", False), ("a_quant_scale_", False), ("a_quant_sca", False),
    ("quant_scale", False), ("", False),
])
def test_is_quant_annotation(name, expected):
    assert pd._is_quant_annotation(name) is expected


def test_is_quant_annotation_needs_text():
    with pytest.raises(TypeError):
        pd._is_quant_annotation(None)


# --------------------------------------------------------------------------- matched nodes

def mk(inputs, outputs):
    return helper.make_node("Relu", inputs, outputs)


@pytest.mark.parametrize("tab, nodes, expected", [
    ({}, [mk(["a"], ["b"])], False),
    (None, [mk(["a"], ["b"])], False),
    ({"a": {"dtype": "int8"}}, [], False),
    ({"b": {"dtype": "int16"}}, [mk(["a"], ["b"])], True),      # output only
    ({"a": {"dtype": "uint8"}, "b": {"dtype": "float32"}}, [mk(["a"], ["b"])], False),
    ({"m": {"dtype": "int8"}}, [mk(["a"], ["b"]), mk(["m"], ["n"]), mk(["n"], ["o"])], True),
    ({"": {"dtype": "int8"}}, [mk(["a", ""], ["b"])], True),    # empty names are looked up too
])
def test_matched_is_quant(tab, nodes, expected):
    assert pd._matched_is_quant(tab, nodes) is expected


def test_matched_is_quant_empty_table_reads_no_nodes():
    assert pd._matched_is_quant({}, [object()]) is False


def test_matched_is_quant_record_without_dtype():
    # The record after a hit in the same node is not looked at; on a later node it is.
    assert pd._matched_is_quant({"a": {"dtype": "int8"}, "b": {}}, [mk(["a"], ["b"])]) is True
    with pytest.raises(KeyError):
        pd._matched_is_quant({"a": {"dtype": "int8"}, "c": {}}, [mk(["a"], ["b"]), mk(["c"], ["d"])])


# --------------------------------------------------------------------------- fusion log record

def test_prepare_subgraph_log_layout_and_shapes():
    ir = chain_graph()
    ghost = helper.make_node("Relu", ["v"], ["ghost"], name="g")
    rec = pd.prepare_subgraph_log(ir, [node(ir, "r1"), node(ir, "a1"), ghost], "fuse_relu_add")
    assert len(rec) == 5
    assert rec[0] == "fuse_relu_add"
    assert [n.name for n in rec[1:-1]] == ["r1", "a1", "g"]
    shapes = rec[-1]
    # the shared tensor t is listed once, where r1's outputs are listed
    assert list(shapes) == ["x", "t", "W", "v", "ghost"]
    assert shapes["x"] == [2, 3] and shapes["t"] == [2, 3] and shapes["W"] == [3]
    assert shapes["ghost"] is None  # unknown shape: a None value, not a missing key


def test_prepare_subgraph_log_wide_node_lists_each_tensor_once_at_its_shape():
    # Past the first 16 names the repeats are found another way: a repeat of an early name
    # and of a late one must not shift the later tensors onto other shapes.
    names = [f"a{i}" for i in range(18)]
    ins = names[:17] + ["a3", "a17", "a17", "a0"]
    nodes = [helper.make_node("Concat", ins, ["y"], name="cat", axis=0)]
    total = sum(i + 1 for i in range(17)) + 4 + 18 + 18 + 1
    ir = IRGraph(make_model(nodes, [(n, [i + 1]) for i, n in enumerate(names)], [("y", [total])]))
    shapes = pd.prepare_subgraph_log(ir, [node(ir, "cat")], "r")[-1]
    assert list(shapes) == names + ["y"]
    assert all(shapes[n] == [i + 1] for i, n in enumerate(names)) and shapes["y"] == [total]


def test_prepare_subgraph_log_named_dims_beside_numbered_ones():
    # A shape with a named dim is kept another way than the numbered ones around it: each
    # must read back as its own tensor's, the numbered ones after it included.
    nodes = [helper.make_node("Add", ["W", "x"], ["t"], name="a"), helper.make_node("Mul", ["t", "u"], ["y"], name="m")]
    ir = IRGraph(make_model(nodes, [("x", ["N", 3]), ("u", [1, 3])], [("y", ["N", 3])],
                            [init("W", np.ones(3, np.float32))], value_info=[vi("t", [4, "M", 3])]))
    shapes = pd.prepare_subgraph_log(ir, [node(ir, "a"), node(ir, "m")], "r")[-1]
    assert shapes == {"W": [3], "x": ["N", 3], "t": [4, "M", 3], "u": [1, 3], "y": ["N", 3]}


def test_prepare_subgraph_log_copies_survive_edits_and_empty_input():
    nodes = [helper.make_node("Clip", ["x", "", "mx"], ["y"], name="c")]
    ir = IRGraph(make_model(nodes, [("x", [4])], [("y", [4])], [init("mx", np.array(6, np.float32))]))
    rec = pd.prepare_subgraph_log(ir, [node(ir, "c")], "r")
    assert len(rec) == 3 and "" in rec[-1]
    assert list(rec[-1]) == ["x", "", "mx", "y"]
    ir.set_input(node(ir, "c"), 0, "z")
    assert list(rec[1].input) == ["x", "", "mx"]
    assert list(node(ir, "c").input)[0] == "z"


def test_no_fuse_log_outside_a_pass():
    # A failed pass keeps its record on purpose, so this process may hold one left by an
    # earlier test: ask a fresh interpreter.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    code = "from vexo.api import pass_driver as pd; print(hasattr(pd, 'op_fuse_log_cache'))"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert (run.returncode, run.stdout) == (0, "False\n"), run.stderr


# --------------------------------------------------------------------------- dynamic operators

def dyn_graph(nodes, inits=(), inputs=(("x", [1, 3, 4, 4]),), outputs=(("y", None),)):
    return IRGraph(make_model(nodes, list(inputs), list(outputs), list(inits)))


MSG1 = ("The input {} of {}('{}') need to be constant! It will cause the graph to be a dynamic graph!\n"
        "                  Remove {}('{}') manually and try again!")
MSG2 = "The {}('{}') will cause the graph to be a dynamic graph! Remove it manually and try again!\n"


def check_fails(ir, name, text):
    with pytest.raises(ValueError) as e:
        pd._dynamic_check(ir, node(ir, name))
    assert str(e.value) == text


def test_reshape_shape_input():
    shp = init("shp", np.array([1, -1], np.int64))
    ir = dyn_graph([helper.make_node("Reshape", ["x", "shp"], ["y"], name="rs")], [shp])
    assert pd._dynamic_check(ir, node(ir, "rs")) is None
    ir = dyn_graph([helper.make_node("Shape", ["x"], ["s"], name="sh"),
                    helper.make_node("Reshape", ["x", "s"], ["y"], name="rs")])
    check_fails(ir, "rs", MSG1.format(1, "Reshape", "rs", "Reshape", "rs"))
    ir = dyn_graph([helper.make_node("Reshape", ["x", "s"], ["y"], name="rs")],
                   inputs=[("x", [1, 3, 4, 4]), ("s", [2])])
    check_fails(ir, "rs", MSG1.format(1, "Reshape", "rs", "Reshape", "rs"))


def test_resize_slice_pad_and_lowest_position():
    sc = init("sc", np.array([1, 1, 2, 2], np.float32))
    ir = dyn_graph([helper.make_node("Resize", ["x", "", "sc"], ["y"], name="rz")], [sc])
    assert pd._dynamic_check(ir, node(ir, "rz")) is None
    ir = dyn_graph([helper.make_node("Shape", ["x"], ["s"], name="sh"),
                    helper.make_node("Resize", ["x", "", "", "s"], ["y"], name="rz")])
    check_fails(ir, "rz", MSG1.format(3, "Resize", "rz", "Resize", "rz"))
    st, en = init("st", np.array([0], np.int64)), init("en", np.array([2], np.int64))
    ir = dyn_graph([helper.make_node("Slice", ["x", "st", "en"], ["y"], name="sl")], [st, en])
    assert pd._dynamic_check(ir, node(ir, "sl")) is None
    pads = init("pads", np.zeros(8, np.int64))
    ir = dyn_graph([helper.make_node("Pad", ["x", "pads", "v"], ["y"], name="pd")], [pads],
                   inputs=[("x", [1, 3, 4, 4]), ("v", [])])
    assert pd._dynamic_check(ir, node(ir, "pd")) is None
    ir = dyn_graph([helper.make_node("Slice", ["x", "a", "b"], ["y"], name="sl")],
                   inputs=[("x", [1, 3, 4, 4]), ("a", [1]), ("b", [1])])
    check_fails(ir, "sl", MSG1.format(1, "Slice", "sl", "Slice", "sl"))


def test_nms_boxes_from_network():
    ir = dyn_graph([helper.make_node("NonMaxSuppression", ["x", "sc"], ["y"], name="nms")],
                   inputs=[("x", [1, 4, 4]), ("sc", [1, 1, 4])])
    check_fails(ir, "nms", MSG1.format(0, "NonMaxSuppression", "nms", "NonMaxSuppression", "nms"))


@pytest.mark.parametrize("op", ["If", "Loop", "DynamicQuantizeLinear"])
def test_dynamic_by_nature(op):
    c = init("c", np.array(True))
    ir = dyn_graph([helper.make_node(op, ["c"], ["y"], name="d")], [c])
    check_fails(ir, "d", MSG2.format(op, "d"))


def test_other_operators_pass():
    ir = dyn_graph([helper.make_node("Add", ["x", "z"], ["y"], name="ad")],
                   inputs=[("x", [1, 3, 4, 4]), ("z", [1])])
    assert pd._dynamic_check(ir, node(ir, "ad")) is None
