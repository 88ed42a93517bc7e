"""The second form of Quantize/Dequantize elimination on small graphs: the records it makes
from the nodes' constants, the constants it dequantises, which nodes go, which become
exDataConvert borders, and its two errors."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, run_qdq, vi
from vexo.api import node_kit as nk
from vexo.api.model_net import IRGraph
from vexo.api.session import Session

S4 = [1, 4]


def q(x, s, z, out, name=None):
    return helper.make_node("QuantizeLinear", [x, s, z], [out], name=name or out + "_Q")


def dq(x, s, z, out, name=None):
    return helper.make_node("DequantizeLinear", [x, s, z], [out], name=name or out + "_DQ")


def run(model, qat=None):
    ir = IRGraph(model)
    qat = {} if qat is None else qat
    assert nk.elimate_quant_node2(ir, qat) == 0
    return ir, qat


def ops(ir):
    return [(n.op_type, list(n.input), list(n.output)) for n in ir.model.graph.node]


def const(ir, name):
    return numpy_helper.to_array(next(t for t in ir.model.graph.initializer if t.name == name))


def test_graph_input_pair_becomes_borders_with_the_nodes_records():
    # x -> Q -> DQ -> Relu -> y: the Quantize node of a graph input stays as a border, and so
    # does the Dequantize node of a graph output.
    model = make_model([q("x", "s", "z", "xq"), dq("xq", "s", "z", "xd"), helper.make_node("Relu", ["xd"], ["y"])],
                       [("x", S4)], [("y", S4)], [init("s", np.float32(0.5)), init("z", np.uint8(0))])
    ir, qat = run(model)
    assert ops(ir) == [("exDataConvert", ["x"], ["xq"]), ("Relu", ["xq"], ["y"])]
    attrs = {a.name: a.s.decode() for a in ir.model.graph.node[0].attribute}
    assert attrs == {"i_dtype": "float16", "o_dtype": "int8"}
    assert qat["xq"] == {"name": "xq", "dtype": "int8", "scale": [0.5], "zero_point": [-128], "min": [0.0],
                         "max": [127.5]}
    assert qat["x"]["dtype"] == "float16" and (qat["x"]["min"], qat["x"]["max"]) == ([0.0], [127.5])
    assert "node" not in qat["x"]


def test_records_of_names_holding_a_nul_keep_the_whole_name():
    x, xq, xd = "x\0a", "xq\0b", "xd\0c"
    model = make_model([q(x, "s", "z", xq), dq(xq, "s", "z", xd), helper.make_node("Relu", [xd], ["y"])],
                       [(x, S4)], [("y", S4)], [init("s", np.float32(0.5)), init("z", np.uint8(0))])
    ir, qat = run(model)
    assert sorted(qat) == sorted([x, xq, "y"]) and qat[xq]["name"] == xq


@pytest.mark.parametrize("data, rec, value, out", [
    # uint8 codes with their importer's record: dequantised, then the record goes int8.
    (np.array([0, 128, 255], np.uint8), {"dtype": "uint8", "scale": [0.5], "zero_point": [128]},
     [-64.0, 0.0, 63.5], {"dtype": "int8", "scale": [0.5], "zero_point": [0], "min": [-64.0], "max": [63.5]}),
    # Per-channel lists run along the last axis.
    (np.array([[2, 4, 6], [-2, -4, -6]], np.int8), {"dtype": "int8", "scale": [0.5, 0.25, 1.0], "zero_point": [0, 0, 2]},
     [[1.0, 1.0, 4.0], [-1.0, -1.0, -8.0]], None),
    # A float constant keeps its value, whatever its record says.
    (np.array([1.5, 2.5, 3.5], np.float32), {"dtype": "int8", "scale": [0.5], "zero_point": [0]},
     [1.5, 2.5, 3.5], None),
    # So do float16 and float64 ones: read as codes they lost their fractions.
    (np.array([0.3, 0.7, 1.9], np.float64), {"dtype": "int8", "scale": [0.5], "zero_point": [0]},
     [0.3, 0.7, 1.9], None),
    (np.array([0.3, 0.7, 1.9], np.float16), {"dtype": "uint8", "scale": [0.5], "zero_point": [128]},
     [0.3, 0.7, 1.9], None),
])
def test_integer_constants_are_dequantised_with_their_records(data, rec, value, out):
    model = make_model([helper.make_node("Add", ["x", "c"], ["y"])], [("x", list(data.shape))],
                       [("y", list(data.shape))], [init("c", data)])
    # Quantised neighbours, so the Add is no float16 layer.
    io = {"dtype": "int8", "scale": [0.1], "zero_point": [0]}
    ir, qat = run(model, {"c": dict(rec), "x": dict(io), "y": dict(io)})
    got = const(ir, "c")
    kept = data.dtype if data.dtype.kind == "f" else np.dtype(np.float32)
    assert got.dtype == kept
    np.testing.assert_array_equal(got, np.array(value, kept))
    if out:
        assert {k: qat["c"][k] for k in out} == out


@pytest.mark.parametrize("form", ["run", "run1"])
@pytest.mark.parametrize("elem", [TensorProto.FLOAT, TensorProto.BFLOAT16])
def test_a_one_element_constant_gives_its_value_as_its_range(form, elem):
    # A bfloat16 constant is read by its float32 value (it raised a TypeError).
    model = make_model([helper.make_node("Cast", ["x"], ["xc"], to=elem), helper.make_node("Mul", ["xc", "c"], ["yc"]),
                        helper.make_node("Cast", ["yc"], ["y"], to=TensorProto.FLOAT)], [("x", S4)], [("y", S4)],
                       [helper.make_tensor("c", elem, [1], [-1.5])])
    _, qat = globals()[form](model)
    assert (qat["c"]["min"], qat["c"]["max"]) == ([-1.5], [-1.5])


def test_records_without_range_get_one_and_a_record_with_one_keeps_it():
    model = make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", S4)], [("y", S4)])
    qat = {"x": {"dtype": "int8", "scale": [0.5, 0.25], "zero_point": [0, -3]},
           "y": {"dtype": "uint8", "scale": [1.0], "zero_point": [128], "min": [-1.0], "max": [1.0]}}
    _, qat = run(model, qat)
    assert (qat["x"]["min"], qat["x"]["max"]) == ([-64.0, -31.25], [63.5, 32.5])
    assert qat["y"] == {"dtype": "int8", "scale": [1.0], "zero_point": [0], "min": [-1.0], "max": [1.0]}


def test_mismatched_per_channel_lists_stop_the_build():
    model = make_model([helper.make_node("Add", ["x", "c"], ["y"])], [("x", [2, 3])], [("y", [2, 3])],
                       [init("c", np.zeros((2, 3), np.int8))])
    with pytest.raises(Exception, match="'c'"):
        run(model, {"c": {"dtype": "int8", "scale": [0.5, 0.5], "zero_point": [0, 0]}})


@pytest.mark.parametrize("out_rec, table", [
    ({"scale": [0.5], "zero_point": [10]}, [[0.0, 5.0], [10.0, 15.0]]),
    # Per-row lists run along the first axis.
    ({"scale": [0.5, 0.25], "zero_point": [10, 0]}, [[0.0, 5.0], [7.5, 10.0]]),
])
def test_gather_tables_are_read_as_codes_of_their_readers_record(out_rec, table):
    model = make_model([helper.make_node("Gather", ["t", "i"], ["g"], axis=0)], [("i", [1], TensorProto.INT64)],
                       [("g", [1, 2])], [init("t", np.array([[10, 20], [30, 40]], np.int8))])
    rec = dict(out_rec, dtype="int8")
    ir, qat = run(model, {"g": rec})
    np.testing.assert_array_equal(const(ir, "t"), np.float32(table))
    assert qat["t"]["name"] == "t" and qat["t"]["scale"] == out_rec["scale"]


@pytest.mark.parametrize("form", [nk.elimate_quant_node, nk.elimate_quant_node2])
@pytest.mark.parametrize("elem", [np.float16, np.float64, np.bool_])
def test_a_gather_table_of_values_is_not_read_as_codes(form, elem):
    # A table that holds no integer codes keeps its values, whatever record lies below it.
    table = np.array([[1.25, 2.5], [3.75, -4.5]]).astype(elem)
    model = make_model([helper.make_node("Gather", ["t", "i"], ["g"], axis=0)], [("i", [1], TensorProto.INT64)],
                       [("g", [1, 2], helper.np_dtype_to_tensor_dtype(table.dtype))], [init("t", table)])
    ir = IRGraph(model)
    qat = {"g": {"dtype": "int8", "scale": [0.5], "zero_point": [0]}}
    assert form(ir, qat) == 0
    assert ir.model.graph.node[0].input[0] == "t" and "t" not in qat
    got = const(ir, "t")
    assert got.dtype == table.dtype
    np.testing.assert_array_equal(got, table)
    assert ir.model.graph.output[0].type.tensor_type.elem_type == model.graph.output[0].type.tensor_type.elem_type


@pytest.mark.parametrize("form", [nk.elimate_quant_node, nk.elimate_quant_node2])
@pytest.mark.parametrize("other", ["Cast", "If"])
def test_a_gather_table_another_node_reads_keeps_its_integers_for_it(form, other):
    table = np.array([[10, 20], [30, 40]], np.int8)
    nodes = [helper.make_node("Gather", ["t", "i"], ["g"], axis=0)]
    inputs, outputs = [("i", [1], TensorProto.INT64)], [("g", [1, 2])]
    cast = helper.make_node("Cast", ["t"], ["tf"], to=TensorProto.FLOAT)
    if other == "Cast":
        nodes.append(cast)
    else:
        branch = helper.make_graph([cast], "b", [], [vi("tf", [2, 2])])
        nodes.append(helper.make_node("If", ["c"], ["tf"], then_branch=branch, else_branch=branch))
        inputs.append(("c", [], TensorProto.BOOL))
    outputs.append(("tf", [2, 2]))
    ir = IRGraph(make_model(nodes, inputs, outputs, [init("t", table)]))
    qat = {"g": {"dtype": "int8", "scale": [0.5], "zero_point": [10]}}
    assert form(ir, qat) == 0
    (gather,) = [n for n in ir.model.graph.node if n.op_type == "Gather"]
    np.testing.assert_array_equal(const(ir, gather.input[0]), np.float32([[0.0, 5.0], [10.0, 15.0]]))
    assert qat[gather.input[0]]["scale"] == [0.5] and "t" not in qat
    # The other reader, also inside a branch, still reads the integers.
    np.testing.assert_array_equal(const(ir, "t"), table)
    assert gather.input[0] != "t"


def test_errors_name_the_tensor(logs):
    gather = make_model([helper.make_node("Gather", ["t", "i"], ["g"], axis=0), helper.make_node("Relu", ["g"], ["h"])],
                        [("i", [1], TensorProto.INT64)], [("h", [1, 2])],
                        [init("t", np.array([[10, 20], [30, 40]], np.int8))])
    qat = {"g": {"dtype": "int8", "scale": [0.5], "zero_point": [0]},
           "h": {"dtype": "int8", "scale": [0.5], "zero_point": [1]}}
    with pytest.raises(ValueError, match="The q-par is different between g and h!"):
        run(gather, qat)
    # A uint8 input that no node gives a range.
    relu = make_model([helper.make_node("Relu", ["u"], ["y"])], [("u", S4, TensorProto.UINT8)],
                      [("y", S4, TensorProto.UINT8)])
    with pytest.raises(ValueError, match="Missing quantization parameters for u, leading to ambiguity"):
        run(relu)
    # A pair of another domain, whose tensors the graph cannot type: named before any stage
    # reads their records.
    ms = [helper.make_node(op, ins, [out], name=out + "_n", domain="com.microsoft")
          for op, ins, out in [("QuantizeLinear", ["x", "s", "z"], "xq"), ("DequantizeLinear", ["xq", "s", "z"], "a")]]
    model = make_model(ms + [helper.make_node("Relu", ["a"], ["y"])], [("x", S4)], [("y", S4)],
                       [init("s", np.float32(0.5)), init("z", np.uint8(128))])
    model.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    with pytest.raises(ValueError, match=r"The DequantizeLinear 'a_n' writes 'a', which has no QAT record, since the "
                                         r"graph knows no float32 element type for it \(the Quantize/Dequantize "
                                         r"nodes of the domain 'com.microsoft' are not read"):
        run(model)
    # A float16 pair: both forms read its float16 scale and name the tensor they cannot type.
    half = make_model([q("x", "s", "z", "xq"), dq("xq", "s", "z", "a"), helper.make_node("Relu", ["a"], ["y"])],
                      [("x", S4, TensorProto.FLOAT16)], [("y", S4, TensorProto.FLOAT16)],
                      [init("s", np.float16(0.5)), init("z", np.uint8(128))])
    for form in (run, run1):
        with pytest.raises(ValueError, match="The QuantizeLinear 'xq_Q' reads 'x', which has no QAT record"):
            form(half)


@pytest.mark.parametrize("scale, zp, match", [
    # the lengths alone named nothing to look for in the model
    (np.float32([0.5, 0.5]), np.int8([0]), r"^Meet error, len\(scale\) 2 != len\(zp\) 1 in the quantization "
                                           r"parameters of 'rq'$"),
    # NaN ranges made a table entry that a reload refused as modified
    (np.float32(np.nan), np.int8(0), r"^The QuantizeLinear 'rq_Q' gives 'rq' the scale nan, which is not a finite"),
    (np.float32(-np.inf), np.int8(0), r"^The QuantizeLinear 'rq_Q' gives 'rq' the scale -inf, which is not a finite"),
    (np.float32(0.5), np.float32(np.inf), r"^The QuantizeLinear 'rq_Q' gives 'rq' the zero point inf, which is not"),
    (np.float32([0.5, 0.0]), np.int8([0, 0]), r"^The QuantizeLinear 'rq_Q' gives 'rq' the scale 0, by which it cannot"),
])
@pytest.mark.parametrize("form", ["run", "run1"])
def test_constants_a_pair_gives_no_range_are_refused_naming_the_tensor(logs, form, scale, zp, match):
    model = make_model([helper.make_node("Relu", ["x"], ["r"]), q("r", "s", "z", "rq"), dq("rq", "s", "z", "a"),
                        helper.make_node("Relu", ["a"], ["y"])],
                       [("x", [1, 2])], [("y", [1, 2])], [init("s", scale), init("z", zp)])
    qat = {}
    with pytest.raises(ValueError, match=match):
        globals()[form](model, qat)
    assert qat == {}


def pair(x, out, s, z):
    return [q(x, s, z, out + "_q"), dq(out + "_q", s, z, out)]


def scales(**named):
    out = []
    for name, (s, z) in named.items():
        out += [init(name + "_s", np.float32(s)), init(name + "_z", np.int8(z))]
    return out


@pytest.mark.parametrize("form", ["run", "run1"])
@pytest.mark.parametrize("codes", [np.uint8, np.int8])
def test_a_pair_without_zero_points_reads_as_the_default_zero(form, codes):
    # x -> [pair a] -> Sigmoid -> y, its zero points left out or given as 0. Uint8 codes leave
    # out both (a Quantize node's default makes them); int8 codes leave out the Dequantize
    # node's only, which reads 0 in its input's type.
    def model(left_out):
        q_zp = "" if left_out and codes is np.uint8 else "a_z"
        nodes = [q("x", "a_s", q_zp, "a_q"), dq("a_q", "a_s", "" if left_out else "a_z", "a"),
                 helper.make_node("Sigmoid", ["a"], ["y"])]
        inits = [init("a_s", np.float32(0.02))] + ([init("a_z", codes(0))] if q_zp or not left_out else [])
        return make_model(nodes, [("x", S4)], [("y", S4)], inits)
    run_form = globals()[form]
    _, left_out = run_form(model(True))
    _, given = run_form(model(False))
    low = 0.0 if codes is np.uint8 else -2.56
    assert left_out == given and any(r.get("min") == [pytest.approx(low)] for r in given.values())


def test_a_resize_scale_fed_at_run_time_shares_no_range_with_the_data():
    # x, a scalar k -> [pairs a, b] -> Mul (in float: k is no tensor to quantise) -> m ->
    # Resize(m, scales s) -> [pair r] -> y, the scales a graph input behind a pair of their
    # own that an Identity also hands on: the range walked from the Identity into the Resize
    # through its scales, and m took the scales' range [0, 4], which cut its negative values.
    nodes = pair("x", "a", "a_s", "a_z") + pair("k", "b", "a_s", "a_z") + [
        q("sc", "s_s", "s_z", "s_q"), dq("s_q", "s_s", "s_z", "s"), helper.make_node("Mul", ["b", "a"], ["m"]),
        helper.make_node("Resize", ["m", "", "s"], ["r"], mode="nearest"), helper.make_node("Identity", ["s"], ["i"])]
    nodes += pair("r", "y", "r_s", "a_z")
    inits = scales(a=(0.02, 0), r=(0.012, 0)) + [init("s_s", np.float32(4 / 255)), init("s_z", np.uint8(0))]
    model = make_model(nodes, [("x", [1, 1, 2, 2]), ("k", []), ("sc", [4])], [("y", None), ("i", [4])], inits)
    _, qat = run(model)
    assert qat["m"]["min"][0] == pytest.approx(-1.536), qat["m"]


def test_plain_pairs_go_and_a_quantised_graph_output_keeps_its_name():
    # x -> [pair a] -> Relu -> b -> Q -> y (graph output), b also read by a second Relu.
    nodes = pair("x", "a", "a_s", "a_z") + [
        helper.make_node("Relu", ["a"], ["b"], name="relu"),
        q("b", "a_s", "a_z", "y"),
        helper.make_node("Relu", ["b"], ["z"], name="relu2")]
    model = make_model(nodes, [("x", S4)], [("y", S4, TensorProto.INT8), ("z", S4)], scales(a=(0.1, 0)))
    ir, qat = run(model)
    got = ops(ir)
    assert got[0][0] == "exDataConvert" and got[0][1] == ["x"]
    # Every reader of either name reads the kept graph output.
    assert got[1:] == [("Relu", ["a_q"], ["y"]), ("Relu", ["y"], ["z"])]
    assert "b" not in qat and "a" not in qat and qat["y"]["scale"] == pytest.approx([0.1])
    assert ir.model.graph.output[0].type.tensor_type.elem_type == TensorProto.FLOAT


def test_a_quantize_node_between_two_graph_outputs_keeps_both():
    # Removing it would hand y to the Relu and leave no name for b.
    nodes = pair("x", "a", "a_s", "a_z") + [helper.make_node("Relu", ["a"], ["b"], name="relu"),
                                            q("b", "a_s", "a_z", "y")]
    model = make_model(nodes, [("x", S4)], [("y", S4, TensorProto.INT8), ("b", S4)], scales(a=(0.1, 0)))
    ir, _ = run(model)
    assert ir.outputs == ["y", "b"]
    assert {"y", "b"} <= {t for n in ir.model.graph.node for t in n.output}


@pytest.mark.parametrize("nodes, outputs", [
    # int8 x -> DQ -> Q -> t0q (graph output) -> DQ -> Relu -> y
    ([dq("x", "s", "z", "t0"), q("t0", "s", "z", "t0q"), dq("t0q", "s", "z", "t0d"),
      helper.make_node("Relu", ["t0d"], ["y"])], ["y", "t0q"]),
    # int8 x -> DQ -> Q -> t0q (graph output), and on through a second pair to t1q
    ([dq("x", "s", "z", "t0"), q("t0", "s", "z", "t0q")], ["t0q"]),
    ([dq("x", "s", "z", "t0"), q("t0", "s", "z", "t0q"), dq("t0q", "s", "z", "t1"), q("t1", "s", "z", "t1q")],
     ["t0q", "t1q"]),
], ids=["read", "alone", "chain"])
def test_a_quantize_node_writing_a_graph_output_stays_where_its_producer_goes(nodes, outputs):
    # The Dequantize node of a graph input goes, so the Quantize node after it has no producer
    # left to hand the output's name to: the output was lost.
    model = make_model(nodes, [("x", S4, TensorProto.INT8)], [(o, S4, TensorProto.INT8) for o in outputs],
                       [init("s", np.float32(0.05)), init("z", np.int8(0))])
    ir, _ = run(model)
    assert ir.outputs == outputs and [o.name for o in ir.model.graph.output] == outputs
    made = {t for n in ir.model.graph.node for t in n.output}
    assert set(outputs) <= made
    assert all(t in made or t == "x" or t in ir.consts for n in ir.model.graph.node for t in n.input)


@pytest.mark.parametrize("tail, outputs", [
    # b -> Q -> y1 and b -> Q -> y2, both graph outputs, b read by a Relu too
    ([q("b", "a_s", "a_z", "y1"), q("b", "a_s", "a_z", "y2"), helper.make_node("Relu", ["b"], ["z"], name="r3")],
     ["y1", "y2", "z"]),
    ([q("b", "a_s", "a_z", "y1"), q("b", "a_s", "a_z", "y2")], ["y1", "y2"]),
    # b -> Q -> y1 (graph output) -> DQ -> Q -> y2 (graph output)
    ([q("b", "a_s", "a_z", "y1"), dq("y1", "a_s", "a_z", "y1d"), q("y1d", "a_s", "a_z", "y2")], ["y1", "y2"]),
], ids=["two_quantize_nodes_and_a_reader", "two_quantize_nodes", "chain"])
@pytest.mark.parametrize("form", [nk.elimate_quant_node2, nk.elimate_quant_node])
def test_quantised_graph_outputs_of_one_tensor_all_keep_their_writer_and_record(form, tail, outputs):
    # The first Quantize node hands its output's name to the Relu; a second one reading the
    # same tensor took it away again, and a chain lost the kept output's record.
    nodes = pair("x", "a", "a_s", "a_z") + [helper.make_node("Relu", ["a"], ["b"], name="relu")] + tail
    model = make_model(nodes, [("x", S4)], [(o, S4, TensorProto.FLOAT if o == "z" else TensorProto.INT8)
                                            for o in outputs], scales(a=(0.1, 0)))
    ir, qat = IRGraph(model), {}
    assert form(ir, qat) == 0
    assert ir.outputs == outputs and [o.name for o in ir.model.graph.output] == outputs
    made = {t for n in ir.model.graph.node for t in n.output}
    assert set(outputs) <= made and set(outputs) - {"z"} <= set(qat)
    assert all(t in made or t == "x" or t in ir.consts for n in ir.model.graph.node for t in n.input)


def test_converters_around_a_lone_relu_go_and_it_runs_on_the_integer_tensors():
    # Different ranges on both sides keep the pairs; the Relu between them ends up reading and
    # writing the int8 tensors.
    nodes = pair("x", "a", "a_s", "a_z") + [helper.make_node("Relu", ["a"], ["r"], name="relu")] + \
        pair("r", "y", "r_s", "r_z")
    model = make_model(nodes, [("x", S4)], [("y", S4)], scales(a=(0.1, 0), r=(0.05, -128)))
    ir, qat = run(model)
    assert [o[0] for o in ops(ir)] == ["exDataConvert", "Relu", "exDataConvert"]
    assert ops(ir)[1] == ("Relu", ["a_q"], ["y_q"])
    assert "a" not in qat and "r" not in qat


BORDER_OPS = [("Relu", {}), ("Clip", {}), ("GlobalAveragePool", {}), ("AveragePool", {"kernel_shape": [1, 1]})]


# One range on both sides (symmetric, or from zero behind an activation), and two ranges.
@pytest.mark.parametrize("op, attrs, a, r", [(*o, (0.1, 0), (0.1, 0)) for o in BORDER_OPS] +
                         [(*o, (0.05, -128), (0.05, -128)) for o in BORDER_OPS[:1]] +
                         [(*o, (0.1, 0), (0.05, -128)) for o in BORDER_OPS],
                         ids=lambda v: v if isinstance(v, str) else None)
def test_converters_that_are_the_graphs_borders_stay_around_a_lone_operator(op, attrs, a, r):
    # x -> Q -> DQ -> op -> Q -> DQ -> y: with one range on both sides the converters left
    # around the operator read the graph input and write the graph output.
    shape = [1, 4, 2, 2]
    nodes = pair("x", "a", "a_s", "a_z") + [helper.make_node(op, ["a"], ["r"], name="op", **attrs)] + \
        pair("r", "y", "r_s", "r_z")
    model = onnx.shape_inference.infer_shapes(make_model(nodes, [("x", shape)], [("y", None)], scales(a=a, r=r)))
    x = np.random.default_rng(3).uniform(-3, 3, shape).astype(np.float32)
    want = run_qdq(model, {"x": x})
    ir, _ = run(model)
    assert ir.inputs == ["x"] and ir.outputs == ["y"]
    made = {t for n in ir.model.graph.node for t in n.output}
    assert "y" in made and all(t in made or t == "x" or t in ir.consts for n in ir.model.graph.node for t in n.input)
    np.testing.assert_allclose(Session(ir).run({"x": x})[0], want[0], atol=0.1 + 1e-6)


def test_a_quantize_node_fed_by_a_constant_stays_as_a_border():
    nodes = pair("c", "k", "k_s", "k_z") + [helper.make_node("Add", ["x", "k"], ["y"])]
    model = make_model(nodes, [("x", S4)], [("y", S4)], scales(k=(0.1, 0)) + [init("c", np.ones(S4, np.float32))])
    ir, _ = run(model)
    assert [o[0] for o in ops(ir)] == ["exDataConvert", "exDataConvert", "Add"]


@pytest.mark.parametrize("form", [nk.elimate_quant_node2, nk.elimate_quant_node])
@pytest.mark.parametrize("b_scale, opt_level", [(0.1, 2), (0.2, 2), (0.2, 3), ("constant", 3)])
def test_concat_shares_one_range_with_its_inputs_only_where_they_all_hold_it(form, b_scale, opt_level):
    # Both inputs quantised alike: the output and the Relu behind it take their range. The
    # second input twice as wide: the first one's range would clip it, so none is taken (at
    # level 3 the first form carries a Dequantize node's range down through a Concat); so is
    # a constant second input holding values past the first's range.
    nodes = pair("x0", "a", "a_s", "a_z") + ([] if b_scale == "constant" else pair("x1", "b", "b_s", "b_z")) + [
        helper.make_node("Concat", ["a", "b"], ["c"], axis=1), helper.make_node("Relu", ["c"], ["y"]),
        helper.make_node("Sigmoid", ["y"], ["z"])]
    if b_scale == "constant":
        model = make_model(nodes, [("x0", S4)], [("z", [1, 8])],
                           scales(a=(0.1, 0)) + [init("b", np.array([[-25.6, 25.4, 0, 1]], np.float32))])
    else:
        model = make_model(nodes, [("x0", S4), ("x1", S4)], [("z", [1, 8])], scales(a=(0.1, 0), b=(b_scale, 0)))
    ir, qat = IRGraph(model), {}
    ir.opt_level = opt_level
    assert form(ir, qat) == 0
    if b_scale == 0.1:
        assert qat["c"]["min"] == qat["y"]["min"] == pytest.approx([-12.8])
        assert qat["y"]["dtype"] == "int8"
    else:
        assert all(qat[t]["min"][0] <= -25.6 and qat[t]["max"][0] >= 25.4 for t in ("c", "y") if t in qat)


def test_layers_left_in_float_keep_their_borders_and_lose_their_empty_records():
    # No trained range behind the Softmax: the Dequantize node in front of it stays as a
    # border to float16, and the float records with no range are dropped at the end.
    nodes = pair("x", "a", "a_s", "a_z") + [helper.make_node("Softmax", ["a"], ["s"], name="sm"),
                                            helper.make_node("Relu", ["s"], ["y"], name="relu")]
    model = make_model(nodes, [("x", S4)], [("y", S4)], scales(a=(0.1, 0)))
    ir, qat = run(model)
    assert ops(ir) == [("exDataConvert", ["x"], ["a_q"]), ("exDataConvert", ["a_q"], ["a"]),
                       ("Softmax", ["a"], ["s"]), ("Relu", ["s"], ["y"])]
    assert [(k, v["dtype"]) for k, v in qat.items()] == [("x", "float16"), ("a_q", "int8"), ("a", "float16")]
    assert qat["a"]["min"] == qat["a_q"]["min"]


def test_check_flag_writes_the_annotated_copy(tmp_path, monkeypatch):
    import onnx
    monkeypatch.chdir(tmp_path)
    nodes = pair("x", "a", "a_s", "a_z") + [helper.make_node("Relu", ["a"], ["y"])]
    model = make_model(nodes, [("x", S4)], [("y", S4)], scales(a=(0.1, 0)))
    ir, _ = run(model)
    assert not (tmp_path / "check2.5_elimate_quant.onnx").exists()
    ir = IRGraph(model, check=True)
    assert nk.elimate_quant_node2(ir, {}) == 0
    saved = onnx.load(str(tmp_path / "check2.5_elimate_quant.onnx"))
    assert {a.tensor_name for a in saved.graph.quantization_annotation} >= {"a_q", "y"}
    assert [n.op_type for n in saved.graph.node] == ["exDataConvert", "Relu"]
    assert not ir.model.graph.quantization_annotation


# ---- the first form ----

def run1(model, qat=None):
    ir = IRGraph(model)
    qat = {} if qat is None else qat
    assert nk.elimate_quant_node(ir, qat) == 0
    return ir, qat


def conv_pair_model():
    # x -> Conv -> q_in -> Q -> q_out -> DQ -> dq_out -> Mul(dq_out, dq_out) -> m -> Sigmoid -> y
    w = np.full((4, 4, 1, 1), 0.25, np.float32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["q_in"], name="conv"), q("q_in", "s", "z", "q_out", "Q"),
             dq("q_out", "s", "z", "dq_out", "DQ"), helper.make_node("Mul", ["dq_out", "dq_out"], ["m"], name="mul"),
             helper.make_node("Sigmoid", ["m"], ["y"], name="sig")]
    return make_model(nodes, [("x", [1, 4, 2, 2])], [("y", [1, 4, 2, 2])],
                      [init("w", w), init("s", np.float32(0.5)), init("z", np.uint8(128))])


def quantised_conv_io(**more):
    """Records for the Conv's input and weight, so that the Conv is no float16 layer."""
    rec = {"dtype": "int8", "scale": [0.1], "zero_point": [0]}
    return dict({"x": dict(rec), "w": dict(rec)}, **more)


