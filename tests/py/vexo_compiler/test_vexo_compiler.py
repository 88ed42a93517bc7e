"""The compiler binding and our compiler library: the texts that cross the C interface, the
model file the builds write (read back through the schema's Python tables), the refusals
that leave no file, and the two convolution queries."""
import ctypes
import json
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from model_files import graph_model, read_model_file
from onnx_models import init, make_model, texts, vi
from vexo.api import vexo_compiler as vc

RNG = np.random.default_rng(0)


def conv_model(batch_size="0", in_shape=(1, 3, 8, 8), annotate=True, platform="sx610"):
    """x -> Conv 3x3 (4 filters, pads 1) -> Relu -> y, annotated like the toolkit's output."""
    w = RNG.standard_normal((4, 3, 3, 3)).astype(np.float32)
    out_shape = [in_shape[0], 4, in_shape[2], in_shape[3]]
    inits = [init("w", w)]
    m = make_model([helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
                    helper.make_node("Relu", ["c"], ["y"])],
                   [("x", list(in_shape))], [("y", out_shape)], inits, value_info=[vi("c", out_shape)])
    if annotate:
        m.graph.initializer.extend([init("x_quant_scale", np.array([0.25], np.float32)),
                                    init("x_quant_zero_point", np.array([5], np.int32))])
        a = m.graph.quantization_annotation.add()
        a.tensor_name = "x"
        for key, value in [("dtype", "int8"), ("scale", "x_quant_scale"), ("zero_point", "x_quant_zero_point")]:
            a.quant_parameter_tensor_names.add(key=key, value=value)
    m.graph.doc_string = "{'attrs': {'x': {'idx': 0}}, 'quant_tab': {}}"
    for key, value in [("target_platform", platform), ("input_info", '{"x": {"dtype": "int8", "layout": "NHWC"}}'),
                       ("output_info", '{"y": {"dtype": "float32", "layout": "NCHW"}}'), ("batch_size", batch_size)]:
        m.metadata_props.add(key=key, value=value)
    return m


def config(target="DEVED t4", model_type="full", request_type="int8"):
    return vc.VEXOConfig(target, request_type, "compress=0, global_fuse=1", "dumps", 0, "ext", model_type)


def normalize():
    return vc.VEXONormalize([[0, 0, 0]], [[1.0, 1.0, 1.0]], [[0, 1, 2]])


@pytest.mark.parametrize("values, text", [
    ([[0, 0, 0]], "0,0,0"),
    ([[1, 1, 1]], "1,1,1"),
    ([[123.675, 116.28, 103.53], [0.5]], "123.675,116.28,103.53#0.5"),
    ([[], [1]], "#1"),
    ([[]], ""),
    ([], ""),
    ([(0, 0, 0)], "0,0,0"),
    ([[1.0, 1e-05, 1.5e16, 0.0001, -2]], "1.0,1e-05,1.5e+16,0.0001,-2"),
    ([[np.int64(3), np.float64(0.5)]], "3,0.5"),
    ([[10**20, -2**63, np.uint64(2**64 - 1)]], "100000000000000000000,-9223372036854775808,18446744073709551615"),
])
def test_normalisation_lists_become_texts(values, text):
    assert vc.VEXONormalize.serializeToString(values) == text
    n = vc.VEXONormalize(values, values, values)
    assert (n.channel_means, n.channel_stds, n.channel_orders) == (text, text, text)


def test_normalisation_refuses_what_is_not_a_list(logs):
    with pytest.raises(ValueError, match="normalize values must be a list"):
        vc.VEXONormalize(([0, 0, 0],))
    assert any("normalize values must be a list" in text for _, text in logs)
    with pytest.raises(TypeError):
        vc.VEXONormalize([0])
    empty = vc.VEXONormalize()
    assert (empty.channel_means, empty.channel_stds, empty.channel_orders) == ("", "", "")


def test_config_keeps_what_it_is_given_in_constructor_order():
    c = vc.VEXOConfig()
    assert (c.target, c.request_type, c.optimize_options, c.dump_dir, c.verbose_level, c.external_data_dir,
            c.model_type) == ("", "", "", "", 0, "", "")
    c = vc.VEXOConfig("t", "r", "opts", "dump")
    assert (c.optimize_options, c.dump_dir) == ("opts", "dump")
    c.verbose_level = "3"  # stored unchecked; refused when a build converts it
    with pytest.raises(TypeError, match="verbose_level"):
        vc.VEXOCompiler.build("m.onnx", c, normalize(), "m.vexo")


