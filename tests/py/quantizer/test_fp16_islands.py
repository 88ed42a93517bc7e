"""Float16 islands: the operator lists, converters at the float32 model boundary, islands
around the listed operators and float32 kept on the outer side of the boundary."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, run_ort, texts
from vexo.api.model_net import IRGraph
from vexo.api.quantizer import Quantizer, get_want_need_fp16
from vexo.api.session import Session

RNG = np.random.default_rng(7)
SOFTMAXES = ["Softmax", "exSoftmax13", "exProposal"]
ALL_NEED = ["GRU", "exGRU", "exLaneNorm", "exZScoreNormalization"]
NORMS = ["exLaneNorm", "exZScoreNormalization"]


@pytest.mark.parametrize("target, qat, want, need", [
    ("lite", False, SOFTMAXES, ALL_NEED),
    ("", False, SOFTMAXES, ALL_NEED),
    ("t3", False, SOFTMAXES, NORMS),
    ("w1", False, ["exProposal"], NORMS),
    ("w1", True, [], NORMS),
    ("t3", True, [], NORMS),
    ("v2", True, [], ALL_NEED),
])
def test_operator_lists_by_target_and_qat(target, qat, want, need):
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [1])], [("y", [1])]),
                 npu_target=target or "lite")
    ir.npu_target, ir.qat = target, qat
    got_want, got_need = get_want_need_fp16(ir)
    assert (got_want, got_need) == (want, need)
    got_want.append("Relu")
    got_need.clear()
    assert get_want_need_fp16(ir) == (want, need)  # every call builds new lists


def entry(name, dtype="int8", lo=-1.0, hi=1.0):
    return {"name": name, "dtype": dtype, "qtype": "asym", "qmethod": "layer", "min": [lo], "max": [hi],
            "scale": [], "zero_point": [], "ori_min": [lo], "ori_max": [hi]}


def boundary(inputs=("data",), outputs=("prob",), dtype="float32"):
    attrs = {n: {"is_output": False, "dtype": dtype} for n in inputs}
    attrs.update({n: {"is_output": True, "dtype": dtype} for n in outputs})
    return {"attrs": attrs}


def quantizer(model, tab, target="lite", qat=False):
    ir = IRGraph(model)
    ir.npu_target, ir.qat = target, qat
    q = Quantizer(ir, {"dtype_a": "int8", "dtype_w": "int8", "qalgorithm": "normal"})
    q.quant_tab = tab
    return q


def conv_model(tail_op="Relu", tail_kw=None):
    w = RNG.standard_normal((2, 3, 1, 1)).astype(np.float32)
    nodes = [helper.make_node("Conv", ["data", "w"], ["c"], name="conv"),
             helper.make_node(tail_op, ["c"], ["prob"], name="tail", **(tail_kw or {}))]
    return make_model(nodes, [("data", [1, 3, 4, 4])], [("prob", [1, 2, 4, 4])], [init("w", w)])


def attrs(node):
    return {a.name: a.s.decode() for a in node.attribute if a.type == 3}


def same_outputs(ir, model):
    feeds = {"data": RNG.standard_normal((1, 3, 4, 4)).astype(np.float32)}
    got = Session(ir, ir.model).run(feeds)
    np.testing.assert_allclose(got[0], run_ort(model, feeds)[0], rtol=1e-6, atol=1e-6)


def test_conv_relu_gets_the_boundary_converters_of_the_worked_example(logs):
    model = conv_model()
    q = quantizer(model, {n: entry(n) for n in ["data", "w", "c", "prob"]})
    assert q._set_fp16_hybrid(boundary()) == 0
    ir, tab = q.ir, q.quant_tab
    nodes = {n.name: n for n in ir.node}
    assert [n.name for n in ir.node] == ["data__cvt_float32_to_int8", "conv", "tail", "prob__cvt_int8_to_float16"]
    cin, cout = nodes["data__cvt_float32_to_int8"], nodes["prob__cvt_int8_to_float16"]
    assert (list(cin.input), list(cin.output), attrs(cin)) == (["data"], ["data_int8"],
                                                              {"i_dtype": "float32", "o_dtype": "int8"})
    assert (list(cout.input), list(cout.output), attrs(cout)) == (["prob_int8"], ["prob"],
                                                                 {"i_dtype": "int8", "o_dtype": "float32"})
    assert nodes["conv"].input[0] == "data_int8" and list(nodes["tail"].output) == ["prob_int8"]
    assert tab["data_int8"] == dict(entry("data_int8")) and tab["prob_int8"] == dict(entry("prob_int8"))
    assert tab["data"]["dtype"] == "float32" and tab["prob"]["dtype"] == "float32"
    same_outputs(ir, model)


def test_output_read_inside_and_input_read_twice_are_rewired():
    nodes = [helper.make_node("Add", ["data", "data"], ["s"], name="add"),
             helper.make_node("Relu", ["s"], ["mid"], name="relu"),
             helper.make_node("Neg", ["mid"], ["prob"], name="neg"),
             helper.make_node("Neg", ["data"], ["other"], name="neg2")]
    model = make_model(nodes, [("data", [1, 4])], [("mid", [1, 4]), ("prob", [1, 4]), ("other", [1, 4])])
    q = quantizer(model, {n: entry(n) for n in ["data", "s", "mid", "prob", "other"]})
    q._set_fp16_hybrid(boundary(outputs=("mid",)))
    by = {n.name: n for n in q.ir.node}
    assert list(by["add"].input) == ["data_int8", "data_int8"] and list(by["neg2"].input) == ["data_int8"]
    assert list(by["neg"].input) == ["mid_int8"] and list(by["relu"].output) == ["mid_int8"]
    names = [n.name for n in q.ir.node]
    assert names.index("data__cvt_float32_to_int8") == 0
    assert names.index("mid__cvt_int8_to_float16") == names.index("relu") + 1


def test_readers_inside_a_branch_and_a_body_are_rewired():
    # The input is read by an If's branches and a Loop's body only; mid by a Loop's body too.
    vi = lambda n: helper.make_tensor_value_info(n, 1, [1, 4])
    def loop(name, reads):
        body = helper.make_graph([helper.make_node("Neg", [reads], [name + "_b"], name=name + "_neg"),
                                  helper.make_node("Identity", ["cond"], [name + "_c"], name=name + "_id")], "body",
                                 [helper.make_tensor_value_info("it", 7, []), helper.make_tensor_value_info("cond", 9, [])],
                                 [helper.make_tensor_value_info(name + "_c", 9, []), vi(name + "_b")])
        return helper.make_node("Loop", ["n", ""], [name], name=name, body=body)
    branch = lambda tag: helper.make_graph([helper.make_node("Relu", ["data"], [tag], name="in_" + tag)], tag, [],
                                           [vi(tag)])
    nodes = [helper.make_node("If", ["k"], ["mid"], name="if", then_branch=branch("th"), else_branch=branch("el")),
             loop("l_in", "data"), loop("l_mid", "mid")]
    model = make_model(nodes, [("data", [1, 4])], [("mid", [1, 4]), ("l_in", [2, 1, 4]), ("l_mid", [2, 1, 4])],
                       [init("n", np.array(2, np.int64)), init("k", np.array(True))])
    q = quantizer(model, {n: entry(n) for n in ["data", "mid", "l_in", "l_mid"]})
    q._set_fp16_hybrid(boundary(outputs=("mid",)))
    names = [n.name for n in q.ir.node]
    assert names.index("data__cvt_float32_to_int8") == 0
    text = {n.name: str(n) for n in q.ir.node}
    assert '"data"' not in text["if"] + text["l_in"] and '"data_int8"' in text["if"] and '"data_int8"' in text["l_in"]
    assert '"mid"' not in text["l_mid"] and '"mid_int8"' in text["l_mid"]


def test_softmax_writing_the_output_becomes_an_island_with_float32_outside(logs):
    model = conv_model("Softmax", {"axis": 1})
    q = quantizer(model, {n: entry(n) for n in ["data", "w", "c", "prob"]})
    q._set_fp16_hybrid(boundary())
    ir, tab = q.ir, q.quant_tab
    producer = {o: n for n in ir.node for o in n.output}
    softmax = next(n for n in ir.node if n.op_type == "Softmax")
    assert tab[softmax.input[0]]["dtype"] == "float16" and tab[softmax.output[0]]["dtype"] == "float16"
    last = producer["prob"]
    assert last.op_type == "exDataConvert" and attrs(last)["o_dtype"] == "float32"
    assert tab["prob"]["dtype"] == "float32" and tab["data"]["dtype"] == "float32"
    for name in ir.inputs:
        for n in ir.node:
            if name in n.input and n.op_type == "exDataConvert":
                assert attrs(n)["i_dtype"] == "float32"
    same_outputs(ir, model)
    # The island names the softmax's output and the model output behind its converter: one
    # layer, which the user did not list twice.
    assert texts(logs, "WARNING") == []


def softmax_island(target="lite", qat=False, in_dtype="int8", hi=1.0, op="Softmax"):
    """Whether the operator got a float16 input, and the warnings printed on the way."""
    if op == "GRU":
        nodes = [helper.make_node("GRU", ["x", "W", "R"], ["c"], name="op", hidden_size=2)]
        inits = [init("W", RNG.standard_normal((1, 6, 3)).astype(np.float32)),
                 init("R", RNG.standard_normal((1, 6, 2)).astype(np.float32))]
        model = make_model(nodes, [("x", [2, 1, 3])], [("c", [2, 1, 1, 2])], inits)
        names = ["x", "W", "R", "c"]
    else:
        model = make_model([helper.make_node("Softmax", ["x"], ["c"], name="op", axis=1)], [("x", [1, 4])],
                           [("c", [1, 4])])
        names = ["x", "c"]
    tab = {n: entry(n, hi=hi) for n in names}
    tab["x"]["dtype"] = in_dtype
    q = quantizer(model, tab, target, qat)
    q._set_fp16_hybrid(boundary(("x",), ("c",), dtype="uint8"))
    op_node = next(n for n in q.ir.node if n.name == "op")
    return q.quant_tab[op_node.input[0]]["dtype"] == "float16"


@pytest.mark.parametrize("case, kw, island", [
    ("softmax at the output", {}, True),
    ("softmax on t3", {"target": "t3"}, True),
    ("softmax on w1", {"target": "w1"}, False),
    ("softmax of a QAT model", {"qat": True}, False),
    ("softmax reading int16", {"in_dtype": "int16"}, False),
    ("range at the float16 bound", {"hi": 65504.0}, True),
    ("range past the float16 bound", {"hi": 65504.5}, False),
    ("GRU on lite", {"op": "GRU"}, True),
    ("GRU of a QAT model", {"op": "GRU", "qat": True}, True),
    ("GRU on t3", {"op": "GRU", "target": "t3"}, False),
    ("GRU on w1", {"op": "GRU", "target": "w1"}, False),
])
def test_island_cases(case, kw, island, logs):
    assert softmax_island(**kw) is island, case
    warned = [t for t in texts(logs, "WARNING") if "out of range of float16" in t]
    assert bool(warned) == (kw.get("hi") == 65504.5)


@pytest.mark.parametrize("h_is_output", [False, True], ids=["h-read-inside", "h-an-output"])
def test_gru_with_its_sequence_output_left_out_gets_its_island(h_is_output):
    # Only the last hidden state is used, as a classifier's GRU has it; the left-out output's
    # empty name is no tensor. Read inside, h is reshaped (a range-preserving node) on its
    # way to the Relu, so the island shrinks to the node's first output.
    nodes = [helper.make_node("GRU", ["x", "W", "R"], ["", "h"], name="op", hidden_size=2)]
    if not h_is_output:
        nodes += [helper.make_node("Reshape", ["h", "shape"], ["r"], name="rs"),
                  helper.make_node("Relu", ["r"], ["z"], name="relu")]
    inits = [init("W", RNG.standard_normal((1, 6, 3)).astype(np.float32)),
             init("R", RNG.standard_normal((1, 6, 2)).astype(np.float32)), init("shape", np.array([1, 2], np.int64))]
    out = "h" if h_is_output else "z"
    model = make_model(nodes, [("x", [2, 1, 3])], [(out, None)], inits)
    q = quantizer(model, {n: entry(n) for n in ["x", "W", "R", "h"] + ([] if h_is_output else ["r", "z"])})
    q._set_fp16_hybrid(boundary(("x",), (out,), dtype="uint8"))
    gru = next(n for n in q.ir.node if n.name == "op")
    assert q.quant_tab[gru.input[0]]["dtype"] == "float16"
    assert q.quant_tab[gru.output[1]]["dtype"] == "float16"
    assert "" not in q.quant_tab


def test_qat_graph_gets_no_boundary_converters_and_non_float32_boundaries_none_either():
    model = conv_model()
    q = quantizer(model, {n: entry(n) for n in ["data", "w", "c", "prob"]}, qat=True)
    q._set_fp16_hybrid(boundary())
    assert [n.op_type for n in q.ir.node] == ["Conv", "Relu"]
    q = quantizer(model, {n: entry(n) for n in ["data", "w", "c", "prob"]})
    q._set_fp16_hybrid(boundary(dtype="uint8"))
    assert [n.op_type for n in q.ir.node] == ["Conv", "Relu"]


def test_boundary_without_producer_or_consumer_gets_no_converter():
    # the input goes straight out and is read by nothing else; `lone` feeds no node
    model = make_model([helper.make_node("Relu", ["x"], ["y"], name="r")],
                       [("x", [1, 2]), ("lone", [1, 2])], [("y", [1, 2]), ("x", [1, 2])])
    q = quantizer(model, {n: entry(n) for n in ["x", "y", "lone"]})
    q._set_fp16_hybrid({"attrs": {"lone": {"is_output": False, "dtype": "float32"},
                                  "x": {"is_output": True, "dtype": "float32"}}})
    assert [n.name for n in q.ir.node] == ["r"]


def test_float32_boundary_without_table_entry_is_a_key_error():
    q = quantizer(conv_model(), {n: entry(n) for n in ["w", "c", "prob"]})
    with pytest.raises(KeyError):
        q._set_fp16_hybrid(boundary())


@pytest.mark.parametrize("case, x_range, ln_range, island", [
    ("squares fit", (-50.0, 50.0), (-3.0, 3.0), True),
    # the ends fit float16, the squared deviations (400 squared) do not
    ("squares overflow", (-200.0, 200.0), (-3.0, 3.0), False),
    ("output past float16", (-1.0, 1.0), (-70000.0, 3.0), False),
])
def test_a_normalisation_island_checks_its_squares(case, x_range, ln_range, island, logs):
    nodes = [helper.make_node("exLaneNorm", ["x"], ["ln"], name="op", domain="vexo", normalized_shape=[8],
                              elementwise_affine=0),
             helper.make_node("Relu", ["ln"], ["y"], name="relu")]
    model = make_model(nodes, [("x", [1, 4, 8])], [("y", [1, 4, 8])])
    tab = {"x": entry("x", lo=x_range[0], hi=x_range[1]), "ln": entry("ln", lo=ln_range[0], hi=ln_range[1]),
           "y": entry("y", lo=0.0, hi=3.0)}
    q = quantizer(model, tab)
    q._set_fp16_hybrid(boundary(("x",), ("y",), dtype="uint8"))
    assert (q.quant_tab["ln"]["dtype"] == "float16") is island, case
    warned = [t for t in texts(logs, "WARNING") if "out of range of float16" in t]
    assert bool(warned) is not island


def root_of_squares(sum_op="ReduceSum", square=2.0, root=0.5, extra_reader=False):
    """x -> Pow(square) -> a sum -> Pow(root) -> y, as the ReduceL2 conversion writes it (or with
    the sum a 1x1 Conv of ones, as a sum over the channels becomes)."""
    nodes = [helper.make_node("Pow", ["x", "two"], ["sq"], name="square")]
    inits = [init("two", np.array(square, np.float32)), init("half", np.array(root, np.float32))]
    if sum_op == "ReduceSum":
        nodes.append(helper.make_node("ReduceSum", ["sq", "axes"], ["sum"], name="sum", keepdims=1))
        inits.append(init("axes", np.array([2, 3], np.int64)))
        shape = [1, 4, 1, 1]
    else:
        nodes.append(helper.make_node("Conv", ["sq", "ones"], ["sum"], name="sum"))
        inits.append(init("ones", np.ones((1, 4, 1, 1), np.float32)))
        shape = [1, 1, 5, 5]
    nodes.append(helper.make_node("Pow", ["sum", "half"], ["y"], name="root"))
    outputs = [("y", shape)]
    if extra_reader:
        nodes.append(helper.make_node("Relu", ["sq"], ["other"], name="other"))
        outputs.append(("other", [1, 4, 5, 5]))
    model = make_model(nodes, [("x", [1, 4, 5, 5])], outputs, inits)
    ranges = {"x": (0.0, 3.0), "sq": (0.0, 9.0), "sum": (0.0, 225.0), "y": (0.0, 15.0), "other": (0.0, 9.0)}
    tab = {n: entry(n, lo=lo, hi=hi) for n, (lo, hi) in ranges.items() if n != "other" or extra_reader}
    return model, tab


@pytest.mark.parametrize("case, kw, qkw, raised", [
    ("the ReduceL2 form", {}, {}, True),
    ("a sum over the channels as a Conv", {"sum_op": "Conv"}, {}, True),
    ("squares read elsewhere too", {"extra_reader": True}, {}, False),
    ("a cube", {"square": 3.0}, {}, False),
    ("another root", {"root": 0.25}, {}, False),
    ("a QAT model: its ranges are its meaning", {}, {"qat": True}, False),
])
def test_squares_up_to_their_root_run_at_16_bits(case, kw, qkw, raised, logs):
    # At 8 bits a sum of squares over a wide range rounds its small sums to zero.
    model, tab = root_of_squares(**kw)
    q = quantizer(model, tab, **qkw)
    q._set_fp16_hybrid(boundary(("x",), ("y",), dtype="uint8"))
    ir, tab = q.ir, q.quant_tab
    writer = {o: n for n in ir.node for o in n.output}
    inner = [writer[o] for o in ("sq", "sum")] + [next(n for n in ir.node if n.name == "root")]
    assert [tab[n.output[0]]["dtype"] for n in inner] == ["int16" if raised else "int8"] * 3, case
    assert tab["x"]["dtype"] == "int8"
    if raised:
        # Converters at both ends: the data is read as it was, and the readers of the root
        # still get its int8 tensor.
        square, root = inner[0], inner[2]
        assert writer[square.input[0]].op_type == "exDataConvert" and attrs(writer[square.input[0]]) == {
            "i_dtype": "int8", "o_dtype": "int16"}
        back = writer["y"]
        assert back.op_type == "exDataConvert" and attrs(back) == {"i_dtype": "int16", "o_dtype": "int8"}
        assert back.input[0] == root.output[0]
        assert tab["y"]["dtype"] == "int8"
        feeds = {"x": np.abs(RNG.standard_normal((1, 4, 5, 5))).astype(np.float32)}
        np.testing.assert_allclose(Session(ir, ir.model).run(feeds)[0], run_ort(model, feeds)[0], rtol=1e-5)
    else:
        assert [n.op_type for n in ir.node].count("exDataConvert") == 0
    assert texts(logs, "WARNING") == []


def test_squares_already_at_16_bits_are_left_alone():
    model, tab = root_of_squares()
    for e in tab.values():
        e["dtype"] = "int16"
    q = quantizer(model, tab)
    q._set_fp16_hybrid(boundary(("x",), ("y",), dtype="uint8"))
    assert [n.op_type for n in q.ir.node] == ["Pow", "ReduceSum", "Pow"]


def normalised_by_spatial_norm():
    """Conv, Relu, the square as a Mul, division by the L2 norm over the spatial axes, Conv: one
    channel three times the others, so that its sum of squares is about 80 times theirs."""
    rng = np.random.default_rng(0)
    w1 = rng.standard_normal((4, 3, 3, 3)).astype(np.float32) * 0.5 * np.float32([1, 1, 1, 3])[:, None, None, None]
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["r"]),
             helper.make_node("Mul", ["r", "r"], ["m"]),
             helper.make_node("ReduceL2", ["m"], ["n"], axes=[2, 3], keepdims=1),
             helper.make_node("Add", ["n", "eps"], ["a"]),
             helper.make_node("Div", ["m", "a"], ["d"]),
             helper.make_node("Conv", ["d", "w2"], ["y"])]
    inits = [init("w1", w1), init("b1", np.zeros(4, np.float32)), init("eps", np.array([1e-3], np.float32)),
             init("w2", rng.standard_normal((4, 4, 1, 1)).astype(np.float32))]
    return make_model(nodes, [("x", [1, 3, "h", "w"])], [("y", None)], inits), rng


@pytest.mark.parametrize("sets", [None, [[[1, 3, 8, 8]], [[1, 3, 6, 10]]]], ids=["fixed", "two shape sets"])
def test_division_by_an_l2_norm_keeps_its_accuracy_at_int8(tmp_path, monkeypatch, sets):
    # The norm's sum of squares became an int8 tensor whose small sums were zero: cosine 0.74.
    import onnx
    from vexo.api.vexo_api import VEXO
    monkeypatch.chdir(tmp_path)
    model, rng = normalised_by_spatial_norm()
    shapes = [s[0] for s in sets] if sets else [[1, 3, 8, 8]]
    if not sets:
        model.graph.input[0].CopyFrom(helper.make_tensor_value_info("x", 1, shapes[0]))
    onnx.save(model, "m.onnx")
    for k in range(4):
        np.save(f"s{k}.npy", rng.standard_normal(shapes[0]).astype(np.float32))
    (tmp_path / "ds.txt").write_text("".join(f"s{k}.npy\n" for k in range(4)))
    api = VEXO()
    assert api.config(target_platform="sx900", **({"dynamic_input": sets} if sets else {})) == 0
    assert api.load_onnx("m.onnx") == 0
    assert api.build(do_quantization=True, dataset="ds.txt") == 0 and api.init_runtime() == 0
    for shape in shapes:
        for _ in range(3):
            x = rng.standard_normal(shape).astype(np.float32)
            ref = run_ort(model, {"x": x})[0].astype(np.float64)
            got = np.asarray(api.inference([x], data_format="nchw")[0], np.float64).reshape(ref.shape)
            assert (ref * got).sum() / np.linalg.norm(ref) / np.linalg.norm(got) > 0.99, shape
    api.release()
