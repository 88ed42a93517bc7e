"""Dynamic shape sets from several model files, shape-set matching at run time, the merge of
shared-constant copies after quantisation and the batch expansion with its output check."""
import logging
import os
import re
from types import SimpleNamespace

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from build_models import keep_per_set_models
from onnx_models import init, make_model, run_ort, vi
from vexo.api.vexo_api import VEXO
from vexo.api.vexo_base import VEXOBase


def api_with(**options):
    api = VEXO()
    options.setdefault("target_platform", "sx900")
    assert api.config(**options) == 0
    return api


def raises(msg):
    return pytest.raises(ValueError, match="^" + re.escape(msg) + "$")


def debug(logs):
    return logs.bodies(logging.DEBUG)


# ---------------------------------------------------------------- shared constants

W = np.arange(4, dtype=np.float32).reshape(1, 4)


def shared_model(copy, second_op="Mul", copy_name="w_1"):
    """x -> Add(w) -> <second_op>(copy of w) -> y, as the correction pass leaves it."""
    second = (helper.make_node("Conv", ["a4", "k", copy_name], ["c"], name="conv") if second_op == "Conv" else
              helper.make_node("Gemm", ["a", "k", copy_name], ["c"], name="gemm") if second_op == "Gemm" else
              helper.make_node("Mul", ["a", copy_name], ["c"], name="mul"))
    nodes = [helper.make_node("Add", ["x", "w"], ["a"], name="add")]
    inits = [init("w", W), init(copy_name, copy)]
    if second_op == "Conv":
        nodes.append(helper.make_node("Reshape", ["a", "s4"], ["a4"], name="r4"))
        inits += [init("s4", np.array([1, 4, 1, 1], np.int64)), init("k", np.ones((4, 4, 1, 1), np.float32))]
        out = [1, 4, 1, 1]
    elif second_op == "Gemm":
        inits.append(init("k", np.ones((4, 4), np.float32)))
        out = [1, 4]
    else:
        out = [1, 4]
    nodes.append(second)
    return make_model(nodes, [vi("x", [1, 4])], [vi("c", out)], inits)


def shared_base(copy, quant_tab=None, second_op="Mul", copy_name="w_1", table=None):
    api = api_with()
    base = api.base
    base._create_ir_and_inputs_meta(shared_model(copy, second_op, copy_name))
    base.ir.const_share_tab = table or {"w": [copy_name]}
    base.quantizer = SimpleNamespace(quant_tab=quant_tab if quant_tab is not None else {})
    return base


def reader(base, op):
    return [list(n.input) for n in base.ir.node if n.op_type == op][0]


def qpar(**changes):
    rec = {"dtype": "int8", "min": [0.0], "max": [3.0], "scale": [0.02], "zero_point": [0], "qmethod": "minmax",
           "ori_min": [0.0]}
    rec.update(changes)
    return rec


@pytest.mark.parametrize("copy, quant, merged", [
    (W.copy(), None, True),                                     # no records on either side
    (W + 0.5e-8 + 0.5e-5 * np.abs(W), None, True),               # within the default tolerances
    (W + 1e-3, None, False),                                    # changed by a rewrite
    (W.reshape(4), None, False),                                # same numbers, other shape
    (W.astype(np.float16), None, True),                         # float32 like w once the graph is made
    (W.copy(), ({"w": qpar(), "w_1": qpar(qmethod="kl", ori_min=[-1.0])}), True),
    (W.copy(), ({"w": qpar(), "w_1": qpar(scale=[0.03])}), False),
    (W.copy(), ({"w": qpar(), "w_1": qpar(scale=[0.02] * 4, zero_point=[0] * 4)}), False),  # per channel
    (W.copy(), ({"w": qpar()}), False),                          # a record on one side only
    (W.copy(), ({"w": {}, "w_1": qpar()}), False),
])
def test_copies_merge_back_only_when_values_and_records_agree(logs, copy, quant, merged):
    base = shared_base(copy, quant)
    logs.clear()
    base._recover_const_share()
    assert reader(base, "Mul") == ["a", "w" if merged else "w_1"]
    assert base.ir.const_share_tab == {"w": ["w_1"]}
    assert debug(logs) == ["recover_const_share ...", "recover_const_share done.", ""]


