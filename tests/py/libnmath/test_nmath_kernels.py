import ctypes
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from nmath_reference import fake as np_fake, kl_search

from vexo.api import libnmath
from vexo.api.libnmath import ArrayC, _c_arr, nmath

f32 = np.float32


def arr(*v, dtype=f32):
    return np.array(v, dtype=dtype)


# --- descriptor

def _head(lst, n):
    assert all(x == 0 for x in lst[n:])
    return lst[:n]


@pytest.mark.parametrize("make, shape, strides, size", [
    (lambda b: np.array(3.0, f32), [], [], 1),
    (lambda b: np.zeros((2, 0, 3), f32), [2, 0, 3], None, 0),  # strides as NumPy reports them
    (lambda b: b, [2, 3], [12, 4], 6),
    (lambda b: b.T, [3, 2], [4, 12], 6),
    (lambda b: b[1, ::-1], [3], [-4], 3),
])
def test_descriptor_describes_layout_as_it_is(make, shape, strides, size):
    base = np.arange(6, dtype=f32).reshape(2, 3)
    a = make(base)
    c = _c_arr(a)
    assert isinstance(c, ArrayC) and ArrayC.nbytes == 184
    assert (c.ndim, c.size, c.dtype) == (a.ndim, size, 11)
    assert _head(c.shape, a.ndim) == shape
    assert _head(c.strides, a.ndim) == (list(a.strides) if strides is None else strides)
    assert c.ptr == a.__array_interface__["data"][0]
    if a.ndim == 1:  # the reversed view starts at its own first element
        assert c.ptr == base.ctypes.data + 5 * 4


def test_descriptor_rank_limits_and_non_arrays():
    c = _c_arr(np.zeros((1,) * 20, np.float64))
    assert c.ndim == 20 and c.shape == [1] * 20 and c.dtype == 12
    with pytest.raises(IndexError):
        _c_arr(np.zeros((1,) * 21))
    with pytest.raises(AttributeError):
        _c_arr([1.0, 2.0])
    # A scalar's memory is gone by the time a kernel would read it.
    for call in (lambda: _c_arr(np.float32(1.0)),
                 lambda: nmath.mean_squared_error(np.float64(1.0), np.float64(3.0)),
                 lambda: nmath.cosine(np.float32(2.0), np.float32(3.0))):
        with pytest.raises(TypeError, match="NumPy scalar"):
            call()


@pytest.mark.parametrize("shape, strides, what", [
    ((2 ** 31,), (0,), "extent"),
    ((2 ** 29,), (0,), "byte size"),  # fits as a count, 2^32 bytes of float64 do not
    ((2, 2), (2 ** 31, 8), "byte stride"),
])
def test_descriptor_refuses_what_32_bits_cannot_hold(shape, strides, what):
    big = np.lib.stride_tricks.as_strided(np.zeros(1), shape=shape, strides=strides)
    with pytest.raises(ValueError, match=what):
        _c_arr(big)
    with pytest.raises(ValueError, match=what):
        nmath.sum_p_n(big)


# --- fake quantisation and rounding

@pytest.mark.parametrize("x, scale, zp, lo, hi, want", [
    ([1.25, 1.75, -1.25, 0.25], 0.5, 0.0, -128, 127, [1.0, 2.0, -1.0, 0.0]),  # ties to even codes
    ([100.0], 0.5, 0.0, -128, 127, [63.5]),
    ([-100.0], 0.5, 10.0, -128, 127, [-69.0]),  # clamp applies to the code with zp added
    ([9.0, -9.0], 1.0, 0.0, -8, 7, [7.0, -8.0]),
    ([3e9, -3e9, 5.0], 1.0, 0.0, -2 ** 31, 2 ** 31 - 1, [2.0 ** 31, -2.0 ** 31, 5.0]),
])
def test_fake_codes_round_and_clamp(x, scale, zp, lo, hi, want):
    t = arr(*x)
    out = nmath.fake(t, arr(scale), arr(zp), lo, hi)
    np.testing.assert_array_equal(out, arr(*want))
    np.testing.assert_array_equal(out, np_fake(t, arr(scale), arr(zp), lo, hi))


def test_fake_per_channel():
    t = np.array([[1.3, 2.6], [1.3, 2.6]], f32)
    out = nmath.fake(t, np.array([[1.0], [0.5]], f32), np.zeros((2, 1), f32), -128, 127)
    np.testing.assert_array_equal(out, np.array([[1.0, 3.0], [1.5, 2.5]], f32))


