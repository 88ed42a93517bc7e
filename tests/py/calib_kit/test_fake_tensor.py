"""Fake quantisation of a tensor against NumPy statements of the same arithmetic: the
integer types per layer, channel and group with tie values, on the kernel road and on the
array road (taken when a dump is written), the fold road with shifts, the float roads and
the entries that leave the tensor alone; and the tensor dumps."""
import os

import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api import calib_kit as ck
from vexo.api.libnmath import nmath
from vexo.api.model_net import IRGraph

BOUNDS = {"int4": (-8, 7), "int8": (-128, 127), "int16": (-32768, 32767), "int32": (-2147483648, 2147483647)}


def ref_fake(x, scale, zp, dtype):
    lo, hi = BOUNDS[dtype]
    q = np.clip(np.rint(x / scale) + zp, lo, hi).astype(np.float32)
    return ((q - zp) * scale).astype(np.float32)


def entry(dtype, scale, zp, qmethod="layer", **extra):
    return dict({"name": "w", "dtype": dtype, "qmethod": qmethod, "scale": list(scale),
                 "zero_point": list(zp)}, **extra)


def conv(w_shape):
    return helper.make_node("Conv", ["x", "w"], ["y"], name="conv")


def weight(shape, step, seed):
    # Multiples of half a step, so that many elements sit exactly on a tie.
    rng = np.random.default_rng(seed)
    return (rng.integers(-40, 40, size=shape) * 0.5 * step).astype(np.float32)


