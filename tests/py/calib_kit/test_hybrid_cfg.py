"""The hybrid configuration: user ranges taken into the table, layers switched to another
precision with exDataConvert nodes at the borders, and the optimiser's clean-up."""
import copy
import types
from collections.abc import Mapping

import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, texts
from vexo.api import calib_kit as ck
from vexo.api.model_net import IRGraph
from vexo.api.session import Session


class ReadOnly(Mapping):
    """A mapping that is no dict, as a caller's own configuration type may be."""

    def __init__(self, d):
        self._d = d

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


def q(name, dtype="int8", min=(-1.0,), max=(1.0,), **extra):
    return dict({"name": name, "dtype": dtype, "qtype": "asym", "qmethod": "layer", "min": list(min),
                 "max": list(max), "scale": [], "zero_point": [], "ori_min": list(min), "ori_max": list(max)},
                **extra)


def conv_relu_conv_concat():
    rng = np.random.default_rng(1)
    f = lambda *s: rng.standard_normal(s).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], name="conv1"),
             helper.make_node("Relu", ["c1"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "w2", "b2"], ["c2"], name="conv2"),
             helper.make_node("Concat", ["r", "c2"], ["y"], name="concat", axis=1)]
    inits = [init("w1", f(4, 3, 1, 1)), init("b1", f(4)), init("w2", f(4, 4, 1, 1)), init("b2", f(4))]
    model = make_model(nodes, [("x", [1, 3, 5, 5])], [("y", [1, 8, 5, 5])], inits)
    tab = {n: q(n) for n in ["x", "w1", "b1", "c1", "r", "w2", "b2", "c2", "y"]}
    return model, tab


def converters(ir):
    return [n for n in ir.node if n.op_type == "exDataConvert"]


def attrs(node):
    return {a.name: a.s.decode() for a in node.attribute}


def test_switched_layers_get_converters_exactly_at_the_borders():
    model, tab = conv_relu_conv_concat()
    ir = IRGraph(copy.deepcopy(model))
    layers = {"c1": "int16", "c2": "float16"}
    out = ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": layers})
    assert out is tab
    precision = {"conv1": "int16", "conv2": "float16"}
    producer = {o: n for n in ir.node for o in n.output}
    cvts = converters(ir)
    assert sorted(n.name for n in cvts) == ["c1__cvt_int16_int8", "c2__cvt_float16_int8", "r__cvt_int8_float16",
                                            "x__cvt_int8_int16"]
    for n in ir.node:
        if n.op_type == "exDataConvert":
            src = producer.get(n.input[0])
            assert src is None or src.op_type != "exDataConvert"  # no two adjacent
            assert attrs(n)["i_dtype"] == (precision.get(src.name, "int8") if src else "int8")
            assert tab[n.input[0]]["dtype"] == attrs(n)["i_dtype"] and tab[n.output[0]]["dtype"] == attrs(n)["o_dtype"]
            continue
        for i in n.input:
            src = producer.get(i)
            if i in ir.consts:
                assert tab[i]["dtype"] == precision.get(n.name, "int8")
            elif src is not None and src.op_type == "exDataConvert":
                assert attrs(src)["o_dtype"] == precision.get(n.name, "int8")
            else:  # an edge without converter joins equal precisions
                assert precision.get(src.name if src else "", "int8") == precision.get(n.name, "int8")
    # Copies of the source entries for the new tensors.
    assert tab["x__int16"] == dict(q("x__int16", dtype="int16"))
    assert (tab["c1"]["dtype"], tab["c1__int8"]["dtype"], tab["c2"]["dtype"]) == ("int16", "int8", "float16")
    feeds = {"x": np.random.default_rng(2).standard_normal((1, 3, 5, 5)).astype(np.float32)}
    np.testing.assert_array_equal(Session(ir).run(feeds)[0], Session(IRGraph(model)).run(feeds)[0])


def two_consumers(out_listed=False):
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="p"),
             helper.make_node("Sigmoid", ["t"], ["a"], name="c_a"),
             helper.make_node("Tanh", ["t"], ["b"], name="c_b"),
             helper.make_node("Neg", ["t"], ["c"], name="c_c")]
    outs = [("a", None), ("b", None), ("c", None)] + ([("t", None)] if out_listed else [])
    return IRGraph(make_model(nodes, [("x", [1, 4])], outs))


