import os
import pickle

import numpy as np
import pytest

from image_files import rgb_to_grey, write_png
from vexo.api.vexo_utils import get_input_img

RGB = np.random.default_rng(3).integers(0, 256, (8, 8, 3), dtype=np.uint8)


def warnings(logs):
    return [t for lv, t in logs if lv == "WARNING"]


@pytest.fixture
def files(tmp_path):
    write_png(tmp_path / "IMG.PNG", RGB)
    write_png(tmp_path / "rgba.png", np.dstack([RGB, np.full((8, 8), 9, np.uint8)]))
    np.save(tmp_path / "nhwc.npy", np.zeros((1, 8, 8, 3), np.float32))
    np.save(tmp_path / "nchw.npy", np.arange(192, dtype=np.int16).reshape(1, 3, 8, 8))
    np.save(tmp_path / "complex.npy", np.zeros((1, 3, 8, 8), np.complex64))
    (tmp_path / "x.tif").write_bytes(b"")
    (tmp_path / "noext").write_bytes(b"")
    (tmp_path / "broken.jpg").write_bytes(b"\xff\xd8 not a jpeg")
    return tmp_path


def test_image_files_by_extension_any_case_and_padded_path(files):
    out = get_input_img(f"  {files}/IMG.PNG\n", "nchw", [1, 8, 8, 3], "nhwc", False)
    np.testing.assert_array_equal(out[0], RGB)
    np.testing.assert_array_equal(get_input_img(str(files / "rgba.png"), "nchw", [1, 8, 8, 3], "nhwc", False)[0], RGB)


def test_grey_input_has_the_same_luminance_in_either_channel_order(files):
    for rgb2bgr in (False, True):
        out = get_input_img(str(files / "IMG.PNG"), "nchw", [1, 1, 8, 8], "nchw", rgb2bgr)
        assert out.shape == (1, 1, 8, 8)
        np.testing.assert_array_equal(out[0, 0], rgb_to_grey(RGB))


@pytest.mark.parametrize("name, r_shape, layout, message", [
    ("x.tif", [1, 3, 8, 8], "nchw", "Not support file_ext = .tif in file '{d}/x.tif'"),
    ("noext", [1, 3, 8, 8], "nchw", "Not support file_ext =  in file '{d}/noext'"),
    ("missing.jpg", [1, 3, 8, 8], "nchw", "The image of {d}/missing.jpg is invalid! The file does not exist."),
    ("broken.jpg", [1, 3, 8, 8], "nchw", "The image of {d}/broken.jpg is invalid!"),
    ("IMG.PNG", [1, 4, 8, 8], "nchw", "The channel of r_shape [1, 4, 8, 8] must be 3!"),
    ("IMG.PNG", [1, 8, 8], "nchw", "The height_width of r_shape [8] is invalid!"),
    ("nhwc.npy", [1, 3, 8, 8], "nchw", "The input('{d}/nhwc.npy') shape (1, 8, 8, 3) is wrong, expect 'nchw' like (1, 3, 8, 8)!"),
    # .npy data is "nchw" whatever the caller's layout
    ("nhwc.npy", [1, 8, 8, 3], "nhwc", "The input('{d}/nhwc.npy') shape (1, 8, 8, 3) is wrong, expect 'nchw' like (1, 3, 8, 8)!"),
    # Normalising it would fail later, naming no file.
    ("complex.npy", [1, 3, 8, 8], "nchw",
     "The ndarray of {d}/complex.npy holds complex64 values, not real numbers: it cannot be a model input!"),
    # Cut at the NUL, the path would name another file, which would be read instead.
    ("nchw.npy\0.npy", [1, 3, 8, 8], "nchw", "embedded null byte in the path '{d}/nchw.npy\\x00.npy'"),
    ("IMG.PNG\0.png", [1, 3, 8, 8], "nchw", "embedded null byte in the path '{d}/IMG.PNG\\x00.png'"),
])
def test_file_errors(files, logs, name, r_shape, layout, message):
    with pytest.raises(ValueError) as e:
        get_input_img(str(files / name), "nchw", r_shape, layout, False)
    assert str(e.value) == message.format(d=files)


def test_npy_files(files, tmp_path):
    out = get_input_img(str(files / "nchw.npy"), "nhwc", [1, 8, 8, 3], "nhwc", False)
    assert out.dtype == np.int16 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, np.arange(192, dtype=np.int16).reshape(1, 3, 8, 8).transpose(0, 2, 3, 1))
    # byte order and Fortran order are the file's business
    a = np.arange(24, dtype=">f8").reshape(1, 2, 3, 4)
    np.save(tmp_path / "big.npy", np.asfortranarray(a))
    np.testing.assert_array_equal(get_input_img(str(tmp_path / "big.npy"), "nchw", [1, 2, 3, 4], "nchw", False), a)
    with pytest.raises(FileNotFoundError):
        get_input_img(str(tmp_path / "missing.npy"), "nchw", [1, 3, 8, 8], "nchw", False)
    # A file name that is no UTF-8 reaches the host as text holding an escape.
    odd = os.fsdecode(os.fsencode(str(tmp_path)) + b"/odd\xff.npy")
    np.save(odd, a)
    np.testing.assert_array_equal(get_input_img(odd, "nchw", [1, 2, 3, 4], "nchw", False), a)


