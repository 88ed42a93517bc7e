"""Gemm as a convolution (with the compiler's Transposes, or the input channels above 8192
folded into a kernel window) and a Reshape-MatMul-Reshape as a convolution with a computed
weight. No table registers them: the tests enter them into the pass's set themselves."""
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model
from rule_case import check_rule, fuse
from vexo import _probe
from vexo.api import fuse_rules
from vexo.api.rules import matmul as mm

RNG = np.random.default_rng(3)


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


@pytest.fixture
def direct(monkeypatch):
    def enter(key, ops, proc):
        monkeypatch.setitem(fuse_rules.fuse_rules, key, {"ops": ops, "proc": proc})
        return [key]
    return enter


@pytest.fixture
def compiler():
    yield _probe.set_conv_transpose_answer
    _probe.set_conv_transpose_answer(None)


def gemm_model(m=4, k=64, n=32, c=None, c_const=True, a_const=False, trans_b=0, **attrs):
    inits, inputs = [], []
    if a_const:
        inits.append(init("a", rand(m, k)))
    else:
        inputs.append(("a", [m, k]))
    if a_const:
        inputs.append(("b", [k, n]))
    else:
        inits.append(init("b", rand(*((n, k) if trans_b else (k, n)))))
    ins = ["a", "b"]
    if c is not None:
        ins.append("c")
        (inits.append(init("c", rand(*c))) if c_const else inputs.append(("c", list(c))))
    node = helper.make_node("Gemm", ins, ["y"], name="fc", transB=trans_b, **attrs)
    return make_model([node], inputs, [("y", None)], inits)


def conv_of(model):
    return next(n for n in model.graph.node if n.op_type == "Conv")


def kernel_of(model):
    return next(list(a.ints) for a in conv_of(model).attribute if a.name == "kernel_shape")


@pytest.mark.parametrize("answer", [False, True])
@pytest.mark.parametrize("k,kernel,split", [
    (64, [1, 1], False),
    (8192, [1, 1], False),
    (10240, [16, 16], True),      # [M, 40, 16, 16]
    (8209, [1, 1], True),         # prime: nothing divides, and no Transposes either
])
def test_gemm_becomes_a_convolution(direct, compiler, answer, k, kernel, split):
    compiler(answer)
    keys = direct("gemm_to_conv_test", ["Gemm"], mm._p_convert_gemm_by_conv)
    transposed = answer and not split
    after = (["Reshape", "Transpose", "Conv", "Transpose", "Reshape"] if transposed else ["Reshape", "Conv", "Reshape"])
    fused = check_rule(gemm_model(m=2, k=k, n=4, c=(4,)), keys, after, npu_target="v2")
    assert kernel_of(fused) == kernel
    assert len(conv_of(fused).input) == 3


@pytest.mark.parametrize("kw,after", [
    (dict(c=(4, 32)), ["Reshape", "Conv", "Reshape", "Add"]),
    (dict(c=(4, 32), beta=0.5), ["Reshape", "Conv", "Reshape", "Add"]),
    (dict(c=(1, 32), beta=0.5), ["Reshape", "Conv", "Reshape"]),
    (dict(c=(32,), beta=0.0), ["Reshape", "Conv", "Reshape"]),       # C dropped
    (dict(c=(4, 32), c_const=False), ["Reshape", "Conv", "Reshape", "Add"]),
    (dict(trans_b=1, c=()), ["Reshape", "Conv", "Reshape"]),
    # the weight first: C per column of Y is added, whatever N and M
    (dict(a_const=True, m=32, c=(32,)), ["Reshape", "Conv", "Reshape", "Add"]),
    (dict(a_const=True, c=(), beta=0.5), ["Reshape", "Conv", "Reshape"]),
    (dict(a_const=True, transA=1), ["Reshape", "Conv", "Reshape"]),
])
def test_gemm_bias_forms(direct, kw, after):
    model = gemm_model(**kw)
    if kw.get("a_const") and kw.get("transA"):
        a = numpy_helper.to_array(model.graph.initializer[0])
        model.graph.initializer[0].CopyFrom(init("a", np.ascontiguousarray(a.T)))
    keys = direct("gemm_to_conv_test", ["Gemm"], mm._p_convert_gemm_by_conv)
    fused = check_rule(model, keys, after)
    if len(after) == 3:
        assert conv_of(fused).input[1:] and (len(conv_of(fused).input) == 3) == ("c" in kw and kw.get("beta") != 0.0)


