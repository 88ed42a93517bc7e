"""Global poolings as cascades the NPU runs: GlobalAveragePool as depthwise Convs (the
registered cascade with its quantisation records, and the stacked-root form called
directly), GlobalMaxPool as MaxPools, and the stage plan both use."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import make_model, retyped, texts
from rule_case import assert_same_outputs, check_rule, fuse, run_ort
from vexo.api import fuse_rules
from vexo.api.model_net import IRGraph
from vexo.api.rules import conv

GAP, GMP = "convert_global_avgpool_to_conv", "tiling_global_maxpool"
RNG = np.random.default_rng(5)


def attr(node, name):
    found = [a for a in node.attribute if a.name == name]
    return helper.get_attribute_value(found[0]) if found else None


def pool_model(op, shape, relu=False):
    """x -> [Relu ->] op -> y, y of the pooled shape when the input has one."""
    out = None if shape is None or isinstance(shape[2], str) else list(shape[:2]) + [1] * (len(shape) - 2)
    nodes = [helper.make_node(op, ["t" if relu else "x"], ["y"], name="pool")]
    if relu:
        nodes.insert(0, helper.make_node("Relu", ["x"], ["t"], name="relu"))
    return make_model(nodes, [("x", shape)], [("y", out)])


def consts(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def rec(name, lo, hi):
    return dict(name=name, dtype="int8", qtype="int8", qmethod="", min=[lo], max=[hi], scale=[0.1], zero_point=[0])


# ---- the stage plan

@pytest.mark.parametrize("i,kernels,pads", [
    (0, [], []), (1, [], []), (2, [2], [0]), (6, [6], [0]), (7, [7], [0]), (8, [7, 2], [6, 0]), (13, [7, 2], [1, 0]),
    (14, [7, 2], [0, 0]), (20, [7, 3], [1, 0]), (48, [7, 7], [1, 0]), (49, [7, 7], [0, 0]),
    (50, [7, 7, 2], [6, 6, 0]), (56, [7, 7, 2], [0, 6, 0]), (64, [7, 7, 2], [6, 4, 0]), (100, [7, 7, 3], [5, 6, 0]),
    (224, [7, 7, 5], [0, 3, 0]), (343, [7, 7, 7], [0, 0, 0]), (344, [7, 7, 7, 2], [6, 6, 6, 0]),
    (2401, [7, 7, 7, 7], [0, 0, 0, 0]),
    # at the top of the integer type the ceiling must not overflow
    (2**63 - 1, [7] * 22 + [3], [0, 0, 4, 4, 1, 6, 4, 1, 6, 1, 2, 4, 5, 5, 0, 6, 5, 6, 5, 2, 3, 4, 0]),
])
def test_stage_plan(i, kernels, pads):
    assert conv._tile_global_pool_to_conv(i, 7) == (kernels, pads)


def test_stage_plan_other_windows_and_a_window_that_never_shrinks():
    assert conv._tile_global_pool_to_conv(10, 3) == ([3, 3, 2], [2, 2, 0])
    assert conv._tile_global_pool_to_conv(i=5, kernel_size=2) == ([2, 2, 2], [1, 1, 0])
    with pytest.raises(ValueError, match=r"kernel_size\(1\) must be at least 2"):
        conv._tile_global_pool_to_conv(20, 1)


@pytest.mark.parametrize("args,valid", [
    ((7, 2, 7, 12), 6), ((7, 0, 7, 5), 7), ((7, 0, 7, 70), 7), ((1, 0, 7, 9), 1), ((7, 4, 7, 70), 7),
    ((7, 4, 7, 10), 5), ((7, 6, 7, 64), 7), ((2, 0, 7, 1), 2),
])
def test_valid_count_of_a_stage_window(args, valid):
    assert conv._cal_scale_up(*args) == valid


# ---- GlobalAveragePool as a depthwise cascade (the registered rule)

@pytest.mark.parametrize("hw,kernels,pads", [
    ((7, 7), [[7, 7]], [[0, 0, 0, 0]]),
    ((12, 12), [[7, 7], [2, 2]], [[1, 1, 1, 1], [0, 0, 0, 0]]),
    ((70, 70), [[7, 7], [7, 7], [2, 2]], [[0, 0, 0, 0], [2, 2, 2, 2], [0, 0, 0, 0]]),
    ((1, 9), [[1, 7], [1, 2]], [[0, 2, 0, 3], [0, 0, 0, 0]]),          # the short axis gets 1-wide stages
    ((14, 50), [[7, 7], [2, 7], [1, 2]], [[0, 3, 0, 3], [0, 3, 0, 3], [0, 0, 0, 0]]),
])
def test_global_avgpool_becomes_a_depthwise_cascade(hw, kernels, pads):
    model = pool_model("GlobalAveragePool", [1, 3, *hw])
    ir, _ = fuse(model, [GAP])
    fused = ir.model
    assert_same_outputs(model, fused, {"x": RNG.standard_normal((1, 3, *hw)).astype(np.float32)}, exact=False)
    nodes = list(fused.graph.node)
    assert [n.op_type for n in nodes] == ["Conv"] * len(kernels)
    assert [n.name for n in nodes] == [f"pool_2conv{t}" for t in range(len(kernels))]
    assert [attr(n, "kernel_shape") for n in nodes] == kernels and [attr(n, "pads") for n in nodes] == pads
    assert all(attr(n, "strides") == [7, 7] and attr(n, "group") == 3 and attr(n, "auto_pad") == b"NOTSET"
               for n in nodes)
    assert nodes[0].input[0] == "x" and nodes[-1].output[0] == "y"
    assert all(a.input[0] == b.output[0] for a, b in zip(nodes[1:], nodes))
    w = np.float32((1.0 / (hw[0] * hw[1])) ** (1 / len(kernels)))
    c = consts(fused)
    for n in nodes:
        assert c[n.input[1]].dtype == np.float32 and (c[n.input[1]] == w).all()
        assert c[n.input[1]].shape == (3, 1, *attr(n, "kernel_shape")) and (c[n.input[2]] == 0).all()
    assert ir.weights_for_align == [name for n in nodes for name in n.input[1:]]
    assert {k: dict(v) for k, v in ir.op_convert_history.items()} == {
        n.name: {"from": "pool", "from_op": "GlobalAveragePool"} for n in nodes}


def with_user_node(model, name):
    """`model` with a Relu named `name` on its output, as a second graph output."""
    model.graph.node.append(helper.make_node("Relu", ["y"], ["z"], name=name))
    model.graph.output.append(helper.make_tensor_value_info("z", TensorProto.FLOAT, None))
    return model


def test_cascade_records_follow_their_convs_past_a_taken_name():
    # A user's node bears a stage's made name: each record must name its own Conv.
    model = with_user_node(pool_model("GlobalAveragePool", [1, 3, 12, 12]), "pool_2conv0")
    ir, _ = fuse(model, [GAP])
    convs = [n.name for n in ir.model.graph.node if n.op_type == "Conv"]
    assert len(convs) == 2 and "pool_2conv0" not in convs
    assert {k: dict(v) for k, v in ir.op_convert_history.items()} == {
        n: {"from": "pool", "from_op": "GlobalAveragePool"} for n in convs}


def test_global_avgpool_of_7x7_has_the_float32_weight():
    fused = check_rule(pool_model("GlobalAveragePool", [1, 2, 7, 7]), [GAP], ["Conv"])
    w = consts(fused)[fused.graph.node[0].input[1]]
    assert w.flat[0] == np.float32(0.020408163)


def test_global_avgpool_over_one_cell_is_removed_also_with_dynamic_shapes(logs):
    check_rule(pool_model("GlobalAveragePool", [1, 3, 1, 1], relu=True), [GAP], ["Relu"])
    model = pool_model("GlobalAveragePool", [1, 3, 1, 1], relu=True)
    ir, _ = fuse(model, [GAP], dynamic_shapes={"x": [[1, 3, 1, 1], [2, 3, 1, 1]]}, dynamic_diff={})
    assert [n.op_type for n in ir.model.graph.node] == ["Relu"] and texts(logs, "WARNING") == []


def rule(key):
    return (fuse_rules.convert_rules.get(key) or fuse_rules.hardware_rules[key])["proc"]


def direct(key, model, tab=None, **graph_kw):
    """The rule called on the pool node: (graph, removed, added, table after)."""
    ir = IRGraph(model, **graph_kw)
    tab = {} if tab is None else tab
    pool = [n for n in ir.model.graph.node if n.name == "pool"]
    rm, add = rule(key)(ir, pool, tab)
    return ir, rm, add, tab


@pytest.mark.parametrize("hw,factors", [
    ((12, 12), [36 / 12]),                                   # 6 x 6 real cells x 1/12
    ((64, 64), [49 / 16, (49 / 16) ** 2]),                   # 7 x 7 each stage, w = 1/16
])
def test_quantised_cascade_records_scaled_ranges(hw, factors):
    tab = {"x": rec("x", -1.0, 2.0), "y": rec("y", -0.5, 0.5)}
    ir, rm, add, tab = direct(GAP, pool_model("GlobalAveragePool", [1, 3, *hw]), tab)
    assert [n.name for n in rm] == ["pool"] and len(add) == len(factors) + 1
    for n, f in zip(add, factors):
        r = tab[n.output[0]]
        assert r["name"] == n.output[0] and r["min"] == pytest.approx([-f]) and r["max"] == pytest.approx([2 * f])
        assert r["scale"] == [0.1] and r["dtype"] == "int8"
    assert list(tab) == ["x", "y"] + [n.output[0] for n in add[:-1]] and tab["y"]["min"] == [-0.5]


def test_quantised_7x7_makes_no_record():
    _, _, add, tab = direct(GAP, pool_model("GlobalAveragePool", [1, 3, 7, 7]), {"x": rec("x", -1.0, 1.0)})
    assert len(add) == 1 and list(tab) == ["x"]


@pytest.mark.parametrize("key,model,tab", [
    (GAP, pool_model("GlobalAveragePool", [1, 3, 14, 14]), {"y": rec("y", 0.0, 1.0)}),   # no record for x
    (GAP, pool_model("GlobalAveragePool", [1, 3, 14]), None),
    (GAP, pool_model("GlobalAveragePool", [1, 3, 4, 14, 14]), None),
    (GAP, pool_model("GlobalAveragePool", ["n", 3, "h", "w"]), None),
    (GAP, pool_model("GlobalAveragePool", [1, 3, 0, 14]), None),
    (GAP, pool_model("GlobalAveragePool", None), None),
    (GAP, retyped(pool_model("GlobalAveragePool", [1, 3, 14, 14]), TensorProto.DOUBLE), None),
    (GMP, pool_model("GlobalMaxPool", [1, 3, 14, 14]), {"x": rec("x", 0, 1), "y": rec("y", 0, 1)}),
    (GMP, pool_model("GlobalMaxPool", [1, 3, 14, 14, 2]), None),
    (GMP, pool_model("GlobalMaxPool", [1, 3, "h", 14]), None),
    (GMP, pool_model("GlobalMaxPool", [1, 3, 0, 0]), None),
])
def test_global_pool_declines_and_changes_nothing(key, model, tab, logs):
    before = dict(tab or {})
    ir, rm, add, tab = direct(key, model, tab)
    assert (rm, add) == ([], [])
    assert tab == before and ir.weights_for_align == [] and not ir.op_convert_history
    assert {t.name for t in ir.model.graph.initializer} == set() and texts(logs) == []


@pytest.mark.parametrize("key,message", [
    (GAP, "The 'dynamic_input' function is enabled, disable convert_global_avgpool_to_conv!"),
    (GMP, "The 'dynamic_input' function is enabled, disable tiling_global_maxpool2!"),
])
def test_global_pool_on_a_dynamic_graph_declines_with_a_warning(key, message, logs):
    op = "GlobalAveragePool" if key == GAP else "GlobalMaxPool"
    ir, rm, add, _ = direct(key, pool_model(op, [1, 3, 14, 14]), dynamic_shapes={"x": [[1, 3, 14, 14]]},
                            dynamic_diff={})
    assert (rm, add) == ([], []) and not ir.op_convert_history
    (warned,) = texts(logs, "WARNING")
    assert message in warned


# ---- GlobalMaxPool as MaxPools

@pytest.mark.parametrize("hw,kernels,pads", [
    ((7, 7), [[7, 7]], [[0, 0, 0, 0]]),
    ((8, 8), [[7, 7], [2, 2]], [[3, 3, 3, 3], [0, 0, 0, 0]]),
    ((13, 13), [[7, 7], [2, 2]], [[0, 0, 1, 1], [0, 0, 0, 0]]),
    ((20, 20), [[7, 7], [3, 3]], [[0, 0, 1, 1], [0, 0, 0, 0]]),
    ((14, 50), [[7, 7], [2, 7], [1, 2]], [[0, 3, 0, 3], [0, 3, 0, 3], [0, 0, 0, 0]]),
    ((1, 100), [[1, 7], [1, 7], [1, 3]], [[0, 2, 0, 3], [0, 3, 0, 3], [0, 0, 0, 0]]),
    ((2, 2), [[2, 2]], [[0, 0, 0, 0]]),
])
def test_global_maxpool_becomes_a_maxpool_cascade(hw, kernels, pads):
    model = pool_model("GlobalMaxPool", [1, 3, *hw])
    ir, _ = fuse(model, [GMP])
    fused = ir.model
    assert_same_outputs(model, fused, {"x": RNG.standard_normal((1, 3, *hw)).astype(np.float32)}, exact=True)
    nodes = list(fused.graph.node)
    assert [n.name for n in nodes] == [f"pool_tile{i}" for i in range(len(kernels))]
    assert [attr(n, "kernel_shape") for n in nodes] == kernels and [attr(n, "strides") for n in nodes] == kernels
    assert [attr(n, "pads") for n in nodes] == pads
    assert all([a.name for a in n.attribute] == ["auto_pad", "kernel_shape", "pads", "strides"] for n in nodes)
    assert [n.output[0] for n in nodes] == [n.name for n in nodes[:-1]] + ["y"]
    assert {k: dict(v) for k, v in ir.op_convert_history.items()} == {
        n.name: {"from": "pool", "from_op": "GlobalMaxPool"} for n in nodes}


def test_global_maxpool_over_one_cell_is_removed_and_one_quantised_end_does_not_stop_it():
    check_rule(pool_model("GlobalMaxPool", [1, 3, 1, 1], relu=True), [GMP], ["Relu"])
    _, rm, add, _ = direct(GMP, pool_model("GlobalMaxPool", [1, 3, 8, 8]), {"x": rec("x", 0, 1)})
    assert [n.name for n in rm] == ["pool"] and len(add) == 2


# ---- the stacked-root form, called directly

STACK = conv._p_convert_global_avgpool_to_conv


def stacked(shape, tab=None):
    ir = IRGraph(pool_model("GlobalAveragePool", shape))
    tab = {} if tab is None else tab
    rm, add = STACK(ir, list(ir.model.graph.node), tab)
    return ir, rm, add, tab


@pytest.mark.parametrize("hw,kernels,strides,pads,root", [
    ((1, 1), [[1, 1]], [[1, 1]], [[0, 0, 0, 0]], 1),
    ((8, 8), [[8, 8]], [[1, 1]], [[0, 0, 0, 0]], 1),
    ((8, 9), [[2, 3], [4, 3]], [[2, 3], [1, 1]], [[0, 0, 0, 0]] * 2, 2),
    ((7, 13), [[7, 2], [1, 7]], [[7, 2], [1, 1]], [[0, 0, 0, 1], [0, 0, 0, 0]], 2),
    ((49, 49), [[7, 7], [7, 7]], [[7, 7], [1, 1]], [[0, 0, 0, 0]] * 2, 2),
    ((64, 64), [[4, 4]] * 3, [[4, 4], [4, 4], [1, 1]], [[0, 0, 0, 0]] * 3, 3),
    ((5, 100), [[5, 5], [1, 4], [1, 5]], [[5, 5], [1, 4], [1, 1]], [[0, 0, 0, 0]] * 3, 3),
    ((50, 50), [[5, 5], [2, 2], [5, 5]], [[5, 5], [2, 2], [1, 1]], [[0, 0, 0, 0]] * 3, 3),
])
def test_stacked_root_stages(hw, kernels, strides, pads, root):
    model = pool_model("GlobalAveragePool", [1, 4, *hw])
    ir, rm, add, _ = stacked([1, 4, *hw])
    assert [n.name for n in rm] == ["pool"]
    names = {1: ["pool_2conv"], 2: ["pool_2conv_dw0", "pool_2conv"],
             3: ["pool_2conv_dw0", "pool_2conv_dw1", "pool_2conv"]}[len(kernels)]
    assert [n.name for n in add] == names
    assert [attr(n, "kernel_shape") for n in add] == kernels and [attr(n, "strides") for n in add] == strides
    assert [attr(n, "pads") for n in add] == pads and all(attr(n, "group") == 4 for n in add)
    assert [n.output[0] for n in add] == ["y_dw0", "y_dw1"][:len(add) - 1] + ["y"]
    c = consts(ir.model)
    area = hw[0] * hw[1]
    w = np.float32({1: 1.0 / area, 2: 1.0 / np.sqrt(area), 3: 1.0 / np.cbrt(area)}[root])
    assert all(c[n.input[1]].shape == (4, 1, *attr(n, "kernel_shape")) and (c[n.input[1]] == w).all() for n in add)
    assert all(len(n.input) == 2 for n in add)
    assert set(ir.op_convert_history) == set(names)
    fused = ir.model  # a copy: the graph's own model stays as it is
    del fused.graph.node[:]
    fused.graph.node.extend(add)
    x = {"x": RNG.standard_normal((1, 4, *hw)).astype(np.float32)}
    np.testing.assert_allclose(run_ort(fused, x)[0], run_ort(model, x)[0], rtol=1e-5, atol=1e-6)


def test_stacked_root_stages_take_free_names():
    ir = IRGraph(with_user_node(pool_model("GlobalAveragePool", [1, 4, 16, 16]), "pool_2conv"))
    rm, add = STACK(ir, [n for n in ir.model.graph.node if n.name == "pool"], {})
    names = [n.name for n in add]
    assert len(names) == 2 and "pool_2conv" not in names
    assert set(ir.op_convert_history) == set(names)


@pytest.mark.parametrize("hw", [(16, 16), (8, 9), (64, 64), (5, 100)])
def test_stacked_root_inner_records_cover_their_values(hw):
    # A window's sum spreads wider than the mean of the plane: the inner tensors' ranges
    # come from the input's, scaled stage by stage, not from the pooled output's.
    model = pool_model("GlobalAveragePool", [1, 4, *hw])
    x = RNG.uniform(-1.0, 2.0, (1, 4, *hw)).astype(np.float32)
    y = run_ort(model, {"x": x})[0]
    tab = {"x": rec("x", float(x.min()), float(x.max())), "y": rec("y", float(y.min()), float(y.max()))}
    ir, _, add, tab = stacked([1, 4, *hw], tab)
    inner = [n.output[0] for n in add[:-1]]
    assert list(tab) == ["x", "y"] + inner and all(tab[t]["name"] == t for t in inner)
    fused = ir.model  # a copy: the graph's own model stays as it is
    del fused.graph.node[:]
    fused.graph.node.extend(add)
    fused.graph.output.extend([helper.make_tensor_value_info(t, 1, None) for t in inner])
    for t, v in zip(inner, run_ort(fused, {"x": x})[1:]):
        assert tab[t]["min"][0] <= v.min() + 1e-6 and v.max() <= tab[t]["max"][0] + 1e-6, t
    _, _, add, tab = stacked([1, 4, 8, 8], {"x": rec("x", -1.0, 1.0), "y": rec("y", -1.0, 1.0)})
    assert list(tab) == ["x", "y"]


def test_stacked_root_hands_long_axes_to_the_cascade():
    _, rm, add, _ = stacked([1, 2, 344, 1])
    assert [n.name for n in rm] == ["pool"] and [n.name for n in add] == [f"pool_2conv{t}" for t in range(4)]


@pytest.mark.parametrize("shape", [[1, 4, 8], [1, 4, 2, 8, 8], [1, 4, 0, 8], [1, 4, "h", 8], None])
def test_stacked_root_declines(shape):
    ir, rm, add, _ = stacked(shape)
    assert (rm, add) == ([], []) and not ir.op_convert_history and not list(ir.model.graph.initializer)