def test_first_form_moves_a_pair_onto_its_neighbours_and_removes_it():
    rec = {"dtype": "int8", "scale": [1.0], "zero_point": [0]}
    ir, qat = run1(conv_pair_model(), quantised_conv_io(m=dict(rec), y=dict(rec)))
    assert ops(ir) == [("Conv", ["x", "w"], ["q_out"]), ("Mul", ["q_out", "q_out"], ["m"]), ("Sigmoid", ["m"], ["y"])]
    assert qat["q_out"] == {"name": "q_out", "dtype": "int8", "scale": [0.5], "zero_point": [0], "min": [-64.0],
                            "max": [63.5]}
    assert "q_in" not in qat and "dq_out" not in qat


def test_first_form_keeps_a_record_it_was_given_and_intersects_ranges():
    given = {"dtype": "int8", "scale": [0.25], "zero_point": [0], "min": [-32.0], "max": [31.75]}
    _, qat = run1(conv_pair_model(), quantised_conv_io(q_out=dict(given)))
    assert {k: qat["q_out"][k] for k in given} == given
    # A range-keeping operator behind the pair copies its input's record forward, over the
    # record its output had.
    m_rec = {"dtype": "int8", "scale": [1.0], "zero_point": [0], "min": [-100.0], "max": [10.0]}
    model = conv_pair_model()
    model.graph.node[3].op_type = "Relu"
    del model.graph.node[3].input[1]
    _, qat = run1(model, quantised_conv_io(m=dict(m_rec), y=dict(m_rec)))
    assert (qat["m"]["name"], qat["m"]["min"], qat["m"]["scale"]) == ("m", [-64.0], [0.5])


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("split", [False, True])
def test_a_relu_of_a_negative_constant_is_given_no_range_that_leaves_out_its_zeros(form, split):
    # With a Split between, the constant's range reaches the Relu through the Split's rule.
    relu = [helper.make_node("Split", ["k"], ["p"], axis=0), helper.make_node("Relu", ["p"], ["y"])] if split else \
        [helper.make_node("Relu", ["k"], ["y"])]
    model = make_model(pair("u", "ud", "u_s", "u_z") + relu, [("u", [1])],
                       [("y", [1, 1]), ("ud", [1])], [init("k", np.array([[-1.25]], np.float32))] + scales(u=(0.01, 0)))
    _, qat = form(model)
    rec = qat.get("y", {})
    assert not rec.get("min") or rec["min"][0] <= 0 <= rec["max"][0]