def test_c_conversions():
    assert vc.string_to_c_char_p("\u00e9").raw == b"\xc3\xa9\x00"
    assert vc.string_to_c_char_p("").raw == b"\x00"
    with pytest.raises(TypeError):
        vc.string_to_c_char_p(b"bytes")
    ints = vc.list_to_pinter_int([1, 2, 3])
    assert list(ints) == [1, 2, 3] and ctypes.sizeof(ints) == 12
    assert len(vc.list_to_pinter_int([])) == 0
    with pytest.raises(TypeError):
        vc.list_to_pinter_int([1.5])
    # values the 32-bit C side cannot hold are refused, not wrapped
    for bad in ([2 ** 31], [-2 ** 31 - 1], [2 ** 70]):
        with pytest.raises(ValueError, match="does not fit"):
            vc.list_to_pinter_int(bad)
    assert list(vc.list_to_pinter_int([2 ** 31 - 1, -2 ** 31])) == [2 ** 31 - 1, -2 ** 31]
    with pytest.raises(ValueError, match="embedded null"):
        vc.string_to_c_char_p("a\0b")


@pytest.mark.parametrize("where", ["onnx_path", "vexo_path", "target", "dyn vexo_path", "dyn onnx_paths element"])
def test_texts_with_a_null_character_never_reach_the_library(tmp_path, where):
    # a C string ends at the NUL: "m.vexo\0x" would otherwise write m.vexo
    onnx.save(conv_model(), tmp_path / "m.onnx")
    src, out, c = str(tmp_path / "m.onnx"), str(tmp_path / "m.vexo"), config()
    if where == "target":
        c.target += "\0x"
    with pytest.raises(ValueError, match="embedded null"):
        if where.startswith("dyn"):
            paths = [src + "\0x"] if where.endswith("element") else [src]
            vc.VEXOCompiler.build_dynshape([[[1, 3, 8, 8]]], paths, c, normalize(), out + ("\0x" if where == "dyn vexo_path" else ""))
        else:
            vc.VEXOCompiler.build(src + ("\0x" if where == "onnx_path" else ""), c, normalize(),
                                  out + ("\0x" if where == "vexo_path" else ""))
    assert sorted(os.listdir(tmp_path)) == ["m.onnx"]


def test_a_path_that_is_not_utf8_crosses_as_its_bytes(tmp_path):
    # os.fsdecode leaves lone surrogates for such a name; the library must get the bytes back
    base = os.fsencode(tmp_path)
    src, out = os.path.join(base, b"m\xff.onnx"), os.path.join(base, b"m\xff.vexo")
    with open(src, "wb") as f:
        f.write(conv_model().SerializeToString())
    assert vc.VEXOCompiler.build(os.fsdecode(src), config(), normalize(), os.fsdecode(out)) == 0
    assert os.path.getsize(out) > 64
    assert vc.string_to_c_char_p(os.fsdecode(b"a\xff")).raw == b"a\xff\x00"
    # a surrogate that stands for no byte is named, not a bare conversion failure
    with pytest.raises(ValueError, match="vexo_path .* no UTF-8 form"):
        vc.VEXOCompiler.build(os.fsdecode(src), config(), normalize(), "m\ud800.vexo")


