"""The check inputs: prepared values, check data (pictures, .npy files, arrays), the reseeded
draws per dtype, the sample picture for normalised pictures, and the refusals."""
import re

import numpy as np
import pytest

NCHW = dict(layout="nchw", mean=[0, 0, 0], std=[1, 1, 1], range=[0, 1])


def record(shape, dtype="float32", **kw):
    return {"shape": shape, "dtype": dtype, **NCHW, **kw}


def drawn(fn):
    np.random.seed(0)
    return fn()


def test_prepared_values_come_back_untouched(sv):
    a, b = np.zeros(2), np.ones(3)
    np.random.seed(5)
    state = np.random.get_state()[1].copy()
    first, second = sv.create_random_data({"values": [a, b]}, None, 1)
    assert first is b and second is b
    assert (np.random.get_state()[1] == state).all()
    with pytest.raises(IndexError):
        sv.create_random_data({"values": [a]}, it=1)


def test_identity_float_is_the_reseeded_uniform_draw(sv):
    first, second = sv.create_random_data(record([2, 3, 4, 4], mean=[0, 0, 0], std=[1.0, 1, 1]))
    want = drawn(lambda: np.random.random((2, 3, 4, 4)) * 2 - 1).astype(np.float32)
    assert first.dtype == np.float32 and first is not second
    np.testing.assert_array_equal(first, want)
    np.testing.assert_array_equal(second, want)
    assert first.min() >= -1 and first.max() < 1
    np.testing.assert_array_equal(sv.create_random_data(record([2, 3, 4, 4]))[0], first)
    # The generator is left just after that one draw.
    np.testing.assert_array_equal(np.random.random(3), drawn(lambda: (np.random.random(96), np.random.random(3))[1]))


@pytest.mark.parametrize("dtype, rng, low, high", [
    ("int8", [0, 1], -128, 127),
    ("uint8", [0, 1], 0, 256),
    ("int32", [0, 1], 0, 1),
    ("int64", [2, 9, 5], 2, 5),  # first and last entries of the range
])
def test_integer_draws(sv, dtype, rng, low, high):
    first, second = sv.create_random_data(record([4, 50], dtype, range=rng))
    want = drawn(lambda: np.random.randint(low, high, (4, 50)))
    assert first.dtype == dtype and second.dtype == dtype and first is not second
    np.testing.assert_array_equal(first, want)
    np.testing.assert_array_equal(second, want)


def test_int8_never_reaches_127(sv):
    first, _ = sv.create_random_data(record([100, 100], "int8"))
    assert first.max() == 126 and first.min() == -128


def test_bool_is_seventy_percent_true_one_array(sv):
    first, second = sv.create_random_data(record([100, 100], "bool"))
    assert first is second and first.dtype == bool
    assert 0.68 < first.mean() < 0.72
    np.testing.assert_array_equal(first, drawn(lambda: np.random.choice([False, True], size=(100, 100), p=[0.3, 0.7])))


@pytest.mark.parametrize("dtype, kw", [("float32", {}), ("float32", {"mean": [5.0], "std": [2.0]}), ("uint8", {}),
                                       ("int8", {}), ("int64", {"range": [0, 7]}), ("bool", {})])
def test_a_scalar_input_gets_arrays_of_no_axis(sv, dtype, kw):
    # A session takes no NumPy scalar as an input.
    for a in sv.create_random_data(record([], dtype, **kw)):
        assert type(a) is np.ndarray and a.shape == ()


@pytest.mark.parametrize("shape_new, want", [(None, (1, 5)), ([], (1, 5)), ([2, 2], (2, 2))])
def test_shape_new_replaces_shape_when_given(sv, shape_new, want):
    assert sv.create_random_data(record([1, 5], "uint8"), shape_new)[0].shape == want


@pytest.mark.parametrize("shape, layout, mean, std, mean_shape", [
    ([1, 1, 6, 6], "nchw", [10.0], [2.0], (1, 1, 1, 1)),  # one channel: no picture
    ([2, 3, 5], "nchw", [0, 0, 0], [1, 1, 2], (1, 3, 1)),  # one std of 2 is not the identity
    ([1, 10], "nchw", [3.0], [4.0], (1, 1)),
    ([2, 6, 6, 2], "nhwc", [1.0, 2.0], [3.0, 4.0], (2,)),
])
def test_normalised_float_without_picture(sv, shape, layout, mean, std, mean_shape):
    first, second = sv.create_random_data(record(shape, layout=layout, mean=mean, std=std))
    ints = drawn(lambda: np.random.randint(0, 256, tuple(shape)))
    want = (ints - np.array(mean).reshape(mean_shape)) / np.array(std).reshape(mean_shape)
    assert first.dtype == np.float32 and second.dtype == np.uint8
    np.testing.assert_array_equal(first, want.astype(np.float32))
    np.testing.assert_array_equal(second, ints.astype(np.uint8))


