"""Parameter storage, multiply-accumulate work and the operator histogram of a graph."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api.model_net import IRGraph


def f32(*shape):
    return np.zeros(shape, np.float32)


def five_node_graph():
    """The five counted nodes of the worked example: 224 + 288 + 48 + 128 + 64 MACs."""
    nodes = [
        helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", kernel_shape=[3, 3]),
        helper.make_node("Conv", ["x2", "wd"], ["d"], name="dw", group=2, pads=[1, 1, 1, 1]),
        helper.make_node("Gemm", ["g", "wg"], ["gy"], name="gemm", transB=1),
        helper.make_node("BatchNormalization", ["bx", "s", "o", "m", "v"], ["by"], name="bn"),
        helper.make_node("Relu", ["bx"], ["ry"], name="relu"),
    ]
    inits = [init("w", f32(2, 3, 3, 3)), init("b", f32(2)), init("wd", f32(2, 1, 3, 3)), init("wg", f32(3, 4)),
             init("s", f32(4)), init("o", f32(4)), init("m", f32(4)), init("v", f32(4))]
    model = make_model(nodes, [("x", [1, 3, 4, 4]), ("x2", [1, 2, 4, 4]), ("g", [1, 4]), ("bx", [1, 4, 4, 4])],
                       [("c", [1, 2, 2, 2]), ("d", [1, 2, 4, 4]), ("gy", [1, 3]), ("by", [1, 4, 4, 4]),
                        ("ry", [1, 4, 4, 4])], inits)
    return IRGraph(model), sum(a.size for a in [f32(2, 3, 3, 3), f32(2), f32(2, 1, 3, 3), f32(3, 4)]) + 16


def test_worked_example():
    ir, n_params = five_node_graph()
    params, tops = ir.calc_params_tflops()
    assert params == n_params * 4 / 1024 / 1024
    assert tops == 752 * 2 / 10**12


@pytest.mark.parametrize("nodes, inputs, inits, macs", [
    # A Conv without bias counts no bias term; its kernel comes from the weight when unset.
    ([helper.make_node("Conv", ["x", "w"], ["y"])], [("x", [1, 3, 4, 4])], [init("w", f32(2, 3, 3, 3))],
     8 * 27),
    # An Add counts its first input alone, whatever the second.
    ([helper.make_node("Add", ["x", "k"], ["y"])], [("x", [1, 3, 4, 4])], [init("k", f32(1, 3, 1, 1))], 48),
    ([helper.make_node("Add", ["k", "x"], ["y"])], [("x", [1, 3, 4, 4])], [init("k", f32(1, 3, 1, 1))], 3),
    # A product counts both operands' element counts.
    ([helper.make_node("MatMul", ["x", "k"], ["y"])], [("x", [2, 4])], [init("k", f32(4, 5))], 8 * 20),
    ([helper.make_node("Sigmoid", ["x"], ["s"]), helper.make_node("MaxPool", ["s"], ["y"], kernel_shape=[2, 2])],
     [("x", [1, 1, 4, 4])], [], 0),
])
def test_mac_rules(nodes, inputs, inits, macs):
    outs = [(nodes[-1].output[0], None)]
    ir = IRGraph(make_model(nodes, inputs, outs, inits))
    assert ir.calc_params_tflops()[1] == macs * 2 / 10**12


@pytest.mark.parametrize("arrays, params", [
    ([], 0.0),
    ([np.float32(1)], 4 / 1024 / 1024),  # a scalar is one parameter
    ([f32(0, 5)], 0.0),
    ([f32(3)], 3 * 4 / 1024 / 1024),
    ([f32(512, 512)], 1.0),
    ([np.zeros((2, 2), np.int8), np.zeros(4, np.int64)], 8 * 4 / 1024 / 1024),  # four bytes whatever the type
])
def test_parameter_storage(arrays, params):
    inits = [init(f"k{i}", a) for i, a in enumerate(arrays)]
    nodes = [helper.make_node("Identity", [t.name], [t.name + "_o"]) for t in inits]
    nodes.append(helper.make_node("Relu", ["x"], ["y"]))
    ir = IRGraph(make_model(nodes, [("x", [1])], [("y", [1])] + [(t.name + "_o", None) for t in inits], inits))
    assert ir.calc_params_tflops()[0] == params


def test_large_weights_held_outside_still_count():
    ir = IRGraph(make_model([helper.make_node("MatMul", ["x", "w"], ["y"])], [("x", [1, 1024])], [("y", [1, 1024])],
                            [init("w", f32(1024, 1024))]), initializer_dat={})
    assert "w" in ir.initializer_dat
    assert ir.calc_params_tflops() == (4.0, 1024 * 1024 * 1024 * 2 / 10**12)


def test_unknown_shape_of_a_counted_node_is_an_error():
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"], name="r")], [("x", [1, 2])], [("y", [1, 2])]))
    ir.set_input("r", 0, "nowhere")
    with pytest.raises(ValueError, match="'nowhere' is unknown"):
        ir.calc_params_tflops()


@pytest.mark.parametrize("attrs, found", [
    ({"group": 0}, "'c' has group 0, which must be at least 1"),
    ({"group": -1}, "'c' has group -1, which must be at least 1"),
    ({"kernel_shape": [-3, 3]}, "'c' has a negative kernel_shape extent -3"),
])
def test_conv_attributes_that_give_no_count_are_named(attrs, found):
    # They divided by zero or gave a negative count, returned as the model's work.
    nodes = [helper.make_node("Conv", ["x", "w"], ["y"], name="c", **attrs)]
    ir = IRGraph(make_model(nodes, [("x", [1, 3, 4, 4])], [("y", [1, 2, 2, 2])], [init("w", f32(2, 3, 3, 3))]))
    with pytest.raises(ValueError, match=found):
        ir.calc_params_tflops()


def test_node_freq():
    nodes = [helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Conv", ["a", "w"], ["b"]),
             helper.make_node("Add", ["b", "b"], ["c"]), helper.make_node("Conv", ["c", "w"], ["y"])]
    ir = IRGraph(make_model(nodes, [("x", [1, 1, 2, 2])], [("y", None)], [init("w", f32(1, 1, 1, 1))]))
    freq = ir.calc_node_freq()
    assert list(freq.items()) == [("Add", 1), ("Conv", 2), ("Relu", 1)]
    assert IRGraph(make_model([], [("x", [1])], [("x", [1])])).calc_node_freq() == {}
