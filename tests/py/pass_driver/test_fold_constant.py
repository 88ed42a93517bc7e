"""Constant folding: what is folded, what the folded values become (constants, value files,
per-set values, quantisation records), If branches taking the place of their node, the
clean-up of the caller's containers, and the errors."""
import os
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, texts, vi
from vexo.api import pass_driver as pd
from vexo.api import vexo_utils
from vexo.api.model_net import IRGraph
from vexo.api.vexo_api import VEXO


@pytest.fixture
def load(tmp_path, monkeypatch, logs):
    """load(model, config=..., **load_onnx args) -> the API object's base, in a scratch
    directory (folding writes its value files there)."""
    from vexo.api.vexo_log import VEXOLog
    monkeypatch.chdir(tmp_path)
    # The API object sets the logger up for the console; later tests expect it as it was.
    handlers = {h: h.level for h in VEXOLog.logger.handlers}

    def _load(model, config=None, **kw):
        onnx.save(model, "model.onnx")
        api = VEXO()
        assert api.config(target_platform="sx900", **(config or {})) == 0
        assert api.load_onnx("model.onnx", **kw) == 0
        return api.base
    yield _load
    for h, level in handlers.items():
        h.setLevel(level)


def run(model, feeds):
    """onnxruntime on the model, initializers taken out of its inputs."""
    import onnxruntime as ort
    m = onnx.ModelProto()
    m.CopyFrom(model)
    inits = {t.name for t in m.graph.initializer}
    keep = [i for i in m.graph.input if i.name not in inits]
    del m.graph.input[:]
    m.graph.input.extend(keep)
    sess = ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"])
    return sess.run(None, {k: v for k, v in feeds.items() if k in {i.name for i in keep}})


def fold(base, qat_inf=None, feed=None, truth=None, mode="runs", **kw):
    opt = pd.GraphOptimizer(base.ir, base.inputs_meta, {} if feed is None else feed, truth)
    opt.fold_eval = mode
    opt.fold_constant(qat_inf, **kw)
    return opt


def ops(ir):
    return [n.op_type for n in ir.model.graph.node]


def node(op, ins, outs, **attrs):
    return helper.make_node(op, ins, outs, name=outs[0] + "_n", **attrs)


def shape_chain_model():
    """Shape -> Gather -> Unsqueeze -> Concat -> Reshape on the input, an Add of two
    initializers, and a constant second output."""
    nodes = [node("Shape", ["x"], ["s"]), node("Gather", ["s", "i0"], ["b"], axis=0),
             node("Unsqueeze", ["b", "ax"], ["bu"]), node("Concat", ["bu", "m1"], ["shp"], axis=0),
             node("Reshape", ["x", "shp"], ["r"]), node("Add", ["w1", "w2"], ["w"]), node("Mul", ["r", "w"], ["y"]),
             node("Add", ["w1", "w1"], ["c/out.0"])]
    inits = [init("i0", np.array(0, np.int64)), init("ax", np.array([0], np.int64)),
             init("m1", np.array([-1], np.int64)), init("w1", np.arange(12, dtype=np.float32)),
             init("w2", np.ones(12, np.float32))]
    return make_model(nodes, [vi("x", [2, 3, 4])], [vi("y", [2, 12]), vi("c/out.0", [12])], inits)


@pytest.mark.parametrize("mode", ["runs", "per_node"])
def test_shape_chain_initializer_arithmetic_and_constant_output(load, logs, mode):
    model = shape_chain_model()
    base = load(model)
    x = np.random.default_rng(0).standard_normal((2, 3, 4)).astype(np.float32)
    want = run(model, {"x": x})
    truth = [want[0], want[1]]
    opt = fold(base, feed={"x": x}, truth=truth, mode=mode)
    ir = base.ir
    assert ops(ir) == ["Reshape", "Mul"]
    np.testing.assert_array_equal(ir.get_const("shp"), [2, -1])
    np.testing.assert_array_equal(ir.get_const("w"), np.arange(12) + 1.0)
    # the constant output leaves the model, its metadata and the reference outputs; its value stays in a file
    assert ir.outputs == ["y"] and "c/out.0" not in base.inputs_meta["attrs"] and len(truth) == 1
    np.testing.assert_array_equal(np.load("c_out_0.npy"), np.arange(12) * 2.0)
    assert any("['c_out_0.npy']" in t for t in texts(logs))
    np.testing.assert_allclose(run(ir.model, {"x": x})[0], want[0], rtol=1e-6)
    assert opt.shapes_rt["r"] == [2, 12] and opt.shapes_rt["s"] == [3]


def test_a_constant_output_of_a_long_name_keeps_its_value_file(load, logs):
    # A name past the 255 bytes a file name may hold used to stop the build with an OSError.
    long = "encoder/layer_norm/" * 20 + "shape"
    model = make_model([node("Relu", ["x"], ["y"]), node("Shape", ["x"], [long])], [vi("x", [2, 3])],
                       [vi("y", [2, 3]), vi(long, [2], TensorProto.INT64)])
    base = load(model)
    fold(base)
    assert base.ir.outputs == ["y"]
    npy = vexo_utils.file_name(long) + ".npy"
    np.testing.assert_array_equal(np.load(npy), [2, 3])
    assert any(repr([npy]) in t for t in texts(logs))


def test_constant_outputs_of_one_file_name_keep_both_values(load, logs):
    # a/b and a.b both map to a_b.npy: the second value used to be written over the first.
    # An output listed twice is one value and keeps one file.
    model = make_model([node("Relu", ["x"], ["y"]), node("Add", ["w", "w"], ["a/b"]), node("Mul", ["w", "w"], ["a.b"])],
                       [vi("x", [2, 3])], [vi("a/b", [2]), vi("y", [2, 3]), vi("a.b", [2]), vi("a/b", [2])],
                       [init("w", np.array([2, 3], np.float32))])
    fold(load(model))
    np.testing.assert_array_equal(np.load("a_b.npy"), [4, 6])
    np.testing.assert_array_equal(np.load("a_b_1.npy"), [4, 9])
    assert not os.path.exists("a_b_2.npy")
    assert any(repr(["a_b.npy", "a_b_1.npy", "a_b.npy"]) in t for t in texts(logs))


def test_the_output_records_follow_the_fold_but_a_scalar_keeps_its_rank(load):
    # The correction carries the scalar y as [1]; the fold that follows refreshes the outputs'
    # records, from which a run hands its outputs back: y's stays the scalar the model declares.
    model = make_model([node("ReduceSum", ["x"], ["s"], keepdims=0), node("Add", ["w", "w"], ["c"]),
                        node("Add", ["s", "c"], ["y"]), node("Relu", ["x"], ["z"])],
                       [vi("x", [2, 3])], [vi("y", []), vi("z", [2, 3])], [init("w", np.float32(0.5))])
    base = load(model)
    base.inputs_meta["attrs"]["z"]["shape"] = ["n", 3]
    opt = pd.GraphOptimizer(base.ir, base.inputs_meta, {}, None)
    opt.correct_ops({})
    assert base.ir.get_shape("y") == [1]
    opt.fold_constant(None)
    assert "Add" in ops(base.ir) and base.ir.get_const("c") is not None
    attrs = base.inputs_meta["attrs"]
    assert attrs["y"]["shape"] == [] and attrs["z"]["shape"] == [2, 3]


def dynamic_model():
    nodes = [node("Shape", ["x"], ["s"]), node("Gather", ["s", "i0"], ["b"], axis=0),
             node("Unsqueeze", ["b", "ax"], ["bu"]), node("Concat", ["bu", "k"], ["shp"], axis=0),
             node("Reshape", ["x", "shp"], ["r"]), node("Relu", ["r"], ["y"])]
    inits = [init("i0", np.array(0, np.int64)), init("ax", np.array([0], np.int64)), init("k", np.array([12], np.int64))]
    return make_model(nodes, [vi("x", ["n", 3, 4])], [vi("y", ["n", 12])], inits)


def weight_model(n):
    """A weight transposed and added to itself ahead of the MatMul that reads it: a run of
    nodes whose constants travel in its model (small) or stay in the graph's memory (large)."""
    nodes = [node("Transpose", ["w"], ["wt"], perm=[1, 0]), node("Add", ["wt", "w"], ["ws"]),
             node("MatMul", ["x", "ws"], ["y"])]
    w = np.random.default_rng(n).standard_normal((n, n)).astype(np.float32)
    return make_model(nodes, [vi("x", [1, n])], [vi("y", [1, n])], [init("w", w)])


DYNAMIC = dict(dynamic_input=[[[1, 3, 4]], [[2, 3, 4]]])
FIXED_SR = dict(inputs=["x", "sr"], input_size_list=[[1, 4], [1]], input_initial_val=[None, np.array([16000], np.int64)])


