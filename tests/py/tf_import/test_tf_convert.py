"""The converter layer's own constant folding, which stands in for the library's during a
conversion (the library's uses a NumPy function that NumPy 2 removed)."""
import numpy as np
import pytest
from onnx import TensorProto

from tf_helpers import LazyModule

graph = LazyModule("tf2onnx.graph")
convert = LazyModule("vexo.base.convertor.tensorflow2onnx.tf2onnx.convert")

I32 = np.int32


@pytest.mark.parametrize("op, values, attr, expected", [
    ("Add", [np.array([1, 2], I32), np.array([3, 4], I32)], {}, np.array([4, 6], I32)),
    ("Sub", [np.array([5.0], np.float32), np.array([1.5], np.float32)], {}, np.array([3.5], np.float32)),
    ("Cast", [np.array([1, 2], I32)], {"to": TensorProto.FLOAT}, np.array([1.0, 2.0], np.float32)),
    ("ConcatV2", [np.array([1], I32), np.array([2, 3], I32), np.array(0, I32)], {}, np.array([1, 2, 3], I32)),
    ("Pack", [np.array(1, I32), np.array(2, I32)], {"axis": 0}, np.array([1, 2], I32)),
    ("Range", [np.array(0, I32), np.array(6, I32), np.array(2, I32)], {"Tidx": TensorProto.INT64},
     np.array([0, 2, 4], np.int64)),
    ("Less", [np.array([1, 5], I32), np.array([3, 3], I32)], {}, np.array([True, False])),
])
def test_constant_ops_become_constants(op, values, attr, expected):
    g = graph.Graph([], opset=13)
    consts = [g.make_const(f"c{i}", v) for i, v in enumerate(values)]
    node = g.make_node(op, [c.output[0] for c in consts], attr=attr, name="folded")
    out = g.make_node("Identity", [node.output[0]], name="out")
    g.outputs = [out.output[0]]
    g.reset_nodes(convert._fold_constants(g, g.get_nodes()))
    value = out.inputs[0]
    assert value.is_const()
    got = value.get_tensor_value(as_list=False)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


def test_graph_outputs_and_non_constant_inputs_stay_computed():
    g = graph.Graph([], opset=13)
    a = g.make_const("a", np.array([1.0], np.float32))
    kept = g.make_node("Add", [a.output[0], a.output[0]], name="kept")  # a graph output
    x = g.make_node("Placeholder", [], name="x", outputs=["x:0"])
    mixed = g.make_node("Mul", [a.output[0], x.output[0]], name="mixed")
    g.outputs = [kept.output[0], mixed.output[0]]
    g.reset_nodes(convert._fold_constants(g, g.get_nodes()))
    assert {n.name: n.type for n in g.get_nodes()}["kept"] == "Add"
    assert g.get_node_by_output(mixed.output[0]).type == "Mul"