def test_empty_or_stale_tables(logs):
    base = shared_base(W.copy())
    base.ir.const_share_tab = {}
    logs.clear()
    base._recover_const_share()
    assert debug(logs) == [] and reader(base, "Mul") == ["a", "w_1"]
    # A shared constant that later rewrites removed: logged, nothing re-pointed, no quantiser needed.
    base.ir.const_share_tab = {"gone": ["w_1"]}
    base.quantizer = None
    base._recover_const_share()
    assert debug(logs) == ["recover_const_share ...", "recover_const_share done.", ""]
    assert reader(base, "Mul") == ["a", "w_1"]


@pytest.mark.parametrize("op, kept", [("Conv", True), ("Gemm", False)])
def test_only_a_conv_bias_keeps_its_copy(logs, op, kept):
    copy = np.zeros((1, 4), np.float32) if op == "Conv" else W.copy()
    base = shared_base(copy, second_op=op)
    base.ir.set_const("w", copy) if op == "Conv" else None
    base._recover_const_share()
    assert reader(base, op)[2] == ("w_1" if kept else "w")


@pytest.mark.parametrize("table, name", [({"w": ["w_1"], "w_1": ["w_1"]}, "w"),
                                         ({"w_1": ["w_1"], "w": ["w_1"]}, "w_1")])
def test_a_copy_listed_twice_takes_the_first_shared_constant(logs, table, name):
    base = shared_base(W.copy(), table=table)
    base._recover_const_share()
    assert reader(base, "Mul") == ["a", name]


def test_a_copy_widened_for_its_reader_is_not_merged(tmp_path, monkeypatch, logs):
    # One int32 constant read by a Max and as the starts of a Slice: the correction widens the
    # Slice's copy (and its ends) to int64; merged back, its starts and ends differed in type.
    monkeypatch.chdir(tmp_path)
    model = make_model([helper.make_node("Max", ["n", "c"], ["m"]), helper.make_node("Cast", ["m"], ["mf"], to=1),
                        helper.make_node("Slice", ["x", "c", "e", "ax"], ["s"]), helper.make_node("Relu", ["s"], ["y"])],
                       [vi("x", [1, 4, 6]), vi("n", [1], TensorProto.INT32)], [vi("y", [1, 4, 3]), vi("mf", [1])],
                       [init("c", np.array([1], np.int32)), init("e", np.array([4], np.int32)),
                        init("ax", np.array([2], np.int32))])
    onnx.save(model, "m.onnx")
    api = api_with()
    assert api.load_onnx("m.onnx") == 0
    assert api.build(do_quantization=False) == 0
    onnx.checker.check_model(api.base.ir.model, full_check=True)
    assert api.init_runtime() == 0
    x, n = np.random.default_rng(4).standard_normal((1, 4, 6)).astype(np.float32), np.array([3], np.int32)
    for got, want in zip(api.inference([x, n]), run_ort(model, {"x": x, "n": n})):
        np.testing.assert_allclose(got.reshape(want.shape), want, atol=1e-2)  # the float build runs in float16
    assert not logs.errors


@pytest.mark.parametrize("quant", [False, True], ids=["float", "int8"])
def test_a_copy_that_another_set_needs_apart_is_not_merged(tmp_path, monkeypatch, logs, quant):
    # One target read by two Reshapes: [15, 4] for both in the first set, but only the one of
    # the dynamic input gives [6, 4] in the second; merged, the other would take it too.
    monkeypatch.chdir(tmp_path)
    model = make_model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Reshape", ["r", "s"], ["a"]),
                        helper.make_node("Sigmoid", ["z"], ["q"]), helper.make_node("Reshape", ["q", "s"], ["b"])],
                       [("x", [1, 3, "H", 4]), ("z", [1, 3, 5, 4])], [("a", ["A", 4]), ("b", [15, 4])],
                       [init("s", np.array([-1, 4], np.int64))])
    onnx.save(model, "m.onnx")
    sets = [[[1, 3, 5, 4], [1, 3, 5, 4]], [[1, 3, 2, 4], [1, 3, 5, 4]]]
    api = api_with(dynamic_input=sets)
    assert api.load_onnx("m.onnx") == 0
    per_set = keep_per_set_models(api)
    rng = np.random.default_rng(3)
    kw = {}
    if quant:
        for k in range(3):
            np.save(f"x{k}.npy", rng.standard_normal(sets[0][0]).astype(np.float32))
            np.save(f"z{k}.npy", rng.standard_normal(sets[0][1]).astype(np.float32))
        with open("dataset.txt", "w") as f:
            f.write("".join(f"x{k}.npy z{k}.npy\n" for k in range(3)))
        kw = {"dataset": "dataset.txt"}
    assert api.build(do_quantization=quant, **kw) == 0
    assert api.init_runtime() == 0
    feeds = [[rng.standard_normal(s).astype(np.float32) for s in shape_set] for shape_set in sets]
    for shape_set, (x, z) in zip(sets, feeds):
        want = run_ort(model, {"x": x, "z": z})
        got = api.inference([x, z], "nchw")
        assert [g.shape for g in got] == [w.shape for w in want], shape_set
        for g, w in zip(got, want):
            np.testing.assert_allclose(g, w, atol=0.05 if quant else 1e-2)  # the float build runs in float16
    assert len(per_set) == len(sets)
    for model_s, (x, z) in zip(per_set, feeds):
        onnx.checker.check_model(model_s, full_check=True)
        assert [o.shape for o in run_ort(model_s, {"x": x, "z": z})] == [w.shape for w in run_ort(model, {"x": x, "z": z})]
    assert not logs.errors