def dump_on(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("DUMP_Q", "1")


CASES = [
    # dtype, qmethod, scale multiplier (how far the values reach past the code range)
    ("int4", "layer", 0.5), ("int8", "layer", 0.0625), ("int16", "layer", 2 ** -10), ("int32", "layer", 2 ** -20),
    ("int4", "channel", 0.25), ("int8", "channel", 0.125), ("int16", "channel", 2 ** -9), ("int32", "channel", 1.0),
    ("int8", "group4", 0.125), ("int16", "group4", 2 ** -8), ("int4", "group4", 0.5), ("int32", "group4", 0.5),
]


@pytest.mark.parametrize("dtype,qmethod,step", CASES)
def test_integer_types_match_numpy_on_both_roads(dtype, qmethod, step, monkeypatch, tmp_path):
    w = weight((4, 10, 3, 3), step, seed=len(dtype) + len(qmethod))
    node = conv(w.shape)
    if qmethod == "layer":
        scale, zp = [step], [1]
        s, z = np.float32(scale), np.float32(zp)
    elif qmethod == "channel":
        scale, zp = [step * (k + 1) for k in range(4)], [0, 1, -1, 2]
        s, z = np.float32(scale).reshape(-1, 1, 1, 1), np.float32(zp).reshape(-1, 1, 1, 1)
    else:  # three groups of 4, 4 and 2 input channels, each with 4 output channels
        scale, zp = [step * (1 + k % 3) for k in range(12)], [k % 2 for k in range(12)]
        cols = np.repeat(np.arange(3), [4, 4, 2])
        s = np.float32(scale).reshape(3, 4).T[:, cols].reshape(4, 10, 1, 1)
        z = np.float32(zp).reshape(3, 4).T[:, cols].reshape(4, 10, 1, 1)
    par = entry(dtype, scale, zp, qmethod)
    want = ref_fake(w, s, z, dtype)

    kernel = ck.fake_tensor(w, par, node)
    np.testing.assert_array_equal(kernel, want)
    assert kernel.dtype == np.float32 and kernel.shape == w.shape

    dump_on(monkeypatch, tmp_path)
    arrays = ck.fake_tensor(w, par, node, can_dump=True)
    np.testing.assert_array_equal(arrays, want)
    codes = np.load(tmp_path / "dump_q" / "simulator" / "w.npy")
    lo, hi = BOUNDS[dtype]
    np.testing.assert_array_equal(codes, np.clip(np.rint(w / s) + z, lo, hi))
    assert codes.dtype == (np.int8 if dtype == "int4" else np.dtype(dtype))


@pytest.mark.parametrize("size", [10, 2 ** 63 - 1])
def test_a_group_past_the_input_channels_is_one_group(size):
    w = weight((4, 10, 1, 1), 0.125, seed=5)
    scale, zp = [0.125, 0.25, 0.5, 1.0], [0, 1, -1, 2]
    want = ref_fake(w, np.float32(scale).reshape(-1, 1, 1, 1), np.float32(zp).reshape(-1, 1, 1, 1), "int8")
    np.testing.assert_array_equal(ck.fake_tensor(w, entry("int8", scale, zp, f"group{size}"), conv(w.shape)), want)


def test_ties_round_to_even_and_saturate():
    x = np.array([0.25, 0.75, 1.25, -0.75, 100.0, -100.0], np.float32)
    par = entry("int8", [0.5], [0])
    np.testing.assert_array_equal(ck.fake_tensor(x, par), [0.0, 1.0, 1.0, -1.0, 63.5, -64.0])
    np.testing.assert_array_equal(ck.fake_tensor(x, par, a=2.0), [0.0, 1.0, 1.0, -1.0, 100.0, -100.0])
    np.testing.assert_array_equal(ck.fake_tensor(np.float32([9.0, -9.0]), entry("int4", [1.0], [0])), [7.0, -8.0])
    # Other floating types than float32 take the array road, in their own precision.
    wide = ck.fake_tensor(np.float64([0.25, 1.3]), par)
    np.testing.assert_array_equal(wide, [0.0, 1.5])
    assert wide.dtype == np.float32


@pytest.mark.parametrize("par, want", [
    (entry("int8", [0.5], [0]), 1.0), ({"dtype": "float32"}, 1.1), ({"dtype": "float16"}, np.float16(1.1)),
])
def test_a_scalar_tensor_keeps_its_rank(par, want, monkeypatch, tmp_path):
    # A fully reduced output is 0-d; a 1-d result would change the shapes of its readers.
    for x in (np.array(1.1, np.float32), np.array(1.1)):
        got = ck.fake_tensor(x, par)
        assert got.shape == ()
        np.testing.assert_array_equal(got, np.float32(want))
    dump_on(monkeypatch, tmp_path)  # the array road
    assert ck.fake_tensor(np.array(1.1, np.float32), dict(par, name="s"), can_dump=True).shape == ()
    assert np.load(tmp_path / "dump_q" / "simulator" / "s.npy").shape == ()  # the dump keeps it too


def test_kernel_road_is_nmath_fake_and_non_contiguous_input_is_left_alone():
    w = weight((6, 4, 2, 2), 0.1, seed=3)[:, ::2]
    assert not w.flags["C_CONTIGUOUS"]
    before = w.copy()
    par = entry("int8", [0.1 * (k + 1) for k in range(6)], [0] * 6, "channel")
    got = ck.fake_tensor(w, par, conv(w.shape))
    s = np.float32(par["scale"]).reshape(-1, 1, 1, 1)
    np.testing.assert_array_equal(got, nmath.fake(np.ascontiguousarray(w), s, np.zeros_like(s), -128, 127))
    np.testing.assert_array_equal(w, before)

    # A big-endian tensor (as read from a file written on such a machine) reaches the
    # kernel in the machine's order and gives the same values.
    be = w.astype(">f4")
    np.testing.assert_array_equal(ck.fake_tensor(be, par, conv(w.shape)), got)
    assert be.dtype == np.dtype(">f4")


@pytest.mark.parametrize("shape", [(1, 3, 4, 4), (3, 4, 4), (2, 3)])
def test_fold_road_with_shifts(shape):
    rng = np.random.default_rng(1)
    x = rng.uniform(0, 255, size=shape).astype(np.float32)
    mult, shifts, offs = [181, 97, 255], [7, 3, 0], [-3, 0, 5]
    par = entry("int8", [0.25], [2], qmode="fuse_mean_std", qmode_multipliers=mult, qmode_shifts=shifts,
                qmode_offsets=offs)
    ch = (1,) * (len(shape) - 3) + (-1, 1, 1)
    m, sh, o = np.float32(mult).reshape(ch), np.int32(shifts).reshape(ch), np.float32(offs).reshape(ch)
    q = np.rint(x * m / (1 << sh)).astype(np.float32) + o
    q = np.clip(np.rint(q), -128, 127)
    want = ((q - np.float32(2)) * np.float32(0.25)).astype(np.float32)
    got = ck.fake_tensor(x, par)
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("in_shape, samples", [
    ([1, 3, 4, 4], 0), ([1, 3, 4, 4], 2),  # an image, alone or behind stacked samples
    ([1, 3, 5], 0), ([1, 3, 5], 2),        # three tokens of a sequence
    ([1, 3], 0),
])
def test_fold_road_takes_the_channels_of_the_graph_input(in_shape, samples):
    # With the graph at hand the folded channels are axis 1 of the input the entry names: a
    # 3-D or 2-D input keeps its shape instead of broadcasting against (C, 1, 1).
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"], name="relu")], [("x", in_shape)],
                            [("y", in_shape)]))
    shape = ([samples] if samples else []) + in_shape
    x = np.random.default_rng(2).uniform(0, 255, size=shape).astype(np.float32)
    mult, shifts, offs = [181, 97, 255], [7, 3, 0], [-3, 0, 5]
    par = dict(entry("int8", [0.25], [2], qmode="fuse_mean_std", qmode_multipliers=mult, qmode_shifts=shifts,
                     qmode_offsets=offs), name="x")
    ch = (1,) * (len(shape) - len(in_shape) + 1) + (-1,) + (1,) * (len(in_shape) - 2)
    m, sh, o = np.float32(mult).reshape(ch), np.int32(shifts).reshape(ch), np.float32(offs).reshape(ch)
    q = np.clip(np.rint(np.rint(x * m / (1 << sh)).astype(np.float32) + o), -128, 127)
    want = ((q - np.float32(2)) * np.float32(0.25)).astype(np.float32)
    got = ck.fake_tensor(x, par, None, ir)
    assert got.shape == x.shape
    np.testing.assert_array_equal(got, want)


