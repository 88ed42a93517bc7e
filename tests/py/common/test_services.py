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
