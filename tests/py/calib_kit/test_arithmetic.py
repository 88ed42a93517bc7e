"""The scalar arithmetic of calib_kit against NumPy: dtype tables, the scale and zero point
of one range, the range of a scale and zero point, and the fixed-point multiplier."""
import numpy as np
import pytest

from onnx_models import texts
from vexo.api import calib_kit as ck


def np_scale_zp(min_val, max_val, dtype, qtype, narrow_range=False):
    """The range rule written with NumPy: the oracle the core must equal bit for bit."""
    info = np.iinfo(dtype)
    d_min, d_max = int(info.min) + (1 if narrow_range else 0), int(info.max)
    hi, lo = max(max_val, 0), min(min_val, 0)
    if qtype == "asym":
        s = (hi - lo) / (d_max - d_min)
        if s == 0:
            return 2.0 / (d_max - d_min), 0, float(lo), float(hi)
        return s, int(np.clip(np.rint(d_min - lo / s), d_min, d_max)), float(lo), float(hi)
    m = max(abs(lo), abs(hi)) or 1.0
    if qtype == "sym":
        half = (d_max - d_min) // 2
        return (m / half) or 1.0 / half, 0, -m, m
    shift = int(np.log2(m) + 1.0)
    return 1.0 / (2 ** (15 - shift) - 1), 0, -m, m


def np_multiplier(value, bits):
    if np.abs(value) == 0:
        return 0, 0
    shift = int(-(np.floor(np.log2(np.abs(value))) + 1)) + bits - 1
    m = np.rint(value * (1 << shift))
    if m == 2 ** (bits - 1) or m < -2 ** (bits - 1):
        return int(m) >> 1, shift - 1
    return float(m), shift


def test_module_binds_its_dependencies():
    import os

    from vexo.api import vexo_utils
    from vexo.api.vexo_log import VEXOLog
    assert ck.os is os and ck.np is np and ck.vexoLog is VEXOLog and ck.file_name is vexo_utils.file_name
    assert ck.onnx.__name__ == "onnx"


def test_dtype_names_bytes_and_code_ranges(logs):
    assert [ck.get_dtype(c) for c in ("8", "u4", "i32", "int8", "float16")] == \
        ["int8", "uint4", "int32", "int8", "float16"]
    assert ck.get_dtype(8) == 8 and isinstance(ck.get_dtype(8), int)

    assert [ck.get_dtype_bytes(d) for d in ("int8", "int16", "fp16", "float32")] == [1, 2, 2, 2]
    assert texts(logs) == []
    assert ck.get_dtype_bytes("uint8") == 2 and ck.get_dtype_bytes("float16") == 2
    warned = [t for lv, t in logs if lv == "WARNING"]
    assert [w.split(": ", 1)[-1].replace("\x1b[0m", "") for w in warned] == \
        ["Get dtype bytes error for uint8, use default 2", "Get dtype bytes error for float16, use default 2"]

    cases = {"int4": (-8, 7), "uint64": (0, 18446744073709551615), "int64": (-2 ** 63, 2 ** 63 - 1),
             "u8": (0, 255), "i8": (-128, 127), "i16": (-32768, 32767), "32": (-2 ** 31, 2 ** 31 - 1)}
    for dtype, pair in cases.items():
        assert ck.get_dtype_min_max(dtype) == pair, dtype
    assert ck.get_dtype_min_max(np.uint16) == (0, 65535)
    for bad in ("float32", "fp16", np.float32):
        with pytest.raises(ValueError):
            ck.get_dtype_min_max(bad)

    assert [ck._get_bit_width(c) for c in ("u16", "I8", "64")] == [16, 8, 64]
    with pytest.raises(ValueError, match="invalid literal"):
        ck._get_bit_width("int8")


@pytest.mark.parametrize("dtype", ["int8", "int16"])
@pytest.mark.parametrize("qtype", ["asym", "sym", "dfp"])
@pytest.mark.parametrize("narrow_range", [False, True])
def test_range_scale_and_zero_point_equal_numpy(dtype, qtype, narrow_range):
    rng = np.random.default_rng(7)
    mags = 10.0 ** rng.uniform(-6, 4, size=(300, 2)) * rng.choice([-1, 1], size=(300, 2))
    pairs = [tuple(sorted(p)) for p in mags.tolist()] + [(0.0, 0.0), (-3.0, -1.0), (2.0, 6.0), (-1.5, 253.5)]
    for lo, hi in pairs:
        if qtype == "dfp" and max(abs(lo), abs(hi)) >= 16384:
            continue
        got = ck._cal_scale_zp_min_max(lo, hi, dtype, qtype, narrow_range)
        assert got == np_scale_zp(lo, hi, dtype, qtype, narrow_range), (lo, hi)
        assert type(got[1]) is int and all(type(v) is float for v in (got[0], got[2], got[3]))
        if narrow_range and qtype == "asym":
            assert got[1] > np.iinfo(dtype).min


