"""Channel Concats and Splits whose parts start off the target's channel alignment unit, widened
by 1x1 selection Convs (rules called directly): aligned boundaries, equal outputs."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model
from rule_case import assert_same_outputs
from vexo.api.model_net import IRGraph
from vexo.api.rules import dims

UNITS = {"lite": 8, "v2": 16}


def graph_of(model, target):
    ir = IRGraph(model, npu_target=target)
    ir.act_quant_dtype = "int8"
    return ir


def applied(ir, rm, add, model):
    """The model with the rule's nodes inserted in graph order."""
    nodes = list(ir.model.graph.node)
    for n in add:
        if any(o in list(m.input) for o in n.output for m in nodes):
            first = min(i for i, m in enumerate(nodes) if any(o in m.input for o in n.output))
            nodes.insert(first, n)
        else:
            nodes.append(n)
    return make_model(nodes, list(model.graph.input), list(model.graph.output), list(ir.model.graph.initializer))


def concat_model(chs, const_at=None, repeat_first=False):
    rng = np.random.default_rng(3)
    ins, nodes, inits, names = [], [], [], []
    for k, c in enumerate(chs):
        name = f"x{k}"
        if k == const_at:
            inits.append(init(name, rng.standard_normal([1, c, 4, 4]).astype(np.float32)))
        else:
            ins.append((f"in{k}", [1, c, 4, 4]))
            nodes.append(helper.make_node("Relu", [f"in{k}"], [name], name=f"r{k}"))
        names.append(name)
    if repeat_first:
        names.insert(1, names[0])
    nodes.append(helper.make_node("Concat", names, ["t"], name="cc", axis=1))
    nodes.append(helper.make_node("Sigmoid", ["t"], ["y"], name="s"))
    return make_model(nodes, ins, [("y", None)], inits)


CONCATS = [([3, 5, 7], None, False), ([5, 7], 0, False), ([7, 3, 5], None, True), ([3, 16, 5], 1, False)]


@pytest.mark.parametrize("target", UNITS)
@pytest.mark.parametrize("chs,const_at,repeat", CONCATS, ids=[str(c) for c in CONCATS])
def test_concat_parts_start_on_aligned_channels(target, chs, const_at, repeat):
    model = concat_model(chs, const_at, repeat)
    ir = graph_of(model, target)
    cc = next(n for n in ir.model.graph.node if n.op_type == "Concat")
    rm, add = dims._p_convert_concat_to_conv_concat(ir, [cc], {})
    unit = UNITS[target]
    convs = [n for n in add if n.op_type == "Conv"]
    assert rm == [] and convs == add and add[-1].output[0] == "t"
    new = applied(ir, rm, add, model)
    ir2 = IRGraph(new)
    cc = next(n for n in new.graph.node if n.op_type == "Concat")
    starts = np.cumsum([0] + [ir2.get_shape(i)[1] for i in cc.input])[:-1]
    assert all(s % unit == 0 for s in starts)
    assert sorted(ir.weights_for_align) == sorted(n.input[1] for n in convs)
    assert_same_outputs(model, new, {i.name: np.random.default_rng(1).standard_normal(
        [d.dim_value for d in i.type.tensor_type.shape.dim]).astype(np.float32) for i in model.graph.input}, False)


def test_concat_that_needs_no_alignment_or_is_off_the_channel_axis_stays():
    for model, target in ((concat_model([8, 16, 3]), "lite"), (concat_model([16, 5]), "v2")):
        ir = graph_of(model, target)
        cc = next(n for n in ir.model.graph.node if n.op_type == "Concat")
        assert dims._p_convert_concat_to_conv_concat(ir, [cc], {}) == ([], []) and ir.weights_for_align == []
    m = concat_model([3, 5])
    m.graph.node[-2].attribute[0].i = -3
    ir = graph_of(m, "lite")
    assert dims._p_convert_concat_to_conv_concat(ir, [ir.model.graph.node[-2]], {}) == ([], [])


