"""A calibration sample's road: dataset list -> file per input -> raw array in the model's
layout -> normalised array, against NumPy references built from the pixels written."""
import numpy as np
import pytest

from image_files import half_size, rgb_to_grey, write_grey_jpeg, write_png
from vexo.api.vexo_utils import get_input_img, get_input_paths, preprocess_input

H = W = 8
# Per model input: channels, mean, std.
INPUTS = [
    (3, [123.675, 116.28, 103.53], [58.395, 57.12, 57.375]),
    (1, [127.5], [127.5]),
    (3, [0.5, 0.0, -0.5], [2.0, 2.0, 4.0]),
]


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    """A list file with relative image and array paths, and for each sample and input the
    raw data the file holds at H x W, as (H, W, C) in red-green-blue order."""
    root = tmp_path_factory.mktemp("road") / "set"
    (root / "img").mkdir(parents=True)
    (root / "arr").mkdir()
    rng = np.random.default_rng(7)
    colour = rng.integers(0, 256, (2 * H, 2 * W, 3), dtype=np.uint8)
    grey = rng.integers(0, 256, (2 * H, 2 * W), dtype=np.uint8)
    blocks = rng.integers(0, 256, (2 * H // 8, 2 * W // 8), dtype=np.uint8)
    arrays = [rng.standard_normal((3, H, W)).astype(np.float32) for _ in range(2)]
    write_png(root / "img" / "colour.png", colour)
    write_png(root / "img" / "grey.png", grey)
    write_grey_jpeg(root / "img" / "grey.jpg", blocks)
    for i, a in enumerate(arrays):
        np.save(root / "arr" / f"a{i}.npy", a)
    (root / "list.txt").write_text("img/colour.png img/grey.jpg arr/a0.npy\n\n"
                                   "  img/grey.png   img/colour.png arr/a1.npy\n")

    def three(g):
        return np.repeat(g[..., None], 3, axis=2)

    jpeg = np.kron(blocks, np.ones((8, 8), dtype=np.uint8))
    raw = [[half_size(colour), three(half_size(jpeg)), arrays[0].transpose(1, 2, 0)],
           [three(half_size(grey)), half_size(colour), arrays[1].transpose(1, 2, 0)]]
    return str(root / "list.txt"), raw


def reference(rgb, channels, layout, rgb2bgr, from_image):
    hwc = rgb
    if from_image:
        hwc = rgb_to_grey(rgb)[..., None] if channels == 1 else (rgb[..., ::-1] if rgb2bgr else rgb)
    return hwc[None] if layout == "nhwc" else hwc.transpose(2, 0, 1)[None]


def normalised(raw, layout, mean, std):
    shape = (-1,) if layout == "nhwc" else (-1, 1, 1)
    return ((raw - np.array(mean).reshape(shape)) / np.array(std).reshape(shape)).astype(np.float32)


@pytest.mark.parametrize("layout", ["nchw", "nhwc"])
@pytest.mark.parametrize("rgb2bgr", [False, True])
def test_samples_load_and_normalise_like_numpy(dataset, layout, rgb2bgr, logs):
    list_file, raw = dataset
    samples = get_input_paths(list_file)
    assert len(samples) == 2 and all(len(s) == 3 for s in samples)
    for i, sample in enumerate(samples):
        for k, (channels, mean, std) in enumerate(INPUTS):
            r_shape = [1, channels, H, W] if layout == "nchw" else [1, H, W, channels]
            data = get_input_img(sample[k], "nchw", r_shape, layout, rgb2bgr)
            want = reference(raw[i][k], channels, layout, rgb2bgr, from_image=k < 2)
            assert data.dtype == (np.uint8 if k < 2 else np.float32)
            np.testing.assert_array_equal(data, want)
            x = preprocess_input(data, layout, mean, std, np.float32)
            assert x.dtype == np.float32
            np.testing.assert_array_equal(x, normalised(want, layout, mean, std))
    # .npy data counts as "nchw" with its batch axis missing: one warning per array file
    warnings = [t for lv, t in logs if lv == "WARNING"]
    assert len(warnings) == 2
    assert warnings[0].endswith("The dims of input(ndarray) shape (3, 8, 8) is wrong, expect dims is 4! "
                                "Try expand dims to (1, 3, 8, 8)!")
