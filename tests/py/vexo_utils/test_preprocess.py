import numpy as np
import pytest

from vexo.api.vexo_utils import preprocess_input


def numpy_reference(x, layout, mean, std, dtype):
    """The normalisation written with NumPy's own arithmetic."""
    if x.ndim == 4:
        if layout == "nhwc":
            x = (x - np.array(mean)) / np.array(std)
        else:
            shape = [len(mean)] + [1] * (x.ndim - 2)
            x = (x - np.array(mean).reshape(shape)) / np.array(std).reshape(shape)
    return np.array(x, dtype)


rng = np.random.default_rng(5)
CASES = [
    (rng.integers(0, 256, (1, 4, 4, 3), dtype=np.uint8), "nhwc", [0, 0, 0], [255], np.float32),
    (rng.integers(0, 256, (1, 3, 2, 2), dtype=np.uint8), "nchw", [1, 2, 3], [1, 1, 1], np.float32),
    (rng.integers(0, 256, (1, 3, 2, 2), dtype=np.uint8), "nchw", [1, 2, 3], [2, 3, 7], "float64"),
    # float32 mean and std arrays keep the arithmetic in float32
    (rng.standard_normal((2, 3, 3, 3)).astype(np.float32), "nchw", np.float32([0.1, 0.2, 0.3]),
     np.float32([0.7, 0.9, 1.1]), np.float16),
    (rng.standard_normal((1, 5, 5, 2)).astype(np.float32), "nhwc", [0.5, -0.25], [3.0, 0.1], np.float32),
    # float32 values with float64 means and scales: float64 steps, one rounding at the end
    ((rng.standard_normal((2, 3, 4, 5)) * 100).astype(np.float32), "nchw", [0.485, 0.456, 0.406],
     [0.229, 0.224, 0.225], np.float32),
    ((rng.standard_normal((1, 3, 3, 3)) * 100).astype(np.float32), "nhwc", [1.5, -2.0, 0.25], [0.3], np.float32),
    (rng.integers(-50, 50, (1, 2, 3, 3), dtype=np.int8), "nchw", [10, -10], [3, 4], np.int32),
    (rng.integers(0, 256, (3, 4, 4), dtype=np.uint8), "nchw", [1, 2, 3], [1, 1, 1], np.float32),
    (rng.standard_normal((3, 4, 4)), "other", [], [], np.float16),
    (np.array([[[[0.0, 1.0]]]]), "nhwc", [0.0, 1.0], [0.0, 0.0], np.float32),  # 0/0 and 1/0 as NumPy has them
]


@pytest.mark.parametrize("x, layout, mean, std, dtype", CASES)
def test_normalisation_matches_numpy(x, layout, mean, std, dtype):
    before = x.copy()
    with np.errstate(divide="ignore", invalid="ignore"):
        want = numpy_reference(x, layout, mean, std, dtype)
    got = preprocess_input(x, layout, mean, std, dtype)
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(x, before)


@pytest.mark.parametrize("par", [{"qmode": "fuse_mean_std"}, {"qmode": "use_mean_std", "dtype": "u8"}])
def test_inputs_quantised_with_mean_and_std_stay_raw(par):
    x = np.zeros((1, 224, 224, 4), np.uint8)
    assert preprocess_input(x, "NCHW", [1], [], np.float32, par) is x


@pytest.mark.parametrize("par", [None, {}, {"qmode": "replace"}])
def test_other_entries_normalise(par):
    x = np.full((1, 3, 2, 2), 10, np.uint8)
    out = preprocess_input(x, "nchw", [1, 2, 3], [1, 1, 1], np.float32, par)
    np.testing.assert_array_equal(out[0, :, 0, 0], [9, 8, 7])


@pytest.mark.parametrize("shape, layout, mean, std, message", [
    ((1, 224, 224, 4), "nhwc", [1, 2, 3], [1], "Input tensor channel number must be equal to mean value, but 4 vs 3."),
    ((1, 4, 2, 2), "nchw", [1, 2, 3], [1, 1, 1], "The s_Input tensor channel number must be equal to mean value, but 4 vs 3."),
    ((1, 3, 2, 2), "NCHW", [1, 2, 3], [1, 1, 1], "Unsupport layout of NCHW"),
])
def test_reported_errors(shape, layout, mean, std, message, logs):
    with pytest.raises(ValueError) as e:
        preprocess_input(np.zeros(shape, np.uint8), layout, mean, std, np.float32)
    assert str(e.value) == message
    assert logs[0][0] == "ERROR" and logs[0][1].endswith(message)


@pytest.mark.parametrize("layout, std", [("nchw", [255]), ("nhwc", [1, 2])])
def test_std_that_does_not_broadcast_fails_without_a_report(layout, std, logs):
    x = np.zeros((1, 3, 2, 2) if layout == "nchw" else (1, 2, 2, 3), np.uint8)
    with pytest.raises(ValueError):
        preprocess_input(x, layout, [1, 2, 3], std, np.float32)
    assert logs == []


def test_unknown_dtype_is_a_type_error():
    with pytest.raises(TypeError):
        preprocess_input(np.zeros((1, 3, 2, 2)), "nchw", [1, 2, 3], [1, 1, 1], "no-such-type")


@pytest.mark.parametrize("layout", ["nchw", "nhwc"])
def test_float_normalisation_keeps_numpy_bits_across_pieces_and_unit_scales(layout):
    # Large enough to be cut into pieces, a cut falling inside a channel's plane; scales of
    # 1 beside others; zeros of both signs, infinities and NaN among the values.
    x = (rng.standard_normal((2, 3, 150, 130)) * 50).astype(np.float32)
    if layout == "nhwc":
        x = np.ascontiguousarray(x.transpose(0, 2, 3, 1))
    flat = x.reshape(-1)
    flat[:8] = [0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, 1e-45, -3e38]
    mean, std = [0.0, 0.5, -2.0], [1.0, 0.229, 1.0]
    with np.errstate(invalid="ignore", over="ignore"):
        want = numpy_reference(x, layout, mean, std, np.float32)
    got = preprocess_input(x, layout, mean, std, np.float32)
    assert got.shape == want.shape
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