def test_float_roads_and_entries_that_leave_the_tensor(logs):
    x = np.float32([1.0 + 2 ** -12, 70000.0, -3.3])
    assert ck.fake_tensor(x, None) is x
    copy = ck.fake_tensor(x, {"dtype": "float32"})
    assert copy is not x and copy.dtype == np.float32
    np.testing.assert_array_equal(ck.fake_tensor(x, entry("int8", [0.5], [0], qmode_dtype="float32")), x)
    np.testing.assert_array_equal(ck.fake_tensor(x, {"dtype": "float16"}), nmath.fake_fp16(x))
    np.testing.assert_array_equal(ck.fake_tensor(x, {"dtype": "bfloat16"}), nmath.fake_bfp16(x))
    np.testing.assert_array_equal(ck.fake_tensor(x, {"dtype": "tfloat32"}), nmath.fake_tfp32(x))
    assert ck.fake_tensor(x, entry("uint8", [0.5], [0])) is None
    assert logs == []  # a finite value above the float16 range is no warning

    assert ck.fake_tensor(x, entry("int8", [], [])) is x
    ck.fake_tensor(np.float32([np.inf, 1.0]), {"name": "t", "dtype": "float16"})
    texts = [t for _, t in logs]
    assert "'w' (dtype=int8) missing scale/zero_point in quant_tab!" in texts[0]
    assert "The range [1.0, inf] of 't' is out of the float16!" in texts[1]