def test_groups_per_wanted_dtype_and_graph_output_kept():
    ir = two_consumers()
    tab = {n: q(n) for n in ["x", "t", "a", "b", "c"]}
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {"t": "int16", "c": "float16"}})
    cvts = {n.name: (list(n.input), list(n.output)) for n in converters(ir)}
    assert cvts == {"t__cvt_int16_int8": (["t"], ["t__int8"]), "t__cvt_int16_float16": (["t"], ["t__float16"]),
                    "x__cvt_int8_int16": (["x"], ["x__int16"]),
                    "c__cvt_float16_int8": (["c__float16"], ["c"])}  # a listed graph output keeps its dtype
    order = [n.name for n in ir.node]
    assert order.index("t__cvt_int16_int8") < order.index("c_a")
    assert {n.name: n.input[0] for n in ir.node if n.name in ("c_a", "c_b", "c_c")} == {
        "c_a": "t__int8", "c_b": "t__int8", "c_c": "t__float16"}
    assert (tab["t"]["dtype"], tab["t__int8"]["dtype"], tab["t__float16"]["dtype"]) == ("int16", "int8", "float16")

    ir = two_consumers(out_listed=True)
    tab = {n: q(n) for n in ["x", "t", "a", "b", "c"]}
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {"t": "int16"}})
    assert [(n.name, list(n.input), list(n.output)) for n in converters(ir)] == [
        ("x__cvt_int8_int16", ["x"], ["x__int16"]), ("t__cvt_int16_int8", ["t__int16"], ["t"])]
    assert [n.name for n in ir.node][:3] == ["x__cvt_int8_int16", "p", "t__cvt_int16_int8"]
    assert (tab["t"]["dtype"], tab["t__int16"]["dtype"]) == ("int8", "int16")
    assert ir.outputs[-1] == "t"


def test_a_reader_switched_with_a_listed_output_reads_it_before_the_write_back():
    # t and a both go to int16: c_a reads t at int16 from its producer, not the int8 copy the
    # converter writes back for the graph output; c_b stays at int8 behind that converter.
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="p"), helper.make_node("Sigmoid", ["t"], ["a"], name="c_a"),
             helper.make_node("Tanh", ["t"], ["b"], name="c_b")]
    ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("a", None), ("b", None), ("t", None)]))
    tab = {n: q(n) for n in ["x", "t", "a", "b"]}
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {"t": "int16", "a": "int16"}})
    reads = {n.name: n.input[0] for n in ir.node}
    assert (reads["c_a"], reads["c_b"], reads["t__cvt_int16_int8"]) == ("t__int16", "t", "t__int16")
    assert (tab["t__int16"]["dtype"], tab["t"]["dtype"]) == ("int16", "int8")


def test_a_reader_named_like_the_listed_output_it_reads_still_gets_the_output_written_back():
    # The Sigmoid bears the name of the tensor it reads, a listed graph output: the reader and
    # the output are two consumers all the same.
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="p"), helper.make_node("Sigmoid", ["t"], ["a"], name="t")]
    ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("a", None), ("t", None)]))
    tab = {n: q(n) for n in ["x", "t", "a"]}
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {"t": "int16"}})
    assert [(n.name, list(n.input), list(n.output)) for n in converters(ir)] == [
        ("x__cvt_int8_int16", ["x"], ["x__int16"]), ("t__cvt_int16_int8", ["t__int16"], ["t"])]
    assert next(n for n in ir.node if n.op_type == "Sigmoid").input[0] == "t"
    assert (tab["t"]["dtype"], tab["t__int16"]["dtype"]) == ("int8", "int16")