@pytest.mark.parametrize("layout", ["tensor", "channel4d", "group", "lastaxis", "transposed"])
def test_fake_bit_identical_to_numpy_formula(layout):
    rng = np.random.default_rng(1)
    t = (rng.standard_normal((6, 5, 4, 4)) * 40).astype(f32)  # (6,1,1,1) blocks of 80 take the vector loop
    t.flat[:6] = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-30]
    if layout == "tensor":
        s = arr(0.37)
    elif layout == "channel4d":
        s = (rng.random((6, 1, 1, 1)) + 0.05).astype(f32)
    elif layout == "group":  # one scale per 16-element group
        s = (rng.random((6, 5, 1, 1)) + 0.05).astype(f32)
    elif layout == "lastaxis":
        s = (rng.random(4) + 0.05).astype(f32)
    else:
        t = t.transpose(3, 1, 2, 0)
        s = (rng.random((1, 1, 1, 6)) + 0.05).astype(f32)
    zp = np.round(rng.standard_normal(s.shape) * 3).astype(f32)
    before = t.copy()
    out = nmath.fake(t, s, zp, -128, 127)
    assert out.shape == t.shape and out.dtype == f32
    np.testing.assert_array_equal(out.view(np.uint32), np_fake(t, s, zp, -128, 127).view(np.uint32))
    np.testing.assert_array_equal(t, before)


def test_fake_fp16_equals_numpy_cast():
    rng = np.random.default_rng(2)
    odd_values = arr(1.00048828125, 1.00146484375, 0.1, 65519.0, 65520.0, -65520.0, 6e-8, 2.9802322e-08,
                  2.9802326e-08, 6.1e-5, 1e-10, 0.0, -0.0, np.inf, -np.inf, np.nan)
    np.testing.assert_array_equal(nmath.fake_fp16(odd_values)[:6], arr(1.0, 1.001953125, 0.0999755859375, 65504.0,
                                                                     np.inf, -np.inf))
    bits = rng.integers(0, 2 ** 32, 200_000, dtype=np.uint64).astype(np.uint32).view(f32)
    for t in (odd_values, bits, (rng.standard_normal((30, 40)) * 1e-5).astype(f32)):
        out = nmath.fake_fp16(t)
        with np.errstate(over="ignore"):
            want = t.astype(np.float16).astype(f32)
        np.testing.assert_array_equal(out, want)  # NaN positions compare equal


@pytest.mark.parametrize("fn, low_bits", [(nmath.fake_bfp16, 16), (nmath.fake_tfp32, 13)])
def test_bf16_tf32_round_to_nearest_even(fn, low_bits):
    np.testing.assert_array_equal(fn(arr(1.0, 3.0, 0.5)), arr(1.0, 3.0, 0.5))
    rng = np.random.default_rng(3)
    t = (rng.standard_normal(10_000) * 1e3).astype(f32)
    out = fn(t)
    assert not (out.view(np.uint32) & ((1 << low_bits) - 1)).any()
    ulp = np.spacing(np.abs(t)) * 2.0 ** (low_bits - 1)  # half a step of the narrow format
    assert (np.abs(out - t) <= ulp).all()
    # A tie: exactly half a step above 1.0 goes down to the even 1.0, above 1+step up.
    step = 2.0 ** (low_bits - 23)
    np.testing.assert_array_equal(fn(arr(1 + step / 2, 1 + 1.5 * step)), arr(1.0, 1 + 2 * step))
    assert np.isnan(fn(arr(np.nan))[0]) and fn(arr(-np.inf))[0] == -np.inf


def _at(buf, byte_offset, n):
    """n float32 elements of a byte buffer from byte_offset on (off a 4-byte boundary if asked)."""
    return np.frombuffer(buf, dtype=f32, count=n, offset=byte_offset)


def _one_by_one(fn, *args):
    """fn over every-other-element views: the strided path, which takes the elements one by one."""
    def spread(a):
        w = np.zeros(2 * a.size, f32)
        w[::2] = a.ravel()
        return w[::2].reshape(a.shape)
    return np.asarray(fn(*(spread(a) if isinstance(a, np.ndarray) and a.size > 1 else a for a in args)))


