"""Value infos of models with extended operators, the per-node type inference and its
Reshape_ route, and the checks for models that are to run with dynamic shapes."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from addon_kind_helpers import init, make_model, run_node_by_node, shapes_in, vi
from vexo.api.model_net import IRGraph
from vexo.base.addon_kind import addon_kind as ak


def mixed_model():
    """Conv -> exGelu -> Reshape -> exGRU (bidirectional) -> MatMul -> exLSTM -> Transpose,
    with no value infos and the outputs' shapes left out."""
    rng = np.random.default_rng(3)
    f32 = lambda *s: (rng.standard_normal(s) * 0.4).astype(np.float32)
    nodes = [
        helper.make_node("Conv", ["x", "W"], ["c"], name="conv", pads=[1, 1, 1, 1]),
        helper.make_node("exGelu", ["c"], ["g"], name="gelu"),
        helper.make_node("Reshape", ["g", "shp"], ["r"], name="reshape"),
        helper.make_node("exGRU", ["r", "gw", "gr", "gb"], ["gy", "gyh"], name="gru", hidden_size=5,
                         direction="bidirectional", input_layout="snc", output_layout="snc", sequence_size=8,
                         batch_size=4),
        helper.make_node("MatMul", ["gy", "mw"], ["m"], name="matmul"),
        helper.make_node("exLSTM", ["m", "lw", "lr", "", "", "", "", ""], ["ly", "", "lyc"], name="lstm",
                         hidden_size=2),
        helper.make_node("Transpose", ["ly"], ["out"], name="tp", perm=[2, 0, 1, 3]),
    ]
    inits = [init("W", f32(4, 3, 3, 3)), init("shp", np.array([8, 4, 4], np.int64)),
             init("gw", f32(2, 15, 4)), init("gr", f32(2, 15, 5)), init("gb", f32(2, 30)),
             init("mw", f32(10, 3)), init("lw", f32(1, 8, 3)), init("lr", f32(1, 8, 2))]
    return make_model(nodes, [("x", [1, 3, 4, 8])], [("out", None), ("gyh", None), ("lyc", None)], inits)


def test_mixed_model_gets_the_shapes_a_reference_run_gives():
    model = mixed_model()
    ir = IRGraph(model)
    assert ir.has_addon_kind is True
    x = np.random.default_rng(0).standard_normal((1, 3, 4, 8)).astype(np.float32)
    values = run_node_by_node(ir, model, {"x": x})
    expected = {n: list(values[n].shape) for n in ["c", "g", "r", "gy", "gyh", "m", "ly", "lyc", "out"]}
    assert expected["gy"] == [8, 4, 10] and expected["ly"] == [8, 1, 4, 2] and expected["out"] == [4, 8, 1, 2]
    assert shapes_in(ir.model) == expected
    out_model, flag = ak.update_model_value_info(ir, model)
    assert flag is True and shapes_in(out_model) == expected
    # Graph outputs keep their positions; intermediates follow in node order.
    assert [o.name for o in out_model.graph.output] == ["out", "gyh", "lyc"]
    assert [v.name for v in out_model.graph.value_info] == ["c", "g", "r", "gy", "m", "ly"]


@pytest.mark.parametrize("domain", ["", "vexo"])
def test_graph_inference_equals_the_completion_of_onnxs_own_run(domain):
    # The graph types an extended model with one run of ONNX's inference (a second only for a
    # domain it clears); the value infos are those of the completion over ONNX's own run.
    model = mixed_model()
    for n in model.graph.node:
        if n.op_type.startswith("ex"):
            n.domain = domain
    if domain:
        model.opset_import.append(helper.make_opsetid(domain, 1))
    ir = IRGraph(mixed_model())
    inferred = onnx.shape_inference.infer_shapes(model)
    expected, flag = ak.update_model_value_info(ir, inferred)
    got = ir.infer_shapes(model, check=False)
    assert flag is True
    for field in ("value_info", "output", "node"):
        assert [v.SerializeToString() for v in getattr(got.graph, field)] == \
            [v.SerializeToString() for v in getattr(expected.graph, field)], field


