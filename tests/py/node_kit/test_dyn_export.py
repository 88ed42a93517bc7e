"""Shapes per shape set, the per-set static models of a dynamic-shape build, and cutting a
graph into sub-models by weight bytes."""
from types import SimpleNamespace

import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model, run_ort, vi
from vexo.api import node_kit as nk
from vexo.api.model_net import IRGraph
from vexo.api.vexo_base import VEXOBase


def dims(v):
    return [d.dim_value if d.HasField("dim_value") else d.dim_param for d in v.type.tensor_type.shape.dim]


def conv_relu(batch="N"):
    """x [N, 1, H, W] -> Conv 3x3 -> Relu -> y, declared with symbolic sizes."""
    w = np.random.default_rng(0).standard_normal((2, 1, 3, 3)).astype(np.float32)
    m = make_model([helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Relu", ["c"], ["y"])],
                   [("x", [batch, 1, "H", "W"])], [("y", [batch, 2, "h", "w"])], [init("w", w)],
                   value_info=[vi("c", [batch, 2, "h", "w"])])
    return m


def reshape_model():
    """x [1, 3, H, W] -> Relu -> Reshape(-> [1, 3*H*W]) -> y."""
    return make_model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Reshape", ["r", "shape"], ["y"])],
                      [("x", [1, 3, 4, 4])], [("y", [1, 48])], [init("shape", np.array([1, 48], np.int64))])


def ctx_for(tab=None):
    ctx = VEXOBase(None, False)
    ctx.quantizer = SimpleNamespace(quant_tab=tab or {})
    return ctx


# ---- shapes per set ----

def test_dynamic_shapes_follow_each_set_and_leave_the_graph_alone(logs):
    ir = IRGraph(reshape_model(), dynamic_shapes={"x": [[1, 3, 4, 4], [1, 3, 8, 4]]})
    before = ir.model.SerializeToString()
    shapes = nk.get_dynamic_shapes(ir)
    assert shapes["x"] == [[1, 3, 4, 4], [1, 3, 8, 4]]
    assert shapes["r"] == [[1, 3, 4, 4], [1, 3, 8, 4]]
    assert shapes["y"] == [[1, 48], [1, 96]]
    assert ir.model.SerializeToString() == before
    assert [n.op_type for n in ir.model.graph.node] == ["Relu", "Reshape"]
    shapes["x"].append([9])
    assert ir.dynamic_shapes["x"] == [[1, 3, 4, 4], [1, 3, 8, 4]]
    debug = [t for lv, t in logs if "D" in lv]
    assert any("  infer shape for [[1, 3, 8, 4]] ..." in t for t in debug)


def test_dynamic_shapes_of_a_graph_input_that_is_also_a_graph_output():
    m = reshape_model()
    m.graph.output.append(vi("x", [1, 3, 4, 4]))
    ir = IRGraph(m, dynamic_shapes={"x": [[1, 3, 4, 4], [1, 3, 8, 4]]})
    shapes = nk.get_dynamic_shapes(ir)
    assert shapes["r"] == [[1, 3, 4, 4], [1, 3, 8, 4]] and shapes["y"] == [[1, 48], [1, 96]]


def test_dynamic_shapes_keep_a_name_holding_a_nul_whole():
    m = make_model([helper.make_node("Relu", ["v\0w"], ["out"])], [("v\0w", [1, 2])], [("out", [1, 2])], [])
    shapes = nk.get_dynamic_shapes(IRGraph(m, dynamic_shapes={"v\0w": [[1, 2], [1, 4]]}))
    assert shapes == {"v\0w": [[1, 2], [1, 4]], "out": [[1, 2], [1, 4]]}


def test_dynamic_shapes_without_sets():
    assert nk.get_dynamic_shapes(IRGraph(reshape_model())) is None
    ir = IRGraph(reshape_model(), dynamic_shapes={"x": [[1, 3, 4, 4]]})
    ir_short = IRGraph(conv_relu(), dynamic_shapes={"x": [[1, 1, 5, 5], [1, 1, 6, 6]], "other": [[1]]})
    assert nk.get_dynamic_shapes(ir)["y"] == [[1, 48]]
    shapes = nk.get_dynamic_shapes(ir_short)
    assert shapes["other"] == [[1]] and shapes["y"] == [[1, 2, 3, 3], [1, 2, 4, 4]]