def test_first_form_turns_graph_input_nodes_into_borders():
    model = make_model([q("x", "s", "z", "xq"), dq("xq", "s", "z", "xd"), helper.make_node("Relu", ["xd"], ["y"])],
                       [("x", S4)], [("y", S4)], [init("s", np.float32(0.5)), init("z", np.uint8(0))])
    ir, qat = run1(model)
    # The Quantize node of a graph input moves nothing and stays; its Dequantize node feeds a
    # graph output through the Relu, so it stays too.
    assert [o[0] for o in ops(ir)] == ["exDataConvert", "exDataConvert", "Relu"]
    assert qat["xq"]["zero_point"] == [-128] and (qat["xq"]["min"], qat["xq"]["max"]) == ([0.0], [127.5])
    # The float side has no range of its own, so its placeholder goes at the end.
    assert "x" not in qat


@pytest.mark.parametrize("form", [run, run1])
def test_quantised_codes_that_are_a_graph_output_stay_one_when_their_reader_runs_in_float(form):
    # x -> Relu -> r -> Q -> rq (graph output) -> DQ -> Neg -> y: the first form keeps the
    # pair as converters and runs the Neg in float16, which takes rq through a converter.
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"), q("r", "s", "z", "rq"), dq("rq", "s", "z", "d"),
             helper.make_node("Neg", ["d"], ["y"], name="neg")]
    model = make_model(nodes, [("x", S4)], [("y", S4), ("rq", S4, TensorProto.INT8)],
                       [init("s", np.float32(0.05)), init("z", np.int8(0))])
    ir, _ = form(model)
    assert ir.outputs == ["y", "rq"]
    assert {"y", "rq"} <= {t for n in ir.model.graph.node for t in n.output}


