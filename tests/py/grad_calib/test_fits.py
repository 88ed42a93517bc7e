"""Shrinking-grid search, least-squares fits for fixed codes, the per-group solver and the
2x2 solver, against NumPy float64 references."""
import numpy as np
import pytest

from vexo.api import grad_calib as gc


def quantizer(**kw):
    q = gc.Quantizer()
    q.configure(**kw)
    return q


def spd(n, seed):
    a = np.random.default_rng(seed).normal(size=(n, n + 4))
    return a @ a.T / n


@pytest.mark.parametrize("a, b, c, d, e, f, x, y", [
    (2, 1, 5, 1, 3, 10, 1, 3),
    (1, 2, 3, 2, 4, 6, 0, 0),
    (1, 1, 1, 1, 1, 2, -1e5, 1e5),
])
def test_linear_eq_worked_systems(a, b, c, d, e, f, x, y):
    rx, ry = gc.get_linear_eq(a, b, c, d, e, f)
    assert rx == pytest.approx(x) and ry == pytest.approx(y)
    assert np.shape(rx) == np.shape(ry) == ()


def test_linear_eq_replaces_small_determinants_per_element():
    # Determinants -3e-6, 3e-6, 1e-5 and 2e-5 with c = 1, f = 0, b = 0: x = e / deno.
    det = np.array([-3e-6, 3e-6, 1e-5, 2e-5])
    x, _ = gc.get_linear_eq(det, np.zeros(4), np.ones(4), np.zeros(4), np.ones(4), np.zeros(4))
    np.testing.assert_allclose(x, 1 / np.array([-1e-5, 1e-5, 1e-5, 2e-5]))


def test_grid_search_keeps_best_and_steps_truncated():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(6, 24))
    x[0, 0] = 8.0  # an outlier the search should clip
    h = spd(24, 4)
    q = quantizer()
    lo, hi = q.get_minmax(x, -1)
    s, z, best, bestp = q.get_scale_and_zero(lo, hi, x, h)
    s0, z0 = q.get_scale_zero_by_minmax(hi, lo)
    base = gc.cal_quant_err_scale_zero(x, s0, z0, None, None, False, -8, 7, -1, h, zero_no_shift=True)
    assert np.all(best <= base) and np.any(best < base) and np.any(bestp < 1)
    np.testing.assert_allclose(best, gc.cal_quant_err_scale_zero(x, s, z, None, None, False, -8, 7, -1, h,
                                                                 zero_no_shift=True))
    # No candidate when maxshrink x grid < 1: the starting point comes back.
    q = quantizer(grid=1, maxshrink=0.5)
    s, z, best, bestp = q.get_scale_and_zero(lo, hi, x, h)
    np.testing.assert_array_equal(s, s0)
    assert np.all(np.isinf(best)) and np.all(bestp == 1)
    # Given factors replay the search without scoring.
    q = quantizer()
    xq, p = q.quant_via_minmax(x, -1, h)
    xq2, p2 = q.quant_via_minmax(x, -1, h, bestp=p)
    np.testing.assert_array_equal(xq, xq2)
    np.testing.assert_array_equal(p, p2)


def grid_reference(q, lo, hi, x, h, groupsize, bits, x0=None, best=None, scale=None, zero=None):
    """The symmetric shrinking grid scored directly: (s a - y) h (s a - y)^T at every step."""
    y = x if x0 is None else x0
    top = 2 ** (bits - 1) - 1
    n = x.shape[1] if groupsize == -1 else groupsize
    best = np.full(x.shape[0], np.inf) if best is None else best.copy()
    early_exit = scale is None  # a step that improves no row ends a search from min/max
    scale, zero = (q.get_scale_zero_by_minmax(hi, lo) if scale is None else (scale.copy(), zero.copy()))
    bestp = np.ones(x.shape[0])
    for i in range(int(q.maxshrink * q.grid)):
        p = 1.0 - i / q.grid
        s1, z1 = q.get_scale_zero_by_minmax(hi * p, lo * p)
        s = np.repeat(s1, n, axis=1)
        r = np.clip(np.floor(x / s + 0.5), -top - 1, top) * s - y
        err = np.einsum("ij,jk,ik->i", r, h, r)
        better = err < best
        best[better], bestp[better] = err[better], p
        scale[better], zero[better] = s1[better], z1[better]
        if early_exit and not better.any():
            break
    return scale, zero, best, bestp


