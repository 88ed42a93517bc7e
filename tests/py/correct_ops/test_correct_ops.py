"""The operator correction pass: one small model per correction, with the result lines it
logs, the canonical form it leaves, the checker, onnxruntime's outputs before and after,
and a second run that changes nothing."""
import os
import re
import tempfile

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, random_feeds, run_ort, texts, vi
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

I64_MAX = np.iinfo(np.int64).max


def node(op, ins, outs, name, **attrs):
    return helper.make_node(op, ins, outs, name=name, **attrs)


def run_pass(model, qat_inf=None, **graph_kw):
    ir = IRGraph(model, initializer_dat={}, **graph_kw)
    opt = pd.GraphOptimizer(ir, None, None, None)
    changed = opt.correct_ops({} if qat_inf is None else qat_inf, result_print=True, check_disable=True)
    return ir, changed


def result_lines(logs):
    return [t[4:] for t in texts(logs, "DEBUG") if t.startswith("    ")]


def const(ir, name):
    return np.array(ir.get_const(name))


def saved(ir):
    """The graph's model with every weight in place, as the graph writes it."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "m.onnx")
        ir.save_onnx(path)
        return onnx.load(path)


def by_name(ir, name):
    return next(n for n in ir.model.graph.node if n.name == name)


def attrs(n):
    return {a.name: helper.get_attribute_value(a) for a in n.attribute}


def corrected(model, logs, lines, qat_inf=None, atol=0.0, rtol=0.0, ort=True, **graph_kw):
    """Runs the pass, checks the lines, the checker, the outputs and a second run."""
    ir, changed = run_pass(model, qat_inf, **graph_kw)
    assert result_lines(logs) == lines
    assert changed == bool(lines)
    out = saved(ir)
    onnx.checker.check_model(out)
    if ort:
        feeds = random_feeds(model)
        # Inputs declared anew (scalars as [1]) take the same values in their new shape.
        shapes = {i.name: [d.dim_value for d in i.type.tensor_type.shape.dim] for i in out.graph.input}
        feeds_out = {k: v.reshape(shapes[k]) for k, v in feeds.items()}
        for want, got in zip(run_ort(model, feeds), run_ort(out, feeds_out)):
            got = got.reshape(want.shape) if got.size == want.size else got
            np.testing.assert_allclose(got, want, atol=atol, rtol=rtol)
    logs.clear()
    again = pd.GraphOptimizer(ir, None, None, None).correct_ops({} if qat_inf is None else qat_inf,
                                                                result_print=True, check_disable=True)
    assert (again, result_lines(logs)) == (False, [])
    return ir


# ---- the driver

def test_empty_graph_logs_start_end_and_a_blank_line(logs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = make_model([], [("x", [1])], [("x", [1])])
    ir, changed = run_pass(model, verbose=True)
    assert changed is False
    assert texts(logs, "DEBUG") == ["correct_ops ...", "correct_ops done.", ""]
    assert list(tmp_path.iterdir()) == []


def test_qat_inf_is_required():
    ir = IRGraph(make_model([], [("x", [1])], [("x", [1])]), initializer_dat={})
    opt = pd.GraphOptimizer(ir, None, None, None)
    with pytest.raises(TypeError):
        opt.correct_ops()
    with pytest.raises(TypeError, match="qat_inf"):
        opt.correct_ops(None)


def test_unused_optional_outputs_are_trimmed_and_unnamed_nodes_named(logs):
    bn_params = [init(n, np.full(3, v, np.float32)) for n, v in (("s", 1), ("b", 0), ("m", 0), ("v", 1))]
    model = make_model(
        [node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y", "rm", "rv"], "bn", training_mode=1),
         node("Dropout", ["y"], ["d", "mask"], "drop"),
         node("Relu", ["d"], ["z"], "")],
        [("x", [2, 3, 4])], [("z", [2, 3, 4]), ("mask", [2, 3, 4], TensorProto.BOOL)], bn_params, opset=14)
    ir, _ = run_pass(model)
    bn, drop, relu = ir.model.graph.node
    assert list(bn.output) == ["y"]
    assert list(drop.output) == ["d", "mask"]  # the mask is a graph output
    assert relu.name in ("Relu_z", "z")  # the graph may have named it already


def test_unique_keeps_a_used_output_and_blanks_the_unused_before_it():
    model = make_model([node("Unique", ["c"], ["u", "idx", "inv", "cnt"], "uq"), node("Add", ["inv", "x"], ["y"], "add")],
                       [("x", [6], TensorProto.INT64)], [("y", [6], TensorProto.INT64)],
                       [init("c", np.array([3, 1, 3, 2, 1, 0], np.int64))])
    ir, _ = run_pass(model)
    assert list(by_name(ir, "uq").output) == ["u", "", "inv"]


def test_a_shape_input_computed_at_run_time_stops_the_pass(logs):
    model = make_model([node("Shape", ["x"], ["s"], "sh"), node("Reshape", ["x", "s"], ["y"], "r")],
                       [("x", [2, 3])], [("y", [2, 3])])
    with pytest.raises(ValueError, match=r"The input 1 of Reshape\('r'\) need to be constant!"):
        run_pass(model)


def test_check_mode_saves_the_corrected_model(logs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = make_model([node("Transpose", ["x"], ["y"], "t")], [("x", [2, 3])], [("y", [3, 2])])
    for kw, written in (({"check_disable": True}, False), ({}, True)):
        ir = IRGraph(model, initializer_dat={}, verbose=True)
        assert pd.GraphOptimizer(ir, None, None, None).correct_ops({}, **kw)
        assert os.path.exists("check2_correct_ops.onnx") == written
    # Without result_print the lines are not logged.
    assert result_lines(logs) == []


# ---- shared constants

def test_every_use_of_a_constant_gets_its_own(logs):
    model = make_model(
        [node("Add", ["x", "B"], ["a"], "X"), node("Mul", ["a", "B"], ["b"], "Y"), node("Add", ["B", "B"], ["bb"], "Z"),
         node("Sub", ["b", "bb"], ["y"], "W")],
        [("x", [3])], [("y", [3])], [init("B", np.array([1, 2, 3], np.float32))])
    ir = corrected(model, logs, ["Mul (Y): duplicate share const", "Add (Z): duplicate share const"])
    assert [list(n.input) for n in ir.model.graph.node[:3]] == [["x", "B"], ["a", "B_1"], ["B_2", "B_3"]]
    assert dict(ir.const_share_tab) == {"B": ["B_1", "B_2", "B_3"]}


def test_a_copy_never_takes_the_name_of_an_existing_tensor(logs):
    model = make_model([node("Add", ["x", "B"], ["a"], "X"), node("Add", ["a", "B"], ["b"], "Y"),
                        node("Add", ["b", "B_1"], ["y"], "Z")],
                       [("x", [2])], [("y", [2])],
                       [init("B", np.array([1, 2], np.float32)), init("B_1", np.array([5, 7], np.float32))])
    ir = corrected(model, logs, ["Add (Y): duplicate share const"])
    copy = by_name(ir, "Y").input[1]
    assert copy != "B_1" and copy.startswith("B_1")
    np.testing.assert_array_equal(const(ir, "B_1"), [5, 7])


def gather_beside_a_scan_reading_its_indices(name, x_shape, indices):
    """x -> Gather(axis 1, indices i) -> y, and a Scan of two steps whose body hands on i."""
    body = helper.make_graph([node("Identity", ["i"], ["i_in"], "in_scan")], "body", [vi("e", [])],
                             [vi("i_in", [len(indices)], TensorProto.INT64)])
    return make_model([node("Gather", ["x", "i"], ["y"], name, axis=1),
                       node("Scan", ["n"], ["s"], "scan", body=body, num_scan_inputs=1)],
                      [("x", x_shape)], [("y", [x_shape[0], len(indices)]), ("s", [2, len(indices)], TensorProto.INT64)],
                      [init("i", np.array(indices, np.int64)), init("n", np.zeros(2, np.float32))])


def test_a_constant_a_scan_body_reads_keeps_its_values_there(logs):
    # The body's read is the first use: the Gather's correction of its negative index
    # rewrites a copy, and the body still hands on -1.
    model = gather_beside_a_scan_reading_its_indices("gather", [2, 3], [-1])
    ir = corrected(model, logs, ["Gather (gather): duplicate share const"])
    assert by_name(ir, "gather").input[1] == "i_1"
    assert const(ir, "i").tolist() == [-1] and const(ir, "i_1").tolist() == [2]


def test_a_shared_qat_bias_is_copied_with_its_record_and_a_warning(logs):
    w = np.ones((2, 2, 1, 1), np.float32)
    model = make_model(
        [node("Conv", ["x", "w0", "b"], ["c0"], "conv0", kernel_shape=[1, 1]),
         node("Conv", ["c0", "w1", "b"], ["y"], "conv1", kernel_shape=[1, 1])],
        [("x", [1, 2, 3, 3])], [("y", [1, 2, 3, 3])], [init("w0", w), init("w1", w), init("b", np.ones(2, np.float32))])
    qat_inf = {"b": {"scale": [0.5]}}
    ir, _ = run_pass(model, qat_inf)
    assert by_name(ir, "conv1").input[2] == "b_1"
    warned = texts(logs, "WARNING")
    assert len(warned) == 1
    assert "The bias of Conv(conv1) is an share const in QAT model, this may cause the wrong output!" in warned[0]
    qat_inf["b_1"]["scale"].append(1.0)
    assert qat_inf["b"] == {"scale": [0.5]}


# ---- INT32 parameters

def test_int32_parameters_become_int64(logs):
    big = np.iinfo(np.int32).max
    model = make_model(
        [node("Gather", ["x", "idx"], ["g"], "gather"),
         node("Slice", ["g", "st", "en", "ax"], ["y"], "slice")],
        [("x", [4, 5])], [("y", [2, 3])],
        [init("idx", np.array([0, 2], np.int32)), init("st", np.array([2], np.int32)),
         init("en", np.array([big], np.int32)), init("ax", np.array([1], np.int32))])
    ir = corrected(model, logs, ["Gather (gather): correct int32 const param to int64",
                                 "Slice (slice): correct int32 const param to int64",
                                 "Slice (slice): correct starts/ends/axes param"])
    assert const(ir, "idx").dtype == np.int64 and const(ir, "st").dtype == np.int64
    # The int32 end of the dimension became int64's, which the Slice correction then clamped.
    assert const(ir, "en").tolist() == [I64_MAX]
    assert by_name(ir, "slice").input[2] == "en_2_1" and const(ir, "en_2_1").tolist() == [5]


def test_recurrent_nodes_keep_int32_sequence_lengths():
    def model(op):
        hidden = 2
        gates = {"LSTM": 4, "RNN": 1}[op]
        return make_model(
            [node(op, ["x", "W", "R", "", "len"], ["y"], "rnn", hidden_size=hidden)],
            [("x", [3, 1, 2])], [("y", None)],
            [init("W", np.ones((1, gates * hidden, 2), np.float32)), init("R", np.ones((1, gates * hidden, hidden), np.float32)),
             init("len", np.array([3], np.int32))])
    assert const(run_pass(model("LSTM"))[0], "len").dtype == np.int32
    # ONNX takes an RNN's sequence lengths as INT32 only.
    assert const(run_pass(model("RNN"))[0], "len").dtype == np.int32


I32 = TensorProto.INT32


# INT32 constants whose type follows the data's (or gives the output its type) stay INT32:
# widened alone they would leave a node ONNX refuses.
@pytest.mark.parametrize("nodes, inputs, outputs, inits, kept", [
    ([node("Clip", ["x", "lo", "hi"], ["y"], "clip")], [("x", [4], I32)], [("y", [4], I32)],
     [init("lo", np.array(0, np.int32)), init("hi", np.array(3, np.int32))], ["lo", "hi"]),
    ([node("Pad", ["x", "p", "cv"], ["y"], "pad")], [("x", [2, 3], I32)], [("y", [2, 5], I32)],
     [init("p", np.array([0, 1, 0, 1], np.int64)), init("cv", np.array(7, np.int32))], ["cv"]),
    ([node("CastLike", ["x", "t"], ["c"], "cl"), node("Add", ["c", "z"], ["y"], "add")], [("x", [2]), ("z", [2], I32)],
     [("y", [2], I32)], [init("t", np.array([1], np.int32))], ["t"]),
    ([node("BitwiseAnd", ["x", "m"], ["y"], "band")], [("x", [3], I32)], [("y", [3], I32)],
     [init("m", np.array([1, 2, 4], np.int32))], ["m"]),
], ids=["clip", "pad", "castlike", "bitwise"])
def test_int32_constants_tied_to_the_data_type_stay_int32(logs, nodes, inputs, outputs, inits, kept):
    ir = corrected(make_model(nodes, inputs, outputs, inits, opset=18), logs, [])
    assert all(const(ir, name).dtype == np.int32 for name in kept)


# ---- Reshape, BatchNormalization, Gemm, PRelu

@pytest.mark.parametrize("shape,out,name", [
    ([1, -1], [1, 12], "s"),        # placeholders: rewritten in place
    ([0, 0, -1], [2, 3, 2], "s"),
])
def test_reshape_shape_is_the_recorded_output_shape(logs, shape, out, name):
    model = make_model([node("Reshape", ["x", "s"], ["y"], "r")], [("x", [2, 3, 2])], [("y", out)],
                       [init("s", np.array(shape, np.int64))])
    ir = corrected(model, logs, ["Reshape (r): correct shape param"])
    assert by_name(ir, "r").input[1] == name and const(ir, name).tolist() == out


def test_reshape_without_placeholders_gets_a_new_constant(logs):
    # The recorded shape disagrees with the constant: the recorded one is taken.
    model = make_model([node("Reshape", ["x", "s"], ["y"], "r")], [("x", [4, 3])], [("y", [12])],
                       [init("s", np.array([2, 6], np.int64))], value_info=[vi("y", [12])])
    ir = IRGraph(model, initializer_dat={})
    ir.set_shape("y", [12], check_size=False)
    pd.GraphOptimizer(ir, None, None, None).correct_ops({}, result_print=True, check_disable=True)
    assert by_name(ir, "r").input[1] == "s_0" and const(ir, "s_0").tolist() == [12]
    assert const(ir, "s").tolist() == [2, 6]


def bn_model(var, mean=(0.5, -1.0), scale=(2.0, 0.5), bias=(0.1, 0.2), raw=True, **attrs):
    def tensor(name, v):
        arr = np.array(v, np.float32)
        if raw:
            return numpy_helper.from_array(arr, name)
        return helper.make_tensor(name, TensorProto.FLOAT, arr.shape, arr.tolist())
    return make_model([node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], "bn", **attrs)],
                      [("x", [2, 2, 3])], [("y", [2, 2, 3])],
                      [tensor("s", scale), tensor("b", bias), tensor("m", mean), tensor("v", var)])


@pytest.mark.parametrize("raw", [True, False], ids=["raw_data", "float_data"])
def test_batchnorm_negative_variance_is_zeroed_whatever_the_storage(logs, raw):
    model = bn_model([-0.5, 2.0], mean=(0, 0), scale=(1, 1), bias=(0, 0), raw=raw)
    ir, _ = run_pass(model, qat=True, opt_level=2)
    assert result_lines(logs) == ["BatchNormalization (bn): correct neg var param"]
    assert const(ir, "v").tolist() == [0.0, 2.0]


def test_batchnorm_folds_mean_and_variance_into_scale_and_bias(logs):
    ir = corrected(bn_model([4.0, 9.0], mean=(1, 2), scale=(2, 3), bias=(0, 1), epsilon=0.0), logs,
                   ["BatchNormalization (bn): fuse mean/var to scale/B"], atol=1e-6)
    assert list(by_name(ir, "bn").input) == ["x", "s_0", "b_0", "m_0", "v_0"]
    assert [const(ir, n).tolist() for n in ("s_0", "b_0", "m_0", "v_0")] == [[1, 1], [-1, -1], [0, 0], [1, 1]]
    assert const(ir, "m").tolist() == [1, 2]


def test_batchnorm_fold_matches_numpy_float32(logs):
    rng = np.random.default_rng(5)
    s, b, m = (rng.standard_normal(2).astype(np.float32) for _ in range(3))
    v = rng.uniform(0.1, 3, 2).astype(np.float32)
    # The node keeps its epsilon over the unit variance; one that vanishes next to 1 in
    # float32 leaves the outputs within rounding of the unfolded node's.
    eps = 1e-9
    ir = corrected(bn_model(v, m, s, b, epsilon=eps), logs, ["BatchNormalization (bn): fuse mean/var to scale/B"],
                   atol=1e-6)
    denom = np.sqrt(v + np.float32(eps))
    np.testing.assert_array_equal(const(ir, "s_0"), s / denom)
    np.testing.assert_array_equal(const(ir, "b_0"), b - (s * m) / denom)


# (epsilon, the statistics): the folded node still divides by sqrt(1 + eps), its scale
# carries that factor; a mean near float32's largest times the scale passes its range,
# where the node subtracts it before it scales.
@pytest.mark.parametrize("eps, stats", [
    (0.1, {}),
    (1e-5, {}),
    (1.0, {}),
    (1e-5, dict(var=[3.4028235e38, 1.0], mean=(3.4028235e38, 1), scale=(3, 1), bias=(-3, 0))),
], ids=["eps_0.1", "eps_1e-5", "eps_1", "mean_near_the_float32_max"])
def test_batchnorm_fold_keeps_the_node_epsilon_exact(logs, eps, stats):
    stats = stats or dict(var=[4.0, 9.0], mean=(1, 2), scale=(2, 3), bias=(0, 1))
    ir = corrected(bn_model(**stats, epsilon=eps), logs, ["BatchNormalization (bn): fuse mean/var to scale/B"],
                   atol=1e-6, rtol=1e-6)
    assert const(ir, "v_0").tolist() == [1, 1] and const(ir, "m_0").tolist() == [0, 0]


def test_batchnorm_fold_through_the_conv_fold_keeps_the_result():
    # Conv -> BN(eps 0.1) -> Relu: the correction, then the fold into the Conv.
    rng = np.random.default_rng(3)
    c = 4
    model = make_model([node("Conv", ["x", "w"], ["t"], "conv", kernel_shape=[3, 3]),
                        node("BatchNormalization", ["t", "s", "b", "m", "v"], ["u"], "bn", epsilon=0.1),
                        node("Relu", ["u"], ["y"], "relu")], [("x", [1, 3, 8, 8])], [("y", None)],
                       [init("w", rng.standard_normal((c, 3, 3, 3)).astype(np.float32)),
                        init("s", rng.standard_normal(c).astype(np.float32)),
                        init("b", rng.standard_normal(c).astype(np.float32)),
                        init("m", rng.standard_normal(c).astype(np.float32)),
                        init("v", rng.uniform(0.1, 2, c).astype(np.float32))])
    ir = IRGraph(model, initializer_dat={})
    ir.verbose = True
    opt = pd.GraphOptimizer(ir, None, None, None)
    opt.correct_ops({}, check_disable=True)
    opt.fuse_ops({}, passes=["fuse_bn_into_conv"], check_disable=True)
    out = saved(ir)
    assert [n.op_type for n in out.graph.node] == ["Conv", "Relu"]
    feeds = random_feeds(model)
    np.testing.assert_allclose(run_ort(out, feeds)[0], run_ort(model, feeds)[0], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("opset", [14, 15])
def test_batchnorm_in_training_mode_is_not_folded(logs, opset):
    # Training mode normalises with the batch's statistics: the constants are not its own.
    model = bn_model([4.0, 9.0], training_mode=1)
    model.opset_import[0].version = opset
    model.graph.node[0].output.extend(["rm", "rv"])
    model.graph.output.extend([vi("rm", [2]), vi("rv", [2])])
    corrected(model, logs, [], atol=1e-5, rtol=1e-5)


def test_batchnorm_fold_with_scale_and_statistics_of_different_types(logs):
    # From opset 15 scale and bias have a type of their own; the folded ones take the wider.
    s, b = np.array([1.5, -2.0], np.float16), np.array([0.25, 1.0], np.float16)
    m, v = np.array([0.5, -1.0], np.float32), np.array([2.0, 0.3], np.float32)
    model = make_model([node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], "bn")],
                       [("x", [2, 2, 3])], [("y", [2, 2, 3])],
                       [init("s", s), init("b", b), init("m", m), init("v", v)], opset=15)
    ir = corrected(model, logs, ["BatchNormalization (bn): fuse mean/var to scale/B"], atol=1e-4)
    denom = np.sqrt(v + 1e-5)
    np.testing.assert_array_equal(const(ir, "s_0"), s / denom * np.sqrt(np.float32(1) + np.float32(1e-5)))
    np.testing.assert_array_equal(const(ir, "b_0"), b - (s * m) / denom)
    assert const(ir, "s_0").dtype == np.float32 and const(ir, "m_0").dtype == np.float32


@pytest.mark.parametrize("qat,opt_level,folded", [(True, 2, False), (True, 3, True), (False, 1, True)])
def test_batchnorm_fold_in_qat_models_only_at_level_3(logs, qat, opt_level, folded):
    ir, _ = run_pass(bn_model([4.0, 9.0]), qat=qat, opt_level=opt_level)
    assert (by_name(ir, "bn").input[1] == "s_0") == folded


@pytest.mark.parametrize("c,b_shape,trans_b,lines,c_out", [
    (np.arange(4, dtype=np.float32), [3, 4], 0, 1, [[0, 1, 2, 3]]),
    (np.array([2.5], np.float32), [3, 4], 0, 2, [[2.5] * 4]),
    (np.array(1.5, np.float32), [4, 3], 1, 2, [[1.5] * 4]),
    (np.array([[1], [2]], np.float32), [3, 4], 0, 1, [[1] * 4, [2] * 4]),
    (np.ones((1, 4), np.float32), [3, 4], 0, 0, [[1] * 4]),
])
def test_gemm_bias_has_one_column_per_output_column(logs, c, b_shape, trans_b, lines, c_out):
    rows = len(c_out)
    model = make_model([node("Gemm", ["x", "w", "c"], ["y"], "gemm", transB=trans_b)],
                       [("x", [rows, 3])], [("y", [rows, 4])],
                       [init("w", np.ones(b_shape, np.float32)), init("c", c)])
    ir = corrected(model, logs, ["Gemm (gemm): correct bias shape"] * lines, atol=1e-6)
    assert const(ir, "c").tolist() == c_out


def test_prelu_slope_loses_its_leading_one(logs):
    slope = np.arange(3, dtype=np.float32).reshape(1, 3, 1, 1) / 4
    model = make_model([node("Relu", ["x"], ["r"], "relu"), node("PRelu", ["r", "alpha"], ["y"], "prelu")],
                       [("x", [1, 3, 2, 2])], [("y", [1, 3, 2, 2])], [init("alpha", slope)])
    qat_inf = {"alpha": {"min": [0.0]}}
    ir = corrected(model, logs, ["PRelu (prelu): correct slope param"], qat_inf=qat_inf)
    assert by_name(ir, "prelu").input[1] == "alpha_1"
    assert const(ir, "alpha_1").shape == (3, 1, 1) and const(ir, "alpha").shape == (1, 3, 1, 1)
    qat_inf["alpha_1"]["min"][0] = 9.0
    assert qat_inf["alpha"] == {"min": [0.0]}


def test_prelu_slope_of_higher_rank_than_the_data_keeps_its_leading_one(logs):
    # Against data of three dimensions the slope's four give the output its rank.
    slope = np.arange(4, dtype=np.float32).reshape(1, 4, 1, 1) / 4
    model = make_model([node("PRelu", ["x", "alpha"], ["y"], "prelu")], [("x", [4, 5, 1])], [("y", [1, 4, 5, 1])],
                       [init("alpha", slope)])
    ir = corrected(model, logs, [])
    assert by_name(ir, "prelu").input[1] == "alpha" and const(ir, "alpha").shape == (1, 4, 1, 1)


# ---- axes and permutations

AXIS_CASES = [
    # (op, attrs, input shape, output shape, opset, line words, attribute expected after)
    ("Softmax", {}, [1, 2, 3, 4], [1, 2, 3, 4], 13, "correct neg axis param", ("axis", 3)),
    ("Softmax", {}, [1, 2, 3, 4], [1, 2, 3, 4], 12, None, ("axis", None)),
    ("ArgMax", {"axis": -1}, [3, 4], [3, 1], 13, "correct neg axis param", ("axis", 1)),
    ("ArgMin", {}, [3, 4], [1, 4], 13, None, ("axis", None)),
    ("ReduceMean", {"axes": [-1, 1]}, [1, 2, 3, 4], [1, 1, 3, 1], 13, "correct neg axes param", ("axes", [3, 1])),
    ("ReduceMean", {"axes": [1, 2]}, [1, 2, 3, 4], [1, 1, 1, 4], 13, None, ("axes", [1, 2])),
    ("Transpose", {}, [1, 2, 3, 4], [4, 3, 2, 1], 13, "correct perm param", ("perm", [3, 2, 1, 0])),
    ("Transpose", {"perm": [0, 2, 1]}, [1, 2, 3], [1, 3, 2], 13, None, ("perm", [0, 2, 1])),
]


@pytest.mark.parametrize("op,kw,shape,out,opset,words,expect", AXIS_CASES)
def test_negative_axes_count_from_the_front(logs, op, kw, shape, out, opset, words, expect):
    out_type = TensorProto.INT64 if op.startswith("Arg") else TensorProto.FLOAT
    model = make_model([node(op, ["x"], ["y"], "n", **kw)], [("x", shape)], [("y", out, out_type)], opset=opset)
    ir = corrected(model, logs, [f"{op} (n): {words}"] if words else [])
    assert attrs(by_name(ir, "n")).get(expect[0]) == expect[1]


# An axis out of range is the node's to refuse: the pass leaves it as it is.
@pytest.mark.parametrize("op, kw, shape, opset, expect", [
    ("Softmax", {"axis": -5}, [1, 2, 3, 4], 13, ("axis", -5)),
    ("Split", {"axis": -4}, [4, 4, 6], 13, ("axis", -4)),
    ("ReduceMean", {"axes": [-3, 4]}, [3, 1, 6], 17, ("axes", [-3, 4])),
    ("ReduceMean", {"axes": [-4, -1]}, [3, 1, 6], 17, ("axes", [-4, -1])),
])
def test_an_axis_out_of_range_is_left_to_the_node(logs, op, kw, shape, opset, expect):
    model = make_model([node(op, ["x"], ["y"], "n", **kw)], [("x", shape)], [("y", None)], opset=opset)
    ir, _ = run_pass(model)
    assert attrs(by_name(ir, "n")).get(expect[0]) == expect[1]


# An attribute stored as the wrong kind (a graph edited after loading) is refused naming the
# node and the attribute.
@pytest.mark.parametrize("op, ins, attr, value, found", [
    ("Concat", ["x", "x"], "axis", -1.0, "float -1.0"),
    ("Gather", ["x", "i"], "axis", 0.0, "float 0.0"),
    ("Transpose", ["x"], "perm", [2.0, 1.0, 0.0], "floats [2.0, 1.0, 0.0]"),
    ("Conv", ["x", "w"], "auto_pad", 1, "int 1"),
    ("BatchNormalization", ["x", "s", "b", "m", "v"], "epsilon", "small", "string 'small'"),
])
def test_an_attribute_of_the_wrong_kind_is_named(op, ins, attr, value, found):
    params = [init(k, np.ones(3, np.float32)) for k in "sbmv"]
    model = make_model([node(op, ins, ["y"], "n")], [("x", [1, 3, 4, 4])], [("y", None)],
                       [init("i", np.array([0], np.int64)), init("w", np.ones((3, 3, 1, 1), np.float32))] + params)
    ir = IRGraph(model, initializer_dat={})
    ir.set_attr(ir.node[0], attr, value)
    with pytest.raises(TypeError) as err:
        pd.GraphOptimizer(ir, None, None, None).correct_ops({}, result_print=False, check_disable=True)
    assert str(err.value).startswith(f"{op} 'n': attribute '{attr}' ") and str(err.value).endswith(found)


def test_concat_axis_and_reduce_axes_constant(logs):
    model = make_model(
        [node("Concat", ["x", "x"], ["c"], "cat", axis=-1), node("ReduceSum", ["c", "ax"], ["y"], "sum")],
        [("x", [2, 3, 4])], [("y", [2, 1, 1])], [init("ax", np.array([-2, -1], np.int64))])
    ir = corrected(model, logs, ["Concat (cat): correct neg axis param", "ReduceSum (sum): correct neg axes param"])
    assert attrs(by_name(ir, "cat"))["axis"] == 2
    assert by_name(ir, "sum").input[1] == "ax" and const(ir, "ax").tolist() == [1, 2]


@pytest.mark.parametrize("axis,indices,axis_after,indices_after,lines", [
    (0, [0, -1, 2], 0, [0, 4, 2], 0),
    (-1, [-1], -1, [6], 0),
    (-2, [-1], 0, [4], 1),
    # Out of range: left for the node to refuse (raised, -6 and 2**31 - 1 - 5 read as valid).
    (0, [-1, -6], 0, [-1, -6], 0),
    (-2, [-1, 2147483647, -1], 0, [-1, 2147483647, -1], 1),
    (-4, [-1], -4, [-1], 0),    # an axis out of range: the same
])
def test_gather_axis_and_negative_indices(logs, axis, indices, axis_after, indices_after, lines):
    model = make_model([node("Gather", ["x", "i"], ["y"], "g", axis=axis)], [("x", [5, 7])], [("y", None)],
                       [init("i", np.array(indices, np.int64))])
    if axis < -2:
        ir, _ = run_pass(model)    # no output shape to check the model by
        assert result_lines(logs) == []
    else:
        in_range = all(-5 <= v < 5 for v in indices)
        ir = corrected(model, logs, ["Gather (g): correct neg axis param"] * lines, ort=in_range)
    assert attrs(by_name(ir, "g"))["axis"] == axis_after
    assert const(ir, "i").tolist() == indices_after


def test_gather_indices_a_body_also_reads_stay_as_they_were_there(logs):
    # A Scan's body reads the indices from outside: raising them in place changed what it
    # stacked. The body's read counts as a use, so the Gather takes a copy.
    model = gather_beside_a_scan_reading_its_indices("g", [1, 6], [-6, -1])
    ir = corrected(model, logs, ["Gather (g): duplicate share const"])
    g = by_name(ir, "g")
    assert g.input[1] != "i" and const(ir, g.input[1]).tolist() == [0, 5] and const(ir, "i").tolist() == [-6, -1]


# ---- Slice and Split

def slice_model(shape, starts, ends, axes=None, steps=None):
    names = ["x", "st", "en"] + (["ax"] if axes is not None else []) + (["sp"] if steps is not None else [])
    inits = [init("st", np.array(starts, np.int64)), init("en", np.array(ends, np.int64))]
    if axes is not None:
        inits.append(init("ax", np.array(axes, np.int64)))
    if steps is not None:
        inits.append(init("sp", np.array(steps, np.int64)))
    return make_model([node("Relu", ["x"], ["r"], "relu"), node("Slice", ["r"] + names[1:], ["y"], "s")],
                      [("x", shape)], [("y", None)], inits)


def slice_params(ir):
    n = by_name(ir, "s")
    return [list(n.input[1:])] + [const(ir, name).tolist() for name in n.input[1:]]


@pytest.mark.parametrize("model,params", [
    # A negative axis and an end past the dimension, the one axis kept whole.
    (slice_model([1, 3, 6, 6], [0], [I64_MAX], [-1], [1]),
     [["st", "en_2_1", "ax_0_1", "sp"], [0], [6], [3], [1]]),
    # Negative bounds of a forward slice resolved, clamped beyond the dimension.
    (slice_model([10], [-3], [12], [0], [1]), [["st_1_1", "en_2_1", "ax", "sp"], [7], [10], [0], [1]]),
    # A backward slice keeps its negative start; its end is clamped to -(n+1).
    (slice_model([10], [-1], [np.iinfo(np.int64).min], [0], [-1]),
     [["st", "en_2_1", "ax", "sp"], [-1], [-11], [0], [-1]]),
    # A whole dimension is taken out; the node gains axes and steps.
    (slice_model([2, 8, 6], [0, 2], [2, 5]), [["st", "en", "s_axes", "s_steps"], [2], [5], [1], [1]]),
    # Sorted by axis once an axis is taken out.
    (slice_model([4, 5, 6], [1, 0, 0], [3, 4, 2], [2, 0, 1], [1, 1, 1]),
     [["st", "en", "ax", "sp"], [0, 1], [2, 3], [1, 2], [1, 1]]),
], ids=["neg_axis", "neg_bounds", "backward", "whole_dim", "sorted"])
def test_slice_parameters_are_canonical(logs, model, params):
    ir = corrected(model, logs, ["Slice (s): correct starts/ends/axes param"])
    assert slice_params(ir) == params


def test_slice_already_canonical_is_left_alone(logs):
    ir = corrected(slice_model([4, 5, 6], [1, 0], [3, 2], [2, 0], [1, 1]), logs, [])
    assert slice_params(ir) == [["st", "en", "ax", "sp"], [1, 0], [3, 2], [2, 0], [1, 1]]


def test_slice_with_an_axis_outside_the_data_is_left_alone(logs):
    # The first axis alone would be corrected; the second makes the node invalid.
    ir, changed = run_pass(slice_model([4, 5], [-1, 0], [4, 2], [0, 5], [1, 1]))
    assert (changed, result_lines(logs)) == (False, [])
    assert slice_params(ir) == [["st", "en", "ax", "sp"], [-1, 0], [4, 2], [0, 5], [1, 1]]


@pytest.mark.parametrize("opset,kw,form", [
    (13, {"axis": 1}, "input"),
    (11, {"axis": 1}, "attribute"),
    (18, {"axis": 1, "num_outputs": 3}, "input"),
    (13, {"axis": -3}, "input"),
])
def test_split_gets_explicit_sizes(logs, opset, kw, form):
    model = make_model([node("Split", ["x"], ["a", "b", "c"], "sp", **kw)], [("x", [1, 6, 4, 4])],
                       [("a", [1, 2, 4, 4]), ("b", [1, 2, 4, 4]), ("c", [1, 2, 4, 4])], opset=opset)
    lines = ["Split (sp): correct neg axis param"] if kw["axis"] < 0 else []
    ir = corrected(model, logs, lines + ["Split (sp): correct split param"])
    n = by_name(ir, "sp")
    a = attrs(n)
    assert a["axis"] == 1 and "num_outputs" not in a
    if form == "input":
        assert n.input[1] == "sp_split" and const(ir, "sp_split").tolist() == [2, 2, 2]
    else:
        assert a["split"] == [2, 2, 2]


@pytest.mark.parametrize("reader_first", [True, False])
def test_sizes_written_under_a_name_another_node_reads_get_a_constant_of_their_own(logs, reader_first):
    # The Split's sizes would be named sp_split, a constant the Add reads, before or after it.
    add = node("Add", ["y", "sp_split"], ["z"], "add")
    split = node("Split", ["x"], ["a", "b"], "sp", axis=0)
    model = make_model([add, split] if reader_first else [split, add], [("x", [4]), ("y", [3])],
                       [("a", [2]), ("b", [2]), ("z", [3])], [init("sp_split", np.array([1, 2, 3], np.float32))])
    ir = corrected(model, logs, ["Split (sp): correct split param"])
    own = by_name(ir, "sp").input[1]
    assert own != "sp_split" and const(ir, own).tolist() == [2, 2]
    assert by_name(ir, "add").input[1] == "sp_split" and const(ir, "sp_split").tolist() == [1, 2, 3]


def test_split_of_an_uneven_axis_gets_the_shorter_last_part(logs):
    model = make_model([node("Split", ["x"], ["a", "b"], "sp", axis=0)], [("x", [5])], [("a", [3]), ("b", [2])])
    # Before the sizes the model is not valid at this opset: no run to compare.
    ir = corrected(model, logs, ["Split (sp): correct split param"], ort=False)
    assert const(ir, "sp_split").tolist() == [3, 2]
    assert run_ort(saved(ir), {"x": np.arange(5, dtype=np.float32)})[1].tolist() == [3, 4]


# ---- Einsum

@pytest.mark.parametrize("eq,shapes,after", [
    ("...ij,...jk->...ik", [[2, 3, 4, 5], [3, 5, 6], [2, 3, 4, 6]], "abij,bjk->abik"),
    ("...ij,...jk", [[2, 3, 4, 5], [3, 5, 6], [2, 3, 4, 6]], "abij,bjk->abik"),
    ("b...j,jk->b...k", [[8, 2, 3, 4], [4, 5], [8, 2, 3, 5]], "bacj,jk->back"),
    ("ij...,jk->ik...", [[2, 3], [3, 4], [2, 4]], "ij,jk->ik"),
    ("...j,...k", [[2, 3], [2, 4], [2, 3, 4]], "aj,ak->ajk"),
    ("ij,jk", [[2, 3], [3, 4], [2, 4]], "ij,jk"),
    # Blanks are allowed anywhere and name no dimension.
    ("...ij, ...jk -> ...ik", [[2, 4, 5], [2, 5, 6], [2, 4, 6]], "aij,ajk->aik"),
    (" ... ij,...jk", [[2, 4, 5], [2, 5, 6], [2, 4, 6]], "aij,ajk->aik"),
])
def test_einsum_ellipsis_is_spelt_out(logs, eq, shapes, after):
    model = make_model([node("Einsum", ["x", "w"], ["y"], "e", equation=eq)], [("x", shapes[0])], [("y", shapes[2])],
                       [init("w", w := np.random.default_rng(1).standard_normal(shapes[1]).astype(np.float32))], opset=13)
    # The engine refuses ellipses of different lengths, so NumPy's einsum is the reference.
    ir = corrected(model, logs, [], ort=False)
    assert attrs(by_name(ir, "e"))["equation"].decode() == after
    x = random_feeds(model)["x"]
    np.testing.assert_allclose(run_ort(saved(ir), {"x": x})[0], np.einsum(eq, x, w), rtol=1e-5, atol=1e-5)


def test_einsum_with_disagreeing_ellipses_is_left_with_a_warning(logs):
    model = make_model([node("Einsum", ["x", "w"], ["y"], "e", equation="...ij,...jk->...ik")],
                       [("x", [2, 3, 4, 5]), ("w", [4, 5, 6])], [("y", None)])
    ir, _ = run_pass(model)
    assert attrs(by_name(ir, "e"))["equation"] == b"...ij,...jk->...ik"
    warned = texts(logs, "WARNING")
    assert len(warned) == 1 and ("Einsum(e) equation completion failed. Please fill equation in explicit form. "
                                 "The equation '...ij,...jk->...ik' is not support") in warned[0]


@pytest.mark.parametrize("eq", ["bij,bjk->bik", "bij, bjk -> bik"])
def test_einsum_symbolic_output_shape_is_derived(eq):
    model = make_model([node("Einsum", ["x", "w"], ["y"], "e", equation=eq)],
                       [("x", ["N", 3, 4]), ("w", ["N", 4, 5])], [("y", ["M", 3, 5])])
    ir, _ = run_pass(model)
    assert ir.get_shape("y") == ["N", 3, 5]


def test_einsum_symbolic_shapes_land_in_the_existing_declarations():
    # Intermediates declared with placeholder dimensions: each keeps its one declaration.
    nodes = [node("Einsum", ["x", "w"], ["t"], "e1", equation="bij,bjk->bik"),
             node("Einsum", ["t", "v"], ["y"], "e2", equation="bik,bkl->bil")]
    model = make_model(nodes, [("x", ["N", 3, 4]), ("w", ["N", 4, 5]), ("v", ["N", 5, 2])], [("y", ["M", 3, 2])],
                       value_info=[vi("t", ["P", 3, 5])])
    ir, _ = run_pass(model)
    assert (ir.get_shape("t"), ir.get_shape("y")) == (["N", 3, 5], ["N", 3, 2])
    assert [v.name for v in ir.model.graph.value_info].count("t") == 1


# ---- convolution and pooling

def conv_model(op, in_shape, out_shape, w_shape=None, opset=13, **kw):
    inputs = ["x", "w"] if w_shape else ["x"]
    inits = [init("w", np.random.default_rng(2).standard_normal(w_shape).astype(np.float32))] if w_shape else []
    return make_model([node(op, inputs, ["y"], "n", **kw)], [("x", in_shape)], [("y", out_shape)], inits,
                      opset=opset)


def fill_lines(op, *names):
    return [f"{op} (n): fill default {a}" for a in names]


@pytest.mark.parametrize("model,lines,expect", [
    (conv_model("Conv", [1, 3, 8, 8], [1, 4, 6, 6], [4, 3, 3, 3]),
     fill_lines("Conv", "dilations", "kernel_shape", "pads", "strides"),
     {"dilations": [1, 1], "kernel_shape": [3, 3], "pads": [0, 0, 0, 0], "strides": [1, 1]}),
    (conv_model("Conv", [1, 3, 8, 8], [1, 4, 4, 4], [4, 3, 3, 3], kernel_shape=[3, 3], strides=[2, 2],
                dilations=[1, 1], auto_pad="SAME_UPPER"),
     fill_lines("Conv", "pads") + ["Conv (n): correct auto_pad attributes"],
     {"pads": [0, 0, 1, 1], "auto_pad": b"NOTSET"}),
    (conv_model("Conv", [1, 3, 8, 8], [1, 4, 4, 4], [4, 3, 3, 3], kernel_shape=[3, 3], strides=[2, 2],
                dilations=[1, 1], auto_pad="SAME_LOWER"),
     fill_lines("Conv", "pads") + ["Conv (n): correct auto_pad attributes"],
     {"pads": [1, 1, 0, 0], "auto_pad": b"NOTSET"}),
    (conv_model("MaxPool", [1, 2, 5, 5], [1, 2, 3, 3], kernel_shape=[2, 2], strides=[2, 2], auto_pad="SAME_UPPER"),
     fill_lines("MaxPool", "dilations", "pads") + ["MaxPool (n): correct auto_pad attributes"],
     {"pads": [0, 0, 1, 1], "dilations": [1, 1]}),
    # A dilated window: onnxruntime's SAME pads take no dilation into account, and give it
    # fewer outputs than ONNX declares; pads of its count would contradict the declared
    # sizes, so the mode stays.
    (conv_model("MaxPool", [1, 2, 3, 3], [1, 2, 2, 2], kernel_shape=[2, 2], strides=[2, 2], dilations=[1, 2],
                auto_pad="SAME_UPPER"), [], {"pads": None, "auto_pad": b"SAME_UPPER"}),
    # The same where the pads of ONNX's count are all zeros: the window's span beyond the
    # stride still loses onnxruntime its last output.
    (conv_model("MaxPool", [1, 2, 9, 9], [1, 2, 3, 3], kernel_shape=[2, 2], strides=[3, 3], dilations=[2, 2],
                auto_pad="SAME_UPPER"), [], {"pads": None, "auto_pad": b"SAME_UPPER"}),
    # ceil_mode under SAME: ONNX declares a partial window that onnxruntime does not count.
    (conv_model("AveragePool", [1, 2, 3, 3], [1, 2, 2, 2], kernel_shape=[2, 2], strides=[3, 3], ceil_mode=1,
                count_include_pad=1, auto_pad="SAME_UPPER"), [], {"pads": None, "auto_pad": b"SAME_UPPER"}),
    # ONNX declares output_padding beyond I x stride, which SAME does not grow by.
    (conv_model("ConvTranspose", [1, 2, 3, 3], [1, 3, 10, 10], [2, 3, 2, 2], kernel_shape=[2, 2], strides=[3, 3],
                dilations=[2, 2], output_padding=[1, 1], auto_pad="SAME_UPPER"),
     [], {"pads": None, "auto_pad": b"SAME_UPPER"}),
    (conv_model("AveragePool", [1, 2, 6, 6], [1, 2, 3, 3], kernel_shape=[2, 2], strides=[2, 2], auto_pad="VALID"),
     fill_lines("AveragePool", "pads") + ["AveragePool (n): correct auto_pad attributes"],
     {"auto_pad": b"NOTSET", "pads": [0, 0, 0, 0]}),
    (conv_model("ConvTranspose", [1, 4, 4, 4], [1, 2, 8, 8], [4, 2, 3, 3], kernel_shape=[3, 3], strides=[2, 2],
                dilations=[1, 1], pads=[0, 0, 0, 0], output_shape=[8, 8]),
     ["ConvTranspose (n): use pad/output_pad to replace output_shape"],
     {"pads": [1, 1, 0, 0], "output_padding": [0, 0], "auto_pad": b"NOTSET"}),
    # With SAME_UPPER the odd pixel of the padding output_shape stands for goes to the end.
    (conv_model("ConvTranspose", [1, 4, 5, 5], [1, 2, 8, 8], [4, 2, 3, 3], kernel_shape=[3, 3], strides=[2, 2],
                dilations=[1, 1], output_shape=[8, 8], auto_pad="SAME_UPPER"),
     fill_lines("ConvTranspose", "pads") + ["ConvTranspose (n): use pad/output_pad to replace output_shape"],
     {"pads": [1, 1, 2, 2], "output_padding": [0, 0], "auto_pad": b"NOTSET"}),
    (conv_model("ConvTranspose", [1, 4, 4, 4], [1, 2, 10, 10], [4, 2, 3, 3], kernel_shape=[3, 3], strides=[2, 2],
                dilations=[1, 1], pads=[0, 0, 0, 0], output_shape=[10, 10]),
     ["ConvTranspose (n): use pad/output_pad to replace output_shape"],
     {"pads": [0, 0, 0, 0], "output_padding": [1, 1]}),
    # Before opset 19 an AveragePool has no dilations to read; its SAME totals need none.
    (conv_model("AveragePool", [1, 2, 5, 5], [1, 2, 3, 3], kernel_shape=[2, 2], strides=[2, 2], auto_pad="SAME_UPPER"),
     fill_lines("AveragePool", "pads") + ["AveragePool (n): correct auto_pad attributes"],
     {"pads": [0, 0, 1, 1], "auto_pad": b"NOTSET"}),
    # A stride beyond the window needs no padding, never a negative one.
    (conv_model("Conv", [1, 1, 6, 6], [1, 1, 2, 2], [1, 1, 1, 1], kernel_shape=[1, 1], strides=[4, 4],
                dilations=[1, 1], auto_pad="SAME_LOWER"),
     fill_lines("Conv", "pads") + ["Conv (n): correct auto_pad attributes"],
     {"pads": [0, 0, 0, 0], "auto_pad": b"NOTSET"}),
    (conv_model("ConvTranspose", [1, 2, 4, 4], [1, 3, 8, 8], [2, 3, 1, 1], kernel_shape=[1, 1], strides=[2, 2],
                dilations=[1, 1], auto_pad="SAME_UPPER"),
     fill_lines("ConvTranspose", "pads") + ["ConvTranspose (n): correct auto_pad attributes"],
     {"pads": [0, 0, 0, 0], "output_padding": None, "auto_pad": b"NOTSET"}),
], ids=["defaults", "same_upper", "same_lower", "maxpool_same", "maxpool_same_dilated",
        "maxpool_same_dilated_no_pads", "avgpool_same_ceil", "transposed_same_output_padding", "valid", "output_shape", "output_shape_upper",
        "output_padding", "avgpool_same", "stride_beyond_kernel", "transposed_stride_beyond_kernel"])
def test_convolution_geometry_is_explicit(logs, model, lines, expect):
    ir = corrected(model, logs, lines, atol=1e-5)
    a = attrs(by_name(ir, "n"))
    assert {k: a.get(k) for k in expect} == expect
    assert "output_shape" not in a


def test_convolution_whose_weight_has_symbolic_channels_gets_its_kernel(logs):
    # A template-matching convolution: its weight is computed, with a symbolic channel count.
    model = make_model([node("Relu", ["z"], ["w"], "relu"), node("Conv", ["x", "w"], ["y"], "n")],
                       [("x", [1, 3, 8, 8]), ("z", ["O", 3, 3, 3])], [("y", [1, "O", 6, 6])])
    ir = corrected(model, logs, fill_lines("Conv", "dilations", "kernel_shape", "pads", "strides"), ort=False)
    assert attrs(by_name(ir, "n"))["kernel_shape"] == [3, 3]
    rng = np.random.default_rng(0)
    feeds = {"x": rng.standard_normal((1, 3, 8, 8)).astype(np.float32),
             "z": rng.standard_normal((4, 3, 3, 3)).astype(np.float32)}
    np.testing.assert_allclose(run_ort(saved(ir), feeds)[0], run_ort(model, feeds)[0], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("opset", [7, 8, 9])
@pytest.mark.parametrize("in_shape,out_shape,kw", [
    ([1, 2, 6, 6], [1, 2, 3, 3], {}),
    ([1, 2, 5, 5], [1, 2, 3, 3], {"auto_pad": "SAME_UPPER"}),
    (None, None, {}),
], ids=["plain", "same", "no_shapes"])
def test_a_max_pool_of_an_opset_without_dilations_gains_none(logs, opset, in_shape, out_shape, kw):
    # MaxPool takes dilations from opset 10 on: written before, the model is one ONNX refuses.
    model = conv_model("MaxPool", in_shape, out_shape, kernel_shape=[2, 2], strides=[2, 2], opset=opset, **kw)
    ir, _ = run_pass(model)
    assert "dilations" not in attrs(by_name(ir, "n"))
    out = saved(ir)
    if in_shape:  # the checker asks declarations without shapes for one
        onnx.checker.check_model(out, full_check=True)
    x = np.random.default_rng(5).standard_normal(in_shape or [1, 2, 6, 6]).astype(np.float32)
    np.testing.assert_array_equal(run_ort(out, {"x": x})[0], run_ort(model, {"x": x})[0])


def test_same_padding_of_a_1d_convolution_is_kept(logs):
    model = conv_model("Conv", [1, 2, 9], [1, 2, 9], [2, 2, 3], kernel_shape=[3], strides=[1], dilations=[1],
                       auto_pad="SAME_UPPER")
    # No pads beside a padding mode that stays: the node would be invalid.
    ir = corrected(model, logs, [], atol=1e-5)
    a = attrs(by_name(ir, "n"))
    assert a["auto_pad"] == b"SAME_UPPER" and "pads" not in a


@pytest.mark.parametrize("op,w_shape,kw,expect", [
    # The weight's rank gives the axes.
    ("Conv", [4, 3, 3, 3], {}, {"dilations": [1, 1], "pads": [0, 0, 0, 0], "strides": [1, 1]}),
    ("Conv", [4, 3, 3], {}, {"dilations": [1], "pads": [0, 0], "strides": [1]}),
    # The kernel's length does, for a pool.
    ("MaxPool", None, {"kernel_shape": [2, 2]}, {"dilations": [1, 1], "pads": [0, 0, 0, 0], "strides": [1, 1]}),
])
def test_defaults_of_a_node_whose_input_shape_is_not_recorded_have_its_axes(op, w_shape, kw, expect):
    # One axis' defaults would make a 2-D node one onnxruntime refuses.
    model = conv_model(op, None, None, w_shape, **kw)
    ir, _ = run_pass(model)
    a = attrs(by_name(ir, "n"))
    assert {k: a[k] for k in expect} == expect
    x = np.random.default_rng(4).standard_normal([1, 3] + [6] * len(expect["strides"])).astype(np.float32)
    for want, got in zip(run_ort(model, {"x": x}), run_ort(saved(ir), {"x": x})):
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


def test_a_node_whose_axes_nothing_tells_keeps_its_attributes_out(logs):
    model = make_model([node("Relu", ["w0"], ["w"], "r"), node("Conv", ["x", "w"], ["y"], "n")],
                       [("x", None), ("w0", None)], [("y", None)])
    ir, _ = run_pass(model)
    assert not {"dilations", "pads", "strides"} & set(attrs(by_name(ir, "n")))


def test_same_padding_without_a_kernel_shape_is_kept_without_pads(logs):
    # The weight is computed and has no recorded shape: no kernel size to resolve SAME by.
    model = make_model([node("Relu", ["w0"], ["w"], "r"), node("Conv", ["x", "w"], ["y"], "n", auto_pad="SAME_UPPER")],
                       [("x", [1, 2, 5, 5]), ("w0", None)], [("y", [1, 2, 5, 5])])
    ir, _ = run_pass(model)
    a = attrs(by_name(ir, "n"))
    assert a["auto_pad"] == b"SAME_UPPER" and "pads" not in a


# ---- Clip, infinities, comparisons

@pytest.mark.parametrize("dtype,low,high", [
    (TensorProto.FLOAT, np.float32(-3.4028235e38), np.float32(3.4028235e38)),
    (TensorProto.FLOAT16, np.float16(-65504), np.float16(65504)),
    (TensorProto.INT8, np.int8(-128), np.int8(127)),
    (TensorProto.UINT8, np.uint8(0), np.uint8(255)),
])
def test_clip_gets_both_bounds_of_its_type(logs, dtype, low, high):
    model = make_model([node("Clip", ["x"], ["y"], "c1")], [("x", [2, 3], dtype)], [("y", [2, 3], dtype)])
    ir = corrected(model, logs, ["Clip (c1): correct c1_min'", "Clip (c1): correct c1_max'"])
    assert list(by_name(ir, "c1").input) == ["x", "c1_min", "c1_max"]
    lo, hi = const(ir, "c1_min"), const(ir, "c1_max")
    assert (lo.shape, hi.shape, lo.dtype, lo, hi) == ((), (), low.dtype, low, high)


def test_clip_of_bfloat16_data_keeps_its_open_bounds(logs):
    # The graph reads bfloat16 as float: the float bounds it wrote left an invalid node, and
    # bfloat16 ones a Clip onnxruntime does not run.
    model = make_model([node("Cast", ["x"], ["b"], "to_bf16", to=TensorProto.BFLOAT16), node("Clip", ["b"], ["c"], "c1"),
                        node("Cast", ["c"], ["y"], "to_f32", to=TensorProto.FLOAT)], [("x", [2, 3])], [("y", [2, 3])])
    ir = corrected(model, logs, [])
    assert list(by_name(ir, "c1").input) == ["b"]


@pytest.mark.parametrize("dtype", [TensorProto.INT16, TensorProto.UINT16], ids=["int16", "uint16"])
def test_clip_of_16_bit_integers_keeps_its_open_bounds(logs, dtype):
    # onnxruntime runs such a Clip only without bounds: the extremes left a model it refused.
    model = make_model([node("Clip", ["x"], ["y"], "c1")], [("x", [2, 3], dtype)], [("y", [2, 3], dtype)])
    ir = corrected(model, logs, [])
    assert list(by_name(ir, "c1").input) == ["x"]


@pytest.mark.parametrize("opset", [7, 9, 10])
@pytest.mark.parametrize("bounds", [{}, {"min": -0.5, "max": 0.5}, {"max": 0.25}], ids=["open", "both", "upper"])
def test_clip_of_an_opset_with_bound_attributes_keeps_them(logs, opset, bounds):
    # Before opset 11 the bounds are attributes and the node takes one input: bound inputs
    # beside them left a node ONNX refuses.
    model = make_model([node("Clip", ["x"], ["y"], "c1", **bounds)], [("x", [2, 3])], [("y", [2, 3])], opset=opset)
    ir = corrected(model, logs, [])
    assert list(by_name(ir, "c1").input) == ["x"] and attrs(by_name(ir, "c1")) == bounds


# (the given lower bound, the opset, the upper bound written): onnxruntime reads a float16
# Clip's omitted bound as open before opset 12 and as the type's extreme after, which
# shows where the lower bound is +inf.
@pytest.mark.parametrize("lo,opset,hi", [
    (np.float32(0.0), 13, np.float32(3.4028235e38)),
    (np.float16(np.inf), 11, np.float16(np.inf)),
    (np.float16(np.inf), 13, np.float16(65504)),
], ids=["zero", "float16_inf_opset11", "float16_inf_opset13"])
def test_clip_keeps_a_given_bound(logs, lo, opset, hi):
    elem = helper.np_dtype_to_tensor_dtype(lo.dtype)
    model = make_model([node("Clip", ["x", "lo"], ["y"], "c")], [("x", [3], elem)], [("y", [3], elem)],
                       [init("lo", np.array(lo))], opset=opset)
    ir = corrected(model, logs, ["Clip (c): correct c_max'"])
    assert list(by_name(ir, "c").input) == ["x", "lo", "c_max"]
    assert const(ir, "c_max") == hi


def test_infinities_on_both_sides_of_a_constant_are_clamped(logs):
    mask = np.array([0, -np.inf, np.inf, 3.2e38, 2.9e38, -5], np.float32)
    model = make_model([node("Add", ["x", "mask_add"], ["a"], "add"), node("Mul", ["a", "m16"], ["y"], "mul")],
                       [("x", [6])], [("y", [6], TensorProto.FLOAT)],
                       [init("mask_add", mask), init("m16", np.array([1, 1, 1, 1, 1, 1], np.float32))])
    ir, _ = run_pass(model)
    assert result_lines(logs) == ["Add (add): correct input const value from -inf to -10000",
                                  "Add (add): correct input const value from inf to 10000"]
    assert const(ir, "mask_add").tolist() == [0, -10000, 10000, 10000, np.float32(2.9e38), -5]
    warned = texts(logs, "WARNING")
    assert len(warned) == 1 and (
        "For tensor ['mask_add'], the value smaller than -3e+38 or greater than 3e+38 has been corrected to -10000 "
        "or 10000. Set opt_level to 2 or lower to disable this correction.") in warned[0]
    logs.clear()
    assert not pd.GraphOptimizer(ir, None, None, None).correct_ops({}, result_print=True)


@pytest.mark.parametrize("values,dtype,opt_level,changed", [
    ([-np.inf, 1], np.float16, 3, True),
    ([np.nan, -np.inf], np.float32, 3, False),
    ([-np.inf, 1], np.float32, 2, False),
])
def test_infinity_clamping_conditions(logs, values, dtype, opt_level, changed):
    model = make_model([node("Add", ["x", "c"], ["y"], "add")], [("x", [2], TensorProto.FLOAT16 if dtype == np.float16
                                                                  else TensorProto.FLOAT)], [("y", None)],
                       [init("c", np.array(values, dtype))])
    ir, _ = run_pass(model, opt_level=opt_level)
    got = const(ir, "c")
    assert got.dtype == dtype
    assert (got[values.index(-np.inf)] == -10000) == changed


@pytest.mark.parametrize("op,const_first,c,feat,expect", [
    ("Greater", False, np.array(0.5, np.float32), [1, 3, 2, 2], np.full((1, 3, 2, 2), 0.5)),
    ("Equal", True, np.array([1, 2, 3], np.float32), [2, 3], [[1, 2, 3], [1, 2, 3]]),
    ("Less", False, np.arange(3, dtype=np.float32).reshape(1, 3, 1, 1), [1, 3, 2, 2],
     np.broadcast_to(np.arange(3).reshape(1, 3, 1, 1), (1, 3, 2, 2))),
])
def test_comparison_constants_take_the_feature_shape(logs, op, const_first, c, feat, expect):
    ins = ["c", "x"] if const_first else ["x", "c"]
    model = make_model([node(op, ins, ["y"], "cmp")], [("x", feat)], [("y", feat, TensorProto.BOOL)], [init("c", c)])
    ir = corrected(model, logs, [f"{op} (cmp): broadcast const input to feature shape"])
    np.testing.assert_array_equal(const(ir, "c"), expect)


def test_comparison_that_cannot_broadcast_is_left_alone(logs):
    model = make_model([node("LessOrEqual", ["x", "c"], ["y"], "cmp")], [("x", [2, 3])], [("y", None, TensorProto.BOOL)],
                       [init("c", np.ones(4, np.float32))])
    ir, changed = run_pass(model)
    assert not changed and const(ir, "c").shape == (4,)


# ---- scalars and Identity

def test_scalars_become_one_element_vectors(logs):
    model = make_model(
        [node("Mul", ["x", "k"], ["m"], "mul"), node("Unsqueeze", ["s", "ax"], ["u"], "unsq"),
         node("Add", ["m", "u"], ["y"], "add"),
         node("QuantizeLinear", ["y", "qs", "qz"], ["q"], "q"), node("DequantizeLinear", ["q", "qs2", "qz2"], ["z"], "dq")],
        [("x", [4]), ("s", [])], [("z", [4])],
        [init("k", np.array(2.0, np.float32)), init("ax", np.array([0], np.int64)), init("qs", np.array(0.1, np.float32)),
         init("qz", np.array(0, np.uint8)), init("qs2", np.array(0.1, np.float32)), init("qz2", np.array(0, np.uint8))])
    ir = corrected(model, logs, ["Unsqueeze (unsq): convert to Identity"], atol=1e-6)
    unsq = by_name(ir, "unsq")
    assert (unsq.op_type, list(unsq.input), list(unsq.output), list(unsq.attribute)) == ("Identity", ["s"], ["u"], [])
    assert ir.get_shape("s") == [1] and const(ir, "k").shape == (1,)
    assert const(ir, "qs").shape == () and const(ir, "qz2").shape == ()


@pytest.mark.parametrize("op", ["STFT", "DFT"])
def test_signal_lengths_stay_scalars(logs, op):
    # The operators' inference refuses a frame step, frame length or DFT length of shape [1]:
    # onnxruntime would not open the corrected model.
    if op == "STFT":
        nodes = [node("STFT", ["x", "step", "", "flen"], ["y"], "stft", onesided=1)]
        inits = [init("step", np.array(8, np.int64)), init("flen", np.array(16, np.int64))]
    else:
        nodes = [node("DFT", ["x", "flen"], ["y"], "dft", axis=1)]
        inits = [init("flen", np.array(16, np.int64))]
    model = make_model(nodes, [("x", [1, 64, 1])], [("y", None)], inits, opset=17)
    ir, _ = run_pass(model)
    out = saved(ir)
    assert {t.name: list(t.dims) for t in out.graph.initializer} == {t.name: [] for t in inits}
    feeds = random_feeds(model)
    np.testing.assert_array_equal(run_ort(out, feeds)[0], run_ort(model, feeds)[0])


# Producers of a scalar at run time: (nodes from x to "s", x's shape, s's element type).
COMPUTED_SCALARS = {
    "reduce_keepdims_0": ([node("ReduceMax", ["x"], ["s"], "red", keepdims=0)], [2, 3], TensorProto.FLOAT),
    "argmax_of_a_vector": ([node("ArgMax", ["x"], ["s"], "arg", keepdims=0)], [5], TensorProto.INT64),
    "dot_of_vectors": ([node("MatMul", ["x", "x"], ["s"], "dot")], [4], TensorProto.FLOAT),
    "squeezed_vector": ([node("Relu", ["x"], ["r"], "relu"), node("Squeeze", ["r"], ["s"], "sq")], [1],
                        TensorProto.FLOAT),
}


@pytest.mark.parametrize("case", list(COMPUTED_SCALARS))
def test_an_unsqueeze_of_a_computed_scalar_still_adds_its_dimension(logs, case):
    # s -> Unsqueeze -> [1] -> Concat: the producer gives s of rank 0 at run time whatever its
    # record says, so the Unsqueeze becomes a Reshape to [1], not an Identity.
    producer, x_shape, elem = COMPUTED_SCALARS[case]
    nodes = producer + [node("Unsqueeze", ["s", "ax"], ["u"], "unsq"), node("Concat", ["u", "u"], ["y"], "cat", axis=0)]
    model = onnx.shape_inference.infer_shapes(
        make_model(nodes, [("x", x_shape)], [("y", [2], elem)], [init("ax", np.array([0], np.int64))]), strict_mode=True)
    lines = ["Squeeze (sq): convert to Identity"] if case == "squeezed_vector" else []
    ir = corrected(model, logs, lines + ["Unsqueeze (unsq): convert to Reshape"], atol=1e-5)
    unsq = by_name(ir, "unsq")
    assert (unsq.op_type, unsq.input[0], list(unsq.output)) == ("Reshape", "s", ["u"])
    assert const(ir, unsq.input[1]).tolist() == [1] and unsq.input[1] != "ax"
    assert ir.get_shape("s") == [1] and ir.get_shape("u") == [1]


@pytest.mark.parametrize("then", ["output", "unsqueeze"])
def test_a_squeeze_of_axes_the_callers_feed_keeps_reading_them(logs, then):
    # An Identity in its place left the graph input unread, and the graph dropped it.
    nodes = [node("Squeeze", ["x", "axes"], ["s"], "sq")]
    if then == "unsqueeze":
        nodes += [node("Unsqueeze", ["s", "ax"], ["u"], "unsq"), node("Concat", ["u", "u"], ["y"], "cat", axis=0)]
    inits = [init("ax", np.array([0], np.int64))] if then == "unsqueeze" else []
    out = ("y", [2]) if then == "unsqueeze" else ("s", [])
    model = make_model(nodes, [("x", [1]), ("axes", [1], TensorProto.INT64)], [out], inits)
    ir, _ = run_pass(model)
    after = saved(ir)
    assert by_name(ir, "sq").op_type == "Squeeze" and "axes" in [i.name for i in after.graph.input]
    feeds = {"x": np.array([1.5], np.float32), "axes": np.array([0], np.int64)}
    for want, got in zip(run_ort(model, feeds), run_ort(after, feeds)):
        np.testing.assert_array_equal(got.reshape(want.shape), want)


def test_a_transpose_of_a_scalar_becomes_an_identity(logs):
    # Its perm is empty, which fits no [1]: two in a row, the second reading what the first
    # became.
    transposes = [node("Transpose", ["r"], ["t"], "t1"), node("Transpose", ["t"], ["y"], "t2")]
    for t in transposes:
        t.attribute.append(helper.make_attribute("perm", [], attr_type=onnx.AttributeProto.INTS))
    model = make_model([node("Relu", ["x"], ["r"], "relu")] + transposes, [("x", [])], [("y", [])])
    ir = corrected(model, logs, ["Transpose (t1): convert to Identity", "Transpose (t2): convert to Identity"])
    assert [n.op_type for n in ir.model.graph.node] == ["Relu", "Identity", "Identity"]


def test_an_unsqueeze_of_a_scalar_input_into_two_dimensions_keeps_its_rank(logs):
    # The input is declared [1] now and fed so: two more axes would give rank 3.
    model = make_model([node("Identity", ["x"], ["i"], "id"), node("Unsqueeze", ["i", "ax"], ["y"], "unsq")],
                       [("x", [])], [("y", [1, 1])], [init("ax", np.array([-2, -1], np.int64))])
    ir = corrected(model, logs, ["Unsqueeze (unsq): convert to Reshape"])
    unsq = by_name(ir, "unsq")
    assert unsq.op_type == "Reshape" and const(ir, unsq.input[1]).tolist() == [1, 1]
    onnx.checker.check_model(saved(ir), full_check=True)


def test_a_scalar_that_a_scan_body_reads_stays_a_scalar_there(logs):
    # Relu's output becomes [1] for the Mul; the body declares it a scalar, and the Scan
    # would stack a [1] into [2, 1].
    body = helper.make_graph([node("Identity", ["r"], ["o"], "body_id")], "body", [vi("e", [])], [vi("o", [])])
    model = make_model([node("Relu", ["x"], ["r"], "relu"), node("Mul", ["r", "k"], ["m"], "mul"),
                        node("Scan", ["trips"], ["stacked"], "scan", body=body, num_scan_inputs=1)],
                       [("x", [])], [("m", []), ("stacked", [2])],
                       [init("k", np.array(3.0, np.float32)), init("trips", np.zeros(2, np.float32))],
                       value_info=[vi("r", [])])
    ir = corrected(model, logs, ["Scan (scan): read r as a scalar in its graphs"])
    out = saved(ir)
    onnx.checker.check_model(out, full_check=True)
    assert run_ort(out, {"x": np.array([1.5], np.float32)})[1].shape == (2,)
    assert ir.get_shape("r") == [1]


def test_a_scan_state_its_body_declares_scalar_stays_a_scalar(logs):
    # A running sum: the body's state is a scalar, so the Scan's initial and final state are
    # too. Made [1], they gave a model neither the checker nor onnxruntime took.
    body = helper.make_graph([node("ReduceSum", ["xi"], ["rs"], "rsum", keepdims=0), node("Add", ["s", "rs"], ["s2"], "acc"),
                              node("Identity", ["xi"], ["yo"], "pass")], "body",
                             [vi("s", []), vi("xi", [4])], [vi("s2", []), vi("yo", [4])])
    model = make_model([node("Scan", ["s0", "seq"], ["sf", "ys"], "scan", body=body, num_scan_inputs=1),
                        node("Mul", ["sf", "k"], ["m"], "mul")], [("s0", []), ("seq", [3, 4])],
                       [("m", []), ("ys", None)], [init("k", np.array(2.0, np.float32))])
    ir, _ = run_pass(model)
    out = saved(ir)
    onnx.checker.check_model(out, full_check=True)
    feeds = {"s0": np.array(1.0, np.float32), "seq": np.arange(12, dtype=np.float32).reshape(3, 4)}
    np.testing.assert_array_equal(run_ort(out, feeds)[0].reshape(()), run_ort(model, feeds)[0])
    assert ir.get_shape("s0") == [] and ir.get_shape("sf") == []


# (op, axes, the data's shape, the output's): the node is left to refuse them; a scalar
# promoted to [1] would make them fit, so the pass refuses those itself.
@pytest.mark.parametrize("op, axes, shape, out", [
    ("Squeeze", [4], [2, 3], [2, 3]),
    ("Squeeze", [2147483647], [2, 3], [2, 3]),
    ("Unsqueeze", [-9], [2, 3], [2, 3]),
    ("Unsqueeze", [-2], [], [1]),
    ("Unsqueeze", [-7, -1], [], [1, 1]),
])
def test_a_squeeze_with_axes_out_of_range_is_no_identity(logs, op, axes, shape, out):
    model = make_model([node("Identity", ["x"], ["i"], "id"), node(op, ["i", "ax"], ["y"], "n")], [("x", shape)],
                       [("y", out)], [init("ax", np.array(axes, np.int64))])
    if shape:
        ir, _ = run_pass(model)
        assert by_name(ir, "n").op_type == op
    else:
        with pytest.raises(ValueError, match=re.escape(f"The {op}('n') has the axes {axes}, out of range for its "
                                                       "input 'i' of rank 0: the model is invalid")):
            run_pass(model)


def test_an_empty_output_keeps_its_reshape_placeholder(logs):
    # A size 0 written into the shape would copy the input's size there (allowzero unset).
    model = make_model([node("Mul", ["x", "c"], ["m"], "mul"), node("Reshape", ["m", "shape"], ["y"], "reshape")],
                       [("x", [0, 1, 1, 1])], [("y", [2, 0, 2, 1])],
                       [init("c", np.ones((1, 2, 1, 1), np.float32)), init("shape", np.array([2, -1, 2, 1], np.int64))],
                       opset=14)
    ir, _ = run_pass(model)
    reshape = by_name(ir, "reshape")
    assert const(ir, reshape.input[1]).tolist() == [2, -1, 2, 1]
    onnx.checker.check_model(saved(ir), full_check=True)


def test_a_shared_bfloat16_constant_is_copied_in_its_type(logs):
    data = numpy_helper.from_array(np.zeros((2, 1), np.float32), "k")
    data.data_type, data.raw_data = TensorProto.BFLOAT16, np.array([16256, 16384], np.uint16).tobytes()
    model = make_model([node("Flatten", ["k"], ["a"], "f1"), node("Flatten", ["k"], ["b"], "f2"),
                        node("Cast", ["a"], ["y"], "c1", to=TensorProto.FLOAT),
                        node("Cast", ["b"], ["z"], "c2", to=TensorProto.FLOAT)],
                       [("x", [1])], [("y", [2, 1]), ("z", [2, 1])], [data])
    ir, _ = run_pass(model)
    out = saved(ir)
    copy = by_name(ir, "f2").input[0]
    assert copy != "k" and next(t for t in out.graph.initializer if t.name == copy).data_type == TensorProto.BFLOAT16
    np.testing.assert_array_equal(run_ort(out, {})[1], [[1.0], [2.0]])


def test_tensors_of_unknown_shape_are_not_taken_for_scalars(logs):
    # Neither side of the Squeeze has a recorded shape: unknown, not scalars.
    model = make_model([node("Relu", ["x"], ["r"], "relu"), node("Squeeze", ["r"], ["y"], "sq")],
                       [("x", None)], [("y", None)])
    ir, changed = run_pass(model)
    assert by_name(ir, "sq").op_type == "Squeeze" and not changed
    assert ir.get_shape("r") == [] and ir.get_shape("y") == []


def test_gather_of_unknown_output_shape_keeps_its_scalar_index(logs):
    # The output may be a tensor: an index grown to [1] would add a dimension to it.
    model = make_model([node("Relu", ["x"], ["r"], "relu"), node("Gather", ["r", "i"], ["y"], "g")],
                       [("x", None)], [("y", None)], [init("i", np.array(1, np.int64))])
    ir, _ = run_pass(model)
    assert const(ir, "i").shape == () and ir.get_shape("i") == []


@pytest.mark.parametrize("data,out,index_shape", [([3, 4], [4], ()), ([5], [], (1,))], ids=["vector_out", "scalar_out"])
def test_gather_with_a_scalar_index_keeps_it_unless_its_output_is_scalar(logs, data, out, index_shape):
    model = make_model([node("Gather", ["x", "i"], ["y"], "g", axis=0)], [("x", data)], [("y", out)],
                       [init("i", np.array(1, np.int64))])
    ir = corrected(model, logs, [])
    assert const(ir, "i").shape == index_shape


# A Squeeze to a scalar read by a node that sees its rank, then a Concat of vectors: as an
# Identity it handed on its [1], and the reader gave a dimension more. (the reader, the
# Squeeze's data, further inputs, the Concat's element type and size)
SCALAR_RANK_READERS = {
    "gather_index": (node("Gather", ["d", "s"], ["g"], "g", axis=0), ("i", [1], TensorProto.INT64), [("d", [5, 4])],
                     TensorProto.FLOAT, 8),
    "shape": (node("Shape", ["s"], ["g"], "g"), ("i", [1]), [], TensorProto.INT64, 4),
}


@pytest.mark.parametrize("case", list(SCALAR_RANK_READERS))
def test_a_squeeze_to_a_scalar_whose_rank_is_read_stays(logs, case):
    reader, data, others, elem, size = SCALAR_RANK_READERS[case]
    nodes = [node("Squeeze", ["i", "ax"], ["s"], "sq"), reader, node("Concat", ["g", "z"], ["y"], "cat", axis=0)]
    model = make_model(nodes, [data, *others, ("z", [4], elem)], [("y", [size], elem)],
                       [init("ax", np.array([0], np.int64))])
    ir = corrected(model, logs, [])
    assert by_name(ir, "sq").op_type == "Squeeze"


# ---- graphs with several input shape sets

def test_dynamic_shapes_leave_slices_and_split_sizes_and_set_reshape_per_set(logs):
    model = make_model(
        [node("Slice", ["x", "st", "en", "ax"], ["s"], "slice"), node("Split", ["s"], ["a", "b"], "split", axis=-1),
         node("Concat", ["a", "b"], ["c"], "cat", axis=-1), node("Reshape", ["c", "shape"], ["y"], "r")],
        [("x", [1, 4])], [("y", [4])],
        [init("st", np.array([-4], np.int64)), init("en", np.array([I64_MAX], np.int64)),
         init("ax", np.array([1], np.int64)), init("shape", np.array([-1], np.int64))])
    ir, _ = run_pass(model, dynamic_shapes={"x": [[1, 4], [2, 4]]}, dynamic_diff={})
    assert result_lines(logs) == ["Split (split): correct neg axis param", "Concat (cat): correct neg axis param",
                                  "Reshape (r): correct shape param"]
    assert list(by_name(ir, "slice").input) == ["x", "st", "en", "ax"]
    assert list(by_name(ir, "split").input) == ["s"]
    assert [np.asarray(a).tolist() for a in ir.dynamic_diff["shape"]] == [[4], [8]]
    assert const(ir, "shape").tolist() == [4]


def test_check_mode_compares_with_the_reference_outputs(logs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = make_model([node("Transpose", ["x"], ["y"], "t")], [("x", [2, 3])], [("y", [3, 2])])
    feeds = random_feeds(model)
    ir = IRGraph(model, initializer_dat={}, check=True)
    assert pd.GraphOptimizer(ir, None, feeds, run_ort(model, feeds)).correct_ops({})
    assert os.path.exists("check2_correct_ops.onnx")
    assert "correct_ops check ..." in texts(logs, "DEBUG")


def set_models(ir, model, sets, diff=None):
    """For each shape set: (the corrected graph's model with that set's constants, the given
    model with its own, the feeds of that set)."""
    out = []
    for i, shapes in enumerate(sets):
        got, want = saved(ir), onnx.ModelProto()
        want.CopyFrom(model)
        for m, table in ((got, ir.dynamic_diff or {}), (want, diff or {})):
            for t in m.graph.initializer:
                if t.name in table:
                    t.CopyFrom(numpy_helper.from_array(np.asarray(table[t.name][i]), t.name))
            del m.graph.value_info[:]
            for v in list(m.graph.input) + list(m.graph.output):
                v.type.tensor_type.ClearField("shape")
        rng = np.random.default_rng(i)
        out.append((got, want, {k: rng.standard_normal(s).astype(np.float32) for k, s in shapes.items()}))
    return out


def declared_in_set(ir, sets, k):
    """The corrected graph's model in set `k`: its constants and inputs of that set, its inner
    tensors and outputs of the shapes the set records (inner tensors of none dropped)."""
    m = saved(ir)
    records, diff = ir.dynamic_shapes or {}, {n: np.asarray(v[k]) for n, v in (ir.dynamic_diff or {}).items()}
    for t in m.graph.initializer:
        if t.name in diff:
            t.CopyFrom(numpy_helper.from_array(diff[t.name], t.name))
    kept = [v for v in m.graph.value_info if v.name in records]
    del m.graph.value_info[:]
    m.graph.value_info.extend(kept)

    def shape(name):
        if name in sets[k]:
            return sets[k][name]
        if name in diff:  # a constant also listed as an input
            return list(diff[name].shape)
        return records[name][k] if name in records else None
    for v in list(m.graph.input) + list(m.graph.value_info) + list(m.graph.output):
        s = shape(v.name)
        if s is not None:
            v.type.tensor_type.shape.CopyFrom(helper.make_tensor_type_proto(1, s).tensor_type.shape)
        elif v in m.graph.output:  # of its rank, every size unknown (the checker wants a shape)
            for d in v.type.tensor_type.shape.dim:
                d.Clear()
    return m


def gather_last_steps(indices, axis=1):
    return make_model([node("Gather", ["x", "i"], ["y"], "g", axis=axis)], [("x", [1, 12, 4])], [("y", None)],
                      [init("i", np.array(indices, np.int64))])


def causal_mask(n):
    return np.triu(np.full((n, n), -np.inf, np.float32), 1)


def masked_softmax():
    return make_model([node("Add", ["x", "m"], ["s"], "add"), node("Softmax", ["s"], ["y"], "sm", axis=-1)],
                      [("x", [1, 5, 5])], [("y", None)], [init("m", causal_mask(5))])


def same_conv(mode, hw=16, op="Conv", **kw):
    ins = ["x", "w"] if op == "Conv" else ["x"]
    attrs = dict(auto_pad=mode, kernel_shape=[3, 3], strides=[2, 2], **kw)
    return make_model([node(op, ins, ["y"], "c", **attrs)], [("x", [1, 2, hw, hw])], [("y", None)],
                      [init("w", np.random.default_rng(3).standard_normal([3, 2, 3, 3]).astype(np.float32))]
                      if op == "Conv" else [])


def sized_conv_transpose(hw):
    w = np.random.default_rng(4).standard_normal([2, 3, 3, 3]).astype(np.float32)
    return make_model([node("ConvTranspose", ["x", "w"], ["y"], "ct", strides=[2, 2], output_shape=[8, 8])],
                      [("x", [1, 2, hw, hw])], [("y", None)], [init("w", w)])


def int32_slice():
    return make_model([node("Slice", ["x", "st", "en", "ax"], ["y"], "s")], [("x", [1, 6])], [("y", None)],
                      [init("st", np.array([1], np.int32)), init("en", np.array([5], np.int32)),
                       init("ax", np.array([1], np.int32))])


def gemm_column_bias():
    return make_model([node("Gemm", ["a", "b", "bias"], ["y"], "gemm", transB=1, beta=0.5)],
                      [("a", [1, 4]), ("b", [6, 4])], [("y", None)], [init("bias", np.array([[1.5]], np.float32))])


def prelu_slope(slope):
    return make_model([node("PRelu", ["x", "alpha"], ["y"], "prelu")], [("x", [1, 3, 2, 2])], [("y", None)],
                      [init("alpha", slope)])


SLOPES = [np.array(v, np.float32).reshape(1, 3, 1, 1) for v in ([0.1, 0.2, 0.3], [-2.0, 5.0, 7.0])]


def batchnorm(scale, var):
    f = lambda *v: np.array(v, np.float32)  # noqa: E731
    return make_model([node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], "bn")], [("x", [1, 3, 2, 2])],
                      [("y", None)], [init("s", scale), init("b", f(0.1, 0.2, 0.3)), init("m", f(0.5, 1, 2)), init("v", var)])


BN_SCALES = [np.array(v, np.float32) for v in ([1, 2, 3], [-4, 5, 0.5])]
BN_VARS = [np.array(v, np.float32) for v in ([2, 3, 4], [1.5, 3, 0.25])]


def spatial_sets(*sizes):
    return [{"x": [1, 2, s, s]} for s in sizes]


def squeeze_all(x_shape):
    return make_model([node("Squeeze", ["x"], ["s"], "sq"), node("Relu", ["s"], ["y"], "relu")], [("x", x_shape)],
                      [("y", None)])


def scalar_transposes():
    # Two Transposes of a scalar constant: before opset 13 inference gives the tensors after
    # them no shape, which only the shape sets record.
    ts = [node("Transpose", ["k"], ["t"], "t1"), node("Transpose", ["t"], ["u"], "t2"), node("Add", ["u", "x"], ["y"], "add")]
    for t in ts[:2]:
        t.attribute.append(helper.make_attribute("perm", [], attr_type=onnx.AttributeProto.INTS))
    return make_model(ts, [("x", [2])], [("y", [2])], [init("k", np.array(1.5, np.float32))], opset=12)


def unsqueezed_scalar_constant():
    # The constant has no per-set records: its value gives its shape in each set.
    return make_model([node("Unsqueeze", ["k", "ax"], ["u"], "unsq"), node("Add", ["u", "x"], ["y"], "add")],
                      [("x", [1])], [("y", [1])], [init("k", np.array(1.5, np.float32)), init("ax", np.array([-1]))])


def scalar_sum():
    # A computed scalar and a constant one, each promoted to [1].
    return make_model([node("ReduceMax", ["x"], ["s"], "red", keepdims=0), node("Add", ["c", "s"], ["y"], "add")],
                      [("x", [1, 4])], [("y", [])], [init("c", np.array(2.0, np.float32))])


# A correction that computes from a shape computes once per shape set: every set's model
# gives onnxruntime's outputs of that set.
SET_CASES = {
    "gather_last_step": (gather_last_steps([-1, -3]), [{"x": [1, 12, 4]}, {"x": [1, 7, 4]}], None),
    "gather_shorter_sets": (gather_last_steps([-1, -3]), [{"x": [1, 7, 4]}, {"x": [1, 5, 4]}], None),
    "gather_scalar_index_axis_minus2": (gather_last_steps(-1, axis=-2), [{"x": [1, 12, 4]}, {"x": [1, 3, 4]}], None),
    "gather_sets_agree": (gather_last_steps([-2]), [{"x": [1, 12, 4]}, {"x": [2, 12, 4]}], None),
    "causal_mask_per_set": (masked_softmax(), [{"x": [1, 5, 5]}, {"x": [1, 3, 3]}],
                            {"m": [causal_mask(5), causal_mask(3)]}),
    # the slope loses its leading 1 in each set, with that set's values
    "prelu_slope_per_set": (prelu_slope(SLOPES[0]), [{"x": [1, 3, 2, 2]}, {"x": [2, 3, 2, 2]}], {"alpha": SLOPES}),
    # the statistics fold into each set's own scale and variance
    "batchnorm_scale_per_set": (batchnorm(BN_SCALES[0], BN_VARS[0]), [{"x": [1, 3, 2, 2]}, {"x": [2, 3, 2, 2]}],
                                {"s": BN_SCALES}),
    "batchnorm_variance_per_set": (batchnorm(BN_SCALES[0], BN_VARS[0]), [{"x": [1, 3, 2, 2]}, {"x": [2, 3, 2, 2]}],
                                   {"v": BN_VARS}),
    "int32_bounds_per_set": (int32_slice(), [{"x": [1, 6]}, {"x": [1, 4]}],
                             {"en": [np.array([5], np.int32), np.array([3], np.int32)]}),
    "same_upper_stride_2": (same_conv("SAME_UPPER"), spatial_sets(16, 15), None),
    "same_lower_stride_2": (same_conv("SAME_LOWER"), spatial_sets(16, 15, 9), None),
    "same_sets_agree": (same_conv("SAME_UPPER"), spatial_sets(16, 14), None),
    "gemm_bias_columns_per_set": (gemm_column_bias(), [{"a": [1, 4], "b": [6, 4]}, {"a": [1, 4], "b": [3, 4]}], None),
    "scalar_records_follow_promotion": (scalar_sum(), [{"x": [1, 4]}, {"x": [1, 5]}], None),
    "scalar_records_between_transposes": (scalar_transposes(), [{"x": [2]}, {"x": [3]}], None),
    "unsqueeze_of_a_scalar_constant": (unsqueezed_scalar_constant(), [{"x": [1]}, {"x": [2]}], None),
    "squeeze_of_no_one_in_one_set_only": (squeeze_all([6, 2, 2, 5]), [{"x": [6, 2, 2, 5]}, {"x": [7, 2, 1, 5]}], None),
    # a fixed output_shape over sets that differ only in the batch: one padding for both
    "conv_transpose_output_shape_sets_agree": (sized_conv_transpose(5), [{"x": [1, 2, 5, 5]}, {"x": [3, 2, 5, 5]}],
                                               None),
    "average_pool_counting_pads": (same_conv("SAME_UPPER", op="AveragePool", count_include_pad=1), spatial_sets(16, 15),
                                   None),
}
PADDED_PER_SET = ("same_upper_stride_2", "same_lower_stride_2", "average_pool_counting_pads")


@pytest.mark.parametrize("key", list(SET_CASES))
def test_shape_dependent_corrections_hold_in_every_set(key, logs):
    model, sets, diff = SET_CASES[key]
    kw = dict(dynamic_shapes={n: [s[n] for s in sets] for n in sets[0]},
              dynamic_diff={k: list(v) for k, v in (diff or {}).items()})
    ir, _ = run_pass(model, **kw)
    for got, want, feeds in set_models(ir, model, sets, diff):
        np.testing.assert_allclose(run_ort(got, feeds)[0], run_ort(want, feeds)[0], rtol=1e-6, atol=1e-6)
    values = [const(ir, t.name) for t in ir.model.graph.initializer] + \
        [np.asarray(a) for v in (ir.dynamic_diff or {}).values() for a in v]
    assert all(np.isfinite(v).all() for v in values if v.dtype.kind == "f")
    ops = [n.op_type for n in ir.model.graph.node]
    assert ("Pad" in ops) == (key in PADDED_PER_SET)
    # Each set's model is declared from the per-set records: they keep the graph's ranks,
    # but where the model itself gives a set another rank.
    g = ir.model.graph
    declared = {v.name: len(v.type.tensor_type.shape.dim) for v in list(g.value_info) + list(g.output)
                if v.type.tensor_type.HasField("shape")}
    ranks = {name: [len(s) for s in shapes] for name, shapes in (ir.dynamic_shapes or {}).items() if name in declared}
    before = IRGraph(model, initializer_dat={}, **kw)
    before.update_dynamic_shapes()
    own = {name: [len(s) for s in shapes] for name, shapes in before.dynamic_shapes.items() if len(set(map(len, shapes))) > 1}
    assert ranks == {name: own.get(name, [declared[name]] * len(sets)) for name in ranks}
    # Each set's model, declared from its records, is valid; a computed scalar declared [1]
    # is the promotion's documented form.
    for k in range(len(sets)):
        try:
            onnx.checker.check_model(declared_in_set(ir, sets, k), full_check=True)
        except onnx.shape_inference.InferenceError as e:
            assert "Inferred shape and existing shape differ in rank: (0) vs (1)" in str(e)
    assert not texts(logs, "ERROR")


def weight_input_conv(op):
    return make_model([node(op, ["x", "w"], ["y"], "c")], [("x", [1, 2, 8, 8]), ("w", [2, 2, 1, 1])], [("y", None)])


# One attribute cannot hold two sets' values: (model, shape sets, the message).
REFUSED_SETS = {
    "max_pool_same_pads": (same_conv("SAME_UPPER", op="MaxPool"), {"x": [[1, 2, 16, 16], [1, 2, 15, 15]]},
                           r"The MaxPool\('c'\) pads by auto_pad=SAME_UPPER, which gives dynamic_input\[0\] the pads "
                           r"\[0, 0, 1, 1\] and dynamic_input\[1\] the pads \[1, 1, 1, 1\]"),
    "average_pool_same_pads": (same_conv("SAME_UPPER", op="AveragePool"), {"x": [[1, 2, 16, 16], [1, 2, 15, 15]]},
                               r"The AveragePool\('c'\) pads by auto_pad=SAME_UPPER, which gives dynamic_input\[0\] the "
                               r"pads \[0, 0, 1, 1\] and dynamic_input\[1\] the pads \[1, 1, 1, 1\]"),
    # a fixed output_shape over inputs of other sizes: set 0's pads gave set 1 a 6 x 6 output
    "conv_transpose_output_shape_pads": (
        sized_conv_transpose(5), {"x": [[1, 2, 5, 5], [1, 2, 4, 4]]},
        r"The ConvTranspose\('ct'\) has output_shape=\[8, 8\], which gives dynamic_input\[0\] the pads \[2, 2, 1, 1\] "
        r"and output_padding \[0, 0\] and dynamic_input\[1\] the pads \[1, 1, 0, 0\] and output_padding \[0, 0\]"),
    "conv_kernel_from_a_weight_input": (
        weight_input_conv("Conv"), {"x": [[1, 2, 8, 8]] * 2, "w": [[2, 2, 1, 1], [2, 2, 3, 1]]},
        r"The Conv\('c'\) takes its kernel_shape from its weight 'w', whose kernel is \[1, 1\] in dynamic_input\[0\] "
        r"and \[3, 1\] in dynamic_input\[1\]: the operator correction cannot write one kernel_shape for both"),
    "conv_transpose_kernel_from_a_weight_input": (
        weight_input_conv("ConvTranspose"), {"x": [[1, 2, 8, 8]] * 2, "w": [[2, 2, 1, 1], [2, 2, 2, 2]]},
        r"The ConvTranspose\('c'\) takes its kernel_shape from its weight 'w', whose kernel is \[1, 1\] in "
        r"dynamic_input\[0\] and \[2, 2\] in dynamic_input\[1\]"),
}


@pytest.mark.parametrize("key", list(REFUSED_SETS))
def test_an_attribute_that_differs_between_sets_is_refused_by_name(key, logs):
    model, shapes, message = REFUSED_SETS[key]
    with pytest.raises(ValueError, match=message):
        run_pass(model, dynamic_shapes=shapes, dynamic_diff={})
