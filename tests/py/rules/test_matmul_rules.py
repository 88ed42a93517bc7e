"""Rules of the matrix-multiplication module: a constant Add, a constant Mul and a Transpose
folded into a Gemm or MatMul; Gemm replaced by a convolution and MatMul converted to Gemm,
which no table registers and which the tests enter into the fusion pass's set themselves."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_every_set, check_rule, fuse, with_bad_attr
from vexo.api import fuse_rules
from vexo.api.rules import matmul as mm

RNG = np.random.default_rng(11)


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def const_of(model, name):
    return next(numpy_helper.to_array(t) for t in model.graph.initializer if t.name == name)


def attrs_of(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def test_matmul_tables_in_order():
    assert list(mm.fuse_matmul) == ["fuse_mul_into_gemm", "fuse_mul_into_matmul", "fuse_transpose_into_gemm",
                                    "fuse_add_into_gemm", "fuse_transpose_transpose_matmul_transpose",
                                    "fuse_matmul_softmax_matmul_to_sdpa",
                                    "fuse_exdotproduct_add_mul_exsoftmax13_exdotproduct_to_sdpa",
                                    "fuse_transpose_matmul_transpose", "fuse_exdotproduct_transpose",
                                    "fuse_mul_into_sdpa", "fuse_exdotproduct_mul", "fuse_exdotproduct_add",
                                    "fuse_exdotproduct_const_scale_mul", "fuse_mul_exdotproduct",
                                    "cross_matmul_fuse_const_mul_into_conv",
                                    "replace_gemm_reshape_gather_to_gemm_reshape", "merge_conv_channel_inner_perm",
                                    "merge_exdotproduct_inner_perm"]
    assert list(mm.cvt_matmul) == ["convert_gemm_by_exdotproduct", "convert_matmul_to_exdotproduct",
                                   "convert_matmul_to_matmul_reshape", "convert_reducemean_to_einsum",
                                   "convert_cumsum_to_einsum", "convert_exdotproduct_to_mul", "convert_1in_einsum",
                                   "convert_2in_einsum_to_exdotproduct", "convert_Nin_einsum",
                                   "gatherelements_to_conv", "exdotproduct_bcast_batch2width"]
    assert [k for k, e in mm.cvt_matmul.items() if e.get("limit")] == ["convert_matmul_to_matmul_reshape"]
    assert list(mm.hw_matmul) == ["convert_reducesum_to_einsum", "convert_exdotproduct_to_conv",
                                  "p_tiling_exdotproduct_channel"]
    entries = mm.fuse_matmul
    assert all(entries[k] is fuse_rules.fuse_rules[k] for k in entries)
    assert [k for k, e in entries.items() if e.get("q_equal") is False] == [
        "fuse_mul_into_gemm", "fuse_mul_into_matmul", "fuse_add_into_gemm", "fuse_matmul_softmax_matmul_to_sdpa",
        "fuse_exdotproduct_add_mul_exsoftmax13_exdotproduct_to_sdpa", "fuse_exdotproduct_mul",
        "fuse_exdotproduct_add", "fuse_mul_exdotproduct", "replace_gemm_reshape_gather_to_gemm_reshape"]
    assert entries["fuse_mul_into_matmul"]["ops"] == ["MatMul", "Mul"]
    assert entries["fuse_mul_into_gemm"]["proc"] is not None
    # the rules no table registers are no keys of any set
    keys = set(fuse_rules.fuse_rules) | set(fuse_rules.convert_rules) | set(fuse_rules.hardware_rules)
    assert not keys & {"replace_gemm_by_conv", "convert_matmul_to_gemm", "_p_replace_gemm_by_conv"}


@pytest.mark.parametrize("op,before,after,key", [
    ("Gemm", [], [], "convert_gemm_by_exdotproduct"),
    ("GatherElements", [], [], "gatherelements_to_conv"),
    ("MatMul", ["Transpose"], ["Transpose"], "fuse_transpose_transpose_matmul_transpose"),
])
def test_a_node_short_of_inputs_is_named(op, before, after, key, logs):
    # A malformed model reaches the rules: the error names the node, not a read past its inputs.
    chain = [(o, {"perm": [0, 1, 3, 2]}) for o in before] + [(op, {"name": "bad"})] + \
        [(o, {"perm": [0, 1, 3, 2]}) for o in after] + [("Relu", {})]
    nodes = [helper.make_node(o, [f"t{k}"], [f"t{k + 1}"], **kw) for k, (o, kw) in enumerate(chain)]
    model = make_model(nodes, [("t0", [1, 2, 4, 4])], [(f"t{len(chain)}", None)])
    with pytest.raises(IndexError, match=f"The {op} node 'bad' has 1 inputs"):
        fuse(model, [key])


# ---- constant Add behind a Gemm

def gemm_add_model(k_shape=(1, 16), bias=None, const_first=False, beta=None, computed_k=False, rows=4):
    inits = [init("w", rand(8, 16))]
    ins = ["a", "w"]
    if bias is not None:
        inits.append(init("c", rand(*bias)))
        ins.append("c")
    attrs = {"beta": beta} if beta is not None else {}
    add_in = ["k", "g"] if const_first else ["g", "k"]
    inputs = [("a", [rows, 8])]
    if computed_k:
        inputs.append(("k", list(k_shape)))
    else:
        inits.append(init("k", rand(*k_shape)))
    nodes = [helper.make_node("Gemm", ins, ["g"], name="gemm", **attrs),
             helper.make_node("Add", add_in, ["y"], name="add")]
    return make_model(nodes, inputs, [("y", None)], inits)


@pytest.mark.parametrize("kw,bias_in", [
    (dict(), "k"),
    (dict(const_first=True), "k"),
    (dict(bias=(16,), k_shape=(1, 16)), "c"),
    (dict(bias=(1, 16), k_shape=(4, 16)), "c"),
    (dict(bias=(1, 16), beta=0.5), None),
    (dict(beta=0.5), None),
    (dict(k_shape=(2, 4, 16)), None),
    (dict(computed_k=True), None),
    # rows the graph does not know: 4 rows of K would widen a Gemm of one row
    (dict(k_shape=(4, 16), rows="M"), None),
    (dict(k_shape=(1, 16), rows="M"), "k"),
])
def test_constant_add_folds_into_the_gemm_bias(kw, bias_in):
    model = gemm_add_model(**kw)
    feeds = {"a": rand(1 if kw.get("rows") == "M" else 4, 8)}
    if kw.get("computed_k"):
        feeds["k"] = rand(1, 16)
    fused = check_rule(model, ["fuse_add_into_gemm"], ["Gemm"] if bias_in else None, feeds=feeds)
    if bias_in:
        g = fused.graph.node[0]
        assert (list(g.input), g.output[0]) == (["a", "w", bias_in], "y")


def test_add_fold_leaves_a_shared_bias_to_its_other_reader():
    model = gemm_add_model(bias=(1, 16))
    model.graph.node.append(helper.make_node("Gemm", ["a", "w", "c"], ["y2"], name="gemm2"))
    model.graph.output.append(helper.make_tensor_value_info("y2", 1, None))
    fused = check_rule(model, ["fuse_add_into_gemm"], ["Gemm", "Gemm"])
    readers = {n.name: n.input[2] for n in fused.graph.node}
    assert readers["gemm2"] == "c" and readers["gemm"] != "c"


@pytest.mark.parametrize("k_shape,after", [((3, 16), ["Gemm", "Add"]), ((1, 16), ["Gemm"])])
def test_add_fold_keeps_the_gemm_output_in_every_shape_set(k_shape, after):
    # K of 3 rows meets 3 rows in the first set and widens the one row of the second
    model = gemm_add_model(k_shape=k_shape)
    model.graph.input[0].type.tensor_type.shape.dim[0].dim_param = "M"
    check_every_set(model, ["fuse_add_into_gemm"], [[3, 8], [1, 8]], after)


@pytest.mark.parametrize("dtype,big", [(np.float32, 3e38), (np.float16, 40000.0)])
def test_add_fold_declines_a_bias_sum_that_overflows(dtype, big):
    # C + K is no longer finite, (A·B + C) + K is: A·B cancels C first.
    t = helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
    nodes = [helper.make_node("Gemm", ["a", "w", "c"], ["g"], name="gemm"),
             helper.make_node("Add", ["g", "k"], ["y"], name="add")]
    model = make_model(nodes, [("a", [1, 2], t)], [("y", None, t)],
                       [init("w", np.eye(2, dtype=dtype)), init("c", np.full(2, big, dtype)),
                        init("k", np.full(2, big, dtype))])
    check_rule(model, ["fuse_add_into_gemm"], None, feeds={"a": np.full((1, 2), -big, dtype)})


# ---- constant Mul in front of a Gemm, behind a MatMul

def mul_gemm_model(k, weight_first=False, into_bias=False):
    w = rand(8, 16)
    g_in = ["w", "m"] if weight_first else ["m", "w"]
    x_shape = [16, 4] if weight_first else [4, 8]
    inputs = [("x", x_shape)]
    if into_bias:
        # the Mul scales the Gemm's C, not its data
        g_in, x_shape = ["a", "w", "m"], [4, 16]
        inputs = [("x", x_shape), ("a", [4, 8])]
    nodes = [helper.make_node("Mul", ["x", "k"], ["m"], name="mul"), helper.make_node("Gemm", g_in, ["y"], name="gemm")]
    return make_model(nodes, inputs, [("y", None)], [init("w", w if not weight_first else rand(4, 16)),
                                                     init("k", k)])


def matmul_mul_model(k, weight_first=False, k_first=False, vector=False):
    mm_in = ["w", "x"] if weight_first else ["x", "w"]
    mul_in = ["k", "t"] if k_first else ["t", "k"]
    nodes = [helper.make_node("MatMul", mm_in, ["t"], name="mm"), helper.make_node("Mul", mul_in, ["y"], name="mul")]
    x_shape = [10, 6] if weight_first else [2, 6, 64]
    w = rand(6, 10) if weight_first else rand(64, 10)
    if vector:
        # a 1-D second input leaves no column axis: the product's last axis is x's rows
        x_shape, w = [2, 4, 4], rand(4)
    return make_model(nodes, [("x", x_shape)], [("y", None)], [init("w", w), init("k", k)])


@pytest.mark.parametrize("model,after", [
    (mul_gemm_model(np.array(0.5, np.float32)), ["Gemm"]),
    (mul_gemm_model(np.array([0.5], np.float32), weight_first=True), ["Gemm"]),
    (mul_gemm_model(rand(8)), None),
    (matmul_mul_model(rand(10)), ["MatMul"]),
    (matmul_mul_model(rand(1, 10), k_first=True), ["MatMul"]),
    (matmul_mul_model(rand(1, 1, 10)), None),  # would widen the weight
    (matmul_mul_model(np.array(2.0, np.float32), weight_first=True), ["MatMul"]),
    (matmul_mul_model(rand(6), weight_first=True), None),
    (matmul_mul_model(rand(6, 10)), None),
    (matmul_mul_model(rand(4), vector=True), None),
    (matmul_mul_model(np.array(2.0, np.float32), vector=True), ["MatMul"]),
    (mul_gemm_model(np.array(0.5, np.float32), into_bias=True), None),
])
def test_constant_mul_folds_into_the_weight(model, after):
    check_rule(model, ["fuse_mul_into_gemm", "fuse_mul_into_matmul"], after)


def test_mul_in_front_of_a_gemm_scales_the_weight_and_reroutes_the_input():
    model = mul_gemm_model(np.array(0.5, np.float32))
    fused = check_rule(model, ["fuse_mul_into_gemm"], ["Gemm"])
    assert list(fused.graph.node[0].input) == ["x", "w"]
    np.testing.assert_array_equal(const_of(fused, "w"), const_of(model, "w") * np.float32(0.5))


# ---- Transpose, Reshape, Gemm

def tp_gemm_model(perm=(0, 2, 3, 1), flat=(2, 24), w_rows=24, bias=False, **gemm_attrs):
    nodes = [helper.make_node("Transpose", ["x"], ["t"], name="tp", perm=list(perm)),
             helper.make_node("Reshape", ["t", "s"], ["r"], name="rs"),
             helper.make_node("Gemm", ["r", "w"] + (["c"] if bias else []), ["y"], name="gemm", **gemm_attrs)]
    w = rand(10, w_rows) if gemm_attrs.get("transB") else rand(w_rows, 10)
    inits = [init("s", np.array(flat, np.int64)), init("w", w)] + ([init("c", rand(10))] if bias else [])
    return make_model(nodes, [("x", [2, 2, 3, 4])], [("y", None)], inits)


@pytest.mark.parametrize("kw,folded", [
    (dict(), True),
    (dict(bias=True, beta=0.0), True),
    (dict(beta=2.0), True),
    (dict(perm=(1, 0, 2, 3), flat=(3, 16), w_rows=16), False),
    (dict(transB=1), False),
    (dict(alpha=0.5), False),
    (dict(bias=True, beta=0.5), False),
    (dict(flat=(6, 8), w_rows=8), False),
])
def test_transpose_before_a_flatten_folds_into_the_weight_rows(kw, folded):
    model = tp_gemm_model(**kw)
    fused = check_rule(model, ["fuse_transpose_into_gemm"], ["Reshape", "Gemm"] if folded else None)
    if folded:
        assert fused.graph.node[0].input[0] == "x"


def test_transpose_fold_moves_each_row_to_its_untransposed_position():
    model = tp_gemm_model()
    fused = check_rule(model, ["fuse_transpose_into_gemm"], ["Reshape", "Gemm"])
    old, new = const_of(model, "w"), const_of(fused, "w")
    for c, h, w in [(0, 0, 1), (0, 1, 0), (1, 0, 0), (1, 2, 3)]:
        np.testing.assert_array_equal(new[c * 12 + h * 4 + w], old[h * 8 + w * 2 + c])


def test_a_rule_takes_its_arguments_by_keyword():
    from vexo.api.model_net import IRGraph
    ir = IRGraph(tp_gemm_model())
    tp, rs, gemm = ir.model.graph.node
    rm, add = mm.fuse_matmul["fuse_transpose_into_gemm"]["proc"](ir=ir, nodes=[tp, rs, gemm], quant_tab={})
    assert [n.name for n in rm] == ["tp"] and add == []


# ---- rules no table registers, entered into the set for the test

@pytest.fixture
def direct(monkeypatch):
    def enter(key, ops, proc):
        monkeypatch.setitem(fuse_rules.fuse_rules, key, {"ops": ops, "proc": proc})
        return [key]
    return enter


def flat_gemm_model(x_shape, flat, w_shape, op="Reshape", bias=None, **gemm_attrs):
    if op == "Flatten":
        first = helper.make_node("Flatten", ["x"], ["f"], name="flat", axis=1)
        inits = []
    else:
        first = helper.make_node("Reshape", ["x", "s"], ["f"], name="flat")
        inits = [init("s", np.array(flat, np.int64))]
    ins = ["f", "w"] + (["c"] if bias is not None else [])
    inits += [init("w", rand(*w_shape))] + ([init("c", rand(*bias))] if bias is not None else [])
    nodes = [first, helper.make_node("Gemm", ins, ["y"], name="fc", **gemm_attrs)]
    return make_model(nodes, [("x", list(x_shape))], [("y", None)], inits)


@pytest.mark.parametrize("kw,w_shape", [
    (dict(x_shape=(2, 3, 2, 2), flat=(2, 12), w_shape=(5, 12), transB=1), (5, 3, 2, 2)),
    (dict(x_shape=(2, 3, 2, 2), flat=(2, 12), w_shape=(12, 5), bias=(5,)), (5, 3, 2, 2)),
    (dict(x_shape=(1, 4, 31, 31), flat=(1, 3844), w_shape=(3844, 3), op="Flatten"), (3, 4, 31, 31)),
    (dict(x_shape=(1, 2, 4, 3), flat=(8, 3), w_shape=(2, 3), transB=1, bias=(2,)), (16, 2, 4, 3)),
    (dict(x_shape=(1, 2, 4, 3), flat=(8, 3), w_shape=(3, 2), bias=(8, 2)), (16, 2, 4, 3)),
    (dict(x_shape=(2, 3, 2, 2), flat=(2, 12), w_shape=(12, 5), bias=(5,), beta=0.0), (5, 3, 2, 2)),
    (dict(x_shape=(2, 3, 2, 2), flat=(2, 12), w_shape=(12, 5), bias=(1,)), None),
    (dict(x_shape=(2, 8, 1, 4), flat=(2, 32), w_shape=(32, 5)), None),
    (dict(x_shape=(1, 1, 32, 4), flat=(1, 128), w_shape=(128, 5)), None),
    (dict(x_shape=(2, 3, 2, 2), flat=(2, 12), w_shape=(12, 5), alpha=0.5), None),
    (dict(x_shape=(2, 3, 2, 2), flat=(2, 12), w_shape=(12, 5), bias=(5,), beta=0.5), None),
    (dict(x_shape=(2, 3, 2, 2), flat=(3, 8), w_shape=(8, 5)), None),
])
def test_gemm_on_a_flattened_plane_becomes_a_convolution(direct, kw, w_shape):
    model = flat_gemm_model(**kw)
    keys = direct("replace_gemm_by_conv_test", [kw.get("op", "Reshape"), "Gemm"], mm._p_replace_gemm_by_conv)
    fused = check_rule(model, keys, ["Conv", "Reshape"] if w_shape else None)
    if w_shape:
        c, r = fused.graph.node
        assert (c.name, c.output[0], r.name, r.output[0]) == ("fc_2conv", "fc_2conv_output", "fc_2conv_reshape", "y")
        assert const_of(fused, c.input[1]).shape == w_shape
        assert attrs_of(c) == dict(kernel_shape=list(w_shape[2:]), dilations=[1, 1], strides=[1, 1], pads=[0, 0, 0, 0])
        with_bias = "bias" in kw and kw.get("beta", 1.0) != 0.0
        assert len(c.input) == (3 if with_bias else 2)
        if with_bias:
            assert const_of(fused, c.input[2]).shape == (w_shape[0],)


def qrec(name, values):
    return dict(name=name, dtype="int8", qtype="asym", qmethod="layer", min=[float(values.min())],
                max=[float(values.max())], scale=[], zero_point=[])


@pytest.mark.parametrize("kw,kept", [
    # row-wise: the kernel gains zeros and R times the channels, the bias is repeated per row
    (dict(x_shape=(1, 2, 4, 3), flat=(8, 3), w_shape=(2, 3), transB=1, bias=(2,)), False),
    # batch-wise: B's own values, as many channels as it had
    (dict(x_shape=(2, 3, 2, 2), flat=(2, 12), w_shape=(12, 5), bias=(5,)), True),
])
def test_convolution_constants_keep_records_that_hold_their_values(direct, kw, kept):
    model = flat_gemm_model(**kw)
    for t in model.graph.initializer:
        if t.name in ("w", "c"):  # positive: a range that holds no zero
            t.CopyFrom(init(t.name, np.abs(numpy_helper.to_array(t)) + 0.5))
    tab = {t.name: qrec(t.name, numpy_helper.to_array(t)) for t in model.graph.initializer if t.name in ("w", "c")}
    before = {k: dict(v) for k, v in tab.items()}
    keys = direct("replace_gemm_by_conv_test", ["Reshape", "Gemm"], mm._p_replace_gemm_by_conv)
    fused = check_rule(model, keys, ["Conv", "Reshape"], quant_tab=tab)
    conv = fused.graph.node[0]
    for name in conv.input[1:]:
        values, rec = const_of(fused, name), tab[name]
        if kept:
            assert rec == before[name]
        elif rec["min"]:
            assert rec["min"][0] <= values.min() and rec["max"][0] >= values.max(), name


# 2: in range, but the matrix recorded for the Flatten's output is not the one it makes.
@pytest.mark.parametrize("axis", [5, -5, 2**31 - 1, -2**31, 2**40, 2])
def test_gemm_behind_a_flatten_with_an_axis_outside_the_rank_declines(direct, axis):
    model = with_bad_attr(flat_gemm_model((1, 4, 31, 31), (1, 3844), (3844, 3), op="Flatten"), "flat", "axis", axis)
    keys = direct("replace_gemm_by_conv_test", ["Flatten", "Gemm"], mm._p_replace_gemm_by_conv)
    ir, _ = fuse(model, keys)
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]


@pytest.mark.parametrize("elem", [TensorProto.DOUBLE, TensorProto.INT32])
def test_gemm_of_a_type_conv_does_not_take_declines(direct, elem):
    # Conv takes no integers, and onnxruntime has no float64 Conv: the model would not run
    model = flat_gemm_model((2, 3, 2, 2), (2, 12), (12, 5))
    dtype = helper.tensor_dtype_to_np_dtype(elem)
    model.graph.initializer[1].CopyFrom(init("w", np.ones((12, 5), dtype)))
    model.graph.input[0].CopyFrom(helper.make_tensor_value_info("x", elem, [2, 3, 2, 2]))
    model.graph.output[0].CopyFrom(helper.make_tensor_value_info("y", elem, None))
    keys = direct("replace_gemm_by_conv_test", ["Reshape", "Gemm"], mm._p_replace_gemm_by_conv)
    keys += direct("gemm_to_conv_test", ["Gemm"], mm._p_convert_gemm_by_conv)
    ir, _ = fuse(model, keys)
    assert [n.op_type for n in ir.model.graph.node] == ["Reshape", "Gemm"]


def test_gemm_with_a_constant_first_input_declines():
    # A valid model this form has no kernel for: left as it is, not reported as an error.
    model = make_model([helper.make_node("Reshape", ["x", "s"], ["f"], name="flat"),
                        helper.make_node("Gemm", ["a", "f"], ["y"], name="fc")],
                       [("x", [1, 3, 2, 2])], [("y", None)],
                       [init("s", np.array([12, 1], np.int64)), init("a", rand(5, 12))])
    ir, _ = fuse(model, [])
    assert mm._p_replace_gemm_by_conv(ir, list(ir.model.graph.node), {}) == ([], [])


def matmul_model(a_shape, b_shape, add=None, a_const=False, add_const=True):
    inits = [init("b", rand(*b_shape))]
    inputs = []
    if a_const:
        inits.append(init("a", rand(*a_shape)))
        b_in = [("b2", list(b_shape))]
        inits = [init("a", rand(*a_shape))]
        inputs += b_in
        mm_in = ["a", "b2"]
    else:
        inputs.append(("a", list(a_shape)))
        mm_in = ["a", "b"]
    nodes = [helper.make_node("MatMul", mm_in, ["t" if add else "y"], name="mm")]
    if add:
        nodes.append(helper.make_node("Add", ["t", "c"], ["y"], name="add"))
        if add_const:
            inits.append(init("c", rand(*add)))
        else:
            inputs.append(("c", list(add)))
    return make_model(nodes, inputs, [("y", None)], inits)


@pytest.mark.parametrize("kw,after", [
    (dict(a_shape=(4, 8), b_shape=(8, 16)), ["Gemm"]),
    (dict(a_shape=(4, 8), b_shape=(8, 16), a_const=True), ["Gemm"]),
    (dict(a_shape=(4, 8), b_shape=(8, 16), add=(1, 16)), ["Gemm"]),
    (dict(a_shape=(4, 8), b_shape=(8, 16), add=(4, 1)), ["Gemm"]),
    (dict(a_shape=(4, 8), b_shape=(8, 16), add=(1, 1)), ["Gemm"]),
    (dict(a_shape=(4, 8), b_shape=(8, 16), add=(16,)), None),
    (dict(a_shape=(4, 8), b_shape=(8, 16), add=(1, 16), add_const=False), None),
    (dict(a_shape=(2, 3, 4, 8), b_shape=(8, 16)), ["Reshape", "Gemm", "Reshape"]),
    (dict(a_shape=(2, 3, 4, 8), b_shape=(8, 16), add=(1, 1, 16)), ["Reshape", "Gemm", "Reshape"]),
    (dict(a_shape=(2, 3, 4, 8), b_shape=(8, 16), add=(16,)), ["Reshape", "Gemm", "Reshape"]),
    (dict(a_shape=(4, 8), b_shape=(1, 8, 16)), ["Reshape", "Gemm", "Reshape"]),
    (dict(a_shape=(2, 4, 8), b_shape=(2, 8, 16)), None),
    (dict(a_shape=(2, 4, 8), b_shape=(8, 16), add=(2, 1, 16)), None),
    (dict(a_shape=(2, 4, 8), b_shape=(8, 16), add=(4, 16)), None),
    (dict(a_shape=(8,), b_shape=(8, 16)), None),
])
def test_matmul_with_a_constant_weight_becomes_a_gemm(direct, kw, after):
    model = matmul_model(**kw)
    ops = ["MatMul", "Add"] if kw.get("add") else ["MatMul"]
    keys = direct("convert_matmul_to_gemm_test", ops, mm._p_convert_matmul_to_gemm)
    fused = check_rule(model, keys, after)
    if after and len(after) == 3:
        r1, g, r2 = fused.graph.node
        assert (r1.name, g.name, g.output[0], r2.name, r2.output[0]) == (
            "mm_2gemm_reshape1", "mm_2gemm", ("t" if kw.get("add") else "y") + "_gemm", "mm_2gemm_reshape2", "y")
        np.testing.assert_array_equal(const_of(fused, r1.input[1]), [int(np.prod(kw["a_shape"][:-1])), 8])
        assert const_of(fused, g.input[1]).shape == (8, 16)