@pytest.mark.parametrize("bits, groupsize, given", [
    (4, -1, False), (4, 8, False), (8, -1, False), (4, 6, True), (8, 12, True),
])
def test_symmetric_grid_matches_direct_scoring(bits, groupsize, given):
    # The symmetric search scores its steps incrementally; it must choose what direct
    # scoring of every step chooses, with the same errors.
    rng = np.random.default_rng(bits * 100 + groupsize)
    x = rng.standard_t(4, size=(9, 24))
    x[2, 5] = 9.0  # an outlier that clamps
    x[4] = 0.0  # a zero row: its range becomes [-1, 1]
    h = spd(24, 8)
    q = quantizer(bits=bits, sym=True)
    lo, hi = q.get_minmax(x, groupsize)
    kw = {}
    if given:
        s0, z0 = q.get_scale_zero_by_minmax(hi, lo)
        x0 = x + rng.normal(scale=0.01, size=x.shape)
        best = gc.cal_quant_err_scale_zero(x, s0, z0, None, None, True, -2 ** (bits - 1), 2 ** (bits - 1) - 1,
                                           groupsize, h, x0, zero_no_shift=True)
        kw = dict(x0=x0, best=best, scale=s0, zero=z0)
    s, z, best, bestp = q.get_scale_and_zero(lo, hi, x, h, groupsize=groupsize, **kw)
    rs, rz, rbest, rbestp = grid_reference(q, lo, hi, x, h, groupsize, bits, **kw)
    np.testing.assert_array_equal(bestp, rbestp)
    np.testing.assert_array_equal(s, rs)
    np.testing.assert_array_equal(z, rz)
    np.testing.assert_allclose(best, rbest, rtol=1e-10, atol=1e-12)
    assert np.any(bestp < 1)


@pytest.mark.parametrize("groupsize", [-1, 6])
def test_symmetric_grid_weights_by_a_non_symmetric_hessian_as_given(groupsize):
    # r h r^T of a non-symmetric h: the incremental scoring must see both of its sides.
    rng = np.random.default_rng(11)
    x = rng.standard_t(3, size=(7, 24))
    h = spd(24, 12) + rng.normal(scale=0.5, size=(24, 24))
    x0 = x + rng.normal(scale=0.05, size=x.shape)
    q = quantizer(sym=True)
    lo, hi = q.get_minmax(x, groupsize)
    s, z, best, bestp = q.get_scale_and_zero(lo, hi, x, h, groupsize=groupsize, x0=x0)
    rs, rz, rbest, rbestp = grid_reference(q, lo, hi, x, h, groupsize, 4, x0=x0)
    np.testing.assert_array_equal(bestp, rbestp)
    np.testing.assert_array_equal(s, rs)
    np.testing.assert_allclose(best, rbest, rtol=1e-9, atol=1e-10)


def lstsq_rows(x0, codes, h, offset):
    """Per-row weighted least squares of x0 against codes (and an offset) in NumPy."""
    out = []
    for r in range(x0.shape[0]):
        a = np.stack([codes[r], np.ones_like(codes[r])], 1) if offset else codes[r][:, None]
        out.append(np.linalg.solve(a.T @ h @ a, a.T @ h @ x0[r]))
    return np.array(out)


@pytest.mark.parametrize("sym", [False, True])
@pytest.mark.parametrize("hess", ["eye", "spd"])
def test_fit_for_fixed_codes_is_weighted_least_squares(sym, hess):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(5, 12))
    h = np.eye(12) if hess == "eye" else spd(12, 6)
    q = quantizer(sym=sym, zero_no_shift=False)
    codes = rng.integers(-8, 8, size=(5, 12)).astype(float)
    s, z, err = q.get_scale_and_zero_out(x, None, None, h, x_int=codes)
    ref = lstsq_rows(x, codes, h, offset=not sym)
    assert s.shape == z.shape == (5, 1) and err.shape == (5,)
    np.testing.assert_allclose(s[:, 0], ref[:, 0], atol=1e-5)
    if not sym:
        np.testing.assert_allclose(z[:, 0], ref[:, 1], atol=1e-5)
    else:
        assert np.all(z == 0)
    approx = codes * s + (0 if sym else z)
    np.testing.assert_allclose(err, gc.cal_quant_error(x, approx, h), rtol=1e-9)