@pytest.mark.parametrize("layers", [{"c1": "int8", "y": "float16"}, {"c1": "int8", "y": "int16"}])
def test_a_listed_graph_output_whose_readers_alone_switch_keeps_its_producer(layers):
    # c1 is a graph output and the Relu's input: the Relu's layer switches, c1's does not,
    # so no converter writes c1 back and its producer must go on writing it.
    rng = np.random.default_rng(2)
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], name="conv1"),
             helper.make_node("Relu", ["c1"], ["y"], name="relu")]
    model = make_model(nodes, [("x", [1, 3, 5, 5])], [("y", [1, 4, 5, 5]), ("c1", [1, 4, 5, 5])],
                       [init("w1", rng.standard_normal((4, 3, 1, 1)).astype(np.float32)),
                        init("b1", rng.standard_normal(4).astype(np.float32))])
    ir = IRGraph(model)
    tab = {n: q(n) for n in ["x", "w1", "b1", "c1", "y"]}
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": layers})
    assert ir.outputs == ["y", "c1"]
    assert next(n for n in ir.node if n.name == "conv1").output[0] == "c1"
    x = rng.standard_normal((1, 3, 5, 5)).astype(np.float32)
    want = Session(IRGraph(model)).run({"x": x})
    for got, ref in zip(Session(ir).run({"x": x}), want):
        np.testing.assert_allclose(got, ref, rtol=1e-6, atol=1e-6)


def test_readers_in_a_branch_and_a_body_get_the_converted_tensor():
    # t is read by a Loop's body and by an If's branch only, besides c_a: both holders are
    # consumers of the old precision, placed behind the converter, their graphs rewired.
    f = lambda n, shape=(1, 4): helper.make_tensor_value_info(n, 1, list(shape))
    loop_body = helper.make_graph([helper.make_node("Neg", ["t"], ["lb"], name="in_loop"),
                                   helper.make_node("Identity", ["cond"], ["cond_o"], name="cond_id")], "body",
                                  [helper.make_tensor_value_info("it", 7, []), helper.make_tensor_value_info("cond", 9, [])],
                                  [helper.make_tensor_value_info("cond_o", 9, []), f("lb")])
    branch = lambda tag: helper.make_graph([helper.make_node("Tanh", ["t"], [tag], name="in_" + tag)], tag, [], [f(tag)])
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="p"),
             helper.make_node("Sigmoid", ["t"], ["a"], name="c_a"),
             helper.make_node("Loop", ["n", ""], ["l"], name="loop", body=loop_body),
             helper.make_node("If", ["k"], ["i"], name="if", then_branch=branch("th"), else_branch=branch("el"))]
    model = make_model(nodes, [("x", [1, 4])], [("a", None), ("l", None), ("i", None)],
                       [init("n", np.array(2, np.int64)), init("k", np.array(True))])
    ir = IRGraph(model)
    tab = {n: q(n) for n in ["x", "t", "a", "l", "i"]}
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {"t": "int16"}})
    order = [n.name for n in ir.node]
    assert order.index("t__cvt_int16_int8") < min(order.index(k) for k in ("c_a", "loop", "if"))
    text = {n.name: str(n) for n in ir.node}
    for holder in ("loop", "if"):
        assert '"t__int8"' in text[holder] and '"t"' not in text[holder]


def test_unlisted_graph_output_of_a_switched_layer_is_refused():
    nodes = [helper.make_node("Split", ["x"], ["s0", "s1"], name="split", axis=1),
             helper.make_node("Relu", ["s0"], ["r"], name="relu")]
    ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("r", None), ("s1", None)], opset=11))
    tab = {n: q(n) for n in ["x", "s0", "s1", "r"]}
    before = ir.model.SerializeToString()
    with pytest.raises(ValueError, match=r"The graph output 's1' changes its dtype from 'int8' to 'int16'"):
        ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {"s0": "int16"}})
    assert ir.model.SerializeToString() == before and not converters(ir)


def test_nothing_to_convert_leaves_the_graph():
    ir = two_consumers()
    tab = {n: q(n, dtype="int16") for n in ["x", "t", "a", "b", "c"]}
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {"t": "int16"}})
    assert not converters(ir)
    tab = {n: q(n) for n in ["x", "t", "a", "b", "c"]}
    assert ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": None}) is tab and not converters(ir)


