"""The stream conversion: which Conv nodes can stream along W, and the driver that re-types
the nodes the `chunk_kind` option names."""
import copy
import re

import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api.chunk_kind import Chunk_kind_optimizer as CK
from vexo.api.model_net import IRGraph
from vexo.base.addon_kind import exStripFilter

REFUSAL_TAIL = "\nnot match requirement: ① (kernel_w - 1)*dilations_w == pads_w_before  ② pads_w_after == 0"


def conv_graph(in_shape=(1, 2, 6, 5), kernel=(3, 3), **attrs):
    w = np.ones((4, in_shape[1], *kernel), np.float32)
    node = helper.make_node("Conv", ["x", "w"], ["y"], name="conv", **attrs)
    return node, IRGraph(make_model([node], [("x", list(in_shape))], [("y", None)], [init("w", w)]))


@pytest.mark.parametrize("attrs, kernel, in_shape, ok", [
    ({"pads": [1, 2, 1, 0]}, (3, 3), (1, 2, 6, 5), True),
    ({"pads": [1, 1, 1, 1]}, (3, 3), (1, 2, 6, 5), False),
    ({"pads": [0, 4, 0, 0], "dilations": [1, 2]}, (3, 3), (1, 2, 6, 9), True),
    ({"pads": [0, 2, 0, 0], "dilations": [1, 2]}, (3, 3), (1, 2, 6, 9), False),
    ({"pads": [3, 0, 5, 0]}, (3, 1), (1, 2, 6, 5), True),           # H is free; kernel W 1 needs no W pads
    ({}, (3, 1), (1, 2, 6, 5), True),                                # no pads attribute: kernel W 1 only
    ({}, (3, 3), (1, 2, 6, 5), False),
    ({"pads": [1, 2, 1, 0], "strides": [1, 2]}, (3, 3), (1, 2, 6, 5), True),  # the W stride is not examined
])
def test_conv_streams_along_w_only_with_causal_w_pads(attrs, kernel, in_shape, ok, logs):
    node, ir = conv_graph(in_shape, kernel, **attrs)
    assert exStripFilter.is_convertable(ir, node) is ok
    assert exStripFilter.is_convertable(ir, node, extra=1) is ok
    assert len(logs.warnings) == (0 if ok else 2)
    out = exStripFilter.convert(ir, node)
    if not ok:
        assert out is None
        return
    assert out.op_type == "exStripFilter" and node.op_type == "Conv"
    expect = copy.deepcopy(node)
    expect.op_type = "exStripFilter"
    assert out == expect
    assert [n.op_type for n in ir.model.graph.node] == ["Conv"]


def test_refusal_warning_shows_the_lists_after_their_fallbacks(logs):
    node, ir = conv_graph(pads=[1, 1, 1, 1])
    assert exStripFilter.is_convertable(ir, node) is False
    assert logs.warnings == ["conv cvt to exStripFilter failed: current only support stream on w dimension, pads: "
                        "[1, 1, 1, 1], kernel_shape: [3, 3], dilations: [1, 1]" + REFUSAL_TAIL]


def test_one_dimensional_conv_is_refused_silently(logs):
    w = np.ones((4, 2, 3), np.float32)
    node = helper.make_node("Conv", ["x", "w"], ["y"], name="c1")
    ir = IRGraph(make_model([node], [("x", [1, 2, 9])], [("y", None)], [init("w", w)]))
    assert exStripFilter.is_convertable(ir, node) is False
    assert logs.warnings == []


