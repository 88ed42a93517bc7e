"""Tensors to the integer codes of a named dtype and codes back to float values."""
import numpy as np
import pytest

from vexo.api import calib_kit as ck


def par(dtype="int8", scale=(0.5,), zp=(0,)):
    return {"dtype": dtype, "scale": list(scale), "zero_point": list(zp)}


X = np.float32([1.0, 1.25, 1.75, -1.25, 100.0, -100.0, 0.0])


@pytest.mark.parametrize("entry,target,want", [
    (par(), "int8", [2, 2, 4, -2, 127, -128, 0]),
    (par(zp=(1,)), "int8", [3, 3, 5, -1, 127, -128, 1]),  # rounded before the zero point is added
    (par(), "uint8", [130, 130, 132, 126, 255, 0, 128]),
    (par("int16", scale=(2 ** -10,)), "int16", [1024, 1280, 1792, -1280, 32767, -32768, 0]),
    (par("int16", scale=(2 ** -10,)), "uint16", [33792, 34048, 34560, 31488, 65535, 0, 32768]),
])
def test_codes_match_numpy(entry, target, want):
    got = ck.quant_tensor(X, entry, target, "nhwc")
    assert got.dtype == np.dtype(target)
    np.testing.assert_array_equal(got, want)
    s, z = np.float32(entry["scale"]), np.float32(entry["zero_point"])
    z = z + {"uint8": 128, "uint16": 32768}.get(target, 0)
    lo, hi = {"int8": (-128, 127), "uint8": (0, 255), "int16": (-32768, 32767), "uint16": (0, 65535)}[target]
    np.testing.assert_array_equal(got, np.clip(np.rint(X / s) + z, lo, hi).astype(target))


def test_per_channel_last_axis_and_float_targets(logs):
    x = np.float32([[0.3, 0.3, 0.3], [-1.0, 2.0, 7.0]])
    p = par(scale=(0.1, 0.2, 0.5), zp=(0, 1, -1))
    np.testing.assert_array_equal(ck.quant_tensor(x, p, "int8"),
                                  np.clip(np.rint(x / np.float32(p["scale"])) + np.float32(p["zero_point"]),
                                          -128, 127).astype(np.int8))
    with pytest.raises(ValueError, match="broadcast"):
        ck.quant_tensor(np.zeros((2, 4), np.float32), p, "int8")
    for target in ["float16", "float32"]:
        got = ck.quant_tensor(x, p, target)
        assert got is not x and got.dtype == np.dtype(target)
        np.testing.assert_array_equal(got, x.astype(target))
    assert ck.quant_tensor(np.float32(0.75), par(), "int8").shape == (1,)


@pytest.mark.parametrize("entry,target,message", [
    (par("uint8"), "uint8", "Convert uint8 to uint8 is not support!"),
    (par(), "int16", "Convert int8 to int16 is not support!"),
    (par(), "int4", "Not support d_dtype = int4!"),
    (par(), "bfloat16", "Not support d_dtype = bfloat16!"),
])
def test_quant_refusals(logs, entry, target, message):
    with pytest.raises(ValueError, match=message):
        ck.quant_tensor(X, entry, target)


@pytest.mark.parametrize("codes,entry,ori,want", [
    (np.int8([-128, 0, 127]), par(zp=(-128,)), "int8", [0.0, 64.0, 127.5]),
    (np.uint8([0, 128, 255]), par(), "uint8", [-64.0, 0.0, 63.5]),
    (np.uint8([0, 128, 255]), par("int16"), "uint8", [-64.0, 0.0, 63.5]),  # shifted whatever the entry
    (np.uint16([0, 40000]), par("int16"), "uint16", [0.0, 20000.0]),  # no shift
    (np.int8([1, 2]), par(zp=(0.5,)), "int8", [0.25, 0.75]),  # a fractional zero point stays
])
def test_dequant(codes, entry, ori, want):
    before = codes.copy()
    got = ck.dequant_tensor(codes, entry, "float32", ori)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(codes, before)
    half = ck.dequant_tensor(codes, entry, "float16", ori)
    assert half.dtype == np.float16
    np.testing.assert_array_equal(half, got.astype(np.float16))


def test_dequant_refusals(logs):
    with pytest.raises(ValueError, match="Not support d_dtype = float64!"):
        ck.dequant_tensor(np.int8([1]), par("float16"), "float64", "int8")
    with pytest.raises(ValueError, match=r"Not support s_par\['dtype'\] = uint8!"):
        ck.dequant_tensor(np.int8([1]), par("uint8"), "float32", "int8")