@pytest.mark.parametrize("cfg, kw, message", [
    ({"custom_quantize_layers": {"x": "int16"}}, {}, r"Invalid operands name 'x' in custom_quantize_layers!"),
    ({"custom_quantize_layers": {"t": "int16"}, "quantize_parameters": {}}, {},
     r"Invalid operands name 't' in custom_quantize_layers!"),
    ({"custom_quantize_layers": {"t": "INT16"}}, {}, r"'INT16' not supported in custom_quantize_layers!"),
    ({"custom_quantize_layers": {"t": "int4"}}, {}, r"'int4' not supported in custom_quantize_layers!"),
])
def test_layer_entries_refused(cfg, kw, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(") + "$"):
        ck.apply_hybrid_cfg(two_consumers(), {n: q(n) for n in ["x", "t", "a", "b", "c"]}, cfg, **kw)


@pytest.mark.parametrize("update_range", [False, True])
def test_quantize_parameters_left_empty_is_named(update_range):
    """A section left empty in a configuration file reads as None."""
    cfg = {"custom_quantize_layers": {"t": "int16"}, "quantize_parameters": None}
    with pytest.raises(TypeError, match=r"^The quantize_parameters of the hybrid configuration must be a mapping, "
                                        r"not NoneType!$"):
        ck.apply_hybrid_cfg(two_consumers(), {n: q(n) for n in ["x", "t", "a", "b", "c"]}, cfg,
                            update_range=update_range)


def conv_graph(target):
    node = helper.make_node("Conv", ["x", "w"], ["y"], name="conv")
    model = make_model([node], [("x", [1, 4, 2, 2])], [("y", None)], [init("w", np.ones((4, 4, 1, 1), np.float32))])
    return IRGraph(model, npu_target=target)


def test_target_and_range_checks(logs):
    tab = {n: q(n) for n in ["x", "w", "y"]}
    with pytest.raises(ValueError, match=r"^'y: float16' not supported in custom_quantize_layers at lq310/lq320, "
                                         r"only support int8/int16!$"):
        ck.apply_hybrid_cfg(conv_graph("t3"), tab, {"custom_quantize_layers": {"y": "float16"}})
    ck.apply_hybrid_cfg(conv_graph("t3"), tab, {"custom_quantize_layers": {"y": "float16"}}, ignore_target=True)
    assert tab["w"]["dtype"] == "float16"
    empty = {n: q(n) for n in ["x", "w", "y"]}
    empty["w"]["min"] = []
    with pytest.raises(ValueError, match=r"^'int16' not supported in custom_quantize_layers for 'y'!$"):
        ck.apply_hybrid_cfg(conv_graph("lite"), empty, {"custom_quantize_layers": {"y": "int16"}})


def test_repeated_layer_node_warns_only_with_repeat_tip(logs):
    nodes = [helper.make_node("Split", ["x"], ["s0", "s1"], name="split", axis=1)]
    for tip, warned in [(True, 1), (False, 0)]:
        ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("s0", None), ("s1", None)], opset=11))
        tab = {n: q(n) for n in ["x", "s0", "s1"]}
        ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {"s0": "int16", "s1": "int16"}}, repeat_tip=tip)
        assert len([t for t in texts(logs, "WARNING") if "specaifed repeatedly" in t]) == warned
        logs.clear()


# ---- range overrides


def test_range_override_records_the_change():
    ir = two_consumers()
    tab = {n: q(n) for n in ["x", "t", "a", "b", "c"]}
    tab["t"].update(min=[-1.0, -2.0], max=[1.0, 2.0])
    cfg = {"custom_quantize_layers": {}, "quantize_parameters": {
        "a": {"min": [-3], "max": [1.0]}, "t": dict(copy.deepcopy(tab["t"]), min=[-1.0, -9.0]), "b": dict(tab["b"])}}
    snapshot = copy.deepcopy(cfg)
    ck.apply_hybrid_cfg(ir, tab, cfg, True)
    assert cfg == snapshot
    assert tab["a"]["min"] == [-3.0] and isinstance(tab["a"]["min"][0], float)
    assert tab["a"]["custom"] == {"min_from": [-1.0], "max_from": [1.0], "min_to": [-3.0], "max_to": [1.0]}
    assert tab["t"]["min"] == [-1.0, -2.0] and tab["t"]["custom"]["min_from"] == tab["t"]["custom"]["min_to"]
    assert "custom" not in tab["b"]
    again = copy.deepcopy(tab)
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {}, "quantize_parameters": {"a": {"min": [-3.0], "max": [1.0]}}}, True)
    assert tab == again