def test_static_build_writes_the_model_file(tmp_path):
    src = conv_model(batch_size="4")
    onnx.save(src, tmp_path / "check.onnx")
    out = tmp_path / "check.vexo"
    assert vc.VEXOCompiler.build(str(tmp_path / "check.onnx"), config(), normalize(), str(out)) == 0
    header, model, obj = read_model_file(out)
    assert header["magic"] == b"VEXO\0\0\0\0" and header["version"] == 2
    assert header["size"] == header["file_size"] - 64
    assert model.Description().decode() == src.graph.doc_string
    assert (model.TargetPlatform(), model.BatchSize(), model.ModelType()) == (b"sx610", b"4", b"full")
    assert (obj.target, obj.requestType, obj.optimizeOptions) == (b"DEVED t4", b"int8", b"compress=0, global_fuse=1")
    assert (obj.channelMeans, obj.channelStds, obj.channelOrders) == (b"0,0,0", b"1.0,1.0,1.0", b"0,1,2")
    assert json.loads(obj.inputInfo)["x"]["dtype"] == "int8"
    x, y = obj.inputs[0], obj.outputs[0]
    assert (x.name, x.dtype, list(x.shape.dims), list(x.scale), list(x.zeroPoint)) == \
        (b"x", b"int8", [1, 3, 8, 8], [0.25], [5])
    assert (y.name, y.dtype, y.elemType, list(y.shape.dims)) == (b"y", b"float32", TensorProto.FLOAT, [1, 4, 8, 8])
    assert model.GraphsLength() == 1 and model.DimBoundsIsNone()
    assert graph_model(model) == src
    cost = model.Graphs(0).Cost()
    assert cost.Macs() == 1 * 4 * 8 * 8 * 3 * 3 * 3
    # weights at float32, the two parameter tensors; x at int8, c and y at float32
    assert cost.WeightBytes() == 4 * 3 * 3 * 3 * 4 + 4 + 4
    assert cost.ActivationBytes() == 3 * 64 + 2 * 4 * 64 * 4


def test_mini_format_carries_description_and_platform_in_its_block(tmp_path):
    onnx.save(conv_model(batch_size="0", platform="lq310"), tmp_path / "m.onnx")
    vc.VEXOCompiler.build(str(tmp_path / "m.onnx"), config("DEVED t3", "mini"), normalize(), str(tmp_path / "m.vexo"))
    header, model, _ = read_model_file(tmp_path / "m.vexo")
    assert header["version"] == 4096 + 2
    assert header["config"] == {"description": conv_model().graph.doc_string, "target_platform": "lq310"}
    assert model.TargetPlatform() == b"lq310" and model.BatchSize() == b"1" and model.ModelType() == b"mini"


def untyped_input():
    m = conv_model()
    m.graph.input[0].type.tensor_type.elem_type = 0
    return m


def weight_without_data():
    m = conv_model()
    m.graph.initializer[0].ClearField("raw_data")
    return m


def dangling_annotation():
    m = conv_model()
    m.graph.quantization_annotation[0].quant_parameter_tensor_names[1].value = "gone"
    return m


def no_opset():
    m = conv_model()
    del m.opset_import[:]
    return m


@pytest.mark.parametrize("case, code", [
    ("missing", -2), ("garbage", -2), ("bad_target", -1), ("bad_model_type", -1), ("untyped_input", -3),
    ("weight_without_data", -3), ("dangling_annotation", -3), ("no_opset", -3),
])
def test_refused_builds_raise_and_leave_the_previous_file(tmp_path, capfd, case, code):
    path = tmp_path / "m.onnx"
    builders = {"untyped_input": untyped_input, "weight_without_data": weight_without_data,
                "dangling_annotation": dangling_annotation, "no_opset": no_opset}
    if case == "garbage":
        path.write_bytes(b"\x08\x01\xff\xff not a model")
    elif case != "missing":
        onnx.save(builders.get(case, conv_model)(), path)
    cfg = config(target="DEVED x9" if case == "bad_target" else "DEVED t4",
                 model_type="huge" if case == "bad_model_type" else "full")
    out = tmp_path / "m.vexo"
    out.write_bytes(b"earlier model")
    with pytest.raises(Exception, match=f"^VEXOCompiler_build failed. Error code: {code}$"):
        vc.VEXOCompiler.build(str(path), cfg, normalize(), str(out))
    assert out.read_bytes() == b"earlier model"
    assert sorted(os.listdir(tmp_path)) == sorted(["m.vexo"] + ([] if case == "missing" else ["m.onnx"]))
    assert "libvexoc: error:" in capfd.readouterr().err


