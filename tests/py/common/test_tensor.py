import gc
import re
import weakref

import ml_dtypes
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from vexo import _probe as probe

# Per dtype, values at its edges (limits, signs, subnormals, infinities) that it can hold.
VALUES = {
    "float32": [-1.5, 0.0, 3.4e38, -np.inf, 1e-45, np.nan],
    "float64": [-1.5, -0.0, 1.7e308, np.inf, 5e-324, np.nan],
    "float16": [-1.5, 0.0, 65504, -np.inf, 6e-8, np.nan],
    "int8": [-128, 127, 0, -1, 1, 100],
    "int16": [-32768, 32767, 0, -1, 1, 300],
    "int32": [-(2**31), 2**31 - 1, 0, -1, 1, 70000],
    "int64": [-(2**63), 2**63 - 1, 0, -1, 1, 2**40],
    "uint8": [0, 255, 1, 128, 7, 200],
    "uint16": [0, 65535, 1, 32768, 7, 300],
    "uint32": [0, 2**32 - 1, 1, 2**31, 7, 70000],
    "uint64": [0, 2**64 - 1, 1, 2**63, 7, 2**40],
    "bool": [True, False, True, True, False, False],
    "complex64": [1 + 2j, -0.5j, 3.0, -np.inf + 1j, 0j, 1e-45 - 1e38j],
    "complex128": [1 + 2j, -0.5j, 3.0, np.inf - 1j, 0j, 5e-324 + 1e308j],
    "bfloat16": [-1.5, 0.0, 3.0e38, -np.inf, 1e-40, np.nan],
    "float8_e4m3fn": [-1.5, 0.0, 448, -448, 2**-9, np.nan],
    "float8_e4m3fnuz": [-1.5, 0.0, 240, -240, 2**-10, np.nan],
    "float8_e5m2": [-1.5, 0.0, 57344, -np.inf, 2**-16, np.nan],
    "float8_e5m2fnuz": [-1.5, 0.0, 57344, -57344, 2**-17, np.nan],
    "float8_e8m0fnu": [1.0, 2.0**-127, 2.0**127, 0.5, 4.0, np.nan],
}
DTYPES = list(VALUES)
SHAPES = [(2, 3), (), (0,), (3, 0, 2)]


def np_dtype(name):
    return np.dtype(getattr(ml_dtypes, name) if hasattr(ml_dtypes, name) else name)


def sample(name, shape):
    values = np.array(VALUES[name], dtype=np_dtype(name))
    return values[: int(np.prod(shape))].reshape(shape)


def assert_same(actual, expected):
    # Bit for bit, so NaNs, signed zeros and ml_dtypes values compare too.
    assert actual.dtype == expected.dtype
    assert actual.shape == expected.shape
    assert actual.tobytes() == expected.tobytes()


def parse(data):
    proto = onnx.TensorProto()
    proto.ParseFromString(data)
    return proto


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("raw", [True, False], ids=["raw", "typed"])
@pytest.mark.parametrize("name", DTYPES)
def test_array_to_proto_reads_back_in_onnx(name, raw, shape):
    array = sample(name, shape)
    proto = parse(probe.tensor_to_proto_bytes(array, "w", raw))
    assert proto.name == "w"
    assert proto.data_type == helper.np_dtype_to_tensor_dtype(array.dtype)
    assert list(proto.dims) == list(shape)
    assert proto.HasField("raw_data") == raw
    assert_same(numpy_helper.to_array(proto), array)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("maker", ["from_array", "make_tensor_typed"])
@pytest.mark.parametrize("name", DTYPES)
def test_proto_made_by_onnx_reads_back(name, maker, shape):
    array = sample(name, shape)
    if maker == "from_array":
        proto = numpy_helper.from_array(array, "w")
    else:
        code = helper.np_dtype_to_tensor_dtype(array.dtype)
        proto = helper.make_tensor("w", code, array.shape, array.flatten(), raw=False)
        assert not proto.HasField("raw_data")
    # onnx's own reading is the reference: its writer may encode a NaN its own way.
    assert_same(probe.tensor_from_proto_bytes(proto.SerializeToString()), numpy_helper.to_array(proto))


@pytest.mark.parametrize("shape", [(2, 3), ()], ids=str)
@pytest.mark.parametrize("name", DTYPES)
def test_roundtrip_is_a_view_that_keeps_the_input_alive(name, shape):
    array = sample(name, shape)
    expected = array.copy()
    out = probe.roundtrip(array)
    assert np.shares_memory(array, out)
    assert_same(out, expected)

    watch = weakref.ref(array)
    del array
    gc.collect()
    assert watch() is not None
    assert_same(out, expected)
    del out
    gc.collect()
    assert watch() is None


