"""The build's QAT road on Quantize/Dequantize models: the model builds from its own trained
ranges, with no Q/DQ node left, and the simulator's result follows the QDQ model."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto

from build_models import SHAPE, build_qat, conv_bn_relu
from onnx_models import make_model, run_ort, run_qdq
from qdq_models import SHAPE as CNN_SHAPE, cnn_qdq, cosine, static_qdq
from vexo.api.simulator import Simulator


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def conv_relu(seed=0):
    rng = np.random.default_rng(seed)
    from onnx import helper, numpy_helper
    inits = [numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w"),
             numpy_helper.from_array(rng.standard_normal(4).astype(np.float32), "b")]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["y"], name="relu")]
    return make_model(nodes, [("x", SHAPE)], [("y", [1, 4, 8, 8])], inits)


def assert_float_graph_with_borders(ir):
    g = ir.model.graph
    assert not [n.op_type for n in g.node if n.op_type in ("QuantizeLinear", "DequantizeLinear")]
    for n in g.node:
        if n.op_type == "exDataConvert":
            # The build may widen a border at the model's edge to float32.
            i_dtype, o_dtype = sorted(a.s.decode() for a in n.attribute if a.name in ("i_dtype", "o_dtype"))
            assert i_dtype in ("float16", "float32") and o_dtype == "int8"
    for vi in list(g.input) + list(g.output):
        if vi.name not in {t.name for t in g.initializer}:
            assert vi.type.tensor_type.elem_type == TensorProto.FLOAT, vi.name


def test_helper_made_qdq_model_builds_from_its_own_ranges(cwd, logs):
    model = cnn_qdq()
    api = build_qat(str(cwd), model)
    assert_float_graph_with_borders(api.base.ir)
    tab = api.base.quantizer.quant_tab
    # The table holds the nodes' own constants: the uint8 input's zero point 128 as int8 0.
    assert tab["x"]["scale"] == pytest.approx([0.02]) and tab["x"]["zero_point"] == [0]
    assert tab["y"]["scale"] == pytest.approx([0.04]) and tab["y"]["zero_point"] == [3]
    w_scales = onnx.numpy_helper.to_array(next(t for t in model.graph.initializer if t.name == "w_s"))
    assert tab["w"]["scale"] == pytest.approx(w_scales.tolist())

    x = np.random.default_rng(3).standard_normal(CNN_SHAPE).astype(np.float32)
    # The QDQ model's meaning, not onnxruntime's fused int8 kernels, whose results vary by CPU.
    ref = run_qdq(model, {"x": x})[0]
    out = Simulator(api.base, log=False).inference([x], ["nchw"], [0])[0]
    # Within one quantisation step of the output.
    assert np.abs(out - ref).max() <= 0.04 + 1e-6


@pytest.mark.parametrize("float_model, same_as_qdq", [(conv_relu, True), (conv_bn_relu, False)])
def test_statically_quantised_model_builds_and_follows_its_float_model(cwd, logs, float_model, same_as_qdq):
    qdq = static_qdq(str(cwd), float_model())
    api = build_qat(str(cwd), qdq)
    assert_float_graph_with_borders(api.base.ir)

    x = np.random.default_rng(3).standard_normal(SHAPE).astype(np.float32)
    out = Simulator(api.base, log=False).inference([x], ["nchw"], [0])[0]
    assert cosine(out, run_ort(float_model(), {"x": x})[0]) >= 0.99
    if same_as_qdq:
        # Without a BatchNormalization to fold, the build keeps every trained range.
        step = api.base.quantizer.quant_tab["y"]["scale"][0]
        assert np.abs(out - run_qdq(qdq, {"x": x})[0]).max() <= step * 1.001