def split_model(chs, dead=()):
    outs = [f"o{k}" for k in range(len(chs))]
    nodes = [helper.make_node("Relu", ["x"], ["xr"], name="r"),
             helper.make_node("Split", ["xr", "s"], outs, name="sp", axis=1)]
    finals = []
    for k, o in enumerate(outs):
        if k in dead:
            continue
        nodes.append(helper.make_node("Sigmoid", [o], [o + "s"], name=o + "_s"))
        finals.append((o + "s", None))
    return make_model(nodes, [("x", [1, sum(chs), 3, 3])], finals, [init("s", np.array(chs, np.int64))])


SPLITS = [([3, 5, 7], ()), ([7, 5, 3], (1,)), ([5, 3], ())]


@pytest.mark.parametrize("target", UNITS)
@pytest.mark.parametrize("chs,dead", SPLITS, ids=[str(c) for c in SPLITS])
def test_split_parts_start_on_aligned_channels(target, chs, dead):
    model = split_model(chs, dead)
    ir = graph_of(model, target)
    sp = next(n for n in ir.model.graph.node if n.op_type == "Split")
    rm, add = dims._p_convert_split_to_conv_split(ir, [sp], {})
    unit = UNITS[target]
    assert rm == [] and [n.op_type for n in add] == ["Conv"] * len(add)
    new = applied(ir, rm, add, model)
    from onnx import numpy_helper
    sp = next(n for n in new.graph.node if n.op_type == "Split")
    sizes = numpy_helper.to_array(next(t for t in new.graph.initializer if t.name == sp.input[1])).tolist()
    assert all(s % unit == 0 for s in np.cumsum([0] + sizes[:-1]))
    assert ir.weights_for_align == []
    feeds = {"x": np.random.default_rng(2).standard_normal([1, sum(chs), 3, 3]).astype(np.float32)}
    assert_same_outputs(model, new, feeds, False)


def test_split_with_inconsistent_channels_or_nothing_to_trim_stays():
    ir = graph_of(split_model([3, 5, 7]), "lite")
    ir.set_shape("xr", [1, 16, 3, 3], False)  # not the outputs' 15 channels
    sp = next(n for n in ir.model.graph.node if n.op_type == "Split")
    assert dims._p_convert_split_to_conv_split(ir, [sp], {}) == ([], [])
    ir = graph_of(split_model([3, 5, 7], dead=(0, 1)), "lite")
    sp = next(n for n in ir.model.graph.node if n.op_type == "Split")
    assert dims._p_convert_split_to_conv_split(ir, [sp], {}) == ([], [])


@pytest.mark.parametrize("chs", [c for c, _ in SPLITS], ids=str)
def test_split_whose_sizes_are_fed_stays(chs):
    # The aligned sizes would replace the graph input that holds them.
    outs = [(f"o{k}", [1, c, 3, 3]) for k, c in enumerate(chs)]
    sp = helper.make_node("Split", ["x", "s"], [o for o, _ in outs], name="sp", axis=1)
    model = make_model([sp], [("x", [1, sum(chs), 3, 3]), ("s", [len(chs)], TensorProto.INT64)], outs)
    ir = graph_of(model, "lite")
    assert dims._p_convert_split_to_conv_split(ir, [ir.model.graph.node[0]], {}) == ([], [])


def with_offset(model, tensor, size, value):
    """`tensor` (a Relu's output, `size` square) has `value` added at one place by a constant."""
    c = np.zeros([1, 1, size, size], np.float32)
    c[0, 0, 1, 1] = value
    for n in model.graph.node:
        if n.op_type == "Relu" and n.output[0] == tensor:
            n.output[0] = tensor + "_r"
    model.graph.node.insert(1, helper.make_node("Add", [tensor + "_r", "inf_c"], [tensor], name="add_inf"))
    model.graph.initializer.append(init("inf_c", c))
    return model


