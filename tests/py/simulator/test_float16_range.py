"""A float build computes in float16 by default; where a tensor leaves its range on the
simulator, the warning names the loaded model's tensor (or node) behind the name the rules
made, once per tensor per run, and the first one says what helps."""
import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model, run_ort, vi
from qdq_models import cosine
from vexo.api.model_net import IRGraph
from vexo.api.simulator import Simulator
from vexo.api.vexo_api import VEXO

D = 8


def rms_norm():
    """An RMS norm written out as exporters give it (T5's layer norm): seven nodes."""
    nodes = [helper.make_node("Pow", ["x", "two"], ["x_sq"], name="pow"),
             helper.make_node("ReduceMean", ["x_sq"], ["mean_sq"], axes=[-1], keepdims=1, name="mean"),
             helper.make_node("Add", ["mean_sq", "eps"], ["var_eps"], name="add"),
             helper.make_node("Sqrt", ["var_eps"], ["rms"], name="sqrt"),
             helper.make_node("Div", ["one", "rms"], ["inv_rms"], name="div"),
             helper.make_node("Mul", ["x", "inv_rms"], ["normed"], name="mul"),
             helper.make_node("Mul", ["normed", "gamma"], ["y"], name="scale")]
    consts = [init("two", np.float32(2)), init("eps", np.float32(1e-6)), init("one", np.float32(1)),
              init("gamma", np.linspace(0.5, 1.5, D).astype(np.float32))]
    return make_model(nodes, [vi("x", [1, 4, D])], [vi("y", [1, 4, D])], consts, opset=17)


def float_build(tmp_path, target="sx900", **options):
    path = str(tmp_path / "rms.onnx")
    onnx.save(rms_norm(), path)
    api = VEXO()
    assert api.config(target_platform=target, **options) == 0
    assert api.load_onnx(path) == 0
    assert api.build(do_quantization=False) == 0
    return api.base


def range_warnings(logs):
    return [t for level, t in logs if level == "WARNING" and "is out of the float16!" in t]


# Residual streams past 256 in magnitude: their squares leave float16.
X = (np.random.default_rng(0).standard_normal((1, 4, D)) * 400).astype(np.float32)


# The first NPU generation's targets take no tfloat32.
@pytest.mark.parametrize("target, wider", [("sx900", '"bfloat16" or "tfloat32" in'), ("sx610", '"bfloat16" in')])
def test_an_overflow_is_named_in_the_loaded_models_terms_once_per_run_with_the_way_out(tmp_path, logs, target, wider):
    base = float_build(tmp_path, target)
    sim = Simulator(base, log=False)
    # The rules did rename what overflows.
    assert any("__rg" in o for n in base.ir.model.graph.node for o in n.output)
    runs = []
    for _ in range(2):
        logs.clear()
        (y,) = sim.inference([X], ["nchw"], [0])
        runs.append(range_warnings(logs))
    assert not np.any(y)  # 1 / sqrt(inf): what the warnings are about
    for texts in runs:
        named = [t.split(" of ", 1)[1].split(" is out of", 1)[0] for t in texts]
        assert named == ["'x_sq'", "the output of 'mean' (ReduceMean)", "'rms'"]
        assert f"float_dtype={wider}" in texts[0] and 'quantized_dtype="w16a16i"' in texts[0]
        assert not any("float_dtype" in t for t in texts[1:])


def test_tensors_that_stand_for_one_of_the_loaded_model_are_warned_about_once(tmp_path, logs):
    base = float_build(tmp_path)
    plan = Simulator(base, log=False)._plan(None, None, False)
    graph = base.ir.model.graph
    # The Pow's own output and the Transpose's after it both stand for 'x_sq'.
    (pow_out,) = [n.output[0] for n in graph.node if n.op_type == "Pow"]
    (moved,) = [n.output[0] for n in graph.node if n.op_type == "Transpose" and n.input[0] == pow_out]
    logs.clear()
    plan._report_fp16([(pow_out, 1.0, np.inf), (moved, 2.0, np.inf), ("no such tensor", 3.0, np.inf)])
    texts = range_warnings(logs)
    assert len(texts) == 2
    assert "The range [1.0, inf] of 'x_sq' is out of the float16!\n" in texts[0]
    assert "The range [3.0, inf] of 'no such tensor' is out of the float16!" in texts[1]


def test_bfloat16_keeps_the_range_the_warning_points_to(tmp_path, logs):
    base = float_build(tmp_path, float_dtype="bfloat16")
    (y,) = Simulator(base, log=False).inference([X], ["nchw"], [0])
    (ref,) = run_ort(rms_norm(), {"x": X})
    assert range_warnings(logs) == []
    assert cosine(y, ref) > 0.999


def graph(nodes, consts=()):
    return make_model(nodes, [vi("x", [1, 4])], [vi("y", [1, 4])], consts)


USER = graph([helper.make_node("Relu", ["x"], ["r"], name="relu"),
              helper.make_node("ReduceMean", ["r"], ["m"], axes=[-1], keepdims=1, name="mean"),
              helper.make_node("Mul", ["r", "m"], ["y"], name="mul")])
SHAPE = init("shape__rg0", np.array([1, 4, 1, 1], np.int64))


@pytest.mark.parametrize("nodes, consts, tensor, term", [
    # A name the loaded model had.
    ([helper.make_node("Relu", ["x"], ["r"], name="Relu__rg0")], (), "r", "'r'"),
    # A node kept under its name and type computes its output of the loaded model.
    ([helper.make_node("Relu", ["x"], ["Relu__rg3"], name="relu")], (), "Relu__rg3", "'r'"),
    # Moved into another shape or order: what was moved.
    ([helper.make_node("Relu", ["x"], ["Relu__rg3"], name="relu"),
      helper.make_node("Reshape", ["Relu__rg3", "shape__rg0"], ["Reshape__rg4"], name="Reshape__rg1"),
      helper.make_node("Transpose", ["Reshape__rg4"], ["Reshape__rg5"], perm=[0, 2, 1, 3], name="r__rg2")],
     (SHAPE,), "Reshape__rg5", "'r'"),
    # A node a rule made in the place of the loaded one, or of another type under its name.
    ([helper.make_node("ReduceMax", ["x"], ["Reshape__rg7"], axes=[-1], keepdims=1, name="mean__rg4")], (),
     "Reshape__rg7", "the output of 'mean' (ReduceMean)"),
    ([helper.make_node("Sigmoid", ["x"], ["Sigmoid__rg2"], name="relu")], (), "Sigmoid__rg2",
     "the output of 'relu' (Relu)"),
    # Nothing of the loaded model behind it.
    ([helper.make_node("Sigmoid", ["x"], ["Sigmoid__rg2"], name="Sigmoid__rg1")], (), "Sigmoid__rg2", None),
])
def test_a_made_tensor_reads_as_what_it_stands_for_in_the_loaded_model(nodes, consts, tensor, term, logs):
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    api.base._create_ir_and_inputs_meta(USER)
    nodes = list(nodes) + [helper.make_node("Identity", [nodes[-1].output[0]], ["y"], name="out")]
    now = IRGraph(make_model(nodes, [vi("x", [1, 4])], [vi("y", None)], consts))
    assert api.base._source_term(now, tensor) == term