def test_element_wise_loops_at_any_alignment_write_their_result_and_nothing_else():
    # The vector loops take elements one by one (or under a mask) up to the result's 64-byte
    # line, from a length on, and finish the tail under a mask: at every offset of input and
    # result, even off a 4-byte boundary, and at lengths about that threshold, the result must
    # be the element-wise one and the bytes around the result's view must stay as they were.
    rng = np.random.default_rng(12)
    bits = rng.integers(0, 2 ** 32, 1100, dtype=np.uint64).astype(np.uint32)
    bits[::7] = np.array([0x7F800001, 0xFFC00123, 0x387FE000, 0x477FF000, 0x00000001, 0x80000000, 0x3F808000],
                         np.uint32)[np.arange(bits[::7].size) % 7]  # NaNs, binary16 edges, ties, signs
    values = bits.view(f32)
    ordinary = (rng.standard_normal(1100) * 40).astype(f32)
    scales = (rng.random(1100) * 0.5 + 0.01).astype(f32)
    c_fns = {name: getattr(libnmath.lib, name) for name in ("fake_fp16", "fake_bfp16", "fake_tfp32", "fake")}
    for n in (1, 15, 17, 1023, 1024, 1041):
        for in_off, out_off in ((0, 0), (16, 16), (4, 60), (60, 4), (1, 8), (8, 2)):
            cases = [(name, (values[:n],), (), getattr(nmath, name)) for name in ("fake_fp16", "fake_bfp16", "fake_tfp32")]
            cases += [("fake", (ordinary[:n],), (arr(0.05), arr(3.0)), lambda t, s, z: nmath.fake(t, s, z, -128, 127)),
                      ("fake", (ordinary[:n].reshape(1, n),), (scales[:n], np.round(ordinary[:n] / 40)),
                       lambda t, s, z: nmath.fake(t, s, z, -128, 127))]
            for name, (x,), extra, py_fn in cases:
                src = bytearray(4 * n + 64)
                t = _at(src, in_off, n).reshape(x.shape)
                t[...] = x  # frombuffer over a bytearray is writable
                dst = bytearray(b"\xa5" * (4 * n + 128))
                out = _at(dst, 64 + out_off, n).reshape(x.shape)
                keep = [_c_arr(a) for a in (t, *extra, out)]  # held for the call
                ptrs = [ctypes.c_void_p(c.address) for c in keep]
                rc = c_fns[name](*ptrs[:-1], -128, 127, ptrs[-1]) if name == "fake" else c_fns[name](*ptrs)
                assert rc == 0
                want = _one_by_one(py_fn, x, *extra)
                where = f"{name} n={n} in_off={in_off} out_off={out_off}"
                np.testing.assert_array_equal(out.view(np.uint32), want.view(np.uint32), err_msg=where)
                assert dst[:64 + out_off] == b"\xa5" * (64 + out_off), where
                assert dst[64 + out_off + 4 * n:] == b"\xa5" * (64 - out_off), where


@pytest.mark.parametrize("fn", [nmath.fake_fp16, nmath.fake_bfp16, nmath.fake_tfp32,
                                lambda t: nmath.fake(t, arr(1.0), arr(0.0), -8, 7)])
def test_empty_tensor_and_fresh_result(fn):
    out = fn(np.zeros((0, 3), f32))
    assert out.shape == (0, 3)
    t = arr(1.5, 2.5)
    assert fn(t) is not fn(t)


# --- measures

def lane_block_sum(terms):
    """The documented order of the measures' sums: blocks of 2^16 terms, term k of a block
    into lane k % 16, lanes added in order, then the block totals in order."""
    totals = []
    for b in range(0, terms.size, 1 << 16):
        block = terms[b:b + (1 << 16)]
        lanes = np.zeros(16)
        full = block.size // 16 * 16
        lanes += np.add.reduce(block[:full].reshape(-1, 16), axis=0)  # row after row
        lanes[:block.size - full] += block[full:]
        totals.append(np.cumsum(lanes)[-1])
    return float(np.cumsum(totals)[-1]) if totals else 0.0


def test_measures_sum_in_the_documented_order():
    # Past the size where the work is split over threads, with a block and a lane tail.
    rng = np.random.default_rng(10)
    n = (1 << 20) + 3 * (1 << 16) + 37
    u = (rng.standard_normal(n) * rng.choice([1e-3, 1.0, 1e3], n)).astype(f32)
    v = (u + rng.standard_normal(n).astype(f32)).astype(f32)
    x, y = u.astype(np.float64), v.astype(np.float64)
    want_cos = lane_block_sum(x * y) / (np.sqrt(lane_block_sum(x * x)) * np.sqrt(lane_block_sum(y * y)))
    want_mse = lane_block_sum((x - y) ** 2) / n
    want_pn = [f32(lane_block_sum(np.where(x > 0, x, 0.0))), f32(lane_block_sum(np.where(x < 0, x, 0.0)))]
    # contiguous float32, float64, mixed and strided inputs all take the same order
    wide = np.empty(2 * n, f32)
    wide[::2] = u
    for a, b in [(u, v), (x, y), (u, y), (wide[::2], v)]:
        assert nmath.cosine(a, b) == want_cos
        assert nmath.mean_squared_error(a, b) == want_mse
    for a in (u, x, wide[::2]):
        np.testing.assert_array_equal(nmath.sum_p_n(a), want_pn)
    # one channel of a 4-D pair is the stream of its (n, h, w) elements in C order
    a, b = u[:4 * 3 * 200 * 200].reshape(4, 3, 200, 200), v[:4 * 3 * 200 * 200].reshape(4, 3, 200, 200)
    for c in range(3):
        d = (a[:, c].astype(np.float64) - b[:, c]).ravel()
        assert nmath.mean_squared_error_channel(a, b)[c] == lane_block_sum(d * d) / d.size


