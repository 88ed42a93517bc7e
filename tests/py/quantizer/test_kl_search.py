"""The KL threshold searches, their distribution helpers and the magnitude spread figure,
against NumPy: np.histogram's own counts and edges, and the searches written out step by
step in kl_reference."""
import numpy as np
import pytest

from onnx import helper

import kl_reference as ref
import log_records
from onnx_models import make_model
from vexo import _probe
from vexo.api.model_net import IRGraph
from vexo.api import quantizer as qz
from vexo.api.libnmath import nmath

rng = np.random.default_rng(23)


@pytest.fixture
def logs():
    yield from log_records.capture()


def normal(n=20000, dtype=np.float32):
    return rng.normal(size=n).astype(dtype)


# Calibration-like tensors: symmetric, rectified, negative only, heavy-tailed, float64.
TENSORS = {
    "normal": normal(),
    "relu": np.maximum(normal(), 0),
    "negative": -np.abs(normal()),
    "laplace_outliers": np.concatenate([rng.laplace(size=20000), [40.0, -35.0]]).astype(np.float32),
    "float64": normal(dtype=np.float64),
    "few_values": np.array([-1.0, 0.25, 3.0, 4.0], np.float32),
}


# --- the histogram the searches share -------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32])
@pytest.mark.parametrize("nbins", [1, 7, 1024])
@pytest.mark.parametrize("first", [0.0, 0.7])
def test_histogram_counts_equal_numpys_including_values_on_edges(dtype, nbins, first):
    base = np.abs(rng.normal(scale=3, size=5000)).astype(dtype)
    top = base.max()
    lo = dtype(first)
    edges = np.histogram(base, bins=nbins, range=(lo, top))[1].astype(dtype)
    # Values lying exactly on NumPy's own edges, one ulp either side of them, outside the
    # range, and NaN.
    values = np.concatenate([base, edges, [-1, top * 2]]).astype(dtype)
    if values.dtype.kind == "f":
        values = np.concatenate([values, np.nextafter(edges, -np.inf), np.nextafter(edges, np.inf), [np.nan]]).astype(dtype)
    # Spread through the array, so that the packed loop meets them as well as the tail does.
    values = np.concatenate([values, rng.permutation(values)])
    got = _probe.kl_histogram(values, nbins, float(lo), float(top))
    np.testing.assert_array_equal(got, np.histogram(values, bins=nbins, range=(lo, top))[0])
    signed = np.concatenate([values, -values]).astype(dtype)
    if dtype != np.int32:
        got = _probe.kl_histogram(signed, nbins, float(lo), float(top), take_abs=True)
        np.testing.assert_array_equal(got, np.histogram(np.abs(signed), bins=nbins, range=(lo, top))[0])


def test_histogram_of_a_large_batch_split_over_cores_equals_numpys():
    x = rng.normal(size=3_000_000).astype(np.float32)
    top = float(np.abs(x).max())
    got = _probe.kl_histogram(x, 1024, 0.0, top, take_abs=True)
    np.testing.assert_array_equal(got, np.histogram(np.abs(x), bins=1024, range=(0, np.float32(top)))[0])


def test_histogram_refuses_what_numpy_refuses():
    x = np.ones(3, np.float32)
    for args, message in [((0, 0.0, 1.0), "`bins` must be positive"),
                          ((4, 0.0, float("nan")), r"supplied range of \[0.0, nan\] is not finite"),
                          ((4, 2.0, 1.0), "max must be larger than min")]:
        with pytest.raises(ValueError, match=message):
            _probe.kl_histogram(x, *args)


# --- the fast search over the native kernel -------------------------------------------

@pytest.mark.parametrize("name", list(TENSORS))
@pytest.mark.parametrize("nbins", [1024, 2048])
def test_fast_search_matches_the_reference(name, nbins):
    x = TENSORS[name]
    before = x.copy()
    t_min, t_max = x.min(), x.max()
    low, high = qz._threshold_distribution_opt(x, t_min, t_max, nbins)
    want = ref.threshold_distribution_opt(nmath, x, t_min, t_max, nbins)
    np.testing.assert_allclose([float(low), float(high)], [float(v) for v in want], rtol=1e-6)
    assert t_min <= low <= high <= t_max
    np.testing.assert_array_equal(x, before)


