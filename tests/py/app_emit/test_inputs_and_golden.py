"""The user's input files loaded for the reference run, and the test inputs and golden
outputs the generator writes from it."""
import os
import types

import numpy as np
import pytest

from demo_helpers import write_png
from vexo.api import app_emit

STATIC = [{"shape": [1, 3, 4, 6]}]


def gradient(h, w):
    yy, xx = np.mgrid[0:h, 0:w]
    return np.stack([yy * 10, xx * 20, yy + xx], axis=-1).astype(np.uint8)


@pytest.mark.parametrize("data, kept_dtype, shape", [
    (np.zeros((1, 3, 4, 6), np.float64), np.float32, (1, 4, 6, 3)),
    (np.zeros((1, 3, 4, 6), np.float16), np.float16, (1, 4, 6, 3)),
    (np.zeros((1, 3, 4, 6), np.uint8), np.uint8, (1, 4, 6, 3)),
    (np.zeros((1, 3, 4, 6), np.int64), np.int64, (1, 4, 6, 3)),
])
def test_array_files(tmp_path, data, kept_dtype, shape):
    data = data + np.arange(data.size).reshape(data.shape).astype(data.dtype)
    np.save(tmp_path / "x.npy", data)
    got, = app_emit._load_input_as_array([str(tmp_path / "x.npy")], STATIC, None)
    assert got.dtype == kept_dtype and got.shape == shape
    np.testing.assert_array_equal(got, data.transpose(0, 2, 3, 1).astype(kept_dtype))


def test_other_ranks_keep_their_axes_and_names_end_in_npy_without_a_dot(tmp_path):
    data = np.arange(6, dtype=np.float32).reshape(2, 3)
    np.save(tmp_path / "x.npy", data)
    os.rename(tmp_path / "x.npy", tmp_path / "datanpy")
    got, = app_emit._load_input_as_array([str(tmp_path / "datanpy")], [{"shape": [2, 3]}], [])
    np.testing.assert_array_equal(got, data)


@pytest.mark.parametrize("stored, dynamic, expect", [
    ((1, 4, 6, 3), None, "[1, 3, 4, 6]"),              # channel-last files are never permuted first
    ((1, 3, 4, 6), [[[1, 3, 8, 8]], [[1, 3, 2, 2]]], "[[1, 3, 8, 8], [1, 3, 2, 2]]"),
])
def test_array_shape_mismatch(tmp_path, logs, stored, dynamic, expect):
    path = str(tmp_path / "x.npy")
    np.save(path, np.zeros(stored, np.float32))
    with pytest.raises(ValueError):
        app_emit._load_input_as_array([path], STATIC, dynamic)
    assert logs.errors[0] == "input %s shape mismatch: %s, expect: %s" % (path, stored, expect)


def test_images_static_and_dynamic(tmp_path, logs):
    rgb = gradient(4, 6)
    same = write_png(tmp_path / "same.png", rgb)
    got, = app_emit._load_input_as_array([same], STATIC, [[[1, 3, 8, 8]]])  # one set: static
    assert got.dtype == np.uint8
    np.testing.assert_array_equal(got, rgb[None])  # RGB order, not resized

    flat = write_png(tmp_path / "flat.JPG", np.full((9, 5, 3), (200, 100, 7), np.uint8))
    got, = app_emit._load_input_as_array([flat], STATIC, None)
    np.testing.assert_array_equal(got, np.full((1, 4, 6, 3), (200, 100, 7), np.uint8))

    sets = [[[1, 3, 4, 6]], [[1, 3, 9, 5]]]
    got, = app_emit._load_input_as_array([flat], STATIC, sets)  # fits the second set: kept as it is
    assert got.shape == (1, 9, 5, 3)
    logs.clear()
    with pytest.raises(ValueError):
        app_emit._load_input_as_array([flat], STATIC, [[[1, 3, 4, 6]], [[1, 3, 8, 8]]])
    assert logs.errors[0] == "input %s shape mismatch: (9, 5, 3), expect: [[1, 3, 4, 6], [1, 3, 8, 8]]" % flat


