"""MaxPools rewritten for the NPU: a cascade of small kernels, a clipped MaxPool and a Tile,
GlobalMaxPool, and a MaxPool with a strided 1x1 Conv behind it."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import make_model, retyped, texts
from rule_case import check_rule

CASCADE, TILE = "tiling_maxpool", "convert_maxpool_to_maxpool_tile"
GLOBAL, STRIDE = "convert_maxpool_to_global_maxpool", "convert_maxpool_to_maxpool_conv"


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def pool_model(x_shape, indices=None, extra=(), x_name="x", **attrs):
    """x -> MaxPool -> y; `indices` "read" gives the pool an indices output a Relu reads,
    "unread" one that nobody reads."""
    outs = ["y", "ind"] if indices else ["y"]
    nodes = [helper.make_node("MaxPool", [x_name], outs, name="mp", **attrs)] + list(extra)
    outputs = [("y", None)]
    if indices == "read":
        nodes.append(helper.make_node("Cast", ["ind"], ["indf"], name="cast", to=1))
        outputs.append(("indf", None))
    inputs = [("x", list(x_shape))]
    if x_name != "x":
        nodes.insert(0, helper.make_node("Relu", ["x"], [x_name], name="relu"))
    return make_model(nodes, inputs, outputs)


def assert_declined(model, keys, **kw):
    check_rule(model, keys, None, same_outputs=False, **kw)


def data_flow_kernels(model):
    """The stage kernels from the input to the output."""
    by_input = {n.input[0]: n for n in model.graph.node}
    kernels, t = [], "x"
    while t in by_input:
        n = by_input[t]
        kernels.append(attr(n, "kernel_shape")[0])
        t = n.output[0]
    assert t == "y"
    return kernels


# ---- cascade

@pytest.mark.parametrize("k,kernels", [
    (8, [3, 3, 4]), (9, [3, 3, 3, 3]), (10, [4, 3, 3, 3]), (11, [4, 3, 4, 3]), (12, [4, 4, 4, 3]),
    (13, [4, 4, 4, 4]), (14, [3, 3, 4, 4, 4]), (15, [3, 3, 4, 3, 3, 4]), (16, [3, 3, 3, 3, 3, 3, 4]),
    (17, [3] * 8),
])
def test_long_square_maxpool_runs_as_a_cascade(k, kernels):
    model = pool_model([1, 2, 20, 20], kernel_shape=[k, k])
    fused = check_rule(model, [CASCADE], ["MaxPool"] * len(kernels), exact=True)
    assert data_flow_kernels(fused) == kernels
    for n in fused.graph.node:
        assert attr(n, "strides") == [1, 1] and attr(n, "ceil_mode") == 0 and attr(n, "pads") == [0, 0, 0, 0]
        assert [a.name for a in n.attribute] == ["kernel_shape", "strides", "pads", "ceil_mode"]


def test_cascade_splits_the_pads_and_names_the_stages_by_depth():
    model = pool_model([1, 2, 16, 16], kernel_shape=[13, 13], pads=[6, 6, 6, 6])
    fused = check_rule(model, [CASCADE], ["MaxPool"] * 4, exact=True)
    rows = [(n.name, n.input[0], n.output[0], attr(n, "kernel_shape"), attr(n, "pads")[0]) for n in fused.graph.node]
    assert rows == [("y_0_1", "x", "y_0_1", [4, 4], 2), ("y_0", "y_0_1", "y_0", [4, 4], 1),
                    ("y_1", "y_0", "y_1", [4, 4], 2), ("y", "y_1", "y", [4, 4], 1)]
    fused = check_rule(pool_model([1, 2, 16, 16], kernel_shape=[12, 12], pads=[5, 5, 5, 5]), [CASCADE],
                       ["MaxPool"] * 4, exact=True)
    by_input = {n.input[0]: n for n in fused.graph.node}
    pads, t = [], "x"
    while t in by_input:
        pads.append(attr(by_input[t], "pads")[0])
        t = by_input[t].output[0]
    assert pads == [2, 1, 1, 1]


def test_cascade_steps_over_a_name_the_graph_holds():
    model = pool_model([1, 2, 12, 12], x_name="y_0", kernel_shape=[9, 9])
    fused = check_rule(model, [CASCADE], ["Relu"] + ["MaxPool"] * 4, exact=True)
    names = [n.name for n in fused.graph.node]
    outs = [o for n in fused.graph.node for o in n.output]
    assert len(set(names)) == len(names) and len(set(outs)) == len(outs) and "y_0_1" in outs


@pytest.mark.parametrize("attrs,indices", [
    (dict(kernel_shape=[7, 7]), None),
    (dict(kernel_shape=[9, 8]), None),
    (dict(kernel_shape=[8, 9]), None),
    (dict(kernel_shape=[8, 8], strides=[1, 2]), None),
    (dict(kernel_shape=[8, 8], auto_pad="VALID"), None),
    (dict(kernel_shape=[8, 8], auto_pad="SAME_UPPER"), None),
    (dict(kernel_shape=[8, 8], ceil_mode=1), None),
    (dict(kernel_shape=[8, 8], pads=[1, 1, 1, 2]), None),
    (dict(kernel_shape=[8, 8], dilations=[2, 2]), None),
    (dict(kernel_shape=[8, 8]), "read"),
])
def test_cascade_left_alone(attrs, indices):
    assert_declined(pool_model([1, 2, 20, 20], indices=indices, **attrs), [CASCADE])


def test_cascade_left_alone_for_other_than_two_spatial_axes():
    assert_declined(pool_model([1, 2, 20], kernel_shape=[9]), [CASCADE])
    assert_declined(pool_model([1, 2, 12, 12, 12], kernel_shape=[9, 9, 9]), [CASCADE])


def test_cascade_of_a_pool_with_unread_indices_keeps_them_on_the_last_stage():
    fused = check_rule(pool_model([1, 2, 12, 12], indices="unread", kernel_shape=[9, 9]), [CASCADE],
                       ["MaxPool"] * 4, exact=True)
    (last,) = [n for n in fused.graph.node if n.output[0] == "y"]
    assert list(last.output) == ["y", "ind"]


# ---- kernel longer than the input: MaxPool + Tile

@pytest.mark.parametrize("x_shape,attrs,kernel,pads,repeats", [
    ([1, 8, 3, 3], dict(kernel_shape=[5, 5], pads=[2, 2, 2, 2]), [3, 3], [0, 0, 0, 0], [1, 1, 3, 3]),
    ([1, 8, 2, 16], dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1]), [2, 3], [0, 1, 0, 1], [1, 1, 2, 1]),
    ([1, 8, 3, 16], dict(kernel_shape=[4, 3], pads=[1, 0, 0, 0], strides=[2, 1]), [3, 3], [0, 0, 0, 0],
     [1, 1, 1, 1]),
])
def test_kernel_longer_than_input_runs_as_maxpool_and_tile(x_shape, attrs, kernel, pads, repeats):
    fused = check_rule(pool_model(x_shape, **attrs), [TILE], ["MaxPool", "Tile"], exact=True)
    mp, tile = fused.graph.node
    assert mp.name == "mp" and mp.input[0] == "x" and mp.output[0] != "y"
    assert attr(mp, "kernel_shape") == kernel and attr(mp, "pads") == pads and attr(mp, "auto_pad") == b"NOTSET"
    assert attr(mp, "strides") == attrs.get("strides", [1, 1]) and attr(mp, "dilations") == [1, 1]
    rep = numpy_helper.to_array(next(t for t in fused.graph.initializer if t.name == tile.input[1]))
    assert rep.dtype == np.int64 and rep.tolist() == repeats
    assert list(tile.input)[0] == mp.output[0] and list(tile.output) == ["y"]


@pytest.mark.parametrize("target", ["t3", "w1"])
def test_maxpool_tile_is_off_on_some_targets_without_a_warning(logs, target):
    assert_declined(pool_model([1, 8, 3, 3], kernel_shape=[5, 5], pads=[2, 2, 2, 2]), [TILE], npu_target=target,
                    dynamic_shapes={"x": [[1, 8, 3, 3], [2, 8, 3, 3]]}, dynamic_diff={})
    assert texts(logs, "WARNING") == []


def test_maxpool_tile_is_off_with_dynamic_shapes_with_a_warning(logs):
    assert_declined(pool_model([1, 8, 3, 3], kernel_shape=[5, 5], pads=[2, 2, 2, 2]), [TILE],
                    dynamic_shapes={"x": [[1, 8, 3, 3], [2, 8, 3, 3]]}, dynamic_diff={})
    assert any("The 'dynamic_input' function is enabled, disable _p_convert_maxpool_to_maxpool_tile!" in t
               for t in texts(logs, "WARNING"))


@pytest.mark.parametrize("x_shape,attrs,indices", [
    ([1, 8, 3, 3], dict(kernel_shape=[3, 3]), None),                                  # no axis clipped
    ([1, 8, 3], dict(kernel_shape=[5], pads=[2, 2]), None),
    ([1, 8, 3, 3], dict(kernel_shape=[5, 5], pads=[2, 2, 2, 2]), "read"),
    ([1, 8, 3, 3], dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], dilations=[2, 2]), None),
    ([1, 8, 3, 3], dict(kernel_shape=[5, 5], auto_pad="SAME_UPPER"), None),
    ([1, 8, 4, 8], dict(kernel_shape=[5, 3], pads=[2, 1, 2, 1]), None),               # windows miss a row
])
def test_maxpool_tile_left_alone(x_shape, attrs, indices):
    assert_declined(pool_model(x_shape, indices=indices, **attrs), [TILE])


# ---- whole plane: GlobalMaxPool

@pytest.mark.parametrize("x_shape,kernel", [([1, 64, 10, 10], [10, 10]), ([1, 4, 8, 3], [8, 3]),
                                            ([1, 4, 9, 9], [9, 9])])
def test_whole_plane_maxpool_becomes_global(x_shape, kernel):
    fused = check_rule(pool_model(x_shape, kernel_shape=kernel), [GLOBAL], ["GlobalMaxPool"], exact=True)
    (node,) = fused.graph.node
    assert node.name == "mp_2gmp" and list(node.input) == ["x"] and list(node.output) == ["y"]
    assert not node.attribute


def test_global_maxpool_name_steps_over_a_taken_one():
    relu = helper.make_node("Relu", ["y"], ["z"], name="mp_2gmp")
    model = make_model([helper.make_node("MaxPool", ["x"], ["y"], name="mp", kernel_shape=[8, 8]), relu],
                       [("x", [1, 2, 8, 8])], [("z", None)])
    fused = check_rule(model, [GLOBAL], ["GlobalMaxPool", "Relu"], exact=True)
    assert fused.graph.node[0].name == "mp_2gmp+"


@pytest.mark.parametrize("x_shape,attrs,indices", [
    ([1, 4, 7, 7], dict(kernel_shape=[7, 7]), None),
    ([1, 4, 10, 10], dict(kernel_shape=[10, 10], pads=[0, 0, 1, 1]), None),
    ([1, 4, 12, 12], dict(kernel_shape=[10, 10], strides=[10, 10]), None),
    ([1, 4, 10, 20], dict(kernel_shape=[10, 10]), None),
    ([1, 4, 10], dict(kernel_shape=[10]), None),
    ([1, 4, 10, 10], dict(kernel_shape=[10, 10]), "read"),
])
def test_global_maxpool_left_alone(x_shape, attrs, indices):
    assert_declined(pool_model(x_shape, indices=indices, **attrs), [GLOBAL])


# ---- stride longer than the kernel: MaxPool + strided 1x1 Conv

@pytest.mark.parametrize("x_shape,attrs,pool_stride,conv_stride", [
    ([1, 8, 16, 16], dict(kernel_shape=[2, 2], strides=[4, 4], pads=[0, 0, 0, 0]), [2, 2], [2, 2]),
    ([1, 8, 16, 16], dict(kernel_shape=[3, 3], strides=[4, 4]), [2, 2], [2, 2]),
    ([1, 8, 16, 16], dict(kernel_shape=[4, 4], strides=[6, 6]), [3, 3], [2, 2]),
    ([1, 8, 20, 20], dict(kernel_shape=[4, 4], strides=[9, 9]), [1, 1], [9, 9]),
    ([1, 8, 16, 16], dict(kernel_shape=[2, 2], strides=[3, 3]), [1, 1], [3, 3]),
    ([1, 8, 16, 16], dict(kernel_shape=[3, 2], strides=[5, 6]), [1, 2], [5, 3]),
    ([1, 8, 16, 16], dict(kernel_shape=[2, 3], strides=[4, 1]), [2, 1], [2, 1]),
    ([1, 8, 17, 17], dict(kernel_shape=[3, 3], strides=[4, 4], pads=[1, 1, 1, 1], dilations=[2, 2]), [2, 2], [2, 2]),
    ([1, 8, 18, 18], dict(kernel_shape=[2, 2], strides=[4, 4], ceil_mode=1), [2, 2], [2, 2]),  # no extra window
])
def test_long_stride_moves_onto_a_1x1_conv(x_shape, attrs, pool_stride, conv_stride):
    fused = check_rule(pool_model(x_shape, **attrs), [STRIDE], ["MaxPool", "Conv"], exact=True)
    mp, conv = fused.graph.node
    assert mp.name == "mp" and attr(mp, "strides") == pool_stride and attr(mp, "pads") == attrs.get("pads")
    assert attr(mp, "ceil_mode") == attrs.get("ceil_mode", 0) and attr(mp, "dilations") == attrs.get(
        "dilations", [1, 1])
    assert conv.input[0] == mp.output[0] and list(conv.output) == ["y"]
    assert attr(conv, "strides") == conv_stride and attr(conv, "group") == x_shape[1]
    assert attr(conv, "kernel_shape") == [1, 1] and attr(conv, "pads") == [0, 0, 0, 0]
    w = numpy_helper.to_array(next(t for t in fused.graph.initializer if t.name == conv.input[1]))
    assert w.dtype == np.float32 and w.shape == (x_shape[1], 1, 1, 1) and (w == 1).all()


@pytest.mark.parametrize("x_shape,attrs,indices", [
    ([1, 8, 16, 16], dict(kernel_shape=[3, 3], strides=[3, 3]), None),
    ([1, 8, 16, 16], dict(kernel_shape=[3, 3], strides=[2, 2]), None),
    ([1, 8, 16, 16], dict(kernel_shape=[3, 3]), None),
    ([1, 8, 16], dict(kernel_shape=[2], strides=[4]), None),
    ([1, 8, 16, 16], dict(kernel_shape=[2, 2], strides=[4, 4]), "read"),
    ([1, 8, 15, 15], dict(kernel_shape=[3, 3], strides=[4, 4], auto_pad="SAME_UPPER"), None),  # shifted windows
    ([1, 8, 6, 6], dict(kernel_shape=[2, 2], strides=[3, 3], ceil_mode=1), None),  # a window only ceil adds
])
def test_long_stride_left_alone(x_shape, attrs, indices):
    assert_declined(pool_model(x_shape, indices=indices, **attrs), [STRIDE])


@pytest.mark.parametrize("elem", [TensorProto.DOUBLE, TensorProto.INT8])  # a MaxPool takes both
@pytest.mark.parametrize("key,x_shape,attrs", [
    (GLOBAL, [1, 4, 10, 10], dict(kernel_shape=[10, 10])),
    (STRIDE, [1, 8, 16, 16], dict(kernel_shape=[2, 2], strides=[4, 4])),
])
def test_rewrites_decline_data_the_global_pool_or_conv_cannot_take(elem, key, x_shape, attrs):
    assert_declined(retyped(pool_model(x_shape, **attrs), elem), [key])


@pytest.mark.parametrize("opset", [7, 9])  # MaxPool takes ceil_mode and dilations from opset 10 on
@pytest.mark.parametrize("key,x_shape,attrs,after", [
    (CASCADE, [1, 2, 20, 20], dict(kernel_shape=[9, 9]), ["MaxPool"] * 4),
    (TILE, [1, 2, 3, 3], dict(kernel_shape=[5, 5], pads=[2, 2, 2, 2]), ["MaxPool", "Tile"]),
    (STRIDE, [1, 2, 12, 12], dict(kernel_shape=[2, 2], strides=[3, 3]), ["MaxPool", "Conv"]),
])
def test_rewrites_write_only_the_pool_attributes_of_an_old_opset(opset, key, x_shape, attrs, after):
    model = pool_model(x_shape, **attrs)
    model.opset_import[0].version = opset
    model.ir_version = 7
    fused = check_rule(model, [key], after, exact=True)
    assert not [a for n in fused.graph.node if n.op_type == "MaxPool" for a in n.attribute
                if a.name in ("ceil_mode", "dilations")]