def test_fast_search_narrows_symmetrically_and_keeps_the_observed_side():
    x = TENSORS["normal"]
    low, high = qz._threshold_distribution_opt(x, x.min(), x.max(), 1024)
    assert x.min() < low == -high and high < x.max() and isinstance(low, np.floating)
    relu = TENSORS["relu"]
    low, high = qz._threshold_distribution_opt(relu, relu.min(), relu.max(), 1024)
    assert low == relu.min() and high < relu.max()
    neg = TENSORS["negative"]
    low, high = qz._threshold_distribution_opt(neg, neg.min(), neg.max(), 1024)
    assert high == neg.max() and low > neg.min()


def test_fast_search_without_narrowing_returns_the_objects_passed():
    x = np.array([0.0, 0.0, 0.0, 5.0], np.float32)  # every window empty: no divergence below 0.1
    t_min, t_max = float(x.min()), float(x.max())
    low, high = qz._threshold_distribution_opt(x, t_min, t_max, 1024)
    assert low is t_min and high is t_max
    # A degenerate range returns at once and leaves even a writeable tensor alone.
    c = np.full(8, -2.0, np.float32)
    lo, hi = np.float32(-2.0), np.float32(-2.0 + 1e-6)
    got = qz._threshold_distribution_opt(c, lo, hi, 1024, tesor_can_write=True)
    assert got[0] is lo and got[1] is hi and (c == -2.0).all()


@pytest.mark.parametrize("layout", ["contiguous", "strided"])
def test_fast_search_may_overwrite_the_tensor_with_its_magnitudes(layout):
    x = normal(40000)
    held = x if layout == "contiguous" else x[::2]
    before = held.copy()
    want = qz._threshold_distribution_opt(before.copy(), before.min(), before.max(), 1024)
    got = qz._threshold_distribution_opt(held, before.min(), before.max(), 1024, tesor_can_write=True)
    assert [float(v) for v in got] == [float(v) for v in want]
    np.testing.assert_array_equal(held, np.abs(before))


def test_fast_search_refuses_too_few_bins_and_bad_bit_widths():
    x = TENSORS["normal"]
    with pytest.raises(ValueError, match="nbins must exceed target_bin"):
        qz._threshold_distribution_opt(x, x.min(), x.max(), 129)
    for search in (lambda: qz._threshold_distribution_opt(x, x.min(), x.max(), 1024, 0),
                   lambda: qz._threshold_distribution(x, 1024, 40),
                   lambda: qz.compute_kl_divergence(x, 1024, -1)):
        with pytest.raises(ValueError, match="bit_width must be from 1 to 31"):
            search()


INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize("t_min, t_max", [(-1.0, INF), (-INF, 1.0), (-INF, INF), (INF, INF), (-INF, -INF),
                                          (NAN, 1.0), (-1.0, NAN), (NAN, NAN)])
def test_fast_search_refuses_a_range_that_is_not_finite(t_min, t_max):
    # An infinite end is no number to be close to: the range must never come back infinite.
    x = normal(1000)
    before = x.copy()
    with pytest.raises(ValueError, match=r"KL threshold search of the tensor got a range that is not finite: "
                                         rf"t_min={t_min!r}, t_max={t_max!r}"):
        qz._threshold_distribution_opt(x, t_min, t_max, 1024, tesor_can_write=True)
    np.testing.assert_array_equal(x, before)


@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan])
def test_searches_over_data_refuse_values_that_are_not_finite(bad, logs):
    x = np.concatenate([normal(1000), [bad]]).astype(np.float32)
    for search in (lambda: qz._threshold_distribution(x, 400), lambda: qz.compute_kl_divergence(x, 512)):
        with pytest.raises(ValueError, match="KL threshold search of the tensor got a range that is not finite"):
            search()


# --- the search run wholly in the quantiser ------------------------------------------

@pytest.mark.parametrize("name", list(TENSORS))
def test_full_search_matches_the_reference(name):
    x = TENSORS[name]
    before = x.copy()
    got = qz._threshold_distribution(x, 400)
    want = ref.threshold_distribution(x, 400)
    np.testing.assert_allclose([float(v) for v in got], [float(v) for v in want], rtol=1e-9)
    np.testing.assert_array_equal(x, before)


def test_full_search_defaults_and_bounds():
    x = TENSORS["laplace_outliers"]
    low, high = qz._threshold_distribution(x)
    want = ref.threshold_distribution(x)
    np.testing.assert_allclose([low, high], [float(v) for v in want], rtol=1e-9)
    assert x.min() < low == -high < 0 < high < x.max()
    relu = TENSORS["relu"]
    low, high = qz._threshold_distribution(relu, 400)
    assert low == relu.min()