@pytest.mark.parametrize("make, kw", [
    (lambda: shape_chain_model(), {}),
    (lambda: dynamic_model(), dict(config=DYNAMIC)),
    (lambda: vad_model(two_outputs=True), FIXED_SR),
    (lambda: weight_model(8), {}),
    (lambda: weight_model(160), {}),
], ids=["shape-chain", "dynamic", "if-branch", "small-weight", "large-weight"])
def test_both_evaluations_give_the_same_graph(load, make, kw):
    results = []
    for mode in ["runs", "per_node"]:
        base = load(make(), **kw)
        fold(base, mode=mode)
        diff = base.ir.dynamic_diff or {}
        # The saved model carries the folded values, which the graph keeps beside it.
        base.ir.save_onnx(mode + ".onnx")
        with open(mode + ".onnx", "rb") as f:
            saved = f.read()
        results.append((base.ir.model.SerializeToString(), saved, {k: [a.tolist() for a in v] for k, v in diff.items()}))
    assert results[0] == results[1]


def test_dynamic_sets_record_the_per_set_values(load):
    base = load(dynamic_model(), config=DYNAMIC)
    fold(base)
    ir = base.ir
    assert ops(ir) == ["Reshape", "Relu"]
    diff = ir.dynamic_diff
    assert [a.tolist() for a in diff["shp"]] == [[2, 12], [1, 12]]
    # the inputs keep the shape of the first set
    assert ir.get_shape("x") == [2, 3, 4]


@pytest.mark.parametrize("sets", [[[[1, 3, 4]], [[2, 3, 4]]], [[[2, 3, 4]], [[1, 3, 4]]]], ids=["set-0", "set-1"])
def test_an_input_fixed_by_the_crop_still_folds_per_set(load, sets):
    # load_onnx(inputs=..., input_size_list=...) with sets fixes the graph's input at one
    # set's size; folded at that size alone, the Reshape target held the batch of 1 or 2
    # for every set, and the build failed far from here.
    base = load(dynamic_model(), config=dict(dynamic_input=sets), inputs=["x"], input_size_list=sets[0])
    fold(base)
    ir = base.ir
    assert [a.tolist() for a in ir.dynamic_diff["shp"]] == [[2, 12], [1, 12]]
    for k, shape in enumerate(ir.dynamic_shapes["x"]):
        x = np.random.default_rng(k).standard_normal(shape).astype(np.float32)
        np.testing.assert_array_equal(run_set(ir, k, {"x": x})[0], run(dynamic_model(), {"x": x})[0])


def run_set(ir, k, feeds):
    """The folded graph in shape set k: its per-set constants take that set's values, its
    input and output sizes are left open."""
    m = onnx.ModelProto()
    m.CopyFrom(ir.model)
    diff = ir.dynamic_diff or {}
    for t in m.graph.initializer:
        if t.name in diff:
            t.CopyFrom(onnx.numpy_helper.from_array(np.asarray(diff[t.name][k]), t.name))
    for i in m.graph.input:
        for d in i.type.tensor_type.shape.dim:
            d.dim_param = "d"
    del m.graph.value_info[:]
    for o in m.graph.output:
        o.type.tensor_type.ClearField("shape")
    return run(m, feeds)


# One shape constant [0, 12] read by two Reshapes whose data differ in their first size, or by
# a Reshape of the data and one of a weight: what one of them does in a set is no value of
# the constant for the other.
@pytest.mark.parametrize("nodes, inits", [
    ([node("Reshape", ["x", "s"], ["y1"]), node("Concat", ["x", "x"], ["xx"], axis=0),
      node("Reshape", ["xx", "s"], ["y2"]), node("Concat", ["y1", "y1"], ["yy"], axis=0),
      node("Add", ["yy", "y2"], ["y"])], [init("s", np.array([0, 12], np.int64))]),
    ([node("Reshape", ["x", "s"], ["y1"]), node("Reshape", ["c", "s"], ["y2"]), node("Add", ["y1", "y2"], ["y"])],
     [init("s", np.array([0, 12], np.int64)), init("c", np.arange(12, dtype=np.float32).reshape(1, 3, 4))]),
], ids=["two-batches", "data-and-weight"])
@pytest.mark.parametrize("mode", ["runs", "per_node"])
def test_a_shape_constant_of_several_reshapes_keeps_each_ones_sizes(load, nodes, inits, mode):
    model = make_model(nodes, [vi("x", ["n", 3, 4])], [vi("y", None)], inits)
    base = load(model, config=dict(dynamic_input=[[[2, 3, 4]], [[1, 3, 4]], [[3, 3, 4]]]))
    fold(base, mode=mode)
    ir = base.ir
    for k, shape in enumerate(ir.dynamic_shapes["x"]):
        x = np.random.default_rng(k).standard_normal(shape).astype(np.float32)
        np.testing.assert_array_equal(run_set(ir, k, {"x": x})[0], run(model, {"x": x})[0])


# An output's constant is one file of one value: an output folded to a value of the input's
# shape stays with its node (the shape, a product with zeros), the other outputs as they were.
@pytest.mark.parametrize("made, op, elem", [(node("Shape", ["x"], ["o"]), "Shape", TensorProto.INT64),
                                            (node("Mul", ["y", "zero"], ["o"]), "Mul", TensorProto.FLOAT)],
                         ids=["shape", "zero-product"])
def test_an_output_the_sets_give_apart_stays_computed(load, made, op, elem):
    nodes = [node("Relu", ["x"], ["y"]), made, node("Add", ["zero", "zero"], ["c"])]
    model = make_model(nodes, [vi("x", ["n", 3, 4])], [vi("y", ["n", 3, 4]), vi("o", None, elem), vi("c", [1, 3, 4])],
                       [init("zero", np.zeros((1, 3, 4), np.float32))])
    base = load(model, config=DYNAMIC)
    fold(base)
    ir = base.ir
    assert ops(ir) == ["Relu", op] and ir.outputs == ["y", "o"]
    np.testing.assert_array_equal(np.load("c.npy"), np.zeros((1, 3, 4)))
    # Every set through the graph left, its input opened again.
    m = onnx.ModelProto()
    m.CopyFrom(ir.model)
    m.graph.input[0].type.tensor_type.shape.dim[0].dim_param = "n"
    del m.graph.value_info[:]
    for o in m.graph.output:
        o.type.tensor_type.ClearField("shape")
    for n in (1, 2):
        x = np.random.default_rng(n).standard_normal((n, 3, 4)).astype(np.float32)
        for got, want in zip(run(m, {"x": x}), run(model, {"x": x})):
            np.testing.assert_array_equal(got, want)


def data_sets(*names):
    """Two shape sets of [1, 3, h, w] inputs, those named given as data arrays."""
    rng = np.random.default_rng(0)
    shapes = [[1, 3, 8, 8], [1, 3, 4, 6]]
    return dict(dynamic_input=[[rng.standard_normal(s).astype(np.float32) if n in names else s for n in ("x", "z")]
                               for s in shapes])


# Inputs given as data in every set are constants: with no input left to feed, nothing at run
# time picks a set, so an output the sets give apart is no reason to keep its node (the build
# went on to a model without inputs and failed on a bare index error).
@pytest.mark.parametrize("after", [[], [node("Transpose", ["r"], ["y"], perm=[0, 2, 3, 1])]], ids=["relu", "transpose"])
def test_inputs_all_given_as_data_fold_every_output_and_are_named(load, after):
    nodes = [node("Relu", ["x"], ["r" if after else "y"])] + after
    model = make_model(nodes, [vi("x", [1, 3, "h", "w"])], [vi("y", None)])
    sets = data_sets("x")
    base = load(model, config=dict(dynamic_input=[s[:1] for s in sets["dynamic_input"]]))
    with pytest.raises(ValueError, match=re.escape(
            "All outputs ['y'] of model are constants, The model is invalid!\n                 Please check if the "
            "original model is valid?\n                 Every input ['x'] of model is given as data in each set of "
            "'config.dynamic_input', so nothing is fed at run time: give the shapes of at least one input instead of "
            "its data!")):
        fold(base)


def test_a_fed_input_keeps_the_outputs_of_data_inputs_computed(load):
    # z is fed: the sets' values of what x gives stay, the set picked by z's shape.
    nodes = [node("Relu", ["x"], ["r"]), node("Transpose", ["r"], ["y"], perm=[0, 2, 3, 1]), node("Relu", ["z"], ["w"])]
    model = make_model(nodes, [vi("x", [1, 3, "h", "w"]), vi("z", [1, 3, "h", "w"])], [vi("y", None), vi("w", None)])
    sets = data_sets("x")
    base = load(model, config=sets)
    fold(base)
    ir = base.ir
    assert ops(ir) == ["Transpose", "Relu"] and ir.inputs == ["z"] and ir.outputs == ["y", "w"]
    xs = [s[0] for s in sets["dynamic_input"]]
    np.testing.assert_array_equal(ir.dynamic_diff["r"][1], np.maximum(xs[1], 0))