@pytest.mark.parametrize("params, kw, message", [
    ({"zz": {"min": [0.0], "max": [1.0]}}, {}, r"The quantize_parameters['zz'] is invalid!"),
    ({"a": {"max": [1.0]}}, {}, r"The quantize_parameters['a']['min'] is missing!"),
    ({"a": {"min": [0.0]}}, {}, r"The quantize_parameters['a']['max'] is missing!"),
    ({"a": {"min": [0.0], "max": [1.0], "mni": 3}}, {}, r"The quantize_parameters['a']['mni'] is invalid!"),
    ({"a": {"min": [-1.0], "max": [1.0], "dtype": "int16"}}, {},
     r"The quantize_parameters['a']['dtype'] is not allowed to be modified!"),
    ({"a": {"min": [2.0], "max": [1.0]}}, {},
     r"The quantize_parameters['a'] range [2.0, 1.0] holds no value: its min must not be above its max!"),
    ({"a": {"min": [float("nan")], "max": [1.0]}}, {},
     r"The quantize_parameters['a'] range [nan, 1.0] holds no value: its min must not be above its max!"),
    ({"a": {"min": [-2.0], "max": [1.0]}}, {"quant_alg": "kl_divergence"},
     r"Not support modify quantize_parameters when config.quantized_algorithm = kl_divergence"),
])
def test_range_override_refusals(params, kw, message):
    tab = {n: q(n) for n in ["x", "t", "a", "b", "c"]}
    cfg = {"custom_quantize_layers": {}, "quantize_parameters": dict({"b": {"min": [-5.0], "max": [1.0]}}, **params)}
    with pytest.raises(ValueError, match="^" + message.replace("[", r"\[").replace("]", r"\]") + "$"):
        ck.apply_hybrid_cfg(two_consumers(), tab, cfg, True, **kw)
    if "quant_alg" not in kw:
        assert tab["b"]["min"] == [-5.0]  # the entry before the failing one stays applied
    unchanged = {"custom_quantize_layers": {}, "quantize_parameters": {"a": {"min": [-1.0], "max": [1.0]}}}
    ck.apply_hybrid_cfg(two_consumers(), tab, unchanged, True, quant_alg="mmse")


@pytest.mark.parametrize("wrap", [types.MappingProxyType, ReadOnly])
def test_sections_of_any_mapping_kind_are_applied(wrap):
    ir = two_consumers()
    tab = {n: q(n) for n in ["x", "t", "a", "b", "c"]}
    ck.apply_hybrid_cfg(ir, tab, wrap({"custom_quantize_layers": wrap({"t": "int16"}),
                                       "quantize_parameters": wrap({"a": wrap({"min": [-3.0], "max": [1.0]}),
                                                                     "t": {"min": [-1.0], "max": [1.0]}})}), True)
    assert tab["a"]["min"] == [-3.0] and tab["a"]["custom"]["min_to"] == [-3.0]
    assert tab["t"]["dtype"] == "int16" and converters(ir)


@pytest.mark.parametrize("cfg, section", [
    ({"custom_quantize_layers": [("t", "int16")], "quantize_parameters": {}}, "custom_quantize_layers"),
    ({"custom_quantize_layers": {}, "quantize_parameters": [("a", {"min": [-3.0], "max": [1.0]})]},
     "quantize_parameters"),
])
def test_a_section_that_is_no_mapping_is_refused(cfg, section):
    tab = {n: q(n) for n in ["x", "t", "a", "b", "c"]}
    with pytest.raises(TypeError, match=f"The {section} of the hybrid configuration must be a mapping, not list!"):
        ck.apply_hybrid_cfg(two_consumers(), tab, cfg, True)
    assert tab == {n: q(n) for n in ["x", "t", "a", "b", "c"]}