def test_sum_p_n_skips_nan_and_zeros():
    t = arr(np.nan, -0.0, 0.0, 2.0, -3.0, np.inf)
    np.testing.assert_array_equal(nmath.sum_p_n(t), [np.inf, -3.0])

def test_cosine_and_mse_match_scipy_and_sklearn_definitions():
    rng = np.random.default_rng(4)
    u, v = rng.standard_normal(1000).astype(f32), rng.standard_normal(1000).astype(f32)
    uu, vv = u.astype(np.float64), v.astype(np.float64)
    assert nmath.cosine(u, v) == pytest.approx(1.0 - (1.0 - uu @ vv / np.sqrt((uu @ uu) * (vv @ vv))), rel=1e-9)
    assert nmath.mean_squared_error(u, v) == pytest.approx(np.average((uu - vv) ** 2), rel=1e-9)
    # strided 1-D views are read through their strides
    w = rng.standard_normal(2000)
    assert nmath.cosine(w[::2], w[1::2]) == pytest.approx(float(w[::2] @ w[1::2] / np.linalg.norm(w[::2])
                                                               / np.linalg.norm(w[1::2])))
    for a, b, want in [([1, 0], [0, 1], 0.0), ([1, 2], [2, 4], 1.0), ([1, 2], [-1, -2], -1.0)]:
        assert nmath.cosine(arr(*a), arr(*b)) == pytest.approx(want)
    assert nmath.mean_squared_error(arr(1, 2, 3), arr(1, 2, 5)) == pytest.approx(4 / 3)
    m = rng.standard_normal((2, 3)).astype(f32)
    assert nmath.mean_squared_error(m, m.reshape(6)) == 0.0


def test_mse_channel():
    u = np.array([0, 0, 1, 1], f32).reshape(1, 2, 1, 2)
    out = nmath.mean_squared_error_channel(u, np.zeros_like(u))
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [0.0, 1.0])
    rng = np.random.default_rng(5)
    a, b = rng.standard_normal((2, 8, 4, 4)).astype(f32), rng.standard_normal((2, 8, 4, 4)).astype(f32)
    want = ((a.astype(np.float64) - b) ** 2).mean(axis=(0, 2, 3))
    np.testing.assert_allclose(nmath.mean_squared_error_channel(a, b), want, rtol=1e-12)
    assert nmath.mean_squared_error_channel(a[0, 0, :3], b[0, 0, :3]).shape == (3,)


@pytest.mark.parametrize("call, match", [
    (lambda: nmath.cosine(arr(1, 2), arr(1, 2, 3)), "u has 2 elements, v has 3"),
    (lambda: nmath.mean_squared_error(np.arange(3), np.arange(3)), "element types"),
    (lambda: nmath.mean_squared_error_channel(np.zeros((1, 2, 2, 2), f32), np.zeros((1, 2, 2, 1), f32)),
     "nmath.mean_squared_error_channel failed: array shapes"),
    (lambda: nmath.fake(np.zeros(3), arr(1.0), arr(0.0), -8, 7), "nmath.fake failed: element types .*float64"),
    (lambda: nmath.fake(np.zeros((2, 3), f32), arr(1, 1), arr(0, 0), -8, 7), "array shapes"),
    (lambda: nmath.fake_fp16(np.zeros(3, np.float16)), "fake_fp16 failed"),
    (lambda: nmath.exLocNorm(np.zeros((1, 2, 3, 4), f32), 3, 4, 2, 1, 1.0, 1.0, 1.0, 1), "exLocNorm failed"),
    (lambda: nmath.calc_kl(np.ones(128, f32), 128), "calc_kl failed"),
    (lambda: nmath.sum_p_n(np.arange(3)), "sum_p_n failed"),
])
def test_failing_kernel_is_reported_not_returned(call, match):
    with pytest.raises(ValueError, match=match):
        call()


@pytest.mark.parametrize("name, tensor", [("calc_kl", np.ones(256, f32)), ("sum_p_n", arr(1, -3, 2))])
def test_a_two_element_result_of_another_rank_is_refused_untouched(name, tensor):
    # The pair is written along the first axis: a [1, 2] result has no second element there,
    # and the write would land past it.
    buf = bytearray(b"\xa5" * 48)
    ret = np.frombuffer(buf, f32, 2, offset=16).reshape(1, 2)
    keep = [_c_arr(tensor), _c_arr(ret)]  # held for the call
    args = [ctypes.c_void_p(keep[0].address), ctypes.c_void_p(keep[1].address)]
    fn = getattr(libnmath.lib, name)
    assert (fn(args[0], 128, args[1]) if name == "calc_kl" else fn(*args)) == 2  # NMATH_ESHAPE
    assert buf == bytearray(b"\xa5" * 48)