def test_a_data_input_read_by_a_staying_node_becomes_its_constant(load):
    # The Add reads the fed z: it stays, and reads the data of x as a constant of each set, not
    # an input the pass no longer feeds (the check run stopped on "input 'x' is not fed").
    model = make_model([node("Add", ["x", "z"], ["y"])], [vi("x", [1, 3, "h", "w"]), vi("z", [1, 3, "h", "w"])],
                       [vi("y", None)])
    sets = data_sets("x")
    base = load(model, config=sets)
    fold(base)
    ir = base.ir
    assert ops(ir) == ["Add"] and ir.inputs == ["z"] and "x" in ir.consts
    for k, (x, z) in enumerate(sets["dynamic_input"]):
        zv = np.random.default_rng(k).standard_normal(z).astype(np.float32)
        np.testing.assert_array_equal(run_set(ir, k, {"z": zv})[0], x + zv)


@pytest.mark.parametrize("mode", ["runs", "per_node"])
@pytest.mark.parametrize("count, fails, runs", [(12, "1] = [[1, 2, 4]]", 0), (8, "0] = [[1, 3, 4]]", 1)],
                         ids=["exported_at_the_largest", "exported_at_a_smaller"])
def test_a_set_the_model_does_not_take_is_named(load, mode, count, fails, runs):
    # An exporter fixed the token count in the Reshape target: the set of another count cannot
    # run, the first (largest) one too where the model was traced at a smaller size.
    nodes = [node("Relu", ["x"], ["a"]), node("Reshape", ["a", "fixed"], ["y"])]
    model = make_model(nodes, [vi("x", [1, "n", 4])], [vi("y", [1, "m"])],
                       [init("fixed", np.array([1, count], np.int64))])
    base = load(model, config=dict(dynamic_input=[[[1, 3, 4]], [[1, 2, 4]]]))
    with pytest.raises(ValueError) as e:
        fold(base, mode=mode)
    text = str(e.value)
    assert text.startswith(f"The model does not run with the input shapes of dynamic_input[{fails}: "
                           f"its node 'y_n' (Reshape) fails there, while it runs with dynamic_input[{runs}]. ")
    assert "cannot be reshaped" in text


def test_dequantized_weight_through_a_transpose_gives_one_record(load):
    nodes = [node("DequantizeLinear", ["wq", "sc", "zp"], ["wd"]), node("Transpose", ["wd"], ["wt"], perm=[1, 0]),
             node("MatMul", ["x", "wt"], ["y"])]
    inits = [init("wq", np.arange(-4, 4, dtype=np.int8).reshape(2, 4)), init("sc", np.array(0.5, np.float32)),
             init("zp", np.array(1, np.int8))]
    model = make_model(nodes, [vi("x", [1, 4])], [vi("y", [1, 2])], inits)
    base = load(model)
    qat_inf = {}
    fold(base, qat_inf)
    assert ops(base.ir) == ["MatMul"]
    assert qat_inf == {"wt": {"dtype": "int8", "scale": [0.5], "zero_point": [1]}}
    np.testing.assert_array_equal(base.ir.get_const("wt"), ((np.arange(-4, 4).reshape(2, 4) - 1) * 0.5).T)


@pytest.mark.parametrize("reduction, carried", [("none", True), ("add", False), ("mul", False)])
def test_dequantized_weight_through_a_scatternd_keeps_its_record_only_where_no_values_are_combined(
        load, reduction, carried):
    # Summed or multiplied in, the updates take the weight out of the range its scale holds.
    nodes = [node("DequantizeLinear", ["wq", "sc", "zp"], ["wd"]),
             node("ScatterND", ["wd", "ix", "up"], ["ws"], reduction=reduction), node("MatMul", ["x", "ws"], ["y"])]
    inits = [init("wq", np.arange(-4, 4, dtype=np.int8).reshape(2, 4)), init("sc", np.array(0.5, np.float32)),
             init("zp", np.array(0, np.int8)), init("ix", np.array([[0]], np.int64)),
             init("up", np.full((1, 4), 60.0, np.float32))]
    model = make_model(nodes, [vi("x", [1, 2])], [vi("y", [1, 4])], inits, opset=18)
    base = load(model)
    qat_inf = {}
    fold(base, qat_inf)
    assert ops(base.ir) == ["MatMul"]
    assert ("ws" in qat_inf) == carried


@pytest.mark.parametrize("data, scale, record", [
    (np.arange(-4, 4, dtype=np.int8), np.float32(0.5), {"dtype": "int8", "scale": [0.5], "zero_point": [0]}),
    # per tensor: a Reshape of a per-row weight that mixes its rows is refused by name
    (np.arange(8, dtype=np.uint8).reshape(2, 4), np.float32(0.25),
     {"dtype": "uint8", "scale": [0.25], "zero_point": [0]}),
])
def test_dequantized_weight_without_a_zero_point_records_the_default(load, data, scale, record):
    # ONNX's zero point when it is left out: 0 in the data's type.
    model = make_model([node("DequantizeLinear", ["wq", "sc"], ["wd"], axis=0), node("Reshape", ["wd", "s"], ["wr"]),
                        node("Add", ["x", "wr"], ["y"])],
                       [vi("x", [1, 8])], [vi("y", [1, 8])],
                       [init("wq", data), init("sc", scale), init("s", np.array([1, 8], np.int64))])
    base = load(model)
    qat_inf = {}
    fold(base, qat_inf)
    assert ops(base.ir) == ["Add"] and qat_inf == {"wr": record}


def test_a_qat_key_that_is_no_name_is_refused_before_the_fold(load):
    # it was read after the fold, as a bare bad_cast over a changed graph
    model = make_model([node("DequantizeLinear", ["wq", "sc"], ["wd"]), node("Add", ["x", "wd"], ["y"])],
                       [vi("x", [1, 8])], [vi("y", [1, 8])],
                       [init("wq", np.arange(-4, 4, dtype=np.int8)), init("sc", np.float32(0.5))])
    base = load(model)
    with pytest.raises(TypeError, match="qat_inf keys must be tensor names, not int 7"):
        fold(base, {7: {"dtype": "int8"}})
    assert ops(base.ir) == ["DequantizeLinear", "Add"]
    with pytest.raises(TypeError, match="quant_tab keys must be tensor names, not int 7"):
        pd._clean_quant_tab(base.ir, {7: {"is_inter": True}})


def branch(name, op, k, extra_out=None):
    outs = [vi(name + "_o", [1, 4])] + ([vi(extra_out, [4])] if extra_out else [])
    return helper.make_graph([helper.make_node("Mul", ["x", k], [name + "_m"], name=name + "_mul"),
                              helper.make_node(op, [name + "_m"], [name + "_o"], name=name + "_act")],
                             name, [], outs, [init(k, np.full(4, 2.0 if op == "Relu" else 3.0, np.float32))])


def vad_model(two_outputs=False):
    """The top graph of a voice-activity model: Constant -> Equal -> If, the graph input x
    read only inside the branches. With `two_outputs` the branches also pass their weight
    through as a second output."""
    outs = ["y", "wk"] if two_outputs else ["y"]
    nodes = [helper.make_node("Constant", [], ["c16k"], name="c",
                              value=helper.make_tensor("v", TensorProto.INT64, [1], [16000])),
             node("Equal", ["sr", "c16k"], ["eq"]),
             node("If", ["eq"], outs, then_branch=branch("t", "Relu", "k1", "k1" if two_outputs else None),
                  else_branch=branch("e", "Sigmoid", "k2", "k2" if two_outputs else None))]
    outputs = [vi("y", [1, 4])] + ([vi("wk", [4])] if two_outputs else [])
    nodes += [node("Neg", ["y"], ["z"])] if two_outputs else []
    outputs += [vi("z", [1, 4])] if two_outputs else []
    return make_model(nodes, [vi("x", [1, 4]), vi("sr", [1], TensorProto.INT64)], outputs)


@pytest.mark.parametrize("sr, taken", [(16000, ["Mul", "Relu"]), (8000, ["Mul", "Sigmoid"])])
@pytest.mark.parametrize("two_outputs", [False, True])
def test_if_on_a_fixed_input_gives_way_to_its_taken_branch(load, sr, taken, two_outputs):
    model = vad_model(two_outputs)
    base = load(model, inputs=["x", "sr"], input_size_list=[[1, 4], [1]],
                input_initial_val=[None, np.array([sr], np.int64)])
    x = np.random.default_rng(1).standard_normal((1, 4)).astype(np.float32)
    want = run(model, {"x": x, "sr": np.array([sr], np.int64)})
    fold(base)
    ir = base.ir
    assert ops(ir)[:2] == taken and "If" not in ops(ir)
    got = run(ir.model, {"x": x})
    # every output keeps a producer, the one the branch passed through included
    assert ir.outputs == [o.name for o in model.graph.output]
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-6)


def test_a_branch_node_named_like_a_graph_node_takes_a_free_name(load):
    model = vad_model(two_outputs=True)
    model.graph.node[-1].name = "t_mul"  # the Neg after the If, named like the taken branch's Mul
    base = load(model, **FIXED_SR)
    x = np.random.default_rng(7).standard_normal((1, 4)).astype(np.float32)
    want = run(model, {"x": x, "sr": np.array([16000], np.int64)})
    fold(base)
    names = [n.name for n in base.ir.model.graph.node]
    assert ops(base.ir)[:2] == ["Mul", "Relu"] and len(set(names)) == len(names) and "t_mul" in names
    for g, w in zip(run(base.ir.model, {"x": x}), want):
        np.testing.assert_allclose(g, w, rtol=1e-6)


