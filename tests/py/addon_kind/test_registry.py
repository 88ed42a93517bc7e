"""The registry of extended operators: its order and shared functions, dispatch, and kinds
registered from Python as the model graph sees them."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from onnx import helper

from addon_kind_helpers import make_model, shapes_in
from vexo.api.model_net import IRGraph
from vexo.base.addon_kind import addon_kind as ak
from vexo.base.addon_kind import exFcclipNonzero, gelu, lstm, proposal

BUILT_IN = [
    "exProposal", "exDataConvert", "exReorg", "exRoiAlign", "exLocNorm", "exNonlinear", "exSoftmax13",
    "exLogSoftmax13", "exLSTM", "exGRU", "exHardSelfGate", "exLaneNorm", "exSelfGate", "exSoftGate", "exRfftn",
    "exIRfftn", "exGelu", "exUpFilterPad", "exQuadNorm", "exMaskedExpNorm", "exGate", "exZScoreNormalization",
    "exDotAttend", "exDotProduct", "exStandardize", "exTaper", "exStripFilter", "exFcclipNonzero",
]


def gelu_graph():
    return IRGraph(make_model([helper.make_node("exGelu", ["x"], ["y"], name="g")], [("x", [2, 3])], [("y", [2, 3])]))


def test_built_in_kinds_come_first_in_table_order():
    keys = ak.addon_kinds.keys()
    assert keys[:28] == BUILT_IN and list(ak.addon_kinds)[:28] == BUILT_IN
    assert len(ak.addon_kinds) == len(keys)
    for op in BUILT_IN:
        assert set(ak.addon_kinds[op]) == {"infer", "shape_infer"}


def test_shared_function_objects():
    k = ak.addon_kinds
    assert k["exSoftmax13"]["shape_infer"] is k["exLogSoftmax13"]["shape_infer"]
    assert k["exSoftmax13"]["infer"] is not k["exLogSoftmax13"]["infer"]
    assert k["exLSTM"]["infer"] is k["exGRU"]["infer"] is lstm.lstm_infer
    assert k["exLSTM"]["shape_infer"] is k["exGRU"]["shape_infer"] is lstm.lstm_shape_infer
    assert k["exGelu"]["infer"] is gelu.gelu_infer and k["exProposal"]["infer"] is proposal.proposal_infer
    assert k["exFcclipNonzero"]["shape_infer"] is exFcclipNonzero.exFcclipNonzero_shape_infer
    functions = [f for op in BUILT_IN for f in k[op].values()]
    assert len({id(f) for f in functions}) == 2 * 28 - 3


@pytest.mark.parametrize("op", ["Softmax", "exsoftmax13", "exGELU"])
def test_dispatch_of_an_unknown_type_is_a_key_error_with_the_type(op):
    node = helper.make_node(op, ["x"], ["y"])
    with pytest.raises(KeyError) as e:
        ak.extend_shape_infer(gelu_graph(), node, [[2, 3]], [np.float32])
    assert e.value.args == (op,)
    with pytest.raises(KeyError) as e:
        ak.extend_infer(gelu_graph(), node, [np.zeros(1)], None, {})
    assert e.value.args == (op,)
    assert op not in ak.addon_kinds


def test_dispatchers_hand_back_what_the_function_returns():
    ir = gelu_graph()
    node = ir.node[0]
    shapes, dtypes = ak.extend_shape_infer(ir, node, [[2, None]], [np.dtype("float32")])
    assert shapes == [[2, None]] and dtypes == [np.dtype("float32")]
    x = np.linspace(-2, 2, 6, dtype=np.float32).reshape(2, 3)
    out = ak.extend_infer(ir, node, [x], None, {})
    assert isinstance(out, list) and len(out) == 1 and out[0].dtype == np.float32


# -------------------------------------------------------------- kinds registered from Python

def register_double(op, calls):
    def shape_infer(ir, node, in_shapes, in_dtypes):
        calls.append(("shape", node.name, in_shapes, in_dtypes))
        return [in_shapes[0]], [in_dtypes[0]]

    def infer(ir, node, inputs, inters, quant_tab):
        calls.append(("infer", node.name))
        return [inputs[0] * 2]
    ak.addon_kinds[op] = {"infer": infer, "shape_infer": shape_infer}
    return infer, shape_infer


def test_python_kind_is_typed_and_run_like_a_built_in_one():
    calls = []
    infer, shape_infer = register_double("exTestDouble", calls)
    assert "exTestDouble" in ak.addon_kinds and ak.addon_kinds.keys()[-1] == "exTestDouble"
    assert ak.addon_kinds["exTestDouble"]["infer"] is infer
    model = make_model([helper.make_node("exTestDouble", ["x"], ["d"], name="dbl"),
                        helper.make_node("Relu", ["d"], ["y"], name="relu")],
                       [("x", [2, 5])], [("y", None)])
    ir = IRGraph(model)
    assert ir.has_addon_kind is True
    assert calls[0] == ("shape", "dbl", [[2, 5]], [np.dtype("float32")])
    assert shapes_in(ir.model) == {"d": [2, 5], "y": [2, 5]}
    x = np.arange(10, dtype=np.float32).reshape(2, 5)
    (out,) = ak.extend_infer(ir, ir.node[0], [x], None, {})
    np.testing.assert_array_equal(out, 2 * x)


def test_registering_a_known_type_leaves_its_entry_alone():
    register_double("exTestOnce", [])
    first = ak.addon_kinds["exTestOnce"]
    with pytest.raises(ValueError, match="'exTestOnce' is already registered"):
        ak.addon_kinds["exTestOnce"] = {"infer": print, "shape_infer": print}
    with pytest.raises(ValueError, match="'exGelu' is already registered"):
        ak.addon_kinds["exGelu"] = {"infer": print, "shape_infer": print}
    assert ak.addon_kinds["exTestOnce"] == first and ak.addon_kinds["exGelu"]["infer"] is gelu.gelu_infer
    with pytest.raises(TypeError, match="not callable"):
        ak.addon_kinds["exTestBad"] = {"infer": 3, "shape_infer": print}
    assert "exTestBad" not in ak.addon_kinds


def test_an_entry_without_a_function_fails_with_the_missing_key():
    ak.addon_kinds["exTestHalf"] = {"infer": lambda ir, node, inputs, inters, qt: inputs}
    node = helper.make_node("exTestHalf", ["x"], ["y"])
    with pytest.raises(KeyError) as e:
        ak.extend_shape_infer(gelu_graph(), node, [[1]], [np.float32])
    assert e.value.args == ("shape_infer",)


def test_errors_of_a_python_shape_function_reach_the_graphs_caller():
    def shape_infer(ir, node, in_shapes, in_dtypes):
        raise RuntimeError("no shape for " + node.name)

    def not_a_pair(ir, node, in_shapes, in_dtypes):
        return [in_shapes[0]]
    ak.addon_kinds["exTestBoom"] = {"infer": None.__class__, "shape_infer": shape_infer}
    ak.addon_kinds["exTestSingle"] = {"infer": None.__class__, "shape_infer": not_a_pair}
    with pytest.raises(RuntimeError, match="no shape for boom"):
        IRGraph(make_model([helper.make_node("exTestBoom", ["x"], ["y"], name="boom")], [("x", [2])], [("y", None)]))
    with pytest.raises(ValueError, match=r"exTestSingle\('one'\) must return a pair"):
        IRGraph(make_model([helper.make_node("exTestSingle", ["x"], ["y"], name="one")], [("x", [2])], [("y", None)]))


SCRIPT_HEAD = """
import atexit
import sys
import numpy as np
from onnx import helper
from vexo.api.vexo_api import VEXO
from vexo.base.addon_kind.addon_kind import addon_kinds, extend_infer

