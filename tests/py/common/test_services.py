import onnx
import pytest
from onnx import TensorProto, helper

from vexo import _probe


def two_node_model(out_shape=None):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape)
    nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Transpose", ["r"], ["y"], perm=[0, 2, 1])]
    graph = helper.make_graph(nodes, "g", [x], [y])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def test_shape_inference_service_fills_inner_and_output_shapes():
    out = _probe.infer_shapes(two_node_model())
    shapes = {vi.name: [d.dim_value for d in vi.type.tensor_type.shape.dim] for vi in out.graph.value_info}
    assert shapes == {"r": [1, 3, 4]}
    assert [d.dim_value for d in out.graph.output[0].type.tensor_type.shape.dim] == [1, 4, 3]


def test_checker_service_reports_a_broken_model_as_the_checkers_own_error():
    _probe.check_model(two_node_model([1, 4, 3]))
    broken = two_node_model([1, 4, 3])
    broken.graph.node[1].input[0] = "nowhere"
    with pytest.raises(onnx.checker.ValidationError, match="nowhere"):  # the checker's own text, unlabelled
        _probe.check_model(broken)


def test_bytes_that_are_no_model_are_refused():
    with pytest.raises(ValueError, match="cannot parse"):
        _probe.check_model(b"\xff\xff\xff")
    with pytest.raises(TypeError, match="onnx message or bytes"):
        _probe.check_model(42)


def _graph():
    return two_node_model().graph


def _ir():
    from vexo.api.model_net import IRGraph
    return IRGraph(two_node_model())


# Bytes of one message parse as another without complaint, so a message of the wrong type
# must be refused by its type, before it turns into an empty or garbled one.
@pytest.mark.parametrize("call, given, error, message", [
    (lambda x: _ir().make_model(x, 13), lambda: two_node_model(), TypeError,
     "expected graph as onnx.GraphProto, got onnx.ModelProto"),
    (lambda x: _ir().get_array(x), lambda: helper.make_node("Relu", ["a"], ["b"]), TypeError,
     "expected a TensorProto as onnx.TensorProto, got onnx.NodeProto"),
    (_probe.check_model, _graph, TypeError, "expected a model as onnx.ModelProto, got onnx.GraphProto"),
    (lambda x: _ir().make_model(x, 13), lambda: b"\xff\xff\xff", ValueError, "cannot parse graph"),
    (lambda x: _ir().make_model(x, 13), lambda: [_graph()], TypeError, "as an onnx message or bytes, got list"),
], ids=["model-for-graph", "node-for-tensor", "graph-for-model", "bad-bytes", "not-a-message"])
def test_a_message_of_another_type_is_refused_by_name(call, given, error, message):
    with pytest.raises(error, match=message):
        call(given())


@pytest.mark.parametrize("given", [_graph, lambda: _graph().SerializeToString()], ids=["message", "bytes"])
def test_the_asked_message_is_taken_as_a_message_or_as_its_bytes(given):
    out = _ir().make_model(given(), 13)
    assert [n.op_type for n in out.graph.node] == ["Relu", "Transpose"]