def test_fit_exact_line_and_zero_no_shift_and_fatal():
    codes = np.tile(np.arange(-4, 4, dtype=float), (3, 1))
    x0 = 2 * codes + 0.5
    s, z, err = quantizer(zero_no_shift=False).get_scale_and_zero_out(x0, None, None, np.eye(8), x_int=codes)
    np.testing.assert_allclose(s, 2) and np.testing.assert_allclose(z, 0.5)
    np.testing.assert_allclose(err, 0, atol=1e-12)
    s, z, err = quantizer().get_scale_and_zero_out(x0, None, None, np.eye(8), x_int=codes)
    np.testing.assert_allclose(z, 0, atol=1e-12)
    np.testing.assert_allclose(err, 8 * 0.25)
    # All-zero codes: scale 0, and the offset stays finite under zero_no_shift.
    s, z, err = quantizer().get_scale_and_zero_out(x0, None, None, np.eye(8), x_int=np.zeros((3, 8)))
    assert np.all(np.isfinite(z)) and np.all(s == 0)
    h = np.eye(8)
    h[0, 0] = np.nan
    with pytest.raises(ValueError, match="Fatal Error"):
        quantizer().get_scale_and_zero_out(x0, None, None, h, x_int=codes)


@pytest.mark.parametrize("sym", [False, True])
@pytest.mark.parametrize("hess", ["eye", "spd", "asymmetric"])
def test_group_solver_is_per_group_least_squares(sym, hess):
    rng = np.random.default_rng(7)
    x0 = rng.normal(size=(8, 36))
    h = np.eye(36) if hess == "eye" else spd(36, 8)
    if hess == "asymmetric":  # the systems are symmetrised; the right-hand sides take x0 h as it is
        h = h + np.triu(rng.normal(size=(36, 36)), 1)
    codes = rng.integers(-8, 8, size=(8, 36)).astype(float)
    q = quantizer(sym=sym, zero_no_shift=False)
    s, z, err = q.get_scale_and_zero_out_group(H=h, groupsize=12, x0=x0, x_int=codes)
    assert s.shape == z.shape == (8, 3) and err.shape == (8,)
    # Reference: one joint least-squares system per row over all groups.
    for r in range(8):
        cols = []
        for g in range(3):
            m = np.zeros(36)
            m[g * 12:(g + 1) * 12] = codes[r, g * 12:(g + 1) * 12]
            cols.append(m)
        if not sym:
            for g in range(3):
                m = np.zeros(36)
                m[g * 12:(g + 1) * 12] = 1
                cols.append(m)
        a = np.stack(cols, 1)
        m = a.T @ h @ a
        if not sym:
            m[3:, :3] = m[:3, 3:].T  # the offset rows mirror the scale rows' block
        ref = np.linalg.solve((m + m.T) / 2, x0[r] @ h @ a)
        np.testing.assert_allclose(s[r], ref[:3], atol=1e-5)
        np.testing.assert_allclose(z[r], 0 if sym else ref[3:], atol=1e-5)
    # Solving by blocks of rows gives the same rows.
    top = q.get_scale_and_zero_out_group(H=h, groupsize=12, x0=x0[:3], x_int=codes[:3])
    np.testing.assert_array_equal(top[0], s[:3])
    with pytest.raises(Exception):
        q.get_scale_and_zero_out_group(H=h, groupsize=10, x0=x0, x_int=codes)


def test_group_solver_hands_over_and_damps_zero_groups(capsys):
    rng = np.random.default_rng(9)
    x = rng.normal(size=(4, 24))
    h = spd(24, 10)
    q = quantizer()
    lo, hi = q.get_minmax(x, -1)
    sc, ze = q.get_scale_zero_by_minmax(hi, lo)
    for gs in (-1, 24):
        got = q.get_scale_and_zero_out_group(x, sc, ze, h, gs)
        want = q.get_scale_and_zero_out(x, sc, ze, h)
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)
    codes = rng.integers(-8, 8, size=(4, 24)).astype(float)
    codes[1, :12] = 0  # a singular row: the damped retry must still solve it
    for sym in (False, True):
        s, z, err = quantizer(sym=sym).get_scale_and_zero_out_group(H=h, groupsize=12, x0=x, x_int=codes)
        assert np.all(np.isfinite(s)) and np.all(np.isfinite(err))
    with pytest.raises(AssertionError):
        quantizer(sym=True).get_scale_and_zero_out_group(x, np.repeat(sc, 2, axis=1), np.ones((4, 2)), h, 12)
    assert "1" in capsys.readouterr().out
    # One scale per row where the groups want two is refused, not read past its end.
    with pytest.raises(ValueError, match=r"scale of shape \(4, 12\) does not broadcast to x of shape \(4, 24\)"):
        quantizer().get_scale_and_zero_out_group(x, sc, np.zeros((4, 2)), h, 12)