GATE = addon_kinds["exGate"]
INFER = GATE["infer"]

def infer(ir, node, inputs, inters, quant_tab):
    return inputs

def shape_infer(ir, node, in_shapes, in_dtypes):
    return in_shapes, in_dtypes

addon_kinds["exScriptKind"] = {"infer": infer, "shape_infer": shape_infer}
MINE = addon_kinds["exScriptKind"]

class cstTwice:
    op_type = "cstTwice"

    def shape_infer(self, node, in_shapes, in_dtypes):
        return in_shapes, in_dtypes

    def compute(self, node, inputs):
        return [inputs[0] * 2]

API = VEXO()
API.reg_user_kind(cstTwice)
print(sorted(GATE))
"""

# How a script keeps what it registered through reg_user_kind, and how it ends.
SCRIPT_TAILS = {
    "entry held": "USER = addon_kinds['cstTwice']",
    "function held": "USER_INFER = addon_kinds['cstTwice']['infer']",
    "own kind holds the API": "cstTwice.api = API\nUSER = addon_kinds['cstTwice']",
    "ends by an exception": "USER = addon_kinds['cstTwice']\nraise RuntimeError('script failed')",
    "ends by sys.exit": "USER = addon_kinds['cstTwice']\nsys.exit(3)",
    # The process runs its exit hooks itself and goes on using the registry.
    "hooks run early": (
        "atexit._run_exitfuncs()\n"
        "assert addon_kinds['exGate']['infer'] is INFER and addon_kinds['exScriptKind']['infer'] is infer\n"
        "x = np.ones(2, np.float32)\n"
        "USER = addon_kinds['cstTwice']\n"
        "print(extend_infer(None, helper.make_node('cstTwice', ['a'], ['b']), [x], None, None)[0].tolist())"),
}


@pytest.mark.parametrize("form", SCRIPT_TAILS)
def test_a_script_holding_registry_entries_exits_without_leak_reports(tmp_path, form):
    # The registry keeps Python objects in the core: they must go before the binding library
    # counts what is left at exit, however the script holds its kinds and ends.
    script = tmp_path / "kinds.py"
    script.write_text(SCRIPT_HEAD + SCRIPT_TAILS[form] + "\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, cwd=tmp_path,
                         timeout=120)
    expected = {"ends by an exception": 1, "ends by sys.exit": 3}.get(form, 0)
    assert run.returncode == expected, run.stderr
    assert run.stdout.splitlines()[-2 if form == "hooks run early" else -1] == "['infer', 'shape_infer']"
    if form == "hooks run early":
        assert run.stdout.splitlines()[-1] == "[2.0, 2.0]"
    assert "leaked" not in run.stderr, run.stderr
