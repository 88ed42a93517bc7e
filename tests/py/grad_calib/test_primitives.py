"""The GDQ primitives and the tensor quantiser's ranges: worked values and NumPy references."""
import numpy as np
import pytest

from vexo.api import grad_calib as gc


def test_my_round_sends_halves_up_and_leaves_argument():
    x = np.array([2.5, 3.5, -2.5, -0.5, 0.5, 1.25, -1.75, np.nan, np.inf])
    before = x.copy()
    r = gc.my_round(x)
    np.testing.assert_array_equal(r, [3, 4, -2, 0, 1, 1, -2, np.nan, np.inf])
    np.testing.assert_array_equal(x, before)
    plain = np.array([[0.2, -1.7], [2.49, 7.51]])
    np.testing.assert_array_equal(gc.my_round(plain), np.round(plain))
    # a number or a 0-d array keeps its lack of axes
    for scalar in (2.5, np.float64(2.5), np.array(2.5)):
        r = gc.my_round(scalar)
        assert np.shape(r) == () and r == 3


@pytest.mark.parametrize("x, y, expected", [
    (6.0, 3.0, 2.0),
    (1.0, 0.0, 1e15),
    (1.0, -1e-20, -1e15),
    (1.0, 1e-20, 1e15),
    (0.0, 0.0, 0.0),
])
def test_safe_div(x, y, expected):
    assert gc.safe_div(x, y) == pytest.approx(expected)
    assert np.shape(gc.safe_div(x, np.array(y))) == ()
    np.testing.assert_allclose(gc.safe_div(np.full((2, 2), x), np.array([[y], [y]])), expected)


def test_repeat_interleave_groups_and_extra_axes():
    s, z = gc.repeat_interleave(np.zeros((2, 6)), 3, np.array([[1.0, 2], [3, 4]]), None)
    np.testing.assert_array_equal(s, [[1, 1, 1, 2, 2, 2], [3, 3, 3, 4, 4, 4]])
    assert z is None
    s, z = gc.repeat_interleave(np.zeros((2, 6, 3, 3)), -1, np.ones((2, 1)), np.zeros((2, 1)))
    assert s.shape == z.shape == (2, 6, 1, 1)


@pytest.mark.parametrize("x, scale, zero, lo, hi, kw, expected", [
    (1.25, 0.5, 0.0, -8, 7, {"return_int": True}, 3),
    (1.25, 0.5, 0.0, -8, 7, {}, 1.5),
    (-1.25, 0.5, 0.0, -8, 7, {"return_int": True}, -2),
    (-1.25, 0.5, 0.0, -8, 7, {}, -1.0),
    (100, 0.5, 0.0, -8, 7, {"return_int": True}, 7),
    (100, 0.5, 0.0, -8, 7, {}, 3.5),
    (-100, 0.5, 0.0, -8, 7, {}, -4.0),
    (1.5, 0.5, 0.25, 0, 15, {"return_int": True}, 3),
    (1.5, 0.5, 0.25, 0, 15, {}, 1.75),
    (1.25, 0.5, 8, 0, 15, {"zero_no_shift": True}, 1.5),
    (1.25, 0.5, 8, 0, 15, {"zero_no_shift": True, "return_int": True}, 11),
    (1.25, 0.5, 8, 0, 15, {"zero_no_shift": True, "scale_out": 0.25, "zero_out": 0.1}, 2.85),
])
def test_quantize_worked_values(x, scale, zero, lo, hi, kw, expected):
    kw = {k: (np.full((1, 1), v) if k in ("scale_out", "zero_out") else v) for k, v in kw.items()}
    r = gc.quantize(np.full((1, 1), x), np.full((1, 1), scale), np.full((1, 1), zero), lo, hi, **kw)
    assert r[0, 0] == pytest.approx(expected)
    scalar = gc.quantize(x, scale, zero, lo, hi, **{k: float(v[0, 0]) if k in ("scale_out", "zero_out") else v
                                                   for k, v in kw.items()})
    assert np.shape(scalar) == () and scalar == pytest.approx(expected)