@pytest.mark.parametrize("cfg, update, section", [
    ({"custom_quantize_layers": {123: "int16"}}, False, "custom_quantize_layers"),
    ({"custom_quantize_layers": {"t": "int16"}, "quantize_parameters": {"t": {}, 7: {}}}, False, "quantize_parameters"),
    ({"custom_quantize_layers": {}, "quantize_parameters": {7.5: {"min": [-1.0], "max": [1.0]}}}, True,
     "quantize_parameters"),
])
def test_a_key_that_is_no_tensor_name_is_refused_by_name(cfg, update, section):
    # as a YAML reader gives a name made of digits
    tab = {n: q(n) for n in ["x", "t", "a", "b", "c"]}
    with pytest.raises(TypeError, match=rf"The {section} of the hybrid configuration names a tensor by \S+ \((int|float)\)"):
        ck.apply_hybrid_cfg(two_consumers(), tab, cfg, update)
    assert tab == {n: q(n) for n in ["x", "t", "a", "b", "c"]}


# ---- converter names and the final dtype pass


@pytest.mark.parametrize("op, out, expect, expect_out", [
    ("exDataConvert", "t__int8", "t__cvt_int16_int8_1", "t__int8_1"),
    # a node or tensor of the made name that is no such converter keeps its own: the made
    # names take the next number
    ("Relu", "t__int8", "t__cvt_int16_int8_1", "t__int8_1"),
    ("exDataConvert", "other", "t__cvt_int16_int8_1", "t__int8"),
])
def test_converter_name_clashes(op, out, expect, expect_out):
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="p"), helper.make_node("Sigmoid", ["t"], ["a"], name="c_a")]
    extra = {"i_dtype": "int8", "o_dtype": "int16"} if op == "exDataConvert" else {}
    nodes.append(helper.make_node(op, ["x"], [out], name="t__cvt_int16_int8", **extra))
    ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("a", None), (out, None)]))
    tab = {n: q(n) for n in ["x", "t", "a"]}
    cfg = {"custom_quantize_layers": {"t": "int16"}}
    ck.apply_hybrid_cfg(ir, tab, cfg)
    new = [n for n in ir.node if n.name == expect]
    assert len(new) == 1 and list(new[0].output) == [expect_out] and tab[expect_out]["dtype"] == "int8"
    kept = [n for n in ir.node if n.name == "t__cvt_int16_int8"]
    assert len(kept) == 1 and kept[0].op_type == op and list(kept[0].output) == [out]


def test_renamed_graph_output_avoids_a_tensor_of_the_made_name():
    # The producer of a listed graph output writes it under a new name; a tensor of the
    # model that already bears that name keeps its one producer and its own entry.
    nodes = [helper.make_node("Relu", ["x"], ["y__int16"], name="r0"),
             helper.make_node("Relu", ["y__int16"], ["y"], name="r1")]
    ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("y", None)]))
    tab = {n: q(n) for n in ["x", "y__int16", "y"]}
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {"y": "int16"}})
    producers = [o for n in ir.node for o in n.output]
    assert len(producers) == len(set(producers))
    r1 = next(n for n in ir.node if n.name == "r1")
    cvt = next(n for n in converters(ir) if list(n.output) == ["y"])
    assert r1.output[0] != "y__int16" and list(cvt.input) == [r1.output[0]]
    assert tab[r1.output[0]]["dtype"] == "int16" and tab["y"]["dtype"] == "int8"
    r0 = next(n for n in ir.node if n.name == "r0")
    assert tab[r0.output[0]]["dtype"] == "int8"


def test_extended_operators_internal_tensors_follow_their_input():
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="p"),
             helper.make_node("exGelu", ["t"], ["g"], name="gelu", q_x="x", q_n=3, q_z="nowhere")]
    ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("g", None)]))
    tab = {n: q(n) for n in ["x", "t", "g"]}
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {"g": "int16"}})
    # The optimiser keeps entries of graph tensors only, so the named tensor is one of them.
    assert tab["x"]["dtype"] == "int16" and "nowhere" not in tab and tab["g"]["dtype"] == "int8" and tab["g__int16"]["dtype"] == "int16"
    assert [n.name for n in ir.node] == ["p", "t__cvt_int8_int16", "gelu", "g__cvt_int16_int8"]