# ---------------------------------------------------------------- shape-set matching

def matching_base(tmp_path, sets, meta=None, batch=1):
    base = VEXOBase(None, False)
    base.dynamic_shapes = sets
    base.expand_batch_size = batch
    base.inputs_meta = {"attrs": meta or {
        "a": {"idx": 0, "is_output": False},
        "b": {"idx": 1, "is_output": False},
        "y": {"idx": 0, "is_output": True},
    }}
    return base


TWO = {"a": [[1, 3, 320, 320], [1, 3, 224, 224]], "b": [[1, 10], [1, 10]]}
Z = np.zeros


@pytest.mark.parametrize("sets, inputs, fmt, batch, idx", [
    (TWO, [Z((1, 3, 224, 224)), Z((1, 10))], None, 1, 1),
    (TWO, [Z((1, 3, 320, 320)), Z((1, 10))], None, 1, 0),
    ({"a": [[1, 3, 8, 8], [1, 3, 8, 8]], "b": [[1, 2], [1, 2]]}, [Z((1, 3, 8, 8)), Z((1, 2))], None, 1, 0),
    (TWO, [Z((1, 224, 224, 3)), Z((1, 10))], ["nhwc", "nchw"], 1, 1),
    (TWO, [Z((4, 3, 224, 224)), Z((4, 10))], None, 4, 1),
    (None, ["missing.npy"], None, 1, None),
    ({}, [], None, 1, None),
])
def test_the_lowest_set_that_all_inputs_fit(tmp_path, sets, inputs, fmt, batch, idx):
    assert matching_base(tmp_path, sets, batch=batch)._get_dynamic_idx(inputs, fmt) == idx


def test_npy_paths_are_read(tmp_path, logs):
    path = tmp_path / "a.NPY"
    np.save(open(path, "wb"), Z((1, 3, 224, 224), np.float32))
    base = matching_base(tmp_path, TWO)
    assert base._get_dynamic_idx(["  " + str(path) + " ", Z((1, 10))]) == 1
    archive = tmp_path / "b.npy"
    np.savez(open(archive, "wb"), x=Z(2))
    with raises(f"The ndarray of {archive} is invalid!"):
        base._get_dynamic_idx([str(archive), Z((1, 10))])
    # Opening a FIFO would wait for a writer that never comes.
    fifo = tmp_path / "c.npy"
    os.mkfifo(fifo)
    with raises(f"The file '{fifo}' is a FIFO, not a regular file: it is not read."):
        base._get_dynamic_idx([str(fifo), Z((1, 10))])


