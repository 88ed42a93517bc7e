"""Data conversions around an operator that runs quantised anyway: both converters go, or a
data-moving operator keeps the second one as an integer-to-integer conversion."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from rule_case import fuse

KEY = ["remove_dataconvert_for_q_op"]
S = [1, 2, 4]


def cvt(name, src, dst, i, o):
    return helper.make_node("exDataConvert", [src], [dst], name=name, i_dtype=i, o_dtype=o)


def entry(name, lo=-1.0, hi=1.0, dtype="int8"):
    return {"name": name, "dtype": dtype, "qtype": "asym", "qmethod": "layer", "min": [lo], "max": [hi],
            "scale": [], "zero_point": []}


def around(op="Add", dt0=("int8", "float16"), dt1=("float16", "int8"), second=("y",), extra_reader=False,
           cvt_out_is_output=False, tab_skip=(), op_kw=None, n_out=1, tab_dtypes={}):
    """Tensors of shape S. x -> Relu -> a -> cvt0 -> f -> op(f, second...) -> g -> cvt1 -> z -> Relu -> out."""
    outs = ["g"] if n_out == 1 else ["g", "g2"]
    nodes = [helper.make_node("Relu", ["x"], ["a"], name="pre"),
             cvt("cvt0", "a", "f", *dt0),
             helper.make_node(op, ["f", *second], outs, name="q_op", **(op_kw or {})),
             cvt("cvt1", "g", "z", *dt1),
             helper.make_node("Relu", ["z"], ["out"], name="post")]
    outputs = [("out", S)]
    if extra_reader:
        nodes.append(helper.make_node("Neg", ["f"], ["side"], name="side"))
        outputs.append(("side", S))
    if cvt_out_is_output:
        outputs.append(("f", S))
    if n_out == 2:
        outputs.append(("g2", [1, 1, 4]))
    inputs = [("x", S)] + [(s, S) for s in second if s == "y"]
    model = make_model(nodes, inputs, outputs, [init("shape", np.array(S, np.int64)), init("sizes", np.array([1, 1], np.int64))])
    tab = {n: entry(n, dtype=tab_dtypes.get(n, "int8")) for n in ["x", "a", "f", "y", "g", "z", "out"] if n not in tab_skip}
    return model, tab


def names(ir):
    return [n.name for n in ir.node]


def test_add_between_converters_reads_and_writes_the_integer_tensors():
    model, tab = around()
    ir, _ = fuse(model, KEY, quant_tab=tab)
    assert names(ir) == ["pre", "q_op", "post"]
    add = ir.node[1]
    assert list(add.input) == ["a", "y"] and list(add.output) == ["z"]


def test_maxpool_with_differing_ranges_keeps_an_int_to_int_converter_and_copies_the_range():
    model, tab = around("MaxPool", dt0=("int8", "float32"), dt1=("float32", "int8"), second=(),
                        op_kw={"kernel_shape": [1]})
    tab["a"], tab["z"] = entry("a", -4.0, 4.0), entry("z", -2.0, 2.0)
    ir, tab = fuse(model, KEY, quant_tab=tab)
    assert names(ir) == ["pre", "q_op", "cvt1", "post"]
    by = {n.name: n for n in ir.node}
    assert by["q_op"].input[0] == "a"
    assert {a.name: a.s.decode() for a in by["cvt1"].attribute} == {"i_dtype": "int8", "o_dtype": "int8"}
    assert tab["g"] == dict(entry("a", -4.0, 4.0), name="g") and tab["a"]["name"] == "a"
    tab["g"]["min"][0] = -9.0
    assert tab["a"]["min"] == [-4.0]


@pytest.mark.parametrize("case, kw, graph_kw", [
    ("softmax wants float16", {"op": "Softmax", "second": ()}, {}),
    ("exLaneNorm needs float16", {"op": "exLaneNorm", "second": ()}, {}),
    ("not mirrored", {"dt1": ("float16", "int16")}, {}),
    ("first converter from uint8", {"dt0": ("uint8", "float16"), "dt1": ("float16", "uint8")}, {}),
    ("first converter to int16", {"dt0": ("int8", "int16"), "dt1": ("int16", "int8")}, {}),
    ("second input without an entry", {"tab_skip": ("y",)}, {}),
    # A weight kept in float16 whose range was refilled after a fold (a BatchNormalization
    # taken into a QAT model's float Conv): the operator does not run quantised.
    ("second input left in float16 with a range", {"tab_dtypes": {"y": "float16"}}, {}),
    ("two outputs", {"op": "Split", "second": ("sizes",), "op_kw": {"axis": 1}, "n_out": 2}, {}),
    ("converter output is a graph output", {"cvt_out_is_output": True}, {}),
])
def test_declines(case, kw, graph_kw):
    model, tab = around(**kw)
    ir, _ = fuse(model, KEY, quant_tab=tab, **graph_kw)
    assert "cvt0" in names(ir) and "cvt1" in names(ir), case


def test_softmax_of_a_qat_model_and_an_int64_second_input_qualify():
    model, tab = around("Softmax", second=())
    ir, _ = fuse(model, KEY, quant_tab=tab, qat=True)
    assert names(ir) == ["pre", "q_op", "post"]
    model, tab = around("Reshape", second=("shape",))
    ir, _ = fuse(model, KEY, quant_tab=tab)
    assert names(ir) == ["pre", "q_op", "post"] and list(ir.node[1].input) == ["a", "shape"]


def test_a_second_reader_keeps_the_first_converter_and_every_slot_is_rewired():
    model, tab = around(extra_reader=True)
    ir, _ = fuse(model, KEY, quant_tab=tab)
    assert "cvt0" in names(ir) and "cvt1" not in names(ir)
    model, tab = around(second=("f",))
    ir, _ = fuse(model, KEY, quant_tab=tab)
    assert names(ir) == ["pre", "q_op", "post"] and list(ir.node[1].input) == ["a", "a"]


def test_maxpool_with_differing_ranges_and_a_second_reader_reports_its_rewrite():
    # cvt0 stays for its other reader; the pass must still learn that q_op now reads the
    # integer tensor, or the graph's index keeps q_op among cvt0's readers.
    model, tab = around("MaxPool", dt0=("int8", "float32"), dt1=("float32", "int8"), second=(),
                        op_kw={"kernel_shape": [1]}, extra_reader=True)
    tab["a"], tab["z"] = entry("a", -4.0, 4.0), entry("z", -2.0, 2.0)
    ir, tab = fuse(model, KEY, quant_tab=tab)
    by = {n.name: n for n in ir.node}
    assert by["q_op"].input[0] == "a" and "cvt0" in by
    assert {a.name: a.s.decode() for a in by["cvt1"].attribute} == {"i_dtype": "int8", "o_dtype": "int8"}
    assert [n.name for n in ir.next_nodes("f")] == ["side"]
    assert sorted(n.name for n in ir.next_nodes("a")) == ["cvt0", "q_op"]
