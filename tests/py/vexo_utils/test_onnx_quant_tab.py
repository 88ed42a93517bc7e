import re
from types import SimpleNamespace

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from vexo.api.model_net import IRGraph
from vexo.api.vexo_utils import _parse_onnx_quant_tab

PER_CHANNEL = {"w"}


def side_constants(name):
    n = 2 if name in PER_CHANNEL else 1
    base = float(len(name))
    return [
        numpy_helper.from_array(np.full(n, -base, np.float32), name + "_quant_min"),
        numpy_helper.from_array(np.full(n, base, np.float32), name + "_quant_max"),
        numpy_helper.from_array(np.full(n, base / 127, np.float32), name + "_quant_scale"),
        numpy_helper.from_array(np.full(n, len(name), np.int32), name + "_quant_zero_point"),
    ]


def annotated_model(annotated, qmethod=True):
    """x -> Clip(lo, hi) -> Mul(w) -> Reshape(shape) -> Pad(pads, value) -> y, and the
    Reshape's output also a graph output; `annotated` tensors get the annotation layout."""
    nodes = [
        helper.make_node("Clip", ["x", "lo", "hi"], ["c"]),
        helper.make_node("Mul", ["c", "w"], ["m"]),
        helper.make_node("Reshape", ["m", "shape"], ["r"]),
        helper.make_node("Pad", ["r", "pads", "value"], ["y"]),
    ]
    inits = [
        numpy_helper.from_array(np.float32(-1), "lo"), numpy_helper.from_array(np.float32(1), "hi"),
        numpy_helper.from_array(np.ones((1, 2, 1, 1), np.float32), "w"),
        numpy_helper.from_array(np.array([1, 2, 2, 1], np.int64), "shape"),
        numpy_helper.from_array(np.array([0, 0, 0, 0, 0, 0, 1, 1], np.int64), "pads"),
        numpy_helper.from_array(np.float32(0), "value"),
    ]
    for name in annotated:
        inits += side_constants(name)
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 2, 1])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, 2, 3]),
                               helper.make_tensor_value_info("r", TensorProto.FLOAT, [1, 2, 2, 1])], inits)
    for name in annotated:
        ann = onnx.StringStringEntryProto(key="dtype", value="uint8")
        entry = graph.quantization_annotation.add(tensor_name=name)
        entry.quant_parameter_tensor_names.append(ann)
        if qmethod:
            entry.quant_parameter_tensor_names.append(onnx.StringStringEntryProto(key="qmethod", value="tensor"))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


TENSORS = ["x", "c", "w", "m", "r", "value", "y"]


def base_of(model, quantized_dtype):
    return SimpleNamespace(args=SimpleNamespace(quantized_dtype=quantized_dtype), ir=IRGraph(model))


@pytest.mark.parametrize("quantized_dtype, qtype", [("w8a8", "asym"), ("w8a16", "asym"), ("w16a16i", "asym"),
                                                    ("w16a16i_dfp", "dfp")])
def test_table_read_back_in_graph_order(quantized_dtype, qtype):
    tab = _parse_onnx_quant_tab(base_of(annotated_model(TENSORS), quantized_dtype))
    # node inputs in graph order (no Clip bounds, Reshape shape or Pad pads), then the
    # graph outputs not met before
    assert list(tab) == ["x", "c", "w", "m", "r", "value", "y"]
    for name, par in tab.items():
        n = 2 if name in PER_CHANNEL else 1
        b = float(len(name))
        assert par["name"] == name and par["dtype"] == "uint8" and par["qmethod"] == "tensor"
        assert par["qtype"] == qtype
        assert par["min"] == [-b] * n and par["max"] == [b] * n
        np.testing.assert_allclose(par["scale"], [np.float32(b / 127)] * n)
        assert par["zero_point"] == [len(name)] * n


def test_missing_annotation_keys_are_empty_texts():
    tab = _parse_onnx_quant_tab(base_of(annotated_model(TENSORS, qmethod=False), "w8a8"))
    assert {par["qmethod"] for par in tab.values()} == {""}


def test_a_tensor_without_side_constants_fails_the_whole_call():
    with pytest.raises(ValueError, match="'value_quant_min'"):
        _parse_onnx_quant_tab(base_of(annotated_model([t for t in TENSORS if t != "value"]), "w8a8"))
    with pytest.raises(TypeError):
        _parse_onnx_quant_tab(base_of(annotated_model(TENSORS), None))


