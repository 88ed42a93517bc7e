"""A batched Conv between two Transposes run with batch 1, the batch carried along a spare
spatial axis of extent 1."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from rule_case import check_every_set, check_rule

KEY = "opt_tp_batch_conv_tp"
RNG = np.random.default_rng(41)


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def batch_model(a_shape, perm0, w_shape, perm1, mid=("Relu",), **conv_attrs):
    nodes = [helper.make_node("Transpose", ["a"], ["x"], name="tp0", perm=perm0),
             helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", **conv_attrs)]
    prev = "c"
    for i, op in enumerate(mid):
        ins = [prev, "n1"] if op == "Add" else [prev]
        nodes.append(helper.make_node(op, ins, [f"m{i}"], name=f"mid{i}"))
        prev = f"m{i}"
    nodes.append(helper.make_node("Transpose", [prev], ["y"], name="tp1", perm=perm1))
    inits = [init("w", RNG.standard_normal(w_shape).astype(np.float32)),
             init("b", RNG.standard_normal(w_shape[0]).astype(np.float32)), init("n1", np.float32(0.5))]
    return make_model(nodes, [("a", a_shape)], [("y", None)], inits)


def test_batch_travels_along_the_spare_axis():
    model = batch_model([4, 1, 16, 8], [0, 3, 1, 2], [16, 8, 1, 3], [0, 2, 3, 1], kernel_shape=[1, 3],
                        pads=[0, 1, 0, 1])
    # onnxruntime's Conv sums in another order over another layout: not bit for bit
    fused = check_rule(model, [KEY], ["Transpose", "Conv", "Relu", "Transpose"])
    tp0, conv, relu, tp1 = fused.graph.node
    assert (attr(tp0, "perm"), attr(tp1, "perm")) == ([1, 3, 0, 2], [2, 0, 3, 1])
    assert [n.name for n in fused.graph.node] == ["tp0", "conv", "mid0", "tp1"]
    shapes = {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim] for v in fused.graph.value_info}
    assert shapes["x"] == [1, 8, 4, 16] and shapes["c"] == [1, 16, 4, 16] and shapes["m0"] == [1, 16, 4, 16]


def test_last_spare_axis_is_taken_with_the_conv_straight_into_the_transpose():
    model = batch_model([2, 1, 1, 8], [0, 3, 1, 2], [16, 8, 1, 1], [0, 2, 3, 1], mid=(), kernel_shape=[1, 1])
    fused = check_rule(model, [KEY], ["Transpose", "Conv", "Transpose"])
    assert attr(fused.graph.node[0], "perm") == [2, 3, 1, 0]


@pytest.mark.parametrize("model", [
    batch_model([1, 1, 16, 8], [0, 3, 1, 2], [16, 8, 1, 3], [0, 2, 3, 1], kernel_shape=[1, 3], pads=[0, 1, 0, 1]),
    batch_model([4, 3, 16, 8], [0, 3, 1, 2], [16, 8, 1, 3], [0, 2, 3, 1], kernel_shape=[1, 3]),   # no extent 1
    batch_model([4, 16, 1, 5], [0, 2, 3, 1], [6, 1, 1, 1], [0, 2, 3, 1], kernel_shape=[1, 1]),     # only C is 1
    batch_model([4, 1, 16, 8], [0, 3, 1, 2], [16, 8, 1, 3], [0, 2, 3, 1], kernel_shape=[1, 3], pads=[1, 1, 1, 1]),
    batch_model([4, 1, 16, 8], [0, 3, 1, 2], [16, 8, 3, 3], [0, 2, 3, 1], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
    batch_model([4, 1, 16, 8], [0, 3, 1, 2], [16, 8, 1, 3], [0, 2, 3, 1], mid=("Add",), kernel_shape=[1, 3],
                pads=[0, 1, 0, 1]),
])
def test_batched_conv_left_alone(model):
    check_rule(model, [KEY], None, same_outputs=False)


def test_stride_on_the_spare_axis_is_left_alone():
    # Axis 2 is 1 in and out, but a stride of 2 there keeps the batch where it is.
    model = batch_model([4, 1, 16, 8], [0, 3, 1, 2], [16, 8, 1, 3], [0, 2, 3, 1], kernel_shape=[1, 3],
                        pads=[0, 1, 0, 1], strides=[2, 1])
    check_rule(model, [KEY], None, same_outputs=False)


def test_named_batch_in_several_shape_sets():
    # The graph's own shape of the Conv input holds the named batch, which counts no
    # elements: set 0's swapped shape replaces it.
    model = batch_model([4, 1, 16, 8], [0, 3, 1, 2], [16, 8, 1, 3], [0, 2, 3, 1], kernel_shape=[1, 3],
                        pads=[0, 1, 0, 1])
    model.graph.input[0].type.tensor_type.shape.dim[0].dim_param = "B"
    check_every_set(model, [KEY], [[4, 1, 16, 8], [2, 1, 16, 8]], ["Transpose", "Conv", "Relu", "Transpose"])