def _swapped(a):
    """The same values stored in the other byte order."""
    return a.astype(a.dtype.newbyteorder())


# The kernels read the machine's byte order: an array in the other one would be misread.
@pytest.mark.parametrize("call, what", [
    (lambda: nmath.sum_p_n(_swapped(arr(1, -3))), "nmath.sum_p_n failed: tensor"),
    (lambda: nmath.cosine(arr(1, 2), _swapped(arr(1, 2))), "nmath.cosine failed: v"),
    (lambda: nmath.mean_squared_error(_swapped(np.arange(2.0)), np.arange(2.0)), "nmath.mean_squared_error failed: u"),
    (lambda: nmath.fake(arr(1.0), _swapped(arr(1.0)), arr(0.0), -8, 7), "nmath.fake failed: scale"),
    (lambda: nmath.fake_bfp16(_swapped(arr(1.5))), "nmath.fake_bfp16 failed: tensor"),
    (lambda: nmath.calc_kl(_swapped(np.ones(256, f32)), 128), "nmath.calc_kl failed: distrib"),
    (lambda: _c_arr(_swapped(np.arange(3, dtype=np.int32))), "nmath._c_arr failed: arr"),
])
def test_arrays_not_in_the_machines_byte_order_are_refused(call, what):
    with pytest.raises(ValueError, match=what + r" is dtype\('[<>]\w+'\), not in the machine's byte order"):
        call()
    # converted as the message says, the values are read right
    np.testing.assert_array_equal(nmath.sum_p_n(_swapped(arr(1, -3)).astype("=f4")), [1.0, -3.0])


def test_scalar_arguments_are_converted_strictly():
    with pytest.raises(TypeError):
        nmath.fake(arr(1.0), arr(1.0), arr(0.0), -8.5, 7)
    with pytest.raises(TypeError):
        nmath.calc_kl(np.ones(300, f32), "128")


# --- local response normalisation

def lrn_reference(x, alpha, beta, bias, size):
    n, c, h, w = x.shape
    before = size // 2
    pad = np.zeros((n, c, h + size, w + size))
    pad[:, :, before:before + h, before:before + w] = x.astype(np.float64) ** 2
    s = np.zeros((n, c, h, w))
    for dh in range(size):
        for dw in range(size):
            s += pad[:, :, dh:dh + h, dw:dw + w]
    return (x / (np.float64(f32(bias)) + np.float64(f32(alpha)) / size ** 2 * s) ** np.float64(f32(beta))).astype(f32)


@pytest.mark.parametrize("size", [1, 3, 5, 4])
def test_exlocnorm_matches_within_channel_lrn(size):
    rng = np.random.default_rng(6)
    x = rng.standard_normal((2, 3, 7, 6)).astype(f32)
    out = nmath.exLocNorm(x, 6, 7, 3, 2, 0.3, 0.75, 2.0, size)
    assert out.shape == x.shape and out.dtype == f32
    np.testing.assert_allclose(out, lrn_reference(x, 0.3, 0.75, 2.0, size), rtol=1e-6)
    y = x.copy()
    y[:, 1] *= 10  # another channel's values do not reach channel 0
    np.testing.assert_array_equal(nmath.exLocNorm(y, 6, 7, 3, 2, 0.3, 0.75, 2.0, size)[:, 0], out[:, 0])


# (plane, position of the odd element, its value, alpha, beta, bias, size): each output
# depends on its own window only, whatever lies outside it.
LOCNORM_ODD_CASES = [
    ((1, 8), (0, 0), np.inf, 1.0, 0.75, 1.0, 3),
    ((1, 8), (0, 0), 1e9, 1.0, 0.75, 1.0, 3),
    ((1, 8), (0, 3), np.nan, 1.0, 0.75, 1.0, 3),
    ((6, 7), (1, 2), 1e10, 1e-4, 0.75, 1.0, 5),
    ((6, 7), (0, 6), -np.inf, 1e-4, 0.75, 2.0, 4),
    ((5, 5), (2, 2), np.nan, 0.3, 0.5, 1.0, 1),
]