def shadowing_branches_model(case):
    """Ifs taken on a fixed condition whose branches declare names the graph uses too: with
    "shadowed", the branch's weight k1 shadows a graph constant k1 that a node after the If
    reads; with "twice", two Ifs hold branches declaring the same tensors (k1, t_m) with
    other values."""
    def taken(k, value):
        return helper.make_graph([helper.make_node("Mul", ["x", "k1"], ["t_m"], name=k + "_mul"),
                                  helper.make_node("Relu", ["t_m"], [k + "_o"], name=k + "_act")],
                                 k, [], [vi(k + "_o", [1, 4])], [init("k1", np.full(4, value, np.float32))])
    other = branch("e", "Sigmoid", "k2")
    nodes = [node("Equal", ["sr", "c16k"], ["eq"]), node("If", ["eq"], ["y"], then_branch=taken("t", 2.0), else_branch=other)]
    inits = [init("c16k", np.array([16000], np.int64))]
    if case == "shadowed":
        nodes.append(node("Add", ["y", "k1"], ["z"]))
        inits.append(init("k1", np.full(4, 10.0, np.float32)))
    else:
        nodes += [node("If", ["eq"], ["y2"], then_branch=taken("u", 5.0), else_branch=other), node("Sub", ["y", "y2"], ["z"])]
    return make_model(nodes, [vi("x", [1, 4]), vi("sr", [1], TensorProto.INT64)], [vi("z", [1, 4])], inits)


@pytest.mark.parametrize("case", ["shadowed", "twice"])
def test_names_a_taken_branch_shares_with_the_graph_keep_their_values(load, case):
    model = shadowing_branches_model(case)
    onnx.checker.check_model(model, full_check=True)
    base = load(model, **FIXED_SR)
    x = np.random.default_rng(8).standard_normal((1, 4)).astype(np.float32)
    want = run(model, {"x": x, "sr": np.array([16000], np.int64)})
    fold(base)
    m = base.ir.model
    assert "If" not in ops(base.ir)
    onnx.checker.check_model(m, full_check=True)
    np.testing.assert_allclose(run(m, {"x": x})[0], want[0], rtol=1e-6)


def folded_read_in_branches_model(taken):
    """An If whose branches read kk = Relu(k), a value folding computes: with `taken` its
    condition is fixed and its branch takes its place, else it follows the data and stays."""
    then_b = helper.make_graph([helper.make_node("Mul", ["x", "kk"], ["t_o"], name="t_mul")], "then", [],
                               [vi("t_o", ["n", 4])])
    else_b = helper.make_graph([helper.make_node("Sub", ["x", "kk"], ["e_o"], name="e_sub")], "else", [],
                               [vi("e_o", ["n", 4])])
    if taken:
        cond = [node("Equal", ["sr", "c16k"], ["cond"])]
        inputs, inits = [vi("x", ["n", 4]), vi("sr", [1], TensorProto.INT64)], [init("c16k", np.array([16000], np.int64))]
    else:
        cond = [node("ReduceSum", ["x"], ["rs"], keepdims=0), node("Greater", ["rs", "zero"], ["cond"])]
        inputs, inits = [vi("x", ["n", 4])], [init("zero", np.array(0.0, np.float32))]
    nodes = cond + [node("Relu", ["k"], ["kk"]), node("If", ["cond"], ["y"], then_branch=then_b, else_branch=else_b)]
    return make_model(nodes, inputs, [vi("y", ["n", 4])], inits + [init("k", np.array([[1., -2., 3., 4.]], np.float32))])


@pytest.mark.parametrize("taken", [True, False], ids=["branch-in-its-place", "if-stays"])
def test_what_branches_read_of_folded_nodes_becomes_constants(load, taken):
    model = folded_read_in_branches_model(taken)
    if taken:
        base = load(model, **FIXED_SR)
    else:
        base = load(model, config=dict(dynamic_input=[[[1, 4]], [[2, 4]]]))
    fold(base)
    m = base.ir.model
    assert "Relu" not in ops(base.ir) and ("If" in ops(base.ir)) != taken
    onnx.checker.check_model(m, full_check=True)
    # the graph keeps the first set's shapes: the If that stays is checked on [2, 4]
    x = np.random.default_rng(10).standard_normal((1 if taken else 2, 4)).astype(np.float32)
    feeds = {"x": x, "sr": np.array([16000], np.int64)}
    np.testing.assert_array_equal(run(m, feeds)[0], run(model, feeds)[0])


def nested_if_model():
    """An If whose taken branch holds another If that reads the graph input x inside its own
    branches: x reaches the inner branches only through the outer one."""
    inner = helper.make_node("If", ["eq2"], ["t_o"], name="inner_if",
                             then_branch=branch("n1", "Relu", "k1"), else_branch=branch("n2", "Sigmoid", "k2"))
    then_b = helper.make_graph([helper.make_node("Equal", ["sr", "c8k"], ["eq2"], name="eq2_n"), inner,
                                helper.make_node("Identity", ["t_o"], ["t_id"], name="t_id")],
                               "then", [], [vi("t_id", [1, 4])], [init("c8k", np.array([8000], np.int64))])
    else_b = helper.make_graph([helper.make_node("Neg", ["x"], ["e_o"], name="e_neg")], "else", [], [vi("e_o", [1, 4])])
    nodes = [node("Equal", ["sr", "c16k"], ["eq"]), node("If", ["eq"], ["y"], then_branch=then_b, else_branch=else_b)]
    return make_model(nodes, [vi("x", [1, 4]), vi("sr", [1], TensorProto.INT64)], [vi("y", [1, 4])],
                      [init("c16k", np.array([16000], np.int64))])


# The inner If, in the graph once its outer one gave way, gives way to its own branch too.
@pytest.mark.parametrize("sr, taken", [(16000, ["Mul", "Sigmoid"]), (8000, ["Neg"])])
def test_a_graph_nested_in_a_branch_reads_the_graph_input(load, sr, taken):
    model = nested_if_model()
    base = load(model, inputs=["x", "sr"], input_size_list=[[1, 4], [1]], input_initial_val=[None, np.array([sr], np.int64)])
    x = np.random.default_rng(5).standard_normal((1, 4)).astype(np.float32)
    want = run(model, {"x": x, "sr": np.array([sr], np.int64)})
    fold(base)
    assert ops(base.ir)[:len(taken)] == taken
    np.testing.assert_allclose(run(base.ir.model, {"x": x, "sr": np.array([sr], np.int64)})[0], want[0], rtol=1e-6)


@pytest.mark.parametrize("flag, taken", [(True, ["Relu"]), (False, ["Neg"])])
@pytest.mark.parametrize("fixed_by", ["config", "constant"])
def test_if_on_a_fixed_condition_itself_gives_way_to_its_taken_branch(load, flag, taken, fixed_by):
    def one(name, op):
        return helper.make_graph([helper.make_node(op, ["x"], [name + "_o"], name=name + "_n")], name, [],
                                 [vi(name + "_o", [1, 4])])
    nodes = [node("If", ["flag"], ["y"], then_branch=one("t", "Relu"), else_branch=one("e", "Neg"))]
    x = np.random.default_rng(6).standard_normal((1, 4)).astype(np.float32)
    if fixed_by == "config":
        model = make_model(nodes, [vi("x", [1, 4]), vi("flag", [1], TensorProto.BOOL)], [vi("y", [1, 4])])
        base = load(model, inputs=["x", "flag"], input_size_list=[[1, 4], [1]], input_initial_val=[None, np.array([flag])])
        want = run(model, {"x": x, "flag": np.array([flag])})[0]
    else:
        cond = helper.make_node("Constant", [], ["flag"], name="c", value=helper.make_tensor("v", TensorProto.BOOL, [1], [flag]))
        model = make_model([cond] + nodes, [vi("x", [1, 4])], [vi("y", [1, 4])])
        base = load(model)
        want = run(model, {"x": x})[0]
    fold(base)
    assert ops(base.ir) == taken
    np.testing.assert_array_equal(run(base.ir.model, {"x": x})[0], want)


def empty_slice_model(consumer):
    """x -> Slice to nothing -> consumer, beside two computed tensors ("Add-Concat": the empty
    tensor added to itself, then concatenated; "Concat-twice": concatenated at two places)."""
    nodes = [node("Slice", ["x", "st", "en", "axs"], ["e"]), node("Relu", ["x"], ["a"]), node("Neg", ["x"], ["b"])]
    if consumer == "Add-Concat":
        nodes.append(node("Add", ["e", "e"], ["f"]))
        nodes.append(node("Concat", ["a", "f", "b"], ["y"], axis=1))
        out = [1, 8]
    else:
        nodes.append(node("Concat", ["a", "e", "b", "e"] if consumer == "Concat-twice" else ["a", "e", "b"], ["y"],
                          axis=1))
        out = [1, 8]
    inits = [init("st", np.array([0], np.int64)), init("en", np.array([0], np.int64)), init("axs", np.array([1], np.int64))]
    return make_model(nodes, [vi("x", [1, 4])], [vi("y", out)], inits)


