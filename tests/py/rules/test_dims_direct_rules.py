"""The dimension rules no table lists, called directly as the fusion pass would call them:
ReduceMean as a Conv or a pool, a 1x1 Resize as Tiles, the NHWC consumers of a TensorFlow
Transpose put in NCHW, and a broadcasting Mul through Expands; the applied results give the
original outputs."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, random_feeds, texts
from rule_case import assert_same_outputs
from vexo.api.model_net import IRGraph
from vexo.api.rules import dims


def consts(model):
    return {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}


def attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def call(model, proc, anchor, **graph_kw):
    """`proc` on the node named `anchor`, its result applied as the pass applies one."""
    ir = IRGraph(model, **graph_kw)
    ir.verbose = True
    node = next(n for n in ir.model.graph.node if n.name == anchor)
    rm, add = proc(ir, [node], {})
    if rm:
        ir.remove_nodes(rm)
    if add:
        ir.insert_nodes(add)
    return ir, rm, add


def same_outputs(model, ir, exact=False):
    assert_same_outputs(model, ir.model, random_feeds(model), exact)


# ---- ReduceMean as a Conv or a pool

def mean_model(x_shape, axes, keepdims=1, dtype=TensorProto.FLOAT):
    node = helper.make_node("ReduceMean", ["x"], ["r"], name="rm", axes=axes, keepdims=keepdims)
    return make_model([node, helper.make_node("Identity", ["r"], ["y"], name="id")], [("x", x_shape, dtype)],
                      [("y", None, dtype)])


@pytest.mark.parametrize("x_shape, axes, keepdims, kinds, kernel", [
    ([1, 64, 32, 32], [1], 1, ["Conv"], [1, 1]),
    ([1, 64, 32, 32], [-3], 1, ["Conv"], [1, 1]),
    ([1, 64, 32, 16], [2], 1, ["AveragePool"], [32, 1]),
    ([1, 64, 32, 16], [3], 0, ["AveragePool", "Reshape"], [1, 16]),
    ([1, 8, 6, 5], [2, 3], 1, ["GlobalAveragePool"], None),
    ([1, 8, 6, 5], [2, 3], 0, ["GlobalAveragePool", "Reshape"], None),
])
def test_reduce_mean_becomes_a_conv_or_a_pool(x_shape, axes, keepdims, kinds, kernel):
    model = mean_model(x_shape, axes, keepdims)
    ir, rm, add = call(model, dims._p_convert_reduce_mean_to_avgpool, "rm")
    assert [n.name for n in rm] == ["rm"] and [n.op_type for n in add] == kinds
    pool = add[0]
    assert pool.name == "rm_2avg" and add[-1].output[0] == "r"
    if kernel:
        assert attrs(pool)["kernel_shape"] == kernel and attrs(pool)["pads"] == [0, 0, 0, 0]
    if kinds[0] == "Conv":
        w = consts(ir.model)[pool.input[1]]
        assert w.shape == (1, 64, 1, 1) and w.dtype == np.float32 and (w == np.float32(1 / 64)).all()
        assert "group" not in attrs(pool) and len(pool.input) == 2
    same_outputs(model, ir)


@pytest.mark.parametrize("axes, keepdims", [([1], 1), ([2], 0), ([2, 3], 1), ([2, 3], 0)])
def test_reduce_mean_pool_keeps_off_a_node_name_the_graph_holds(axes, keepdims):
    model = mean_model([1, 8, 6, 5], axes, keepdims)
    model.graph.node.append(helper.make_node("Sigmoid", ["x"], ["q"], name="rm_2avg"))
    model.graph.output.append(helper.make_tensor_value_info("q", TensorProto.FLOAT, [1, 8, 6, 5]))
    ir, _, add = call(model, dims._p_convert_reduce_mean_to_avgpool, "rm")
    names = [n.name for n in ir.model.graph.node]
    assert add and "rm_2avg" not in [n.name for n in add] and len(set(names)) == len(names)
    same_outputs(model, ir)


@pytest.mark.parametrize("x_shape, axes, dtype", [
    ([1, 8, 6, 5], [0], TensorProto.FLOAT), ([1, 8, 6, 5], [-4], TensorProto.FLOAT),
    ([1, 8, 6, 5], [3, 2], TensorProto.FLOAT), ([1, 8, 6, 5], [1, 2], TensorProto.FLOAT),
    ([1, 8, 6, 5], [1, 2, 3], TensorProto.FLOAT), ([8, 6, 5], [1], TensorProto.FLOAT),
    ([1, 8, 6, 5], [1], TensorProto.INT32),
    # onnxruntime has no float64 pools or Conv
    ([1, 8, 6, 5], [2], TensorProto.DOUBLE), ([1, 8, 6, 5], [1], TensorProto.DOUBLE),
    # an empty map or channel axis: the pools and the Conv take none, the mean is NaN
    ([2, 3, 0, 4], [1], TensorProto.FLOAT), ([2, 3, 0, 4], [2], TensorProto.FLOAT),
    ([2, 3, 4, 0], [2, 3], TensorProto.FLOAT), ([2, 0, 4, 5], [3], TensorProto.FLOAT),
])
def test_other_reduce_means_stay(x_shape, axes, dtype):
    _, rm, add = call(mean_model(x_shape, axes, dtype=dtype), dims._p_convert_reduce_mean_to_avgpool, "rm")
    assert (rm, add) == ([], [])


def test_reduce_mean_of_float16_is_taken():
    _, rm, add = call(mean_model([1, 8, 6, 5], [2], dtype=TensorProto.FLOAT16), dims._p_convert_reduce_mean_to_avgpool,
                      "rm")
    assert [n.op_type for n in add] == ["AveragePool"]


# ---- a 1x1 Resize as Tiles

@pytest.mark.parametrize("x, tiles", [
    (1, [1]), (8, [8]), (12, [6, 2]), (24, [8, 3]), (27, [3, 3, 3]), (60, [6, 5, 2]), (64, [8, 8]),
    (96, [8, 6, 2]), (100, [5, 5, 4]), (128, [8, 8, 2]), (216, [8, 3, 3, 3]), (512, [8, 8, 8]),
    (81, [3, 3, 3, 3]), (11, []), (22, []), (513, []),
])
def test_sizes_split_into_factors_of_at_most_8(x, tiles):
    assert dims._1x1_resize_to_tile_size(x, 512, 8) == tiles


def resize_model(x_shape, out_hw, name="rs", taken=None):
    out = list(x_shape[:2]) + list(out_hw)
    scales = np.array([1, 1] + [o / i for o, i in zip(out_hw, x_shape[2:])], np.float32)
    nodes = [helper.make_node("Resize", ["x", "", "sc"], ["r"], name=name, mode="nearest"),
             helper.make_node("Identity", ["r"], ["y"], name="id")]
    inits = [init("sc", scales)]
    outputs = [("y", out)]
    if taken:  # another node's constant under the name the rule would form
        inits.append(init(taken, np.array([7, 7, 7, 7], np.int64)))
        nodes.append(helper.make_node("Identity", [taken], ["k"], name="keep"))
        outputs.append(("k", [4], TensorProto.INT64))
    return make_model(nodes, [("x", list(x_shape))], outputs, inits)


@pytest.mark.parametrize("out_hw, repeats", [
    ([8, 5], [[1, 1, 8, 5]]),
    ([12, 5], [[1, 1, 6, 5], [1, 1, 2, 1]]),
    ([96, 1], [[1, 1, 8, 1], [1, 1, 6, 1], [1, 1, 2, 1]]),
    ([27, 27], [[1, 1, 3, 3]] * 3),
    ([1, 1], [[1, 1, 1, 1]]),
])
def test_1x1_resize_becomes_tiles(out_hw, repeats):
    model = resize_model([1, 16, 1, 1], out_hw)
    ir, rm, add = call(model, dims._p_convert_1x1_resize_to_tile, "rs")
    assert [n.name for n in rm] == ["rs"] and [n.op_type for n in add] == ["Tile"] * len(repeats)
    got = consts(ir.model)
    assert [got[t.input[1]].tolist() for t in add] == repeats
    if len(add) == 1:
        assert add[0].name == "rs_2tile" and list(add[0].input) == ["x", "rs_2tile_repeats_0"]
    else:
        assert [t.name for t in add] == [f"rs_2tile_tile_{k}" for k in range(len(add))]
        assert [t.input[1] for t in add] == [f"rs_2tile_repeats_{k}" for k in range(len(add))]
        assert add[0].output[0] == "rs_2tile_tile_out_0" and add[1].input[0] == add[0].output[0]
    assert add[0].input[0] == "x" and add[-1].output[0] == "r"
    same_outputs(model, ir, exact=True)


def test_taken_repeats_name_keeps_its_value():
    model = resize_model([1, 4, 1, 1], [8, 5], taken="rs_2tile_repeats_0")
    ir, _, add = call(model, dims._p_convert_1x1_resize_to_tile, "rs")
    assert add[0].input[1] != "rs_2tile_repeats_0"
    assert consts(ir.model)["rs_2tile_repeats_0"].tolist() == [7, 7, 7, 7]
    same_outputs(model, ir, exact=True)


@pytest.mark.parametrize("out_hw, taken", [([8, 5], "rs_2tile"), ([12, 5], "rs_2tile_tile_1")])
def test_tiles_keep_off_node_names_the_graph_holds(out_hw, taken):
    model = resize_model([1, 4, 1, 1], out_hw)
    model.graph.node.append(helper.make_node("Relu", ["x"], ["q"], name=taken))
    model.graph.output.append(helper.make_tensor_value_info("q", TensorProto.FLOAT, [1, 4, 1, 1]))
    ir, _, add = call(model, dims._p_convert_1x1_resize_to_tile, "rs")
    names = [n.name for n in ir.model.graph.node]
    assert taken not in [t.name for t in add] and len(set(names)) == len(names)
    same_outputs(model, ir, exact=True)


@pytest.mark.parametrize("x_shape, out_hw", [
    ([1, 4, 1, 1], [513, 4]), ([1, 4, 1, 1], [11, 4]), ([1, 4, 1, 1], [4, 22]), ([1, 4, 1, 1], [81, 4]),
    ([1, 4, 1, 1], [216, 2]), ([1, 4, 2, 1], [8, 4]), ([1, 4, 1, 2], [8, 4]),
])
def test_other_resizes_stay(x_shape, out_hw):
    model = resize_model(x_shape, out_hw)
    ir, rm, add = call(model, dims._p_convert_1x1_resize_to_tile, "rs")
    assert (rm, add) == ([], []) and set(consts(ir.model)) == {"sc"}


def test_resize_of_rank_3_stays():
    node = helper.make_node("Resize", ["x", "", "sc"], ["y"], name="rs", mode="nearest")
    model = make_model([node], [("x", [4, 1, 1])], [("y", [4, 2, 2])], [init("sc", np.array([1, 2, 2], np.float32))])
    assert call(model, dims._p_convert_1x1_resize_to_tile, "rs")[1:] == ([], [])


# ---- NHWC consumers of a TensorFlow Transpose

def nhwc_model(consumers, producer="tf2onnx", perm=(0, 2, 3, 1), extra_inits=()):
    """x [1, 3, 4, 5] -> Transpose(perm) -> t [1, 4, 5, 3], read by `consumers` (nodes writing o0, o1...)."""
    attrs_ = {} if perm is None else {"perm": list(perm)}
    nodes = [helper.make_node("Transpose", ["x"], ["t"], name="tp", **attrs_)] + consumers
    outputs = [(o, None) for n in consumers for o in n.output]
    model = make_model(nodes, [("x", [1, 3, 4, 5])], outputs, list(extra_inits))
    model.producer_name = producer
    return model


def mul_c(c, op="Mul", name="m", out="o0"):
    return helper.make_node(op, ["t", name + "_c"], [out], name=name), init(name + "_c", np.asarray(c, np.float32))


C3 = np.arange(3, dtype=np.float32) + 1


@pytest.mark.parametrize("op, c, new_shape", [
    ("Mul", C3, (1, 3, 1, 1)),
    ("Add", np.float32(2.5), (1, 1, 1, 1)),
    ("Add", np.arange(60, dtype=np.float32).reshape(4, 5, 3), (1, 3, 4, 5)),
    ("Mul", np.arange(60, dtype=np.float32).reshape(1, 4, 5, 3), (1, 3, 4, 5)),
])
def test_nhwc_mul_and_add_are_put_in_nchw(op, c, new_shape):
    node, c_init = mul_c(c, op)
    model = nhwc_model([node], extra_inits=[c_init])
    ir, rm, add = call(model, dims._p_convert_tf_nhwc_to_nchw, "tp")
    assert rm == [] and [(n.op_type, attrs(n)["perm"]) for n in add] == [("Transpose", [0, 3, 1, 2]),
                                                                         ("Transpose", [0, 2, 3, 1])]
    mul = next(n for n in ir.model.graph.node if n.name == "m")
    assert mul.input[0] == add[0].output[0] and add[1].input[0] == mul.output[0] and add[1].output[0] == "o0"
    assert consts(ir.model)["m_c"].shape == new_shape
    same_outputs(model, ir, exact=True)


def test_each_supported_consumer_is_wrapped_and_others_stay():
    pads = helper.make_node("Pad", ["t", "pads"], ["o0"], name="pad")
    clip = helper.make_node("Clip", ["t", "lo", "hi"], ["o1"], name="clip")
    twice = helper.make_node("Mul", ["t", "t"], ["o2"], name="twice")
    leaky = helper.make_node("LeakyRelu", ["t"], ["o3"], name="leaky", alpha=0.2)
    conv = helper.make_node("Conv", ["t", "w"], ["o4"], name="conv")
    inits = [init("pads", np.arange(8, dtype=np.int64)), init("lo", np.float32(-0.5)), init("hi", np.float32(0.5)),
             init("w", np.ones([2, 4, 1, 1], np.float32))]
    model = nhwc_model([pads, clip, twice, leaky, conv], extra_inits=inits)
    ir, rm, add = call(model, dims._p_convert_tf_nhwc_to_nchw, "tp")
    # Front Transposes in input order, then the back ones, consumer by consumer.
    front, back = [0, 3, 1, 2], [0, 2, 3, 1]
    assert [attrs(n)["perm"] for n in add] == [front, back, front, back, front, front, back, front, back]
    assert consts(ir.model)["pads"].tolist() == [0, 3, 1, 2, 4, 7, 5, 6]
    nodes = {n.name: n for n in ir.model.graph.node}
    assert list(nodes["clip"].input[1:]) == ["lo", "hi"] and list(nodes["conv"].input) == ["t", "w"]
    assert nodes["twice"].input[0] != nodes["twice"].input[1]
    same_outputs(model, ir, exact=True)


@pytest.mark.parametrize("in_branch", [False, True])
def test_nhwc_consumers_are_rewired_as_nodes_the_firing_holds(monkeypatch, in_branch):
    # through the fusion pass under its audit: the consumers are no matched nodes. A consumer
    # inside an If branch stays: the Transposes placed in the graph are no values it can read.
    from rule_case import branch_feeds, fuse, with_branch
    from vexo.api import fuse_rules, pass_driver
    monkeypatch.setitem(fuse_rules.fuse_rules, "nhwc_test", {"ops": ["Transpose"], "proc": dims._p_convert_tf_nhwc_to_nchw})
    m, c_init = mul_c(C3)
    a, a_init = mul_c(C3, "Add", "a", "o1")
    model = nhwc_model([m, a], extra_inits=[c_init, a_init])
    if in_branch:
        model = with_branch(model, [helper.make_node("Mul", ["t", "m_c"], ["branch_value"], name="bm")],
                            [helper.make_node("Neg", ["t"], ["branch_value"], name="bn")])
    was = pass_driver._set_fuse_audit(True)
    try:
        ir, _ = fuse(model, ["nhwc_test"])
    finally:
        pass_driver._set_fuse_audit(was)
    assert [n.op_type for n in ir.model.graph.node].count("Transpose") == 5
    if in_branch:
        branches = [[list(b.g.node) for b in m.graph.node[-1].attribute] for m in (ir.model, model)]
        assert branches[0] == branches[1]
    for feeds in branch_feeds(model) if in_branch else [random_feeds(model)]:
        assert_same_outputs(model, ir.model, feeds, True)


def test_shared_constant_is_copied_and_unlayable_consumers_stay():
    m, c_init = mul_c(C3)
    other = helper.make_node("Add", ["y2", "m_c"], ["o1"], name="other")
    deep = helper.make_node("Mul", ["t", "c5"], ["o2"], name="deep")
    model = nhwc_model([m, deep], extra_inits=[c_init, init("c5", np.ones([1, 1, 4, 5, 3], np.float32))])
    model.graph.node.append(other)
    model.graph.input.append(helper.make_tensor_value_info("y2", TensorProto.FLOAT, [3]))
    model.graph.output.append(helper.make_tensor_value_info("o1", TensorProto.FLOAT, None))
    ir, _, add = call(model, dims._p_convert_tf_nhwc_to_nchw, "tp")
    nodes = {n.name: n for n in ir.model.graph.node}
    got = consts(ir.model)
    assert got["m_c"].shape == (3,) and got[nodes["m"].input[1]].shape == (1, 3, 1, 1)
    assert list(nodes["deep"].input) == ["t", "c5"] and len(add) == 2
    same_outputs(model, ir, exact=True)


@pytest.mark.parametrize("producer, perm", [
    ("TF2ONNX", (0, 2, 3, 1)), ("pytorch", (0, 2, 3, 1)), ("", (0, 2, 3, 1)),
    ("tf2onnx", (0, 3, 1, 2)), ("tf2onnx", None),
])
def test_other_producers_and_perms_decline(producer, perm):
    node, c_init = mul_c(C3 if perm == (0, 2, 3, 1) else np.float32(2))
    model = nhwc_model([node], producer, perm, [c_init])
    ir, rm, add = call(model, dims._p_convert_tf_nhwc_to_nchw, "tp")
    assert (rm, add) == ([], []) and [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]


def test_tflite_producer_is_taken():
    node, c_init = mul_c(C3)
    ir, _, add = call(nhwc_model([node], "tflite2onnx", extra_inits=[c_init]), dims._p_convert_tf_nhwc_to_nchw, "tp")
    assert len(add) == 2


# ---- a broadcasting Mul through Expands

def mul_model(a_shape, b_shape, taken=None):
    nodes = [helper.make_node("Mul", ["x", "y"], ["z"], name="mul_0")]
    inits, outputs = [], [("z", None)]
    if taken:
        inits.append(init(taken, np.array([3, 3], np.int64)))
        nodes.append(helper.make_node("Identity", [taken], ["k"], name="keep"))
        outputs.append(("k", [2], TensorProto.INT64))
    return make_model(nodes, [("x", a_shape), ("y", b_shape)], outputs, inits)


@pytest.mark.parametrize("a_shape, b_shape, sizes", [
    ([1, 3, 1, 1], [1, 3, 8, 8], {0: [1, 1, 8, 8]}),
    ([1, 3, 1, 8], [1, 1, 8, 1], {0: [1, 1, 8, 1], 1: [1, 3, 1, 8]}),
])
def test_broadcast_mul_inputs_get_expands(a_shape, b_shape, sizes):
    model = mul_model(a_shape, b_shape)
    ir, rm, add = call(model, dims._p_broadcast_mul_expand, "mul_0")
    assert rm == [] and len(add) == len(sizes)
    mul = next(n for n in ir.model.graph.node if n.name == "mul_0")
    for e, (k, size) in zip(add, sizes.items()):
        name = "xy"[k] + "_exp_for_mul_0"
        assert (e.name, list(e.input), list(e.output)) == (name, ["xy"[k], name + "_size"], [name])
        assert mul.input[k] == name and consts(ir.model)[name + "_size"].tolist() == size
    same_outputs(model, ir, exact=True)


def test_taken_size_name_keeps_its_value():
    model = mul_model([1, 3, 1, 1], [1, 3, 8, 8], taken="x_exp_for_mul_0_size")
    ir, _, (e,) = call(model, dims._p_broadcast_mul_expand, "mul_0")
    assert e.input[1] != "x_exp_for_mul_0_size" and consts(ir.model)["x_exp_for_mul_0_size"].tolist() == [3, 3]
    same_outputs(model, ir, exact=True)


@pytest.mark.parametrize("a_shape, b_shape", [([1, 3, 8, 8], [1, 3, 8, 8]), ([3, 1, 1], [3, 8, 8]),
                                              ([1, 3, 1, 1], [3, 8, 8])])
def test_mul_of_equal_or_lower_rank_shapes_stays(a_shape, b_shape):
    assert call(mul_model(a_shape, b_shape), dims._p_broadcast_mul_expand, "mul_0")[1:] == ([], [])


def test_mul_with_dynamic_shapes_warns_and_stays(logs):
    model = mul_model([1, 3, 1, 1], [1, 3, 8, 8])
    _, rm, add = call(model, dims._p_broadcast_mul_expand, "mul_0",
                      dynamic_shapes={"x": [[1, 3, 1, 1]], "y": [[1, 3, 8, 8]]})
    assert (rm, add) == ([], [])
    assert any("The 'dynamic_input' function is enabled, disable broadcast_mul_expand!" in t
               for t in texts(logs, "WARNING"))