@pytest.mark.parametrize("plane, at, value, alpha, beta, bias, size", LOCNORM_ODD_CASES)
def test_exlocnorm_an_odd_element_reaches_only_the_windows_that_hold_it(plane, at, value, alpha, beta, bias, size):
    x = np.ones((1, 2) + plane, f32)
    x[0, 1] = np.random.default_rng(9).standard_normal(plane)
    x[0, 1][at] = value
    out = nmath.exLocNorm(x, plane[1], plane[0], 2, 1, alpha, beta, bias, size)
    with np.errstate(invalid="ignore"):
        want = lrn_reference(x, alpha, beta, bias, size)
    np.testing.assert_allclose(out, want, rtol=1e-6, equal_nan=True)
    # the plane of ones is untouched by the other channel, and far from the odd element the
    # other plane's values are finite
    np.testing.assert_array_equal(out[0, 0], nmath.exLocNorm(x[:, :1].copy(), plane[1], plane[0], 1, 1, alpha, beta,
                                                             bias, size)[0, 0])
    before = size // 2
    far = np.ones(plane, bool)
    far[max(0, at[0] - (size - 1 - before)):at[0] + before + 1, max(0, at[1] - (size - 1 - before)):at[1] + before + 1] = 0
    assert far.any() and np.isfinite(out[0, 1][far]).all()


def test_exlocnorm_simple_values():
    x = np.array([1.0, 0.0], f32).reshape(1, 2, 1, 1)
    np.testing.assert_array_equal(nmath.exLocNorm(x, 1, 1, 2, 1, 1, 1, 1, 1).ravel(), [0.5, 0.0])
    x = np.random.default_rng(7).standard_normal((1, 2, 4, 4)).astype(f32)
    np.testing.assert_array_equal(nmath.exLocNorm(x, 4, 4, 2, 1, 0, 0.75, 1, 3), x)


# --- KL search, sums, text

def test_calc_kl_matches_the_direct_search():
    rng = np.random.default_rng(8)
    mags = np.abs(rng.standard_normal(200_000) * rng.choice([0.2, 1.0, 3.0], 200_000))
    counts = np.histogram(mags, bins=320, range=(0, mags.max()))[0].astype(f32)[1:]
    got = nmath.calc_kl(counts, 128)
    assert list(got) == ["min_kl", "min_id"] and isinstance(got["min_id"], int)
    want_kl, want_id = kl_search(counts, 128)
    assert got["min_id"] == want_id
    assert got["min_kl"] == pytest.approx(want_kl, rel=1e-4)


def _c_div(a, b):
    if b != 0:
        return a / b
    return math.nan if a == 0 or math.isnan(a) else math.copysign(math.inf, a) * math.copysign(1.0, b)


def _c_log(x):
    if x == 0:
        return -math.inf
    return math.log(x) if 0 < x < math.inf else (math.inf if x == math.inf else math.nan)