def group_problem(dtype=np.float64, seed=7):
    rng = np.random.default_rng(seed)
    x0 = rng.normal(size=(8, 36)).astype(dtype)
    codes = rng.integers(-8, 8, size=(8, 36)).astype(dtype)
    return spd(36, 8).astype(dtype), x0, codes


@pytest.mark.parametrize("sym", [False, True])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_group_solver_results_are_float32_and_double_precision_follows_the_codes(sym, dtype):
    h, x0, codes = group_problem(dtype)
    q = quantizer(sym=sym, zero_no_shift=False)
    wide = q.get_scale_and_zero_out_group(H=h, groupsize=12, x0=x0, x_int=codes)
    assert wide[0].dtype == wide[1].dtype == np.float32
    narrow = q.get_scale_and_zero_out_group(H=h, groupsize=12, x0=x0, x_int=codes, double_precision=False)
    assert narrow[0].dtype == narrow[1].dtype == np.float32
    if dtype == np.float64:
        # float64 codes are solved in float64 either way.
        for a, b in zip(narrow, wide):
            np.testing.assert_array_equal(a, b)
    else:
        # float32 codes without double precision: solved in float32, so rounded otherwise.
        assert not np.array_equal(narrow[0], wide[0])
        np.testing.assert_allclose(narrow[0], wide[0], rtol=1e-4)
        np.testing.assert_allclose(narrow[1], wide[1], rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("where, bad, message", [
    ("H", np.nan, "H holds NaN"),
    ("H", np.inf, "H holds an infinity"),
    ("x0", np.nan, "x0 holds NaN"),
    ("x_int", -np.inf, "x_int holds an infinity"),
    ("x", np.nan, "the codes derived from x, scale and zero holds NaN"),
])
def test_group_solver_names_a_nan_or_infinity_in_its_inputs(where, bad, message):
    h, x0, codes = group_problem()
    q = quantizer(zero_no_shift=False)
    args = {"H": h, "groupsize": 12, "x0": x0, "x_int": codes}
    if where == "x":
        lo, hi = q.get_minmax(x0, 12)
        scale, zero = q.get_scale_zero_by_minmax(hi, lo)
        x = x0.copy()
        x[2, 5] = bad
        args = {"x": x, "scale": scale, "zero": zero, "H": h, "groupsize": 12, "x0": x0}
    else:
        args[where] = args[where].copy()
        args[where][3, 3] = bad
    with pytest.raises(ValueError, match=f"get_scale_and_zero_out_group: {message}$"):
        q.get_scale_and_zero_out_group(**args)
    # Finite inputs whose products overflow are named as such, not as a singular matrix.
    with pytest.raises(ValueError, match="the system of row 0 holds .*: the products of the codes, H and x0 overflow"):
        q.get_scale_and_zero_out_group(H=np.eye(36) * 1e306, groupsize=12, x0=x0 * 1e3, x_int=codes)


def test_find_params_stages():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(6, 24))
    h = spd(24, 12)
    q = quantizer(iters_for_scale=0)
    lo, hi = q.get_minmax(x, 12)
    s0, z0 = q.get_scale_zero_by_minmax(hi, lo)
    s, z, so, zo, best = q.find_params(x, 12, h)
    np.testing.assert_array_equal(s, s0)
    np.testing.assert_allclose(zo, -s0 * z0)  # zero-point form: offset = -scale * zero
    q.iters_for_scale = 1
    s1, z1, so1, zo1, best1 = q.find_params(x, 12, h, best=np.zeros(6))
    np.testing.assert_array_equal(so1, s1)
    assert np.all(best1 <= best)
    q.iters_for_scale = 4
    s4, z4, so4, zo4, best4 = q.find_params(x, 12, h)
    np.testing.assert_array_equal(s4, s1)
    want = q.get_scale_and_zero_out_group(x, s1, z1, h, 12, x0=None)
    for g, w in zip((so4, zo4, best4), want):
        np.testing.assert_array_equal(g, w)
    # Out of memory in the refinement: the grid-search result stands.
    gc._inject_out_of_memory(1)
    got = q.find_params(x, 12, h)
    for g, w in zip(got, (s1, z1, so1, zo1, best1)):
        np.testing.assert_array_equal(g, w)
    q = quantizer(zero_no_shift=False, iters_for_scale=1)
    s, z, so, zo, _ = q.find_params(x, -1, h)
    np.testing.assert_array_equal(zo, z)