@pytest.mark.parametrize("inputs, fmt, msg", [
    (["x.jpg", None], None, "The file of inputs[0] must be in 'npy' format when enable dynamic_shapes!"),
    ([".npy", None], None, "The file of inputs[0] must be in 'npy' format when enable dynamic_shapes!"),
    (["d.npy/x", None], None, "The file of inputs[0] must be in 'npy' format when enable dynamic_shapes!"),
    (["x.npy.bak", None], None, "The file of inputs[0] must be in 'npy' format when enable dynamic_shapes!"),
    ([[1, 2], None], None, "Invalid inputs[0]=[1, 2]!"),
    ([Z((1, 3, 224, 224)), Z((1, 11))], None, "The inputs[1].shape [1, 11] is not in [[1, 10], [1, 10]]!"),
    ([Z((1, 224, 224, 3)), Z((1, 10))], ["nchw", "nchw"],
     "The inputs[0].shape [1, 224, 224, 3] is not in [[1, 3, 320, 320], [1, 3, 224, 224]]!"),
    ([Z((2, 3, 224, 224)), Z((1, 10))], None,
     "The inputs[0].shape [2, 3, 224, 224] is not in [[1, 3, 320, 320], [1, 3, 224, 224]]!"),
    # Channel-first data read through the default layout: both shapes and the way out are named.
    ([Z((4, 3, 224, 224)), Z((1, 10))], ["nhwc", "nhwc"],
     "The inputs[0].shape [4, 3, 224, 224] read as 'nhwc' is [1, 224, 3, 224] in the model's channel-first layout, "
     "which is not in [[1, 3, 320, 320], [1, 3, 224, 224]]! The array is channel-first: pass data_format='nchw'."),
    ([Z((1, 5, 224, 224)), Z((1, 10))], ["nhwc", "nhwc"],
     "The inputs[0].shape [1, 5, 224, 224] read as 'nhwc' is [1, 224, 5, 224] in the model's channel-first layout, "
     "which is not in [[1, 3, 320, 320], [1, 3, 224, 224]]!"),
])
def test_matching_refusals(tmp_path, logs, inputs, fmt, msg):
    with raises(msg):
        matching_base(tmp_path, TWO, batch=4)._get_dynamic_idx(inputs, fmt)


def test_inputs_that_fit_different_sets(tmp_path, logs):
    sets = {"a": [[1, 3, 8, 8], [1, 3, 4, 4]], "b": [[1, 2], [1, 5]]}
    with raises("The inputs[1].shape [1, 5] is not correct! expect [1, 2]"):
        matching_base(tmp_path, sets)._get_dynamic_idx([Z((1, 3, 8, 8)), Z((1, 5))])


# ---------------------------------------------------------------- sets from model files

def set_model(h, w, bias):
    nodes = [helper.make_node("Add", ["x", "bias"], ["a"], name="add"),
             helper.make_node("Mul", ["a", "same"], ["m"], name="mul"),
             helper.make_node("Relu", ["m"], ["y"], name="relu")]
    return make_model(nodes, [vi("x", [1, 3, h, w])], [vi("y", [1, 3, h, w])],
                      [init("bias", np.full((1, 3, 1, 1), bias, np.float32)),
                       init("same", np.full((1, 3, 1, 1), 2.0, np.float32))])


@pytest.fixture
def opt_ir_build(monkeypatch):
    """Stands in for the float optimisation of each set: the imported graph as it is."""
    calls = []

    def build(self, do_quantization=True, dataset=None, expand_batch_size=None, return_opt_ir=False,
              mix_search=False):
        calls.append((self.ori_model_path, do_quantization, return_opt_ir))
        return self.ir

    monkeypatch.setattr(VEXOBase, "build", build, raising=False)
    monkeypatch.setattr(VEXOBase, "release", lambda self: setattr(self, "ir", None), raising=False)
    return calls


def test_list_of_model_files_gives_the_shape_sets(tmp_path, logs, opt_ir_build):
    paths = []
    for i, (h, w, bias) in enumerate([(224, 224, 0.0), (320, 320, 1.0), (224, 448, 0.0)]):
        paths.append(str(tmp_path / f"m{i}.onnx"))
        onnx.save(set_model(h, w, bias), paths[-1])
    api = api_with()
    assert api.load_onnx(paths) == 0
    base = api.base
    assert [c[1:] for c in opt_ir_build] == [(False, True)] * 3
    assert base.args.dynamic_input == [[[1, 3, 320, 320]], [[1, 3, 224, 448]], [[1, 3, 224, 224]]]
    assert base.ori_model_path == os.path.abspath(paths[1])
    assert list(base.dynamic_diff_multi_onnx) == ["bias"]
    assert [float(a.flat[0]) for a in base.dynamic_diff_multi_onnx["bias"]] == [1.0, 0.0, 0.0]
    assert base.ir.dynamic_shapes["x"] == [[1, 3, 320, 320], [1, 3, 224, 448], [1, 3, 224, 224]]
    assert base.inputs_meta["attrs"]["x"]["shape"] == [1, 3, 320, 320]

    diff, dyn, order = base._get_dynamic_inf(paths[:1], None, None, None, None)
    assert (diff, dyn, order) == ({}, [[[1, 3, 224, 224]]], [0])
    # Equal sizes keep the file order.
    onnx.save(set_model(448, 224, 0.0), str(tmp_path / "tall.onnx"))
    assert base._get_dynamic_inf([paths[2], str(tmp_path / "tall.onnx")], None, None, None, None)[2] == [0, 1]