# ---- the clamp a Quantize node stands for ----

def producer(kind):
    """Nodes from the quantised input `a` to `t`, and the constants they need."""
    relu = [helper.make_node("Relu", ["a"], ["ra"], name="relu_a")]
    made = {
        "conv": ([helper.make_node("Conv", ["a", "w"], ["t"], name="conv")],
                 [init("w", np.full((4, 4, 1, 1), 0.25, np.float32))]),
        "add": ([helper.make_node("Add", ["a", "a"], ["t"], name="add")], []),
        "relu": ([helper.make_node("Relu", ["a"], ["t"], name="relu")], []),
        "sigmoid": ([helper.make_node("Sigmoid", ["a"], ["t"], name="sig")], []),
        "clip 0..6": ([helper.make_node("Clip", ["a", "lo", "hi"], ["t"], name="clip")],
                      [init("lo", np.float32(0)), init("hi", np.float32(6))]),
        "clip -1..1": ([helper.make_node("Clip", ["a", "lo", "hi"], ["t"], name="clip")],
                       [init("lo", np.float32(-1)), init("hi", np.float32(1))]),
        "relu * 2": (relu + [helper.make_node("Mul", ["ra", "k"], ["t"], name="mul")], [init("k", np.float32(2))]),
        "relu * -2": (relu + [helper.make_node("Mul", ["ra", "k"], ["t"], name="mul")], [init("k", np.float32(-2))]),
        "relu, flatten, maxpool": (relu + [helper.make_node("Flatten", ["ra"], ["f"], name="flat"),
                                           helper.make_node("Reshape", ["f", "shp"], ["fr"], name="rs"),
                                           helper.make_node("MaxPool", ["fr"], ["t"], name="mp", kernel_shape=[1, 1])],
                                   [init("shp", np.array([1, 4, 2, 2], np.int64))]),
        # a Dequantize node whose range starts at zero, then a pool
        "pair from zero, maxpool": (relu + pair("ra", "az", "az_s", "az_z") +
                                    [helper.make_node("MaxPool", ["az"], ["t"], name="mp", kernel_shape=[1, 1])],
                                    scales(az=(0.1, -128))),
    }
    return made[kind]