def kl_search_in_order(dist, target_bin):
    """The window search entry by entry, each window on its own, in the kernel's order of
    operations (sums from the first entry on, the C library's log): the bits it must give."""
    d = [float(v) for v in dist]
    n, tb, eps = len(d), target_bin, 0.0001
    suffix, prefix = [0.0] * (n + 1), [0.0] * (n + 1)
    for i in range(n - 1, -1, -1):
        suffix[i] = suffix[i + 1] + d[i]
    for i in range(n):
        prefix[i + 1] = prefix[i] + d[i]
    kl = []
    for t in range(tb, n):
        p = d[:t]
        p[t - 1] += suffix[t]
        nz = [0] * (t + 1)
        for i in range(t):
            nz[i + 1] = nz[i] + (p[i] != 0)
        q, m = [0.0] * t, max(1, t // tb)
        for i in range(tb):
            start = i * m
            mass, stop = prefix[min(t, start + m)] - prefix[start], start + m
            if i == tb - 1:
                mass += prefix[t] - prefix[min(t, tb * m)]
                stop = t - 1
            stop = min(stop, t)
            if start < stop and nz[stop] != nz[start]:
                with np.errstate(over="ignore"):  # a share past float32's range is infinite
                    share = float(f32(float(int(mass)) / float(nz[stop] - nz[start])))
                q[start:stop] = [share] * (stop - start)
        for a in (p, q):
            zeros = sum(1 for x in a if x == 0)
            if zeros < t:
                eps1 = eps * zeros / (t - zeros)
                a[:] = [eps if x == 0 else x - eps1 for x in a]
        sp = sq = 0.0
        for k in range(t):
            sp += p[k]
            sq += q[k]
        div = 0.0
        for k in range(t):
            pk = _c_div(p[k], sp)
            if pk > 0:
                div += pk * _c_log(_c_div(pk, _c_div(q[k], sq)))
            elif pk != 0 or math.isnan(pk):
                div += math.nan
        kl.append(div)
    best = next((w for w, v in enumerate(kl) if math.isnan(v)), None)
    if best is None:
        best = 0
        for w, v in enumerate(kl):
            best = w if v < kl[best] else best
    return f32(kl[best]), best + tb - 1


def _histogram(values, bins):
    return np.histogram(values, bins=bins, range=(0, values.max()))[0].astype(f32)[1:]


_rng = np.random.default_rng(12)
_mags = np.abs(_rng.standard_normal(300_000))
_sparse = _histogram(np.abs(_rng.standard_normal(3_000)), 300)
_fractional = _sparse.astype(np.float64) * 0.1
_fractional[250::7] = 3e-7  # smoothed below zero: the windows that reach it are NaN
_tiny = _histogram(_mags, 320).astype(np.float64) + 1
_tiny[200] = 1e-70  # too small to estimate: the windows that reach it are computed in full
_flat = np.full(300, 50.0, f32)
_flat[::5] = 0


@pytest.mark.parametrize("dist, target_bin", [
    (_histogram(_mags, 320), 128),
    (_histogram(np.maximum(_rng.standard_normal(300_000), 0) ** 3, 300), 128),  # a heavy tail
    (_sparse, 128),  # zeros everywhere in the tail
    (_sparse, 16),
    (_histogram(_mags, 400).astype(np.float64) * 0.37, 128),
    (_fractional, 128),
    (_tiny, 128),
    (np.concatenate([_sparse[:200], np.full(99, 1e70)]), 128),  # too large to estimate: NaN at last
    (np.concatenate([_sparse[:200], [-2.0], _sparse[201:]]), 128),  # a negative count: no estimate
    (_flat, 128),
    (_flat, 1),
], ids=["normal", "heavy-tail", "sparse", "sparse-16", "scaled", "fractional", "tiny", "huge", "negative", "flat",
        "flat-1"])
def test_calc_kl_gives_the_bits_of_the_window_by_window_search(dist, target_bin):
    got = nmath.calc_kl(dist, target_bin)
    want_kl, want_id = kl_search_in_order(dist, target_bin)
    assert got["min_id"] == want_id
    # A NaN's sign is whatever the operation that made it left.
    assert f32(got["min_kl"]).tobytes() == want_kl.tobytes() or (np.isnan(got["min_kl"]) and np.isnan(want_kl))


def test_calc_kl_empty_windows_give_nan():
    counts = np.zeros(200, f32)
    counts[-1] = 4.0  # only the outlier bin holds anything: every q is all zero
    got = nmath.calc_kl(counts, 128)
    assert np.isnan(got["min_kl"]) and got["min_id"] == 127


def test_sum_p_n_returns_a_fresh_result_each_call():
    first = nmath.sum_p_n(arr(1.5, -2.0, 3.0, -0.5))
    second = nmath.sum_p_n(arr(-1.0, -2.0))
    assert first is not second
    np.testing.assert_array_equal(first, [4.5, -2.5])
    np.testing.assert_array_equal(second, [0.0, -3.0])
    np.testing.assert_array_equal(nmath.sum_p_n(np.arange(6.0).reshape(2, 3).T), [15.0, 0.0])


def test_savetxt_round_trips_through_a_non_ascii_path(tmp_path):
    t = (np.random.default_rng(9).standard_normal((3, 4)) * 1e3).astype(f32)
    path = tmp_path / "dump_é_张.txt"
    assert nmath.savetxt(str(path), t) is None
    np.testing.assert_array_equal(np.loadtxt(path, dtype=f32), t.ravel())
    # A name that is not UTF-8, as os.fsdecode gives it.
    odd = tmp_path / os.fsdecode(b"dump\xff.txt")
    assert nmath.savetxt(str(odd), t) is None
    np.testing.assert_array_equal(np.loadtxt(odd, dtype=f32), t.ravel())
    with pytest.raises(ValueError, match="cannot write"):
        nmath.savetxt(str(tmp_path / "missing" / "x.txt"), t)
    with pytest.raises(TypeError):
        nmath.savetxt(b"x.txt", t)
    # A C path ends at its first NUL: the kernel would write another file.
    with pytest.raises(ValueError, match="embedded null character"):
        nmath.savetxt(str(tmp_path / "a\0b.txt"), t)
    assert sorted(os.listdir(tmp_path)) == sorted([path.name, odd.name])


def _cpu_has(flag):
    try:
        with open("/proc/cpuinfo") as f:
            return flag in next((line for line in f if line.startswith("flags")), "").split()
    except OSError:
        return False


def _roads():
    """The kernel roads this CPU can run, narrowest first."""
    roads = ["baseline"]
    if _cpu_has("avx2") and _cpu_has("f16c"):
        roads.append("avx2")
    if all(_cpu_has(f) for f in ("avx512f", "avx512vl", "avx512bw", "avx512dq")):
        roads.append("avx512")
    return roads


def _in_child(code, **env):
    import vexo
    root = os.path.dirname(os.path.dirname(os.path.abspath(vexo.__file__)))
    clean = {k: v for k, v in os.environ.items() if not k.startswith("VEXO_NMATH_")}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={**clean, "PYTHONPATH": root, **env})