def test_npy_reader_never_unpickles(tmp_path, logs):
    np.save(tmp_path / "obj.npy", np.array([{"a": 1}], dtype=object), allow_pickle=True)
    (tmp_path / "pickle.npy").write_bytes(pickle.dumps([1, 2, 3]))
    with open(tmp_path / "two.npy", "wb") as f:
        np.savez(f, a=np.zeros(3), b=np.ones(3))
    with pytest.raises(ValueError, match="object array"):
        get_input_img(str(tmp_path / "obj.npy"), "nchw", [1], "nchw", False)
    with pytest.raises(ValueError, match="no .npy array file"):
        get_input_img(str(tmp_path / "pickle.npy"), "nchw", [3], "nchw", False)
    with pytest.raises(ValueError, match=r"^The ndarray of .*two.npy is invalid!$"):
        get_input_img(str(tmp_path / "two.npy"), "nchw", [3], "nchw", False)


def test_rank_is_raised_with_a_warning_and_a_larger_rank_fails(logs):
    out = get_input_img(np.arange(1000.0), "nchw", [1, 1000], "nchw", False)
    assert out.shape == (1, 1000)
    assert warnings(logs)[0].endswith("The dims of input(ndarray) shape (1000,) is wrong, expect dims is 2! "
                                      "Try expand dims to (1, 1000)!")
    with pytest.raises(ValueError, match=r"^The input shape \(1, 1, 3, 8, 8\) is wrong, expect \[1, 3, 8, 8\]!$"):
        get_input_img(np.zeros((1, 1, 3, 8, 8)), "nchw", [1, 3, 8, 8], "nchw", False)
    # A raised rank that still does not fit is refused naming the array's own shape.
    for r_shape, layout, message in [
        ([1, 3, 8, 8], "nchw", "The input(ndarray) shape (2, 3, 4) is wrong, expect 'nchw' like (1, 3, 8, 8)!"),
        ([1, 8, 8, 3], "nhwc", "The input(ndarray) shape (2, 3, 4) is wrong, expect 'nhwc' like (1, 8, 8, 3)!"),
        ([1, 2, 6], "nchw", "The input shape (2, 3) is wrong, expect [1, 2, 6]!"),
    ]:
        with pytest.raises(ValueError) as e:
            get_input_img(np.zeros((2, 3, 4) if len(r_shape) == 4 else (2, 3)), layout, r_shape, layout, False)
        assert str(e.value) == message


@pytest.mark.parametrize("expand", [1, 4])
def test_a_scalar_input_takes_a_scalar(files, tmp_path, logs, expand):
    np.save(tmp_path / "s.npy", np.float32(2.5))
    for source in (np.array(1.5, np.float32), str(tmp_path / "s.npy")):
        out = get_input_img(source, "nchw", [], "", False, expand)
        assert out.shape == () and out.dtype == np.float32
    with pytest.raises(ValueError, match=r"^The input shape \(1,\) is wrong, expect \[\]!$"):
        get_input_img(np.ones(1, np.float32), "nchw", [], "", False, expand)
    with pytest.raises(ValueError, match=r"^The height_width of r_shape \[\] is invalid!$"):
        get_input_img(str(files / "IMG.PNG"), "nchw", [], "", False, expand)


def test_batch_expansion_repeats_a_single_sample(files, logs):
    r_shape = [1, 3, 8, 8]
    out = get_input_img(str(files / "IMG.PNG"), "nchw", r_shape, "nchw", False, 4)
    assert out.shape == (4, 3, 8, 8) and r_shape == [1, 3, 8, 8]
    assert all(np.array_equal(out[i], RGB.transpose(2, 0, 1)) for i in range(4))
    assert len(warnings(logs)) == 1
    assert warnings(logs)[0].endswith("The input shape [1, 8, 8, 3] is conflict with 'vexo_batch_size = 4'! "
                                      "Try expand to [4, 3, 8, 8]!")
    with pytest.raises(ValueError, match="expect 'nchw' like"):
        get_input_img(np.zeros((2, 3, 8, 8)), "nchw", [1, 3, 8, 8], "nchw", False, 4)


@pytest.mark.parametrize("batch", [2**40, 2**62])
def test_a_batch_expansion_memory_cannot_hold_is_refused(logs, batch):
    with pytest.raises(ValueError, match=rf"^The r_expand_batch {batch} is too large: {batch} copies of the input "
                                         r"of shape \(1, 4\) take more bytes than this machine's memory!$"):
        get_input_img(np.zeros((1, 4), np.float32), "nchw", [1, 4], "nchw", False, batch)


