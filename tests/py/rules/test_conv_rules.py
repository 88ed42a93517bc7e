"""Rules of the convolution module: BatchNormalization, Mul, Add and Slice folded into a
convolution, Pad into a MaxPool, two cancelling 1x1 convolutions."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, run_qdq, texts
from rule_case import check_every_set, check_rule, fuse
from vexo.api import fuse_rules
from vexo.api.rules import conv as conv_rules
from vexo.api.model_net import IRGraph

RNG = np.random.default_rng(7)


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def const_of(model, name):
    return next(numpy_helper.to_array(t) for t in model.graph.initializer if t.name == name)


def conv(x, y, w, b=None, name="conv", op="Conv", **attrs):
    return helper.make_node(op, [x, w] + ([b] if b else []), [y], name=name, **attrs)


def bn(x, y, c, name="bn", prefix="bn"):
    ins = [x] + [f"{prefix}_{p}" for p in ("g", "b", "m", "v")]
    inits = [init(f"{prefix}_g", rand(c)), init(f"{prefix}_b", rand(c)), init(f"{prefix}_m", rand(c)),
             init(f"{prefix}_v", np.abs(rand(c)) + 0.5)]
    return helper.make_node("BatchNormalization", ins, [y], name=name), inits


def test_conv_table_keys_in_order():
    assert list(conv_rules.fuse_conv) == [
        "fuse_bn_into_conv", "fuse_pre_bn_into_conv", "fuse_bn_into_deconv", "fuse_pre_bn_into_deconv",
        "fuse_add_into_conv", "fuse_branch_add_into_conv", "fuse_mul_into_conv", "fuse_mul_into_conv2",
        "fuse_pad_into_maxpool", "fuse_align_conv_backward", "fuse_align_conv_forward", "fuse_two_1x1_conv",
        "fuse_reshape_into_conv", "fuse_pad_into_conv", "fuse_pad_into_avgpool",
        "fuse_slice_into_conv", "fuse_reshape_conv_reshape", "fuse_pad_gather_rs_conv_to_conv:",
        "replace_transpose_by_deconv", "replace_tf_dilation_conv", "replace_tf_dilation_conv2",
        "replace_tf_dilation_conv_transpose", "opt_tp_batch_conv_tp"]
    assert list(conv_rules.cvt_conv) == ["convert_reverse_by_conv", "convert_global_avgpool_to_conv",
                                         "convert_avgpool_to_global", "convert_avgpool_to_conv",
                                         "seperate_large_kernel_conv",
                                         "convert_deconv_to_exupfilterpad_conv", "convert_3d_avgpool_to_3d_conv",
                                         "convert_3dconv_to_2dconv", "convert_3dconvtranspose_to_2dconvtranspose",
                                         "convert_3d_global_avgpool_to_2d_global_avgpool",
                                         "convert_group_conv2d_to_conv2d",
                                         "convert_depth2space_to_deconv2d", "convert_pad_to_conv",
                                         "convert_large_dilation_conv_to_normal_conv",
                                         "convert_maxpool_to_global_maxpool", "convert_maxpool_to_maxpool_conv",
                                         "convert_maxpool_to_maxpool_tile", "convert_unaligned_channel_slice_2_conv",
                                         "convert_large_stride_conv_to_two_conv", "minimize_conv_stride",
                                         "convert_dynamic_weight_conv_to_static_weight"]
    assert [k for k, e in conv_rules.cvt_conv.items() if "q_equal" in e] == [
        "convert_global_avgpool_to_conv", "convert_unaligned_channel_slice_2_conv"]
    assert conv_rules.cvt_conv["convert_unaligned_channel_slice_2_conv"]["n_pre_nodes"] == [1]
    assert conv_rules.cvt_conv["convert_global_avgpool_to_conv"]["q_equal"] is False
    assert conv_rules.cvt_conv["convert_global_avgpool_to_conv"]["proc"].key == "convert_global_avgpool_to_conv"
    assert list(conv_rules.hw_conv) == ["convert_conv_to_pad_conv", "tiling_maxpool", "tiling_global_maxpool",
                                        "tiling_depthwise_conv", "tiling_group_conv_act",
                                        "tiling_conv_channelin", "tiling_deconv_channelin"]
    assert [k for k, e in conv_rules.hw_conv.items() if e.get("q_equal", True) is False] == [
        "tiling_conv_channelin", "tiling_deconv_channelin"]
    assert conv_rules.hw_conv["tiling_group_conv_act"]["ops"] == ["Conv", "exSelfGate", "Conv"]
    # after the reduction module's entries in the set the pass walks
    from vexo.api.rules import reduce
    start = len(reduce.fuse_reduce)
    assert list(fuse_rules.fuse_rules)[start:start + len(conv_rules.fuse_conv)] == list(conv_rules.fuse_conv)
    entries = conv_rules.fuse_conv
    assert all(entries[k] is fuse_rules.fuse_rules[k] for k in entries)
    assert entries["fuse_pre_bn_into_deconv"]["ops"] == ["BatchNormalization", "ConvTranspose"]
    assert [k for k, e in entries.items() if "q_equal" in e] == [k for k in list(entries)[:8]
                                                                 if k != "fuse_branch_add_into_conv"]
    assert all(e.get("q_equal", False) is False and set(e) <= {"ops", "proc", "q_equal"} for e in entries.values())


# ---- BatchNormalization

BN_KEYS = ["fuse_bn_into_conv", "fuse_pre_bn_into_conv", "fuse_bn_into_deconv", "fuse_pre_bn_into_deconv"]


def bn_model(order, op="Conv", bias=False, k=3, group=1, pads=None, dims=2, c_in=4, c_out=6, opset=13, bn_attrs=None,
             stat_outputs=(), **conv_attrs):
    """order "after": x -> Conv -> BN -> y; "before": x -> BN -> Conv -> y."""
    spatial = [8] * dims
    if op == "Conv":
        w = rand(c_out, c_in // group, *[k] * dims)
    else:
        w = rand(c_in, c_out // group, *[k] * dims)
    inits = [init("w", w)] + ([init("b", rand(c_out))] if bias else [])
    attrs = dict(conv_attrs, **({"group": group} if group != 1 else {}))
    if pads is not None:
        attrs["pads"] = pads
    if order == "after":
        n_bn, bn_inits = bn("t", "y", c_out)
        nodes = [conv("x", "t", "w", "b" if bias else None, op=op, **attrs), n_bn]
    else:
        n_bn, bn_inits = bn("x", "t", c_in)
        nodes = [n_bn, conv("t", "y", "w", "b" if bias else None, op=op, **attrs)]
    n_bn.attribute.extend(helper.make_attribute(k, v) for k, v in (bn_attrs or {}).items())
    outs = [("y", None)]
    if (bn_attrs or {}).get("training_mode"):  # which needs its running statistics as outputs
        n_bn.output.extend(["rm", "rv"])
        outs += [("rm", None), ("rv", None)]
    n_bn.output.extend(stat_outputs)  # read by nothing, yet they make the node normalise in training mode
    return make_model(nodes, [("x", [1, c_in] + spatial)], outs, inits + bn_inits, opset=opset)


@pytest.mark.parametrize("kw,folded", [
    (dict(order="after"), True),
    (dict(order="after", bias=True), True),
    (dict(order="after", group=2), True),
    (dict(order="after", dims=1), True),
    (dict(order="after", dims=3, k=1), True),
    (dict(order="before", k=1), True),
    (dict(order="before", k=3, bias=True), True),
    (dict(order="before", pads=[0, 0, 1, 1]), False),
    (dict(order="before", group=2), False),
    (dict(order="after", op="ConvTranspose"), True),
    (dict(order="before", op="ConvTranspose", k=1, bias=True), True),
    (dict(order="before", op="ConvTranspose", k=3), False),
    (dict(order="after", op="ConvTranspose", group=2), False),
    # the leading shift would be folded where padding or zero insertion never meets it
    (dict(order="before", auto_pad="SAME_UPPER"), False),
    (dict(order="before", auto_pad="SAME_LOWER", strides=[2, 2]), False),
    (dict(order="before", k=1, auto_pad="SAME_UPPER"), True),
    (dict(order="before", auto_pad="VALID"), True),
    (dict(order="before", op="ConvTranspose", k=1, strides=[2, 2]), False),
    (dict(order="before", op="ConvTranspose", k=1, strides=[2, 2], output_padding=[1, 1]), False),
    (dict(order="after", op="ConvTranspose", k=1, strides=[2, 2]), True),
    # with a training-mode BatchNormalization the constants are not the statistics it uses
    (dict(order="after", opset=15, bn_attrs={"training_mode": 1}), False),
    (dict(order="before", k=1, opset=15, bn_attrs={"training_mode": 1}), False),
    (dict(order="after", opset=15, bn_attrs={"training_mode": 0, "epsilon": 0.5}), True),
    # below opset 14 the declared statistics outputs alone mean training mode
    (dict(order="after", opset=9, stat_outputs=["rm", "rv", "sm", "sv"]), False),
    (dict(order="before", k=1, opset=13, stat_outputs=["rm", "rv", "sm", "sv"]), False),
])
def test_batchnorm_folds_into_the_convolution(kw, folded):
    op = kw.get("op", "Conv")
    fused = check_rule(bn_model(**kw), BN_KEYS, [op] if folded else None)
    if folded:
        c = fused.graph.node[0]
        assert (c.input[0], c.output[0]) == ("x", "y")
        assert c.input[2] == ("b" if kw.get("bias") else "bn_b_bias")


def test_batchnorm_with_computed_parameters_stays():
    n_bn, inits = bn("t", "y", 6)
    inits = [i for i in inits if i.name != "bn_m"]
    model = make_model([conv("x", "t", "w"), n_bn], [("x", [1, 4, 8, 8]), ("bn_m", [6])], [("y", None)],
                       [init("w", rand(6, 4, 3, 3))] + inits)
    check_rule(model, BN_KEYS, None, feeds={"x": rand(1, 4, 8, 8), "bn_m": rand(6)})


def qpar(name):
    return dict(name=name, dtype="int8", qtype="int8", qmethod="", min=[-1.0], max=[1.0], scale=[0.01],
                zero_point=[0])


@pytest.mark.parametrize("opt_level,folded", [(2, False), (3, True)])
def test_batchnorm_on_a_quantised_graph_folds_only_at_level_three(opt_level, folded, logs):
    # the rule itself: the pass's table upkeep after a quantised rewrite is another piece's
    tab = {n: qpar(n) for n in ("x", "t", "y", "w")}
    ir = IRGraph(bn_model("after"), opt_level=opt_level)
    rm, add = fuse_rules.fuse_rules["fuse_bn_into_conv"]["proc"](ir, list(ir.model.graph.node), tab)
    assert ([n.name for n in rm], add) == ((["bn"], []) if folded else ([], []))
    warned = [t for t in texts(logs, "WARNING") if "driftting in QAT model" in t]
    assert len(warned) == (1 if folded else 0)
    if folded:
        assert "\n" + " " * 24 + "To disable this optimization" in warned[0]
        # the weight's calibrated range no longer holds
        assert tab["w"]["min"] == [] and tab["w"]["dtype"] == "int8"


def test_batchnorm_fold_leaves_a_shared_weight_to_its_other_reader():
    n_bn, inits = bn("t", "y", 6)
    nodes = [conv("x", "t", "w", name="c0"), n_bn, conv("x", "z", "w", name="c1")]
    model = make_model(nodes, [("x", [1, 4, 8, 8])], [("y", None), ("z", None)], [init("w", rand(6, 4, 3, 3))] + inits)
    fused = check_rule(model, BN_KEYS, ["Conv", "Conv"])
    c0, c1 = fused.graph.node
    assert c1.input[1] == "w" and c0.input[1] != "w"
    np.testing.assert_array_equal(const_of(fused, "w"), numpy_helper.to_array(model.graph.initializer[0]))


# ---- Mul and Add

def mul_model(k, back=True, bias=True, w_shape=(8, 3, 3, 3), group=1, x_shape=(1, 3, 8, 8), bias_input=False):
    attrs = {"group": group} if group != 1 else {}
    inits = [init("w", rand(*w_shape)), init("k", k)]
    inputs = [("x", list(x_shape))]
    if bias and not bias_input:
        inits.append(init("b", rand(w_shape[0])))
    if bias_input:
        inputs.append(("b", [w_shape[0]]))
    b = "b" if bias or bias_input else None
    if back:
        nodes = [conv("x", "t", "w", b, **attrs), helper.make_node("Mul", ["t", "k"], ["y"], name="mul")]
    else:
        nodes = [helper.make_node("Mul", ["x", "k"], ["t"], name="mul"), conv("t", "y", "w", b, **attrs)]
    return make_model(nodes, inputs, [("y", None)], inits)


@pytest.mark.parametrize("k,kw,folded", [
    (rand(1, 8, 1, 1), {}, True),
    (rand(8, 1, 1), {}, True),
    (rand(8), {"x_shape": (1, 3, 10, 10)}, False),
    (rand(1, 1, 1, 8), {"x_shape": (1, 3, 10, 10)}, False),
    (np.full([1, 8, 1, 1], 0.5, np.float32), {}, True),
    (np.full([1, 1, 1, 8], 0.5, np.float32), {"x_shape": (1, 3, 10, 10)}, True),
    (np.array(3.0, np.float32), {}, True),
    (np.array([3.0], np.float32), {"bias": False}, True),
    (rand(1, 8, 1, 1), {"bias": False, "bias_input": True}, False),
    (rand(1, 3, 1, 1), {"back": False}, True),
    (rand(1, 16, 1, 1), {"back": False, "w_shape": (16, 1, 3, 3), "group": 16, "x_shape": (1, 16, 8, 8)}, False),
    (np.full([1, 16, 1, 1], 2.0, np.float32),
     {"back": False, "w_shape": (16, 1, 3, 3), "group": 16, "x_shape": (1, 16, 8, 8)}, True),
    # the constant enlarges the tensor it multiplies
    (rand(1, 3, 8, 8), {"back": False, "x_shape": (1, 3, 1, 1)}, False),
])
def test_mul_by_a_constant_folds_into_the_convolution(k, kw, folded):
    model = mul_model(k, **kw)
    feeds = {"x": rand(*kw.get("x_shape", (1, 3, 8, 8)))}
    if kw.get("bias_input"):
        feeds["b"] = rand(8)
    fused = check_rule(model, ["fuse_mul_into_conv", "fuse_mul_into_conv2"], ["Conv"] if folded else None,
                       feeds=feeds)
    if folded:
        c = fused.graph.node[0]
        assert (c.input[0], c.output[0]) == ("x", "y") and c.input[1] == "w"


def test_mul_after_a_conv_without_bias_adds_none():
    fused = check_rule(mul_model(rand(1, 8, 1, 1), bias=False), ["fuse_mul_into_conv"], ["Conv"])
    assert len(fused.graph.node[0].input) == 2


def add_model(k, bias=False, const_first=False, dims=2, bias_input=False, symbolic=False):
    inits = [init("w", rand(16, 8, *[3] * dims)), init("k", k)] + ([init("b", rand(16))] if bias else [])
    spatial = [f"s{i}" for i in range(dims)] if symbolic else [18] * dims
    inputs = [("x", [1, 8] + spatial)] + ([("b", [16])] if bias_input else [])
    b = "b" if bias or bias_input else None
    nodes = [conv("x", "t", "w", b), helper.make_node("Add", ["k", "t"] if const_first else ["t", "k"], ["u"],
                                                       name="add")]
    return make_model(nodes, inputs, [("u", None)], inits)


@pytest.mark.parametrize("k,kw,folded", [
    (rand(1, 16, 1, 1), {}, True),
    (rand(1, 16, 1, 1), {"bias": True}, True),
    (np.array([2.0], np.float32), {}, True),
    (np.full([1, 1, 1, 1], 2.0, np.float32), {"bias": True}, True),
    (rand(16, 1, 1), {"const_first": True}, True),
    (rand(16), {}, False),
    (np.array(2.0, np.float32), {}, False),
    (rand(1, 1, 16, 16), {}, False),
    (rand(1, 16, 1, 1), {"bias_input": True}, False),
    # a 1-D convolution: the 4-D per-channel shape would broadcast its output to 4-D
    (rand(1, 16, 1, 1), {"dims": 1}, False),
    (rand(1, 16, 1), {"dims": 1}, True),
    # the same with a length known by name only: the output's rank is the weight's
    (rand(1, 16, 1, 1), {"dims": 1, "symbolic": True}, False),
    (rand(1, 16, 1), {"dims": 1, "symbolic": True}, True),
])
def test_add_of_a_constant_folds_into_the_bias(k, kw, folded):
    dims = kw.get("dims", 2)
    feeds = {"x": rand(1, 8, *[18] * dims)}
    if kw.get("bias_input"):
        feeds["b"] = rand(16)
    fused = check_rule(add_model(k, **kw), ["fuse_add_into_conv"], ["Conv"] if folded else None, feeds=feeds)
    if folded:
        c = fused.graph.node[0]
        assert c.output[0] == "u" and c.input[2] == ("b" if kw.get("bias") else "t_bias")


@pytest.mark.parametrize("key,op,k", [("fuse_add_into_conv", "Add", rand(1, 16, 1, 1)),
                                      ("fuse_mul_into_conv", "Mul", rand(1, 16, 1, 1))])
def test_folds_leave_a_shared_bias_to_its_other_reader(key, op, k):
    nodes = [conv("x", "t", "w", "b", name="c0"), helper.make_node(op, ["t", "k"], ["u"], name="n"),
             conv("x", "z", "w", "b", name="c1")]
    model = make_model(nodes, [("x", [1, 8, 18, 18])], [("u", None), ("z", None)],
                       [init("w", rand(16, 8, 3, 3)), init("b", rand(16)), init("k", k)])
    fused = check_rule(model, [key], ["Conv", "Conv"])
    c0, c1 = fused.graph.node
    assert list(c1.input) == ["x", "w", "b"] and c0.input[2] != "b"


def test_add_between_computed_tensors_stays():
    nodes = [conv("x", "t", "w"), helper.make_node("Add", ["t", "z"], ["u"], name="add")]
    model = make_model(nodes, [("x", [1, 8, 18, 18]), ("z", [1, 16, 1, 1])], [("u", None)], [init("w", rand(16, 8, 3, 3))])
    check_rule(model, ["fuse_add_into_conv"], None)


# ---- Slice into Conv, Pad into MaxPool

BIG = np.iinfo(np.int64).max


def slice_model(starts, ends, axes=None, steps=None, pads=(1, 1, 1, 1), strides=(1, 1), x_hw=32):
    attrs = {"kernel_shape": [3, 3], "strides": list(strides)}
    if pads is not None:
        attrs["pads"] = list(pads)
    ins = ["t", "st", "en"] + (["ax"] if axes is not None or steps is not None else []) + (["sp"] if steps else [])
    inits = [init("w", rand(4, 3, 3, 3)), init("st", np.array(starts, np.int64)), init("en", np.array(ends, np.int64))]
    if axes is not None:
        inits.append(init("ax", np.array(axes, np.int64)))
    if steps:
        inits.append(init("sp", np.array(steps, np.int64)))
    nodes = [conv("x", "t", "w", **attrs), helper.make_node("Slice", ins, ["y"], name="slice")]
    return make_model(nodes, [("x", [1, 3, x_hw, x_hw])], [("y", None)], inits)


@pytest.mark.parametrize("kw,pads", [
    (dict(starts=[1], ends=[32], axes=[2]), [0, 1, 1, 1]),
    (dict(starts=[1], ends=[31], axes=[2]), [0, 1, 0, 1]),
    (dict(starts=[0], ends=[31], axes=[3]), [1, 1, 1, 0]),
    (dict(starts=[1, 1], ends=[31, BIG], axes=[2, 3]), [0, 0, 0, 1]),
    (dict(starts=[1], ends=[BIG], axes=[2], strides=[2, 2], pads=[2, 2, 2, 2]), [0, 2, 2, 2]),
    (dict(starts=[0, 0, 1, 0], ends=[1, 4, 32, 32]), [0, 1, 1, 1]),
    (dict(starts=[1], ends=[32], axes=[2], strides=[2, 2]), None),
    (dict(starts=[1], ends=[32], axes=[2], pads=None), None),
    (dict(starts=[0], ends=[BIG], axes=[2]), None),
    (dict(starts=[0], ends=[2], axes=[1]), None),
    (dict(starts=[1], ends=[32], axes=[-2]), None),
    (dict(starts=[1], ends=[32], axes=[2], steps=[2]), None),
    (dict(starts=[0, 1, 0, 0], ends=[1, 4, 32, 32]), None),
])
def test_slice_cropping_rows_lowers_the_conv_pads(kw, pads):
    # the engine may sum a Conv of other pads in another order
    fused = check_rule(slice_model(**kw), ["fuse_slice_into_conv"], ["Conv"] if pads else None)
    if pads:
        c = fused.graph.node[0]
        assert c.output[0] == "y"
        assert [list(a.ints) for a in c.attribute if a.name == "pads"] == [pads]


def symbolic_hw(model):
    for d, sym in zip(model.graph.input[0].type.tensor_type.shape.dim[2:], "HW"):
        d.dim_param = sym
    return model


@pytest.mark.parametrize("model,keys,sets,after", [
    # A crop of the last rows is a crop only where the Conv's output is longer than the end:
    # in the smaller set the Slice keeps every row, and lowering the pads would drop one.
    (symbolic_hw(slice_model([1], [21], axes=[2], pads=(4, 4, 4, 4))), ["fuse_slice_into_conv"],
     [[1, 3, 16, 16], [1, 3, 8, 8]], ["Conv", "Slice"]),
    (symbolic_hw(slice_model([1], [BIG], axes=[2], pads=(4, 4, 4, 4))), ["fuse_slice_into_conv"],
     [[1, 3, 16, 16], [1, 3, 8, 8]], ["Conv"]),
], ids=["slice-inside", "slice-to-end"])
def test_fold_holds_in_every_shape_set(model, keys, sets, after):
    check_every_set(model, keys, sets, after)


def pad_model(pads, mode=None, value=None, pool_pads=None, pool_kw=None, x_hw=8, indices=None):
    """x -> Pad -> MaxPool -> y; with `indices` the MaxPool writes its Indices too, a model
    output ("output"), read by a node that writes one ("read") or read by none ("unread")."""
    attrs = {"mode": mode} if mode else {}
    ins = ["x", "p"] + (["v"] if value is not None else [])
    fed = isinstance(value, str)  # the fill value is a graph input, known only at run time
    inits = [init("p", np.array(pads, np.int64))] + (
        [init("v", np.array(value, np.float32))] if value is not None and not fed else [])
    pool = {"kernel_shape": [3, 3], **(pool_kw or {})}
    if pool_pads:
        pool["pads"] = pool_pads
    nodes = [helper.make_node("Pad", ins, ["t"], name="p1", **attrs),
             helper.make_node("MaxPool", ["t"], ["y", "i"] if indices else ["y"], name="pool", **pool)]
    outputs = [("y", None)]
    if indices == "output":
        outputs.append(("i", None, TensorProto.INT64))
    elif indices == "read":
        nodes.append(helper.make_node("Cast", ["i"], ["f"], name="cast", to=TensorProto.FLOAT))
        outputs.append(("f", None))
    inputs = [("x", [1, 2, x_hw, x_hw])] + ([("v", [])] if fed else [])
    return make_model(nodes, inputs, outputs, inits)


@pytest.mark.parametrize("kw,opt_level,pool_pads,warned", [
    (dict(pads=[0, 0, 1, 1, 0, 0, 1, 1], mode="edge"), 2, [1, 1, 1, 1], False),
    (dict(pads=[0, 0, 1, 1, 0, 0, 1, 1], mode="edge", pool_pads=[1, 1, 1, 1]), 3, [2, 2, 2, 2], False),
    (dict(pads=[0, 0, 1, 1, 0, 0, 1, 1], mode="reflect"), 2, None, False),
    (dict(pads=[0, 0, 1, 1, 0, 0, 1, 1], mode="reflect"), 3, [1, 1, 1, 1], True),
    (dict(pads=[0, 0, 1, 2, 0, 0, 1, 2]), 3, [1, 2, 1, 2], True),
    (dict(pads=[0, 0, 1, 1, 0, 0, 1, 1], mode="constant", value=0.0), 2, None, False),
    (dict(pads=[0, 0, 1, 1, 0, 0, 1, 1], mode="constant", value=-100.0), 3, None, False),
    (dict(pads=[0, 0, 1, 1, 0, 0, 1, 1], mode="constant", value="fed"), 3, None, False),
    (dict(pads=[0, 0, -1, 0, 0, 0, 1, 1], mode="edge"), 3, None, False),
    (dict(pads=[0, 1, 0, 0, 0, 1, 0, 0], mode="edge"), 3, None, False),
    # A ceil_mode window that would start in the MaxPool's own end pad is dropped, one that
    # starts in a Pad's copy of the edge is not: the output would lose its last row.
    (dict(pads=[0, 0, 1, 1, 0, 0, 1, 1], mode="edge", pool_kw=dict(kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1),
          x_hw=7), 3, None, False),
    # The indices count the positions of the padded tensor, which the fold takes away.
    (dict(pads=[0, 0, 1, 1, 0, 0, 1, 1], mode="edge", indices="output"), 3, None, False),
    (dict(pads=[0, 0, 1, 1, 0, 0, 1, 1], mode="edge", indices="read"), 3, None, False),
    (dict(pads=[0, 0, 1, 1, 0, 0, 1, 1], mode="edge", indices="unread"), 3, [1, 1, 1, 1], False),
])
def test_pad_folds_into_the_maxpool_pads(kw, opt_level, pool_pads, warned, logs):
    exact = kw.get("mode") == "edge"
    fused = check_rule(pad_model(**kw), ["fuse_pad_into_maxpool"], ["MaxPool"] if pool_pads else None,
                       exact=True, same_outputs=exact or not pool_pads, opt_level=opt_level)
    if pool_pads:
        p = fused.graph.node[0]
        assert p.input[0] == "x" and [list(a.ints) for a in p.attribute if a.name == "pads"] == [pool_pads]
    got = [t for t in texts(logs, "WARNING") if "pad mode is not edge" in t]
    # once for the run, once for the run with the key denied: never
    assert len(got) == (1 if warned else 0)
    if warned:
        assert "For Pad [p1], pad mode is not edge, fusing to MaxPool may cause results driftting.\nTo disable" in got[0]


# ---- two 1x1 convolutions

def two_conv_model(w0, w1, bias=False, clash=False):
    inits = [init("w0", w0), init("w1", w1)] + ([init("b", rand(w1.shape[0]))] if bias else [])
    nodes = [conv("x", "t", "w0", name="c0"), conv("t", "y", "w1", "b" if bias else None, name="c1")]
    outs = [("y", None)]
    if clash:
        nodes.append(helper.make_node("Relu", ["x"], ["r"], name="c0_2reshape"))
        outs.append(("r", None))
    return make_model(nodes, [("x", [1, 4, 5, 5])], outs, inits)


PERM = np.eye(4, dtype=np.float32)[[2, 0, 3, 1]].reshape(4, 4, 1, 1)


@pytest.mark.parametrize("w1,kw,name", [
    (PERM.transpose(1, 0, 2, 3).copy(), {}, "c0_2reshape"),
    (PERM.transpose(1, 0, 2, 3).copy(), {"clash": True}, "c0_2reshape+"),
    (PERM.copy(), {}, None),
    (PERM.transpose(1, 0, 2, 3).copy(), {"bias": True}, None),
])
def test_cancelling_1x1_convolutions_become_a_reshape(w1, kw, name):
    after = (["Reshape"] + (["Relu"] if kw.get("clash") else [])) if name else None
    fused = check_rule(two_conv_model(PERM, w1, **kw), ["fuse_two_1x1_conv"], after, exact=True)
    if name:
        r = fused.graph.node[-1] if not kw.get("clash") else next(n for n in fused.graph.node if n.op_type == "Reshape")
        assert r.name == name and (r.input[0], r.output[0]) == ("x", "y")
        assert list(const_of(fused, r.input[1])) == [1, 4, 5, 5]


# ---- a branch Add of the Conv's own input

def branch_model(c_in=8, c_out=8, k=(3, 3), pads=(1, 1, 1, 1), group=1, x_first=False, other=None, extra=False,
                 w=None, **attrs):
    w = rand(c_out, c_in // group, *k) if w is None else w
    add_in = ["x" if other is None else other, "t"]
    nodes = [conv("x", "t", "w", "b", group=group, pads=list(pads), kernel_shape=list(k), **attrs),
             helper.make_node("Add", add_in if x_first else add_in[::-1], ["y"], name="add")]
    outputs = [("y", None)]
    if extra:
        nodes.append(helper.make_node("Relu", ["t"], ["r"], name="relu"))
        outputs.append(("r", None))
    inputs = [("x", [1, c_in, 8, 8])] + ([(other, [1, c_out, 8, 8])] if other else [])
    return make_model(nodes, inputs, outputs, [init("w", w), init("b", rand(c_out))])


@pytest.mark.parametrize("kw,folded", [
    (dict(), True),
    (dict(x_first=True), True),
    (dict(k=(1, 1), pads=(0, 0, 0, 0)), True),
    (dict(c_in=16, c_out=16, group=16), True),
    (dict(c_in=1, c_out=4), True),
    (dict(c_in=1, c_out=1), True),
    (dict(pads=(1, 0, 1, 0), k=(3, 1)), True),
    (dict(pads=(2, 2, 2, 2), dilations=[2, 2]), True),
    (dict(c_in=3, c_out=1), False),
    (dict(group=2), False),
    (dict(k=(2, 2), pads=(0, 0, 1, 1)), False),
    (dict(k=(3, 2), pads=(1, 0, 1, 1)), False),
    (dict(pads=(0, 0, 2, 2)), False),
    (dict(k=(3, 5), pads=(1, 1, 1, 3)), False),
    (dict(other="z"), False),
    (dict(extra=True), False),
])
def test_branch_add_of_the_conv_input_folds_into_a_centre_tap(kw, folded):
    model = branch_model(**kw)
    fused = check_rule(model, ["fuse_branch_add_into_conv"], ["Conv"] if folded else None)
    if folded:
        c = fused.graph.node[0]
        assert (c.name, c.input[0], c.input[2], c.output[0]) == ("conv", "x", "b", "y")
        assert c.input[1] == "w_new"
        assert c.attribute == model.graph.node[0].attribute


def test_branch_add_weight_gains_exactly_the_identity_taps():
    model = branch_model()
    fused = check_rule(model, ["fuse_branch_add_into_conv"], ["Conv"])
    delta = const_of(fused, "w_new") - const_of(model, "w")
    expect = np.zeros_like(delta)
    expect[np.arange(8), np.arange(8), 1, 1] = 1
    np.testing.assert_allclose(delta, expect, atol=1e-6)


def test_branch_add_leaves_a_shared_weight_to_its_other_reader():
    model = branch_model()
    model.graph.node.append(conv("x", "y2", "w", name="conv2", pads=[1, 1, 1, 1]))
    model.graph.output.append(helper.make_tensor_value_info("y2", 1, None))
    fused = check_rule(model, ["fuse_branch_add_into_conv"], ["Conv", "Conv"])
    readers = {n.name: n.input[1] for n in fused.graph.node}
    assert readers == {"conv": "w_new", "conv2": "w"}


@pytest.mark.parametrize("opt_level,dtype,folded", [(2, "int8", False), (2, "int16", False), (2, "float32", True),
                                                    (3, "int8", True)])
def test_branch_add_on_a_quantised_conv_output_folds_only_at_level_three(opt_level, dtype, folded):
    # The model rounds and saturates t before the Add; the folded Conv never holds t.
    tab = {n: qpar(n) for n in ("x", "w", "y")}
    tab["t"] = dict(qpar("t"), dtype=dtype)
    ir = IRGraph(branch_model(), opt_level=opt_level)
    add = next(n for n in ir.model.graph.node if n.op_type == "Add")
    rm, new = fuse_rules.fuse_rules["fuse_branch_add_into_conv"]["proc"](ir, [add], tab)
    assert [n.name for n in rm] == (["add", "conv"] if folded else [])
    assert len(new) == (1 if folded else 0)


@pytest.mark.parametrize("w_shape", [(8, 8, 1, 1), (8, 8, 3)])
def test_branch_add_with_short_shapes_declines(w_shape):
    # a 1-D convolution, or a weight that does not match the kernel, is left alone
    model = branch_model(k=(1, 1), pads=(0, 0, 0, 0))
    if len(w_shape) == 3:
        model = make_model([conv("x", "t", "w", pads=[1, 1]), helper.make_node("Add", ["t", "x"], ["y"], name="add")],
                           [("x", [1, 8, 8])], [("y", None)], [init("w", rand(*w_shape))])
    check_rule(model, ["fuse_branch_add_into_conv"], ["Conv"] if len(w_shape) == 4 else None)


# ---- a zero Pad before a Conv or AveragePool

def pad_conv_model(amounts, op="Conv", mode=None, value=None, consumer_pads=None, group=1, w_cin=3,
                   computed_weight=False, **attrs):
    pad_in = ["x", "amounts"] + (["value"] if value is not None else [])
    pad_attrs = {"mode": mode} if mode else {}
    inits = [init("amounts", np.array(amounts, np.int64))]
    if isinstance(value, (int, float)):
        inits.append(init("value", np.array(value, np.float32)))
    nodes = [helper.make_node("Pad", pad_in, ["p"], name="pad", **pad_attrs)]
    if consumer_pads is not None:
        attrs["pads"] = consumer_pads
    inputs = [("x", [1, 6, 16, 16])]
    if value == "computed":
        inputs.append(("value", []))
    if op == "Conv":
        if computed_weight:
            inputs.append(("w", [4, w_cin // group, 3, 3]))
        else:
            inits.append(init("w", rand(4, w_cin // group, 3, 3)))
        nodes.append(conv("p", "y", "w", group=group, **attrs))
    else:
        nodes.append(helper.make_node("AveragePool", ["p"], ["y"], name="pool", kernel_shape=[3, 3], **attrs))
    return make_model(nodes, inputs, [("y", None)], inits)


HW = [0, 0, 1, 2, 0, 0, 3, 4]
HW_POOL = [0, 0, 1, 2, 0, 0, 2, 1]  # below the pooling kernel


@pytest.mark.parametrize("kw,pads", [
    (dict(amounts=HW, w_cin=6), [1, 2, 3, 4]),
    (dict(amounts=[0, 0, 15, 0, 0, 0, 0, 15], w_cin=6), [15, 0, 0, 15]),
    (dict(amounts=HW, value=0.0, w_cin=6), [1, 2, 3, 4]),
    (dict(amounts=[0, 2, 0, 0, 0, 1, 0, 0], w_cin=9), [0, 0, 0, 0]),
    (dict(amounts=HW_POOL, op="AveragePool"), [1, 2, 2, 1]),
    (dict(amounts=HW_POOL, op="AveragePool", count_include_pad=0), [1, 2, 2, 1]),
    (dict(amounts=[0, 0, 16, 0, 0, 0, 0, 0], w_cin=6), None),
    (dict(amounts=[0, 0, -1, 0, 0, 0, 0, 0], w_cin=6), None),
    (dict(amounts=[1, 0, 1, 1, 0, 0, 1, 1], w_cin=6), None),
    (dict(amounts=HW, mode="reflect", w_cin=6), None),
    (dict(amounts=HW, mode="edge", w_cin=6), None),
    (dict(amounts=HW, value=1.0, w_cin=6), None),
    (dict(amounts=HW, value="computed", w_cin=6), None),
    (dict(amounts=HW, consumer_pads=[1, 1, 1, 1], w_cin=6), None),
    (dict(amounts=[0, 1, 0, 0, 0, 0, 0, 0], op="AveragePool"), None),
    (dict(amounts=HW_POOL, op="AveragePool", count_include_pad=1), None),
    (dict(amounts=HW_POOL, op="AveragePool", ceil_mode=1), None),
    (dict(amounts=[0, 2, 0, 0, 0, 0, 0, 0], w_cin=8, computed_weight=True), None),
    (dict(amounts=[0, 2, 0, 0, 0, 0, 0, 0], w_cin=8, group=2), None),
])
def test_zero_pad_folds_into_the_consumer_pads(kw, pads):
    model = pad_conv_model(**kw)
    keys = ["fuse_pad_into_conv", "fuse_pad_into_avgpool"]
    feeds = {"x": rand(1, 6, 16, 16)}
    if kw.get("value") == "computed":
        feeds["value"] = np.array(0, np.float32)
    if kw.get("computed_weight"):
        feeds["w"] = rand(4, 8, 3, 3)
    op = kw.get("op", "Conv")
    fused = check_rule(model, keys, [op] if pads else None, feeds=feeds)
    if pads:
        node = fused.graph.node[0]
        assert node.input[0] == "x"
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        assert attrs["pads"] == pads
        assert attrs.get("count_include_pad", 1) == 1 if op == "AveragePool" else "count_include_pad" not in attrs


def _small_pad_pool(hw, amounts, kernel, strides, dilations, opset):
    attrs = {"kernel_shape": kernel, "strides": strides}
    if dilations:
        attrs["dilations"] = dilations
    nodes = [helper.make_node("Pad", ["x", "amounts"], ["p"], name="pad"),
             helper.make_node("AveragePool", ["p"], ["y"], name="pool", **attrs)]
    return make_model(nodes, [("x", [1, 2, *hw])], [("y", None)], [init("amounts", np.array(amounts, np.int64))],
                      opset=opset)


# Maps about the size of the kernel, where a window may run past the padded map and cover
# fewer elements than the kernel: with the Pad's zeros as the pool's pads its divisor changes.
# The models run as written: onnxruntime's own optimiser makes the same fold of the Pad.
SMALL_POOLS = [
    (hw, [0, 0, t, l, 0, 0, b, r], kernel, strides, dilations, opset)
    for hw in ([1, 1], [2, 1], [1, 3], [3, 3])
    for t, l, b, r in ([1, 0, 0, 0], [0, 1, 1, 0], [1, 1, 1, 1])
    for kernel, strides in (([3, 3], [3, 3]), ([2, 3], [1, 2]), ([2, 2], [2, 2]))
    for dilations, opset in ((None, 13), (None, 18), ([2, 1], 19))
    if max(t, l, b, r) < min(kernel)
]


def test_zero_pad_folds_into_a_small_avgpool_only_where_its_windows_fit():
    fired = 0
    for hw, amounts, kernel, strides, dilations, opset in SMALL_POOLS:
        model = _small_pad_pool(hw, amounts, kernel, strides, dilations, opset)
        try:
            onnx.shape_inference.infer_shapes(model, strict_mode=True)
        except onnx.shape_inference.InferenceError:
            continue  # no output at all
        ir, _ = fuse(model, ["fuse_pad_into_avgpool"])
        d = dilations or [1, 1]
        fits = all(hw[k] + amounts[2 + k] + amounts[6 + k] >= (kernel[k] - 1) * d[k] + 1 for k in range(2))
        if [n.op_type for n in ir.model.graph.node] == ["AveragePool"]:
            fired += 1
            feeds = {"x": rand(1, 2, *hw)}
            for r, g in zip(run_qdq(model, feeds), run_qdq(ir.model, feeds)):
                np.testing.assert_allclose(g, r, rtol=1e-6, atol=1e-6, err_msg=str((hw, amounts, kernel, strides)))
        else:
            assert not fits, (hw, amounts, kernel, strides, dilations)
    assert fired > 20


def test_channel_pads_cut_the_weight_columns_they_faced():
    model = pad_conv_model([0, 2, 0, 0, 0, 1, 0, 0], w_cin=9)
    fused = check_rule(model, ["fuse_pad_into_conv"], ["Conv"])
    np.testing.assert_array_equal(const_of(fused, "w"), const_of(model, "w")[:, 2:8])
