"""reg_user_kind: user operator types checked against the protocol and added to the process's
registry; a model holding one shape-infers, calibrates and builds."""
import os

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from build_models import SHAPE, write_dataset
from vexo.api.vexo_api import VEXO
from vexo.base.addon_kind import addon_kind as ak


class cstTwice:
    op_type = "cstTwice"
    made = 0

    def __init__(self):
        cstTwice.made += 1

    def shape_infer(self, node, in_shapes, in_dtypes):
        return in_shapes.copy(), in_dtypes.copy()

    def compute(self, node, inputs):
        return [inputs[0] * 2]


def twice_model():
    rng = np.random.default_rng(0)
    w = numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("cstTwice", ["c"], ["t"], name="twice"),
             helper.make_node("Relu", ["t"], ["y"], name="relu")]
    graph = helper.make_graph(nodes, "twice", [helper.make_tensor_value_info("x", 1, SHAPE)],
                              [helper.make_tensor_value_info("y", 1, None)], [w])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def usage_error(logs):
    return any("The 'user_kind' parameter of vexo.reg_user_kind is incorrect" in t for t in logs.errors)


def test_a_user_kind_registers_once_and_a_model_holding_it_builds(tmp_path, logs):
    api = VEXO()
    assert api.reg_user_kind(cstTwice) == 0
    assert cstTwice.made == 1 and api.base.user_kind == ["cstTwice"]
    entry = ak.addon_kinds["cstTwice"]
    node = helper.make_node("cstTwice", ["a"], ["b"])
    x = np.ones((2, 2), np.float32)
    assert entry["infer"](None, node, [x], "inters", "quant_tab")[0].tolist() == [[2, 2], [2, 2]]
    assert entry["shape_infer"](ir=None, node=node, in_shapes=[[2, 2]], in_dtypes=["f"]) == ([[2, 2]], ["f"])
    with pytest.raises(TypeError):
        entry["infer"](None, node, [x])

    path = str(tmp_path / "twice.onnx")
    onnx.save(twice_model(), path)
    assert api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert api.load_onnx(path) == 0
    assert api.base.ir.get_shape("t") == [1, 4, 8, 8]
    dataset, _ = write_dataset(str(tmp_path / "data"))
    real = api.base._build_vexo
    seen = []
    api.base._build_vexo = lambda ir, tab: seen.append((ir, tab)) or real(ir, tab)
    assert api.build(dataset=dataset) == 0
    ir, tab = seen[0]
    assert "t" in tab and any(n.op_type == "cstTwice" for n in ir.model.graph.node)
    assert os.path.getsize(api.base.check_vexo_path) > 0

    # Again, through this object or another: a warning, nothing added.
    other = VEXO()
    for obj in (api, other):
        logs.clear()
        assert obj.reg_user_kind(cstTwice) == 0
        assert any("The op_type = 'cstTwice' is invalid, Ignore this call!" in t for t in logs.warnings)
    assert api.base.user_kind == ["cstTwice"] and other.base.user_kind == []
    assert ak.addon_kinds["cstTwice"] is not None and ak.addon_kinds["cstTwice"]["infer"] is entry["infer"]


@pytest.mark.parametrize("op_type", ["Softmax", "Gelu", "exSoftmax13"])
def test_known_op_types_are_ignored_before_the_methods_are_looked_at(logs, op_type):
    api = VEXO()
    assert api.reg_user_kind(type("K", (), {"op_type": op_type})) == 0
    assert api.base.user_kind == []
    assert logs.warnings[0].endswith(
        f"The op_type = '{op_type}' is invalid, Ignore this call!\n"
        "                 If you only need to overwrite the runtime implementation of the existing ONNX OP,\n"
        "                 Please directly call the runtime interface to implement it.")


def _methods(shape_infer, compute):
    return {"shape_infer": shape_infer, "compute": compute}


def good_shape(self, node, in_shapes, in_dtypes):
    return in_shapes, in_dtypes


def good_compute(self, node, inputs):
    return inputs


class Meta(type):
    pass


@pytest.mark.parametrize("attrs", [
    {},                                                      # no op_type
    {"op_type": ""},
    {"op_type": 3},
    {"op_type": "cstNoShape", "compute": good_compute},
    {"op_type": "cstShort", **_methods(lambda self, node, in_shapes: 0, good_compute)},
    {"op_type": "cstDefault", **_methods(lambda self, node, in_shapes, in_dtypes, extra=1: 0, good_compute)},
    {"op_type": "cstNames", **_methods(lambda self, node, shapes, dtypes: 0, good_compute)},
    {"op_type": "cstVar", **_methods(good_shape, lambda self, node, inputs, *more: 0)},
    # the registry passes both by position
    {"op_type": "cstKwOnly", **_methods(good_shape, lambda self, node, *, inputs: 0)},
    {"op_type": "cstStarred", **_methods(lambda self, node, *in_shapes, in_dtypes: 0, good_compute)},
    {"op_type": "cstNoCompute", "shape_infer": good_shape},
], ids=lambda a: a.get("op_type", "missing") if isinstance(a.get("op_type", ""), str) else "number")
def test_objects_that_break_the_protocol_get_the_usage_message(logs, attrs):
    api = VEXO()
    before = len(ak.addon_kinds)
    with pytest.raises(ValueError):
        api.reg_user_kind(type("K", (), attrs))
    assert usage_error(logs)
    assert api.base.user_kind == [] and len(ak.addon_kinds) == before


