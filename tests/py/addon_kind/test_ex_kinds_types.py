"""Every extended operator of the toolkit returns the outputs its shape function declares:
random instances over every element type (the checker tests/rule_fuzz/ex_kinds.py), the
cases of the faults mended, and the Session runs where a disagreement broke the next node."""
import importlib.util
import os

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from addon_kind_helpers import make_model
from vexo.api.model_net import IRGraph
from vexo.api.session import Session

_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "rule_fuzz", "ex_kinds.py")
_spec = importlib.util.spec_from_file_location("ex_kinds", _PATH)
ex_kinds = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ex_kinds)


def test_every_kind_computes_what_its_shape_function_declares():
    report = ex_kinds.check_all(seed=11, per_kind=4)
    assert ex_kinds.failures(report) == []
    # Every kind of the toolkit was drawn for every element type.
    own = [op for op in report if "skipped" not in report[op]]
    assert set(own) >= set(ex_kinds.ACCEPTS)
    for op in own:
        assert {dt: s["run"] for dt, s in report[op].items()} == dict.fromkeys(ex_kinds.ELEM_TYPES, 4), op


def arrays(shapes, dtype, seed=0):
    rng = np.random.default_rng(seed)
    return [(name, ex_kinds.draw(rng, shape, dtype)) for name, shape in shapes]


# (op, element type, inputs (name, shape), attributes, the output's element type): each a case
# whose compute and shape function disagreed, on type or shape, before it was mended.
MENDED = [
    # Float16 attention weighed the values in float64.
    ("exDotAttend", "float16", [("q", [2, 4, 1, 6]), ("k", [2, 4, 1, 5]), ("v", [2, 3, 1, 5]), ("m", [1, 5, 1, 6])],
     {"scale": 0.5}, "float16"),
    ("exDotAttend", "int32", [("q", [1, 3, 1, 2]), ("k", [1, 3, 1, 4]), ("v", [1, 2, 1, 4])], {}, "float64"),
    # The spread plane was float32 whatever the input.
    ("exUpFilterPad", "float16", [("x", [1, 2, 2, 3])], {"kernel_shape": [3, 3], "strides": [3, 2],
                                                         "pads": [1, 1, 1, 1]}, "float16"),
    ("exUpFilterPad", "float64", [("x", [1, 1, 3, 4])], {"kernel_shape": [4, 1], "pads": [1, 0, 0, 0]}, "float64"),
    ("exUpFilterPad", "int8", [("x", [1, 2, 1, 3])], {"kernel_shape": [3, 2], "strides": [3, 2]}, "int8"),
    # Float16 spectra came out float32; `dim` and `s` were not read by the shape function.
    ("exRfftn", "float16", [("x", [1, 2, 4, 6])], {}, "float16"),
    ("exRfftn", "float32", [("x", [1, 3, 4, 4])], {"dim": [1, 2]}, "float32"),
    ("exRfftn", "float64", [("x", [1, 3, 4, 4])], {"dim": [-1, 1, 2], "s": [8, 2, 1]}, "float64"),
    ("exRfftn", "int8", [("x", [2, 1, 1, 4])], {"dim": [-2, -1, 0]}, "float32"),
    ("exIRfftn", "float16", [("p", [2, 2, 2, 3, 5]), ("s", [1])], {}, "float16"),
    ("exIRfftn", "float32", [("p", [2, 1, 3, 4, 2]), ("s", [2])], {"dim": [-1, 1]}, "float32"),
    ("exIRfftn", "int64", [("p", [2, 1, 3, 3, 2]), ("s", [1])], {"dim": [1]}, "float32"),
    # Integer scores give float32 boxes.
    ("exProposal", "int32", [("scores", [1, 2, 1, 3]), ("deltas", [1, 4, 1, 3]), ("im_info", [1, 3]),
                             ("prop_anchors", [1, 4])], {"post_nms_topn": 3}, "float32"),
    # The element-wise formulas promote integers and bools as NumPy does.
    ("exSoftmax13", "int8", [("x", [3])], {}, "float16"),
    ("exLogSoftmax13", "int32", [("x", [2, 3])], {"axis": 0}, "float64"),
    ("exHardSelfGate", "int64", [("x", [1, 4])], {}, "float64"),
    ("exNonlinear", "int16", [("x", [6])], {"type": "HardSwishHK"}, "float64"),
    ("exSelfGate", "int8", [("x", [5, 3])], {"beta": 2, "gamma": 1}, "float16"),
    ("exSelfGate", "int8", [("x", [5, 3])], {"gamma": 0.5}, "float64"),
    ("exSelfGate", "bool", [("x", [4])], {"beta": 2}, "float64"),
    ("exSoftGate", "uint8", [("x", [3, 4])], {}, "float16"),
    ("exGate", "int16", [("x", [2, 4])], {"axis": -1}, "float32"),
    ("exGate", "bool", [("x", [4, 2, 2])], {"axis": 2}, "float16"),
    ("exQuadNorm", "int32", [("x", [3, 2]), ("w", [2])], {}, "float64"),
    ("exMaskedExpNorm", "int64", [("x", [3, 2]), ("m", [1, 2])], {"mask_value": 1, "axis": -2}, "float64"),
    ("exZScoreNormalization", "uint8", [("x", [4, 2]), ("w", [2]), ("b", [2])],
     {"axes": [-2], "elementwise_affine": 1}, "float64"),
    ("exStandardize", "int16", [("x", [5, 4])], {"mode": "pixel", "axes": [-2]}, "float64"),
    ("exStandardize", "bool", [("x", [2, 2, 5])], {"mode": "l1", "axes": [0]}, "float64"),
]