@pytest.mark.parametrize("sets, diff, named", [
    ({"x": [[1, 3, 4, 4], [1, 3, 8, 4]], "z": [[1]]}, None, "shapes of 'z' hold 1 set(s), but the shape set 1"),
    ({"x": [[1, 3, 4, 4], [1, 3, 8, 4]]}, {"shape": [np.array([1, 48], np.int64)]},
     "values of 'shape' hold 1 set(s), but the shape set 1"),
])
def test_a_per_set_list_shorter_than_the_sets_is_named(sets, diff, named):
    m = reshape_model()
    if "z" in sets:
        m.graph.input.append(vi("z", [1]))
        m.graph.node.append(helper.make_node("Relu", ["z"], ["z2"]))
        m.graph.output.append(vi("z2", [1]))
    ir = IRGraph(m, dynamic_shapes=sets, dynamic_diff=diff)
    with pytest.raises(IndexError) as e:
        nk.get_dynamic_shapes(ir)
    assert named in str(e.value)


def test_a_reshape_whose_shapes_are_not_recorded_is_named_when_it_cannot_follow_a_set():
    m = make_model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Reshape", ["r", "shape"], ["y"], name="flat")],
                   [("x", ["N", 3, 4, 4])], [("y", ["N", 48])], [init("shape", np.array([-1, 48], np.int64))])
    ir = IRGraph(m, dynamic_shapes={"x": [[1, 3, 4, 4], [2, 3, 4, 4]]})
    with pytest.raises(TypeError, match=r"The Reshape of 'flat' \(recorded input shape \[None, 3, 4, 4\], "
                                        r"output shape \[None, 48\]; input shape \[1, 3, 4, 4\]\)"):
        nk.get_dynamic_shapes(ir)


# ---- per-set models ----

def test_two_shape_sets_write_two_static_models_that_run_at_their_shapes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    src = conv_relu()
    sets = [[1, 1, 5, 5], [2, 1, 7, 9]]
    outs = [[1, 2, 3, 3], [2, 2, 5, 7]]
    ir = IRGraph(src, dynamic_shapes={"x": sets, "c": outs, "y": outs})
    ctx = ctx_for()
    nk.save_dynamic_shape_onnx(ctx, ir, True)
    assert ctx.dyn_check_onnx_paths == ["check_dynshape0.onnx", "check_dynshape1.onnx"]
    rng = np.random.default_rng(1)
    for s, shape in enumerate(sets):
        m = onnx.load(tmp_path / f"check_dynshape{s}.onnx")
        assert dims(m.graph.input[0]) == shape and dims(m.graph.output[0]) == outs[s]
        assert [p.key for p in m.metadata_props] == ([] if s == 0 else ["remove_weight"])
        x = rng.standard_normal(shape).astype(np.float32)
        (got,) = run_ort(m, {"x": x})
        (ref,) = run_ort(src, {"x": x})
        assert got.shape == tuple(outs[s])
        np.testing.assert_allclose(got, ref, rtol=1e-6)


def test_a_piece_no_node_reads_takes_each_sets_shape(tmp_path, monkeypatch):
    # A copy of the graph drops the shapes per set of the unread piece of a Split, and gives
    # its value info back with set 0's shape.
    monkeypatch.chdir(tmp_path)
    src = make_model([helper.make_node("Split", ["x", "sp"], ["a", "unused"], axis=2),
                      helper.make_node("Relu", ["a"], ["y"])],
                     [("x", [1, 3, 8, 12])], [("y", [1, 3, 2, 12])], [init("sp", np.array([2, 6], np.int64))])
    sets = {"x": [[1, 3, 8, 12], [1, 3, 6, 8]], "a": [[1, 3, 2, 12], [1, 3, 2, 8]],
            "unused": [[1, 3, 6, 12], [1, 3, 4, 8]], "y": [[1, 3, 2, 12], [1, 3, 2, 8]]}
    ir = IRGraph(src, dynamic_shapes=sets, dynamic_diff={"sp": [np.array([2, 6], np.int64), np.array([2, 4], np.int64)]})
    ir = ir.deepcopy()
    nk.save_dynamic_shape_onnx(ctx_for(), ir, True)
    for s in range(2):
        m = onnx.load(tmp_path / f"check_dynshape{s}.onnx")
        onnx.checker.check_model(m, full_check=True)
        assert {v.name: dims(v) for v in m.graph.value_info}["unused"] == sets["unused"][s]


