"""Tensor and attribute access of the model graph: shapes, constants, Constant nodes, shape
writing, optional constant inputs, the default attribute table and node attributes."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, run_ort, vi
from vexo.api import model_net
from vexo.api.model_net import IRGraph


def relu_model(**kw):
    """x [1, 3, 4, 4] -> Relu -> r -> Add(B) -> a -> Mul(S) -> y; B is float32 [3, 1, 1], S a scalar."""
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Add", ["r", "B"], ["a"], name="add"),
             helper.make_node("Mul", ["a", "S"], ["y"], name="mul")]
    inits = [init("B", np.arange(3, dtype=np.float32).reshape(3, 1, 1)), init("S", np.float32(2.5))]
    return make_model(nodes, [("x", [1, 3, 4, 4])], [("y", [1, 3, 4, 4])], inits, **kw)


def initializer(ir, name):
    return ir.model.graph.initializer[ir.consts[name]]


def graph_input(ir, name):
    return ir.model.graph.input[ir.inputs_with_const[name]]


def input_dims(vinfo):
    return [d.dim_value for d in vinfo.type.tensor_type.shape.dim]


def rng_data(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)
    return (rng.standard_normal(shape) * 100).astype(dtype)


# ------------------------------------------------------------------ shapes, sizes, dtypes

@pytest.mark.parametrize("name, shape, size, dtype", [
    ("x", [1, 3, 4, 4], 48, np.float32),
    ("B", [3, 1, 1], 3, np.float32),
    ("S", [], 1, np.float32),
    ("missing", None, None, None),
])
def test_shape_size_and_dtype_of_a_name(name, shape, size, dtype):
    ir = IRGraph(relu_model())
    assert ir.get_shape(name) == shape
    assert ir.get_size(name) == size
    assert ir.get_dtype(name) == (None if dtype is None else np.dtype(dtype))


def test_get_shape_hands_out_a_new_list():
    ir = IRGraph(relu_model())
    ir.get_shape("x").append(7)
    ir.get_shape("B").append(7)
    assert ir.get_shape("x") == [1, 3, 4, 4] and ir.get_shape("B") == [3, 1, 1]


def test_shape_sets_answer_first_and_from_set_sees_past_the_recorded_shapes():
    ir = IRGraph(relu_model(), dynamic_shapes={"x": [[1, 3, 4, 4], [2, 3, 4, 4], [4, 3, 4, 4]]})
    ir.dynamic_idx = 1
    assert ir.set_shape("r", [1, 8]) is True
    assert ir.dynamic_shapes_set == {"r": [None, [1, 8], None]}
    assert ir.dynamic_dtypes_set == {"r": [None, None, None]}
    assert ir.get_shape("r") == [1, 8]
    assert ir.get_shape("r", from_set=False) == [1, 3, 4, 4]
    # The user's shapes of an input answer whatever from_set is; index 0 is a set too.
    assert ir.get_shape("x", from_set=False) == [2, 3, 4, 4]
    ir.dynamic_idx = 0
    assert ir.get_shape("x") == [1, 3, 4, 4] and ir.get_shape("r") == [1, 3, 4, 4]
    ir.dynamic_idx = None
    assert ir.get_shape("r") == [1, 3, 4, 4]
    # The model and the operand were left alone.
    assert ir.operands["r"].shape == [1, 3, 4, 4]


# ------------------------------------------------------------------ initializer arrays

def test_get_const_of_names_that_are_not_constants_is_none():
    ir = IRGraph(relu_model())
    assert [ir.get_const(n) for n in ("x", "r", "missing")] == [None, None, None]
    assert ir.get_const("x", to_array=False) is None


def test_get_const_as_message_and_array():
    ir = IRGraph(relu_model())
    proto = ir.get_const("B", to_array=False)
    assert isinstance(proto, TensorProto) and proto == initializer(ir, "B")
    np.testing.assert_array_equal(ir.get_const("B"), np.arange(3, dtype=np.float32).reshape(3, 1, 1))
    assert ir.get_array(None) is None


def test_sizes_past_64_bits_are_refused():
    # An empty initializer whose other dims NumPy's strides cannot hold, and an operand
    # whose element count leaves 64 bits.
    nodes = [helper.make_node("Identity", ["E"], ["y"]), helper.make_node("Relu", ["x"], ["z"])]
    ir = IRGraph(make_model(nodes, [("x", [2**40, 2**40])], [("y", [0, 2**62]), ("z", [2**40, 2**40])],
                            [helper.make_tensor("E", TensorProto.FLOAT, [0, 2**62], [])]))
    with pytest.raises(ValueError, match=r"^a tensor of shape \[0, 4611686018427387904\] has dims that no array can "
                                         r"index$"):
        ir.get_const("E")
    assert list(ir.get_const("E", to_array=False).dims) == [0, 2**62] and ir.get_size("y") == 0
    with pytest.raises(ValueError, match=r"^the size of 'z' does not fit 64 bits: its shape is \[1099511627776, "):
        ir.get_size("z")
    with pytest.raises(ValueError, match=r"^the shape \[1099511627776, 1099511627776\] holds more elements than 64 "
                                         r"bits count$"):
        ir.set_shape("z", [2**20, 2**20, 2**20])


@pytest.mark.parametrize("rank", [65, 130])
def test_constants_of_more_dims_than_an_array_holds_are_refused(rank):
    # Past 128 dims the array library once stopped the process instead of refusing.
    ir = IRGraph(make_model([helper.make_node("Identity", ["E"], ["y"])], [], [("y", [1] * rank)],
                            [helper.make_tensor("E", TensorProto.FLOAT, [1] * rank, [1.0])]))
    with pytest.raises(ValueError, match=rf"^a tensor of {rank} dims is past the 64 an array can hold$"):
        ir.get_const("E")
    assert list(ir.get_const("E", to_array=False).dims) == [1] * rank


def test_scalar_in_raw_data_is_a_new_writable_array_every_time():
    ir = IRGraph(relu_model())
    assert initializer(ir, "S").HasField("raw_data")
    a, b = ir.get_const("S"), ir.get_const("S")
    assert a.shape == () and a.dtype == np.float32 and a == 2.5
    assert a.flags.writeable and a is not b
    a[()] = 9
    assert ir.get_const("S") == 2.5


def dat_model():
    """A MatMul whose weight W rebuild moves into initializer_dat."""
    node = helper.make_node("MatMul", ["x", "W"], ["y"], name="mm")
    return make_model([node], [("x", [2, 3])], [("y", [2, 4])],
                      [init("W", np.arange(12, dtype=np.float32).reshape(3, 4))])


def test_constants_in_initializer_dat_are_shared_read_only_and_copied_on_request():
    ir = IRGraph(dat_model(), initializer_dat={})
    assert "W" in ir.initializer_dat and not initializer(ir, "W").raw_data
    shared = ir.get_const("W")
    assert not shared.flags.writeable
    with pytest.raises(ValueError):
        shared[0, 0] = 1
    copy = ir.get_const("W", ref=False)
    copy[0, 0] = 100
    assert copy.flags.writeable and ir.get_const("W")[0, 0] == 0
    np.testing.assert_array_equal(ir.get_array(ir.get_const("W", to_array=False)), shared)


W_VALUES = np.arange(12, dtype=np.float32).reshape(3, 4)
OTHER_W = np.full((3, 4), -2.5, np.float32)


@pytest.mark.parametrize("held", [False, True], ids=["in_message", "in_initializer_dat"])
@pytest.mark.parametrize("message, want", [
    # a message that carries values of its own is read as it stands
    (lambda ir: numpy_helper.from_array(OTHER_W, "W"), OTHER_W),
    (lambda ir: helper.make_tensor("W", TensorProto.FLOAT, [3, 4], OTHER_W.ravel().tolist()), OTHER_W),
    # the graph's own message, and a copy of it without values, stand for the graph's constant
    (lambda ir: ir.get_const("W", to_array=False), W_VALUES),
    (lambda ir: TensorProto(name="W", data_type=TensorProto.FLOAT, dims=[3, 4]), W_VALUES),
], ids=["raw_data", "float_data", "own", "no_values"])
def test_a_message_that_carries_values_is_read_as_it_stands(held, message, want):
    ir = IRGraph(dat_model(), initializer_dat={} if held else None)
    assert ("W" in (ir.initializer_dat or {})) is held
    np.testing.assert_array_equal(ir.get_array(message(ir)), want)
    np.testing.assert_array_equal(ir.get_array(message(ir), ref=False), want)
    np.testing.assert_array_equal(ir.get_const("W"), W_VALUES)
    # a session over a model of the graph computes with what the graph holds under the name
    np.testing.assert_array_equal(ir._record_array(message(ir)), W_VALUES)


@pytest.mark.parametrize("arr", [
    [0.0, 1.0, 2.0],                              # a list becomes float64
    np.zeros(3, np.float64),
    np.zeros((3, 1), np.float32),
    np.zeros((1, 3, 1), np.float32),
])
def test_set_array_refuses_another_shape_or_dtype_and_changes_nothing(arr):
    ir = IRGraph(relu_model())
    before = initializer(ir, "B").SerializeToString()
    assert ir.set_array(ir.get_const("B", to_array=False), arr) is False
    assert initializer(ir, "B").SerializeToString() == before


@pytest.mark.parametrize("make", [
    lambda: helper.make_tensor("T", TensorProto.INT32, [2, 2], [1, 2, 3, 4]),                 # int32_data
    lambda: numpy_helper.from_array(np.ones((2, 2), np.float32), "T"),                         # raw_data
    lambda: helper.make_tensor("T", TensorProto.FLOAT16, [2, 2], np.ones(4, np.float16)),     # bit patterns
])
def test_set_array_writes_where_the_initializer_keeps_its_values(make):
    tensor = make()
    node = helper.make_node("Identity", ["T"], ["y"], name="id")
    ir = IRGraph(make_model([node], [], [("y", [2, 2], tensor.data_type)], [tensor]))
    fields = [f.name for f, _ in initializer(ir, "T").ListFields()]
    new = np.arange(4).reshape(2, 2).astype(ir.get_dtype("T"))
    msg = ir.get_const("T", to_array=False)
    assert ir.set_array(msg, new) is True
    assert [f.name for f, _ in initializer(ir, "T").ListFields()] == fields
    np.testing.assert_array_equal(numpy_helper.to_array(initializer(ir, "T")), new)
    np.testing.assert_array_equal(numpy_helper.to_array(msg), new)   # the caller's message follows


def test_set_array_into_an_initializer_without_values_is_refused():
    empty = helper.make_tensor("E", TensorProto.FLOAT, [0], [])
    node = helper.make_node("Identity", ["E"], ["y"], name="id")
    ir = IRGraph(make_model([node], [], [("y", [0])], [empty]))
    assert ir.get_const("E").shape == (0,)
    with pytest.raises(ValueError, match="^Unsupport const data type!$"):
        ir.set_array(ir.get_const("E", to_array=False), np.zeros(0, np.float32))


@pytest.mark.parametrize("held", [False, True], ids=["in_message", "in_initializer_dat"])
@pytest.mark.parametrize("elem_type", [TensorProto.FLOAT, TensorProto.DOUBLE], ids=["other_dims", "other_type"])
def test_set_array_into_a_message_of_another_shape_writes_that_message_alone(held, elem_type):
    # A tensor named like the graph's weight, as another model holds it: the graph's weight
    # neither stands for it nor takes the values, and the message keeps its own dims.
    ir = IRGraph(dat_model(), initializer_dat={} if held else None)
    dims = [4, 3] if elem_type == TensorProto.FLOAT else [3, 4]
    dtype = helper.tensor_dtype_to_np_dtype(elem_type)
    other = numpy_helper.from_array(np.zeros(dims, dtype), "W")
    assert ir.set_array(other, np.ones(dims, dtype)) is True
    assert list(other.dims) == dims and other.data_type == elem_type
    np.testing.assert_array_equal(numpy_helper.to_array(other), np.ones(dims, dtype))
    assert ir.set_array(other, np.full((3, 4), 7, np.float32)) is False
    np.testing.assert_array_equal(numpy_helper.to_array(other), np.ones(dims, dtype))
    np.testing.assert_array_equal(ir.get_const("W"), W_VALUES)
    assert list(initializer(ir, "W").dims) == [3, 4] and initializer(ir, "W").data_type == TensorProto.FLOAT


def test_set_array_refuses_a_message_that_is_no_tensor_and_changes_nothing():
    ir = IRGraph(dat_model())
    entry = helper.make_tensor_value_info("W", TensorProto.FLOAT, [3, 4])
    before = entry.SerializeToString()
    with pytest.raises(TypeError, match="expected a TensorProto as onnx.TensorProto, got onnx.ValueInfoProto"):
        ir.set_array(entry, np.ones((3, 4), np.float32))
    assert entry.SerializeToString() == before
    np.testing.assert_array_equal(ir.get_const("W"), W_VALUES)


def test_set_array_into_initializer_dat_makes_the_callers_array_read_only():
    ir = IRGraph(dat_model(), initializer_dat={})
    new = np.full((3, 4), 5, np.float32)
    assert ir.set_array(ir.get_const("W", to_array=False), new) is True
    assert not new.flags.writeable
    with pytest.raises(ValueError):
        new[0, 0] = 1
    kept = np.full((3, 4), 6, np.float32)
    assert ir.set_array(ir.get_const("W", to_array=False), kept, ref=False) is True
    assert kept.flags.writeable and ir.get_const("W")[0, 0] == 6


# ------------------------------------------------------------------ set_const

@pytest.mark.parametrize("value, elem_type, dims", [
    ([1.0, 2.0], TensorProto.DOUBLE, [2]),
    ([1, 2, 3], TensorProto.INT64, [3]),
    (3.5, TensorProto.DOUBLE, []),
    (np.zeros((2, 2), np.float16), TensorProto.FLOAT16, [2, 2]),
])
def test_set_const_creates_initializer_and_input_entry(value, elem_type, dims):
    ir = IRGraph(relu_model())
    n_init, n_in = len(ir.model.graph.initializer), len(ir.model.graph.input)
    ir.set_const("new", value)
    assert ir.consts["new"] == n_init and ir.inputs_with_const["new"] == n_in
    t = initializer(ir, "new")
    assert (t.data_type, list(t.dims)) == (elem_type, dims)
    np.testing.assert_array_equal(numpy_helper.to_array(t), np.asarray(value))
    entry = graph_input(ir, "new")
    assert entry.type.tensor_type.elem_type == elem_type and input_dims(entry) == dims


def test_set_const_places_a_new_constant_where_it_stands_after_tensors_written_to_the_model_alone():
    # The annotation writes its tensors into the model without the indexes: a new constant
    # goes after them, and writing it again must change it, not a tensor of theirs.
    from vexo.api import node_kit as nk
    ir = IRGraph(relu_model())
    par = {"dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [0.0], "max": [6.0],
           "scale": [6 / 255], "zero_point": [-128]}
    nk.add_quant_to_ir(ir, {"x": dict(par, name="x")})
    before = [i.name for i in ir.model.graph.input]
    ir.set_const("new", np.zeros(2, np.float32))
    ir.set_const("new", np.zeros((1, 3), np.float32))
    names = [i.name for i in ir.model.graph.input]
    assert names == before + ["new"] and [t.name for t in ir.model.graph.initializer].count("new") == 1
    assert input_dims(graph_input(ir, "new")) == [1, 3] and list(initializer(ir, "new").dims) == [1, 3]


def test_set_const_of_a_graph_input_keeps_its_one_input_entry():
    m = make_model([helper.make_node("Add", ["x", "b"], ["y"], name="add")], [("x", [2]), ("b", [2])], [("y", [2])],
                   [])
    ir = IRGraph(m)
    ir.set_const("b", np.float32([1, 2]))
    onnx.checker.check_model(ir.model, full_check=True)
    ir.set_const("b", np.float32([[1, 2]]))  # and replaced in another shape, at that entry
    assert [i.name for i in ir.model.graph.input] == ["x", "b"] and ir.inputs_with_const["b"] == 1
    assert input_dims(graph_input(ir, "b")) == [1, 2] and list(initializer(ir, "b").dims) == [1, 2]


def test_set_const_of_the_same_shape_and_dtype_writes_in_place():
    ir = IRGraph(relu_model())
    positions = (dict(ir.consts), dict(ir.inputs_with_const))
    ir.set_const("B", np.full((3, 1, 1), 7, np.float32))
    assert (ir.consts, ir.inputs_with_const) == positions
    assert initializer(ir, "B").HasField("raw_data")
    np.testing.assert_array_equal(ir.get_const("B"), np.full((3, 1, 1), 7, np.float32))


@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.int64, np.uint8])
def test_set_const_of_an_empty_constant_in_its_own_dims_keeps_it(dtype):
    # A constant of no elements holds its values in no field of the message; a rule that
    # re-lays it in place (a transposed Mul operand) gave "Unsupport const data type!".
    m = make_model([helper.make_node("Identity", ["c"], ["y"], name="id")], [], [("y", None)],
                   [init("c", np.zeros((0, 3), dtype))])
    ir = IRGraph(m)
    positions = dict(ir.consts)
    ir.set_const("c", np.zeros((0, 3), dtype))
    assert ir.consts == positions and list(initializer(ir, "c").dims) == [0, 3]
    assert ir.get_const("c").shape == (0, 3) and ir.get_const("c").dtype == dtype
    ir.set_const("c", np.ones((1, 3), dtype))  # and values given later are kept
    np.testing.assert_array_equal(ir.get_const("c"), np.ones((1, 3), dtype))


def test_set_const_of_another_shape_replaces_both_entries_at_their_positions():
    ir = IRGraph(relu_model())
    positions = (dict(ir.consts), dict(ir.inputs_with_const))
    names = [t.name for t in ir.model.graph.initializer], [i.name for i in ir.model.graph.input]
    ir.set_const("B", np.ones((1, 3), np.int64))
    assert (ir.consts, ir.inputs_with_const) == positions
    assert ([t.name for t in ir.model.graph.initializer], [i.name for i in ir.model.graph.input]) == names
    assert list(initializer(ir, "B").dims) == [1, 3] and initializer(ir, "B").data_type == TensorProto.INT64
    assert input_dims(graph_input(ir, "B")) == [1, 3]
    assert graph_input(ir, "B").type.tensor_type.elem_type == TensorProto.INT64


@pytest.mark.parametrize("n_bytes, held", [(1048576, False), (1048577, True)])
def test_set_const_keeps_arrays_above_one_mebibyte_out_of_the_message(n_bytes, held):
    ir = IRGraph(dat_model(), initializer_dat={})
    arr = np.zeros(n_bytes, np.uint8)
    ir.set_const("big", arr)
    assert ("big" in ir.initializer_dat) is held
    assert arr.flags.writeable is not held         # the graph holds the caller's array itself
    assert list(initializer(ir, "big").dims) == [n_bytes]
    assert ir.get_const("big").nbytes == n_bytes
    copy = np.zeros(2 * n_bytes, np.uint8)
    ir.set_const("big2", copy, ref=False)
    assert copy.flags.writeable


def test_set_const_of_a_name_in_initializer_dat_stays_there_whatever_its_size():
    ir = IRGraph(dat_model(), initializer_dat={})
    ir.set_const("W", np.ones((2, 2), np.float64))
    assert ir.initializer_dat["W"].shape == (2, 2) and not initializer(ir, "W").raw_data
    assert initializer(ir, "W").data_type == TensorProto.DOUBLE


def test_set_const_into_a_given_model_leaves_the_graph_alone():
    ir = IRGraph(dat_model(), initializer_dat={})
    other = onnx.ModelProto()
    other.CopyFrom(ir.model)
    ir.set_const("new", np.zeros(1 << 20 + 2, np.float32), model=other)
    ir.set_const("W", np.ones((4, 3), np.float32), model=other)
    assert "new" not in ir.consts and "new" not in ir.initializer_dat
    names = [t.name for t in other.graph.initializer]
    assert names[-1] == "new" and other.graph.input[-1].name == "new"
    np.testing.assert_array_equal(numpy_helper.to_array(other.graph.initializer[names.index("W")]),
                                  np.ones((4, 3), np.float32))
    assert ir.get_const("W").shape == (3, 4)


def test_set_const_while_a_shape_set_is_active_records_per_set():
    ir = IRGraph(relu_model(), dynamic_shapes={"x": [[1, 3, 4, 4]] * 3})
    n_init = len(ir.model.graph.initializer)
    ir.dynamic_idx = 0
    a = np.ones(2, np.float32)
    ir.set_const("k", a, ref=False)
    ir.dynamic_idx = 2
    ir.set_const("k", np.zeros(3, np.float32))
    stored = ir.dynamic_diff_set["k"]
    assert stored[1] is None and stored[0].shape == (2,) and stored[2].shape == (3,)
    assert "k" not in ir.consts and len(ir.model.graph.initializer) == n_init
    assert ir.get_const("k").shape == (3,) and ir.get_shape("k") == [3]
    # The per-set value is served first, even as a message; from_set=False sees past it.
    assert ir.get_const("k", to_array=False).shape == (3,)
    assert ir.get_const("k", from_set=False) is None


# ------------------------------------------------------------------ Constant nodes

def constant(out, array, name=None):
    return helper.make_node("Constant", [], [out], name=name or "c_" + out,
                            value=numpy_helper.from_array(np.asarray(array), "some_other_name"))


def test_get_constant_reads_constant_nodes_only():
    nodes = [constant("k", np.array([1.5, 2.5], np.float32)),
             helper.make_node("Add", ["x", "k"], ["s"], name="add"),
             helper.make_node("Mul", ["s", "B"], ["y"], name="mul")]
    ir = IRGraph(make_model(nodes, [("x", [2])], [("y", [2])], [init("B", np.ones(2, np.float32))]))
    k = ir.get_constant("k")
    assert k.dtype == np.float32 and k.shape == (2,) and list(k) == [1.5, 2.5]
    assert [ir.get_constant(n) for n in ("x", "B", "s", "missing")] == [None] * 4


def test_constant_to_initializer_converts_all_but_graph_outputs():
    nodes = [constant("k0", [1.0]), helper.make_node("Add", ["x", "k0"], ["a"], name="a0"),
             constant("k1", [2.0]), helper.make_node("Add", ["a", "k1"], ["b"], name="a1"),
             constant("kout", [3.0]), helper.make_node("Add", ["b", "b"], ["y"], name="a2")]
    ir = IRGraph(make_model(nodes, [("x", [1])], [("y", [1]), ("kout", [1])]))
    ir.constant_to_initializer()
    assert [n.name for n in ir.model.graph.node] == ["a0", "a1", "c_kout", "a2"]
    assert [t.name for t in ir.model.graph.initializer] == ["k0", "k1"]
    assert [i.name for i in ir.model.graph.input] == ["x", "k0", "k1"]
    assert set(ir.consts) == {"k0", "k1"} and ir.inputs == ["x"]
    assert ir.nodes == {"a0": 0, "a1": 1, "c_kout": 2, "a2": 3}
    assert ir.get_const("k1") == 2.0 and input_dims(graph_input(ir, "k1")) == [1]


# Constant forms other than a tensor, with the element type and shape onnx gives them.
CONSTANT_FORMS = [
    (dict(value_float=2.5), TensorProto.FLOAT, []), (dict(value_floats=[1.0, -2.0]), TensorProto.FLOAT, [2]),
    (dict(value_int=-3), TensorProto.INT64, []), (dict(value_ints=[1, 2, 3]), TensorProto.INT64, [3]),
    (dict(value_string="ab"), TensorProto.STRING, []), (dict(value_strings=["a", "bc"]), TensorProto.STRING, [2]),
]


@pytest.mark.parametrize("form, elem_type, shape", CONSTANT_FORMS, ids=[next(iter(c[0])) for c in CONSTANT_FORMS])
def test_constant_forms_stand_for_their_tensors(form, elem_type, shape):
    m = make_model([helper.make_node("Constant", [], ["k"], name="c", **form),
                    helper.make_node("Identity", ["k"], ["y"], name="id")], [], [("y", shape, elem_type)])
    onnx.checker.check_model(m, full_check=True)
    (want,) = run_ort(m, {})
    # Weights kept outside the model, as the loader builds every graph.
    ir = IRGraph(m, initializer_dat={})
    assert [n.op_type for n in ir.model.graph.node] == ["Constant", "Identity"]
    if elem_type == TensorProto.STRING:
        # Strings are refused as arrays whatever their form, as the tensor form is.
        with pytest.raises(ValueError, match="string elements"):
            ir.get_constant("k")
        return
    k = ir.get_constant("k")
    assert k.dtype == want.dtype and k.shape == want.shape and k.tolist() == want.tolist()
    ir.constant_to_initializer()
    assert [n.op_type for n in ir.model.graph.node] == ["Identity"]
    assert ir.get_const("k").dtype == want.dtype and ir.get_const("k").tolist() == want.tolist()
    assert input_dims(graph_input(ir, "k")) == shape


def test_constant_to_initializer_refuses_other_forms_before_changing_anything():
    sparse = helper.make_sparse_tensor(numpy_helper.from_array(np.array([2.0], np.float32), "v"),
                                       numpy_helper.from_array(np.array([0], np.int64), "i"), [1])
    nodes = [constant("k0", [1.0]), helper.make_node("Add", ["x", "k0"], ["a"], name="a0"),
             helper.make_node("Constant", [], ["k1"], name="c1", sparse_value=sparse),
             helper.make_node("Add", ["a", "k1"], ["y"], name="a1")]
    ir = IRGraph(make_model(nodes, [("x", [1])], [("y", [1])]))
    before = ir.model.SerializeToString()
    with pytest.raises(TypeError, match="c1"):
        ir.constant_to_initializer()
    assert ir.model.SerializeToString() == before


@pytest.mark.parametrize("dat", [{}, None])
def test_an_unnamed_constant_that_is_no_tensor_is_named_by_its_output(dat):
    sparse = helper.make_sparse_tensor(numpy_helper.from_array(np.array([2.0], np.float32), "v"),
                                       numpy_helper.from_array(np.array([0], np.int64), "i"), [1])
    nodes = [helper.make_node("Constant", [], ["k1"], sparse_value=sparse),
             helper.make_node("Add", ["x", "k1"], ["y"], name="a1")]
    with pytest.raises(TypeError, match="The Constant 'k1' holds its value in 'sparse_value'"):
        # With the weights' store the load itself reads the Constant.
        IRGraph(make_model(nodes, [("x", [1])], [("y", [1])]), initializer_dat=dat).constant_to_initializer()


# ------------------------------------------------------------------ set_shape

def test_set_shape_resolves_minus_one_and_writes_every_place_of_a_constant():
    node = helper.make_node("MatMul", ["x", "W"], ["y"], name="mm")
    ir = IRGraph(make_model([node], [("x", [2, 6])], [("y", [2, 4])],
                            [init("W", np.arange(24, dtype=np.float32).reshape(2, 3, 4))]), initializer_dat={})
    shape = [-1, 4]
    assert ir.set_shape("W", shape) is True
    assert shape == [-1, 4]
    assert list(initializer(ir, "W").dims) == [6, 4] and input_dims(graph_input(ir, "W")) == [6, 4]
    assert ir.initializer_dat["W"].shape == (6, 4) and ir.get_const("W")[5, 3] == 23


def test_set_shape_size_check_and_the_last_minus_one():
    ir = IRGraph(relu_model(), initializer_dat=None)
    ir.set_const("C", np.zeros((2, 3, 4), np.float32))
    with pytest.raises(ValueError, match=r"^C: set shape = \[-1, 6, 4\] fail, ori_shape = \[2, 3, 4\]$"):
        ir.set_shape("C", [-1, -1, 4])
    assert list(initializer(ir, "C").dims) == [2, 3, 4]
    # Without the check a tensor's declaration takes any count, but a constant's dims must
    # still fit the values it holds.
    for shape in ([-1, -1, 4], [7, 7]):
        with pytest.raises(ValueError, match=r"^C: set shape = .* would change the element count of the constant"):
            ir.set_shape("C", shape, check_size=False)
        assert list(initializer(ir, "C").dims) == [2, 3, 4] and ir.get_const("C").shape == (2, 3, 4)
    assert ir.set_shape("r", [-1, -1, 4], check_size=False)
    assert ir.get_shape("r") == [-1, 12, 4]


def test_set_shape_of_an_operand_and_the_unchanged_shape():
    ir = IRGraph(relu_model())
    assert ir.set_shape("r", [1, 48]) is True
    assert ir.operands["r"].shape == [1, 48]
    vinfo = next(v for v in ir.model.graph.value_info if v.name == "r")
    assert input_dims(vinfo) == [1, 48]
    assert ir.set_shape("r", [1, -1]) is True                  # resolves to what it already is
    assert ir.set_shape("r", [48], update_operands=False)
    vinfo = next(v for v in ir.model.graph.value_info if v.name == "r")
    assert ir.operands["r"].shape == [1, 48] and input_dims(vinfo) == [48]
    with pytest.raises(ValueError, match="fail"):
        ir.set_shape("r", [2, 48])


@pytest.mark.parametrize("second", [[1, 3, 4, 4], [48]])
def test_set_shape_of_a_tensor_declared_twice_leaves_no_stale_declaration(second):
    # ONNX accepts a second value info of one name; the graph reads the first.
    ir = IRGraph(relu_model(value_info=[vi("r", [1, 3, 4, 4]), vi("r", second)]))
    assert ir.get_shape("r") == [1, 3, 4, 4]
    ir.set_shape("r", [1, 48])
    assert [input_dims(v) for v in ir.model.graph.value_info if v.name == "r"] == [[1, 48]]
    ir.rebuild()
    assert ir.get_shape("r") == [1, 48]


def test_set_shape_of_graph_inputs_and_outputs():
    ir = IRGraph(relu_model())
    assert ir.set_shape("y", [3, 16])
    assert input_dims(ir.model.graph.output[0]) == [3, 16] and ir.operands["y"].shape == [3, 16]
    assert ir.set_shape("x", [1, 48]) and input_dims(ir.model.graph.input[0]) == [1, 48]
    # A graph input handed out as a graph output: both entries take the shape.
    model = relu_model()
    model.graph.output.append(model.graph.input[0])
    ir = IRGraph(model)
    assert ir.set_shape("x", [1, 48], check_size=False)
    assert input_dims(ir.model.graph.input[0]) == [1, 48] and input_dims(ir.model.graph.output[-1]) == [1, 48]


def test_set_shape_of_a_new_name_adds_a_value_info():
    ir = IRGraph(relu_model())
    n = len(ir.model.graph.value_info)
    assert ir.set_shape("fresh", [-1, "N", 3], dtype=np.dtype(np.float32)) is True
    added = ir.model.graph.value_info[n]
    assert added.name == "fresh" and added.type.tensor_type.elem_type == TensorProto.FLOAT
    dims = added.type.tensor_type.shape.dim
    assert (dims[0].dim_value, dims[1].dim_param, dims[2].dim_value) == (-1, "N", 3)
    assert "fresh" not in ir.operands
    with pytest.raises(KeyError):
        ir.set_shape("fresh2", [1])


def test_set_shape_of_a_constant_in_a_shape_set():
    ir = IRGraph(relu_model(), dynamic_shapes={"x": [[1, 3, 4, 4]] * 3})
    ir.dynamic_idx = 1
    ir.set_shape("B", [-1])
    stored = ir.dynamic_diff_set["B"]
    assert stored[0] is None and stored[2] is None and stored[1].shape == (3,)
    assert list(initializer(ir, "B").dims) == [3, 1, 1]
    assert ir.get_shape("B") == [3] and ir.get_shape("B", from_set=False) == [3, 1, 1]


def test_set_shape_to_and_from_the_empty_shape():
    ir = IRGraph(relu_model())
    ir.set_const("one", np.ones(1, np.float32))
    assert ir.set_shape("one", []) and list(initializer(ir, "one").dims) == []
    assert ir.set_shape("one", [1]) and list(initializer(ir, "one").dims) == [1]


# ------------------------------------------------------------------ default attributes

ATTR_CASES = [
    ("Conv", 13, {}), ("AveragePool", 11, {"kernel_shape": 2}), ("AveragePool", 19, {"kernel_shape": 2}),
    ("MaxPool", 13, {"kernel_shape": 2}), ("LpPool", 11, {"kernel_shape": 2}), ("LpPool", 18, {"kernel_shape": 2}),
    ("Transpose", 13, {}),
]


@pytest.mark.parametrize("op, opset, required", ATTR_CASES)
@pytest.mark.parametrize("rank", [3, 4, 5])
def test_defaults_of_convolution_pooling_and_transpose_match_onnx(op, opset, required, rank):
    x_shape = [1, 2] + [5, 6, 7][: rank - 2]
    inputs, inits = ["x"], []
    if op == "Conv":
        inputs.append("w")
        inits.append(init("w", rng_data([3, 2] + [3] * (rank - 2), np.float32, seed=1)))
    fixed = {k: [v] * (rank - 2) for k, v in required.items()}
    bare = make_model([helper.make_node(op, inputs, ["y"], name="n", **fixed)], [("x", x_shape)], [("y", None)],
                      inits, opset=opset)
    ir = IRGraph(bare)
    schema = onnx.defs.get_schema(op, opset)
    explicit = dict(fixed)
    for name, attr in schema.attributes.items():
        if attr.required or name in fixed:
            continue
        value = ir.get_attr("n", name)
        assert value is not None, name
        if attr.default_value.type:
            assert value == helper.get_attribute_value(attr.default_value) or \
                value == helper.get_attribute_value(attr.default_value).decode(), name
        explicit[name] = value
    full = make_model([helper.make_node(op, inputs, ["y"], name="n", **explicit)], [("x", x_shape)], [("y", None)],
                      inits, opset=opset)
    feeds = {"x": rng_data(x_shape, np.float32)}
    np.testing.assert_array_equal(run_ort(bare, feeds)[0], run_ort(full, feeds)[0])


def test_default_table_shape():
    table = IRGraph.def_attr
    assert len(table) == 96 and list(table)[:3] == ["ArgMax", "ArgMin", "AveragePool"]
    assert list(table)[-3:] == ["Transpose", "Trilu", "Unique"]
    reduce_attr = IRGraph.reduce_attr
    assert reduce_attr == {11: {"axes": [], "keepdims": 1}, 18: {"keepdims": 1, "noop_with_empty_axes": 0}}
    shared = ["ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp", "ReduceMax", "ReduceMean", "ReduceMin",
              "ReduceProd", "ReduceSumSquare"]
    assert all(table[op] is reduce_attr for op in shared)
    assert table["ReduceSum"] is not reduce_attr and list(table["ReduceSum"]) == [11, 13]
    value = table["ConstantOfShape"]["value"]
    assert value.shape == () and value.dtype == np.float32 and value == 0
    assert type(table["Resize"]["extrapolation_value"]) is int and type(table["exSelfGate"]["gamma"]) is int
    assert table["BatchNormalization"][9]["epsilon"] == 1e-5 and table["InstanceNormalization"]["epsilon"] == 1e-5
    assert table["exLaneNorm"]["eps"] == float(np.float32(1e-5)) != 1e-5
    assert "auto_pad" not in table["exStripFilter"] and "output_padding" not in table["exUpFilterPad"]
    assert table["RNN"][7]["activations"] == ["Tanh", "Tanh"]
    assert list(table["Conv"]) == ["auto_pad", "dilations", "group", "pads", "strides", "kernel_shape"]
    assert IRGraph(relu_model()).def_attr is table


def test_operator_lists():
    assert model_net.REDUCE_OPS[0] == "ReduceSum" and len(model_net.REDUCE_OPS) == 10
    assert model_net.ELEMENTWISE_ALU_OPS == ["Add", "Sub", "Mul", "Div"]
    acts = model_net.ACTIVATION_OPS
    assert len(acts) == 24 and len(set(acts)) == 22
    assert acts[12] == acts[18] == "HardSwish" and acts[13] == acts[16] == "Mish"


def test_module_table_binds_every_name():
    from vexo.base.addon_kind import addon_kind as ak
    for name in ("os", "copy", "np", "onnx", "inf_shape", "inf_shape_set", "to_np_type", "to_tensor_type", "vexoLog",
                 "update_model_value_info", "addon_kinds", "REDUCE_OPS", "ELEMENTWISE_ALU_OPS", "ACTIVATION_OPS",
                 "Operand", "IRGraph"):
        assert hasattr(model_net, name), name
    # The registry object itself, so kinds registered later show through this name.
    assert model_net.addon_kinds is ak.addon_kinds
    assert model_net.update_model_value_info is ak.update_model_value_info
    from vexo.api.model_net import addon_kinds
    assert addon_kinds is ak.addon_kinds
    with pytest.raises(AttributeError, match="has no attribute 'no_such_name'"):
        model_net.no_such_name


def one_node(op, inputs=("x",), opset=13, x_shape=(1, 3, 4, 4), inits=(), **attrs):
    node = helper.make_node(op, list(inputs), ["y"], name="n", **attrs)
    return IRGraph(make_model([node], [("x", list(x_shape))], [("y", None)], list(inits), opset=opset))


@pytest.mark.parametrize("op, name, opset, expected", [
    ("Softmax", "axis", 10, 1), ("Softmax", "axis", 7, 1), ("Softmax", "axis", 12, 1), ("Softmax", "axis", 13, -1),
    ("exSoftmax13", "axis", 10, -1),
    ("ReduceMean", "axes", 13, []), ("ReduceMean", "noop_with_empty_axes", 13, None),
    ("ReduceMean", "noop_with_empty_axes", 18, 0), ("ReduceMean", "keepdims", 10, 1), ("ReduceMean", "axes", 7, []),
    ("ReduceMean", "noop_with_empty_axes", 10, None), ("AveragePool", "ceil_mode", 9, 0),
    ("BatchNormalization", "epsilon", 8, 1e-5), ("Split", "axis", 7, 0),
    # attributes added after opset 11 have no default on older nodes
    ("Shape", "start", 13, None), ("Trilu", "upper", 13, None),
    ("ReduceSum", "noop_with_empty_axes", 13, 0),
    ("Split", "split", 18, []), ("Split", "axis", 18, 0), ("Cast", "saturate", 18, None),
    ("Gemm", "missing", 13, None),
    ("Transpose", "perm", 13, [3, 2, 1, 0]),
])
def test_versioned_and_flat_defaults(op, name, opset, expected):
    ir = one_node("Relu", opset=opset)
    assert ir.get_attr(helper.make_node(op, ["x"], ["z"], name="private"), name) == expected


def test_defaults_are_the_tables_own_objects():
    ir = one_node("Resize", opset=13)
    assert ir.get_attr("n", "mode") is IRGraph.def_attr["Resize"]["mode"]
    ir = one_node("ConstantOfShape")
    assert ir.get_attr("n", "value") is IRGraph.def_attr["ConstantOfShape"]["value"]


def test_fitted_defaults_without_shapes_and_errors():
    ir = one_node("Conv", inputs=["unknown", "w_unknown"])
    assert ir.get_attr("n", "pads") == [0, 0] and ir.get_attr("n", "strides") == [1]
    assert ir.get_attr("n", "kernel_shape") is None
    assert one_node("Conv", x_shape=(1, 3), inputs=["x", "x"]).get_attr("n", "pads") == []
    with pytest.raises(IndexError):
        one_node("Conv").get_attr("n", "kernel_shape")
    with pytest.raises(TypeError):
        one_node("Relu").get_attr(helper.make_node("Transpose", ["nowhere"], ["z"]), "perm")
    with pytest.raises(KeyError):
        one_node("Relu").get_attr("n", "alpha")
    assert one_node("Relu").get_attr("n", "alpha", ret_def_attr=False) is None


# A weight computed at run time may leave its channel counts symbolic: the kernel is its
# spatial sizes all the same, and unknown only where one of those is symbolic.
@pytest.mark.parametrize("w_shape, kernel", [(["O", "I", 3, 3], [3, 3]), (["O", 3, 5], [5]), ([8, 3, "k", 3], None),
                                             ([8, 3], [])])
def test_kernel_shape_default_takes_the_weights_spatial_sizes(w_shape, kernel):
    model = make_model([helper.make_node("Conv", ["x", "w"], ["y"], name="n")],
                       [("x", [1, 3, 8, 8]), ("w", w_shape)], [("y", None)])
    assert IRGraph(model).get_attr("n", "kernel_shape") == kernel


# ------------------------------------------------------------------ node attributes

def test_get_attr_of_carried_attributes():
    ir = one_node("Relu")
    node = helper.make_node("Conv", ["x", "x"], ["z"], name="private", auto_pad="SAME_UPPER", pads=[1, 1, 1, 1])
    node.attribute.append(helper.make_attribute("names", ["a", "b"]))
    node.attribute.append(helper.make_attribute("pads", [2, 2, 2, 2]))
    node.attribute.append(helper.make_attribute("t", numpy_helper.from_array(np.ones(2, np.float32), "tt")))
    assert ir.get_attr(node, "auto_pad") == "SAME_UPPER"
    assert ir.get_attr(node, "names") == [b"a", b"b"]
    assert ir.get_attr(node, "pads") == [1, 1, 1, 1]               # the first of two
    assert numpy_helper.to_array(ir.get_attr(node, "t")).tolist() == [1.0, 1.0]
    # text that is not UTF-8 fails as the host's decoding does
    node.attribute.append(helper.make_attribute("mode", b"\xffx"))
    with pytest.raises(UnicodeDecodeError):
        ir.get_attr(node, "mode")


def test_set_attr_replaces_moves_to_the_end_and_removes():
    ir = one_node("Conv", inputs=["x", "x"], group=2, pads=[1, 1, 1, 1], strides=[1, 1])
    node = ir.model.graph.node[0]
    ir.set_attr(node, "group", 3)
    assert [a.name for a in node.attribute] == ["pads", "strides", "group"]    # the caller's message follows
    assert [a.name for a in ir.model.graph.node[0].attribute] == ["pads", "strides", "group"]
    ir.set_attr("n", "alpha", 0.5)
    ir.set_attr("n", "mode", "x")
    ir.set_attr("n", "ls", [1, 2.5])
    got = ir.model.graph.node[0]
    assert [helper.get_attribute_value(a) for a in got.attribute][-3:] == [0.5, b"x", [1.0, 2.5]]
    assert got.attribute[-1].type == onnx.AttributeProto.FLOATS
    ir.set_attr("n", "pads", None)
    ir.set_attr("n", "strides", [])
    assert [a.name for a in ir.model.graph.node[0].attribute] == ["group", "alpha", "mode", "ls"]
    ir.set_attr("n", "w", numpy_helper.from_array(np.zeros(2, np.float32), "w"))
    assert ir.model.graph.node[0].attribute[-1].type == onnx.AttributeProto.TENSOR
    ir.set_attr("n", "v", np.array([1, 2], np.int64))
    assert ir.get_attr("n", "v") == [1, 2]


@pytest.mark.parametrize("value, error, message", [
    (object(), TypeError, "is not an accepted attribute value"),
    (2**63, ValueError, "Value out of range: 9223372036854775808"),          # no int64 holds it
    ([1, -2**64], ValueError, "Value out of range: -18446744073709551616"),
])
def test_set_attr_with_a_value_of_no_attribute_type_leaves_the_node(value, error, message):
    ir = one_node("Conv", inputs=["x", "x"], group=2)
    with pytest.raises(error, match=message):
        ir.set_attr("n", "group", value)
    assert ir.get_attr("n", "group") == 2


def test_duplicate_attribute_names_are_handled_first_come():
    ir = one_node("Relu")
    node = helper.make_node("Conv", ["x", "x"], ["z"], name="private")
    node.attribute.extend([helper.make_attribute("group", 1), helper.make_attribute("group", 2)])
    ir.set_attr(node, "group", 5)
    assert ir.get_attr(node, "group") == 2
    ir.remove_attr(node, "group")
    assert ir.get_attr(node, "group") == 5


def test_nodes_chg_records_the_state_before_the_first_set_attr_only():
    ir = one_node("Conv", inputs=["x", "x"], group=2)
    ir.set_attr("n", "group", 3)
    assert ir.nodes_chg is None
    ir.nodes_chg = {}
    ir.remove_attr("n", "group")
    assert ir.nodes_chg == {}
    ir.set_attr("n", "group", 4)
    ir.set_attr("n", "group", 5)
    before, now = ir.nodes_chg["n"]
    assert [a.name for a in before.attribute] == [] and helper.get_attribute_value(now.attribute[0]) == 5


@pytest.mark.parametrize("a, b, same", [
    (("Conv", {}), ("Relu", {}), False),
    (("Relu", {}), ("Relu", {}), True),
    (("Conv", {"group": 1}), ("Conv", {}), True),
    (("Conv", {"group": 1}), ("Conv", {"group": 2}), False),
    (("Gemm", {"alpha": 1}), ("Gemm", {"alpha": 1.0}), True),
    (("Conv", {"pads": [0, 0, 0, 0]}), ("Conv", {}), True),           # the fitted default
])
def test_same_attr(a, b, same):
    ir = one_node("Relu")
    nodes = [helper.make_node(op, ["x", "x"], ["y"], name="n%d" % i, **attrs) for i, (op, attrs) in enumerate((a, b))]
    assert ir.same_attr(*nodes) is same


# ------------------------------------------------------------------ optional constant inputs

def left_out_case(op, opset, x, inputs, idx, consts=(), **attrs):
    """The node run with input `idx` left out, and with the value get_const_optional gives
    supplied as an initializer: both outputs."""
    inits = [init(n, v) for n, v in consts]
    model = make_model([helper.make_node(op, ["x"] + inputs, ["y"], name="n", **attrs)],
                       [vi("x", list(x.shape), helper.np_dtype_to_tensor_dtype(x.dtype))],
                       [("y", None, helper.np_dtype_to_tensor_dtype(x.dtype))], inits, opset=opset)
    default = IRGraph(model).get_const_optional("n", idx)
    assert isinstance(default, np.ndarray)
    filled = list(inputs) + [""] * (idx - len(inputs))
    filled[idx - 1] = "default"
    supplied = make_model([helper.make_node(op, ["x"] + filled, ["y"], name="n", **attrs)],
                          [vi("x", list(x.shape), helper.np_dtype_to_tensor_dtype(x.dtype))],
                          [("y", None, helper.np_dtype_to_tensor_dtype(x.dtype))], inits + [init("default", default)],
                          opset=opset)
    return default, run_ort(model, {"x": x})[0], run_ort(supplied, {"x": x})[0]


i64 = lambda *v: np.array(v, np.int64)
X = rng_data((3, 4, 5), np.float32)

LEFT_OUT_CASES = {
    "slice axes": ("Slice", 13, X, ["s", "e"], 3, [("s", i64(0, 1)), ("e", i64(2, 3))], {}),
    "slice axes int32": ("Slice", 13, X, ["s", "e"], 3,
                         [("s", np.array([0, 1], np.int32)), ("e", np.array([2, 3], np.int32))], {}),
    "slice steps": ("Slice", 13, X, ["s", "e", "a"], 4, [("s", i64(1, 0)), ("e", i64(3, 2)), ("a", i64(0, 2))], {}),
    "slice axes between": ("Slice", 13, X, ["s", "e", "", "st"], 3,
                           [("s", i64(0, 1)), ("e", i64(2, 4)), ("st", i64(1, 2))], {}),
    "reduce mean": ("ReduceMean", 18, X, [], 1, [], {}),
    "reduce max keepdims 0": ("ReduceMax", 18, X, [], 1, [], {"keepdims": 0}),
    "reduce sum 13": ("ReduceSum", 13, X, [], 1, [], {}),
    "reduce noop": ("ReduceL2", 18, X, [], 1, [], {"noop_with_empty_axes": 1}),
    "pad value float": ("Pad", 18, X, ["p"], 2, [("p", i64(1, 0, 2, 0, 1, 1))], {}),
    "pad value int32": ("Pad", 18, rng_data((3, 4), np.int32), ["p"], 2, [("p", i64(1, 2, 0, 1))], {}),
    "pad axes": ("Pad", 18, X, ["p", ""], 3, [("p", i64(1, 0, 2, 0, 1, 1))], {}),
    "clip min float32": ("Clip", 13, X * 1e35, ["", "hi"], 1, [("hi", np.float32(1e37))], {}),
    "clip max float32": ("Clip", 13, X * 1e35, ["lo"], 2, [("lo", np.float32(-1e37))], {}),
    "clip max float64": ("Clip", 13, X.astype(np.float64) * 1e300, ["lo"], 2, [("lo", np.float64(-1e306))], {}),
    "clip min int8": ("Clip", 13, rng_data((50,), np.int8), ["", "hi"], 1, [("hi", np.int8(100))], {}),
    "clip max uint8": ("Clip", 13, rng_data((50,), np.uint8), ["lo"], 2, [("lo", np.uint8(3))], {}),
    "clip max int64": ("Clip", 13, rng_data((50,), np.int64), ["lo"], 2, [("lo", np.int64(-5))], {}),
    "dropout ratio": ("Dropout", 13, X, [], 1, [], {}),
    "dropout training mode": ("Dropout", 13, X, ["r"], 2, [("r", np.float32(0.3))], {}),
}


@pytest.mark.parametrize("case", list(LEFT_OUT_CASES))
def test_get_const_optional_gives_what_onnxruntime_uses_for_a_left_out_input(case):
    op, opset, x, inputs, idx, consts, attrs = LEFT_OUT_CASES[case]
    default, left_out, supplied = left_out_case(op, opset, x, inputs, idx, consts, **attrs)
    assert left_out.dtype == supplied.dtype
    np.testing.assert_array_equal(left_out, supplied)


@pytest.mark.parametrize("op, inputs, idx, expected", [
    ("Slice", ["s", "e"], 3, i64(0, 1)),
    ("Slice", ["s", "e"], 4, i64(1, 1)),
    ("Slice", ["s", "e", "computed"], 3, i64(0, 1)),       # a computed input gets the default
    ("Slice", ["s", "e"], 1, i64(0, 0)),                    # a constant input is returned as it is
    ("Slice", ["s", "e"], 5, None),
    ("ReduceMean", [], 1, i64(0, 1, 2)),
    ("Split", [], 1, np.zeros(0, np.int64)),
    ("Pad", ["p"], 1, i64(0, 0, 0, 0, 0, 0)),
    ("Pad", [], 1, None),
    ("Pad", [], 2, np.float32(0)),
    ("Clip", [], 1, np.float32(np.finfo(np.float32).min)),
    ("Clip", [], 2, np.float32(np.finfo(np.float32).max)),
    ("Clip", [], 3, None),
    ("Dropout", [], 1, np.float64(0.5)),
    ("Dropout", [], 2, np.bool_(False)),
    ("Resize", ["", ""], 2, None),
])
def test_get_const_optional_values(op, inputs, idx, expected):
    consts = [init("s", i64(0, 0)), init("e", i64(2, 2)), init("p", np.zeros(6, np.int64))]
    nodes = [helper.make_node("Relu", ["x"], ["computed"], name="r"),
             helper.make_node(op, ["x"] + inputs, ["y"], name="n")]
    ir = IRGraph(make_model(nodes, [("x", [3, 4, 5])], [("y", None)], consts, opset=13))
    got = ir.get_const_optional("n", idx)
    if expected is None:
        assert got is None
    else:
        expected = np.asarray(expected)
        assert got.dtype == expected.dtype and got.shape == expected.shape
        np.testing.assert_array_equal(got, expected)


def test_get_const_optional_hands_constants_out_as_get_const_does():
    ir = IRGraph(make_model([helper.make_node("Slice", ["x", "s", "e"], ["y"], name="n")], [("x", [3, 4])],
                            [("y", None)], [init("s", i64(0)), init("e", i64(2))]))
    assert isinstance(ir.get_const_optional("n", 1, to_array=False), TensorProto)
    assert isinstance(ir.get_const_optional("n", 3, to_array=False), np.ndarray)
    copy = ir.get_const_optional("n", 1)
    copy[0] = 5
    assert ir.get_const("s")[0] == 0


@pytest.mark.parametrize("dtype, lo, hi", [(np.int8, -128, 127), (np.uint8, 0, 255)])
def test_clip_limits_of_integer_inputs(dtype, lo, hi):
    node = helper.make_node("Clip", ["x"], ["y"], name="n")
    ir = IRGraph(make_model([node], [vi("x", [2], helper.np_dtype_to_tensor_dtype(np.dtype(dtype)))],
                            [("y", None, helper.np_dtype_to_tensor_dtype(np.dtype(dtype)))]))
    mn, mx = ir.get_const_optional("n", 1), ir.get_const_optional("n", 2)
    assert (mn.dtype, mx.dtype, mn, mx) == (np.dtype(dtype), np.dtype(dtype), lo, hi)


# ------------------------------------------------------------------ quantisation annotations

def test_get_quant_ann():
    model = relu_model()
    def ann(tensor, **kv):
        a = onnx.TensorAnnotation(tensor_name=tensor)
        for k, v in kv.items():
            a.quant_parameter_tensor_names.add(key=k, value=v)
        return a
    first = ann("r", qmethod="kl")
    first.quant_parameter_tensor_names.add(key="qmethod", value="second")
    model.graph.quantization_annotation.extend([ann("x", scale="s"), first, ann("x", dtype="int8"),
                                                ann("y", dtype="")])
    ir = IRGraph(model)
    assert ir.get_quant_ann("x", "dtype") == "int8"          # a later annotation of the same tensor
    assert ir.get_quant_ann("r", "qmethod") == "kl"           # the first entry of a key
    assert ir.get_quant_ann("r", "dtype") == "" and ir.get_quant_ann("y", "dtype") == ""
    assert ir.get_quant_ann("missing", "dtype") == ""
    assert IRGraph(relu_model()).get_quant_ann("x", "dtype") == ""