def test_a_split_after_an_extended_node_reads_a_long_sizes_constant():
    # 8193 sizes are past the light limit's bytes; a Split's parts still take their extents
    # from them, in the per-node inference and in its whole-model fallback alike.
    k = 8193
    parts = ["p%d" % i for i in range(k)]
    model = make_model([helper.make_node("exGelu", ["x"], ["g"], name="gelu"),
                        helper.make_node("Split", ["g", "sp"], parts, name="split", axis=1),
                        helper.make_node("Concat", parts[::-1], ["y"], name="cat", axis=1)],
                       [("x", [1, k, 2])], [("y", None)], [init("sp", np.ones(k, np.int64))])
    ir = IRGraph(model)
    shapes = shapes_in(ir.model)
    assert shapes["p0"] == shapes["p%d" % (k - 1)] == [1, 1, 2] and shapes["y"] == [1, k, 2]
    plain = make_model([helper.make_node("Split", ["x", "sp"], parts, name="split", axis=1)], [("x", [1, k, 2])],
                       [(p, None) for p in parts], [init("sp", np.ones(k, np.int64))])
    fallback = ak._infer_shape_via_type_proto(ir, plain, plain.graph.node[0], {}, {})
    assert ak._get_shape(fallback["p%d" % (k - 1)]) == [1, 1, 2]


def test_a_model_of_standard_operators_comes_back_untouched():
    model = make_model([helper.make_node("Relu", ["x"], ["y"], domain="ai.onnx")], [("x", [2])], [("y", None)])
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])]))
    out, flag = ak.update_model_value_info(ir, model)
    assert out is model and flag is False and model.graph.node[0].domain == "ai.onnx"


def test_domains_are_cleared_in_the_callers_model():
    model = make_model([helper.make_node("Relu", ["x"], ["r"], domain="ai.onnx"),
                        helper.make_node("exGelu", ["r"], ["y"], domain="vexo")], [("x", [2])], [("y", None)])
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])]))
    out, flag = ak.update_model_value_info(ir, model)
    assert flag is True and [n.domain for n in model.graph.node] == ["", ""]
    assert shapes_in(out)["y"] == [2]


def test_domains_are_cleared_under_the_debug_allocator(tmp_path):
    # The debug allocator poisons freed memory at once: a loop over the nodes of a graph that
    # nothing owns any more crashes the child instead of passing while the memory stays put.
    script = tmp_path / "clear.py"
    script.write_text(textwrap.dedent("""
        from onnx import helper
        from addon_kind_helpers import make_model
        from vexo.api.model_net import IRGraph
        from vexo.base.addon_kind import addon_kind as ak

        model = make_model([helper.make_node("Relu", ["x"], ["r"], domain="ai.onnx"),
                            helper.make_node("exGelu", ["r"], ["y"], domain="vexo")], [("x", [2])], [("y", None)])
        ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])]))
        for _ in range(3):
            ak.update_model_value_info(ir, model)
        print([n.domain for n in model.graph.node])
    """))
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, cwd=tmp_path,
                         timeout=120)
    assert (run.returncode, run.stdout) == (0, "['', '']\n"), run.stderr


def test_complete_outputs_are_not_reinferred_and_symbolic_ones_are():
    calls = []

    def shape_infer(ir, node, in_shapes, in_dtypes):
        calls.append(node.name)
        return [[7] + in_shapes[0][1:]], [in_dtypes[0]]
    ak.addon_kinds["exTestProbe"] = {"infer": print, "shape_infer": shape_infer}
    nodes = [helper.make_node("exTestProbe", ["x"], ["a"], name="full"),
             helper.make_node("exTestProbe", ["x"], ["b"], name="symbolic")]
    model = make_model(nodes, [("x", [3, 2])], [("a", [3, 2]), ("b", ["N", 2])])
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])]))
    out, _ = ak.update_model_value_info(ir, model)
    assert calls == ["symbolic"]
    assert shapes_in(out) == {"a": [3, 2], "b": [7, 2]}


def test_only_the_first_of_two_value_infos_is_replaced():
    model = make_model([helper.make_node("exGelu", ["x"], ["y"], name="g"), helper.make_node("Relu", ["y"], ["z"])],
                       [("x", [2, 3])], [("z", [2, 3])], value_info=[vi("y", ["a", 3]), vi("y", [None, 3])])
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])]))
    out, _ = ak.update_model_value_info(ir, model)
    ys = [v for v in out.graph.value_info if v.name == "y"]
    assert len(ys) == 2 and shapes_in(onnx.ModelProto(graph=onnx.GraphProto(value_info=ys[-1:])))["y"] == [2, 3]