def test_a_source_model_named_like_a_per_set_model_is_not_written_over(tmp_path, monkeypatch):
    # A per-set model kept by a check run and loaded again: the build would write over it
    # and remove it after the compile.
    monkeypatch.chdir(tmp_path)
    src = tmp_path / "check_dynshape1.onnx"
    onnx.save(conv_relu(), src)
    before = src.read_bytes()
    sets, outs = [[1, 1, 5, 5], [2, 1, 7, 9]], [[1, 2, 3, 3], [2, 2, 5, 7]]
    ir = IRGraph(conv_relu(), ori_model_path=str(src), dynamic_shapes={"x": sets, "c": outs, "y": outs})
    ctx = ctx_for()
    with pytest.raises(Exception, match=r"'check_dynshape1.onnx' of the model of shape set 1 .*the source model"):
        nk.save_dynamic_shape_onnx(ctx, ir, True)
    assert src.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["check_dynshape1.onnx"]
    assert ctx.dyn_check_onnx_paths == []


def test_reshape_targets_take_each_sets_output_shape(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sets = [[1, 3, 4, 4], [1, 3, 2, 2], [1, 3, 8, 8]]
    ys = [[1, 48], [1, 12], [1, 192]]
    ir = IRGraph(reshape_model(), dynamic_shapes={"x": sets, "r": sets, "y": ys})
    ctx = ctx_for()
    nk.save_dynamic_shape_onnx(ctx, ir, True)
    assert ctx.dyn_check_onnx_paths == [f"check_dynshape{s}.onnx" for s in range(3)]
    for s, shape in enumerate(sets):
        m = onnx.load(tmp_path / f"check_dynshape{s}.onnx")
        assert [(p.key, p.value) for p in m.metadata_props] == ([] if s == 0 else [("remove_weight", "true")])
        shape_const = next(t for t in m.graph.initializer if t.name == "shape")
        assert onnx.numpy_helper.to_array(shape_const).tolist() == ys[s]
        x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape) - 5
        (got,) = run_ort(m, {"x": x})
        np.testing.assert_array_equal(got, np.maximum(x, 0).reshape(ys[s]))
    assert ir.get_const("shape").tolist() == [1, 192]