@pytest.mark.parametrize("x, want", [
    (np.full(5, 3.0, np.float32), (3.0, 3.0)),
    (np.array([1.0, 1.000001], np.float32), (1.0, np.float32(1.000001))),
    (np.array([0.0, 0.0, 0.0, 5.0], np.float32), (0.0, 5.0)),
])
def test_full_search_unnarrowed_ranges(x, want):
    got = qz._threshold_distribution(x)
    assert [float(v) for v in got] == [float(v) for v in want]
    assert all(isinstance(v, np.float32) for v in got)


def test_full_search_errors_are_numpys():
    x = TENSORS["normal"]
    with pytest.raises(ValueError, match="argmin of an empty sequence"):
        qz._threshold_distribution(x, 129)
    with pytest.raises(ValueError, match="negative dimensions"):
        qz._threshold_distribution(x, 100)
    with pytest.raises(ValueError, match="zero-size array"):
        qz._threshold_distribution(np.zeros(0, np.float32))
    with pytest.raises(ValueError, match="not finite"):
        qz._threshold_distribution(np.array([1.0, np.nan, 2.0], np.float32))
    # 130 bins: one window of 128 entries.
    got = qz._threshold_distribution(x, 130)
    assert [float(v) for v in got] == [float(v) for v in ref.threshold_distribution(x, 130)]


# --- the clipping-range search of scaled distributions --------------------------------

@pytest.mark.parametrize("name", list(TENSORS))
def test_kl_divergence_range_matches_the_reference(name, logs):
    x = TENSORS[name]
    if name == "few_values":
        x = np.concatenate([x, TENSORS["normal"][:300]])
    before = x.copy()
    real_min, real_max, div = qz.compute_kl_divergence(x, 512)
    w_min, w_max, w_div = ref.kl_divergence(x, 512)
    assert real_min.dtype == np.float32 and real_min.shape == (1,)
    np.testing.assert_array_equal(real_min, w_min)
    np.testing.assert_array_equal(real_max, w_max)
    np.testing.assert_allclose(div, w_div, rtol=1e-9)
    np.testing.assert_array_equal(x, before)


def test_kl_divergence_range_edge_cases(logs):
    real_min, real_max, div = qz.compute_kl_divergence(np.array([0, 0, 5], np.float32))
    assert (real_min.tolist(), real_max.tolist(), div) == ([0.0], [5.0], np.inf)
    x = TENSORS["normal"]
    # A least divergence at or above the threshold leaves the observed range.
    real_min, real_max, div = qz.compute_kl_divergence(x, 512, threshold=0.0)
    assert (real_min[0], real_max[0]) == (x.min(), x.max()) and div > 0
    # Magnitudes far from zero: the histogram starts at the smallest one, and so does the
    # clip; measured from zero it fell below the tensor's own minimum.
    for shifted in (100 + x, -10 - np.abs(x)):
        real_min, real_max, div = qz.compute_kl_divergence(shifted)
        assert div < 0.1 and shifted.min() <= real_min[0] < real_max[0] <= shifted.max()
        np.testing.assert_array_equal(real_max, ref.kl_divergence(shifted)[1])
        np.testing.assert_array_equal(real_min, ref.kl_divergence(shifted)[0])
    # Every magnitude below 0.0001: nothing to clip at, the tensor keeps its range.
    tiny = np.float32([1e-5, 2e-5, 3e-5])
    assert [v.tolist() for v in qz.compute_kl_divergence(tiny)[:2]] == [[tiny[0]], [tiny[2]]]
    # 4 bits: 8 levels, the first candidate is still 128; 11 bits: 1024 levels.
    for bits in (4, 11):
        got = qz.compute_kl_divergence(x, 2048, bits)
        want = ref.kl_divergence(x, 2048, bits)
        np.testing.assert_array_equal(got[1], want[1])


@pytest.mark.parametrize("x, nbins, bits, message", [
    (np.full(4, 2.0, np.float32), 2048, 8, "Calibration data is not valid in tensor({}), please change the input sample."),
    (normal(100), 2048, 12, "kl_divergence error, please contact QZ for help."),
    (normal(100), 128, 8, "kl_divergence error, please contact QZ for help."),
])
def test_kl_divergence_range_errors(logs, x, nbins, bits, message):
    with pytest.raises(ValueError) as err:
        qz.compute_kl_divergence(x, nbins, bits)
    assert str(err.value) == message
    assert logs.errors[0] == message


# --- distribution helpers -------------------------------------------------------------

