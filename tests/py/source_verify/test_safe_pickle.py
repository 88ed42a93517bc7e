"""The debug check files are read back by the conversion-skip path through the restricted
unpickler: the toolkit's own data round-trips, anything that would run code is refused."""
import os
import pickle
import re

import numpy as np
import onnx
import pytest
from onnx import helper

import hostile_pickles

from onnx_models import make_model
from vexo.api.vexo_api import VEXO


class Runs:
    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


@pytest.fixture
def skipping(workdir, logs):
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    base = api.base
    base.debug_convert_skip = True
    onnx.save(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [1, 2])], [("y", [1, 2])]),
              "check0_base_optimize.onnx")
    return base


def dump(name, obj, protocol=None):
    with open(name, "wb") as f:
        pickle.dump(obj, f, protocol=protocol)


@pytest.mark.parametrize("protocol", [None, 5])
def test_toolkit_data_round_trips(skipping, protocol):
    feed = {"x": np.arange(6, dtype=np.float32).reshape(2, 3), "m": np.array([True, False]),
            "s": np.float32(1.5), "i": np.int64(-3)}
    outputs = [np.zeros((1, 2), np.int8), (1, 2.5, 3j), {"k": {1, 2}, "f": frozenset("ab")}]
    qat = {"names": ["a", "b"], "raw": b"\x00\x01", "buf": bytearray(b"z"), "none": None, "flag": True}
    dump("check_onnx_inputs.pkl", feed, protocol)
    dump("check_ori_outputs.pkl", outputs, protocol)
    dump("check_ori_inputs.pkl", {"x": np.ones(2, np.uint8)}, protocol)
    dump("check_qat_inf.pkl", qat, protocol)
    assert skipping._debug_convert_skip("m.onnx") is True
    assert list(skipping.input_feed) == ["x", "m", "s", "i"]
    for k, v in feed.items():
        assert skipping.input_feed[k].dtype == v.dtype
        np.testing.assert_array_equal(skipping.input_feed[k], v)
    np.testing.assert_array_equal(skipping.ori_outputs[0], outputs[0])
    assert skipping.ori_outputs[1:] == outputs[1:]
    np.testing.assert_array_equal(skipping.ori_inputs["x"], np.ones(2, np.uint8))
    assert skipping.qat_inf == qat


@pytest.mark.parametrize("payload, refused", [
    (Runs(os.system, "touch pwned"), "names 'posix.system'"),
    (Runs(eval, "open('pwned', 'w')"), "names 'builtins.eval'"),
    # Hidden inside an array of objects, the usual container of a crafted file: no file of
    # ours holds one, so its dtype is refused before its items are read.
    (np.array([Runs(os.system, "touch pwned")], dtype=object), "holds the NumPy dtype 'O8'"),
])
def test_code_in_a_check_file_is_refused(skipping, logs, payload, refused):
    dump("check_onnx_inputs.pkl", {"x": np.zeros(2)})
    dump("check_ori_outputs.pkl", [payload])
    with pytest.raises(ValueError, match=re.escape(f"Refused to load the pickle file 'check_ori_outputs.pkl': it "
                                                   f"{refused}")):
        skipping._debug_convert_skip("m.onnx")
    assert not os.path.exists("pwned")


def test_a_class_outside_the_list_is_refused(skipping):
    from collections import OrderedDict
    dump("check_onnx_inputs.pkl", OrderedDict(x=np.zeros(1)))
    dump("check_ori_outputs.pkl", [])
    with pytest.raises(ValueError, match="'collections.OrderedDict'"):
        skipping._debug_convert_skip("m.onnx")


def le(n, width):
    return n.to_bytes(width, "little")


# Sizes a file names must not size allocations: each of these asked for a terabyte before.
@pytest.mark.parametrize("data, error", [
    # BINBYTES8 of 1 TiB in a file of a few bytes.
    (b"\x80\x04\x8e" + le(2**40, 8) + b"ab", EOFError),
    # BYTEARRAY8 of 1 TiB.
    (b"\x80\x05\x96" + le(2**40, 8) + b"ab", pickle.UnpicklingError),
    # bytearray(2**40): the admitted global called with a size.
    (b"\x80\x02cbuiltins\nbytearray\n\x8a\x06" + le(2**40, 6) + b"\x85R.", pickle.UnpicklingError),
    # An array reconstructed straight at a 1 TiB shape rather than from its state.
    (b"\x80\x02cnumpy.core.multiarray\n_reconstruct\ncnumpy\nndarray\n\x8a\x06" + le(2**40, 6) +
     b"\x85C\x01b\x87R.", pickle.UnpicklingError),
    # numpy.ndarray itself called with a shape.
    (b"\x80\x02cnumpy\nndarray\n\x8a\x06" + le(2**40, 6) + b"\x85\x85R.", pickle.UnpicklingError),
], ids=["binbytes8", "bytearray8", "bytearray-size", "reconstruct-shape", "ndarray-call"])
def test_sizes_in_a_check_file_are_not_trusted(skipping, data, error):
    dump("check_onnx_inputs.pkl", {"x": np.zeros(2)})
    with open("check_ori_outputs.pkl", "wb") as f:
        f.write(data)
    with pytest.raises(error):
        skipping._debug_convert_skip("m.onnx")