def test_constants_of_each_files_own_shape_are_per_set_values(tmp_path, logs, opt_ir_build):
    # A mask as wide as each file's input: the files' constants differ in shape, not only in values.
    paths = []
    for i, (h, w) in enumerate([(4, 4), (4, 6)]):
        model = set_model(h, w, 0.0)
        model.graph.initializer[0].CopyFrom(init("bias", np.full((1, 1, 1, w), -1.0 - i, np.float32)))
        paths.append(str(tmp_path / f"m{i}.onnx"))
        onnx.save(model, paths[-1])
    diff, dyn, order = api_with().base._get_dynamic_inf(paths, None, None, None, None)
    assert order == [1, 0] and dyn == [[[1, 3, 4, 6]], [[1, 3, 4, 4]]]
    assert list(diff) == ["bias"] and [a.shape for a in diff["bias"]] == [(1, 1, 1, 6), (1, 1, 1, 4)]
    assert not logs.errors


def test_files_loaded_again_on_one_object_give_the_same_sets(tmp_path, logs):
    # The sets the first load left on the configuration are the files' own: each file is one
    # set, so its import must not be checked against them, nor the failed load keep others.
    sizes = [(4, 4), (6, 8)]
    paths = [str(tmp_path / f"m {h}x{w}.onnx") for h, w in sizes]
    for (h, w), p in zip(sizes, paths):
        onnx.save(flat_model(h, w), p)
    want = [[[1, 3, 6, 8]], [[1, 3, 4, 4]]]
    api = api_with()
    for _ in range(2):
        assert api.load_onnx(list(paths)) == 0
        assert api.base.args.dynamic_input == want
        assert api.base._get_dynamic_inf(list(paths), None, None, None, None)[1:] == (want, [1, 0])
        assert api.base.args.dynamic_input == want
    assert not logs.errors
    with pytest.raises(ValueError, match="missing.onnx"):
        api.base._get_dynamic_inf([paths[0], str(tmp_path / "missing.onnx")], None, None, None, None)
    assert api.base.args.dynamic_input == want


def flat_model(h, w):
    """A model exported at one size: its Reshape target holds that size's product."""
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Reshape", ["r", "to"], ["f"], name="flat"),
             helper.make_node("Softmax", ["f"], ["y"], name="soft", axis=-1)]
    return make_model(nodes, [vi("x", [1, 3, h, w])], [vi("y", [1, 3, h * w])],
                      [init("to", np.array([1, 3, h * w], np.int64))])


def test_files_whose_constants_follow_their_own_size_build_and_run_every_set(tmp_path, logs):
    # Each file's Reshape target fits only its own input size; the per-set values come from
    # the files, so no set may be refused for not fitting the largest file's constants.
    sizes = [(4, 4), (6, 8)]
    paths = [str(tmp_path / f"m {h}x{w}.onnx") for h, w in sizes]
    for (h, w), p in zip(sizes, paths):
        onnx.save(flat_model(h, w), p)
    api = api_with()
    assert api.load_onnx(list(paths)) == 0
    assert api.base.dynamic_diff_multi_onnx  # the optimised graphs' own targets
    assert api.build(do_quantization=False) == 0
    assert api.init_runtime() == 0
    rng = np.random.default_rng(0)
    for (h, w), p in zip(sizes, paths):
        x = rng.standard_normal((1, 3, h, w)).astype(np.float32)
        (want,) = run_ort(onnx.load(p), {"x": x})
        np.testing.assert_allclose(api.inference([x], "nchw")[0].reshape(want.shape), want, rtol=1e-2, atol=1e-3)
    api.release()
    assert not logs.errors