def test_a_retyped_graph_output_is_read_by_the_next_extended_node():
    # The output entry is replaced while the name is still looked up for its reader; a stale
    # value info of the same name goes as well.
    nodes = [helper.make_node("exGelu", ["x"], ["y"], name="g1"), helper.make_node("exGelu", ["y"], ["z"], name="g2")]
    model = make_model(nodes, [("x", [2, 3])], [("y", None), ("z", None)], value_info=[vi("y", [None, 3])])
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])]))
    out, _ = ak.update_model_value_info(ir, model)
    assert [v.name for v in out.graph.value_info] == []
    assert shapes_in(onnx.ModelProto(graph=onnx.GraphProto(value_info=out.graph.output))) == {"y": [2, 3], "z": [2, 3]}


def test_an_output_typed_in_full_keeps_its_type_where_its_node_is_inferred_again_for_another():
    # Sizes given at run time: ONNX's inference of the Split types its outputs without a shape,
    # and the untyped one the exGelu reads asks for it; the declared output keeps its shape.
    nodes = [helper.make_node("Split", ["x", "sizes"], ["a", "b"], name="split", axis=1),
             helper.make_node("exGelu", ["b"], ["g"], name="g")]
    model = make_model(nodes, [("x", [1, 4]), ("sizes", [2], TensorProto.INT64)], [("a", [1, 1]), ("g", None)])
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])]))
    out, _ = ak.update_model_value_info(ir, model)
    assert shapes_in(onnx.ModelProto(graph=onnx.GraphProto(value_info=out.graph.output)))["a"] == [1, 1]


@pytest.mark.parametrize("op, attrs, extra, why", [
    # an axis past the rank
    ("Softmax", {"axis": 7}, [], "axis"),
    # a signal of rank 2, as an exporter writes it (onnxruntime runs it; the standard wants rank 3)
    ("STFT", {"onesided": 1}, ["step", "", "flen"], "must have rank 3"),
])
def test_an_output_its_node_cannot_type_is_named_with_the_node_and_the_reason(op, attrs, extra, why):
    # ONNX's inference gives the output no type; its reason is what the user can act on
    nodes = [helper.make_node("exGelu", ["x"], ["g"], name="g1"),
             helper.make_node(op, ["g"] + extra, ["y"], name="n1", **attrs)]
    model = make_model(nodes, [("x", [2, 64])], [("y", None)],
                       [init("step", np.array(8, np.int64)), init("flen", np.array(16, np.int64))], opset=17)
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])]))
    with pytest.raises(KeyError, match=rf"Can't infer the output 'y' of {op}\('n1'\): its inference gives it no "
                                       rf"type \(.*{why}"):
        ak.update_model_value_info(ir, model)


def test_a_negative_size_an_extended_node_infers_is_refused_with_the_node():
    # a 5x5 window on a 3x3 map: written into the model, the size -1 would make it invalid
    node = helper.make_node("exStripFilter", ["x", "w"], ["y"], name="s0", kernel_shape=[5, 5])
    model = make_model([node], [("x", [1, 1, 3, 3])], [("y", None)], [init("w", np.ones((2, 1, 5, 5), np.float32))])
    message = "The shape [1, 2, -1, 1] of 'y' for exStripFilter('s0') is invalid! The inputs shape is [[1, 1, 3, 3], [2, 1, 5, 5]]"
    with pytest.raises(ValueError, match=re.escape(message)):
        IRGraph(model)



def test_a_rank_an_extended_node_cannot_take_is_refused_with_the_node():
    # A Mul by a 5-D constant broadcasts the first product to 5-D, which the second, of four
    # axes by definition, cannot take: the message names it and the shapes it was handed.
    nodes = [helper.make_node("exDotProduct", ["k", "x"], ["a"], name="qk"), helper.make_node("Mul", ["a", "s"], ["b"]),
             helper.make_node("exSoftmax13", ["b"], ["p"], name="sm"),
             helper.make_node("exDotProduct", ["v", "p"], ["y"], name="pv")]
    inits = [init("k", np.ones((1, 2, 8, 4), np.float32)), init("s", np.ones((1, 1, 1, 1, 1), np.float32)),
             init("v", np.ones((1, 2, 4, 8), np.float32))]
    model = make_model(nodes, [("x", [1, 2, 4, 8])], [("y", None)], inits)
    message = ("Can't infer the outputs of exDotProduct('pv') from the input shapes [[1, 2, 4, 8], [1, 1, 4, 1, 8]]: "
               "too many values to unpack (expected 4)")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        IRGraph(model)