@pytest.mark.parametrize("kw", [
    dict(alpha=2.0),
    dict(transA=1),
    dict(c=(4, 32), c_const=False, beta=0.5),
    dict(c=(5,)),                                  # a bias of another length than N
    dict(a_const=True, m=0),                       # an empty product: a 0 in the Reshape target copies
])
def test_gemm_to_convolution_declined(direct, kw):
    keys = direct("gemm_to_conv_test", ["Gemm"], mm._p_convert_gemm_by_conv)
    model = gemm_model(**kw) if kw.get("c") != (5,) else gemm_model(n=5, c=(5,))
    if kw.get("c") == (5,):
        model.graph.initializer[1].CopyFrom(init("c", rand(1)))
    ir, _ = fuse(model, keys)
    assert [n.op_type for n in ir.model.graph.node] == ["Gemm"]
    assert {t.name for t in ir.model.graph.initializer} == {t.name for t in model.graph.initializer}


def test_second_form_channels_limited_to_8192(direct):
    keys = direct("gemm_to_conv_test", ["Gemm"], mm._p_convert_gemm_by_conv)
    check_rule(gemm_model(a_const=True, m=2, k=8192, n=3), keys, ["Reshape", "Conv", "Reshape"])
    check_rule(gemm_model(a_const=True, m=2, k=8193, n=3), keys, None)


def test_lite_keeps_large_batches_plain_and_records_history(direct, compiler):
    compiler(True)
    keys = direct("gemm_to_conv_test", ["Gemm"], mm._p_convert_gemm_by_conv)
    ir, _ = fuse(gemm_model(m=512, k=513, n=2), keys, npu_target="lite")
    assert [n.op_type for n in ir.model.graph.node] == ["Reshape", "Conv", "Reshape"]
    assert ir.op_convert_history["fc_2conv"] == {"from": "fc", "from_op": "Gemm"}
    ir, _ = fuse(gemm_model(m=512, k=512, n=2), keys, npu_target="lite")
    assert "Transpose" in [n.op_type for n in ir.model.graph.node]
    ir, _ = fuse(gemm_model(m=512, k=512, n=2), keys, npu_target="lite", dynamic_shapes={"a": [[512, 512]]})
    assert "Transpose" not in [n.op_type for n in ir.model.graph.node]


def test_shared_weight_is_copied(direct):
    model = gemm_model()
    model.graph.node.append(helper.make_node("MatMul", ["a2", "b"], ["y2"], name="other"))
    model.graph.input.append(helper.make_tensor_value_info("a2", 1, [3, 64]))
    model.graph.output.append(helper.make_tensor_value_info("y2", 1, None))
    keys = direct("gemm_to_conv_test", ["Gemm"], mm._p_convert_gemm_by_conv)
    check_rule(model, keys, ["Reshape", "Conv", "Reshape", "MatMul"])


# ---- Reshape-MatMul-Reshape as a convolution with a computed weight