def test_weights_beside_the_model_are_read_into_the_file(tmp_path, capfd):
    src = conv_model()
    w = numpy_helper.to_array(src.graph.initializer[0])
    src.graph.initializer[0].ClearField("raw_data")
    src.metadata_props.add(key="external_data", value='{"w": "w.npy"}')
    onnx.save(src, tmp_path / "m.onnx")
    ext = tmp_path / "check_external_data"
    ext.mkdir()
    cfg = config()
    cfg.external_data_dir = str(ext)
    with pytest.raises(Exception, match="Error code: -3"):  # the file is not there yet
        vc.VEXOCompiler.build(str(tmp_path / "m.onnx"), cfg, normalize(), str(tmp_path / "m.vexo"))
    np.save(ext / "w.npy", w)
    vc.VEXOCompiler.build(str(tmp_path / "m.onnx"), cfg, normalize(), str(tmp_path / "m.vexo"))
    _, model, _ = read_model_file(tmp_path / "m.vexo")
    np.testing.assert_array_equal(numpy_helper.to_array(graph_model(model).graph.initializer[0]), w)
    # a weight file name from the model may not leave the directory
    src.metadata_props[-1].value = '{"w": "../w.npy"}'
    onnx.save(src, tmp_path / "m.onnx")
    with pytest.raises(Exception, match="Error code: -3"):
        vc.VEXOCompiler.build(str(tmp_path / "m.onnx"), cfg, normalize(), str(tmp_path / "m2.vexo"))
    assert "not a plain file name" in capfd.readouterr().err


def test_dynamic_shape_build_pairs_shape_sets_with_models(tmp_path, capfd):
    paths = []
    for s, hw in enumerate([8, 16]):
        p = tmp_path / f"check_dynshape{s}.onnx"
        onnx.save(conv_model(in_shape=(1, 3, hw, hw)), p)
        paths.append(str(p))
    shapes = [[[1, 3, 8, 8], [1, 3, 16, 16]]]
    out = tmp_path / "d.vexo"
    assert vc.VEXOCompiler.build_dynshape(shapes, paths, config(), normalize(), str(out)) == 0
    _, model, obj = read_model_file(out)
    assert model.GraphsLength() == 2
    assert [[list(s.dims) for s in b.range] for b in obj.dimBounds] == shapes
    assert graph_model(model, 1).graph.input[0].type.tensor_type.shape.dim[2].dim_value == 16
    assert model.Graphs(1).Cost().Macs() == 4 * model.Graphs(0).Cost().Macs()
    with pytest.raises(Exception, match="^VEXOCompiler_build_dynshape failed. Error code: -4$"):
        vc.VEXOCompiler.build_dynshape([[[1, 3, 16, 16], [1, 3, 8, 8]]], paths, config(), normalize(), str(out))
    with pytest.raises(Exception, match="Error code: -4"):
        vc.VEXOCompiler.build_dynshape([[[1, 3, 8, 8]]], paths, config(), normalize(), str(out))
    assert "shapes text" in capfd.readouterr().err



def test_a_model_path_holding_the_list_separator_is_refused(tmp_path):
    # "d#x/m0.onnx" would reach the library as the two paths "d" and "x/m0.onnx"
    folder = tmp_path / "d#x"
    folder.mkdir()
    paths = []
    for s, hw in enumerate([8, 16]):
        paths.append(str(folder / f"m{s}.onnx"))
        onnx.save(conv_model(in_shape=(1, 3, hw, hw)), paths[-1])
    out = tmp_path / "d.vexo"
    with pytest.raises(ValueError, match=r"the model path '.*d#x/m0\.onnx' of shape set 0 holds '#'"):
        vc.VEXOCompiler.build_dynshape([[[1, 3, 8, 8], [1, 3, 16, 16]]], paths, config(), normalize(), str(out))
    assert not out.exists()

def gemm_conv_shape(batch):
    s = vc.VEXOConvShape()
    s.target, s.conv_dtype = "DEVED t4", "int8"
    s.input_shape, s.output_shape = [batch, 64, 1, 1], [batch, 32, 1, 1]
    s.group, s.kernel_size, s.strides, s.dilations, s.pads = 1, [1, 1], [1, 1], [1, 1], [0, 0, 0, 0]
    return s


def test_transpose_query():
    assert vc.VEXOCompiler.if_insert_tp_for_conv(gemm_conv_shape(16)) is True
    assert vc.VEXOCompiler.if_insert_tp_for_conv(gemm_conv_shape(15)) is False
    s = gemm_conv_shape(16)
    s.target = "DEVED nope"
    assert vc.VEXOCompiler.if_insert_tp_for_conv(s) is False
    empty = vc.VEXOConvShape()
    assert (empty.target, empty.group, empty.pads) == ("", 1, [])
    assert empty.get_target().raw == b"\x00" and len(empty.get_pads()) == 0
    with pytest.raises(ValueError, match="input_shape needs 4 entries"):  # never read past a short list
        vc.VEXOCompiler.if_insert_tp_for_conv(empty)
    s.strides = [2, 2]
    first = s.get_strides()
    s.strides = [3, 3]
    assert list(first) == [2, 2] and list(s.get_strides()) == [3, 3]
    s.group = 3
    assert s.get_group().value == 3