def test_retyped_value_infos_go_to_the_end_in_node_order():
    # Each retyped entry leaves its place and comes back last, the others keeping theirs; a
    # second name retyped after the first has come back is found all the same.
    nodes = [helper.make_node("exGelu", ["x"], ["y"], name="g1"), helper.make_node("Relu", ["y"], ["k"]),
             helper.make_node("exGelu", ["k"], ["w"], name="g2"), helper.make_node("Relu", ["w"], ["z"])]
    model = make_model(nodes, [("x", [2, 3])], [("z", [2, 3])],
                       value_info=[vi("w", [None, 3]), vi("k", [2, 3]), vi("y", ["n", 3]), vi("y", [None, 3])])
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])]))
    out, _ = ak.update_model_value_info(ir, model)
    assert [(v.name, shapes_in(onnx.ModelProto(graph=onnx.GraphProto(value_info=[v])))[v.name])
            for v in out.graph.value_info] == [("k", [2, 3]), ("y", [None, 3]), ("y", [2, 3]), ("w", [2, 3])]


# ------------------------------------------------------------------- per-node type inference

def type_of(shape, elem=TensorProto.FLOAT):
    return helper.make_tensor_type_proto(elem, shape)


def test_get_shape_reads_unknown_dimensions_as_none():
    t = type_of([3, "n", 0, None, -1])
    assert ak._get_shape(t) == [3, None, None, None, -1]
    assert ak._get_shape(onnx.TypeProto()) == [] and ak._get_shape(type_of([])) == []


def conv_model():
    rng = np.random.default_rng(1)
    nodes = [helper.make_node("Conv", ["x", "W"], ["c"], name="conv"), helper.make_node("Relu", ["c"], ["y"], name="r")]
    return make_model(nodes, [("x", [1, 3, 5, 5])], [("y", [1, 2, 3, 3])],
                      [init("W", rng.standard_normal((2, 3, 3, 3)).astype(np.float32))])


def test_standard_route_falls_back_on_the_whole_model():
    model = conv_model()
    ir = IRGraph(model)
    conv, relu = model.graph.node
    # The weight has no type here, which ONNX's per-node inference refuses.
    out = ak._infer_shape_via_type_proto(ir, model, conv, {"x": type_of([1, 3, 5, 5])}, {})
    assert list(out) == ["c"] and ak._get_shape(out["c"]) == [1, 2, 3, 3]
    # A graph output has no value info in the re-inferred model: its type is in the output list.
    fallback = ak._infer_shape_via_type_proto(ir, model, relu, {}, {})
    assert list(fallback) == ["y"] and ak._get_shape(fallback["y"]) == [1, 2, 3, 3]
    direct = ak._infer_shape_via_type_proto(ir, model, relu, {"c": type_of([1, 2, 3, 3])}, {})
    assert ak._get_shape(direct["y"]) == [1, 2, 3, 3]
    no_outputs = helper.make_node("Relu", ["c"], [])
    assert ak._infer_shape_via_type_proto(ir, model, no_outputs, {"c": type_of([1])}, {}) == {}


def test_standard_route_reads_constant_values_and_outer_types():
    # The output is a graph output, so only the per-node inference can name it: the target
    # shape's values and a type the node does not read reach it.
    model = make_model([helper.make_node("Reshape", ["x", "s"], ["y"], name="r")], [("x", [2, 3, 4])],
                       [("y", None)], [init("s", np.array([4, -1], np.int64))])
    ir = IRGraph(model)
    node = model.graph.node[0]
    s = model.graph.initializer[0]
    types = {"x": type_of([2, 3, 4]), "s": type_of([2], TensorProto.INT64), "other": type_of([7])}
    out = ak._infer_shape_via_type_proto(ir, model, node, types, {"s": s})
    assert list(out) == ["y"] and ak._get_shape(out["y"]) == [4, 6]
    assert out["y"].tensor_type.elem_type == TensorProto.FLOAT


def reshape_graph(i_shape, o_shape):
    node = helper.make_node("Reshape_", ["x", "shape"], ["y"], name="rs")
    model = make_model([node], [("x", i_shape)], [("y", o_shape)],
                       [init("shape", np.array(o_shape, np.int64))])
    return IRGraph(model), model, node