def test_quant_errors_match_numpy():
    rng = np.random.default_rng(0)
    x, q = rng.normal(size=(4, 6)), rng.normal(size=(4, 6))
    a = rng.normal(size=(6, 6))
    h = a @ a.T
    np.testing.assert_allclose(gc.cal_quant_error(x, q, np.eye(6)), ((q - x) ** 2).sum(1))
    np.testing.assert_allclose(gc.cal_quant_error(x, q, h), np.einsum("ij,jk,ik->i", q - x, h, q - x))
    for bad in (np.zeros(6), np.zeros((4, 6, 1))):
        with pytest.raises(AssertionError):
            gc.cal_quant_error(bad, q, h)

    scale = np.full((4, 2), 0.3)
    zero = np.array([[1.0, -2], [0, 3], [2, 2], [-1, 0]])
    s, z = np.repeat(scale, 3, 1), np.repeat(zero, 3, 1)
    xq = gc.quantize(x, s, z, -8, 7, zero_no_shift=True)
    args = (x, scale, zero, None, None)
    err = gc.cal_quant_err_scale_zero(*args, False, -8, 7, 3, h, zero_no_shift=True)
    np.testing.assert_allclose(err, gc.cal_quant_error(x, xq, h))
    np.testing.assert_array_equal(err, gc.cal_quant_err_scale_zero(*args, True, -8, 7, 3, h, zero_no_shift=True))
    x0 = x + 0.1
    np.testing.assert_allclose(gc.cal_quant_err_scale_zero(*args, False, -8, 7, 3, h, x0=x0, zero_no_shift=True),
                               gc.cal_quant_error(x0, xq, h))
    with pytest.raises(AssertionError):
        gc.cal_quant_err_scale_zero(*args, False, -8, 7, 3)


def test_configure_defaults_and_bits():
    q = gc.Quantizer()
    q.configure()
    assert (q.max_bound, q.min_bound, q.perchannel, q.sym, q.grid, q.maxshrink, q.thr,
            q.iters_for_scale, q.zero_no_shift) == (7, -8, True, False, 200, 0.8, 0.01, 4, True)
    q.configure(bits=8, sym=True)
    assert (q.max_bound, q.min_bound, q.sym, q.grid) == (127, -128, True, 200)
    q.configure(bits=32)
    assert (q.max_bound, q.min_bound) == (2**31 - 1, -2**31)
    for bits in (0, 33, 64):
        with pytest.raises(ValueError, match=f"configure: bits must be from 1 to 32, got {bits}"):
            q.configure(bits=bits)


@pytest.mark.parametrize("sym, row, expected", [
    (False, [2, 3], (0, 3)),
    (False, [0, 0], (-1, 1)),
    (True, [0, 0], (-1, 1)),
    (True, [-3, 1, 2], (-3, 3)),
    (True, [1, 5], (0, 5)),
    (True, [-5, -1], (-5, 5)),
    (False, [-5, -1], (-5, 0)),
])
def test_get_minmax_rows(sym, row, expected):
    q = gc.Quantizer()
    q.configure(sym=sym)
    lo, hi = q.get_minmax(np.array([row], float), -1)
    assert (lo[0, 0], hi[0, 0]) == expected


def test_get_minmax_group_shapes():
    x = np.random.default_rng(1).normal(size=(8, 36))
    q = gc.Quantizer()
    q.configure()
    for gs, shape in ((12, (8, 3)), (-1, (8, 1)), (36, (8, 1))):
        lo, hi = q.get_minmax(x, gs)
        assert lo.shape == hi.shape == shape
    lo, hi = q.get_minmax(x, 12)
    np.testing.assert_array_equal(hi, np.maximum(x.reshape(8, 3, 12).max(2), 0))
    for gs in (10, -2, -12):  # a negative size divides the row but makes no groups
        with pytest.raises(AssertionError):
            q.get_minmax(x, gs)
    q.configure(perchannel=False)
    assert q.get_minmax(x, -1)[0].shape == (1, 1)
    assert q.get_minmax(x, 12)[0].shape == (1, 24)


@pytest.mark.parametrize("sym, zns, lo, hi, scale, zero", [
    (False, True, -1.5, 6.0, 0.5, -5.0),
    (False, False, -1.5, 6.0, 0.5, 2.5),
    (True, True, -3.0, 3.0, 0.4, 0.0),
])
def test_scale_zero_by_minmax_places_range_on_bounds(sym, zns, lo, hi, scale, zero):
    q = gc.Quantizer()
    q.configure(sym=sym, zero_no_shift=zns)
    s, z = q.get_scale_zero_by_minmax(np.array([[hi]]), np.array([[lo]]))
    assert s[0, 0] == pytest.approx(scale) and z[0, 0] == pytest.approx(zero)
    if not sym:
        codes = q.get_fake_int_in(np.array([[lo, hi]]), s, z)
        np.testing.assert_array_equal(codes, [[-8, 7]])


def test_get_fake_int_in_follows_field_unless_overridden():
    q = gc.Quantizer()
    q.configure()
    x, s, z = np.array([[1.25]]), np.array([[0.5]]), np.array([[2.0]])
    assert q.get_fake_int_in(x, s, z)[0, 0] == 5          # zero-point form: 3 + 2
    assert q.get_fake_int_in(x, s, z, zero_no_shift=False)[0, 0] == -1  # (1.25 - 2) / 0.5
    q.free()
    assert q.zero_no_shift is True