def static_sets(model, n_sets, shape=(1, 4)):
    """A graph of one input x whose nodes run once per shape set, with dynamic handling off."""
    shape = list(shape)
    ir = IRGraph(model, dynamic_shapes={"x": [shape] * n_sets} if n_sets > 1 else None)
    meta = {"attrs": {"x": {"idx": 0, "shape": shape, "layout": "nchw", "is_output": False, "range": [0, 1],
                            "origin_dynamic": False, "dtype": "float32", "mean": [0.0] * 4, "std": [1.0] * 4,
                            "rgb2bgr": False}}}
    return ir, pd.GraphOptimizer(ir, meta, {}, None)


def fed_inputs(model):
    """A graph of one shape set, with a record of every graph input as the load keeps it."""
    ir = IRGraph(model)
    attrs = {}
    for k, i in enumerate(model.graph.input):
        shape = [d.dim_value for d in i.type.tensor_type.shape.dim]
        c = shape[1] if len(shape) > 1 else 1
        attrs[i.name] = {"idx": k, "shape": shape, "layout": "nchw", "is_output": False, "range": [0, 1],
                         "origin_dynamic": False, "mean": [0.0] * c, "std": [1.0] * c, "rgb2bgr": False,
                         "dtype": helper.tensor_dtype_to_np_dtype(i.type.tensor_type.elem_type).name}
    return ir, pd.GraphOptimizer(ir, {"attrs": attrs}, {}, None)


def fed_case(nodes, inputs, outputs, inits=(), feeds=None):
    model = make_model(nodes, inputs, outputs, list(inits))
    rng = np.random.default_rng(8)
    feeds = {i.name: rng.standard_normal([d.dim_value for d in i.type.tensor_type.shape.dim]).astype(
        helper.tensor_dtype_to_np_dtype(i.type.tensor_type.elem_type)) for i in model.graph.input} | (feeds or {})
    return model, feeds


def folds_keeping_its_meaning(model, feeds, ir):
    """The graph inputs stay; the outputs left give the model's, an output taken out as a
    constant has them in its value file."""
    assert ir.inputs == [i.name for i in model.graph.input]
    onnx.shape_inference.infer_shapes(ir.model, check_type=True, strict_mode=True)
    want = dict(zip([o.name for o in model.graph.output], run(model, feeds)))
    for name, got in zip(ir.outputs, run(ir.model, feeds)):
        np.testing.assert_array_equal(got, want.pop(name))
    for name, value in want.items():
        np.testing.assert_array_equal(np.load(name + ".npy"), value)


SLICE_NOTHING = [init("st", np.array([0], np.int64)), init("en", np.array([0], np.int64)),
                 init("axs", np.array([1], np.int64))]

# A graph input fed at run time is the model's interface: where its other readers fold (or
# there are none), its last reader stays, be it a product with zero weights, a node of empty
# result or a dead end.
FED_INPUT_STAYS = [
    fed_case([node("Relu", ["x"], ["y"]), node("Transpose", ["z"], ["zt"])], [vi("x", [1, 4]), vi("z", [1, 4])],
             [vi("y", [1, 4])]),
    fed_case([node("Mul", ["z", "zero"], ["m"]), node("Add", ["x", "m"], ["y"])], [vi("x", [1, 4]), vi("z", [1, 4])],
             [vi("y", [1, 4])], [init("zero", np.zeros((1, 4), np.float32))]),
    fed_case([node("Identity", ["x"], ["i"]), node("Gather", ["i", "idx"], ["g"], axis=1)],
             [vi("x", [1, 1]), vi("idx", [0], TensorProto.INT64)], [vi("g", [1, 0]), vi("i", [1, 1])],
             feeds={"idx": np.zeros(0, np.int64)}),
    # The empty tensor it keeps is declared of its size 0, as its reader reads it.
    fed_case([node("Expand", ["x", "shp"], ["e"]), node("ReduceSum", ["e"], ["y"])], [vi("x", [0, 1])],
             [vi("y", [1, 1])], [init("shp", np.array([1, 1], np.int64))]),
]


@pytest.mark.parametrize("model, feeds", FED_INPUT_STAYS, ids=["dead-end", "zero-product", "empty-gather",
                                                              "empty-expand"])
def test_a_fed_input_keeps_its_last_reader(tmp_path, monkeypatch, logs, model, feeds):
    monkeypatch.chdir(tmp_path)
    ir, opt = fed_inputs(model)
    opt.fold_constant()
    folds_keeping_its_meaning(model, feeds, ir)


# An empty tensor whatever the data is a constant beside the other data its reader reads:
# the Where of it folds (an output of the empty value, in its file), the MatMul of it stays.
EMPTY_BESIDE_DATA = [
    fed_case([node("Slice", ["x", "st", "en", "axs"], ["e"]), node("ReduceSum", ["x"], ["s"], keepdims=1),
              node("Where", ["c", "e", "s"], ["y"]), node("Relu", ["x"], ["r"])],
             [vi("x", [1, 4])], [vi("y", [1, 0]), vi("r", [1, 4])], SLICE_NOTHING + [init("c", np.array([[True]]))]),
    fed_case([node("Transpose", ["x"], ["t"]), node("Transpose", ["t"], ["t1"], perm=[0, 1, 3, 2]),
              node("MatMul", ["w", "t1"], ["y"])], [vi("x", [2, 0, 1, 1]), vi("w", [2])], [vi("y", [1, 1, 0])]),
]


@pytest.mark.parametrize("model, feeds", EMPTY_BESIDE_DATA, ids=["where", "matmul"])
def test_an_empty_tensor_beside_data_becomes_a_constant(tmp_path, monkeypatch, logs, model, feeds):
    monkeypatch.chdir(tmp_path)
    ir, opt = fed_inputs(model)
    opt.fold_constant()
    folds_keeping_its_meaning(model, feeds, ir)


# A reader of the empty tensor alone (twice, by an Add of it with itself) is empty too and
# goes with it; it read nothing beside it.
@pytest.mark.parametrize("consumer", ["Concat", "Add-Concat", "Concat-twice"])
@pytest.mark.parametrize("n_sets", [1, 2])
def test_empty_tensor_leaves_a_concat_once(tmp_path, monkeypatch, logs, n_sets, consumer):
    monkeypatch.chdir(tmp_path)
    model = empty_slice_model(consumer)
    ir, opt = static_sets(model, n_sets)
    opt.fold_constant(dynamic_enable=False)
    concat = [n for n in ir.model.graph.node if n.op_type == "Concat"][0]
    assert list(concat.input) == ["a", "b"] and "Slice" not in ops(ir) and "Add" not in ops(ir)
    x = np.random.default_rng(2).standard_normal((1, 4)).astype(np.float32)
    np.testing.assert_allclose(run(ir.model, {"x": x})[0], run(model, {"x": x})[0])


def test_a_tensor_empty_in_one_shape_set_only_stays_data(load):
    # x[:, 4:] holds two columns in the [1, 6] set and none in the [1, 4] set.
    nodes = [node("Slice", ["x", "st", "en", "axs"], ["e"]), node("Relu", ["x"], ["a"]),
             node("Concat", ["a", "e"], ["y"], axis=1)]
    inits = [init("st", np.array([4], np.int64)), init("en", np.array([8], np.int64)), init("axs", np.array([1], np.int64))]
    model = make_model(nodes, [vi("x", [1, "n"])], [vi("y", None)], inits)
    base = load(model, config={"dynamic_input": [[[1, 6]], [[1, 4]]]})
    fold(base)
    assert ops(base.ir) == ["Slice", "Relu", "Concat"]
    m = onnx.ModelProto()
    m.CopyFrom(base.ir.model)
    m.graph.input[0].type.tensor_type.shape.dim[1].dim_param = "n"
    del m.graph.value_info[:]
    for o in m.graph.output:
        o.type.tensor_type.ClearField("shape")
    for n in (6, 4):
        x = np.random.default_rng(n).standard_normal((1, n)).astype(np.float32)
        np.testing.assert_array_equal(run(m, {"x": x})[0], run(model, {"x": x})[0])


def nonzero_gather_model():
    """The outside-the-bounds indices of a spline flow, as a voice model exports them: NonZero
    of a mask no value meets, transposed into indices that GatherND reads beside the data."""
    nodes = [node("Greater", ["x", "big"], ["m"]), node("NonZero", ["m"], ["nz"]), node("Transpose", ["nz"], ["t"]),
             node("GatherND", ["x", "t"], ["g"]), node("ReduceSum", ["g"], ["y"], keepdims=0)]
    return make_model(nodes, [vi("x", [1, 4])], [vi("y", [])], [init("big", np.array(1e30, np.float32))])