def dynamic_model(weight_from=(8, 16), feature=(1, 16, 3, 4), extra_reader=False, z_target=None):
    c_out, c_in = 8, 16
    h, w = feature[2], feature[3]
    inputs = [("f", list(feature)), ("wsrc", list(weight_from))]
    inits = [init("s_b", np.array([1, 1, c_in, h * w], np.int64)),
             init("s_a", np.array([1, 1, c_out, c_in], np.int64)),
             init("s_z", np.array(z_target or [c_out, h * w], np.int64))]
    nodes = [helper.make_node("Reshape", ["f", "s_b"], ["B"], name="R2"),
             helper.make_node("Reshape", ["wsrc", "s_a"], ["A"], name="Softmax_3"),
             helper.make_node("MatMul", ["A", "B"], ["Y"], name="MatMul_7"),
             helper.make_node("Reshape", ["Y", "s_z"], ["Z"], name="R3")]
    outputs = [("Z", None)]
    if extra_reader:
        nodes.insert(1, helper.make_node("Relu", ["B"], ["B2"], name="other"))
        outputs.append(("B2", None))
    return make_model(nodes, inputs, outputs, inits)


@pytest.mark.parametrize("kw,after", [
    (dict(), ["Reshape", "Reshape", "Conv", "Reshape"]),          # new weight Reshape of A
    (dict(weight_from=(8, 16, 1, 1)), ["Conv", "Reshape"]),       # A's source is the weight
    (dict(extra_reader=True), ["Reshape", "Relu", "Reshape", "Reshape", "Conv", "Reshape"]),  # R2 stays
])
def test_reshape_matmul_reshape_becomes_dynamic_convolution(direct, kw, after):
    keys = direct("dynamic_conv_test", ["MatMul"], mm._p_fuse_reshape_matmul_reshape_to_dynamic_conv)
    fused = check_rule(dynamic_model(**kw), keys, after)
    conv = conv_of(fused)
    assert conv.name == "MatMul_7_dynamic_conv" and conv.output[0] == "Y"


@pytest.mark.parametrize("matmul_name,suffix", [("MatMul_7", "M"), ("Mul_matrix", "M"), ("\u00e9tape", "\u00e9"),
                                                ("\u77e9\u9635_7", "\u77e9"), ("\U0001f600x", "\U0001f600")])
def test_dynamic_convolution_names_take_the_first_character_of_the_matmul(direct, matmul_name, suffix):
    # a character, not a byte of one: the names stay valid UTF-8
    keys = direct("dynamic_conv_test", ["MatMul"], mm._p_fuse_reshape_matmul_reshape_to_dynamic_conv)
    model = dynamic_model()
    next(n for n in model.graph.node if n.op_type == "MatMul").name = matmul_name
    fused = check_rule(model, keys, ["Reshape", "Reshape", "Conv", "Reshape"])
    onnx.checker.check_model(fused, full_check=True)
    assert conv_of(fused).input[1] == "A_reshape_for_" + suffix
    assert fused.graph.node[1].input[1] == "A_weight_shape_for_" + suffix


@pytest.mark.parametrize("fed,weight_from", [("s_b", (8, 16)), ("s_a", (8, 16, 1, 1))])
def test_dynamic_convolution_keeps_a_target_fed_at_run_time(direct, fed, weight_from):
    # the Reshape that would go reads its target from a graph input, which must stay read
    keys = direct("dynamic_conv_test", ["MatMul"], mm._p_fuse_reshape_matmul_reshape_to_dynamic_conv)
    model = onnx.shape_inference.infer_shapes(dynamic_model(weight_from=weight_from))
    target = next(t for t in model.graph.initializer if t.name == fed)
    value = numpy_helper.to_array(target)
    model.graph.initializer.remove(target)
    model.graph.input.append(helper.make_tensor_value_info(fed, onnx.TensorProto.INT64, [4]))
    feeds = {"f": np.ones([1, 16, 3, 4], np.float32), "wsrc": np.ones(weight_from, np.float32), fed: value}
    check_rule(model, keys, None, feeds=feeds)