# (producer, zero point of the Quantize node behind it, whether a Relu clamps in its place)
CLAMP_CASES = [
    ("conv", np.int8(-128), True), ("conv", np.uint8(0), True), ("add", np.int8(-128), True),
    ("clip -1..1", np.int8(-128), True), ("relu * -2", np.int8(-128), True),
    # the range does not start at zero: its ends are the calibration's, kept by the record
    ("conv", np.int8(-100), False), ("conv", np.uint8(3), False),
    # the producer cannot make negative values
    ("relu", np.int8(-128), False), ("sigmoid", np.int8(-128), False), ("clip 0..6", np.int8(-128), False),
    ("relu * 2", np.int8(-128), False), ("relu, flatten, maxpool", np.uint8(0), False),
    ("pair from zero, maxpool", np.int8(-128), False),
]


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("kind, zp, clamps", CLAMP_CASES, ids=[f"{c[0]}-{c[1].dtype}{c[1]}" for c in CLAMP_CASES])
def test_a_range_from_zero_keeps_its_clamp_where_the_producer_can_go_below(form, kind, zp, clamps):
    # x -> [pair a] -> producer -> t -> Q -> DQ -> tq -> Add(k) -> [pair y]: the Add is what
    # a later fold would take into a Conv in front of it.
    nodes, consts = producer(kind)
    model = make_model(pair("x", "a", "a_s", "a_z") + nodes + pair("t", "tq", "t_s", "t_z") +
                       [helper.make_node("Add", ["tq", "c"], ["s"], name="add_c")] + pair("s", "y", "y_s", "y_z"),
                       [("x", [1, 4, 2, 2])], [("y", [1, 4, 2, 2])],
                       consts + scales(a=(0.1, 0), y=(0.1, 0)) + [init("t_s", np.float32(0.05)), init("t_z", zp),
                                                                  init("c", np.full((1, 4, 1, 1), -1, np.float32))])
    ir, _ = form(model)
    after = [o[0] for o in ops(ir)]
    # The pair goes either way; a clamp it stood for stays as a Relu of its own.
    assert "QuantizeLinear" not in after and "DequantizeLinear" not in after
    assert after.count("Relu") == [n.op_type for n in nodes].count("Relu") + clamps


# ---- graph outputs next to the nodes that go, both forms ----

# A lone pooling or activation node between two pairs: (op, input shape, attributes, extra
# constant inputs, zero point of the pair behind it). A zero point of -128 starts the range
# at zero, which the pools and a Clip from -1 would keep as a Relu of their own: they take
# others.
LONE_OPS = [
    ("Relu", [1, 4, 4, 4], {}, [], -128),
    ("Relu", [1, 4, 6], {}, [], 10),
    ("Clip", [1, 4, 4, 4], {}, [np.float32(0), np.float32(6)], -128),
    ("Clip", [2, 3, 5], {}, [np.float32(-1)], 10),
    ("AveragePool", [1, 4, 4, 4], {"kernel_shape": [2, 2], "strides": [2, 2]}, [], 10),
    ("AveragePool", [1, 4, 6], {"kernel_shape": [3], "pads": [1, 1]}, [], -3),
    ("GlobalAveragePool", [1, 4, 4, 4], {}, [], 10),
]


def lone_op_model(op, shape, attrs, bounds, r_zp, extra):
    """x -> [pair a] -> op -> r -> [pair y], with `extra` ("r", or "a" in front of the op) a
    graph output beside y."""
    consts = [init(f"k{i}", b) for i, b in enumerate(bounds)]
    nodes = pair("x", "a", "a_s", "a_z") + [
        helper.make_node(op, ["a"] + [c.name for c in consts], ["r"], name="op", **attrs)] + \
        pair("r", "y", "r_s", "r_z")
    model = make_model(nodes, [("x", shape)], [("y", None), (extra, None)],
                       consts + scales(a=(0.1, 0), r=(0.05, r_zp)))
    return onnx.shape_inference.infer_shapes(model)


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("extra", ["r", "a"])
@pytest.mark.parametrize("op, shape, attrs, bounds, r_zp", LONE_OPS,
                         ids=[f"{c[0]}-{len(c[1])}d-{len(c[3])}-zp{c[4]}" for c in LONE_OPS])
def test_a_graph_output_beside_the_converters_keeps_its_name_and_values(form, op, shape, attrs, bounds, r_zp, extra):
    model = lone_op_model(op, shape, attrs, bounds, r_zp, extra)
    x = np.random.default_rng(2).uniform(-3, 3, shape).astype(np.float32)
    want = run_qdq(model, {"x": x})
    ir, _ = form(model)
    assert ir.outputs == ["y", extra]
    assert extra in {t for n in ir.model.graph.node for t in n.output}
    got = Session(ir).run({"x": x})
    # The float graph leaves out the roundings the pairs stand for: within a step of a.
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, atol=0.1 + 1e-6)


# ---- integer Gather tables read through a Dequantize node, both forms ----

def gather_dq_model(dtype, zp, shape, dq_axis, gather_axis=0):
    """t (integer table) -> Gather(i) -> g -> DQ(s, z, dq_axis) -> d -> Mul(1) -> y; per-axis
    lists (dq_axis not None) differ per entry."""
    info = np.iinfo(dtype)
    t = np.random.default_rng(1).integers(info.min, info.max, size=shape, endpoint=True).astype(dtype)
    out_shape = list(shape[:gather_axis]) + [2] + list(shape[gather_axis + 1:])
    if dq_axis is None:
        s, z, kw = np.float32(0.1), dtype(zp), {}
    else:
        n = out_shape[dq_axis]
        s, z, kw = np.linspace(0.05, 0.3, n).astype(np.float32), (np.arange(n) * 7 + zp).astype(dtype), {"axis": dq_axis}
    nodes = [helper.make_node("Gather", ["t", "i"], ["g"], axis=gather_axis, name="gather"),
             helper.make_node("DequantizeLinear", ["g", "s", "z"], ["d"], name="dq", **kw),
             helper.make_node("Mul", ["d", "one"], ["y"], name="mul")]
    # 16-bit Dequantize nodes came with opset 21; the integer Gather output is declared as
    # the exporters declare it
    wide = np.dtype(dtype).itemsize > 1
    return make_model(nodes, [("i", [2], TensorProto.INT64)], [("y", out_shape)],
                      [init("t", t), init("s", s), init("z", z), init("one", np.ones([1], np.float32))],
                      value_info=[vi("g", out_shape, helper.np_dtype_to_tensor_dtype(np.dtype(dtype)))],
                      opset=21 if wide else 13)


# (dtype, zero point (first one of a per-axis list), table shape, DQ axis, Gather axis)
GATHER_DQ_CASES = [
    (np.uint8, 128, (4, 4), None, 0), (np.uint8, 0, (3, 5), None, 0), (np.uint8, 200, (3, 5), None, 0),
    (np.int8, 0, (4, 4), None, 0), (np.int8, -5, (3, 5), None, 0),
    # per column of a square table and of others
    (np.uint8, 100, (4, 4), 1, 0), (np.int8, -3, (4, 4), 1, 0), (np.int8, 2, (3, 5), -1, 0),
    # per row, the Gather along the columns
    (np.uint8, 128, (4, 3), 0, 1),
    # three axes: the last one, and the middle one
    (np.int8, 1, (3, 4, 2), 2, 0), (np.uint8, 9, (3, 4, 2), 1, 0),
    # wider tables: the Gather output is a float tensor afterwards
    (np.int16, -300, (3, 5), None, 0), (np.uint16, 40000, (4, 3), 0, 1), (np.int32, 0, (3, 4, 2), None, 0),
]


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("dtype, zp, shape, dq_axis, gather_axis", GATHER_DQ_CASES,
                         ids=[f"{c[0].__name__}-zp{c[1]}-{'x'.join(map(str, c[2]))}-dq{c[3]}-g{c[4]}"
                              for c in GATHER_DQ_CASES])
def test_gather_tables_behind_a_dequantize_node_give_its_values(form, dtype, zp, shape, dq_axis, gather_axis):
    model = gather_dq_model(dtype, zp, shape, dq_axis, gather_axis)
    feeds = {"i": np.array([2, 0], np.int64)}
    (want,) = run_qdq(model, feeds)
    ir, _ = form(model)
    assert "DequantizeLinear" not in [o[0] for o in ops(ir)]
    assert const(ir, "t").dtype == np.float32
    (got,) = Session(ir).run(feeds)
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("form", [run, run1])
def test_per_index_lists_below_a_gather_table_are_refused(form):
    # A DQ axis the indices make scales the gathered rows, not the table's.
    with pytest.raises(ValueError, match="The quantization parameters of 'g' run along axis 0, which the indices of "
                                         "the Gather 'gather' make: its table 't' cannot hold them"):
        form(gather_dq_model(np.uint8, 100, (3, 5), 0))


@pytest.mark.parametrize("form", [nk.elimate_quant_node, nk.elimate_quant_node2])
@pytest.mark.parametrize("table, message", [
    ({1: {"dtype": "int8"}}, r"qat_inf keys must be tensor names \(str\), got 1"),
    ({"x": {b"dtype": "int8"}}, r"qat_inf\['x'\] has a field name that is no str: b'dtype'"),
])
def test_tables_with_names_that_are_no_text_are_refused(form, table, message):
    model = make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", S4)], [("y", S4)])
    with pytest.raises(TypeError, match=message):
        form(IRGraph(model), table)


# ---- a QAT export's weight, integer codes behind a Dequantize node, both forms ----