def test_unreadable_image_and_upper_case_npy(tmp_path, logs):
    path = str(tmp_path / "x.NPY")
    np.save(tmp_path / "x.npy", np.zeros((1, 3, 4, 6), np.float32))
    os.rename(tmp_path / "x.npy", path)
    ok = str(tmp_path / "ok.npy")
    np.save(ok, np.zeros((1, 3, 4, 6), np.float32))
    with pytest.raises(ValueError):
        app_emit._load_input_as_array([ok, path], STATIC * 2, None)
    assert logs.errors[0] == "load input file %s failed" % path
    assert app_emit._load_input_as_array([], STATIC, None) == []


class FakeApi:
    """An API object's surface as the generator uses it, with a runtime that records its
    calls and answers with fixed outputs."""

    def __init__(self, inputs_meta, outputs, do_quantization=True, quantized_dtype="w8a8"):
        attrs = {}
        for k, rec in enumerate(inputs_meta):
            attrs["in%d" % k] = dict(rec, is_output=False, idx=k)
        for k, name in enumerate(outputs):
            attrs[name] = {"is_output": True, "idx": k}
        self.inputs_meta = {"attrs": attrs}
        self.outputs = [np.full((1, 2), k, np.float32) for k in range(len(outputs))]
        self.args = types.SimpleNamespace(dynamic_input=None, quantized_dtype=quantized_dtype)
        self.ir = types.SimpleNamespace(do_quantization=do_quantization)
        self.vexo_runtime = None
        self.calls = []

    def init_runtime(self, **kwargs):
        self.calls.append(("init_runtime", kwargs))
        return 0

    def inference(self, inputs, data_format):
        self.calls.append(("inference", inputs, data_format))
        return self.outputs


def meta(shape, mean=(), std=()):
    return {"shape": shape, "mean": list(mean), "std": list(std)}


def test_reference_run_and_golden_files(tmp_path):
    x = np.random.default_rng(0).standard_normal((1, 3, 4, 6))
    np.save(tmp_path / "x.npy", x)
    api = FakeApi([meta([1, 3, 4, 6], [1.0, 2.0, 3.0], [2.0])], ["out:0", "out/0", "z"])
    names = app_emit._prepare_data_and_gen_result(str(tmp_path / "demo"), api, [str(tmp_path / "x.npy")])
    assert names == ["x.npy"]
    assert api.calls[0] == ("init_runtime", {"target": None, "device_id": None, "perf_debug": None, "eval_mem": None,
                                             "async_mode": None, "core_mask": 0, "fallback_prior_device": "cpu"})
    _, fed, data_format = api.calls[1]
    assert data_format is None and fed[0].shape == (1, 4, 6, 3) and fed[0].dtype == np.float32
    golden = tmp_path / "demo" / "data" / "outputs" / "golden"
    # Outputs that clean alike keep a file each.
    assert sorted(os.listdir(golden)) == ["out_0.npy", "out_0_1.npy", "z.npy"]
    for name, out in zip(["out_0.npy", "out_0_1.npy", "z.npy"], api.outputs):
        np.testing.assert_array_equal(np.load(golden / name), out)
    want = ((x.astype(np.float32) - np.array([1.0, 2.0, 3.0]).reshape(1, -1, 1, 1))
            / np.array([2.0]).reshape(1, -1, 1, 1)).astype(np.float32)
    got = np.load(tmp_path / "demo" / "data" / "inputs" / "x.npy")
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, want)

    api.vexo_runtime = object()  # a board runtime: nothing is initialised
    app_emit._prepare_data_and_gen_result(str(tmp_path / "demo"), api, [str(tmp_path / "x.npy")])
    assert [c[0] for c in api.calls] == ["init_runtime", "inference", "inference"]


def test_golden_files_keep_the_type_and_shape_of_each_output(tmp_path):
    np.save(tmp_path / "x.npy", np.zeros((1, 3, 4, 6), np.float32))
    outputs = [np.array(3.5, np.float32), np.arange(12, dtype=np.int64).reshape(3, 4)[:, ::2],
               np.zeros((0, 3), np.float16), np.array([True, False])]
    api = FakeApi([meta([1, 3, 4, 6])], ["s", "t", "e", "b"])
    api.outputs = outputs
    app_emit._prepare_data_and_gen_result(str(tmp_path / "demo"), api, [str(tmp_path / "x.npy")])
    for name, out in zip("steb", outputs):
        got = np.load(tmp_path / "demo" / "data" / "outputs" / "golden" / (name + ".npy"))
        assert (got.dtype, got.shape) == (out.dtype, out.shape)
        np.testing.assert_array_equal(got, out)