@pytest.mark.parametrize("hw", [1, 2])
def test_one_tensor_as_both_operands_becomes_dynamic_convolution(direct, hw):
    # MatMul(B, B) with B = Reshape(f): the feature's Reshape also gives the weight, so it stays
    # for the weight's Reshape; where f is the weight's shape already, it goes once
    keys = direct("dynamic_conv_test", ["MatMul"], mm._p_fuse_reshape_matmul_reshape_to_dynamic_conv)
    c = hw * hw
    nodes = [helper.make_node("Relu", ["f"], ["r"], name="Relu_1"),
             helper.make_node("Reshape", ["r", "s_b"], ["B"], name="R2"),
             helper.make_node("MatMul", ["B", "B"], ["Y"], name="MatMul_7"),
             helper.make_node("Reshape", ["Y", "s_z"], ["Z"], name="R3")]
    inits = [init("s_b", np.array([1, 1, c, c], np.int64)), init("s_z", np.array([c, c], np.int64))]
    model = make_model(nodes, [("f", [1, c, hw, hw])], [("Z", None)], inits)
    after = ["Relu", "Conv", "Reshape"] if hw == 1 else ["Relu", "Reshape", "Reshape", "Conv", "Reshape"]
    fused = check_rule(model, keys, after)
    assert conv_of(fused).input[0] == "r"


@pytest.mark.parametrize("f_type,f_shape", [(1, [2, 8, 3, 4]),   # a batched feature
                                           (11, [1, 16, 3, 4])])  # float64, which onnxruntime has no Conv for
def test_dynamic_convolution_declined(direct, f_type, f_shape):
    keys = direct("dynamic_conv_test", ["MatMul"], mm._p_fuse_reshape_matmul_reshape_to_dynamic_conv)
    model = dynamic_model(feature=(1, 16, 3, 4))
    model.graph.input[0].CopyFrom(helper.make_tensor_value_info("f", f_type, f_shape))
    model.graph.input[1].CopyFrom(helper.make_tensor_value_info("wsrc", f_type, [8, 16]))
    model.graph.output[0].CopyFrom(helper.make_tensor_value_info("Z", f_type, None))
    check_rule(model, keys, None)


@pytest.mark.parametrize("z_target", [[0, 0, 8, 12], [12, 1, 0], [1, 0, 96]])
def test_dynamic_convolution_declined_where_the_last_reshape_copies_a_dimension(direct, z_target):
    # The Conv's output [1, 8, 3, 4] has other extents than the product [1, 1, 8, 12] a 0 copies.
    keys = direct("dynamic_conv_test", ["MatMul"], mm._p_fuse_reshape_matmul_reshape_to_dynamic_conv)
    check_rule(dynamic_model(z_target=z_target), keys, None)


@pytest.mark.parametrize("m,transposed", [(16, True), (4, False)])
def test_gemm_takes_the_compilers_own_answer_by_default(direct, compiler, m, transposed):
    compiler(None)  # the compiler binding's library answers
    keys = direct("gemm_to_conv_test", ["Gemm"], mm._p_convert_gemm_by_conv)
    after = ["Reshape", "Transpose", "Conv", "Transpose", "Reshape"] if transposed else ["Reshape", "Conv", "Reshape"]
    check_rule(gemm_model(m=m, k=64, n=4, c=(4,)), keys, after, npu_target="v2")


@pytest.mark.parametrize("taken", ["fc_2conv", "fc_2conv_reshape2"])
def test_conversion_records_follow_their_nodes_past_a_taken_name(direct, taken):
    # A user's node already bears a made name: each record must name the new node, and the
    # user's node keeps none.
    model = gemm_model(c=(32,))
    model.graph.node.append(helper.make_node("Relu", ["y"], ["z"], name=taken))
    model.graph.output.append(helper.make_tensor_value_info("z", onnx.TensorProto.FLOAT, None))
    keys = direct("gemm_to_conv_test", ["Gemm"], mm._p_convert_gemm_by_conv)
    ir, _ = fuse(model, keys)
    made = [n.name for n in ir.model.graph.node if n.op_type != "Relu"]
    assert [n.op_type for n in ir.model.graph.node if n.op_type != "Relu"] == ["Reshape", "Conv", "Reshape"]
    assert taken not in made
    assert {k: dict(v) for k, v in ir.op_convert_history.items()} == {
        n: {"from": "fc", "from_op": "Gemm"} for n in made}