def test_layer_behind_an_existing_converter_is_the_node_in_front():
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="p"),
             helper.make_node("exDataConvert", ["t"], ["y"], name="cvt", i_dtype="int8", o_dtype="float16")]
    for qat, switched in [(False, True), (True, False)]:
        ir = IRGraph(make_model(nodes, [("x", [1, 4])], [("y", None)]), qat=qat)
        tab = {n: q(n) for n in ["x", "t"]}
        tab["y"] = q("y", dtype="float16")
        ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {"y": "int16"}})
        assert (tab["t"]["dtype"] == "int16") == switched


# t is written by p, read by n and by the converter to the graph output y: the entries t and
# y both name p, and u names n.
@pytest.mark.parametrize("order", [("u", "t", "y"), ("u", "y", "t"), ("t", "u", "y"), ("y", "t", "u")])
def test_a_layer_named_also_through_its_output_converter_has_one_plan_in_any_order(order):
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="p"),
             helper.make_node("exDataConvert", ["t"], ["y"], name="cvt", i_dtype="int8", o_dtype="float32"),
             helper.make_node("Neg", ["t"], ["u"], name="n"),
             helper.make_node("Sigmoid", ["u"], ["z"], name="s")]
    model = make_model(nodes, [("x", [1, 4])], [("z", [1, 4]), ("y", [1, 4])])
    ir = IRGraph(copy.deepcopy(model))
    tab = {n: q(n) for n in ["x", "t", "u", "z"]}
    tab["y"] = q("y", dtype="float32")
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {k: "float16" for k in order}})
    # The Neg reads p's float16 output itself; a second plan of p sent it an int8 copy.
    by_output = {n.output[0]: n for n in ir.node}
    assert {o: (n.op_type, list(n.input)) for o, n in by_output.items()} == {
        "x__float16": ("exDataConvert", ["x"]), "t": ("Relu", ["x__float16"]), "y": ("exDataConvert", ["t"]),
        "u": ("Neg", ["t"]), "u__int8": ("exDataConvert", ["u"]), "z": ("Sigmoid", ["u__int8"])}
    assert attrs(by_output["y"]) == {"i_dtype": "float16", "o_dtype": "float32"}
    assert [tab[k]["dtype"] for k in ("t", "u", "u__int8", "z")] == ["float16", "float16", "int8", "int8"]
    feeds = {"x": np.random.default_rng(4).standard_normal((1, 4)).astype(np.float32)}
    for got, want in zip(Session(ir).run(feeds), Session(IRGraph(model)).run(feeds)):
        np.testing.assert_array_equal(got, want)


def test_a_split_sized_by_a_constant_node_keeps_its_shapes_behind_a_converter():
    # The pass fuzzer's form: the converter in front of the Split sends its outputs through
    # the node-by-node inference, which took the Constant node's sizes for unknown and
    # recorded the parts as scalars (the shape sets' models declared rank 0 outputs).
    sizes = helper.make_node("Constant", [], ["sizes"], value=helper.make_tensor("v", 7, [2], [2, 1]))
    nodes = [sizes, helper.make_node("Split", ["x", "sizes"], ["s0", "s1"], name="split", axis=0),
             helper.make_node("Relu", ["s0"], ["y"], name="relu")]
    model = make_model(nodes, [("x", [3, 4])], [("y", [2, 4])], opset=17)
    for sets in (None, {"x": [[3, 4], [3, 5]]}):
        ir = IRGraph(copy.deepcopy(model), dynamic_shapes=sets, dynamic_diff={} if sets else None)
        tab = {n: q(n) for n in ["x", "s0", "s1", "y"]}
        ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {"s0": "int16"}})
        assert converters(ir) and ir.get_shape("s0") == [2, 4] and ir.get_shape("y") == [2, 4]
        if sets:
            assert ir.dynamic_shapes["s0"] == [[2, 4], [2, 5]]
    feeds = {"x": np.random.default_rng(3).standard_normal((3, 4)).astype(np.float32)}
    np.testing.assert_array_equal(Session(ir).run(feeds)[0], Session(IRGraph(model)).run(feeds)[0])