# An empty tensor whose size follows the data, read beside other data: the reader and the way
# out are named.
@pytest.mark.parametrize("model, name, shape, reader", [
    (nonzero_gather_model(), "t", "(0, 2)", "GatherND('g_n')"),
])
def test_an_empty_tensor_beside_data_is_refused_by_name(tmp_path, monkeypatch, logs, model, name, shape, reader):
    monkeypatch.chdir(tmp_path)
    ir, opt = static_sets(model, 1)
    with pytest.raises(ValueError) as info:
        opt.fold_constant()
    first, second = str(info.value).splitlines()
    assert first == f"The shape of '{name}' is {shape}, it is abnormal!"
    assert f"{reader} reads it beside other data" in second and "'outputs' parameters of the load call" in second


def test_a_tensor_no_inference_types_takes_the_type_its_run_gives(tmp_path, monkeypatch, logs):
    # An STFT of a signal of rank 2 (as an exporter writes it; onnxruntime runs it) stops the
    # ONNX inference, so nothing after it is typed: a Where's data is its second input, a
    # comparison gives bool, a Shape int64. None of them takes its first input's type.
    nodes = [node("STFT", ["x", "step", "", "flen"], ["s"], onesided=1), node("Greater", ["s", "zero"], ["c"]),
             node("Atan", ["s"], ["a"]), node("Where", ["c", "a", "s"], ["w"]), node("Shape", ["w"], ["sh"]),
             node("Cast", ["sh"], ["shf"], to=TensorProto.FLOAT), node("ReduceSum", ["w", "ax"], ["r"], keepdims=0),
             node("Mul", ["r", "shf"], ["y"])]
    model, feeds = fed_case(nodes, [vi("x", [1, 64])], [vi("y", None)],
                            [init("step", np.array(8, np.int64)), init("flen", np.array(16, np.int64)),
                             init("zero", np.array(0, np.float32)), init("ax", np.array([1, 2, 3], np.int64))])
    model.opset_import[0].version = 17
    want = run(model, feeds)[0]
    monkeypatch.chdir(tmp_path)
    ir, opt = fed_inputs(model)
    opt.fold_constant()
    assert "Where" in ops(ir)
    np.testing.assert_allclose(run(ir.model, feeds)[0], want, rtol=1e-6)


def test_a_length_the_data_sets_is_refused_with_the_way_out(tmp_path, monkeypatch, logs):
    # A length a network predicts (a speech model's durations summed into a Range): the
    # message says that the size follows the data and that cutting the model helps.
    nodes = [node("ReduceSum", ["x"], ["s"], keepdims=0), node("Cast", ["s"], ["n"], to=TensorProto.INT64),
             node("Range", ["zero", "n", "one"], ["r"]), node("Cast", ["r"], ["y"], to=TensorProto.FLOAT)]
    model, _ = fed_case(nodes, [vi("x", [1, 4])], [vi("y", None)],
                        [init("zero", np.array(0, np.int64)), init("one", np.array(1, np.int64))])
    monkeypatch.chdir(tmp_path)
    ir, opt = fed_inputs(model)
    with pytest.raises(ValueError) as e:
        opt.fold_constant()
    first, remove, hint = str(e.value).split("\n")
    assert first == "The input 1 of Range('r_n') need to be constant! It will cause the graph to be a dynamic graph!"
    assert remove.strip() == "Remove Range('r_n') manually and try again!"
    assert hint.startswith("  'n' follows the model's input data") and "'outputs' parameters of the load call" in hint


def test_a_size_that_follows_the_data_is_no_size_of_the_model(tmp_path, monkeypatch, logs):
    # NonZero of the data itself, then its reader: the count met on the folding's inputs is
    # not written into the graph, and the fusion pass refuses the NonZero by name.
    model = make_model([node("Relu", ["x"], ["r"]), node("NonZero", ["r"], ["nz"]),
                        node("Cast", ["nz"], ["c"], to=TensorProto.FLOAT), node("Relu", ["c"], ["y"])],
                       [vi("x", [1, 4])], [vi("y", None)])
    monkeypatch.chdir(tmp_path)
    ir, opt = static_sets(model, 1)
    opt.fold_constant()
    assert ops(ir) == ["Relu", "NonZero", "Cast", "Relu"]
    for name in ("nz", "c", "y"):
        size = ir.get_shape(name)[1]
        assert not (isinstance(size, int) and size > 0), (name, ir.get_shape(name))
    with pytest.raises(ValueError, match=r"^The input 0 of NonZero\('nz_n'\) need to be constant!"):
        opt.fuse_ops({}, check_disable=True)