def test_switch_forces_the_portable_loops():
    assert libnmath.simd_target in ("avx512", "avx2", "baseline")
    if os.environ.get("VEXO_NMATH_BASELINE") == "1" or os.environ.get("VEXO_NMATH_ROAD") == "baseline":
        assert libnmath.simd_target == "baseline"
    elif not os.environ.get("VEXO_NMATH_ROAD"):
        assert libnmath.simd_target == _roads()[-1]


# The tests that start children on each road run once, not again inside those children.
_ROAD_FORCED = pytest.mark.skipif(os.environ.get("VEXO_NMATH_BASELINE") == "1" or bool(os.environ.get("VEXO_NMATH_ROAD")),
                                  reason="a road is forced already")
_SHOW_ROAD = "from vexo.api import libnmath; print(libnmath.simd_target)"


@_ROAD_FORCED
def test_road_setting_takes_each_road_the_cpu_has_and_refuses_unknown_names():
    roads = _roads()
    for want in ("baseline", "avx2", "avx512"):
        r = _in_child(_SHOW_ROAD, VEXO_NMATH_ROAD=want)
        assert r.returncode == 0, r.stderr[-2000:]
        # A road wider than the CPU's falls back to the widest it has.
        assert r.stdout.strip() == (want if want in roads else roads[-1])
    r = _in_child(_SHOW_ROAD, VEXO_NMATH_BASELINE="1")
    assert r.stdout.strip() == "baseline"
    r = _in_child(_SHOW_ROAD, VEXO_NMATH_ROAD="sse9")
    assert r.returncode != 0 and 'VEXO_NMATH_ROAD must be "baseline", "avx2" or "avx512", not "sse9"' in r.stderr


# Sizes past one block of the sums (65,536 terms), past the loops' cached stretch (1,024) and
# off the sixteen lanes, so that every part of the summation order is crossed.
_SAME_BITS = """
import numpy as np
from vexo.api import libnmath
from vexo.api.libnmath import nmath
rng = np.random.default_rng(7)
out = [libnmath.simd_target]
for n in (5, 1037, 70001, 200003):
    u = (rng.standard_normal(n) * 3).astype(np.float32)
    v = (u + rng.standard_normal(n).astype(np.float32) * 0.1).astype(np.float32)
    out += [repr(nmath.cosine(u, v)), repr(nmath.mean_squared_error(u, v)),
            repr(nmath.cosine(u.astype(np.float64), v.astype(np.float64))),
            nmath.sum_p_n(u).tobytes().hex()]
    # NaNs with payload bits low and high, overflow to infinity, binary16 subnormals.
    nans = np.array([0x7F800001, 0xFFC00123, 0x7FBFFFFF], np.uint32).view(np.float32)
    w = np.concatenate([u * 1e4, u * 1e-6, nans, np.array([-np.inf, 65519.99, 65520.0], np.float32)])
    for f in (nmath.fake_fp16, nmath.fake_bfp16, nmath.fake_tfp32):
        out.append(str(hash(f(w).tobytes())))
print(" ".join(out))
"""


@_ROAD_FORCED
def test_every_road_gives_the_same_bits():
    results = {}
    for road in _roads():
        r = _in_child(_SAME_BITS, VEXO_NMATH_ROAD=road, PYTHONHASHSEED="0")
        assert r.returncode == 0, r.stderr[-2000:]
        got_road, _, figures = r.stdout.strip().partition(" ")
        assert got_road == road
        results[road] = figures
    assert len(set(results.values())) == 1, results


@_ROAD_FORCED
@pytest.mark.parametrize("road", [r for r in _roads()[:-1]])
def test_every_kernel_test_passes_on_the_narrower_roads(road):
    # The loops are chosen once per process, so each other road runs in a child.
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__],
                       capture_output=True, text=True, env={**os.environ, "VEXO_NMATH_ROAD": road})
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert " passed" in r.stdout and "failed" not in r.stdout


def test_import_fails_with_the_loaders_error_when_the_library_is_missing(tmp_path):
    import vexo
    src = os.path.dirname(os.path.abspath(vexo.__file__))
    dst = tmp_path / "vexo"
    # Real directories and __init__ files (the package root is found from them), the rest linked.
    for root, _, files in os.walk(src):
        rel = os.path.relpath(root, src)
        os.makedirs(dst / rel, exist_ok=True)
        for f in files:
            if f == "libnmath.so":
                continue
            s, d = os.path.join(root, f), dst / rel / f
            shutil.copy(s, d) if f.endswith(".py") else os.symlink(s, d)
    r = subprocess.run([sys.executable, "-c", "import vexo.api.libnmath"], cwd=tmp_path, capture_output=True,
                       text=True, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert r.returncode != 0
    assert "OSError" in r.stderr and "libnmath.so" in r.stderr