def test_initial_values_go_to_their_set(tmp_path, logs, opt_ir_build, monkeypatch):
    paths = [str(tmp_path / "s.onnx"), str(tmp_path / "l.onnx")]
    onnx.save(set_model(4, 4, 0.0), paths[0])
    onnx.save(set_model(8, 8, 0.0), paths[1])
    seen = []
    real = VEXOBase.load_onnx

    def spy(self, model_path, inputs, input_size_list, input_initial_val, outputs):
        if not isinstance(model_path, list):
            seen.append((os.path.basename(model_path), input_size_list))
        return real(self, model_path, inputs, input_size_list, input_initial_val, outputs)

    monkeypatch.setattr(VEXOBase, "load_onnx", spy)
    api = api_with()
    api.base.load_onnx(paths, ["x"], [[[1, 3, 4, 4]], [[1, 3, 8, 8]]], None, ["y"])
    assert seen == [("s.onnx", [[1, 3, 4, 4]]), ("l.onnx", [[1, 3, 8, 8]])]
    # The final import is that of the largest set, with its sizes.
    assert api.base.ori_model_path == os.path.abspath(paths[1])
    assert api.base.inputs_meta["attrs"]["x"]["shape"] == [1, 3, 8, 8]
    assert api.base.args.dynamic_input == [[[1, 3, 8, 8]], [[1, 3, 4, 4]]]


@pytest.mark.parametrize("files, inputs, sizes, values, msg", [
    (["a.onnx"], ["x"], None, None, "If 'inputs' set, the 'input_size_list' should be set also!"),
    (["a.onnx"], ["x"], ((1, 3, 4, 4),), None,
     "The input_size_list=((1, 3, 4, 4),) is invalid! need to be a list of list of list!"),
    (["a.onnx"], None, None, (np.zeros(1),), "The input_initial_val is invalid! need to be a list of list of ndarray!"),
    # At least one file, and one entry per file.
    ([], None, None, None, "The model_path=[] is invalid, need a list of ONNX files, one per input shape set!"),
    (["a.onnx"], ["x"], [[[1, 3, 4, 4]], [[1, 3, 8, 8]]], None,
     "The size of 'input_size_list' needs to be the same as the model files!"),
    (["a.onnx", "b.onnx"], ["x"], [[[1, 3, 4, 4]]] * 2, [[None]],
     "The size of 'input_initial_val' needs to be the same as the model files!"),
])
def test_multi_file_argument_refusals(logs, opt_ir_build, files, inputs, sizes, values, msg):
    with raises(msg):
        api_with().base._get_dynamic_inf(files, inputs, sizes, values, None)
    assert not opt_ir_build


def test_files_of_different_models_are_refused(tmp_path, logs, opt_ir_build):
    a, b = str(tmp_path / "a.onnx"), str(tmp_path / "b.onnx")
    onnx.save(set_model(4, 4, 0.0), a)
    other = set_model(8, 8, 0.0)
    other.graph.node[2].op_type = "Sigmoid"
    onnx.save(other, b)
    base = api_with().base
    with raises("Not all models are exactly the same! Relu:relu unmatch Sigmoid:relu!"):
        base._get_dynamic_inf([a, b], None, None, None, None)
    reordered = set_model(8, 8, 0.0)
    reordered.graph.initializer.reverse()
    onnx.save(reordered, b)
    with raises("Not all models are exactly the same!"):
        base._get_dynamic_inf([a, b], None, None, None, None)
    assert base.dynamic_diff_multi_onnx is None
    # One more node, at the end: the nodes both hold agree, the models do not.
    longer = set_model(8, 8, 0.0)
    longer.graph.node[2].output[0] = "r"
    longer.graph.node.append(helper.make_node("Sigmoid", ["r"], ["y"], name="sig"))
    onnx.save(longer, b)
    for first, second, n_first, n_second in [(a, b, 3, 4), (b, a, 4, 3)]:
        with raises(f"Not all models are exactly the same! {first} has {n_first} nodes after optimization, "
                    f"{second} has {n_second}!"):
            base._get_dynamic_inf([first, second], None, None, None, None)
    # The same nodes, one of them reading another constant: one constant fewer, in the larger
    # set or in the smaller one.
    for fewer, other in [((8, 8), (4, 4)), ((4, 4), (8, 8))]:
        one = set_model(*fewer, 0.0)
        one.graph.node[1].input[1] = "bias"
        del one.graph.initializer[1]
        onnx.save(one, a)
        onnx.save(set_model(*other, 0.0), b)
        with raises("Not all models are exactly the same!"):
            base._get_dynamic_inf([a, b], None, None, None, None)


# ---------------------------------------------------------------- batch expansion