@pytest.mark.parametrize("value,applies", [(2.0, True), (np.inf, False), (np.nan, False)])
@pytest.mark.parametrize("kind", ["concat", "split"])
def test_selection_convs_are_not_built_where_an_infinity_reaches_the_data(kind, value, applies):
    # 0 * inf in the selection weights would turn every channel at that place into NaN.
    if kind == "concat":
        model, rule, op = with_offset(concat_model([3, 5]), "x0", 4, value), dims._p_convert_concat_to_conv_concat, "Concat"
    else:
        model = with_offset(split_model([3, 5, 7]), "xr", 3, value)
        rule, op = dims._p_convert_split_to_conv_split, "Split"
    ir = graph_of(model, "lite")
    node = next(n for n in ir.model.graph.node if n.op_type == op)
    assert (rule(ir, [node], {}) != ([], [])) == applies


def swap_model(shapes, const_last=False, twice=False, consumer="Reshape"):
    rng = np.random.default_rng(4)
    ins, nodes, names, inits = [], [], [], []
    for k, s in enumerate(shapes):
        if const_last and k == len(shapes) - 1:
            inits.append(init("c", rng.standard_normal(s).astype(np.float32)))
            names.append("c")
            continue
        ins.append((f"in{k}", s))
        nodes.append(helper.make_node("Reshape", [f"in{k}", f"s{k}"], [f"x{k}"], name=f"r{k}"))
        inits.append(init(f"s{k}", np.array(s, np.int64)))
        names.append(f"x{k}")
    if twice:
        names.append("c")
    nodes.append(helper.make_node("Concat", names, ["y"], name="cc", axis=1))
    out = list(shapes[0])
    out[1] = sum(s[1] for s in shapes) + (shapes[-1][1] if twice else 0)
    if consumer == "Reshape":
        nodes.append(helper.make_node("Reshape", ["y", "so"], ["z"], name="ro"))
        inits.append(init("so", np.array([out[0], -1], np.int64)))
    else:
        nodes.append(helper.make_node(consumer, ["y"], ["z"], name="ro"))
    return make_model(nodes, ins, [("z", None)], inits)


SWAPS = [
    ([[1, 3, 1, 20], [1, 5, 1, 20], [1, 7, 1, 20]], False, [1, 1, 15, 20]),
    ([[2, 3, 4, 1], [2, 5, 4, 1]], False, [1, 2, 8, 4]),
    ([[2, 3, 1, 1], [2, 7, 1, 1]], True, [1, 2, 10, 1]),
]


@pytest.mark.parametrize("shapes,const_last,joined", SWAPS, ids=[str(s[0]) for s in SWAPS])
def test_channel_concat_of_unit_spatial_extent_joins_views_on_axis_2(shapes, const_last, joined):
    model = swap_model(shapes, const_last)
    ir = graph_of(model, "lite")
    cc = next(n for n in ir.model.graph.node if n.op_type == "Concat")
    rm, add = dims._p_swap_concat_axis_avoid_channel_concat(ir, [cc], {})
    n_in = len(shapes) - (1 if const_last else 0)
    assert rm == [] and [n.op_type for n in add] == ["Reshape"] * (n_in + 1)
    new = applied(ir, rm, add, model)
    cc = next(n for n in new.graph.node if n.op_type == "Concat")
    assert IRGraph(new).get_shape(cc.output[0]) == joined
    feeds = {i.name: np.random.default_rng(6).standard_normal([d.dim_value for d in i.type.tensor_type.shape.dim])
             .astype(np.float32) for i in model.graph.input}
    assert_same_outputs(model, new, feeds, True)


def test_concat_axis_swap_declines():
    for model in (swap_model([[1, 3, 2, 20], [1, 5, 2, 20]]),  # no unit spatial axis
                  swap_model([[1, 3, 1, 20], [1, 5, 1, 20]], consumer="Relu"),
                  swap_model([[1, 3, 1, 4], [1, 5, 1, 4]], const_last=True, twice=True),
                  swap_model([[1, 0, 1, 20], [1, 5, 1, 20]])):  # an empty part
        ir = graph_of(model, "lite")
        before = [str(n) for n in ir.model.graph.node], [str(t) for t in ir.model.graph.initializer]
        cc = next(n for n in ir.model.graph.node if n.op_type == "Concat")
        assert dims._p_swap_concat_axis_avoid_channel_concat(ir, [cc], {}) == ([], [])
        assert ([str(n) for n in ir.model.graph.node], [str(t) for t in ir.model.graph.initializer]) == before
