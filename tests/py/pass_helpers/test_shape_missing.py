"""The missing-shape debugging check: silent on a complete graph; otherwise it prints the
names, dumps the graph and fails with an error (it must not end the user's process)."""
import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

DUMP = "check3_fuse_ops_missing_shape.onnx"


def graph():
    nodes = [helper.make_node("Add", ["x", "W"], ["t"], name="a"),
             helper.make_node("Relu", ["t"], ["y"], name="r")]
    return IRGraph(make_model(nodes, [("x", [2])], [("y", [2])], [init("W", np.ones(2, np.float32))]))


@pytest.fixture
def saved(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    paths = []
    monkeypatch.setattr(IRGraph, "save_onnx",
                        lambda self, path, save_large=False: paths.append((path, self.model.SerializeToString())),
                        raising=False)
    return paths


def edited(ir, edit):
    """The graph's model with `edit` applied to its graph (Python sees a copy)."""
    m = ir.model
    edit(m.graph)
    ir.model = m
    return ir


def test_complete_graph_passes(saved, capsys, tmp_path):
    def edit(g):
        g.input.append(onnx.ValueInfoProto(name="W"))                        # a constant: skipped
        g.value_info.append(helper.make_tensor_value_info("s", onnx.TensorProto.FLOAT, None))  # scalar
        g.value_info.append(onnx.ValueInfoProto(name="W"))
    ir = edited(graph(), edit)
    assert pd._shape_missing_check(ir, 3) is None
    assert capsys.readouterr().out == "" and saved == []


def test_missing_reported_in_list_order(saved, capsys, logs):
    def edit(g):
        g.output.append(onnx.ValueInfoProto(name="o"))
        g.value_info.append(onnx.ValueInfoProto(name="v"))
        g.input.append(onnx.ValueInfoProto(name="i"))
    ir = edited(graph(), edit)
    with pytest.raises(ValueError, match=r"Missing shape of \['i', 'v', 'o'\]"):
        pd._shape_missing_check(ir, 7)
    out = capsys.readouterr().out
    assert out == ("\nmissing shape: ['i', 'v', 'o']\n"
                   "Current loop_cnt=7, Please set 'debug_loop_idx=7' for detail check!\n")
    assert [p for p, _ in saved] == [DUMP]
    assert saved[0][1] == ir.model.SerializeToString()


def test_rebuild_works_on_a_copy(saved, capsys, logs):
    ir = edited(graph(), lambda g: g.value_info.append(onnx.ValueInfoProto(name="v")))
    before = ir.model.SerializeToString()
    # a rebuild drops the record without a type, so the rebuilt copy has nothing to report
    assert pd._shape_missing_check(ir, 1, True) is None
    assert ir.model.SerializeToString() == before
    assert capsys.readouterr().out == "" and saved == []
    with pytest.raises(ValueError):
        pd._shape_missing_check(ir, 1, False)
    assert [p for p, _ in saved] == [DUMP]
