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
    ("Add", [("c", np.zeros((0, 4), np.float32))], 1, True),        # no elements at a higher rank
    ("Add", [("c", np.zeros((1, 0, 8, 8), np.float32))], 1, True),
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
    assert tab_input_no_quant["Bernoulli"] == [] and len(tab_input_no_quant) == 92


def test_a_position_past_the_inputs_is_an_index_error():
    ir, node = one_node("Mul", [("c", np.ones((1, 4, 1, 1), np.float32))])
    with pytest.raises(IndexError):
        skip_no_quant(ir, node, 5)


def test_an_int8_build_with_an_empty_constant_matches_onnxruntime(tmp_path, monkeypatch):
    # Concat with a constant of no elements is a valid no-op; its range used to stop the build.
    from onnx_models import run_ort
    from vexo.api.vexo_api import VEXO
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(0)
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Concat", ["c", "e"], ["y"], axis=1)]
    model = make_model(nodes, [("x", [1, 3, 8, 8])], [("y", None)],
                       [init("w", rng.standard_normal((4, 3, 3, 3)).astype(np.float32)),
                        init("e", np.zeros((1, 0, 8, 8), np.float32))])
    import onnx
    onnx.save(model, "m.onnx")
    for k in range(4):
        np.save(f"s{k}.npy", rng.standard_normal((1, 3, 8, 8)).astype(np.float32))
    (tmp_path / "ds.txt").write_text("".join(f"s{k}.npy\n" for k in range(4)))
    api = VEXO()
    assert api.config(target_platform="sx900") == 0 and api.load_onnx("m.onnx") == 0
    assert api.build(do_quantization=True, dataset="ds.txt") == 0 and api.init_runtime() == 0
    x = rng.standard_normal((1, 3, 8, 8)).astype(np.float32)
    ref = run_ort(model, {"x": x})[0]
    got = np.asarray(api.inference([x], data_format="nchw")[0], np.float32).reshape(ref.shape)
    assert (ref * got).sum() / np.linalg.norm(ref) / np.linalg.norm(got) > 0.99
    api.release()


def test_an_int8_build_keeps_the_batch_index_of_a_region_table(tmp_path, monkeypatch):
    # With coordinates up to 30 in the table, batch index 1 coded to int8 reads back as
    # 0.945 and truncates to batch 0: the row would pool the other image.
    import onnx
    from onnx_models import run_ort
    from vexo.api.vexo_api import VEXO
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(0)
    table = np.array([[0, 1, 1, 20, 20], [1.9, 0, 4, 12, 30], [1, 5, 5, 6, 9]], np.float32)
    attrs = dict(output_height=3, output_width=2, spatial_scale=0.5)
    model = make_model([helper.make_node("Relu", ["x"], ["z"]),
                        helper.make_node("exRoiAlign", ["z", "t"], ["y"], **attrs)],
                       [("x", [2, 4, 16, 16])], [("y", [3, 4, 3, 2])], [init("t", table)])
    onnx.save(model, "m.onnx")
    # The sample run is the calibration sample: no value lies beyond its range.
    x = rng.standard_normal((2, 4, 16, 16)).astype(np.float32)
    np.save("s0.npy", x)
    (tmp_path / "ds.txt").write_text("s0.npy\n")
    standard = make_model([helper.make_node("Relu", ["x"], ["z"]),
                           helper.make_node("RoiAlign", ["z", "b", "i"], ["y"], **attrs)],
                          [("x", [2, 4, 16, 16])], [("y", None)],
                          [init("b", table[:, 1:].copy()), init("i", np.trunc(table[:, 0]).astype(np.int64))],
                          opset=12)
    ref = run_ort(standard, {"x": x})[0]
    api = VEXO()
    assert api.config(target_platform="sx900") == 0 and api.load_onnx("m.onnx") == 0
    assert api.build(do_quantization=True, dataset="ds.txt") == 0 and api.init_runtime() == 0
    got = np.asarray(api.inference([x], data_format="nchw")[0], np.float32).reshape(ref.shape)
    api.release()
    for row in range(3):
        assert np.abs(got[row] - ref[row]).max() < 0.05, f"row {row}"