def test_the_library_handle_declares_the_c_signatures(tmp_path):
    # Undeclared, a str reached the library as a wide string (the target read "D") and an int
    # where a pointer is due was read as an address.
    S, L = vc.string_to_c_char_p, vc.list_to_pinter_int
    onnx.save(conv_model(), tmp_path / "m.onnx")
    texts_ = ["DEVED t4", "int8", str(tmp_path / "m.onnx"), str(tmp_path / "m.vexo"), "dumps", "0,0,0", "1.0,1.0,1.0",
              "0,1,2", "compress=0"]
    build = vc.g_vexoc.VEXOCompiler_build
    with pytest.raises(ctypes.ArgumentError):
        build(*texts_, 0, "ext", "full")
    assert build(*[S(t) for t in texts_], 0, S("ext"), S("full")) == 0 and (tmp_path / "m.vexo").exists()
    query = vc.g_vexoc.ifNeedInsertTransposeForBatchConv
    s = gemm_conv_shape(16)
    args = [s.get_target(), s.get_conv_dtype(), s.get_input_shape(), s.get_output_shape(), s.group,
            s.get_kernel_size(), s.get_strides(), s.get_dilations(), s.get_pads()]
    assert query(*args) is True
    with pytest.raises(ctypes.ArgumentError):
        query(*args[:2], 5, *args[3:])
    assert vc.g_vexoc.checkConvWeightSparseType.restype is ctypes.c_int


def test_array_descriptor_and_sparse_query():
    a = np.zeros((2, 3), np.float32)
    d = vc.numpy_to_array_t(a)
    assert (d.ndim, d.shape[:3], d.size, d.dtype, d.strides[:3]) == (2, [2, 3, 0], 6, 11, [12, 4, 0])
    t = vc.numpy_to_array_t(a.T)
    assert (t.shape[:2], t.strides[:2], t.ptr) == ([3, 2], [4, 12], d.ptr)
    with pytest.raises(IndexError):
        vc.numpy_to_array_t(np.zeros((1,) * 21, np.float32))
    w = RNG.standard_normal((4, 8, 3, 3)).astype(np.float32)
    assert vc.VEXOCompiler.if_sparse_infer_for_conv("t4", "int8", w, 1) == 0
    w.reshape(4, 2, 4, 3, 3)[:, :, :2] = 0  # two zeros in every run of four input channels
    assert vc.VEXOCompiler.if_sparse_infer_for_conv("t4", "int8", w, 1) == 1
    view = np.ascontiguousarray(w.transpose(1, 0, 2, 3)).transpose(1, 0, 2, 3)  # same values, other strides
    assert vc.VEXOCompiler.if_sparse_infer_for_conv("t4", "int8", view, 1) == 1


def test_quantiser_stores_the_sparse_type_the_compiler_reports():
    from vexo.api.model_net import IRGraph
    from vexo.api.quantizer import Quantizer
    sparse = RNG.standard_normal((8, 8, 1, 1)).astype(np.float32)
    sparse.reshape(8, 2, 4)[:, :, 1:3] = 0
    dense = RNG.standard_normal((4, 8, 1, 1)).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w1"], ["t"]), helper.make_node("Conv", ["t", "w2"], ["y"])]
    ir = IRGraph(make_model(nodes, [("x", [1, 8, 4, 4])], [("y", [1, 4, 4, 4])],
                            [init("w1", sparse), init("w2", dense)]), npu_target="t4")
    p = {"qtype": "asym", "dtype_w": "int8", "dtype_a": "int8", "qmethod": "layer", "qalgorithm": "normal",
         "qnbins": 1024, "sparse_infer": True,
         "inputs_meta": {"attrs": {"x": {"shape": [1, 8, 4, 4], "mean": [0.0] * 8, "std": [1.0] * 8}}}}
    q = Quantizer(ir, p)
    q._get_const_range()
    assert q.quant_tab["w1"]["sparse"] == 1 and q.quant_tab["w1"]["qtype"] == "sym"
    assert "sparse" not in q.quant_tab["w2"] and q.quant_tab["w2"]["qtype"] == "asym"