def test_test_input_names_count_up(tmp_path):
    paths = []
    for folder, name in [("x", "a.npy"), ("y", "a.npy"), ("z", "a_1.npy"), ("w", "a.npy"), ("v", ".npy")]:
        (tmp_path / folder).mkdir()
        np.save(tmp_path / folder / "t.npy", np.full((2,), len(paths), np.float64))
        os.rename(tmp_path / folder / "t.npy", tmp_path / folder / name)
        paths.append(str(tmp_path / folder / name))
    api = FakeApi([meta([2], [5.0], [5.0])] * 5, ["y"])
    names = app_emit._prepare_data_and_gen_result(str(tmp_path / "demo"), api, paths)
    assert names == ["a.npy", "a_1.npy", "a_1_1.npy", "a_2.npy", ".npy.npy"]
    for k, name in enumerate(names):  # 1-D data is not normalised
        got = np.load(tmp_path / "demo" / "data" / "inputs" / name)
        assert got.dtype == np.float32 and got.tolist() == [k, k]


@pytest.mark.parametrize("do_quantization, dtype, copied", [(True, "w8a8", True), (True, "w16a16i", False),
                                                            (None, "w8a8", False)])
def test_image_inputs(tmp_path, do_quantization, dtype, copied):
    rgb = gradient(4, 6)
    (tmp_path / "p").mkdir()
    cat, cat2 = write_png(tmp_path / "cat.png", rgb), write_png(tmp_path / "p" / "cat.png", rgb[::-1])
    np.save(tmp_path / "cat.npy", np.ones((1, 3, 4, 6), np.float32))
    os.chmod(cat, 0o640)
    api = FakeApi([meta([1, 3, 4, 6], [127.5], [64.0, 32.0, 16.0])] * 3, ["y"], do_quantization, dtype)
    names = app_emit._prepare_data_and_gen_result(str(tmp_path / "demo"), api, [cat, cat2, str(tmp_path / "cat.npy")])
    inputs = tmp_path / "demo" / "data" / "inputs"
    # Every picture is written as the normalised data the model took, so that the demo runs
    # it (it reads arrays only).
    assert names == ["cat.npy", "cat_1.npy", "cat_2.npy"]
    want = ((rgb.transpose(2, 0, 1)[None].astype(np.float32) - 127.5)
            / np.array([64.0, 32.0, 16.0]).reshape(1, -1, 1, 1)).astype(np.float32)
    np.testing.assert_array_equal(np.load(inputs / "cat.npy"), want)
    np.testing.assert_array_equal(np.load(inputs / "cat_1.npy"), want[:, :, ::-1])
    if copied:
        # w8a8: the pictures are also kept as given; equal base names do not replace each other.
        assert sorted(os.listdir(inputs)) == ["cat.npy", "cat.png", "cat_1.npy", "cat_1.png", "cat_2.npy"]
        assert (inputs / "cat.png").read_bytes() == open(cat, "rb").read()
        assert (inputs / "cat_1.png").read_bytes() == open(cat2, "rb").read()
        assert os.stat(inputs / "cat.png").st_mode & 0o777 == 0o640
    else:
        assert sorted(os.listdir(inputs)) == ["cat.npy", "cat_1.npy", "cat_2.npy"]


def test_broadcast_error_of_a_mean_list(tmp_path):
    np.save(tmp_path / "x.npy", np.zeros((1, 3, 4, 6), np.float32))
    api = FakeApi([meta([1, 3, 4, 6], [1.0, 2.0])], ["y"])
    with pytest.raises(ValueError, match="could not be broadcast"):
        app_emit._prepare_data_and_gen_result(str(tmp_path / "demo"), api, [str(tmp_path / "x.npy")])
    assert os.listdir(tmp_path / "demo" / "data" / "outputs" / "golden") == ["y.npy"]


def test_no_runtime_result_fails_before_any_golden_file(tmp_path):
    np.save(tmp_path / "x.npy", np.zeros((1, 3, 4, 6), np.float32))
    api = FakeApi([meta([1, 3, 4, 6])], ["y"])
    api.outputs = None
    with pytest.raises(TypeError):
        app_emit._prepare_data_and_gen_result(str(tmp_path / "demo"), api, [str(tmp_path / "x.npy")])
    assert os.listdir(tmp_path / "demo" / "data" / "outputs" / "golden") == []