def test_mean_std_and_stored_codes():
    x = np.float32([255.9, 0.0, 129.0])
    par = {"qmode": "use_mean_std", "qmode_mean": [128, 0, 0], "qmode_std": [2, 9, 9]}
    np.testing.assert_array_equal(ck.fake_tensor(x, par), [63.5, -64.0, 0.5])
    codes = np.array([[3, -2]], np.int8)
    got = ck.fake_tensor(x, entry("int8", [0.5], [1], w_int=codes))
    np.testing.assert_array_equal(got, (codes - np.float32(1)) * np.float32(0.5))
    assert got.dtype == np.float32
    wide = ck.fake_tensor(x, entry("int8", [0.5], [1], w_int=codes.astype(np.int32)))
    assert wide.dtype == np.float64


def test_missing_fields():
    x = np.float32([1.0])
    for par, key in [({}, "dtype"), ({"dtype": "int8"}, "scale"), ({"dtype": "int8", "scale": [1.0]}, "zero_point"),
                     ({"dtype": "int8", "scale": [1.0], "zero_point": [0]}, "qmethod"),
                     ({"qmode": "use_mean_std", "qmode_std": [1]}, "qmode_mean")]:
        with pytest.raises(KeyError, match=key):
            ck.fake_tensor(x, par)


def test_channel_count_that_does_not_fit_is_refused():
    with pytest.raises(ValueError, match="broadcast"):
        ck.fake_tensor(np.zeros((2, 3), np.float32), entry("int8", [1.0] * 3, [0] * 3, "channel"),
                       helper.make_node("MatMul", ["w", "b"], ["y"]))


# ---- dumps


@pytest.mark.parametrize("name,file", [("conv1/weight:0", "conv1_weight_0.npy"), ("a.b;c", "a_b_c.npy"),
                                       ("x.npy", "x_npy.npy"),
                                       ("block/" * 50 + "a", "block_" * 30 + "blo_2da366da92877aec.npy")],
                         ids=["slash-colon", "dot-semicolon", "extension", "long"])
def test_dump_path_names(name, file, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    assert ck._get_dump_q_path(name) == "dump_q/simulator/" + file
    np.save(ck._get_dump_q_path(name), np.zeros(1))  # a name the file system takes
    assert (tmp_path / "dump_q" / "simulator").is_dir()


def test_dumps_follow_the_flag_and_the_case(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    x = np.float32([0.3, -1.7])
    folder = tmp_path / "dump_q" / "simulator"
    for flag in ["true", "01", "1 ", None]:
        if flag is None:
            monkeypatch.delenv("DUMP_Q", raising=False)
        else:
            monkeypatch.setenv("DUMP_Q", flag)
        ck.fake_tensor(x, entry("int8", [0.5], [0]), can_dump=True)
    assert not folder.exists()

    monkeypatch.setenv("DUMP_Q", "1")
    ck.fake_tensor(x, entry("int8", [0.5], [0]))  # the caller does not allow it
    ck.fake_tensor(x, dict(entry("int8", [0.5], [0]), name=""), can_dump=True)
    assert not folder.exists()

    ck.fake_tensor(x, {"name": "f/32", "dtype": "float32"}, can_dump=True)
    ck.fake_tensor(x, {"name": "m", "qmode": "use_mean_std", "qmode_mean": [1], "qmode_std": [1]}, can_dump=True)
    ck.fake_tensor(x, {"name": "h", "dtype": "float16"}, can_dump=True)
    ck.fake_tensor(x, {"name": "u", "dtype": "uint8"}, can_dump=True)
    ck.fake_tensor(x, entry("int8", [0.5], [0], w_int=np.int8([1]), name="c"), can_dump=True)
    assert sorted(os.listdir(folder)) == ["f_32.npy", "h.npy", "m.npy"]
    np.testing.assert_array_equal(np.load(folder / "f_32.npy"), x)
    np.testing.assert_array_equal(np.load(folder / "m.npy"), x)
    np.testing.assert_array_equal(np.load(folder / "h.npy"), nmath.fake_fp16(x))


def test_dump_folder_blocked_by_a_file(monkeypatch, tmp_path):
    dump_on(monkeypatch, tmp_path)
    (tmp_path / "dump_q").write_text("")
    with pytest.raises(OSError):
        ck.fake_tensor(np.float32([1.0]), entry("int8", [0.5], [0]), can_dump=True)
