from types import SimpleNamespace

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from vexo.api import ground_kit as gk


def value_info(dims):
    """A float value info; dims holds ints, symbol names, or "unset" for a bare dim."""
    vi = helper.make_tensor_value_info("t", TensorProto.FLOAT, [])
    shape = vi.type.tensor_type.shape
    for d in dims:
        dim = shape.dim.add()
        if isinstance(d, int):
            dim.dim_value = d
        elif d != "unset":
            dim.dim_param = d
    return vi


@pytest.mark.parametrize("dims, plain, with_none", [
    ([], [], []),
    ([1, 3, 224, 224], [1, 3, 224, 224], [1, 3, 224, 224]),
    ([0, -1], [0, -1], [None, None]),
    (["N", 3], ["N", 3], [None, 3]),
    (["unset", 2], ["", 2], [None, 2]),
])
def test_inf_shape_reads_sizes_and_symbols(dims, plain, with_none):
    vi = value_info(dims)
    assert gk.inf_shape(vi) == plain
    assert gk.inf_shape(vi, True) == with_none
    assert gk.inf_shape(inf=vi, none=1) == with_none


def test_value_info_without_shape_reads_as_empty():
    vi = helper.make_tensor_value_info("t", TensorProto.FLOAT, None)
    assert not vi.type.tensor_type.HasField("shape")
    assert gk.inf_shape(vi) == [] == gk.inf_shape(vi, True)


def test_inf_shape_set_replaces_every_dimension_in_place():
    vi = value_info(["N", 3, "unset"])
    gk.inf_shape_set(vi, [1, 3, 224, 224])
    assert [(d.HasField("dim_value"), d.dim_value) for d in vi.type.tensor_type.shape.dim] == [(True, 1), (True, 3), (True, 224), (True, 224)]
    gk.inf_shape_set(vi, (n for n in []))
    assert len(vi.type.tensor_type.shape.dim) == 0
    gk.inf_shape_set(vi, np.array([2, 5]))
    assert gk.inf_shape(vi) == [2, 5]


@pytest.mark.parametrize("bad, error", [(2.5, TypeError), (2**70, OverflowError)])
def test_inf_shape_set_stops_at_a_non_integer(bad, error):
    vi = value_info([7])
    with pytest.raises(error):
        gk.inf_shape_set(vi, [1, bad, 3])
    assert gk.inf_shape(vi) == [1, ""]


def test_sequence_shapes():
    vi = helper.make_tensor_sequence_value_info("s", TensorProto.INT64, ["B", 4])
    assert gk.inf_seq_shape(vi) == ["B", 4]
    assert gk.inf_seq_shape(vi, none=True) == [None, 4]
    gk.inf_seq_shape_set(vi, [2, 4])
    assert gk.inf_seq_shape(vi) == [2, 4]
    assert vi.type.sequence_type.elem_type.tensor_type.elem_type == TensorProto.INT64


@pytest.mark.parametrize("elem, dtype, back", [
    (TensorProto.FLOAT, np.float32, TensorProto.FLOAT),
    (TensorProto.UINT8, np.uint8, TensorProto.UINT8),
    (TensorProto.INT8, np.int8, TensorProto.INT8),
    (TensorProto.INT64, np.int64, TensorProto.INT64),
    (TensorProto.BOOL, np.bool_, TensorProto.BOOL),
    (TensorProto.FLOAT16, np.float16, TensorProto.FLOAT16),
    (TensorProto.DOUBLE, np.float64, TensorProto.DOUBLE),
    (TensorProto.COMPLEX128, np.complex128, TensorProto.COMPLEX128),
    (TensorProto.STRING, np.object_, TensorProto.STRING),
    # types with no array dtype of their own read as a wider one, and do not map back
    (TensorProto.BFLOAT16, np.float32, TensorProto.FLOAT),
    (TensorProto.FLOAT8E4M3FN, np.float32, TensorProto.FLOAT),
])
def test_element_type_tables(elem, dtype, back):
    assert gk.to_np_type(elem) == np.dtype(dtype)
    assert gk.to_np_type(np.int32(elem)) == np.dtype(dtype)
    assert gk.to_tensor_type(np.dtype(dtype)) == back
    assert gk.to_tensor_type(dtype) == back


@pytest.mark.parametrize("call, key", [
    (gk.to_np_type, 99),
    (gk.to_np_type, "float32"),
    (gk.to_tensor_type, np.dtype(">f4")),
    (gk.to_tensor_type, np.dtype("U3")),
    (gk.to_tensor_type, "float32"),
])
def test_element_type_lookup_misses_are_key_errors(call, key):
    with pytest.raises(KeyError):
        call(key)


@pytest.mark.parametrize("name, is_int, is_float", [
    ("int4", True, False), ("int32", True, False), ("int64", False, False), ("uint8", False, False),
    ("float16", False, True), ("bfloat16", False, True), ("tfloat32", False, True), ("float64", False, False),
    (np.dtype("int8"), True, False), (np.dtype("float32"), False, True), (None, False, False),
])
def test_dtype_name_classes(name, is_int, is_float):
    assert gk.is_int(name) is is_int
    assert gk.is_float(name) is is_float


def test_batch_size_and_dynamic_shapes_prefer_the_model_graph():
    base = SimpleNamespace(ir=None, expand_batch_size=1, dynamic_shapes=[[1, 3]])
    assert gk.batch_size(base) == 1
    assert gk.dym_shapes(base) == [[1, 3]]
    base.ir = SimpleNamespace(expand_batch_size=4, dynamic_shapes=[[4, 3]])
    assert gk.batch_size(base) == 4
    assert gk.dym_shapes(base=base) == [[4, 3]]
    with pytest.raises(AttributeError):
        gk.batch_size(SimpleNamespace(ir=None))


def test_model_file_is_read_once(tmp_path):
    first, second = tmp_path / "a.vexo", tmp_path / "b.vexo"
    first.write_bytes(b"VEXO\0\0\0\0first")
    second.write_bytes(b"second")
    base = SimpleNamespace()
    assert not gk.is_vexo_model_set(base)
    gk.set_vexo_model(base, str(first))
    gk.set_vexo_model(base, second)
    assert base.vexo_model == b"VEXO\0\0\0\0first"
    assert gk.is_vexo_model_set(base)
    base.vexo_model = None
    assert not gk.is_vexo_model_set(base)
    gk.set_vexo_model(base, second)
    assert base.vexo_model == b"second"


def test_unreadable_model_file_keeps_what_was_held(tmp_path):
    base = SimpleNamespace(vexo_model=None)
    with pytest.raises(FileNotFoundError):
        gk.set_vexo_model(base, str(tmp_path / "missing.vexo"))
    assert base.vexo_model is None


def test_failing_attribute_read_counts_as_not_set():
    class Broken:
        @property
        def vexo_model(self):
            raise RuntimeError("no")

    assert gk.is_vexo_model_set(Broken()) is False


def test_wrong_arguments_are_type_errors():
    with pytest.raises(TypeError):
        gk.inf_shape()
    with pytest.raises(TypeError):
        gk.is_int("int8", "x")
    with pytest.raises(TypeError):
        gk.batch_size(base=None, extra=1)