@pytest.fixture
def sample(tmp_path, monkeypatch, picture):
    """The package's sample picture, made here at the test's size."""
    import vexo.api.vexo_platform as platform
    monkeypatch.setattr(platform, "get_res_path", lambda: str(tmp_path))
    return picture(tmp_path / "road_300x300.jpg")


def test_sample_picture_nhwc_batch_of_two(sv, sample):
    first, second = sv.create_random_data(record([2, 4, 5, 3], layout="nhwc", mean=[127.5] * 3, std=[128] * 3))
    stacked = np.stack([sample, sample])
    np.testing.assert_array_equal(second, stacked)
    np.testing.assert_array_equal(first, ((stacked - 127.5) / 128).astype(np.float32))


def test_sample_picture_nchw_channels_first(sv, sample):
    first, second = sv.create_random_data(record([1, 3, 4, 5], mean=[1, 2, 3], std=[1, 2, 4]))
    chw = sample.transpose(2, 0, 1)[None]
    np.testing.assert_array_equal(second, chw)
    want = (chw - np.array([1, 2, 3]).reshape(1, 3, 1, 1)) / np.array([1, 2, 4]).reshape(1, 3, 1, 1)
    np.testing.assert_array_equal(first, want.astype(np.float32))


def test_sample_picture_is_resized(sv, tmp_path, monkeypatch, png):
    import vexo.api.vexo_platform as platform
    monkeypatch.setattr(platform, "get_res_path", lambda: str(tmp_path))
    (tmp_path / "road_300x300.jpg").write_bytes(png(np.full((30, 30, 3), [10, 20, 30], np.uint8)))
    _, second = sv.create_random_data(record([1, 3, 7, 9], mean=[1] * 3, std=[2] * 3))
    assert second.shape == (1, 3, 7, 9)
    assert [set(np.unique(second[0, c])) for c in range(3)] == [{10}, {20}, {30}]


def test_the_packaged_sample_picture(sv):
    """The picture shipped with the package: its sky, sun, house and road come out in RGB
    order, channels first, within the JPEG's loss."""
    import vexo.api.vexo_platform as platform
    with open(platform.get_res_path() + "/road_300x300.jpg", "rb") as f:
        assert f.read(2) == b"\xff\xd8"
    first, second = sv.create_random_data(record([1, 3, 300, 300], mean=[127.5] * 3, std=[128] * 3))
    assert second.dtype == np.uint8 and second.shape == (1, 3, 300, 300)
    np.testing.assert_array_equal(first, ((second - 127.5) / 128).astype(np.float32))
    for (y, x), rgb in [((5, 5), (91, 179, 253)), ((50, 240), (255, 210, 40)), ((120, 55), (200, 50, 50)),
                        ((280, 100), (75, 70, 70))]:
        np.testing.assert_allclose(second[0, :, y, x], rgb, atol=12)


def test_check_data_picture_path(sv, tmp_path, picture):
    rgb = picture(tmp_path / "p.PNG")
    _, second = sv.create_random_data(record([1, 4, 5, 3], layout="nhwc", mean=[0] * 3, std=[2] * 3,
                                             check_data=f"  {tmp_path / 'p.PNG'} \n"))
    np.testing.assert_array_equal(second, rgb[None])


def test_check_data_arrays_and_npy_files(sv, tmp_path):
    data = np.arange(6, dtype=np.float64).reshape(2, 3) - 2.5
    first, second = sv.create_random_data(record([9], "int32", check_data=data))
    assert first.dtype == np.int32 and second.dtype == np.int32 and first.shape == (2, 3)
    np.testing.assert_array_equal(first, data.astype(np.int32))
    np.save(tmp_path / "d.npy", data)
    first, _ = sv.create_random_data(record([1], check_data=str(tmp_path / "d.npy")))
    np.testing.assert_array_equal(first, data.astype(np.float32))