def test_a_reshape_to_a_scalar_keeps_its_empty_target_in_every_set(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    m = make_model([helper.make_node("ReduceMax", ["x"], ["r"], keepdims=1), helper.make_node("Reshape", ["r", "shape"], ["y"])],
                   [("x", [1, 3, "H", "W"])], [("y", [])], [init("shape", np.zeros(0, np.int64))],
                   value_info=[vi("r", [1, 1, 1, 1])])
    sets = [[1, 3, 4, 4], [1, 3, 2, 6]]
    ir = IRGraph(m, dynamic_shapes={"x": sets, "r": [[1, 1, 1, 1]] * 2, "y": [[], []]})
    nk.save_dynamic_shape_onnx(ctx_for(), ir, True)
    for s, shape in enumerate(sets):
        x = np.random.default_rng(s).standard_normal(shape).astype(np.float32)
        (got,) = run_ort(onnx.load(tmp_path / f"check_dynshape{s}.onnx"), {"x": x})
        assert got.shape == () and got == x.max()


@pytest.mark.parametrize("annotated", [False, True])
def test_a_shared_reshape_target_is_written_per_reader_only_where_the_readers_need_it_apart(
        tmp_path, monkeypatch, annotated):
    # Three Reshapes read the target "s": "a" and "c" take the same shapes in every set, "b"
    # another shape in the second set only. A Reshape "d" reads the target "t" alone.
    monkeypatch.chdir(tmp_path)
    m = make_model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Reshape", ["r", "s"], ["a"]),
                    helper.make_node("Sigmoid", ["z"], ["q"]), helper.make_node("Reshape", ["q", "s"], ["b"]),
                    helper.make_node("Reshape", ["x", "s"], ["c"]), helper.make_node("Reshape", ["x", "t"], ["d"])],
                   [("x", [1, 3, 5, 4]), ("z", [1, 3, 5, 4])], [("a", [15, 4]), ("b", [15, 4]), ("c", [15, 4]),
                                                                  ("d", [3, 20])],
                   [init("s", np.array([15, 4], np.int64)), init("t", np.array([3, 20], np.int64))],
                   value_info=[vi("r", [1, 3, 5, 4]), vi("q", [1, 3, 5, 4])])
    xs, zs = [[1, 3, 5, 4], [1, 3, 2, 4]], [[1, 3, 5, 4]] * 2
    ir = IRGraph(m, dynamic_shapes={"x": xs, "r": xs, "z": zs, "q": zs, "a": [[15, 4], [6, 4]],
                                    "b": [[15, 4], [15, 4]], "c": [[15, 4], [6, 4]], "d": [[3, 20], [3, 8]]})
    if annotated:  # as the build hands it over: the annotations' tensors written into the model
        par = {"dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [0.0], "max": [6.0],
               "scale": [6 / 255], "zero_point": [-128]}
        nk.add_quant_to_ir(ir, {n: dict(par, name=n) for n in ("x", "z", "r", "q")})
    nk.save_dynamic_shape_onnx(ctx_for(), ir, True)
    for s in range(2):
        model = onnx.load(tmp_path / f"check_dynshape{s}.onnx")
        onnx.checker.check_model(model, full_check=True)
        targets = {n.output[0]: n.input[1] for n in model.graph.node if n.op_type == "Reshape"}
        assert targets["a"] == targets["c"] == "s" and targets["b"] not in ("s", "t") and targets["d"] == "t"
        assert len({i.name for i in model.graph.input}) == len(model.graph.input)
        x = np.random.default_rng(s).standard_normal(xs[s]).astype(np.float32)
        z = np.random.default_rng(9).standard_normal(zs[s]).astype(np.float32)
        got = dict(zip(["a", "b", "c", "d"], run_ort(model, {"x": x, "z": z})))
        np.testing.assert_array_equal(got["a"], np.maximum(x, 0).reshape(-1, 4))
        np.testing.assert_allclose(got["b"], (1 / (1 + np.exp(-z))).reshape(-1, 4), rtol=1e-6)
        np.testing.assert_array_equal(got["c"], x.reshape(-1, 4))
        np.testing.assert_array_equal(got["d"], x.reshape(3, -1))