@pytest.mark.parametrize("op, dtype, shapes, attrs, out_dtype", MENDED,
                         ids=[f"{c[0]}-{c[1]}-{i}" for i, c in enumerate(MENDED)])
def test_mended_kinds_compute_what_they_declare(op, dtype, shapes, attrs, out_dtype):
    ins = arrays(shapes, dtype)
    if op == "exIRfftn":  # the sizes: the spectrum's own
        ins[1] = ("s", np.full(shapes[1][1], -1, np.int64))
    case = ex_kinds.Case(ins, attrs, ["rois"] if op == "exProposal" else ["y"])
    for collect in (False, True):
        assert ex_kinds.check_case(op, case, collect) == ("ok", "")
    node, model = ex_kinds._graph(op, case)
    (out,) = ex_kinds.ak.extend_infer(IRGraph(model), node, [a for _, a in ins], None, {})
    assert out.dtype == np.dtype(out_dtype)


@pytest.mark.parametrize("dtype", ["int8", "uint32", "bool"])
def test_roi_align_refuses_what_the_standard_operator_does_not_take(dtype):
    # The engine's own refusal of the restated model reached the caller as its exception.
    case = ex_kinds.Case(arrays([("x", [1, 2, 8, 8]), ("r", [2, 5])], dtype),
                         dict(output_height=2, output_width=2, spatial_scale=1.0))
    verdict, text = ex_kinds.check_case("exRoiAlign", case)
    assert verdict == "refused"
    assert text == f"ValueError: exRoiAlign 'n0': the input is {dtype}, not a floating type"


F16 = TensorProto.FLOAT16


def up_filter_then_conv(rng):
    w = rng.standard_normal((2, 3, 3, 3)).astype(np.float16)
    nodes = [helper.make_node("exUpFilterPad", ["x"], ["u"], name="up", kernel_shape=[3, 3], strides=[2, 2],
                              pads=[1, 1, 1, 1]),
             helper.make_node("Conv", ["u", "w"], ["y"], name="conv", kernel_shape=[3, 3])]
    model = make_model(nodes, [("x", [1, 3, 4, 4], F16)], [("y", None, F16)],
                       initializers=[numpy_helper.from_array(w, "w")])
    return model, {"x": rng.standard_normal((1, 3, 4, 4)).astype(np.float16)}


def attention_then_add(rng):
    c = rng.standard_normal((1, 3, 1, 6)).astype(np.float16)
    nodes = [helper.make_node("exDotAttend", ["q", "k", "v"], ["o"], name="att", scale=0.5),
             helper.make_node("Add", ["o", "c"], ["y"], name="add")]
    shapes = {"q": [2, 4, 1, 6], "k": [2, 4, 1, 5], "v": [2, 3, 1, 5]}
    model = make_model(nodes, [(n, s, F16) for n, s in shapes.items()], [("y", None, F16)],
                       initializers=[numpy_helper.from_array(c, "c")])
    return model, {n: rng.standard_normal(s).astype(np.float16) for n, s in shapes.items()}


@pytest.mark.parametrize("build", [up_filter_then_conv, attention_then_add])
def test_session_feeds_a_float16_extended_output_to_the_next_standard_node(build):
    # The engine typed the standard node's input by the extended output; float32 or float64
    # there met the float16 constant and the engine refused the model.
    model, feeds = build(np.random.default_rng(3))
    (y,) = Session(IRGraph(model)).run(feeds)
    assert y.dtype == np.float16 and np.isfinite(y).all()
