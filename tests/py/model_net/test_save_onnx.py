import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, random_feeds, run_ort, texts
from vexo.api.model_net import IRGraph

GIB = 1 << 30
MIB = 1 << 20


def matmul_model():
    """A MatMul, whose weight rebuild holds apart."""
    w = np.random.default_rng(3).standard_normal((1024, 300)).astype(np.float32)
    b = np.arange(300, dtype=np.float32)
    nodes = [helper.make_node("MatMul", ["x", "W"], ["m"], name="mm"),
             helper.make_node("Add", ["m", "B"], ["y"], name="add")]
    return make_model(nodes, [("x", [2, 1024])], [("y", [2, 300])], [init("W", w), init("B", b)])


def record(model, name):
    return next(t for t in model.graph.initializer if t.name == name)


def test_held_weights_are_written_back_and_the_file_runs(tmp_path, logs):
    model = matmul_model()
    ir = IRGraph(model, initializer_dat={})
    assert "W" in ir.initializer_dat and not record(ir.model, "W").raw_data
    path = tmp_path / "full.onnx"
    ir.save_onnx(str(path))

    saved = onnx.load(str(path))
    assert record(saved, "W").raw_data == ir.initializer_dat["W"].tobytes()
    onnx.checker.check_model(saved)
    feeds = random_feeds(model)
    np.testing.assert_allclose(run_ort(saved, feeds)[0], run_ort(model, feeds)[0], rtol=1e-5, atol=1e-4)
    # the graph's own record stays a shell; no warning, no temporary file left behind
    assert not record(ir.model, "W").raw_data
    assert texts(logs, "WARNING") == []
    assert os.listdir(tmp_path) == ["full.onnx"]


def add_model():
    """Nothing in it that rebuild would hold apart."""
    return make_model([helper.make_node("Add", ["x", "B"], ["y"], name="add")], [("x", [2, 3])], [("y", [2, 3])],
                      [init("B", np.ones(3, np.float32))])


# With no dictionary even the large weight stays in the model.
@pytest.mark.parametrize("dat, model", [(None, matmul_model()), ({}, add_model())], ids=["no_dat", "empty_dat"])
def test_without_held_weights_the_file_is_the_model(tmp_path, dat, model):
    ir = IRGraph(model, initializer_dat=dat)
    assert not ir.initializer_dat
    path = tmp_path / "m.onnx"
    ir.save_onnx(path)  # path-like objects are taken as open() takes them
    assert path.read_bytes() == ir.model.SerializeToString()


def shell_graph(n, elem_type=TensorProto.UINT8):
    """A graph whose held weight claims n elements (so n_bytes is n) but whose array is tiny:
    the size branches can be told apart without allocating gigabytes."""
    shell = TensorProto(name="W", data_type=elem_type, dims=[n])
    nodes = [helper.make_node("Shape", ["W"], ["s"], name="shape"),
             helper.make_node("Add", ["x", "s"], ["y"], name="add")]
    model = make_model(nodes, [("x", [1], TensorProto.INT64)], [("y", [1], TensorProto.INT64)], [shell])
    ir = IRGraph(model, initializer_dat={"W": np.array([7, 8, 9], np.uint8)})
    assert ir.n_bytes == n
    return ir


@pytest.mark.parametrize("n, save_large, warned", [
    (GIB - 1, False, False),
    (GIB, False, True),
    (GIB + MIB - 1, False, True),  # truncated, not rounded: still 1024 MiB
    (3 * GIB, True, False),
])
def test_weight_limit(tmp_path, logs, n, save_large, warned):
    ir = shell_graph(n)
    path = str(tmp_path / "big.onnx")
    ir.save_onnx(path, save_large=save_large)
    raw = record(onnx.load(path), "W").raw_data
    warnings = texts(logs, "WARNING")
    if warned:
        assert len(warnings) == 1
        assert (
            f"The weight (1024 MiB) of the model is too large, only the basic graph is saved to '{path}'!" in warnings[0])
        assert raw == b""
    else:
        assert warnings == []
        assert raw == bytes([7, 8, 9])
    assert not record(ir.model, "W").raw_data


def test_existing_file_is_replaced_and_a_failed_save_leaves_nothing(tmp_path):
    ir = IRGraph(matmul_model())
    path = tmp_path / "m.onnx"
    path.write_bytes(b"old")
    path.chmod(0o640)
    ir.save_onnx(str(path))
    assert onnx.load(str(path)).graph.node[0].op_type == "MatMul"
    assert path.stat().st_mode & 0o777 == 0o640

    with pytest.raises(FileNotFoundError):
        ir.save_onnx(str(tmp_path / "missing" / "m.onnx"))
    (tmp_path / "dir.onnx").mkdir()
    with pytest.raises(IsADirectoryError):
        ir.save_onnx(str(tmp_path / "dir.onnx"))
    assert sorted(os.listdir(tmp_path)) == ["dir.onnx", "m.onnx"]
    assert os.listdir(tmp_path / "dir.onnx") == []


def test_bare_file_name_lands_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ir = IRGraph(matmul_model())
    ir.save_onnx("check0_base_optimize.onnx")
    dump = tmp_path / "check0_base_optimize.onnx"
    assert onnx.load(str(dump)).graph.node
    umask = os.umask(0)
    os.umask(umask)
    assert dump.stat().st_mode & 0o777 == 0o666 & ~umask


def test_a_link_is_written_through(tmp_path):
    target = tmp_path / "real.onnx"
    target.write_bytes(b"old")
    link = tmp_path / "link.onnx"
    link.symlink_to(target)
    ir = IRGraph(matmul_model())
    ir.save_onnx(str(link))
    assert link.is_symlink()
    assert target.read_bytes() == ir.model.SerializeToString()


def test_held_array_replaces_a_typed_field_and_must_match_the_element_type(tmp_path):
    # A record written with float_data, its values handed in apart: the file keeps one field.
    W = helper.make_tensor("W", TensorProto.FLOAT, [4], [1, 2, 3, 4])
    model = make_model([helper.make_node("Add", ["x", "W"], ["y"], name="add")], [("x", [4])], [("y", [4])], [W])
    ir = IRGraph(model, initializer_dat={"W": np.array([5, 6, 7, 8], np.float32)})
    path = tmp_path / "m.onnx"
    ir.save_onnx(str(path))
    saved = onnx.load(str(path))
    onnx.checker.check_model(saved, full_check=True)
    np.testing.assert_array_equal(onnx.numpy_helper.to_array(record(saved, "W")), [5, 6, 7, 8])
    assert list(record(ir.model, "W").float_data) == [1, 2, 3, 4]

    # float64 bytes under a float32 record would be read back as other numbers
    ir = IRGraph(model, initializer_dat={"W": np.array([5, 6, 7, 8], np.float64)})
    bad = tmp_path / "bad.onnx"
    with pytest.raises(Exception, match="initializer 'W' is float64, its record is float32"):
        ir.save_onnx(str(bad))
    assert sorted(os.listdir(tmp_path)) == ["m.onnx"]