@pytest.mark.parametrize("layers", [["t"], ["t", "l"]])
def test_a_loop_stacking_a_switched_tensor_keeps_its_open_trip_count_under_shape_sets(layers):
    # A Loop's scan output records its trip count as an unknown first axis; the check that
    # every shape set's sizes are known refused it (and the converter behind it, the Loop's
    # output switched too) once a converter sent the graph through the node-by-node inference.
    body = helper.make_graph([helper.make_node("Identity", ["t"], ["t_in"], name="in_loop"),
                              helper.make_node("Identity", ["cond"], ["cond_o"], name="cond_id")], "body",
                             [helper.make_tensor_value_info("it", 7, []), helper.make_tensor_value_info("cond", 9, [])],
                             [helper.make_tensor_value_info("cond_o", 9, []),
                              helper.make_tensor_value_info("t_in", 1, [2, 4])])
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="p"),
             helper.make_node("Sigmoid", ["t"], ["a"], name="c_a"),
             helper.make_node("Loop", ["n", ""], ["l"], name="loop", body=body)]
    model = make_model(nodes, [("x", [2, 4])], [("a", [2, 4]), ("l", None)], [init("n", np.array(2, np.int64))])
    ir = IRGraph(model, dynamic_shapes={"x": [[2, 4], [2, 4]]}, dynamic_diff={})
    tab = {n: q(n) for n in ["x", "t", "a", "l"]}
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": {n: "int16" for n in layers}})
    assert len(converters(ir)) == 1 + len(layers) and ir.get_shape("l")[1:] == [2, 4]


def _run_time_shapes(op):
    """x -> op (its sizes or axes a graph input) -> parts [-> Split by constant sizes] -> Relu
    -> y: ONNX types the parts with their element type alone."""
    if op == "Split":
        nodes = [helper.make_node("Split", ["x", "sizes"], ["s0", "s1"], name="node", axis=1),
                 helper.make_node("Split", ["s1", "halves"], ["p0", "p1"], name="halve", axis=0),
                 helper.make_node("Relu", ["p0"], ["y"], name="relu")]
        ins, feeds = [("x", [4, 5]), ("sizes", [2], 7)], {"sizes": np.array([2, 3], np.int64)}
        inits = [init("halves", np.array([1, 3], np.int64))]
    else:
        nodes = [helper.make_node("Squeeze", ["x", "axes"], ["s0"], name="node"),
                 helper.make_node("Relu", ["s0"], ["y"], name="relu")]
        ins, feeds = [("x", [2, 1, 5]), ("axes", [1], 7)], {"axes": np.array([1], np.int64)}
        inits = []
    model = make_model(nodes, ins, [("y", None)], inits, opset=17)
    feeds["x"] = np.random.default_rng(5).standard_normal(ins[0][1]).astype(np.float32)
    return model, feeds


@pytest.mark.parametrize("op, switched", [
    ("Split", {"s0": "int16"}),        # a part no one reads
    ("Split", {"s1": "int16"}),        # the Split behind its part found no type (a KeyError)
    ("Split", {"p1": "int16", "y": "int16"}),
    ("Squeeze", {"s0": "int16"}),      # rank unknown too: no scalar made of it
])
def test_sizes_given_at_run_time_leave_the_parts_typed_behind_converters(op, switched):
    # A converter sends the graph through the node-by-node inference, which recorded a tensor
    # of unknown rank as a scalar: the parts of a Split sized at run time, and what a
    # converter or a Split read of them.
    model, feeds = _run_time_shapes(op)
    ir = IRGraph(copy.deepcopy(model))
    names = ["x", "s0", "y"] + (["s1", "p0", "p1"] if op == "Split" else [])
    tab = {n: q(n) for n in names}
    ck.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": switched})
    assert converters(ir)
    typed = {v.name: v.type.tensor_type for v in list(ir.model.graph.value_info) + list(ir.model.graph.output)}
    # Every tensor from the node on, the converters' outputs among them, by the name it ends in.
    below = [o for n in ir.node if n.input[0] != "x" for o in n.output]
    assert len(below) >= len(names) - 1
    for name in below:
        t = typed[name]
        assert t.elem_type == 1, name
        if op == "Squeeze":
            assert not t.HasField("shape"), name
            continue
        base = name.split("__")[0]
        want = [4, None] if base in ("s0", "s1") else [1 if base in ("p0", "y") else 3, None]
        assert [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim] == want, name
    np.testing.assert_array_equal(Session(ir).run(feeds)[0], Session(IRGraph(model)).run(feeds)[0])
