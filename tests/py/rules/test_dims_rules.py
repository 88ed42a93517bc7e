"""Operators of rank 1 to 3 lifted to rank 4 between Reshapes: the lifting patterns applied to
shapes, axes, permutations and pads, and whole models whose outputs stay."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, texts
from rule_case import check_rule, fuse, op_types, out_of_range_forms, with_recorded_shapes
from vexo.api import fuse_rules
from vexo.api.rules import dims
from vexo.api.rules.dims import _new_axes, _new_pads, _new_perm, _new_shape


def test_tables_hold_the_lifting_rule_in_order():
    keys = [k for k in dims.cvt_dims if k.startswith("unsqueeze_to_4d")]
    # The Reshape entry stands among them but is another rule.
    assert keys[61] == "unsqueeze_to_4d_reshape_with_elementwise_op"
    del keys[61]
    assert len(keys) == 67 and keys[0] == "unsqueeze_to_4d_conv" and keys[-1] == "unsqueeze_to_4d_lpnormalization"
    assert keys[23] == "unsqueeze_to_4d_equal" and keys[58] == "unsqueeze_to_4d_and"
    assert dims.cvt_dims["unsqueeze_to_4d_exMeanvarnorm"]["ops"] == ["exZScoreNormalization"]
    assert all(k in fuse_rules.convert_rules for k in keys)


MAPS = [
    # (function, value, mode, result)
    (_new_shape, [1, 16, 8], "AB1C", [1, 16, 1, 8]),
    (_new_shape, [4], "AB1C", [4]),
    (_new_shape, [2, 3], "1ABC", [1, 1, 2, 3]),
    (_new_shape, [2, 5], "AC1B", [5, 1, 2]),
    (_new_shape, [2, 1, 100], "AC1B", [2, 100, 1, 1]),
    (_new_shape, [2, 3], "AbC11", [2, 3, 1, 1]),
    (_new_shape, [2, 3], "ABc11", [6, 1, 1]),
    (_new_shape, [2, 3, 4], "1Abc11", [1, 24, 1, 1]),
    (_new_shape, [8, 16], "1A1B", [1, 8, 1, 16]),
    (_new_shape, [16], "1A1B", [1, 16]),
    (_new_shape, [2, 3, 4], "11AB", [1, 1, 2, 3, 4]),
    (_new_shape, [4, 5, 6], "1A11", [1, 4, 5, 6, 1, 1]),
    (_new_shape, [], "nope", []),
    (_new_axes, [2], "AB1C", [3]),
    (_new_axes, [-1], "AB1C", [3]),
    (_new_axes, [-1], "AC1B", [1]),
    (_new_axes, [1, 0], "AC1B", [3, 0]),
    (_new_axes, [-1], "11AB", [3]),
    (_new_axes, [0, 1], "1A11", [1, 1]),
    (_new_axes, [2], "AB11", [2]),
    (_new_axes, [], "nope", []),
    (_new_perm, [0, 2, 1], "AB1C", [0, 3, 2, 1]),
    (_new_perm, [2, 0, 1], "1ABC", [0, 3, 1, 2]),
    (_new_perm, [0, 2, 1], "AC1B", [0, 1, 2, 3]),
    (_new_perm, [1, 0], "1A1B", [0, 3, 2, 1]),
    (_new_perm, [1, 0], "11AB", [0, 1, 3, 2]),
    (_new_perm, [1, 0], "AB11", [1, 0, 2, 3]),
    (_new_perm, [], "1A11", [0, 1, 2, 3]),
    (_new_pads, [0, 1, 2, 0, 3, 4], "AB1C", [0, 1, 0, 2, 0, 3, 0, 4]),
    (_new_pads, [0, 1, 2, 0, 3, 4], "1ABC", [0, 0, 1, 2, 0, 0, 3, 4]),
    (_new_pads, [0, 1, 2, 0, 3, 4], "AC1B", [0, 2, 0, 1, 0, 4, 0, 3]),
    (_new_pads, [1, 2, 3, 4], "1A1B", [0, 1, 0, 2, 0, 3, 0, 4]),
    (_new_pads, [1, 2, 3, 4], "AB11", [1, 2, 0, 0, 3, 4, 0, 0]),
    (_new_pads, [1, 2, 3, 4], "11AB", [0, 0, 1, 2, 0, 0, 3, 4]),
    (_new_pads, [5, 6], "1A11", [0, 5, 0, 0, 0, 6, 0, 0]),
    (_new_pads, [1, 2, 3, 4], "AB1C", [0, 1, 2, 3, 0, 4]),
]


@pytest.mark.parametrize("fn,value,mode,want", MAPS, ids=[f"{f.__name__}-{m}-{v}" for f, v, m, _ in MAPS])
def test_patterns_map_values(fn, value, mode, want):
    before = list(value)
    assert fn(value, mode, "t") == want
    assert value == before


ERRORS = [
    (_new_shape, [1, 2], "AbCd", "Not support mode = AbCd in 't'!"),
    (_new_axes, [0, 1, 2], "1A1B", "n_dims_mode = 2 is not match the axes [0, 1, 2] in 't'!"),
    (_new_axes, [0], "AbC11", "Not support mode = AbC11 in 't'!"),
    (_new_perm, [0, 1, 2], "ABc11", "Not support mode = ABc11 in 't'!"),
    (_new_pads, [0, 0], "ab1c", "Not support mode = ab1c in 't'!"),
]


@pytest.mark.parametrize("fn,value,mode,msg", ERRORS, ids=[f"{f.__name__}-{m}" for f, _, m, _ in ERRORS])
def test_unknown_patterns_and_too_many_axes_are_errors(fn, value, mode, msg, logs):
    with pytest.raises(Exception, match=msg.replace("[", r"\[").replace("]", r"\]")):
        fn(value, mode, "t")


def test_a_shape_too_long_for_its_pattern_comes_back_with_a_warning(logs):
    assert _new_shape([1, 2, 3, 4], "AB1C", "t") == [1, 2, 3, 4]
    assert any("n_dims_mode = 3 is not match the shape [1, 2, 3, 4] in 't'!" in t for t in texts(logs))


def test_axes_outside_a_two_dimensional_pattern_fail():
    for mode in ("1A1B", "11AB"):
        with pytest.raises(IndexError):
            _new_axes([2], mode, "t")


def one_node(op, x_shapes, inits=(), outs=1, **attrs):
    ins = [f"x{i}" for i in range(len(x_shapes))] + [t.name for t in inits]
    outputs = [f"y{i}" for i in range(outs)]
    n = helper.make_node(op, ins, outputs, name="n", **attrs)
    return make_model([n], [(f"x{i}", s) for i, s in enumerate(x_shapes)], [(o, None) for o in outputs], list(inits))


def i64(name, v):
    return init(name, np.array(v, np.int64))


def f32(name, shape, seed=0):
    return init(name, np.random.default_rng(seed).standard_normal(shape).astype(np.float32))


LIFTED = {
    "conv1d": one_node("Conv", [[1, 4, 16]], [f32("w", [8, 4, 3]), f32("b", [8])], kernel_shape=[3], pads=[1, 2],
                       strides=[2]),
    "conv2d_input_lifted_from_3d": one_node("Conv", [[1, 4, 10]], [f32("w", [6, 4, 1])]),
    "deconv1d_output_shape": one_node("ConvTranspose", [[1, 4, 8]], [f32("w", [4, 2, 3])], kernel_shape=[3],
                                      strides=[2], output_shape=[17]),
    "reducemean_keepdims_0": one_node("ReduceMean", [[2, 3, 4]], axes=[2], keepdims=0),
    "reducemean_2d": one_node("ReduceMean", [[8, 16]], axes=[-1]),
    "transpose3d": one_node("Transpose", [[2, 3, 5]], perm=[0, 2, 1]),
    "transpose2d": one_node("Transpose", [[8, 16]], perm=[1, 0]),
    "pad3d": one_node("Pad", [[1, 16, 8]], [i64("p", [0, 1, 2, 0, 3, 4])]),
    "pad1d": one_node("Pad", [[7]], [i64("p", [2, 1])]),
    # below opset 11 the pads are an attribute, lifted like the input
    "pad3d_attr": make_model([helper.make_node("Pad", ["x0"], ["y0"], name="n", pads=[0, 1, 2, 0, 3, 4], value=1.5)],
                             [("x0", [1, 16, 8])], [("y0", None)], opset=10),
    "pad1d_attr": make_model([helper.make_node("Pad", ["x0"], ["y0"], name="n", pads=[2, 1], mode="reflect")],
                             [("x0", [7])], [("y0", None)], opset=10),
    "concat2d": one_node("Concat", [[8, 16], [8, 4]], axis=1),
    "concat1d": one_node("Concat", [[5], [3]], axis=0),
    "gather3d": one_node("Gather", [[2, 6, 5]], [i64("ix", [4, 0, 1])], axis=1),
    "gather_scalar_index": one_node("Gather", [[6, 5]], [i64("ix", 2)], axis=0),
    "add_rank_mix": one_node("Add", [[8, 16], [16]]),
    # an empty target the lift leaves as it is: no store into a constant without values
    "expand_to_no_shape": one_node("Expand", [[3, 5]], [init("e", np.zeros([0], np.int64))]),
}


@pytest.mark.parametrize("model", LIFTED.values(), ids=LIFTED.keys())
def test_lifted_operators_keep_their_outputs(model):
    op = model.graph.node[0].op_type
    keys = [k for k, e in dims.cvt_dims.items() if e["ops"] == [op] and k.startswith("unsqueeze_to_4d")]
    fused = check_rule(model, keys, after_ops=_lifted_ops(model), exact=False)
    from vexo.api.model_net import IRGraph
    ir = IRGraph(fused)
    lifted = next(n for n in fused.graph.node if n.op_type == op)
    for x in list(lifted.input[:1]) + list(lifted.output):
        s = ir.get_shape(x)
        assert s is None or len(s) == 4 or op in ("Transpose", "ReduceMean", "Gather")


def _lifted_ops(model):
    n = model.graph.node[0]
    consts = {t.name for t in model.graph.initializer}
    n_in = sum(1 for i in n.input if i not in consts)
    if n.op_type in ("Gather", "ReduceMean", "Transpose", "Pad", "Conv"):
        n_in = 1
    return ["Reshape"] * n_in + [n.op_type] + ["Reshape"] * len(n.output)


def test_refusals_leave_the_graph_unchanged(logs):
    # a 4-D operator, an unknown output shape, and a Slice whose axes are computed
    four = one_node("Relu", [[1, 2, 3, 4]])
    check_rule(four, ["unsqueeze_to_4d_relu"], after_ops=None)
    sl = helper.make_node("Slice", ["x0", "st", "en", "ax"], ["y"], name="n")
    m = make_model([sl], [("x0", [6]), ("ax", [1], TensorProto.INT64)], [("y", [1])],
                   [i64("st", [0]), i64("en", [1])])
    with pytest.raises(Exception, match="Only support constant 'axes' in Slice 'n'!"):
        fuse(m, ["unsqueeze_to_4d_slice"])
    # computed ScatterND indices: refused before anything is touched
    sh = helper.make_node("Cast", ["i"], ["ic"], name="c", to=7)
    sc = helper.make_node("ScatterND", ["x0", "ic", "u"], ["y"], name="n")
    m = make_model([sh, sc], [("x0", [2, 3, 4]), ("i", [1, 3]), ("u", [1])], [("y", None)])
    check_rule(m, ["unsqueeze_to_4d_scatternd"], after_ops=None, same_outputs=False)


def resize(x_shape, params, opset=18, **attrs):
    names = [t.name if t is not None else "" for t in params]
    n = helper.make_node("Resize", ["x0", *names], ["y"], name="n", **{"mode": "nearest", **attrs})
    return make_model([n], [("x0", x_shape)], [("y", None)], [t for t in params if t is not None], opset=opset)


# Resize-18 can scale the listed axes only (renumbered for the lifted node, the values kept),
# or keep the aspect ratio over all axes (the inserted unit axes would count too: it stays).
# Resize-10 has no roi: its second input is the scales, lifted like those of later opsets.
LIFTED_RESIZE = ["Reshape", "Resize", "Reshape"]
RESIZES = {
    "listed_axes_scales": (resize([1, 2, 4], [None, init("sc", np.array([2], np.float32))], axes=[2]), LIFTED_RESIZE),
    "listed_axes_sizes": (resize([3, 4], [None, None, i64("sz", [7])], axes=[-1]), LIFTED_RESIZE),
    "listed_first_axis": (resize([3, 4], [None, None, i64("sz", [5])], axes=[0]), LIFTED_RESIZE),
    "listed_two_axes": (resize([2, 3, 4], [None, init("sc", np.array([2, 1.5], np.float32))], axes=[1, 2]),
                        LIFTED_RESIZE),
    "aspect_ratio_not_larger": (resize([2, 3, 4], [None, None, i64("sz", [4, 6, 8])],
                                       keep_aspect_ratio_policy="not_larger"), None),
    "aspect_ratio_not_smaller": (resize([2, 3, 4], [None, None, i64("sz", [2, 6, 6])],
                                        keep_aspect_ratio_policy="not_smaller"), None),
    "aspect_ratio_of_listed_axes": (resize([2, 3, 4], [None, None, i64("sz", [6, 6])], axes=[1, 2],
                                           keep_aspect_ratio_policy="not_larger"), LIFTED_RESIZE),
    # onnxruntime keeps the size of axes listed by negative numbers here; renumbered they scale
    "aspect_ratio_of_negative_axes": (resize([2, 3, 4], [None, None, i64("sz", [8])], axes=[-1],
                                             keep_aspect_ratio_policy="not_larger"), None),
    "opset10_scales": (resize([1, 2, 4], [init("sc", np.array([1, 1, 2], np.float32))], opset=10), LIFTED_RESIZE),
    "opset10_linear_scales": (resize([1, 2, 4], [init("sc", np.array([1, 1, 2], np.float32))], opset=10,
                                     mode="linear"), LIFTED_RESIZE),
    "opset10_2d_scales": (resize([3, 4], [init("sc", np.array([2, 2], np.float32))], opset=10), LIFTED_RESIZE),
}


@pytest.mark.parametrize("model,after", RESIZES.values(), ids=RESIZES.keys())
def test_resize_parameters_follow_the_lifted_axes(model, after):
    fused = check_rule(model, ["unsqueeze_to_4d_resize"], after_ops=after)
    if after:
        onnx.shape_inference.infer_shapes(fused, strict_mode=True)


def test_shared_constant_keeps_its_shape_for_other_readers():
    c = f32("c", [16])
    a = helper.make_node("Add", ["x0", "c"], ["y0"], name="n")
    b = helper.make_node("Add", ["x1", "c"], ["y1"], name="m")
    m = make_model([a, b], [("x0", [8, 16]), ("x1", [1, 2, 3, 4, 16])], [("y0", None), ("y1", None)], [c])
    fused = check_rule(m, ["unsqueeze_to_4d_add"], after_ops=["Reshape", "Add", "Reshape", "Add"])
    consts = {t.name: list(t.dims) for t in fused.graph.initializer}
    m_new = next(n for n in fused.graph.node if n.name == "m")
    assert consts[m_new.input[1]] == [16]


# the dimension that lands on the channel axis: the largest, or one of at least 4
PATTERNS = [([1, 16, 8], [1, 16, 1, 8]), ([32, 2, 2], [1, 32, 2, 2]), ([2, 1, 100], [2, 100, 1, 1]),
            ([2, 3, 100], [2, 3, 1, 100]), ([3, 2, 100], [1, 3, 2, 100]), ([3, 5, 100], [3, 5, 1, 100]),
            ([4, 2, 100], [1, 4, 2, 100]), ([8, 16], [1, 8, 1, 16]), ([7], [1, 7, 1, 1])]


@pytest.mark.parametrize("shape,lifted", PATTERNS, ids=[str(s) for s, _ in PATTERNS])
def test_relu_is_lifted_by_its_shape(shape, lifted):
    from onnx import numpy_helper
    fused = check_rule(one_node("Relu", [shape]), ["unsqueeze_to_4d_relu"], after_ops=["Reshape", "Relu", "Reshape"],
                       exact=True)
    consts = {t.name: numpy_helper.to_array(t).tolist() for t in fused.graph.initializer}
    assert consts[fused.graph.node[0].input[1]] == lifted


def int_outputs(model, *outs):
    for o in model.graph.output:
        if o.name in outs:
            o.type.tensor_type.elem_type = TensorProto.INT64
    return model


# One operator of each kind whose axis, axes or perm the lifting renumbers: (model, where it
# reads them, its rank).
RENUMBERED = {
    "argmax": (int_outputs(one_node("ArgMax", [[2, 3, 4]], axis=1), "y0"), "axis", 3),
    "argmin_1d": (int_outputs(one_node("ArgMin", [[6]], axis=0), "y0"), "axis", 1),
    "concat": (one_node("Concat", [[8, 16], [8, 4]], axis=1), "axis", 2),
    "split": (one_node("Split", [[2, 6, 4]], outs=2, axis=1), "axis", 3),
    "softmax": (one_node("Softmax", [[2, 3, 4]], axis=-1), "axis", 3),
    "logsoftmax": (one_node("LogSoftmax", [[8, 16]], axis=1), "axis", 2),
    "exsoftmax13": (one_node("exSoftmax13", [[2, 3, 4]], axis=1), "axis", 3),
    "lpnormalization": (one_node("LpNormalization", [[2, 3, 4]], axis=-1), "axis", 3),
    "gather": (one_node("Gather", [[2, 6, 5]], [i64("ix", [4, 0, 1])], axis=1), "axis", 3),
    "topk": (int_outputs(one_node("TopK", [[2, 6, 5]], [i64("k", [2])], outs=2, axis=1), "y1"), "axis", 3),
    "reducemax": (one_node("ReduceMax", [[2, 3, 4]], axes=[0, 2]), "axes", 3),
    "reducemean": (one_node("ReduceMean", [[8, 16]], axes=[0, -1]), "axes", 2),
    "reducemin": (one_node("ReduceMin", [[2, 3, 4]], axes=[1, 2], keepdims=0), "axes", 3),
    "reducel2": (one_node("ReduceL2", [[2, 3, 4]], axes=[0, 1]), "axes", 3),
    "reducesum": (one_node("ReduceSum", [[2, 3, 4]], [i64("ax", [0, 2])]), 1, 3),
    "slice": (one_node("Slice", [[4, 6, 8]], [i64("st", [0, 1]), i64("en", [2, 5]), i64("ax", [0, 2])]), 3, 3),
    "resize": (RESIZES["listed_two_axes"][0], "axes", 3),
    "transpose": (one_node("Transpose", [[2, 3, 5]], perm=[0, 2, 1]), "perm", 3),
}
OUT_OF_RANGE = [(f"{kind}-{form}", model, m) for kind, (model, slot, rank) in RENUMBERED.items()
                for form, m in out_of_range_forms(model, slot, rank, perm=slot == "perm").items()]
# Pads of a 2-D tensor on a 3-D one: the [A, C, 1, B] pattern picks six entries.
PAD_3D = one_node("Pad", [[2, 1, 100]], [i64("p", [0, 0, 1, 0, 0, 2])])
PAD_SHORT = with_recorded_shapes(PAD_3D)
PAD_SHORT.graph.initializer[0].CopyFrom(i64("p", [0, 1, 0, 2]))
OUT_OF_RANGE.append(("pad-pads_of_rank_2", PAD_3D, PAD_SHORT))


@pytest.mark.parametrize("name,valid,model", OUT_OF_RANGE, ids=[c[0] for c in OUT_OF_RANGE])
def test_axes_and_perms_out_of_range_are_left_alone(name, valid, model, logs):
    # No renumbering takes a value the node's rank has no place for (2^40 would wrap to a
    # valid axis in a 32-bit reader): the node stays for the checker to name. The in-range
    # form is lifted.
    op = model.graph.node[0].op_type
    keys = [k for k, e in dims.cvt_dims.items() if e["ops"] == [op] and k.startswith("unsqueeze_to_4d")]
    assert "Reshape" in op_types(fuse(valid, keys)[0].model)
    ir, _ = fuse(model, keys)
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]