def chain():
    """Conv(streamable) -> Relu -> Conv(refused) -> Relu, outputs a, b, c, d."""
    w = np.ones((2, 2, 3, 3), np.float32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"], name="c0", pads=[1, 2, 1, 0]),
             helper.make_node("Relu", ["a"], ["b"], name="r0"),
             helper.make_node("Conv", ["b", "w"], ["c"], name="c1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["d"], name="r1")]
    return IRGraph(make_model(nodes, [("x", [1, 2, 6, 6])], [("d", None)], [init("w", w)]))


@pytest.mark.parametrize("request_", ["exStripFilter", {"type": "exStripFilter"},
                                      {"type": "exStripFilter", "other": 1}])
def test_listed_nodes_are_converted_in_place_and_the_rest_reported(request_, logs):
    ir = chain()
    stream = {"a": request_, "c": request_, "b": request_, "nowhere": request_, "x": request_}
    before = copy.deepcopy(stream)
    assert CK.cvt(ir, stream) is ir
    assert stream == before
    assert [n.op_type for n in ir.model.graph.node] == ["exStripFilter", "Relu", "Conv", "Relu"]
    assert ir.model.graph.node[0].name == "c0" and ir.nodes["c0"] == 0
    assert logs.infos[-1].endswith("chunk_kind convert success: \na: Conv -> exStripFilter")
    warns = logs.warnings
    assert any(w.endswith("chunk_kind b type exStripFilter not supported") for w in warns)  # a Relu
    assert any("c1 cvt to exStripFilter failed" in w for w in warns)
    assert warns[-1].endswith("chunk_kind convert failed: \nc\nb\nnowhere\nx")
    assert not any(w.endswith("chunk_kind c type exStripFilter not supported") for w in warns)



@pytest.mark.parametrize("in_shape", [[1, 2, 6, 6], ["N", 2, 6, 6], [1, 2, "H", 6]])
@pytest.mark.parametrize("attrs", [{"pads": [1, 2, 1, 0]}, {"kernel_shape": [3, 3], "pads": [1, 2, 1, 0]}, {}])
def test_conversion_reinfers_shapes_of_a_graph_with_open_dims(in_shape, attrs, logs):
    # An open dimension makes the rebuild infer the streaming node's shape again; a
    # kernel_shape left out must come from the weight then, not from a graph record in
    # mid-rebuild, and an open H stays open.
    kernel = (3, 3) if attrs else (3, 1)
    w = np.ones((2, 2, *kernel), np.float32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"], name="c0", **attrs),
             helper.make_node("Relu", ["a"], ["b"], name="r0")]
    ir = IRGraph(make_model(nodes, [("x", in_shape)], [("b", None)], [init("w", w)]))
    assert CK.cvt(ir, {"a": "exStripFilter"}) is ir
    assert [n.op_type for n in ir.model.graph.node] == ["exStripFilter", "Relu"]
    if in_shape[0] == "N":
        assert ir.get_shape("a")[1:] == [2, 6 if attrs else 4, 1]
    elif in_shape[2] == "H":
        assert ir.get_shape("a")[:2] == [1, 2] and ir.get_shape("a")[3] == 1


def test_empty_request_leaves_the_graph_alone_and_unmatched_requests_are_listed(logs):
    ir = chain()
    assert CK.cvt(ir, {}) is ir and logs.raw == []
    CK.cvt(ir, {"nowhere": "exStripFilter"})
    assert logs.warnings[-1].endswith("chunk_kind convert failed: \nnowhere")


@pytest.mark.parametrize("stream, error, message", [
    ({"a": "exStripFilter", "c": "exNoSuch"}, ModuleNotFoundError, "exNoSuch"),
    ({"a": {"other": 1}}, KeyError, "chunk_kind a: the request has no 'type'"),
    ({"a": "exStripFilter", "c": 3}, KeyError,
     "chunk_kind c: the request must be a streaming op type name or a dict with a 'type', not int"),
])
def test_a_request_without_a_module_fails_before_any_node_changes(stream, error, message, logs):
    ir = chain()
    with pytest.raises(error, match=re.escape(message)):
        CK.cvt(ir, stream)
    assert [n.op_type for n in ir.model.graph.node] == ["Conv", "Relu", "Conv", "Relu"]


@pytest.mark.parametrize("stream, ok, report", [
    ({}, True, None),
    ({"a": "exStripFilter", "b": {"type": "exStripFilter", "k": 0}}, True, None),
    ({"a": 3, "b": "exTaper"}, False, "chunk_kind a type None not supported"),
    ({"a": "exStripFilter", "b": {"type": "Conv"}}, False, "chunk_kind b type Conv not supported"),
    ({"a": {"k": 1}}, False, "chunk_kind a type None not supported"),
])
def test_requests_are_checked_against_the_streaming_types(stream, ok, report, logs):
    assert CK.cvt_dict == {"Conv": "exStripFilter"}
    assert CK.cvt_dict_check(stream) is ok
    errors = logs.errors
    assert errors == ([] if ok else [report])


@pytest.mark.parametrize("ir_of, stream, message", [
    (lambda ir: ir, ["a"], "stream_dict must be a dict, not list"),
    (lambda ir: ir.model, {"a": "exStripFilter"}, "ir must be an IRGraph, not ModelProto"),
])
def test_arguments_of_the_wrong_kind_are_named(ir_of, stream, message):
    ir = chain()
    with pytest.raises(TypeError, match=message):
        CK.cvt(ir_of(ir), stream)
    with pytest.raises(TypeError, match="stream_dict must be a dict, not tuple"):
        CK.cvt_dict_check(("a",))