@pytest.mark.parametrize("data, n, want", [
    ([0, 3, 0, 4], 4, [0, 3, 0, 3]),
    ([5, 0, 1, 1], 2, [5, 0, 1, 1]),
    ([0, 0, 0], 3, [0, 0, 0]),
    ([2.5, 0, 7], 1, [2, 0, 7]),
    ([2, 0, 0, 0, 0], 5, [2, 0, 0, 0, 0]),
])
def test_compute_distribution_spreads_floored_group_shares(data, n, want):
    arr = np.array(data)
    got = qz._compute_distribution(arr, n)
    assert got.dtype == np.float64 and got.tolist() == want
    np.testing.assert_array_equal(got, ref.compute_distribution(arr, n))
    assert arr.tolist() == data


def test_compute_distribution_refuses_lengths_not_a_multiple():
    with pytest.raises(ValueError, match=r"cannot reshape array of size 5 into shape \(2\)"):
        qz._compute_distribution(np.arange(5), 2)


@pytest.mark.parametrize("p, want", [
    ([0, 2, 0, 6], [0.0001, 1.9999, 0.0001, 5.9999]),
    ([1, 0, 0, 0, 0], [0.9996, 0.0001, 0.0001, 0.0001, 0.0001]),
    ([1.5, 2.0, 3.0], [1.5, 2.0, 3.0]),
])
def test_smooth_distribution_moves_mass_to_the_zeros(p, want):
    arr = np.array(p)
    got = qz._smooth_distribution(arr)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, np.array(want, np.float32))
    np.testing.assert_array_equal(got, ref.smooth(arr))
    assert arr.tolist() == p


def test_smooth_distribution_leaves_all_zero_input_as_it_is():
    for p in (np.zeros(4, np.int64), np.zeros(0)):
        assert qz._smooth_distribution(p) is p


@pytest.mark.parametrize("p, message", [
    (np.array([0] * 20000 + [1]), "n_zeros=20000, n_nonzeros=1, eps1=2.000000"),
    (np.array([0.0, -1.0, 2.0]), ""),
    (np.array([0.0, 0.00002, 2.0]), ""),
])
def test_smooth_distribution_assertions(p, message):
    with pytest.raises(AssertionError) as err:
        qz._smooth_distribution(p)
    assert str(err.value) == message


E4 = float(np.float32(0.0001))  # a magnitude of exactly 0.0001 (in float32) counts


# --- magnitude spread ------------------------------------------------------------------

@pytest.mark.parametrize("tensors, want", [
    (np.array([-1, 0.00009, 3], np.float32), 0.25),
    (np.array([1.0, 0.0001, 1.0, 1.0], np.float32), (3 - 3 * E4) / (4 * (3 + E4))),
    (np.array([1, 1, 1, 5], np.float32), 0.375),
    (np.array([[1, 2], [3, 4]], np.float64), 0.25),
    (np.array([-2, 2]), 0.0),
    (np.array([7.0]), 0.0),
    (np.zeros(0, np.float32), 0.0),
    (np.full(3, 0.00001), 0.0),
    ([np.float32(1), np.float32(1), np.float32(1), np.float32(5)], 0.375),
    ([np.array([[1.0, 2.0]]), np.array([[3.0, 4.0], [0.0, 0.0]])], 0.25),
])
def test_entropy_is_the_gini_of_kept_magnitudes(tensors, want):
    assert qz._cal_entropy(tensors) == pytest.approx(want, rel=1e-7, abs=1e-12)


def test_entropy_of_nan_and_unjoinable_lists():
    assert np.isnan(qz._cal_entropy(np.array([1.0, np.nan, 2.0])))
    with pytest.raises(ValueError, match="along dimension 1"):
        qz._cal_entropy([np.zeros((2, 2)), np.zeros((2, 3))])
    with pytest.raises(ValueError, match="same number of dimensions"):
        qz._cal_entropy([np.zeros((2, 2)), np.zeros(2)])


def test_the_searches_are_reached_as_methods_of_the_quantiser():
    q = qz.Quantizer(IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [1, 4])], [("y", [1, 4])])),
                     {"dtype_a": "int8", "dtype_w": "int8", "qalgorithm": "normal"})
    x = TENSORS["laplace_outliers"]
    assert q._threshold_distribution_opt(x, x.min(), x.max(), 1024) == qz._threshold_distribution_opt(
        x, x.min(), x.max(), 1024)
    assert q._threshold_distribution(x, nbins=1024) == qz._threshold_distribution(x, nbins=1024)
    p = np.array([0.0, 2, 0, 6])
    np.testing.assert_array_equal(q._smooth_distribution(p), qz._smooth_distribution(p))
    assert q.compute_kl_divergence(x)[2] == qz.compute_kl_divergence(x)[2]
    assert q._cal_entropy(np.array([1.0, 1, 1, 5])) == 0.375