def weight_dq_model(op, dtype, zp, axis):
    """x -> [pair a] -> op(a, DQ(w_codes)) -> r -> [pair y]; per-axis lists where `axis` is
    not None (the output channels)."""
    shape = [4, 3, 1, 1] if op == "Conv" else [3, 4]
    n = shape[axis] if axis is not None else 1
    codes = np.random.default_rng(3).integers(np.iinfo(dtype).min, np.iinfo(dtype).max, shape, endpoint=True)
    s = np.linspace(0.01, 0.03, n).astype(np.float32) if axis is not None else np.float32(0.02)
    z = np.full(n, zp, dtype) if axis is not None else dtype(zp)
    kw = {"axis": axis} if axis is not None else {}
    x_shape = [1, 3, 2, 2] if op == "Conv" else [2, 3]
    nodes = pair("x", "a", "a_s", "a_z") + [
        dq("w_codes", "w_s", "w_z", "w", "w_dq") if not kw else
        helper.make_node("DequantizeLinear", ["w_codes", "w_s", "w_z"], ["w"], name="w_dq", **kw),
        helper.make_node(op, ["a", "w"], ["r"], name="op")] + pair("r", "y", "r_s", "r_z")
    model = make_model(nodes, [("x", x_shape)], [("y", None)],
                       [init("w_codes", codes.astype(dtype)), init("w_s", s), init("w_z", z)] +
                       scales(a=(0.02, 0), r=(0.1, 0)))
    return onnx.shape_inference.infer_shapes(model), (codes.astype(np.float64) - z.astype(np.float64).reshape(
        [-1 if d == axis else 1 for d in range(len(shape))]) if axis is not None else codes - float(zp)) * (
        s.reshape([-1 if d == axis else 1 for d in range(len(shape))]) if axis is not None else s)


# (operator, codes type, zero point, per-axis axis)
WEIGHT_DQ_CASES = [("Conv", np.int8, 0, None), ("Conv", np.uint8, 128, None), ("Conv", np.int8, 0, 0),
                   ("Gemm", np.int8, 0, None), ("Gemm", np.uint8, 120, 1)]


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("op, dtype, zp, axis", WEIGHT_DQ_CASES,
                         ids=[f"{c[0]}-{c[1].__name__}-zp{c[2]}-axis{c[3]}" for c in WEIGHT_DQ_CASES])
def test_a_weight_behind_a_dequantize_node_becomes_its_float_values_with_the_nodes_record(form, op, dtype, zp,
                                                                                         axis):
    model, weight = weight_dq_model(op, dtype, zp, axis)
    x = np.random.default_rng(4).uniform(-1, 1, [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim])
    feeds = {"x": x.astype(np.float32)}
    (want,) = run_qdq(model, feeds)
    ir, qat = form(model)
    np.testing.assert_allclose(const(ir, "w_codes"), weight, rtol=1e-6)
    rec = qat["w_codes"]
    # The Conv reads quantised inputs: its weight is int8, not a float16 layer's.
    assert rec["dtype"] == "int8"
    n = 1 if axis is None else weight.shape[axis]
    assert rec["scale"] == pytest.approx(np.linspace(0.01, 0.03, n) if axis is not None else [0.02])
    assert rec["zero_point"] == [zp - 128 if dtype == np.uint8 else zp] * n
    (got,) = Session(ir).run(feeds)
    # The float graph leaves out the roundings the pairs stand for: within a step of y.
    np.testing.assert_allclose(got, want, atol=0.2)


@pytest.mark.parametrize("form", [run, run1])
def test_weight_codes_two_nodes_dequantise_differently_are_refused(form):
    model, _ = weight_dq_model("Conv", np.int8, 0, None)
    model.graph.initializer.append(init("w_s2", np.float32(0.5)))
    model.graph.node.append(helper.make_node("DequantizeLinear", ["w_codes", "w_s2", "w_z"], ["w2"], name="w_dq2"))
    model.graph.output.append(vi("w2", [4, 3, 1, 1]))
    with pytest.raises(ValueError, match="The integer constant 'w_codes' behind the DequantizeLinear 'w_dq' is read "
                                         "otherwise by 'w_dq2': it holds no single float weight"):
        form(model)
    # A branch that reads the codes reads them otherwise too.
    model, _ = weight_dq_model("Conv", np.int8, 0, None)
    branch = helper.make_graph([helper.make_node("Cast", ["w_codes"], ["wf"], to=TensorProto.FLOAT)], "b", [],
                               [vi("wf", [4, 3, 1, 1])])
    model.graph.node.append(helper.make_node("If", ["c"], ["w2"], then_branch=branch, else_branch=branch, name="if"))
    model.graph.input.append(vi("c", [], TensorProto.BOOL))
    model.graph.output.append(vi("w2", [4, 3, 1, 1]))
    with pytest.raises(ValueError, match="The integer constant 'w_codes' behind the DequantizeLinear 'w_dq' is read "
                                         "otherwise by 'if': it holds no single float weight"):
        form(model)


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("target, refused", [((16, 8), True), ((8, 2, 8), False)])
def test_a_weight_whose_channels_a_reshape_mixes_is_refused_before_anything_changes(form, target, refused):
    # Per-row codes [8, 16]: a [16, 8] target mixes the rows, an [8, 2, 8] one keeps them.
    nodes = [helper.make_node("DequantizeLinear", ["c", "s", "z"], ["w"], name="w_dq", axis=0),
             helper.make_node("Reshape", ["w", "shape"], ["y"], name="rs")]
    model = make_model(nodes, [], [("y", list(target))],
                       [init("c", np.arange(128).reshape(8, 16).astype(np.int8)),
                        init("s", np.linspace(0.1, 0.8, 8).astype(np.float32)), init("z", np.zeros(8, np.int8)),
                        init("shape", np.array(target, np.int64))])
    if not refused:
        form(model)
        return
    ir = IRGraph(model)
    with pytest.raises(ValueError, match="The quantization parameters of the DequantizeLinear 'w_dq' run along axis 0 "
                                         "of 'c', which the Reshape 'rs' does not keep whole"):
        (nk.elimate_quant_node2 if form is run else nk.elimate_quant_node)(ir, {})
    assert const(ir, "c").dtype == np.int8


# ---- a Loop body reading a tensor of a pair, both forms ----

def loop_reading(read):
    """A Loop of "trips" turns whose body hands `read` out, as "looped"."""
    body = helper.make_graph([helper.make_node("Identity", ["cond"], ["cond_out"]),
                              helper.make_node("Identity", [read], ["got"])], "body",
                             [vi("i", [], TensorProto.INT64), vi("cond", [], TensorProto.BOOL)],
                             [vi("cond_out", [], TensorProto.BOOL), vi("got", [1, 4, 2, 2])])
    return helper.make_node("Loop", ["trips", ""], ["looped"], name="loop", body=body)


def loop_reader_model(read, paired_relu=False):
    """x -> Conv -> a -> [pair d] -> Relu -> y, and a Loop whose body hands `read` out; with
    `paired_relu`, Relu -> r -> [pair y] -> Conv -> c: the converters around the Relu go."""
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"], name="conv")] + pair("a", "d", "d_s", "d_z") + [
        helper.make_node("Relu", ["d"], ["r" if paired_relu else "y"], name="relu"), loop_reading(read)]
    outputs, more = [("y", [1, 4, 2, 2])], {}
    if paired_relu:
        nodes[-1:-1] = pair("r", "y", "y_s", "y_z") + [helper.make_node("Conv", ["y", "w"], ["c"], name="conv2")]
        outputs, more = [("c", [1, 4, 2, 2])], {"y": (0.05, 0)}
    return make_model(nodes, [("x", [1, 4, 2, 2])], outputs + [("looped", None)],
                      [init("w", np.full((4, 4, 1, 1), 0.25, np.float32)), init("trips", np.array(2, np.int64))] +
                      scales(d=(0.05, 0), **more))


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("read, paired_relu", [("a", False), ("d", False), ("a", True), ("d", True), ("r", True)])
def test_a_loop_body_reading_a_tensor_of_a_removed_pair_reads_the_one_that_stays(form, read, paired_relu):
    model = loop_reader_model(read, paired_relu)
    x = np.random.default_rng(5).uniform(-2, 2, [1, 4, 2, 2]).astype(np.float32)
    want = run_qdq(model, {"x": x})
    ir, _ = form(model)
    got = Session(ir).run({"x": x})
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, atol=0.05 + 1e-6)


def test_chained_float_casts_go_and_every_reader_reads_their_source():
    # The second Cast's input is the first's output: its readers follow the first bypass too.
    nodes = [helper.make_node("Sigmoid", ["x"], ["a"], name="s"),
             helper.make_node("Cast", ["a"], ["b"], name="c1", to=TensorProto.FLOAT),
             helper.make_node("Cast", ["b"], ["c"], name="c2", to=TensorProto.FLOAT),
             helper.make_node("Add", ["c", "c"], ["d"], name="add"), helper.make_node("Mul", ["b", "d"], ["y"], name="mul")]
    ir, _ = run(make_model(nodes, [("x", [4])], [("y", [4])]))
    assert ops(ir) == [("Sigmoid", ["x"], ["a"]), ("Add", ["a", "a"], ["d"]), ("Mul", ["a", "d"], ["y"])]
    assert [n.name for n in ir.next_nodes("a")] == ["add", "mul"]


def test_a_float_cast_a_loop_body_reads_goes_and_the_body_reads_its_input():
    # Only the second form removes Casts to the type they read.
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"], name="conv")] + pair("a", "d", "d_s", "d_z") + [
        helper.make_node("Cast", ["d"], ["k"], to=TensorProto.FLOAT), helper.make_node("Relu", ["k"], ["y"]),
        loop_reading("k")]
    model = make_model(nodes, [("x", [1, 4, 2, 2])], [("y", [1, 4, 2, 2]), ("looped", None)],
                       [init("w", np.full((4, 4, 1, 1), 0.25, np.float32)), init("trips", np.array(2, np.int64))] +
                       scales(d=(0.05, 0)), value_info=[vi("k", [1, 4, 2, 2])])
    x = np.random.default_rng(5).uniform(-2, 2, [1, 4, 2, 2]).astype(np.float32)
    want = run_qdq(model, {"x": x})
    ir, _ = run(model)
    assert "Cast" not in [o[0] for o in ops(ir)]
    for g, w in zip(Session(ir).run({"x": x}), want):
        np.testing.assert_allclose(g, w, atol=0.05 + 1e-6)