@pytest.fixture
def bad_files(tmp_path, picture):
    with open(tmp_path / "z.npy", "wb") as f:
        np.savez(f, a=np.zeros(2))  # an archive under an array's name
    np.save(tmp_path / "obj.npy", np.array([{"a": 1}], dtype=object), allow_pickle=True)
    picture(tmp_path / "p.png")
    return tmp_path


@pytest.mark.parametrize("rec, exc, msg", [
    (record([1], "float16"), ValueError, "Not support input data type 'float16'!"),
    (record([1], check_data=[1, 2]), ValueError, "Not support check_data type!"),
    (record([1], "int32", check_data=[1, 2]), ValueError, "Not support check_data type!"),
    (record([1], check_data="data/a.TXT"), ValueError, "Not support file_ext = .txt in file 'data/a.TXT'"),
    (record([1], check_data="{dir}/z.npy"), ValueError, "The ndarray of {dir}/z.npy is invalid!"),
    # Pickled arrays are never unpickled from check data.
    (record([1], check_data="{dir}/obj.npy"), ValueError, "allow_pickle=False"),
    (record([1], "int32", check_data="x.jpg"), ValueError,
     "The picture check data 'x.jpg' is only for a float32 input normalised by mean and std, not for dtype 'int32'!"),
    (record([1, 3, 4, 4], check_data="x.jpg"), ValueError,
     "The picture check data 'x.jpg' is only for a float32 input normalised by mean and std, but this input has none "
     "(mean 0 and std 1): give its mean_values and std_values!"),
    (record([1], "bool", check_data="x.jpg"), ValueError,
     "The picture check data 'x.jpg' is only for a float32 input normalised by mean and std, not for dtype 'bool'!"),
    (record([1, 1, 4, 4], std=[2], check_data="x.jpg"), ValueError,
     "The picture check data 'x.jpg' needs an input of 4 axes and 3 channels, not the shape [1, 1, 4, 4]!"),
    (record([1, 3, 4, 4], std=[2] * 3, check_data="{dir}/missing.png"), ValueError,
     "The image of {dir}/missing.png is invalid!"),
    # A C path ends at the NUL: the part before it must not be read in its place.
    (record([1, 3, 4, 4], std=[2] * 3, check_data="{dir}/p.png\0.png"), ValueError,
     "embedded null byte in the path '{dir}/p.png\\x00.png'"),
    ({"shape": [1], "layout": "nchw", "mean": [0], "std": [1], "dtype": "uint8"}, KeyError, "range"),
])
def test_refusals(sv, bad_files, logs, rec, exc, msg):
    if isinstance(rec.get("check_data"), str):
        rec["check_data"] = rec["check_data"].format(dir=bad_files)
    msg = msg.format(dir=bad_files)
    with pytest.raises(exc, match=re.escape(msg)):
        sv.create_random_data(rec)
    if exc is ValueError and "pickle" not in msg:
        assert any(msg in text for _, text in logs)


# Random data is drawn in float64 with several copies: a 95-byte model declaring
# [1, 3, 8192, 8192] took 4.5 GiB. Past 2^26 elements the input is refused by name; data the
# user gives is taken at any size.
@pytest.mark.parametrize("shape, dtype, name, idx, who", [
    ([1, 3, 8192, 8192], "float32", "x", 0, " 'x'"),
    ([1, 3, 8192, 8192], "float32", None, 0, " at index 0"),
    ([1, 3, 8192, 8192], "float32", None, None, ""),  # a record of its own: no name, no index
    ([2 ** 62, 4], "int64", "ids", 0, " 'ids'"),
    ([65536, 1025], "bool", "m", 0, " 'm'"),
])
def test_random_data_past_the_bound_is_refused_naming_the_input(sv, shape, dtype, name, idx, who):
    msg = (f"The input{who} declares the shape {shape}, more than 67108864 elements: too large to make random "
           "check data for! Please give it check data or a smaller size.")
    rec = record(shape, dtype) if idx is None else record(shape, dtype, idx=idx)
    with pytest.raises(ValueError, match=re.escape(msg)):
        sv.create_random_data(rec, name=name)


def test_random_data_at_the_bound_and_given_data_past_it_are_taken(sv):
    assert sv.create_random_data(record([1, 2 ** 26], "uint8"))[0].shape == (1, 2 ** 26)
    big = np.zeros([1, 2 ** 26 + 1], np.uint8)
    assert sv.create_random_data(record([1, 2 ** 26 + 1], "uint8", check_data=big))[0].shape == (1, 2 ** 26 + 1)