def batch_model(first=1, elem=TensorProto.FLOAT):
    nodes = [helper.make_node("Cast", ["x"], ["xf"], name="cast", to=TensorProto.FLOAT),
             helper.make_node("Mul", ["xf", "k"], ["m"], name="mul"),
             helper.make_node("Relu", ["m"], ["y"], name="relu"),
             helper.make_node("Sigmoid", ["xf"], ["z"], name="sig")]
    return make_model(nodes, [vi("x", [first, 3, 2, 2], elem)], [vi("y", [first, 3, 2, 2]), vi("z", [first, 3, 2, 2])],
                      [init("k", np.array([1.0, -2.0, 3.0], np.float32).reshape(1, 3, 1, 1))])


def batch_base(model, check):
    base = api_with().base
    base._create_ir_and_inputs_meta(model)
    base.check = check
    shape = [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]
    dtype = onnx.helper.tensor_dtype_to_np_dtype(model.graph.input[0].type.tensor_type.elem_type)
    x = (np.random.default_rng(0).standard_normal(shape) * 10).astype(dtype)
    base.input_feed = {"x": x}
    base.ori_outputs = run_ort(model, {"x": x})
    return base, x


def test_expansion_is_checked_against_the_reference(tmp_path, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = batch_model()
    base, x = batch_base(model, check=True)
    feed = base.input_feed
    logs.clear()
    assert base._expand_batch_size(3) is True
    assert base.ir.expand_batch_size == 3
    assert base.input_feed is feed and feed["x"].shape == (3, 3, 2, 2) and feed["x"].dtype == np.float32
    assert all((item == x[0]).all() for item in feed["x"])
    lines = debug(logs)
    assert lines[0] == "_expand_batch_size check results:" and lines[-1] == "" and len(lines) == 4
    for line, name in zip(lines[1:3], ["y", "z"]):
        m = re.fullmatch(r'    "%s": cosine = (\S+)' % name, line)
        assert m and abs(float(m.group(1)) - 1) < 1e-6
    # The dumped graph runs in onnxruntime and gives the reference for every batch item.
    dumped = onnx.load("check6_expand_batch_size.onnx")
    for out, ref in zip(run_ort(dumped, {"x": feed["x"]}), base.ori_outputs):
        np.testing.assert_allclose(out, np.concatenate([ref] * 3), rtol=1e-6)


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
def test_items_that_differ_give_both_extremes(tmp_path, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    base, _ = batch_base(batch_model(), check=True)
    bad = base.ori_outputs[1].copy()
    bad[0, 0] = -bad[0, 0]
    base.ori_outputs[1] = bad
    base._expand_batch_size(2)
    assert re.fullmatch(r'    "z": cosine = \S+', debug(logs)[2])  # equal items, one value
    base2, _ = batch_base(batch_model(), check=True)
    base2.ori_outputs[0] = np.zeros_like(base2.ori_outputs[0])   # no similarity is a number
    logs.clear()
    base2._expand_batch_size(1)
    assert debug(logs)[1] == '    "y": cosine_min = 100000  cosine_max = -100000'


def test_refused_or_unchecked_expansion_does_nothing_more(tmp_path, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    base, x = batch_base(batch_model(first=2), check=True)
    assert base._expand_batch_size(4) is False
    assert base.input_feed["x"].shape == (2, 3, 2, 2) and not os.path.exists("check6_expand_batch_size.onnx")
    base, x = batch_base(batch_model(), check=False)
    assert base._expand_batch_size(expand_size=4) is True
    assert base.input_feed["x"] is x and not os.path.exists("check6_expand_batch_size.onnx")


@pytest.mark.parametrize("field", ["input_feed", "ori_outputs"])
def test_a_check_without_reference_data_says_so_before_the_dump(tmp_path, logs, monkeypatch, field):
    monkeypatch.chdir(tmp_path)
    base, _ = batch_base(batch_model(), check=True)
    setattr(base, field, None)
    with pytest.raises(ValueError, match=f"'{field}' holds no reference data"):
        base._expand_batch_size(2)
    assert not os.path.exists("check6_expand_batch_size.onnx")


def test_an_input_type_outside_the_table_is_a_lookup_error(tmp_path, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    base, _ = batch_base(batch_model(elem=TensorProto.INT8), check=True)
    with pytest.raises(KeyError, match="tensor\\(int8\\)"):
        base._expand_batch_size(2)
    assert os.path.exists("check6_expand_batch_size.onnx") and base.input_feed["x"].shape == (2, 3, 2, 2)