def if_reading(read):
    """An If whose branches both hand `read` out, as "branched"."""
    def branch(tag):
        return helper.make_graph([helper.make_node("Identity", [read], ["got_" + tag])], tag, [],
                                 [vi("got_" + tag, [1, 4, 2, 2])])
    return helper.make_node("If", ["flag"], ["branched"], name="if", then_branch=branch("then"),
                            else_branch=branch("else"))


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("other, read", [("output", "c"), ("Sigmoid", "c"), ("Loop", "c"),
                                         # Reading the Relu's output, the reader takes what c makes.
                                         ("Sigmoid", "r"), ("If", "r"), ("Loop", "r")])
def test_the_range_after_a_relu_stays_off_a_tensor_something_else_reads(form, other, read):
    # x -> Conv -> c (all -1) -> Relu -> [pair from 0] -> y, c (or r) read besides by `other`:
    # c needs its negatives, so the pair's range [0, ..] is no record of it.
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv"), helper.make_node("Relu", ["c"], ["r"])] + \
        pair("r", "y", "r_s", "r_z")
    outputs = [("y", [1, 4, 2, 2])]
    if other == "output":
        outputs.append((read, [1, 4, 2, 2]))
    elif other == "Sigmoid":
        nodes.append(helper.make_node("Sigmoid", [read], ["s"]))
        outputs.append(("s", [1, 4, 2, 2]))
    elif other == "If":
        nodes.append(if_reading(read))
        outputs.append(("branched", [1, 4, 2, 2]))
    else:
        nodes.append(loop_reading(read))
        outputs.append(("looped", None))
    model = make_model(nodes, [("x", [1, 4, 2, 2])], outputs,
                       [init("w", np.full((4, 4, 1, 1), 0.25, np.float32)), init("trips", np.array(2, np.int64)),
                        init("flag", np.array(True))] + scales(r=(0.05, -128)))
    _, qat = form(model)
    assert "c" not in qat or qat["c"]["min"][0] <= -1.0, qat["c"]


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("other", ["Sigmoid", "Loop", "If", "output", "Shape"])
def test_a_quantize_nodes_input_read_besides_keeps_the_values_its_range_would_clip(form, other):
    # x -> Conv -> c (+-1.6) -> [pair d, range +-1.28] -> Relu -> Sigmoid -> y, c also read
    # by `other`: that reader takes c unclipped, so whatever the Conv writes keeps a record
    # that holds c's values, and only the pair's path takes its range. A Shape reads no
    # values: the pair still goes.
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv")] + pair("c", "d", "d_s", "d_z") + [
        helper.make_node("Relu", ["d"], ["r"], name="relu"), helper.make_node("Sigmoid", ["r"], ["y"])]
    outputs = [("y", [1, 4, 2, 2])]
    if other == "Sigmoid":
        nodes.append(helper.make_node("Sigmoid", ["c"], ["s"]))
        outputs.append(("s", [1, 4, 2, 2]))
    elif other == "Shape":
        nodes.append(helper.make_node("Shape", ["c"], ["s"]))
        outputs.append(("s", [4], TensorProto.INT64))
    elif other == "If":
        nodes.append(if_reading("c"))
        outputs.append(("branched", [1, 4, 2, 2]))
    elif other == "Loop":
        nodes.append(loop_reading("c"))
        outputs.append(("looped", None))
    else:
        outputs.append(("c", [1, 4, 2, 2]))
    model = make_model(nodes, [("x", [1, 4, 2, 2])], outputs,
                       [init("w", np.full((4, 4, 1, 1), 1.0, np.float32)), init("trips", np.array(2, np.int64)),
                        init("flag", np.array(True))] + scales(d=(0.01, 0)))
    c = np.linspace(-2, 2, 16).reshape(4, 4).sum(axis=0)
    ir, qat = form(model, quantised_conv_io())
    by_op = {n.op_type: n for n in ir.model.graph.node}
    assert qat[by_op["Relu"].input[0]]["min"] == pytest.approx([-1.28])
    rec = qat.get(by_op["Conv"].output[0], {})
    if other == "Shape":
        assert rec["min"] == pytest.approx([-1.28]) and "QuantizeLinear" not in by_op
    else:
        assert not rec.get("min") or (rec["min"][0] <= c.min() and rec["max"][0] >= c.max()), rec


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("build, read", [("concat", "a"), ("concat", "k"), ("above", "x")])
def test_a_range_carried_up_stays_off_a_tensor_read_besides_and_what_lies_above_it(form, build, read):
    # concat: x -> Relu -> a, Concat(a, k) -> c -> [pair d, +-1.28] -> Sigmoid -> y, with a
    # (a Sigmoid) or the constant k (an Identity to a graph output) read besides: the
    # Concat's range goes up onto neither. above: x -> Relu -> b -> Clip -> c -> [pair d,
    # 0..2.55] -> Sigmoid -> y, b a graph output too: x, whose values b hands on, takes none
    # either. Only the pair gives these tensors a range.
    outputs = [("y", [1, 6] if build == "concat" else [1, 4])]
    if build == "concat":
        nodes = [helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Concat", ["a", "k"], ["c"], axis=1),
                 helper.make_node("Sigmoid", ["a"], ["s"]) if read == "a" else helper.make_node("Identity", ["k"], ["s"])]
        outputs.append(("s", [1, 4] if read == "a" else [1, 2]))
        d = (0.01, 0)
    else:
        nodes = [helper.make_node("Relu", ["x"], ["b"]), helper.make_node("Clip", ["b", "lo", "hi"], ["c"])]
        outputs.append(("b", [1, 4]))
        d = (0.01, -128)
    nodes += pair("c", "d", "d_s", "d_z") + [helper.make_node("Sigmoid", ["d"], ["y"])]
    model = make_model(nodes, [("x", [1, 4])], outputs,
                       [init("k", np.array([[5.0, -5.0]], np.float32)), init("lo", np.float32(0)),
                        init("hi", np.float32(1))] + scales(d=d))
    _, qat = form(model)
    assert not qat.get(read, {}).get("min"), qat[read]


def test_a_concat_of_codes_and_an_integer_constant_shares_no_range_with_the_constant():
    # The constant has no record (it was a KeyError); the codes' record comes from the nodes.
    model = make_model([q("x", "s", "z", "xq"), helper.make_node("Concat", ["xq", "k"], ["c"], axis=0),
                        dq("c", "s", "z", "y")], [("x", [2])], [("y", [4])],
                       [init("s", np.float32(0.5)), init("z", np.uint8(0)), init("k", np.array([6, 6], np.uint8))])
    _, qat = run(model)
    assert qat["c"]["scale"] == [0.5] and "k" not in qat


def test_a_dequantize_node_read_as_a_clips_bound_gives_its_range_to_nothing():
    # x -> Clip(max = DQ(Q(hi))) -> y: hi's range [0, 0.5] says nothing of x or y.
    model = make_model(pair("hi", "h", "h_s", "h_z") + [helper.make_node("Clip", ["x", "", "h"], ["y"])],
                       [("x", [3, 4]), ("hi", [])], [("y", [3, 4])], scales(h=(0.5 / 255, -128)))
    _, qat = run(model)
    assert not any(qat.get(t, {}).get("max") == pytest.approx([0.5]) for t in ("x", "y")), qat


# A bound "fed" is a graph input: it may lie anywhere, so c's values may leave d's range.
@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("bounds, value", [((6.0, None), 6.0), ((None, -6.0), -6.0), (("fed", None), None),
                                           ((None, "fed"), None), ((-1.0, "fed"), None)])
def test_a_clip_whose_bounds_leave_the_range_in_front_of_it_takes_no_share_of_it(form, bounds, value):
    # x -> [pair d in +-1.27] -> Clip(d, bounds) -> c (all `value`) -> Sigmoid -> y.
    consts = [init(n, np.float32(b)) for n, b in zip(("lo", "hi"), bounds) if b not in (None, "fed")]
    fed = [(n, []) for n, b in zip(("lo", "hi"), bounds) if b == "fed"]
    names = ["lo" if bounds[0] is not None else "", "hi" if bounds[1] is not None else ""]
    nodes = pair("x", "d", "d_s", "d_z") + [helper.make_node("Clip", ["d"] + names, ["c"]),
                                            helper.make_node("Sigmoid", ["c"], ["y"])]
    model = make_model(nodes, [("x", S4)] + fed, [("y", S4)], consts + scales(d=(0.01, 0)))
    _, qat = form(model)
    if value is None:
        assert "c" not in qat, qat["c"]
    else:
        assert "c" not in qat or qat["c"]["min"][0] <= value <= qat["c"]["max"][0], qat["c"]


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("between", ["Split", "Identity"])
def test_a_clip_past_the_range_behind_another_copying_node_takes_no_share_of_it(form, between):
    # x -> [pair d in +-1.27] -> between -> s -> Clip(3, 3) -> c -> Transpose -> y (all 3): the
    # Quantize node's range reached c and y past the Clip.
    nodes = pair("x", "d", "d_s", "d_z") + [helper.make_node(between, ["d"], ["s"]),
                                            helper.make_node("Clip", ["s", "b", "b"], ["c"]),
                                            helper.make_node("Transpose", ["c"], ["y"], perm=[0, 1, 2, 3])]
    model = make_model(nodes, [("x", S4)], [("y", S4)], [init("b", np.float32(3))] + scales(d=(0.01, 0)))
    _, qat = form(model)
    for name in ("c", "y"):
        assert name not in qat or not qat[name].get("min") or qat[name]["max"][0] >= 3, (name, qat[name])


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("mode, shares", [("nearest", True), ("linear", False), ("cubic", False)])
def test_only_a_nearest_resize_copies_the_range_in_front_of_it(form, mode, shares):
    # x -> [pair d in +-1.27] -> Resize(mode) -> r -> Sigmoid -> y: a cubic Resize overshoots
    # d's range and a linear one makes values between its samples, which a copy would clip.
    nodes = pair("x", "d", "d_s", "d_z") + [
        helper.make_node("Resize", ["d", "", "", "sizes"], ["r"], mode=mode),
        helper.make_node("Sigmoid", ["r"], ["y"])]
    model = make_model(nodes, [("x", [1, 1, 2, 3])], [("y", [1, 1, 4, 6])],
                       [init("sizes", np.array([1, 1, 4, 6], np.int64))] + scales(d=(0.01, 0)), opset=15)
    _, qat = form(model)
    copied = bool(qat.get("r", {}).get("min")) and qat["r"]["min"] == pytest.approx([-1.28])
    assert copied == shares, qat.get("r")