@pytest.mark.parametrize("i_ori, o_ori, i_new, o_new", [
    ([1, 3, 4], [1, 12], [2, 3, 4], [2, 12]),
    ([1, 3, 224, 224], [1, 3, 50176], [1, 3, 224, 320], [1, 3, 71680]),
    ([1, 3, 4, 4], [1, 48], [1, 3, 8, 8], [1, 192]),       # two changed axes merged into one
    ([2, 6], [12], [2, None], [None]),
])
def test_reshape_route_carries_a_changed_axis_over(i_ori, o_ori, i_new, o_new):
    ir, model, node = reshape_graph(i_ori, o_ori)
    if None in i_new:
        with pytest.raises(TypeError, match="unknown dimension"):
            ak._infer_shape_via_type_proto(ir, model, node, {"x": type_of(i_new), "shape": type_of([len(o_ori)])}, {})
        return
    out = ak._infer_shape_via_type_proto(ir, model, node, {"x": type_of(i_new), "shape": type_of([len(o_ori)])}, {})
    assert ak._get_shape(out["y"]) == o_new and out["y"].tensor_type.elem_type == TensorProto.FLOAT


def test_reshape_route_refuses_a_split_axis_and_warns_without_a_change(logs):
    ir, model, node = reshape_graph([1, 12, 64], [1, 12, 8, 8])
    types = {"x": type_of([1, 12, 128]), "shape": type_of([4])}
    with pytest.raises(ValueError) as e:
        ak._infer_shape_via_type_proto(ir, model, node, types, {})
    assert str(e.value) == ("The Reshape of 'rs' can't be dynamic! (i_axis 2, i_shape_ori [1, 12, 64], "
                            "i_shape = [1, 12, 128], o_shape_ori [1, 12, 8, 8])")
    types["x"] = type_of([1, 12, 64])
    out = ak._infer_shape_via_type_proto(ir, model, node, types, {})
    assert ak._get_shape(out["y"]) == [1, 12, 8, 8]
    assert any("The Reshape of 'rs' (i_shape_ori [1, 12, 64], i_shape [1, 12, 64]) may be can't be dynamic!" in t
               for lv, t in logs if lv == "WARNING")
    with pytest.raises(KeyError):
        ak._infer_shape_via_type_proto(ir, model, node, {"x": types["x"]}, {})


def test_a_reshape_underscore_node_counts_as_extended():
    ir, model, node = reshape_graph([1, 3, 4], [1, 12])
    assert ir.has_addon_kind is True
    assert ak.update_model_value_info(ir, model)[1] is True


# --------------------------------------------------------------------------- dynamic checks

NOT_DYNAMIC = "\n            The model can not be dynamic!"


def dynamic_case(nodes, inputs, outputs, inits=(), value_info=()):
    model = make_model(list(nodes) + [helper.make_node("exGelu", [outputs[0][0]], ["gelu_out"], name="tail")],
                       inputs, [("gelu_out", outputs[0][1])] + list(outputs[1:]), inits, value_info)
    return IRGraph(model), model


def conv_case(pads, x_shape=(1, 3, 4, 4), w_shape=(2, 3, 5, 5), group=1):
    w = np.zeros(w_shape, np.float32)
    node = helper.make_node("Conv", ["x", "W"], ["c"], name="conv", kernel_shape=list(w_shape[2:]), pads=pads,
                            group=group)
    out = [x_shape[0], w_shape[0]] + [x_shape[2 + i] + pads[i] + pads[2 + i] - w_shape[2 + i] + 1 for i in range(2)]
    return dynamic_case([node], [("x", list(x_shape))], [("c", out)], [init("W", w)], [vi("c", out)])