@pytest.mark.parametrize("name", sorted(hostile_pickles.CASES))
def test_numpy_parts_no_array_has_are_refused(skipping, logs, name):
    payload, refused = hostile_pickles.CASES[name]
    dump("check_onnx_inputs.pkl", {"x": np.zeros(2)})
    dump("check_ori_outputs.pkl", [payload])
    with pytest.raises(ValueError, match=re.escape(f"Refused to load the pickle file 'check_ori_outputs.pkl': "
                                                   f"{refused}")):
        skipping._debug_convert_skip("m.onnx")


def test_a_dtype_or_array_is_given_one_state(skipping, logs):
    # BUILD on a dtype already built, and on a NumPy scalar: NumPy writes neither.
    state = b"(K\x03X\x01\x00\x00\x00<NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00t"
    dump("check_onnx_inputs.pkl", {})
    for data, refused in ((pickle.dumps(np.dtype("f4"), 4)[:-1] + state + b"b.", "is given a state twice"),
                          (pickle.dumps(np.float32(1), 4)[:-1] + b"K\x01b.", "given a state it was not pickled with")):
        with open("check_ori_outputs.pkl", "wb") as f:
            f.write(data)
        with pytest.raises(ValueError, match=refused):
            skipping._debug_convert_skip("m.onnx")


KINDS = ["?", "i1", "<i2", "<i4", "<i8", "u1", "<u2", ">u4", "<u8", "<f2", "<f4", ">f4", "<f8", ">f8", "<c8",
         "<c16", "S1", "S5", "<U1", ">U3"]


# Random cases, drawn from a fixed seed: every admitted kind, shapes with and without 0,
# both orders and the protocols that name no global outside the list.
def random_arrays(n, seed=70):
    rng = np.random.default_rng(seed)
    for _ in range(n):
        kind = KINDS[rng.integers(len(KINDS))]
        shape = [int(d) for d in rng.integers(0, 5, size=rng.integers(0, 5))]
        count = int(np.prod(shape))
        raw = rng.integers(0, 256, size=count * np.dtype(kind).itemsize, dtype=np.uint8)
        if np.dtype(kind).kind == "U":  # code points NumPy accepts
            raw = (raw.view(np.uint32) % 0x10000).astype(np.uint32)
        value = np.frombuffer(raw.tobytes(), kind).reshape(shape)
        yield (np.asfortranarray(value) if rng.integers(2) else value), int(rng.integers(3, 6))


def test_arrays_and_scalars_of_every_admitted_kind_round_trip(skipping):
    for value, protocol in random_arrays(60):
        first = value.reshape(-1)[0] if value.size else value.dtype.type()
        feed = {"a": value, "s": first, "d": value.dtype}
        dump("check_onnx_inputs.pkl", feed, protocol)
        dump("check_ori_outputs.pkl", [])
        assert skipping._debug_convert_skip("m.onnx") is True
        got = skipping.input_feed
        # NumPy's own loader on a file it wrote is the reference (it gives arrays back in the
        # machine's byte order except through protocol 5).
        want = pickle.loads(pickle.dumps(feed, protocol))
        assert got["a"].dtype == want["a"].dtype and got["a"].shape == value.shape and got["d"] == value.dtype
        assert got["a"].tobytes() == want["a"].tobytes() and got["a"].flags.f_contiguous == value.flags.f_contiguous
        assert type(got["s"]) is type(first) and got["s"].tobytes() == first.tobytes()


def test_a_changed_byte_loads_or_is_refused(skipping, logs):
    rng = np.random.default_rng(71)
    for protocol in (4, 5):
        clean = pickle.dumps({"a": np.arange(6, dtype="<f4").reshape(2, 3), "s": np.int16(3),
                              "u": np.array(["ab"]), "b": np.bytes_(b"xy")}, protocol)
        dump("check_onnx_inputs.pkl", {})
        for _ in range(150):
            data = bytearray(clean)
            data[rng.integers(len(data))] = rng.integers(256)
            with open("check_ori_outputs.pkl", "wb") as f:
                f.write(data)
            try:
                skipping._debug_convert_skip("m.onnx")
            except Exception:  # any clear error; a crash ends the run
                pass