def test_errors(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)

    bn = make_model([node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y", "rm", "rv"], training_mode=1)],
                    [vi("x", [1, 4])], [vi("y", [1, 4])],
                    [init(n, np.ones(4, np.float32)) for n in "sbmv"], opset=14)
    ir, opt = static_sets(bn, 1)
    with pytest.raises(ValueError, match="^The 'y_n' of type BatchNormalization is in Training mode"):
        opt.fold_constant()

    dq = make_model([node("DequantizeLinear", ["wq", "sc", "zp"], ["wd"]), node("Add", ["x", "wd"], ["y"])],
                    [vi("x", [1, 4])], [vi("y", [1, 4])],
                    [init("wq", np.zeros((1, 4), np.int8)), init("sc", np.ones((1, 4), np.float32)),
                     init("zp", np.zeros(4, np.int8))])
    ir, opt = static_sets(dq, 1)
    with pytest.raises(ValueError, match=r"^Current not support DeQuantize scale shape \(1, 4\) or zp shape \(4,\)!$"):
        opt.fold_constant({})

    # Axes fed at run time: the folding's made-up data would choose the shapes.
    for op, shape in [("Unsqueeze", [1, 4]), ("Squeeze", [1, 1, 4])]:
        fed_axes = make_model([node(op, ["x", "axes"], ["y"])], [vi("x", shape), vi("axes", [1], TensorProto.INT64)],
                              [vi("y", None)])
        ir, opt = fed_inputs(fed_axes)
        with pytest.raises(ValueError, match=rf"^The input 1 of {op}\('y_n'\) need to be constant! It will cause"):
            opt.fold_constant()

    # A constant of 2^40 elements from an 8-byte shape: refused before it is computed.
    for mode in ("runs", "per_node"):
        huge = make_model([node("ConstantOfShape", ["shp"], ["c"]), node("Add", ["c", "c"], ["d"]),
                           node("Add", ["x", "d"], ["y"])], [vi("x", [1, 4])], [vi("y", None)],
                          [init("shp", np.array([2 ** 20, 2 ** 20, 1], np.int64))])
        ir, opt = static_sets(huge, 1)
        opt.fold_eval = mode
        with pytest.raises(ValueError, match=re.escape("The tensor 'c' would hold 1099511627776 elements (shape "
                                                       "[1048576, 1048576, 1]) in a run of the model, more than the "
                                                       "268435456 a run takes!")):
            opt.fold_constant()

    const = make_model([node("Add", ["w", "w"], ["y"]), node("Relu", ["x"], ["r"])], [vi("x", [1, 4])],
                       [vi("y", [4])], [init("w", np.ones(4, np.float32))])
    ir, opt = static_sets(const, 1)
    meta, truth, feed = opt.inputs_meta, [np.ones(4, np.float32)], {"x": np.zeros((1, 4), np.float32)}
    meta["attrs"]["y"] = {"shape": [4]}
    opt = pd.GraphOptimizer(ir, meta, feed, truth)
    with pytest.raises(ValueError, match=r"^All outputs \['y'\] of model are constants, The model is invalid!"):
        opt.fold_constant()
    assert not (tmp_path / "y.npy").exists()
    # Refused before the caller's containers and the graph's outputs are trimmed.
    assert list(meta["attrs"]) == ["x", "y"] and len(truth) == 1 and list(feed) == ["x"]
    assert [o.name for o in ir.model.graph.output] == ["y"]

    # Shape sets that miss a model input name it, before the graph changes.
    two = make_model([node("Relu", ["x"], ["a"]), node("Add", ["a", "z"], ["y"])], [vi("x", [1, 4]), vi("z", [1, 4])],
                     [vi("y", [1, 4])])
    ir = IRGraph(two, dynamic_shapes={"x": [[1, 4], [1, 4]]}, dynamic_diff={})
    _, opt = fed_inputs(two)
    for a in opt.inputs_meta["attrs"].values():
        a["origin_dynamic"] = True
    opt = pd.GraphOptimizer(ir, opt.inputs_meta, {}, None)
    with pytest.raises(KeyError, match="the model input 'z' no shape"):
        opt.fold_constant()
    assert ops(ir) == ["Relu", "Add"]


@pytest.mark.parametrize("weight, left", [
    (np.zeros((2, 1, 1, 1), np.float32), ["Relu", "Sum"]),
    (np.array([0, 2e-8], np.float32).reshape(2, 1, 1, 1), ["Conv", "Relu", "Sum"]),
])
def test_zero_weights_fold_their_node(tmp_path, monkeypatch, logs, weight, left):
    monkeypatch.chdir(tmp_path)
    model = make_model([node("Conv", ["x", "w"], ["c"]), node("Mul", ["z", "x"], ["m"]), node("Relu", ["x"], ["r"]),
                        node("Sum", ["c", "m", "r"], ["y"])],
                       [vi("x", [1, 1, 2, 2])], [vi("y", [1, 2, 2, 2])],
                       [init("w", weight), init("z", np.zeros((1, 1, 1, 1), np.float32))])
    ir, opt = static_sets(model, 1, shape=(1, 1, 2, 2))
    opt.fold_constant()
    assert ops(ir) == left
    x = np.random.default_rng(3).standard_normal((1, 1, 2, 2)).astype(np.float32)
    np.testing.assert_allclose(run(ir.model, {"x": x})[0], run(model, {"x": x})[0], atol=1e-7)


def test_zero_weights_keep_a_bias_computed_at_run_time(tmp_path, monkeypatch, logs):
    # Zero weights take the data away, not the bias: a Conv whose bias the data computes
    # stays, where it was folded to the bias's value on the made-up data.
    monkeypatch.chdir(tmp_path)
    model = make_model([node("ReduceMax", ["x"], ["b"], axes=[0, 1, 2], keepdims=0), node("Conv", ["x", "w", "b"], ["y"])],
                       [vi("x", [1, 1, 2, 2])], [vi("y", [1, 2, 2, 2])], [init("w", np.zeros((2, 1, 1, 1), np.float32))])
    ir, opt = static_sets(model, 1, shape=(1, 1, 2, 2))
    opt.fold_constant()
    assert ops(ir) == ["ReduceMax", "Conv"]
    x = np.random.default_rng(3).standard_normal((1, 1, 2, 2)).astype(np.float32)
    np.testing.assert_array_equal(run(ir.model, {"x": x})[0], run(model, {"x": x})[0])


def test_a_product_by_a_small_factor_that_is_not_zero_stays(tmp_path, monkeypatch, logs):
    # x * 1e-9 (nanoseconds to seconds) was taken for a product with zeros and folded to its
    # value on the made-up data: the result lost x.
    monkeypatch.chdir(tmp_path)
    model = make_model([node("Mul", ["x", "k"], ["t"]), node("Relu", ["x"], ["r"]), node("Add", ["t", "r"], ["y"])],
                       [vi("x", [1, 4])], [vi("y", [1, 4])], [init("k", np.array([1e-9], np.float32))])
    ir, opt = static_sets(model, 1, shape=(1, 4))
    opt.fold_constant()
    assert ops(ir) == ["Mul", "Relu", "Add"]
    x = np.array([[-1e9, -2e9, 3e9, 0.0]], np.float32)
    np.testing.assert_array_equal(run(ir.model, {"x": x})[0], run(model, {"x": x})[0])


@pytest.mark.parametrize("mode", ["runs", "per_node"])
@pytest.mark.parametrize("n_sets", [1, 2])
def test_bfloat16_values_fold_and_feed_their_readers(tmp_path, monkeypatch, logs, mode, n_sets):
    # NumPy holds no bfloat16: a bfloat16 value the evaluation gave or was fed raised the
    # engine's bare error. The weight's casts fold (a bfloat16 constant between them), the
    # data's stay.
    monkeypatch.chdir(tmp_path)
    bf16, f32 = TensorProto.BFLOAT16, TensorProto.FLOAT
    model = make_model([node("Cast", ["w"], ["wb"], to=bf16), node("Cast", ["wb"], ["wf"], to=f32),
                        node("Cast", ["x"], ["xb"], to=bf16), node("Cast", ["xb"], ["xf"], to=f32),
                        node("Add", ["xf", "wf"], ["y"])],
                       [vi("x", [1, 4])], [vi("y", [1, 4])], [init("w", np.array([[0.1, -2.5, 3e3, 7]], np.float32))])
    ir, opt = static_sets(model, n_sets)
    opt.fold_eval = mode
    opt.fold_constant(dynamic_enable=False)
    assert ops(ir) == ["Cast", "Cast", "Add"]
    x = np.random.default_rng(5).standard_normal((1, 4)).astype(np.float32)
    np.testing.assert_array_equal(run(ir.model, {"x": x})[0], run(model, {"x": x})[0])


def test_a_bfloat16_constant_output_keeps_its_value_file(tmp_path, monkeypatch, logs):
    # It stopped the build at its value file; numpy.save stores such values as raw records of
    # their size, which np.load gives back.
    import ml_dtypes
    monkeypatch.chdir(tmp_path)
    values = [1.5, -2.0, 3e38]
    c = helper.make_tensor("c", TensorProto.BFLOAT16, [3], values)
    model = make_model([node("Relu", ["x"], ["y"]), node("Identity", ["c"], ["o"])], [vi("x", [1, 4])],
                       [vi("y", [1, 4]), vi("o", [3], TensorProto.BFLOAT16)], [c])
    ir, opt = static_sets(model, 1)
    opt.fold_constant()
    assert ir.outputs == ["y"]
    got = np.load("o.npy").view(ml_dtypes.bfloat16)
    np.testing.assert_array_equal(got.astype(np.float32), np.array(values, ml_dtypes.bfloat16).astype(np.float32))


def test_a_constant_output_whose_name_holds_a_nul_is_refused_by_name(tmp_path, monkeypatch, logs):
    # The file name was cut at the NUL: the value went to a file 'a' while the warning named
    # 'a\x00b.npy'.
    monkeypatch.chdir(tmp_path)
    model = make_model([node("Relu", ["x"], ["y"]), helper.make_node("Identity", ["c"], ["a\x00b"], name="idn")],
                       [vi("x", [1, 4])], [vi("y", [1, 4]), vi("a\x00b", [3])], [init("c", np.ones(3, np.float32))])
    ir, opt = static_sets(model, 1)
    with pytest.raises(ValueError, match=re.escape("'a\\x00b.npy' holds a NUL character")):
        opt.fold_constant()
    assert list(tmp_path.iterdir()) == []


def sequence_model(of_data):
    """A sequence split from the data (or from a weight) and read by two nodes: a sequence is
    no tensor and reaches its readers only through the nodes that made it."""
    src = "x" if of_data else "w"
    nodes = [node("SplitToSequence", [src, "sp"], ["seq"], axis=1), node("SequenceAt", ["seq", "one"], ["a"]),
             node("SequenceInsert", ["seq", "a"], ["seq2"]), node("ConcatFromSequence", ["seq2"], ["c"], axis=1),
             node("Concat", ["x", "c"], ["y"], axis=1)]
    inits = [init("w", np.arange(6, dtype=np.float32).reshape(1, 6)), init("sp", np.array([2, 4], np.int64)),
             init("one", np.array(1, np.int64))]
    return make_model(nodes, [vi("x", [1, 6])], [vi("y", [1, 16])], inits)


def weight_sequence_into_data_model():
    """A sequence split from a weight, into which the data is inserted: no constant can hold
    a sequence, so the node that made it stays beside its reader."""
    nodes = [node("SplitToSequence", ["w", "sp"], ["seq"], axis=1), node("SequenceInsert", ["seq", "x"], ["seq2"]),
             node("ConcatFromSequence", ["seq2"], ["y"], axis=1)]
    inits = [init("w", np.arange(6, dtype=np.float32).reshape(1, 6)), init("sp", np.array([2, 4], np.int64))]
    return make_model(nodes, [vi("x", [1, 6])], [vi("y", [1, 12])], inits)


@pytest.mark.parametrize("make, left", [
    (lambda: sequence_model(True), ["SplitToSequence", "SequenceAt", "SequenceInsert", "ConcatFromSequence", "Concat"]),
    (lambda: sequence_model(False), ["Concat"]),
    (weight_sequence_into_data_model, ["SplitToSequence", "SequenceInsert", "ConcatFromSequence"]),
], ids=["of-data", "of-weight", "weight-into-data"])
@pytest.mark.parametrize("mode", ["runs", "per_node"])
@pytest.mark.parametrize("n_sets", [1, 2])
def test_sequences_reach_their_readers(tmp_path, monkeypatch, logs, make, left, mode, n_sets):
    monkeypatch.chdir(tmp_path)
    model = make()
    ir, opt = static_sets(model, n_sets, shape=(1, 6))
    opt.fold_eval = mode
    opt.fold_constant(dynamic_enable=False)
    assert ops(ir) == left
    x = np.random.default_rng(4).standard_normal((1, 6)).astype(np.float32)
    np.testing.assert_array_equal(run(ir.model, {"x": x})[0], run(model, {"x": x})[0])


@pytest.mark.parametrize("mode", ["runs", "per_node"])
def test_a_sequence_output_of_weights_keeps_its_maker(tmp_path, monkeypatch, logs, mode):
    monkeypatch.chdir(tmp_path)
    seq = helper.make_tensor_sequence_value_info("seq", TensorProto.FLOAT, None)
    model = make_model([node("SplitToSequence", ["w", "sp"], ["seq"], axis=1), node("Relu", ["x"], ["y"])],
                       [vi("x", [1, 2])], [vi("y", [1, 2]), seq],
                       [init("w", np.arange(6, dtype=np.float32).reshape(1, 6)), init("sp", np.array([2, 4], np.int64))])
    ir, opt = static_sets(model, 1, shape=(1, 2))
    opt.fold_eval = mode
    opt.fold_constant()
    assert ops(ir) == ["SplitToSequence", "Relu"] and ir.outputs == ["y", "seq"]
    got = run(ir.model, {"x": np.zeros((1, 2), np.float32)})[1]
    assert [a.tolist() for a in got] == [[[0.0, 1.0]], [[2.0, 3.0, 4.0, 5.0]]]


def test_a_loop_body_input_named_like_a_graph_tensor_is_the_bodys_own(load):
    # The body's carried input t shares its name with the graph's t = Neg(x): the body reads
    # its own input, so the Loop over constants folds (it took the graph's t and, no longer
    # constant, was refused as a dynamic graph).
    body = helper.make_graph([helper.make_node("Add", ["t", "one"], ["t_o"], name="b_add"),
                              helper.make_node("Identity", ["cin"], ["cout"], name="b_id")], "body",
                             [vi("i", [], TensorProto.INT64), vi("cin", [], TensorProto.BOOL), vi("t", [1, 4])],
                             [vi("cout", [], TensorProto.BOOL), vi("t_o", [1, 4])],
                             [init("one", np.ones((1, 4), np.float32))])
    nodes = [node("Neg", ["x"], ["t"]), node("Relu", ["k"], ["v0"]),
             node("Loop", ["M", "c", "v0"], ["lo"], body=body), node("Add", ["lo", "t"], ["y"])]
    inits = [init("M", np.array(3, np.int64)), init("c", np.array(True)), init("k", np.full((1, 4), 2.0, np.float32))]
    model = make_model(nodes, [vi("x", [1, 4])], [vi("y", [1, 4])], inits)
    onnx.checker.check_model(model, full_check=True)
    base = load(model)
    x = np.random.default_rng(9).standard_normal((1, 4)).astype(np.float32)
    want = run(model, {"x": x})
    fold(base)
    assert ops(base.ir) == ["Neg", "Add"]
    np.testing.assert_array_equal(run(base.ir.model, {"x": x})[0], want[0])


def outer_read_under_sets(kind):
    """x [N, 3] -> Relu -> y, read from outside by the body of a Loop (two trips adding y to
    the carried value) or of a Scan (y added to each row of a constant), or by the taken
    branch of an If on a fixed condition, whose result's shape then becomes a Reshape target."""
    if kind == "Scan":
        body = helper.make_graph([helper.make_node("Add", ["elem", "y"], ["b_o"], name="b_add")], "body",
                                 [vi("elem", [3])], [vi("b_o", None)])
        nodes = [node("Relu", ["x"], ["y"]), node("Scan", ["trips"], ["s"], body=body, num_scan_inputs=1),
                 node("ReduceSum", ["s", "ax"], ["o"], keepdims=0), node("Add", ["o", "x"], ["z"])]
        inits = [init("trips", np.arange(6, dtype=np.float32).reshape(2, 3)), init("ax", np.array([0], np.int64))]
    elif kind == "Loop":
        body = helper.make_graph([node("Add", ["v", "y"], ["v_o"]), node("Identity", ["cin"], ["cout"])], "body",
                                 [vi("i", [], TensorProto.INT64), vi("cin", [], TensorProto.BOOL), vi("v", None)],
                                 [vi("cout", [], TensorProto.BOOL), vi("v_o", None)])
        nodes = [node("Relu", ["x"], ["y"]), node("Loop", ["M", "", "y"], ["o"], body=body), node("Add", ["o", "x"], ["z"])]
        inits = [init("M", np.array(2, np.int64))]
    else:
        tb = helper.make_graph([node("Neg", ["y"], ["t_o"])], "tb", [], [vi("t_o", None)])
        eb = helper.make_graph([node("Abs", ["y"], ["e_o"])], "eb", [], [vi("e_o", None)])
        nodes = [node("Relu", ["x"], ["y"]), node("If", ["c"], ["o"], then_branch=tb, else_branch=eb),
                 node("Shape", ["o"], ["s"]), node("Reshape", ["x", "s"], ["r"]), node("Add", ["r", "o"], ["z"])]
        inits = [init("c", np.array(True))]
    return make_model(nodes, [vi("x", ["N", 3])], [vi("z", ["N", 3])], inits)


@pytest.mark.parametrize("kind", ["Loop", "Scan", "If"])
def test_bodies_read_each_shape_sets_own_outer_values(load, kind):
    # The bodies carried the first set's y into every set's run: the second set's Loop failed
    # on it, and the If's result took the first set's size into the Reshape target.
    model = outer_read_under_sets(kind)
    onnx.checker.check_model(model, full_check=True)
    base = load(model, config=dict(dynamic_input=[[[4, 3]], [[2, 3]]]))
    opt = fold(base)
    if kind == "If":
        assert ops(base.ir) == ["Relu", "Neg", "Reshape", "Add"]
        assert [list(v) for v in base.ir.dynamic_diff["s"]] == [[4, 3], [2, 3]]
    elif kind == "Loop":
        assert ops(base.ir) == ["Relu", "Loop", "Add"] and opt.shapes_rt["o"] == [4, 3]
    else:
        assert ops(base.ir) == ["Relu", "Scan", "ReduceSum", "Add"] and opt.shapes_rt["s"] == [2, 4, 3]


def branch_sizing_its_reshape():
    """x [N, 2, 3] -> Relu -> y; an If on a fixed condition whose taken branch reshapes y to
    [N, 6], its target computed from y's shape inside the branch, as scripted exports do."""
    then = helper.make_graph([node("Shape", ["y"], ["b_s"]), node("Gather", ["b_s", "b_i"], ["b_n"], axis=0),
                              node("Unsqueeze", ["b_n", "b_ax"], ["b_nu"]), node("Concat", ["b_nu", "b_six"], ["b_t"], axis=0),
                              node("Reshape", ["y", "b_t"], ["t_o"])], "tb", [], [vi("t_o", None)],
                             [init("b_i", np.array(0, np.int64)), init("b_ax", np.array([0], np.int64)),
                              init("b_six", np.array([6], np.int64))])
    other = helper.make_graph([node("Flatten", ["y"], ["e_o"], axis=1)], "eb", [], [vi("e_o", None)])
    nodes = [node("Relu", ["x"], ["y"]), node("If", ["c"], ["o"], then_branch=then, else_branch=other),
             node("Neg", ["o"], ["z"])]
    return make_model(nodes, [vi("x", ["N", 2, 3])], [vi("z", ["N", 6])], [init("c", np.array(True))])


@pytest.mark.parametrize("sets", [[[[4, 2, 3]]], [[[4, 2, 3]], [[2, 2, 3]]]])
def test_a_branch_in_the_place_of_its_if_folds_its_sizes(load, sets):
    # The branch's Shape chain stayed in the graph, and the build refused its Reshape as one
    # of a computed target.
    model = branch_sizing_its_reshape()
    onnx.checker.check_model(model, full_check=True)
    base = load(model, config=dict(dynamic_input=sets))
    fold(base)
    ir = base.ir
    assert ops(ir) == ["Relu", "Reshape", "Neg"]
    (reshape,) = [n for n in ir.model.graph.node if n.op_type == "Reshape"]
    np.testing.assert_array_equal(ir.get_const(reshape.input[1]), [4, 6])
    if len(sets) > 1:
        assert [list(v) for v in ir.dynamic_diff[reshape.input[1]]] == [[4, 6], [2, 6]]
    x = np.random.default_rng(3).standard_normal(sets[0][0]).astype(np.float32)
    np.testing.assert_array_equal(run(ir.model, {"x": x})[0], run(model, {"x": x})[0])


def scan_reading(outer):
    """x [1, 2] + Scan over the constant `trips`, whose body adds the outer tensor `outer` to
    each element: a constant `c`, a tensor `c2` folded from it, or the graph input `x`."""
    body = helper.make_graph([helper.make_node("Add", ["elem", outer], ["b_o"], name="b_add")], "body",
                             [vi("elem", [2])], [vi("b_o", [1, 2])])
    nodes = [node("Add", ["c", "c"], ["c2"]),
             node("Scan", ["trips"], ["s"], body=body, num_scan_inputs=1),
             node("Add", ["x", "c2"], ["y"])]
    return make_model(nodes, [vi("x", [1, 2])], [vi("y", [1, 2]), vi("s", [3, 1, 2])],
                      [init("c", np.array([[0.5, -1.0]], np.float32)),
                       init("trips", np.arange(6, dtype=np.float32).reshape(3, 2))])


# The body of a Scan reads outer tensors its copy in the evaluation would not see: a body of
# constants folds with its node, one reading the fed input keeps the node and what it reads.
@pytest.mark.parametrize("outer, folded", [("c", True), ("c2", True), ("x", False)])
def test_a_scan_body_reading_outer_tensors_folds_only_on_constants(load, outer, folded):
    model = scan_reading(outer)
    base = load(model)
    x = np.array([[2.0, 3.0]], np.float32)
    want = run(model, {"x": x})
    fold(base)
    assert ("Scan" not in ops(base.ir)) is folded
    got = run(base.ir.model, {"x": x})
    for w, g in zip(want, got):
        np.testing.assert_allclose(g, w, rtol=1e-6)