def test_range_worked_values_and_limits():
    assert ck._cal_scale_zp_min_max(-1, 1, "int8", "asym", narrow_range=True) == (2 / 254, 0, -1.0, 1.0)
    assert ck._cal_scale_zp_min_max(-1, 1, "int4", "asym") == (2 / 15, 0, -1.0, 1.0)
    assert ck._cal_scale_zp_min_max(0, 16383.9, "int16", "dfp") == (1.0, 0, -16383.9, 16383.9)
    # A zero point beyond int64 stays exact.
    assert ck._cal_scale_zp_min_max(-2, 1, "uint64", "asym")[1] == int(np.rint(2 / (3 / (2 ** 64 - 1))))
    # A range whose scale float32 cannot hold (it would reach the model as 0) is quantised as
    # the empty range, never to a scale that underflows.
    for lo, hi, dtype, qtype, want in [(-1e-45, 1e-45, "int8", "asym", (2 / 255, 0, 0.0, 0.0)),
                                       (0.0, 4.6e-44, "int16", "asym", (2 / 65535, 0, 0.0, 0.0)),
                                       (-1e-30, 1e-30, "int32", "asym", (2 / (2 ** 32 - 1), 0, 0.0, 0.0)),
                                       (-1e-40, 1e-40, "int8", "sym", (1 / 127, 0, -1.0, 1.0)),
                                       (0.0, 1e-36, "int16", "dfp", (1 / (2 ** 14 - 1), 0, -1.0, 1.0))]:
        assert ck._cal_scale_zp_min_max(lo, hi, dtype, qtype) == want, (lo, hi, dtype, qtype)
    with pytest.raises(ValueError, match="too large for 'dfp'"):
        ck._cal_scale_zp_min_max(0, 16384, "int16", "dfp")
    with pytest.raises(ValueError, match="unknown qtype"):
        ck._cal_scale_zp_min_max(0, 1, "int8", None)
    with pytest.raises(TypeError, match="qtype must be text .* got int"):
        ck._cal_scale_zp_min_max(0, 1, "int8", 1)


# dfp is a 16-bit scheme: its scale holds int16 codes only.
@pytest.mark.parametrize("dtype, qtype", [("int8", "asym"), ("int16", "asym"), ("int8", "sym"), ("int16", "sym"),
                                          ("int16", "dfp")])
def test_range_round_trips_through_scale_and_zero_point(dtype, qtype):
    rng = np.random.default_rng(3)
    for lo, hi in (sorted(p) for p in (10.0 ** rng.uniform(-4, 3, size=(200, 2)) * [-1, 1]).tolist()):
        s, zp, mn, mx = ck._cal_scale_zp_min_max(lo, hi, dtype, qtype)
        (back_lo,), (back_hi,) = ck.get_min_max_from_scale_zp([s], [zp], dtype, qtype)
        if qtype == "asym":
            # Only the zero point's rounding moves the range: by half a step at most.
            assert abs(back_lo - mn) <= s / 2 * (1 + 1e-9) and abs(back_hi - mx) <= s / 2 * (1 + 1e-9)
        elif qtype == "sym":
            assert back_lo == pytest.approx(-mx, rel=1e-12) and back_hi == pytest.approx(mx, rel=1e-12)
        else:
            assert back_lo <= mn and back_hi >= mx


def test_range_from_scale_and_zero_point(logs):
    assert ck.get_min_max_from_scale_zp([0.5], [3], "uint8") == ([-1.5], [126.0])
    assert ck.get_min_max_from_scale_zp([0.25], [0], "int8", "sym") == ([-31.75], [31.75])
    assert ck.get_min_max_from_scale_zp(np.array([0.25, 0.5]), np.array([0, 0]), "i8") == \
        ([-32.0, -64.0], [31.75, 63.5])
    assert ck.get_min_max_from_scale_zp([0.5], [2.5], "int8", "asym") == ([-65.25], [62.25])
    assert ck.get_min_max_from_scale_zp([], [], "int16") == ([], [])
    with pytest.raises(ValueError, match=r"^Meet error, len\(scale\) 2 != len\(zp\) 1$"):
        ck.get_min_max_from_scale_zp([0.5, 0.5], [0], "int8")
    with pytest.raises(ValueError):
        ck.get_min_max_from_scale_zp([0.5], [0], "float32")
    with pytest.raises(TypeError, match="qtype must be text .* got bytes"):
        ck.get_min_max_from_scale_zp([0.5], [0], "int8", b"sym")


def test_quant_multiplier_equals_numpy_within_its_bound():
    rng = np.random.default_rng(11)
    values = (10.0 ** rng.uniform(-8, np.log10(32767), size=2000) * rng.choice([-1, 1], size=2000)).tolist()
    # Just below powers of two, where the exponent must not round up.
    values += [2.0 ** k * (1 - 2 ** -53) for k in range(-20, 15)] + [2.0 ** k for k in range(-20, 15)]
    for v in values:
        m, s = ck._quant_multiplier(v, 16)
        assert (m, s) == np_multiplier(v, 16), v
        assert s >= 0 and 2 ** 14 <= abs(m) <= 2 ** 15 and (m < 2 ** 15)
        assert abs(m / 2 ** s - v) <= 2 ** -15 * abs(v)


def test_quant_multiplier_worked_values():
    cases = {0.0: (0, 0), 0.75: (24576, 15), 1 / 3: (21845, 16), 1 - 2 ** -17: (16384, 14),
             -(1 - 2 ** -17): (-32768, 15), 1 + 2 ** -15: (16384, 14), 1 + 3 * 2 ** -15: (16386, 14),
             32767.0: (32767, 0), 16383.9: (16384, 0)}
    for v, want in cases.items():
        assert ck._quant_multiplier(v, 16) == want, v
    assert ck._quant_multiplier(1 / 255, 8) == (64, 14)
    # 32767.6 rounds to 2^15 at shift 0: halving it needed a shift of -1.
    for bad in (32768.0, 32767.6, float("nan"), float("inf")):
        with pytest.raises(ValueError):
            ck._quant_multiplier(bad, 16)