@pytest.mark.parametrize("zero_point, error, what", [
    (2.5, TypeError, "2.5, not a whole number"),
    (np.nan, TypeError, "nan, not a whole number"),
    (np.inf, ValueError, "inf, outside the range of a 64-bit integer"),
    (-np.inf, ValueError, "-inf, outside the range of a 64-bit integer"),
    (1e20, ValueError, "1e+20, outside the range of a 64-bit integer"),
    (2.0 ** 63, ValueError, "9.223372036854776e+18, outside the range of a 64-bit integer"),
])
def test_a_zero_point_that_is_no_int64_is_refused_naming_the_tensor(zero_point, error, what):
    model = annotated_model(TENSORS)
    zp = next(t for t in model.graph.initializer if t.name == "m_quant_zero_point")
    zp.CopyFrom(numpy_helper.from_array(np.array([zero_point], np.float64), "m_quant_zero_point"))
    with pytest.raises(error, match=re.escape(f"The zero point of tensor 'm' holds {what}")):
        _parse_onnx_quant_tab(base_of(model, "w8a8"))


def test_the_int64_ends_as_float_zero_points_are_read():
    model = annotated_model(TENSORS)
    zp = next(t for t in model.graph.initializer if t.name == "w_quant_zero_point")
    zp.CopyFrom(numpy_helper.from_array(np.array([-2.0 ** 63, 2.0 ** 62], np.float64), "w_quant_zero_point"))
    assert _parse_onnx_quant_tab(base_of(model, "w8a8"))["w"]["zero_point"] == [-2 ** 63, 2 ** 62]


def test_annotations_read_as_the_graph_looks_them_up():
    # The first entry of a key wins, across annotations of one tensor and within one, even
    # when its value is empty; another tensor's entries never count.
    model = annotated_model(TENSORS, qmethod=False)
    del model.graph.quantization_annotation[:]
    layout = [("x", [("qmethod", "tensor")]), ("x", [("dtype", "int8"), ("dtype", "uint8")]),
              ("c", [("dtype", ""), ("qmethod", "channel")]), ("c", [("dtype", "int16")]),
              ("w", [("other", "int8")]), ("m", [("dtype", "int8")])]
    for name, entries in layout:
        ann = model.graph.quantization_annotation.add(tensor_name=name)
        for key, value in entries:
            ann.quant_parameter_tensor_names.append(onnx.StringStringEntryProto(key=key, value=value))
    base = base_of(model, "w8a8")
    tab = _parse_onnx_quant_tab(base)
    got = {name: (par["dtype"], par["qmethod"]) for name, par in tab.items()}
    assert got == {name: (base.ir.get_quant_ann(name, "dtype"), base.ir.get_quant_ann(name, "qmethod"))
                   for name in tab}
    assert got["x"] == ("int8", "tensor") and got["c"] == ("", "channel") and got["w"] == ("", "")


@pytest.mark.parametrize("const, want", [
    (helper.make_tensor("m_quant_min", TensorProto.BFLOAT16, [2], [1.5, -4.0]), [1.5, -4.0]),
    (numpy_helper.from_array(np.array([-2.5], np.float16), "m_quant_min"), [-2.5]),
    (numpy_helper.from_array(np.array([-3], np.int64), "m_quant_min"), [-3.0]),
    (helper.make_tensor("m_quant_min", TensorProto.FLOAT8E4M3FN, [1], [1.0]), "holds float8_e4m3fn elements"),
    (helper.make_tensor("m_quant_min", TensorProto.COMPLEX64, [1], [1 + 2j]), "holds complex64 elements"),
])
def test_side_constants_of_other_element_types_are_read_or_named(const, want):
    model = annotated_model(TENSORS)
    side = next(t for t in model.graph.initializer if t.name == "m_quant_min")
    side.CopyFrom(const)
    if isinstance(want, list):
        assert _parse_onnx_quant_tab(base_of(model, "w8a8"))["m"]["min"] == want
    else:
        with pytest.raises(TypeError, match=re.escape(f"The quantisation constant 'm_quant_min' of tensor 'm' {want}")):
            _parse_onnx_quant_tab(base_of(model, "w8a8"))


def test_a_table_written_beside_a_tensor_of_a_side_constant_name_reads_back_as_written():
    # The model holds its own tensor "c_quant_min": the writer files c's minimum under another
    # name, which the annotation gives.
    from vexo.api import node_kit as nk
    nodes = [helper.make_node("Relu", ["x"], ["c"], name="relu"),
             helper.make_node("Add", ["c", "c_quant_min"], ["y"], name="add")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])],
                              [numpy_helper.from_array(np.full((1, 2), 42.0, np.float32), "c_quant_min")])
    ir = IRGraph(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    par = lambda name, lo: {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [lo],
                            "max": [4.0], "scale": [0.03125], "zero_point": [-3]}
    table = {name: par(name, -float(k + 1)) for k, name in enumerate(["x", "c", "c_quant_min", "y"])}
    nk.add_quant_to_ir(ir, {k: dict(v) for k, v in table.items()})
    back = _parse_onnx_quant_tab(SimpleNamespace(args=SimpleNamespace(quantized_dtype="w8a8"), ir=IRGraph(ir.model)))
    assert list(back) == list(table)
    for name, want in table.items():
        assert {k: back[name][k] for k in ("min", "max", "zero_point")} == {k: want[k] for k in ("min", "max",
                                                                                                "zero_point")}, name