def pool_up_model(op, attrs, shape):
    """x -> Mul(1) -> m -> op -> p -> [pair d in +-1.27] -> Sigmoid -> y."""
    nodes = [helper.make_node("Mul", ["x", "one"], ["m"]), helper.make_node(op, ["m"], ["p"], **attrs)] + \
        pair("p", "d", "d_s", "d_z") + [helper.make_node("Sigmoid", ["d"], ["y"])]
    return make_model(nodes, [("x", shape)], [("y", None)], [init("one", np.float32(1))] + scales(d=(0.01, 0)))


def split_up_model(parts):
    """x -> Mul(1) -> m -> Split -> one output per scale of `parts` -> [pair] -> Sigmoid; a part
    of scale None is read by a Sigmoid alone."""
    names = [f"s{i}" for i in range(len(parts))]
    nodes = [helper.make_node("Mul", ["x", "one"], ["m"]),
             helper.make_node("Split", ["m"], names, axis=1)]
    consts, outs = [init("one", np.float32(1))], []
    for n, scale in zip(names, parts):
        read = n
        if scale is not None:
            nodes += pair(n, n + "d", n + "_s", n + "_z")
            consts += scales(**{n: (scale, 0)})
            read = n + "d"
        nodes.append(helper.make_node("Sigmoid", [read], [n + "y"]))
        outs.append((n + "y", None))
    return make_model(nodes, [("x", [1, 2 * len(parts)])], outs, consts)


# A Quantize node's range carried up onto m: (model, forms, opt level, m's range, or None
# where m takes none). An average fits in a narrower range than the values it averages; a
# Split's input holds all its outputs' values.
RANGE_UP_CASES = [
    ("avgpool 2x2", lambda: pool_up_model("AveragePool", {"kernel_shape": [2, 2], "strides": [2, 2]}, [1, 1, 4, 4]),
     (run, run1), 2, None),
    ("global avgpool", lambda: pool_up_model("GlobalAveragePool", {}, [1, 1, 2, 2]), (run, run1), 2, None),
    ("avgpool 1x1", lambda: pool_up_model("AveragePool", {"kernel_shape": [1, 1]}, [1, 1, 4, 4]),
     (run, run1), 2, (-1.28, 1.27)),
    ("global avgpool of one", lambda: pool_up_model("GlobalAveragePool", {}, [1, 2, 1, 1]),
     (run, run1), 2, (-1.28, 1.27)),
    # the span of both outputs' ranges, not their meeting
    ("split of two ranges", lambda: split_up_model([0.01, 0.02]), (run1,), 3, (-2.56, 2.54)),
    # an output read elsewhere holds values no range describes
    ("split with an unquantised output", lambda: split_up_model([0.01, None, 0.02]), (run1,), 3, None),
]


@pytest.mark.parametrize("build, form, opt_level, want", [
    pytest.param(build, form, level, want, id=f"{name}-{form.__name__}")
    for name, build, forms, level, want in RANGE_UP_CASES for form in forms])
def test_a_range_goes_up_only_onto_a_tensor_whose_values_it_holds(build, form, opt_level, want):
    model = onnx.shape_inference.infer_shapes(build())
    ir, qat = IRGraph(model), {}
    ir.opt_level = opt_level
    assert (nk.elimate_quant_node if form is run1 else nk.elimate_quant_node2)(ir, qat) == 0
    got = qat.get("m", {})
    if want is None:
        assert not got.get("min"), got
    else:
        assert (got["min"], got["max"]) == (pytest.approx([want[0]]), pytest.approx([want[1]]))


def int8_split_model():
    # Split(k uint8) -> a, b: a and b hold the constant's integers at run time.
    return make_model([helper.make_node("Split", ["k"], ["a", "b"], axis=0, num_outputs=2)], [("x", [2])],
                      [("a", [2], TensorProto.UINT8), ("b", [2], TensorProto.UINT8)],
                      [init("k", np.array([4, 1, 5, 6], np.uint8))], opset=18)


def int8_body_model():
    # A Loop body hands out the integers Relu(k int8) makes: the Loop's output holds them too.
    body = helper.make_graph([helper.make_node("Identity", ["cond"], ["cond_out"]),
                              helper.make_node("Identity", ["a"], ["got"])], "body",
                             [vi("i", [], TensorProto.INT64), vi("cond", [], TensorProto.BOOL)],
                             [vi("cond_out", [], TensorProto.BOOL), vi("got", [2], TensorProto.INT8)])
    return make_model([helper.make_node("Relu", ["k"], ["a"]),
                       helper.make_node("Loop", ["trips", ""], ["b"], name="loop", body=body)],
                      [("x", [2])], [("a", [2], TensorProto.INT8), ("b", [1, 2], TensorProto.INT8)],
                      [init("k", np.array([4, 1], np.int8)), init("trips", np.array(1, np.int64))], opset=18)


def int8_input_model():
    # An int8 graph input no Quantize or Dequantize node reads holds plain integers.
    return make_model([helper.make_node("Cast", ["n"], ["a"], to=TensorProto.FLOAT)],
                      [("x", [2]), ("n", [2], TensorProto.INT8)], [("a", [2])], opset=18)


# The second form refuses an 8-bit tensor no pair gives a range: the graph input is the first's.
INT8_KEPT_CASES = [
    pytest.param(form, *case, id=f"{name}-{form.__name__}")
    for name, case, forms in [("split", (int8_split_model, {"a": TensorProto.UINT8, "b": TensorProto.UINT8}, [4, 1]),
                               (run, run1)),
                              ("loop_body", (int8_body_model, {"a": TensorProto.INT8, "b": TensorProto.INT8}, [4, 1]),
                               (run, run1)),
                              ("graph_input", (int8_input_model, {"n": TensorProto.INT8}, [3, -2]), (run1,))]
    for form in forms]


@pytest.mark.parametrize("form, build, types, first", INT8_KEPT_CASES)
def test_a_tensor_the_graph_still_makes_or_takes_as_integers_stays_integer(form, build, types, first):
    # Beside a pair whose graph output (uint8 codes before) holds floats now.
    model = build()
    model.graph.node.append(q("x", "s", "z", "xq"))
    model.graph.initializer.extend([init("s", np.float32(0.5)), init("z", np.uint8(0))])
    model.graph.output.append(vi("xq", [2], TensorProto.UINT8))
    ir, _ = form(model)
    declared = {v.name: v.type.tensor_type.elem_type for v in list(ir.model.graph.output) + list(ir.model.graph.input)}
    assert {k: declared[k] for k in types} == types and declared["xq"] == TensorProto.FLOAT
    feeds = {"x": np.array([1, 2], np.float32)}
    if "n" in types:
        feeds["n"] = np.array([3, -2], np.int8)
    got = Session(ir).run(feeds)
    np.testing.assert_array_equal(got[0], first)


@pytest.mark.parametrize("form", [run, run1])
@pytest.mark.parametrize("codes, zp", [(np.uint8, 128), (np.int8, -3)])
def test_an_8bit_graph_input_read_as_codes_becomes_float_when_its_dequantize_node_goes(form, codes, zp):
    # u (8-bit codes) -> DQ -> Relu -> y: the second form removes the Dequantize node, which
    # changes no range; its reader then takes u, which must be declared float like the rest.
    model = make_model([dq("u", "s", "z", "a"), helper.make_node("Relu", ["a"], ["y"], name="relu")],
                       [("u", S4, onnx.helper.np_dtype_to_tensor_dtype(np.dtype(codes)))], [("y", S4)],
                       [init("s", np.float32(0.1)), init("z", codes(zp))])
    ir, _ = form(model)
    assert ir.model.graph.input[0].type.tensor_type.elem_type == TensorProto.FLOAT
    if form is run:  # the first form leaves a converter, which the checker does not know
        onnx.checker.check_model(ir.model, full_check=True)
    u = np.array([[0, 100, 127, 255 if codes is np.uint8 else -128]]).astype(codes)
    want = run_qdq(model, {"u": u})[0]
    got = Session(ir).run({"u": (u.astype(np.float32) - zp) * np.float32(0.1)})[0]
    np.testing.assert_allclose(got, want, atol=1e-6)