def test_without_remove_weight_no_model_carries_the_entry_and_the_graph_keeps_the_last_set(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sets = [[1, 1, 5, 5], [1, 1, 6, 6], [1, 1, 7, 7]]
    ir = IRGraph(conv_relu(), dynamic_shapes={"x": sets})
    nk.save_dynamic_shape_onnx(ctx_for(), ir, False)
    for s in range(3):
        assert not onnx.load(tmp_path / f"check_dynshape{s}.onnx").metadata_props
    assert dims(ir.model.graph.input[0]) == [1, 1, 7, 7]

    ir = IRGraph(conv_relu(), dynamic_shapes={"x": sets})
    nk.save_dynamic_shape_onnx(ctx_for(), ir, True)
    # Saved from the graph itself: the entry made for set 1 serves set 2 as well.
    assert [p.key for p in onnx.load(tmp_path / "check_dynshape2.onnx").metadata_props] == ["remove_weight"]


def test_an_empty_shape_list_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ir = IRGraph(conv_relu(), dynamic_shapes={"x": []})
    before = ir.model.SerializeToString()
    ctx = ctx_for()
    nk.save_dynamic_shape_onnx(ctx, ir, True)
    assert ctx.dyn_check_onnx_paths == [] and list(tmp_path.iterdir()) == []
    assert ir.model.SerializeToString() == before


@pytest.mark.parametrize("stored, expand, fails", [(8, 4, True), (4, 4, False), (1, 4, False), ("N", 4, False),
                                                     (8, 1, False)])
def test_batch_check_against_the_expanded_batch(tmp_path, monkeypatch, logs, stored, expand, fails):
    monkeypatch.chdir(tmp_path)
    ir = IRGraph(conv_relu(batch=stored), dynamic_shapes={"x": [[4, 1, 5, 5]], "c": [[4, 2, 3, 3]]})
    ir.expand_batch_size = expand
    if fails:
        with pytest.raises(ValueError, match="origin batch_size = 8 which is not equal to vexo_batch_size = 4"):
            nk.save_dynamic_shape_onnx(ctx_for(), ir, True)
    else:
        nk.save_dynamic_shape_onnx(ctx_for(), ir, True)
        assert dims(onnx.load(tmp_path / "check_dynshape0.onnx").graph.value_info[0]) == [4, 2, 3, 3]


def test_a_shape_shorter_than_the_tensor_changes_only_leading_dimensions(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ir = IRGraph(conv_relu(), dynamic_shapes={"x": [[3, 1]]})
    nk.save_dynamic_shape_onnx(ctx_for(), ir, False)
    assert dims(onnx.load(tmp_path / "check_dynshape0.onnx").graph.input[0]) == [3, 1, "H", "W"]


# ---- graph splitting ----

def big(name, n_bytes):
    """A float32 constant of the given byte size (a multiple of 4)."""
    return init(name, np.zeros(n_bytes // 4, np.float32))


def chain(weights):
    """x -> Add(w0) -> Add(w1) -> ... -> y; every tensor declared."""
    nodes, vis, prev = [], [], "x"
    for k, name in enumerate(weights):
        out = "y" if k == len(weights) - 1 else f"t{k}"
        nodes.append(helper.make_node("Add", [prev, name], [out], name=f"add{k}"))
        if out != "y":
            vis.append(vi(out, None))
        prev = out
    names = list(dict.fromkeys(weights))
    return names, nodes, vis


MIB50 = 50 * 1024 * 1024


def split_graph(sizes, weights=None):
    weights = weights or [f"w{k}" for k in range(len(sizes))]
    names, nodes, vis = chain(weights)
    inits = [big(n, s) for n, s in zip(names, sizes)]
    m = make_model(nodes, [("x", None)], [("y", None)], inits, value_info=vis)
    m.graph.input.extend([vi(n, None) for n in names])
    m.graph.name = "net"
    return IRGraph(m)


@pytest.mark.parametrize("sizes, n_parts", [([MIB50 // 2, MIB50 // 2], 0), ([MIB50 // 2, MIB50 // 2 + 4], 0),
                                            ([MIB50 // 2, MIB50 // 2 + 4, 4], 2)])
def test_split_cuts_after_the_node_that_passes_50_mib(sizes, n_parts):
    ir = split_graph(sizes)
    before = ir.model.SerializeToString()
    models = nk.spilt_ir(ir)
    assert len(models) == n_parts
    assert ir.model.SerializeToString() == before
    for k, m in enumerate(models):
        assert (m.graph.name, m.ir_version, m.producer_name) == (f"net_{k}", 8, "qz")
        assert [(o.domain, o.version) for o in m.opset_import] == [("", 13)]


def test_split_models_exchange_tensors_and_share_constants():
    # w0 is used in both parts; t1 is produced in part 0 and consumed in part 1.
    ir = split_graph([MIB50 // 2 + 4, MIB50 // 2 + 4], weights=["w0", "w1", "w0"])
    p0, p1 = nk.spilt_ir(ir)
    assert [n.name for n in p0.graph.node] == ["add0", "add1"] and [n.name for n in p1.graph.node] == ["add2"]
    assert [i.name for i in p0.graph.input] == ["x", "w0", "w1"]
    assert [o.name for o in p0.graph.output] == ["t1"] and [v.name for v in p0.graph.value_info] == ["t0"]
    assert [i.name for i in p1.graph.input] == ["t1", "w0"] and [t.name for t in p1.graph.initializer] == ["w0"]
    x = np.ones(MIB50 // 8 + 1, np.float32)
    (t1,) = run_ort(p0, {"x": x})
    (y,) = run_ort(p1, {"t1": t1})
    np.testing.assert_array_equal(y, x)


def test_split_refuses_a_graph_of_several_shape_sets():
    ir = split_graph([MIB50 // 2 + 4, MIB50 // 2 + 4])
    ir.dynamic_shapes, ir.n_dynamic = {"x": [[MIB50 // 8 + 1], [64]]}, 2
    with pytest.raises(Exception, match="spilt_ir cuts a graph for one input shape, but this one holds 2 shape sets"):
        nk.spilt_ir(ir)


def split_case(tail, outputs, consts=(), opset=13, imports=()):
    """x, Gather(w, [0]) -> Add -> a -> tail: the 50 MiB table w closes the first part after
    the Gather, so that the Add and the tail make the second; every tensor declared."""
    nodes = [helper.make_node("Gather", ["w", "i0"], ["g"], name="gather"),
             helper.make_node("Add", ["x", "g"], ["a"], name="add")] + tail
    m = make_model(nodes, [("x", [1, 4])], outputs,
                   [big("w", MIB50 + 16), init("i0", np.array([0], np.int64))] + list(consts), opset=opset)
    m.graph.initializer[0].dims[:] = [MIB50 // 16 + 1, 4]
    m.opset_import.extend(helper.make_opsetid(d, v) for d, v in imports)
    return onnx.shape_inference.infer_shapes(m)


def run_parts(source, first, second):
    x = np.arange(4, dtype=np.float32).reshape(1, 4)
    (g,) = run_ort(first, {})
    np.testing.assert_allclose(run_ort(second, {"x": x, "g": g})[0], run_ort(source, {"x": x})[0], rtol=1e-6)


def squeeze_pair(opset):
    """Unsqueeze and Squeeze of axis 0: axes as attributes up to 12, as an input from 13 on."""
    if opset < 13:
        return [helper.make_node("Unsqueeze", ["a"], ["u"], name="un", axes=[0]),
                helper.make_node("Squeeze", ["u"], ["y"], name="sq", axes=[0])], []
    return [helper.make_node("Unsqueeze", ["a", "ax"], ["u"], name="un"),
            helper.make_node("Squeeze", ["u", "ax"], ["y"], name="sq")], [init("ax", np.array([0], np.int64))]


@pytest.mark.parametrize("opset", range(11, 20))
def test_split_models_declare_the_sources_opsets(opset):
    tail, consts = squeeze_pair(opset)
    m = split_case(tail, [("y", [1, 4])], consts, opset, imports=[("com.example", 3)])
    parts = nk.spilt_ir(IRGraph(m))
    assert [[n.name for n in p.graph.node] for p in parts] == [["gather"], ["add", "un", "sq"]]
    for p in parts:
        assert [(o.domain, o.version) for o in p.opset_import] == [("", opset), ("com.example", 3)]
        onnx.checker.check_model(p, full_check=True)
    run_parts(m, *parts)


def lstm(outputs):
    return ([helper.make_node("Reshape", ["a", "shp"], ["r"], name="rs"),
             helper.make_node("LSTM", ["r", "W", "R"], outputs, name="lstm", hidden_size=2)],
            [("y", [1, 1, 1, 2] if outputs[0] == "y" else [1, 1, 2])],
            [init("shp", np.array([1, 1, 4], np.int64)), init("W", np.full([1, 8, 4], 0.1, np.float32)),
             init("R", np.full([1, 8, 2], 0.1, np.float32))])


# Omitted optional outputs, written as empty names, in the part they end.
OPTIONAL_OUTPUTS = [
    ("dropout-mask", [helper.make_node("Dropout", ["a"], ["y", ""], name="drop")], [("y", [1, 4])], []),
    ("maxpool-indices", [helper.make_node("Reshape", ["a", "shp"], ["r"], name="rs"),
                         helper.make_node("MaxPool", ["r"], ["y", ""], name="mp", kernel_shape=[1, 1])],
     [("y", [1, 4, 1, 1])], [init("shp", np.array([1, 4, 1, 1], np.int64))]),
    ("lstm-y_h", *lstm(["", "y"])), ("lstm-y_c", *lstm(["", "", "y"])), ("lstm-y", *lstm(["y", "", ""])),
]


@pytest.mark.parametrize("tail, outputs, consts", [c[1:] for c in OPTIONAL_OUTPUTS], ids=[c[0] for c in OPTIONAL_OUTPUTS])
def test_split_passes_over_omitted_optional_outputs(tail, outputs, consts):
    m = split_case(tail, outputs, consts)
    first, second = nk.spilt_ir(IRGraph(m))
    assert [o.name for o in second.graph.output] == ["y"]
    assert "" not in [v.name for v in second.graph.value_info]
    onnx.checker.check_model(second, full_check=True)
    run_parts(m, first, second)


def test_split_parts_take_the_tensors_their_branches_read():
    # The If of the second part reads x and the first part's g only inside its branches.
    then = helper.make_graph([helper.make_node("Add", ["x", "g"], ["t"])], "then", [], [vi("t", [1, 4])])
    other = helper.make_graph([helper.make_node("Sub", ["x", "g"], ["e"])], "else", [], [vi("e", [1, 4])])
    nodes = [helper.make_node("Gather", ["w", "i0"], ["g"], name="gather"),
             helper.make_node("If", ["c"], ["y"], name="if", then_branch=then, else_branch=other)]
    m = make_model(nodes, [("x", [1, 4]), ("c", [], onnx.TensorProto.BOOL)], [("y", [1, 4])],
                   [big("w", MIB50 + 16), init("i0", np.array([0], np.int64))])
    m.graph.initializer[0].dims[:] = [MIB50 // 16 + 1, 4]
    m = onnx.shape_inference.infer_shapes(m)
    first, second = nk.spilt_ir(IRGraph(m))
    assert [o.name for o in first.graph.output] == ["g"]
    assert sorted(i.name for i in second.graph.input) == ["c", "g", "x"]
    onnx.checker.check_model(second, full_check=True)
    x = np.arange(4, dtype=np.float32).reshape(1, 4)
    (g,) = run_ort(first, {})
    for c in (True, False):
        np.testing.assert_allclose(run_ort(second, {"x": x, "g": g, "c": np.array(c)})[0],
                                   run_ort(m, {"x": x, "c": np.array(c)})[0])


def test_split_needs_a_value_info_for_every_tensor():
    ir = split_graph([MIB50 + 4, 4])
    m = ir.model
    del m.graph.value_info[:]
    ir.model = m
    with pytest.raises(KeyError, match="t0"):
        nk.spilt_ir(ir)


def test_shape_rules_rerun_on_a_static_copy_per_set(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    perm = [0, 2, 3, 1]
    src = make_model([helper.make_node("Transpose", ["x"], ["t"], perm=perm),
                      helper.make_node("Transpose", ["t"], ["y"], perm=perm)],
                     [("x", [1, 2, "H", 4])], [("y", [1, 4, 2, "H"])], value_info=[vi("t", [1, "H", 4, 2])])
    sets = [[1, 2, 3, 4], [1, 2, 5, 4]]
    ir = IRGraph(src, dynamic_shapes={"x": sets, "t": [[1, 3, 4, 2], [1, 5, 4, 2]], "y": [[1, 4, 2, 3], [1, 4, 2, 5]]})
    before = [n.op_type for n in ir.model.graph.node]
    nk.save_dynamic_shape_onnx(ctx_for(), ir, True)
    assert [n.op_type for n in ir.model.graph.node] == before   # rules ran on copies
    for s, shape in enumerate(sets):
        m = onnx.load(tmp_path / f"check_dynshape{s}.onnx")
        assert [n.op_type for n in m.graph.node] == ["Transpose"]
        assert [(p.key, p.value) for p in m.metadata_props] == ([] if s == 0 else [("remove_weight", "true")])
        x = np.random.default_rng(s).standard_normal(shape).astype(np.float32)
        (got,) = run_ort(m, {"x": x})
        np.testing.assert_array_equal(got, x.transpose(perm).transpose(perm))


def test_per_set_compile_copies_each_compiled_model(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ctx = ctx_for()
    ctx.check_vexo_path = str(tmp_path / "check.vexo")
    seen = []

    def build(ir, quant_tab):
        seen.append(dims(ir.model.graph.input[0]))
        (tmp_path / "check.vexo").write_bytes(b"set%d" % len(seen))

    ctx._build_vexo = build
    ir = IRGraph(conv_relu(), dynamic_shapes={"x": [[1, 1, 5, 5], [1, 1, 6, 6]]})
    nk.save_dynamic_shape_onnx(ctx, ir, True, save_vexo=True)
    assert seen == [[1, 1, 5, 5], [1, 1, 6, 6]]
    assert [(tmp_path / f"check_dynshape{s}.vexo").read_bytes() for s in range(2)] == [b"set1", b"set2"]


def test_per_set_models_hold_every_parameter_their_annotations_name(tmp_path, monkeypatch):
    """The shape rules rebuild the copy; its annotations must still name tensors it holds."""
    monkeypatch.chdir(tmp_path)
    perm = [0, 2, 3, 1]
    src = make_model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Transpose", ["r"], ["t"], perm=perm),
                      helper.make_node("Transpose", ["t"], ["y"], perm=perm)],
                     [("x", [1, 2, "H", 4])], [("y", [1, 4, 2, "H"])],
                     value_info=[vi("r", [1, 2, "H", 4]), vi("t", [1, "H", 4, 2])])
    sets = [[1, 2, 3, 4], [1, 2, 5, 4]]
    ir = IRGraph(src, dynamic_shapes={"x": sets, "r": sets, "t": [[1, 3, 4, 2], [1, 5, 4, 2]],
                                      "y": [[1, 4, 2, 3], [1, 4, 2, 5]]})

    def entry(name, ori):
        par = {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [0.0], "max": [6.0],
               "scale": [6 / 255], "zero_point": [-128]}
        return dict(par, ori_min=[-1.0], ori_max=[7.0]) if ori else par

    tab = {"x": entry("x", True), "r": entry("r", True), "t": entry("t", False), "y": entry("y", True)}
    nk.add_quant_to_ir(ir, {k: dict(v) for k, v in tab.items()})
    nk.save_dynamic_shape_onnx(ctx_for(tab), ir, True)
    for s in range(len(sets)):
        m = onnx.load(tmp_path / f"check_dynshape{s}.onnx")
        assert [n.op_type for n in m.graph.node] == ["Relu", "Transpose"]   # the rules ran on this copy
        held = {t.name: t for t in m.graph.initializer}
        declared = {i.name for i in m.graph.input}
        named = [(a.tensor_name, e.key, e.value) for a in m.graph.quantization_annotation
                 for e in a.quant_parameter_tensor_names if e.key not in ("dtype", "qmethod")]
        assert {(t, k) for t, k, _ in named} >= {("x", "ori_min"), ("r", "ori_max"), ("y", "ori_min")}
        for tensor, key, value in named:
            assert value in held and value in declared, (tensor, key, value)
            assert onnx.numpy_helper.to_array(held[value]).tolist() == pytest.approx([tab[tensor][key][0]]), (tensor, key)


def test_split_keeps_an_output_of_the_whole_model_that_its_own_part_also_reads():
    m = split_case([helper.make_node("Relu", ["a"], ["y"], name="relu")], [("y", [1, 4]), ("a", [1, 4])])
    first, second = nk.spilt_ir(IRGraph(m))
    assert [o.name for o in second.graph.output] == ["a", "y"] and "a" not in [v.name for v in second.graph.value_info]
    onnx.checker.check_model(second, full_check=True)
    x = np.arange(4, dtype=np.float32).reshape(1, 4) - 2
    (g,) = run_ort(first, {})
    got = dict(zip(["a", "y"], run_ort(second, {"x": x, "g": g})))
    ref = dict(zip(["y", "a"], run_ort(m, {"x": x})))
    for name in ("a", "y"):
        np.testing.assert_array_equal(got[name], ref[name])


def test_split_models_carry_the_weights_the_graph_holds_beside_its_model():
    # A graph made by the importer keeps constants rewritten above 1 MiB outside its model.
    ir = split_graph([MIB50 // 2 + 4, MIB50 // 2 + 4, 4], weights=["w0", "w1", "w2"])
    ir = IRGraph(ir.model, initializer_dat={})
    n = (MIB50 // 2 + 4) // 4
    ir.set_const("w0", np.full(n, 1.0, np.float32))
    ir.set_const("w1", np.full(n, 2.0, np.float32))
    assert set(ir.initializer_dat) == {"w0", "w1"}
    p0, p1 = nk.spilt_ir(ir)
    x = np.arange(n, dtype=np.float32)
    (t1,) = run_ort(p0, {"x": x})
    (y,) = run_ort(p1, {"t1": t1})
    np.testing.assert_array_equal(y, x + 3)
    assert set(ir.initializer_dat) == {"w0", "w1"}