@pytest.mark.parametrize("shape", [(0,), (3, 0, 2)], ids=str)
def test_empty_roundtrip_keeps_shape_and_dtype(shape):
    for name in DTYPES:
        array = sample(name, shape)
        assert_same(probe.roundtrip(array), array)


def test_writes_reach_the_input_unless_readonly():
    array = np.zeros((2, 2), np.float32)
    view = probe.roundtrip(array)
    view[1, 1] = 5
    assert array[1, 1] == 5

    frozen = probe.roundtrip(array, readonly=True)
    assert np.shares_memory(array, frozen)
    assert not frozen.flags.writeable
    with pytest.raises(ValueError):
        frozen[0, 0] = 1


def misaligned_float32():
    data = np.arange(5, dtype="<f4").tobytes()
    return np.frombuffer(b"\0" + data, dtype="<f4", offset=1)


# Inputs whose memory cannot be used as it is: they are copied into contiguous native arrays.
COPIED = {
    "strided": lambda: np.arange(12.0).reshape(3, 4)[:, ::2],
    "fortran": lambda: np.asfortranarray(np.arange(6, dtype=np.int16).reshape(2, 3)),
    "negative stride": lambda: np.arange(5, dtype=np.uint8)[::-1],
    "broadcast": lambda: np.broadcast_to(np.arange(3, dtype=np.int64), (2, 3)),
    "big-endian int32": lambda: np.arange(-3, 3, dtype=">i4").reshape(2, 3),
    "big-endian float64": lambda: np.array([1.5, -np.inf, 1e-300], dtype=">f8"),
    "big-endian complex128": lambda: np.array([1 + 2j, -3j], dtype=">c16"),
    "big-endian scalar": lambda: np.array(-7, dtype=">i8"),
    "read-only": lambda: np.frombuffer(np.arange(4, dtype=np.float32).tobytes(), dtype=np.float32),
    "misaligned": misaligned_float32,
}


@pytest.mark.parametrize("make", COPIED.values(), ids=COPIED.keys())
def test_unusable_memory_is_copied_with_right_values(make):
    array = make()
    native = array.dtype.newbyteorder("=")
    out = probe.roundtrip(array)
    assert not np.shares_memory(array, out)
    assert out.flags.c_contiguous and out.flags.writeable
    assert_same(out, np.array(array, dtype=native, order="C"))
    proto = parse(probe.tensor_to_proto_bytes(array, "w"))
    assert_same(numpy_helper.to_array(proto), np.array(array, dtype=native, order="C"))


@pytest.mark.parametrize(
    "array",
    [
        np.array([None, 1], dtype=object),
        np.array(["ab", "c"]),
        np.array([b"ab"]),
        np.array(["2024-01-01"], dtype="datetime64[D]"),
        np.array([1], dtype="timedelta64[s]"),
        np.zeros(2, dtype=[("a", "<i4"), ("b", "<f4")]),
        np.zeros(2, dtype=ml_dtypes.int4),
        np.zeros(2, dtype=np.longdouble),
        np.zeros(2, dtype=np.clongdouble),
    ],
    ids=lambda a: str(a.dtype),
)
def test_arrays_without_tensor_type_raise_type_error(array):
    with pytest.raises(TypeError, match=re.escape(f"dtype {array.dtype}")):
        probe.roundtrip(array)


def external_proto():
    proto = numpy_helper.from_array(np.zeros(4, np.float32), "w")
    proto.ClearField("raw_data")
    proto.data_location = onnx.TensorProto.EXTERNAL
    proto.external_data.add(key="location", value="w.bin")
    return proto


def short_raw_proto():
    proto = numpy_helper.from_array(np.zeros(4, np.float32), "w")
    proto.raw_data = proto.raw_data[:-1]
    return proto


@pytest.mark.parametrize(
    "make, message",
    [
        (short_raw_proto, "tensor 'w': raw_data holds 15 bytes, but dims [4] of float32 take 16"),
        (external_proto, "tensor 'w' keeps its data in an external file"),
        (lambda: helper.make_tensor("w", onnx.TensorProto.STRING, [1], [b"s"]), "tensor 'w' has string elements"),
    ],
    ids=["short raw_data", "external", "string"],
)
def test_unreadable_protos_raise_value_error(make, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        probe.tensor_from_proto_bytes(make().SerializeToString())
