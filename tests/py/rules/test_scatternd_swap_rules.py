"""The layout change in front of a ScatterND's data and updates moved behind it: the
coordinates are translated into the earlier layout and one Transpose restores the result."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model
from rule_case import check_rule, fuse, op_types, run_ort
from vexo.api.model_net import IRGraph

KEYS = ["swap_reshape_scatternd"]


def i64(name, v):
    return init(name, np.array(v, np.int64))


def scatter(idx, u_perm=(0, 2, 1, 3), extra_reader=False, data_const=None):
    """x[1,4,1,8] -> Reshape [1,1,4,8] -> d;  u[1,2,1,8] -> Transpose(u_perm) -> v;
    ScatterND(d, idx, v) -> y."""
    nodes = [helper.make_node("Reshape", ["x", "s"], ["d"], name="r0"),
             helper.make_node("Transpose", ["u"], ["v"], name="t0", perm=list(u_perm)),
             helper.make_node("ScatterND", ["d", "idx", "v"], ["y"], name="sc")]
    outputs = [("y", None)]
    if extra_reader:
        nodes.append(helper.make_node("Relu", ["v"], ["z"], name="other"))
        outputs.append(("z", None))
    return make_model(nodes, [("x", [1, 4, 1, 8]), ("u", [1, 2, 1, 8])], outputs,
                      [i64("s", [1, 1, 4, 8]), i64("idx", idx)])


IDX = [[[[0, 0, 3], [0, 0, 1]]]]  # shape [1, 1, 2, 3]


def test_layout_change_moves_behind_the_scatter():
    fused = check_rule(scatter(IDX), KEYS, ["ScatterND", "Transpose"], exact=True)
    assert np.asarray(IRGraph(fused).get_const("idx")).tolist() == [[[[0, 3, 0]], [[0, 1, 0]]]]


def test_a_bypassed_transpose_that_others_read_stays():
    check_rule(scatter(IDX, extra_reader=True), KEYS, ["Transpose", "Relu", "ScatterND", "Transpose"], exact=True)


def test_one_producer_of_data_and_updates_goes_once():
    nodes = [helper.make_node("Reshape", ["x", "s"], ["d"], name="r0"),
             helper.make_node("ScatterND", ["d", "idx", "d"], ["y"], name="sc")]
    model = make_model(nodes, [("x", [1, 4, 1, 8])], [("y", None)], [i64("s", [1, 1, 4, 8]), i64("idx", [[0]])])
    check_rule(model, KEYS, ["ScatterND", "Transpose"], exact=True)


def test_constant_data_is_transposed_back():
    nodes = [helper.make_node("Reshape", ["u", "s"], ["v"], name="r0"),
             helper.make_node("ScatterND", ["k", "idx", "v"], ["y"], name="sc")]
    idx = np.array([[0, 0, 4], [0, 0, 1], [0, 0, 0], [0, 0, 2], [0, 0, 3]], np.int64).reshape(1, 1, 5, 3)
    model = make_model(nodes, [("u", [5, 1, 1])], [("y", None)],
                       [i64("s", [1, 1, 5]), init("k", np.arange(5, dtype=np.float32).reshape(1, 1, 5)),
                        init("idx", idx)])
    fused = check_rule(model, KEYS, ["ScatterND", "Transpose"], exact=True)
    ir = IRGraph(fused)
    assert list(ir.get_const("k").shape) == [5, 1, 1] and list(ir.get_const("idx").shape) == [5, 1, 1, 3]


def scatter_k2():
    """k = 2 under (0, 2, 1, 3): the coordinates would mix with an axis they do not address."""
    model = scatter([[[0, 0]]])
    model.graph.input[1].type.tensor_type.shape.dim[1].dim_value = 4
    return model


@pytest.mark.parametrize("make", [lambda: scatter(IDX, u_perm=(0, 1, 3, 2)), scatter_k2],
                         ids=["perms_differ", "coordinates_mixed_with_other_axes"])
def test_scatters_that_cannot_be_translated_stay(make):
    check_rule(make(), KEYS, None, same_outputs=False)


def test_indices_of_another_rank_are_refused():
    nodes = [helper.make_node("Reshape", ["x", "s"], ["d"], name="r0"),
             helper.make_node("Transpose", ["u"], ["v"], name="t0", perm=[0, 2, 1, 3]),
             helper.make_node("ScatterND", ["d", "idx", "v"], ["y"], name="sc")]
    model = make_model(nodes, [("x", [1, 4, 1, 8]), ("u", [2, 1, 1, 8])], [("y", None)],
                       [i64("s", [1, 1, 4, 8]), i64("idx", [[0, 0, 3], [0, 0, 1]])])
    check_rule(model, KEYS, None, same_outputs=False)


def test_moved_behind_the_scatter_in_every_shape_set():
    # The last axis differs between the sets, and the target copies it (a 0): the Transpose the
    # rule adds has no recorded input shape yet when the sets' perms are kept in step.
    model = scatter(IDX)
    model.graph.initializer[0].CopyFrom(helper.make_tensor("s", TensorProto.INT64, [4], [0, 1, 4, 0]))
    for x in model.graph.input:
        x.type.tensor_type.shape.dim[3].dim_param = "n"
    sets = {"x": [[1, 4, 1, 8], [1, 4, 1, 7]], "u": [[1, 2, 1, 8], [1, 2, 1, 7]]}
    ir, _ = fuse(model, KEYS, dynamic_shapes=sets, dynamic_diff={})
    assert op_types(ir.model) == ["ScatterND", "Transpose"]
    rng = np.random.default_rng(0)
    for k in range(2):
        feeds = {name: rng.standard_normal(s[k]).astype(np.float32) for name, s in sets.items()}
        for r, g in zip(run_ort(model, feeds), run_ort(ir.model, feeds)):
            np.testing.assert_array_equal(g, r)
