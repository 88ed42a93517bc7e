"""Which node inputs stay unquantised: the type and shape tests, then the operator table."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model
from vexo.api.model_net import IRGraph
from vexo.api.quantizer import skip_no_quant, tab_input_no_quant


def one_node(op, consts, attrs=None, data_shape=(1, 4, 8, 8)):
    """A node of `op` whose input 0 is the float data and the others the given constants."""
    names = ["x"] + [n for n, _ in consts]
    node = helper.make_node(op, names, ["y"], name="n", **(attrs or {}))
    model = make_model([node], [("x", list(data_shape))], [("y", None)], [init(n, a) for n, a in consts])
    return IRGraph(model), node


CASES = [
    # op, constants after the data input, position, expected
    ("Mul", [("c", np.float32(2.0))], 1, True),                      # float32 scalar
    ("Mul", [("c", np.ones((1, 4, 1, 1), np.float32))], 1, False),
    ("Mul", [("c", np.ones((1, 4, 1, 1), np.float32))], 0, False),
    ("Add", [("c", np.zeros((0,), np.float32))], 1, True),          # empty vector
    ("Add", [("c", np.zeros((0, 4), np.float32))], 1, False),       # not caught by the shape tests
    ("Add", [("c", np.ones((4,), np.int64))], 1, True),             # not float32
    ("Resize", [("roi", np.zeros((0,), np.float32)), ("scales", np.ones((4,), np.float32))], 2, True),
    ("Resize", [("roi", np.zeros((0,), np.float32)), ("scales", np.ones((4,), np.float32))], 0, False),
    ("Pow", [("e", np.ones((1,), np.float32))], 1, True),
    ("Pow", [("e", np.ones((1,), np.float32))], 0, False),
    ("PRelu", [("slope", np.ones((4, 1, 1), np.float32))], 1, True),
    ("DequantizeLinear", [("s", np.ones((1,), np.float32))], 0, True),  # every input of the op
]


@pytest.mark.parametrize("op,consts,i,expected", CASES)
def test_input_stays_unquantised(op, consts, i, expected):
    ir, node = one_node(op, consts)
    assert skip_no_quant(ir, node, i) is expected


def test_op_types_match_exactly_and_lstm_keeps_its_weights():
    ir, node = one_node("mul", [("c", np.ones((1, 4, 1, 1), np.float32))])
    assert "mul" not in tab_input_no_quant and skip_no_quant(ir, node, 1) is False
    assert tab_input_no_quant["LSTM"] == [4, 7] and tab_input_no_quant["exLSTM"] == [4, 7]
    assert tab_input_no_quant["Bernoulli"] == [] and len(tab_input_no_quant) == 91


def test_a_position_past_the_inputs_is_an_index_error():
    ir, node = one_node("Mul", [("c", np.ones((1, 4, 1, 1), np.float32))])
    with pytest.raises(IndexError):
        skip_no_quant(ir, node, 5)