def test_rgb_array_recovered_as_grey(logs):
    rgb = RGB[None]
    out = get_input_img(rgb, "nhwc", [1, 1, 8, 8], "nchw", True)
    assert out.shape == (1, 1, 8, 8)
    np.testing.assert_array_equal(out[0, 0], rgb_to_grey(RGB))  # taken as RGB whatever rgb2bgr says
    w = warnings(logs)
    assert len(w) == 2
    assert w[0].endswith("The input(ndarray) shape (1, 8, 8, 3) is wrong, expect 'nhwc' like (1, 8, 8, 1)!")
    assert w[1].endswith("But the input(ndarray) (1, 8, 8, 3) may be an RGB image, auto convert to GRAY (1, 8, 8, 1)!\n"
                         "                 !!! If it is not an RGB image, please convert it manually! !!!")
    with pytest.raises(ValueError, match=r"shape \(2, 8, 8, 3\) is wrong, expect 'nhwc' like \(2, 8, 8, 1\)!"):
        get_input_img(np.zeros((2, 8, 8, 3), np.uint8), "nhwc", [2, 1, 8, 8], "nchw", False)


def test_arrays_come_back_without_copies_where_nothing_moves(logs):
    a = np.zeros((1, 3, 8, 8), np.float32)
    assert get_input_img(a, "nchw", [1, 3, 8, 8], "nchw", False) is a
    b = np.zeros((3, 8, 8), np.float32)
    view = get_input_img(b, "nchw", [1, 3, 8, 8], "nchw", False)
    view[0, 1, 2, 3] = 5
    assert b[1, 2, 3] == 5
    moved = get_input_img(a, "nchw", [1, 8, 8, 3], "nhwc", False)
    assert moved.flags.c_contiguous and not np.shares_memory(moved, a)


@pytest.mark.parametrize("bad", [[1, 2], (1, 2), b"x.png"])
def test_path_array_must_be_text_or_array(bad, logs):
    with pytest.raises(ValueError, match="^Not support path_array$"):
        get_input_img(bad, "nchw", [1, 3, 8, 8], "nchw", False)


@pytest.mark.parametrize("kind, name", [("png", "bomb.png"), ("jpeg", "bomb.jpg"), ("bmp", "bomb.bmp"),
                                        ("os2-bmp", "bomb.bmp")])
def test_an_image_declaring_too_many_pixels_is_refused_before_it_is_decoded(tmp_path, logs, kind, name):
    from image_files import declared_only
    width, height = (65535, 65535) if kind in ("jpeg", "os2-bmp") else (20000, 30000)
    (tmp_path / name).write_bytes(declared_only(kind, width, height))
    with pytest.raises(ValueError) as e:
        get_input_img(str(tmp_path / name), "nchw", [1, 3, 8, 8], "nchw", False)
    assert str(e.value) == (f"The image '{tmp_path / name}' declares {width} x {height} pixels, more than the "
                            f"67108864 an image may have to be decoded (VEXO_MAX_IMAGE_PIXELS)!")


def test_the_pixel_limit_is_a_setting(files, monkeypatch, logs):
    monkeypatch.setenv("VEXO_MAX_IMAGE_PIXELS", "64")
    np.testing.assert_array_equal(get_input_img(str(files / "IMG.PNG"), "nchw", [1, 8, 8, 3], "nhwc", False)[0], RGB)
    monkeypatch.setenv("VEXO_MAX_IMAGE_PIXELS", "63")
    with pytest.raises(ValueError, match="declares 8 x 8 pixels, more than the 63"):
        get_input_img(str(files / "IMG.PNG"), "nchw", [1, 8, 8, 3], "nhwc", False)
    for bad in ("0", "-5", "lots", "2000000000000"):
        monkeypatch.setenv("VEXO_MAX_IMAGE_PIXELS", bad)
        with pytest.raises(ValueError, match=f"VEXO_MAX_IMAGE_PIXELS is '{bad}', not a count of pixels"):
            get_input_img(str(files / "IMG.PNG"), "nchw", [1, 8, 8, 3], "nhwc", False)


@pytest.mark.parametrize("content", [
    b"P6\n20000 20000\n255\n" + b"\0" * 16,   # another format under an image's name
    b"II*\x00\x08\x00\x00\x00" + b"\0" * 16,
    b"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR",     # a header cut short
])
def test_bytes_that_are_no_png_jpeg_or_bmp_are_not_decoded(tmp_path, logs, content):
    (tmp_path / "x.png").write_bytes(content)
    with pytest.raises(ValueError, match="The image of .*x.png is invalid!"):
        get_input_img(str(tmp_path / "x.png"), "nchw", [1, 3, 8, 8], "nchw", False)