def same_pad_case(mode, x_shape=(1, 3, 4, 1), kernel=(5, 2), strides=(1, 3)):
    # SAME padding gives any input a window; the output is ceil(input / stride).
    node = helper.make_node("Conv", ["x", "W"], ["c"], name="conv", kernel_shape=list(kernel), auto_pad=mode,
                            strides=list(strides))
    out = [1, 2] + [-(-x_shape[2 + i] // strides[i]) for i in range(2)]
    return dynamic_case([node], [("x", list(x_shape))], [("c", out)], [init("W", np.zeros((2, 3) + kernel, np.float32))],
                        [vi("c", out)])


def gemm_case(a, b, **attrs):
    node = helper.make_node("Gemm", ["a", "b"], ["y"], name="gemm", **attrs)
    return dynamic_case([node], [("a", a), ("b", b)], [("y", [4, 16])], value_info=[vi("y", [4, 16])])


@pytest.mark.parametrize("case, message", [
    (lambda: conv_case([0, 0, 0, 0]),
     "The i_shape [1, 3, 4, 4] of Conv('conv') smaller than kernel_shape [5, 5]!" + NOT_DYNAMIC),
    (lambda: conv_case([1, 1, 0, 0]), None),
    (lambda: same_pad_case("SAME_UPPER"), None),
    (lambda: same_pad_case("SAME_LOWER"), None),
    (lambda: conv_case([1, 1, 1, 1], x_shape=(1, 32, 4, 4), w_shape=(32, 1, 3, 3), group=32), None),
    (lambda: conv_case([1, 1, 1, 1], x_shape=(1, 32, 4, 4), w_shape=(32, 2, 3, 3), group=8),
     "The i_shape [1, 32, 4, 4] of Conv('conv') does not match the w_shape [32, 2, 3, 3]!" + NOT_DYNAMIC),
    # no kernel_shape, and a weight of no shape to take it from
    (lambda: dynamic_case([helper.make_node("Conv", ["x", "W"], ["c"], name="conv")], [("x", [1, 3, 4, 4]), ("W", None)],
                          [("c", [1, 2, 2, 2])], value_info=[vi("c", [1, 2, 2, 2])]),
     "The kernel_shape of Conv('conv') is unknown: it has no attribute, and its weight 'W' no known shape!" + NOT_DYNAMIC),
    (lambda: gemm_case([4, 8], [8, 16]), None),
    (lambda: gemm_case([8, 4], [8, 16], transA=1), None),
    (lambda: gemm_case([4, 8], [16, 8], transB=1), None),
    (lambda: gemm_case([4, 8], [16, 8]),
     "The A [4, 8] and B [16, 8] of Gemm('gemm') is unmatched!" + NOT_DYNAMIC),
])
def test_dynamic_checks_of_conv_and_gemm(case, message):
    ir, model = case()
    if message is None:
        assert ak.update_model_value_info(ir, model, True)[1] is True
    else:
        with pytest.raises(ValueError) as e:
            ak.update_model_value_info(ir, model, dynamic=True)
        assert str(e.value) == message
    assert ak.update_model_value_info(ir, model, False)[1] is True


def test_dynamic_check_of_an_output_lists_the_input_shapes():
    nodes = [helper.make_node("Add", ["x", "k"], ["a"], name="add")]
    ir, model = dynamic_case(nodes, [("x", ["N", 3])], [("a", None)], [init("k", np.ones(3, np.float32))])
    with pytest.raises(ValueError) as e:
        ak.update_model_value_info(ir, model, True)
    assert str(e.value) == ("The shape [None, 3] of 'a' for Add('add') is invalid!" + NOT_DYNAMIC +
                            " The inputs shape is [[None, 3], [3]]")


def answered_model(x_dims=(2, 3), perm=(1, 0), target=(-1, 2)):
    """exGelu -> Transpose -> Reshape (untyped for onnx, so typed node by node, the Reshape
    reading its target's values), times a Pow of two scalar constants (typed but shapeless,
    so asked again at every inference)."""
    nodes = [helper.make_node("exGelu", ["x"], ["g"], name="gelu"),
             helper.make_node("Transpose", ["g"], ["t"], name="tp", perm=list(perm)),
             helper.make_node("Reshape", ["t", "shp"], ["r"], name="reshape"),
             helper.make_node("Pow", ["base", "e"], ["p"], name="pow"),
             helper.make_node("Mul", ["r", "p"], ["y"], name="mul")]
    inits = [init("base", np.array(3.0, np.float32)), init("e", np.array(2.0, np.float32)),
             init("shp", np.array(target, np.int64))]
    return make_model(nodes, [("x", list(x_dims))], [("y", None)], inits)


def inferred_bytes(ir, model):
    got = ir.infer_shapes(model, check=False)
    return {f: [v.SerializeToString() for v in getattr(got.graph, f)] for f in ("value_info", "output", "node")}


@pytest.mark.parametrize("changed, t_shape, r_shape", [
    ({}, [3, 2], [3, 2]),  # the same model again: every answer comes from the memo
    ({"x_dims": (4, 3)}, [3, 4], [6, 2]),  # an input's type
    ({"perm": (0, 1)}, [2, 3], [3, 2]),  # the node's own attribute
    ({"target": (2, -1)}, [3, 2], [2, 3]),  # a constant value the node is given
])
def test_kept_node_answers_give_what_a_fresh_inference_gives(changed, t_shape, r_shape):
    kept = IRGraph(answered_model())
    kept._keep_infer_memo(True)
    inferred_bytes(kept, answered_model())
    got = kept.infer_shapes(answered_model(**changed), check=False)
    assert shapes_in(got)["t"] == t_shape and shapes_in(got)["r"] == r_shape
    assert inferred_bytes(kept, answered_model(**changed)) == \
        inferred_bytes(IRGraph(answered_model()), answered_model(**changed))