def test_a_class_of_another_metaclass_is_not_instantiated(logs):
    api = VEXO()
    with pytest.raises(ValueError):
        api.reg_user_kind(Meta("K", (), {"op_type": "cstMeta", **_methods(good_shape, good_compute)}))
    assert usage_error(logs) and "cstMeta" not in ak.addon_kinds


def test_lower_case_of_a_standard_name_is_a_new_op_type(logs):
    api = VEXO()
    assert api.reg_user_kind(type("K", (), {"op_type": "softmax", **_methods(good_shape, good_compute)})) == 0
    assert api.base.user_kind == ["softmax"] and "softmax" in ak.addon_kinds


def test_an_op_type_that_is_not_utf8_is_refused_by_name_and_names_no_kind(logs):
    api = VEXO()
    op_type = "cst\udc80"
    assert op_type not in ak.addon_kinds and ak.addon_kinds.get(op_type) is None
    with pytest.raises(KeyError):
        ak.addon_kinds[op_type]
    with pytest.raises(ValueError, match=r"The op_type 'cst\\udc80' of the user kind is not UTF-8 text"):
        api.reg_user_kind(type("K", (), {"op_type": op_type, **_methods(good_shape, good_compute)}))
    assert api.base.user_kind == []


def _kind_model(op_type, outputs=("t",)):
    nodes = [helper.make_node(op_type, ["x"], list(outputs), name="k"), helper.make_node("Relu", ["t"], ["y"], name="r")]
    graph = helper.make_graph(nodes, "k", [helper.make_tensor_value_info("x", 1, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("y", 1, [1, 3, 4, 4])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


@pytest.mark.parametrize("name, compute, text", [
    # a bare array would be walked as one output per row: a result of another shape, silently
    ("cstBare", lambda x: x * 2, "gives an object of type ndarray: it must return a list with one array per output (1 here)!"),
    ("cstNone", lambda x: [None], "gives output 0 't' of type NoneType, not a NumPy array!"),
    ("cstEmpty", lambda x: [], "gives 0 arrays for its 1 outputs!"),
    ("cstWide", lambda x: [np.zeros(x.shape) + x], "gives output 0 't' as float64, but its shape_infer gives float32"),
    ("cstSmall", lambda x: [x[0]], "gives output 0 't' of shape [3, 4, 4], but its shape_infer gives [1, 3, 4, 4]!"),
    ("cstTuple", lambda x: (x * 2,), None),
])
def test_what_a_compute_returns_is_held_to_its_shape_function(logs, name, compute, text):
    from vexo.api.model_net import IRGraph
    from vexo.api.session import Session
    api = VEXO()
    kind = type(name, (), {"op_type": name, "shape_infer": good_shape,
                           "compute": lambda self, node, inputs: compute(inputs[0])})
    assert api.reg_user_kind(kind) == 0
    ir = IRGraph(_kind_model(name))
    x = np.random.default_rng(0).random((1, 3, 4, 4), np.float32)
    if text is None:
        assert np.array_equal(Session(ir, ir.model).run({"x": x})[0], x * 2)
        return
    with pytest.raises(ValueError) as err:
        Session(ir, ir.model).run({"x": x})
    assert f"The compute of the user kind '{name}' for node 'k' {text}" in str(err.value)
    logs.clear()


def test_an_unnamed_last_output_needs_no_array():
    from vexo.api.model_net import IRGraph
    from vexo.api.session import Session
    api = VEXO()
    kind = type("cstOneOfTwo", (), {"op_type": "cstOneOfTwo",
                                     "shape_infer": lambda self, node, in_shapes, in_dtypes: (in_shapes * 2, in_dtypes * 2),
                                     "compute": lambda self, node, inputs: [inputs[0] + 1]})
    assert api.reg_user_kind(kind) == 0
    ir = IRGraph(_kind_model("cstOneOfTwo", ("t", "")))
    x = np.ones((1, 3, 4, 4), np.float32)
    assert np.array_equal(Session(ir, ir.model).run({"x": x})[0], x + 1)


def test_a_user_kind_folds_node_by_node_under_two_shape_sets(tmp_path):
    """Sizes the sets do not share are unknown in the graph: the single-node models hand them
    to the kind's shape function as unknown, not as -1."""
    import vexo.api.pass_driver as pd
    api = VEXO()
    assert api.reg_user_kind(cstTwice) == 0
    model = twice_model()
    model.graph.input[0].type.tensor_type.shape.dim[2].dim_param = "h"
    model.graph.input[0].type.tensor_type.shape.dim[3].dim_param = "w"
    path = str(tmp_path / "twice_dyn.onnx")
    onnx.save(model, path)
    assert api.config(target_platform="sx900", dynamic_input=[[[1, 3, 8, 8]], [[1, 3, 4, 6]]]) == 0
    assert api.load_onnx(path) == 0
    base = api.base
    opt = pd.GraphOptimizer(base.ir, base.inputs_meta, {}, None)
    opt.fold_eval = "per_node"
    opt.fold_constant(None)
    assert [n.op_type for n in base.ir.node] == ["Conv", "cstTwice", "Relu"]
