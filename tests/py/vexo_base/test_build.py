"""The build request over a Conv-BN-Relu model and ten samples, up to the compiler hand-off
(a stand-in here): its checks, both builds, the compiler input and the working files."""
import copy
import os
import re
import shutil

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

from build_models import FakeCompiler, conv_bn_relu, loaded_api, write_dataset, writing_weights
from test_runtime_session import board_env  # noqa: F401  (the emulated board, a fixture)
from vexo.api import vexo_server
from vexo.api.vexo_api import VEXO


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("FULL_MODEL_TEST", raising=False)
    return tmp_path


@pytest.fixture
def dataset(cwd):
    return write_dataset(str(cwd / "data"))[0]


def float_tensors(model):
    """Every float tensor of the model: graph inputs, node outputs and constants."""
    kinds = {vi.name: vi.type.tensor_type.elem_type for vi in
             list(model.graph.input) + list(model.graph.value_info) + list(model.graph.output)}
    kinds.update({t.name: t.data_type for t in model.graph.initializer})
    used = {n for node in model.graph.node for n in list(node.input) + list(node.output)}
    return {n for n, t in kinds.items() if t == onnx.TensorProto.FLOAT and n in used and "_quant_" not in n}


@pytest.mark.parametrize("do_quantization, act", [(True, "int8"), (False, "fp16")])
def test_build_annotates_every_float_tensor_and_refuses_a_second_build(cwd, dataset, logs, do_quantization, act):
    api = loaded_api(str(cwd))
    base = api.base
    assert api.build(do_quantization=do_quantization, dataset=dataset if do_quantization else None) == 0
    assert os.path.exists(base.check_vexo_path)
    assert base.ir.act_quant_dtype == act and base.ir.do_quantization is do_quantization
    param = base.quantizer.param
    assert (param["dtype_a"], param["dtype_w"]) == (("int8", "int8") if do_quantization else ("float16", "float16"))

    ir, tab = base._build_vexo.calls[0]
    model = onnx.load(os.path.join(base.temp_dir.name, "check.onnx"))
    annotated = {a.tensor_name for a in model.graph.quantization_annotation}
    assert float_tensors(model) <= annotated and annotated
    # The hand-off got the annotated copy; the object's graph and table stay for export.
    assert not base.ir.model.graph.quantization_annotation
    assert len(ir.model.graph.quantization_annotation) == len(annotated)
    # The hand-off drops the converters at the model's boundaries (the float16-island step
    # puts them in), so its table is the quantiser's without their entries.
    assert set(tab) <= set(base.quantizer.quant_tab)
    assert {t for n in ir.model.graph.node for t in n.output} <= set(tab)
    # Not in check mode: nothing is left in the working directory.
    assert not (cwd / "check.onnx").exists() and not (cwd / "check6_dtype_cast.onnx").exists()

    logs.clear()
    n_before = base.ir.expand_batch_size
    assert api.build(do_quantization=do_quantization, dataset=dataset, expand_batch_size=1) == -1
    assert logs.errors[-1] == "Repeat call the 'vexo.build' or 'vexo.hybrid_quantization_step1' is not allow!"
    assert base.ir.expand_batch_size == n_before and len(base._build_vexo.calls) == 1


def test_a_refused_second_build_keeps_the_batch_size_the_first_one_ran_at(cwd, logs):
    api = loaded_api(str(cwd))
    assert api.build(do_quantization=False) == 0
    x = np.random.default_rng(0).standard_normal((1, 3, 8, 8)).astype(np.float32)
    assert api.init_runtime() == 0
    first = api.inference([x], "nchw")[0]
    assert api.build(do_quantization=False, expand_batch_size=2) == -1
    assert logs.errors == ["Repeat call the 'vexo.build' or 'vexo.hybrid_quantization_step1' is not allow!"]
    assert api.base.ir.expand_batch_size == 1
    assert api.init_runtime() == 0
    np.testing.assert_array_equal(api.inference([x], "nchw")[0], first)


def test_a_build_stopped_in_calibration_names_the_reload_a_retry_needs(cwd, logs):
    # The quantiser holds the half-changed graph: a retry cannot start from it, and calling it
    # a repeat of a finished build sent the user the wrong way.
    api = loaded_api(str(cwd))
    np.save(cwd / "bad.npy", np.zeros((1, 3, 5, 5), np.float32))
    (cwd / "bad.txt").write_text("bad.npy\n")
    with pytest.raises(ValueError, match="is wrong, expect"):
        api.build(dataset=str(cwd / "bad.txt"))
    logs.clear()
    good = write_dataset(str(cwd / "data"))[0]
    assert api.build(dataset=good) == -1
    assert api.hybrid_quantization_step1(good) == -1
    assert logs.errors == ["The last build stopped before it finished and left the model's graph changed, please load "
                           "the model again!"] * 2
    assert api.load_onnx(str(cwd / "cbr.onnx")) == 0
    assert api.build(dataset=good) == 0


def test_quantised_tables_finish_for_the_npu(cwd, dataset, logs):
    api = loaded_api(str(cwd), quantized_dtype="w16a16i_dfp", quantized_method="layer")
    assert api.build(dataset=dataset) == 0
    base = api.base
    assert base.ir.act_quant_dtype == "int16"
    param = base.quantizer.param
    assert list(param) == ["qtype", "dtype_w", "dtype_a", "qmethod", "qalgorithm", "qnbins", "inputs_meta",
                           "sparse_infer"]
    assert (param["qtype"], param["dtype_w"], param["dtype_a"], param["qnbins"]) == ("dfp", "int16", "int16", 1024)
    assert param["inputs_meta"] is base.inputs_meta and base.inputs_meta["dataset"] == dataset
    tab = base.quantizer.quant_tab
    # The model output keeps float32 behind its converter; what the NPU computes is int16.
    (cvt,) = [n for n in base.ir.model.graph.node if n.op_type == "exDataConvert" and n.output[0] == "y"]
    inner = cvt.input[0]
    assert tab["y"]["dtype"] == "float32" and tab[inner]["dtype"] == "int16" and tab[inner]["scale"]
    assert tab["x"]["min"]


@pytest.mark.parametrize("case, message", [
    ("no model", "The model has not been loaded, please load it first!"),
    # The refused load leaves its graph set, without the input records every step reads.
    ("refused load", "The last load of the model was refused before it finished, please load it again!"),
    ("no dataset", "If set do_quantization = True or mix_search = True, dataset file need be provided. But it`s value "
                   "is None!"),
    ("missing dataset", "Dataset file missing.txt not found!"),
    ("float on t3", "Current target_platform(lq310) not support do_quantization = False!"),
    ("mix search without dataset", "If set do_quantization = True or mix_search = True, dataset file need be "
                                   "provided. But it`s value is None!"),
    ("bad batch", "The 'vexo_batch_size' is invalid! please set the correct value [1 ~ 128]."),
])
def test_opening_checks_refuse_with_their_message(cwd, dataset, logs, case, message):
    if case == "no model":
        api = VEXO()
        api.config(target_platform="sx900")
    elif case == "refused load":
        api = VEXO()
        api.config(mean_values=[[0, 0]], target_platform="sx900")
        onnx.save(conv_bn_relu(), str(cwd / "cbr.onnx"))
        with pytest.raises(ValueError, match="The len of mean_values"):
            api.load_onnx(str(cwd / "cbr.onnx"))
        assert api.base.ir is not None
    else:
        api = loaded_api(str(cwd), target_platform="lq310" if case == "float on t3" else "sx900")
    kwargs = {"no model": {}, "refused load": {"dataset": dataset}, "no dataset": {}, "missing dataset": {"dataset": "missing.txt"},
              "float on t3": {"do_quantization": False}, "mix search without dataset": {"do_quantization": False,
                                                                                        "mix_search": True},
              "bad batch": {"dataset": dataset, "expand_batch_size": 0}}[case]
    logs.clear()
    assert api.build(**kwargs) == -1
    assert logs.errors == [message]
    assert api.base.quantizer is None and not os.path.exists(api.base.check_vexo_path)


@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan])
def test_a_weight_holding_inf_or_nan_is_refused_by_name(cwd, dataset, logs, value):
    model = conv_bn_relu()
    w = numpy_helper.to_array(model.graph.initializer[0]).copy()
    w[1, 0, 0, 0] = value
    model.graph.initializer[0].CopyFrom(numpy_helper.from_array(w, "w"))
    onnx.save(model, str(cwd / "bad.onnx"))
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
    assert api.load_onnx(str(cwd / "bad.onnx")) == 0
    with pytest.raises(ValueError, match=r"The constant 'w' \(input 1 of node 'conv'\) holds inf or NaN values"):
        api.build(dataset=dataset)
    assert not os.path.exists(api.base.check_vexo_path)


def test_an_input_too_large_for_random_check_data_is_refused_by_name(cwd, logs):
    # 95 bytes of model declaring [1, 3, 8192, 8192]: its random data took 4.5 GiB.
    x = onnx.helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 3, 8192, 8192])
    graph = onnx.helper.make_graph([onnx.helper.make_node("Relu", ["x"], ["y"], name="r")], "g", [x],
                                   [onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 3, 8192, 8192])])
    onnx.save(onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 13)]), str(cwd / "big.onnx"))
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
    assert api.load_onnx(str(cwd / "big.onnx")) == 0
    with pytest.raises(ValueError, match=r"The input 'x' declares the shape \[1, 3, 8192, 8192\], more than 67108864"):
        api.build(do_quantization=False)


def test_a_tensor_too_large_for_the_builds_runs_is_refused_by_name(cwd, logs):
    # A Cast and a OneHot of depth 2^37: a few bytes of model whose output the calibration
    # run held whole (a depth of a few million took 8.55 GB).
    from onnx import TensorProto, helper
    nodes = [helper.make_node("Cast", ["x"], ["i"], name="cast", to=TensorProto.INT64),
             helper.make_node("OneHot", ["i", "depth", "values"], ["y"], name="onehot")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.array([2 ** 37], np.int64), "depth"),
                               numpy_helper.from_array(np.array([0, 1], np.float32), "values")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]), str(cwd / "onehot.onnx"))
    np.save(cwd / "s.npy", np.ones([1, 8], np.float32))
    (cwd / "list.txt").write_text("s.npy\n")
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_onnx(str(cwd / "onehot.onnx")) == 0
    with pytest.raises(ValueError, match=re.escape("The tensor 'y' would hold 1099511627776 elements (shape [1, 8, "
                                                   "137438953472]) in a run of the model, more than the 268435456 a "
                                                   "run takes!")):
        api.build(dataset=str(cwd / "list.txt"))
    assert not os.path.exists(api.base.check_vexo_path)


def test_qat_graph_refuses_quantisation(cwd, dataset, logs):
    api = loaded_api(str(cwd))
    api.base.ir.qat = True
    assert api.build(dataset=dataset) == -1
    assert logs.errors == ["If a quantized model has been import, please set do_quantization = False."]


# One mean and std list serves every shape set: a set of another channel count built, and
# its inference stopped on the list's length. Inputs of another rank are not normalised.
@pytest.mark.parametrize("graph_shape, sets, message", [
    ([1, "c", 4, 4], [[[1, 4, 4, 4]], [[1, 3, 4, 4]]],
     "The shape [1, 3, 4, 4] of input 'x' in dynamic_input[1] has 3 channels (dimension 1), but its mean_values and "
     "std_values have 4, one per channel for every set: give every set of the input 4 channels!"),
    ([1, "n"], [[[1, 4]], [[1, 3]]], None),
])
def test_shape_sets_of_another_channel_count_are_refused_before_the_run(cwd, logs, graph_shape, sets, message):
    from onnx import helper

    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"], name="r")], "g",
                              [helper.make_tensor_value_info("x", 1, graph_shape)],
                              [helper.make_tensor_value_info("y", 1, graph_shape)])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), "m.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=sets) == 0
    assert api.load_onnx("m.onnx") == 0
    api.base._build_vexo = FakeCompiler(api.base)
    logs.clear()
    if message is None:
        assert api.build(do_quantization=False) == 0
        return
    assert api.build(do_quantization=False) == -1
    assert logs.errors == [message]
    assert not api.base._build_vexo.calls and not os.path.exists(api.base.check_vexo_path)


# A model exported at fixed sizes: the build fits its Reshape of the mean to those sizes, and
# the other set's model would stop on that Reshape when run. A set of the fixed sizes builds.
@pytest.mark.parametrize("sets", [[[[1, 4, 4, 4]], [[1, 4, 8, 8]]], [[[1, 4, 4, 4]]]])
def test_sets_a_fixed_model_was_built_for_only_at_other_sizes_are_refused(cwd, logs, sets):
    from onnx import helper

    nodes = [helper.make_node("Relu", ["x"], ["r"], name="r"),
             helper.make_node("Reshape", ["r", "t"], ["f"], name="flat"),
             helper.make_node("ReduceMean", ["f"], ["y"], name="mean", axes=[-1], keepdims=0)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", 1, [1, 4, 4, 4])],
                              [helper.make_tensor_value_info("y", 1, [1, 4])],
                              [numpy_helper.from_array(np.array([1, 4, -1], np.int64), "t")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), "m.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=sets) == 0
    assert api.load_onnx("m.onnx") == 0
    api.base._build_vexo = FakeCompiler(api.base)
    logs.clear()
    if len(sets) == 1:
        assert api.build(do_quantization=False) == 0
        return
    with pytest.raises(ValueError, match="cannot run the shape set"):
        api.build(do_quantization=False)
    assert logs.errors[0].startswith("The model built cannot run the shape set config.dynamic_input[0] "
                                     "('x': [1, 4, 8, 8]): the Reshape ")
    assert ("The input 'x' has the fixed shape [1, 4, 4, 4] in the model, and the set differs at dimension 2."
            in logs.errors[0])
    assert not api.base._build_vexo.calls and not os.path.exists(api.base.check_vexo_path)


def test_float_build_ignores_the_dataset_with_a_warning(cwd, dataset, logs):
    api = loaded_api(str(cwd))
    assert api.build(do_quantization=False, dataset=dataset) == 0
    assert logs.warnings == [f"The dataset='{dataset}' is ignored because do_quantization = False!"]
    assert api.base.inputs_meta["dataset"] is None


def test_a_float16_model_whose_branch_adds_a_float16_constant_builds(cwd, logs):
    # As an exporter writes a scripted `if` on the input's shape: the taken branch adds a
    # float16 constant to the outer Relu output.
    from onnx import TensorProto, helper
    from build_models import FakeCompiler
    from vexo.api.session import Session
    f16, shape = TensorProto.FLOAT16, [1, 3, 4, 4]
    half = numpy_helper.from_array(np.full(shape, 0.5, np.float16), "half")
    then = helper.make_graph([helper.make_node("Constant", [], ["c"], value=half),
                              helper.make_node("Add", ["r", "c"], ["t"])], "then", [],
                             [helper.make_tensor_value_info("t", f16, shape)])
    other = helper.make_graph([helper.make_node("Neg", ["r"], ["e"])], "else", [],
                              [helper.make_tensor_value_info("e", f16, shape)])
    nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Shape", ["x"], ["sh"]),
             helper.make_node("Gather", ["sh", "one"], ["c1"]), helper.make_node("Greater", ["c1", "two"], ["b"]),
             helper.make_node("If", ["b"], ["y"], name="if", then_branch=then, else_branch=other)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", f16, shape)],
                              [helper.make_tensor_value_info("y", f16, shape)],
                              [numpy_helper.from_array(np.array(1, np.int64), "one"),
                               numpy_helper.from_array(np.array(2, np.int64), "two")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), "f16.onnx")
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
    assert api.load_onnx("f16.onnx") == 0
    api.base._build_vexo = FakeCompiler(api.base)
    assert api.build(do_quantization=False) == 0
    x = np.random.default_rng(2).standard_normal(shape).astype(np.float32)
    (y,) = Session(api.base.ir).run({"x": x})
    np.testing.assert_allclose(y, np.maximum(x, 0) + 0.5, rtol=1e-6)


def failing_compile(ir, quant_tab):
    raise RuntimeError("compile failed")


def test_check_mode_keeps_the_working_files_and_normal_mode_removes_them(cwd, dataset, logs, monkeypatch):
    # The folder of weights written beside the model and the per-set models of a dynamic
    # build go after the compile unless in check mode, which leaves the weights in the
    # working folder; otherwise they are in the object's private folder.
    folders = writing_weights(monkeypatch)
    for check in (True, False):
        (cwd / "check_dynshape0.onnx").write_bytes(b"x")
        api = loaded_api(str(cwd))
        api.base.check = check
        api.base.dyn_check_onnx_paths = ["check_dynshape0.onnx"]
        api.base._quantize(False)
        assert api.base._generate_vexo() == 0
        where = cwd if check else api.base.temp_dir.name
        assert folders.pop() == os.path.join(where, "check_external_data")
        kept = [os.path.exists(p) for p in ("check_external_data", "check_dynshape0.onnx", "check.onnx")]
        assert kept == [check] * 3
        assert not os.path.exists(os.path.join(api.base.temp_dir.name, "check_external_data"))
        if check:
            os.remove("check.onnx")
            shutil.rmtree("check_external_data")
    # A compile that fails leaves no working copies behind either.
    (cwd / "check_dynshape0.onnx").write_bytes(b"x")
    api = loaded_api(str(cwd))
    api.base.dyn_check_onnx_paths = ["check_dynshape0.onnx"]
    api.base._build_vexo = failing_compile
    api.base._quantize(False)
    with pytest.raises(RuntimeError, match="compile failed"):
        api.base._generate_vexo()
    assert not os.path.exists(folders.pop()) and not os.path.exists("check_dynshape0.onnx")


@pytest.mark.parametrize("compile_fails", [False, True])
def test_a_weight_folder_of_the_users_is_left_alone(cwd, logs, monkeypatch, compile_fails):
    # A folder of that name in the working folder is not the build's: neither a file of a
    # weight's name in it is replaced nor anything removed, also when the compile fails.
    os.makedirs("check_external_data/mine")
    (cwd / "check_external_data" / "w.npy").write_text("kept")
    (cwd / "check_external_data" / "mine" / "a.npy").write_bytes(b"kept")
    folders = writing_weights(monkeypatch, files=("w.npy", "b.npy"))
    api = loaded_api(str(cwd))
    if compile_fails:
        api.base._build_vexo = failing_compile
    api.base._quantize(False)
    if compile_fails:
        with pytest.raises(RuntimeError, match="compile failed"):
            api.base._generate_vexo()
    else:
        assert api.base._generate_vexo() == 0
    assert folders and not os.path.exists(folders[0])
    assert sorted(os.listdir("check_external_data")) == ["mine", "w.npy"]
    assert (cwd / "check_external_data" / "w.npy").read_text() == "kept"
    assert (cwd / "check_external_data" / "mine" / "a.npy").read_bytes() == b"kept"


def test_check_mode_saves_the_finished_graph(cwd, dataset, logs):
    api = loaded_api(str(cwd))
    api.base.check = True
    assert api.build(dataset=dataset) == 0
    assert (cwd / "check6_dtype_cast.onnx").exists() and (cwd / "check.onnx").exists()
    assert len(onnx.load("check.onnx").graph.quantization_annotation) > 0


def test_check_mode_copy_that_cannot_be_written_names_the_working_file(cwd, dataset, logs):
    (cwd / "check.onnx").mkdir()
    api = loaded_api(str(cwd))
    api.base.check = True
    with pytest.raises(ValueError, match=r"Is a directory: 'check\.onnx'"):
        api.build(dataset=dataset)


def test_compiler_failure_is_minus_one(cwd, dataset, logs):
    api = loaded_api(str(cwd), compiler_code=3)
    assert api.build(dataset=dataset) == -1


def test_return_opt_ir_stops_after_the_fusion_pass(cwd, logs):
    api = loaded_api(str(cwd))
    ir = api.base.build(False, None, None, True, False)
    assert ir is api.base.ir and ir.dynamic_shapes == {"xxxxxxxxxxxx": []}
    assert [n.op_type for n in ir.model.graph.node] == ["Conv", "Relu"]
    assert api.base.quantizer is None and not os.path.exists(api.base.check_vexo_path)


def test_op_target_types_spread_over_their_nodes(cwd, dataset, logs):
    api = loaded_api(str(cwd), op_target={"Conv": "cpu", "y": "npu"})
    assert api.build(dataset=dataset) == 0
    conv_out = next(n.output[0] for n in api.base.ir.model.graph.node if n.op_type == "Conv")
    expect = {"y": "npu", conv_out: "cpu"}
    assert api.base.args.op_target == expect and list(api.base.args.op_target) == list(expect)
    assert api.base.ir.op_target == expect


def test_op_target_key_of_a_long_tensor_name_is_kept(cwd, dataset, logs):
    # Deep exported modules name their tensors with 128 characters or more, which the fusion
    # pass shortens; the one the caller places keeps its name, the others are still cut.
    placed, other = "/" + "block/" * 22 + "Conv_output_0", "/" + "block/" * 22 + "Relu_output_0"
    rng = np.random.default_rng(0)
    nodes = [onnx.helper.make_node("Conv", ["x", "w"], [placed], name="conv", pads=[1, 1, 1, 1]),
             onnx.helper.make_node("Relu", [placed], [other], name="relu"),
             onnx.helper.make_node("Sigmoid", [other], ["y"], name="sig")]
    graph = onnx.helper.make_graph(nodes, "long", [onnx.helper.make_tensor_value_info("x", 1, [1, 3, 8, 8])],
                                   [onnx.helper.make_tensor_value_info("y", 1, [1, 4, 8, 8])],
                                   [numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w")])
    onnx.save(onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 13)]), "long.onnx")
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900",
                      op_target={placed: "cpu"}) == 0
    assert api.load_onnx("long.onnx") == 0
    api.base._build_vexo = FakeCompiler(api.base)
    assert api.build(dataset=dataset) == 0
    outputs = [o for n in api.base.ir.model.graph.node for o in n.output]
    assert placed in outputs and other not in outputs
    assert api.base.ir.op_target == {placed: "cpu"}


def test_op_target_keys_must_name_inner_tensors(cwd, dataset, logs):
    api = loaded_api(str(cwd), op_target={"x": "cpu"})
    with pytest.raises(ValueError, match=r"Invalid key of 'x' in 'op_target'!"):
        api.build(dataset=dataset)


def lane_norm_between_matmuls(folder):
    """x -> MatMul -> exLaneNorm -> MatMul -> y: the passes rename the exLaneNorm's output."""
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(rng.standard_normal((16, 16)).astype(np.float32), "w"),
             numpy_helper.from_array(np.ones(16, np.float32), "sc"),
             numpy_helper.from_array(np.zeros(16, np.float32), "bi")]
    nodes = [onnx.helper.make_node("MatMul", ["x", "w"], ["a"], name="mm"),
             onnx.helper.make_node("exLaneNorm", ["a", "sc", "bi"], ["ln out"], name="ln", normalized_shape=[16]),
             onnx.helper.make_node("MatMul", ["ln out", "w"], ["y"], name="mm2")]
    graph = onnx.helper.make_graph(nodes, "ln", [onnx.helper.make_tensor_value_info("x", 1, [1, 10, 16])],
                                   [onnx.helper.make_tensor_value_info("y", 1, [1, 10, 16])], inits)
    path = os.path.join(folder, "ln.onnx")
    onnx.save(onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 13)]), path)
    return path


@pytest.mark.parametrize("do_quantization", [False, True])
def test_set_op_attr_reaches_a_node_whose_output_the_passes_renamed(cwd, logs, do_quantization):
    given = {"ln out": {"pre_norm": True}}
    np.save(cwd / "s.npy", np.random.default_rng(1).standard_normal((1, 10, 16)).astype(np.float32))
    (cwd / "list.txt").write_text("s.npy\n")
    api = VEXO()
    assert api.config(target_platform="sx900", set_op_attr=given) == 0
    assert api.load_onnx(lane_norm_between_matmuls(str(cwd))) == 0
    api.base._build_vexo = compiler = FakeCompiler(api.base)
    assert api.build(do_quantization=do_quantization, dataset=str(cwd / "list.txt") if do_quantization else None) == 0
    (ln,) = [n for n in compiler.calls[0][0].model.graph.node if n.op_type == "exLaneNorm"]
    assert [(a.name, a.i) for a in ln.attribute if a.name == "pre_norm"] == [("pre_norm", 1)]
    assert given == {"ln out": {"pre_norm": True}}


def test_quantize_takes_the_given_algorithm_and_the_float_form(cwd, dataset, logs):
    def fresh():
        base = loaded_api(str(cwd), float_dtype="bfloat16").base
        base.inputs_meta["dataset"] = dataset
        return base

    # Each on a graph of its own: a quantisation puts converters into the graph it runs on.
    base = fresh()
    assert base._quantize(True, {}, "kl_divergence") == 0
    assert base.quantizer.param["qalgorithm"] == "kl_divergence"
    base = fresh()
    assert base._quantize(True, {}, "") == 0 and base.quantizer.param["qalgorithm"] == "normal"
    base = fresh()
    assert base._quantize(False) == 0
    assert base.quantizer.param == {"dtype_a": "bfloat16", "dtype_w": "bfloat16", "qtype": "", "qmethod": "",
                                    "inputs_meta": base.inputs_meta, "sparse_infer": False}


def test_full_model_test_writes_the_graph_counts(cwd, dataset, logs, monkeypatch):
    monkeypatch.setenv("FULL_MODEL_TEST", "1")
    api = loaded_api(str(cwd))
    assert api.build(dataset=dataset) == 0
    params, tflops = api.base.ir.calc_params_tflops()
    assert (cwd / "optimized_onnx_infor.txt").read_text() == f"PARAMS={params}MB, TFLOPS={tflops}T\n"


@pytest.mark.parametrize("bgr, first_channel", [(True, [0, 0, 1]), (1, [1, 0, 0])])
def test_yuv_input_reaches_the_compiler_as_y_and_uv_planes(cwd, dataset, logs, bgr, first_channel):
    api = loaded_api(str(cwd), inputs_yuv_fmt=["nv12"], quant_img_RGB2BGR=bgr)
    assert api.build(dataset=dataset) == 0
    ir, tab = api.base._build_vexo.calls[0]
    assert ir.inputs == ["x_y_channel", "x_uv_channel"]
    assert ir.get_shape("x_uv_channel") == [1, 1, 4, 8]
    attrs = api.base.inputs_meta["attrs"]
    assert "x" not in attrs and attrs["x_uv_channel"]["idx"] == 1
    # The quantiser's own table holds the block's entries.
    assert api.base.quantizer.quant_tab["x_yuv_concat"]["zero_point"] == [-128]
    # Only the boolean True of the configuration swaps the channels to BGR.
    assert ir.get_const("x_std")[0].sum(axis=(1, 2)).tolist() == first_channel


def stream_api(folder, chunk_kind):
    """Conv(streams along W) -> Relu -> Conv(pads W at its end) -> Relu on one column, loaded
    with `chunk_kind` naming both convolutions."""
    from onnx import helper, numpy_helper
    rng = np.random.default_rng(0)
    w0, w1 = (rng.standard_normal(s).astype(np.float32) for s in ((4, 3, 3, 1), (4, 4, 3, 3)))
    nodes = [helper.make_node("Conv", ["x", "w0"], ["a"], name="c0", pads=[1, 0, 1, 0]),
             helper.make_node("Relu", ["a"], ["b"], name="r0"),
             helper.make_node("Conv", ["b", "w1"], ["c"], name="c1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["d"], name="r1")]
    graph = helper.make_graph(nodes, "s", [helper.make_tensor_value_info("x", 1, [1, 3, 8, 1])],
                              [helper.make_tensor_value_info("d", 1, [1, 4, 8, 1])],
                              [numpy_helper.from_array(w0, "w0"), numpy_helper.from_array(w1, "w1")])
    path = os.path.join(folder, "s.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900",
                      chunk_kind=chunk_kind) == 0
    assert api.load_onnx(path) == 0
    from build_models import FakeCompiler
    api.base._build_vexo = FakeCompiler(api.base)
    return api


def test_chunk_kind_converts_the_fitting_conv_after_the_fusion_pass(cwd, logs):
    api = stream_api(str(cwd), {"a": {"type": "exStripFilter"}, "c": "exStripFilter"})
    assert api.build(do_quantization=False) == 0
    ((ir, _),) = api.base._build_vexo.calls
    ops = {n.output[0]: n.op_type for n in ir.model.graph.node}
    assert ops["a"] == "exStripFilter" and ops["c"] == "Conv"
    assert "chunk_kind convert success: \na: Conv -> exStripFilter" in logs.infos
    assert any(t.startswith("c1 cvt to exStripFilter failed") for t in logs.warnings)
    assert "chunk_kind convert failed: \nc" in logs.warnings


def test_chunk_kind_with_an_unknown_type_stops_the_configuration(cwd, logs):
    with pytest.raises(ValueError, match="The value of chunk_kind is invalid, please check the input!"):
        stream_api(str(cwd), {"a": "exNoSuch"})


def test_mix_search_runs_inside_the_build_and_its_changes_reach_the_table(cwd, dataset, logs, monkeypatch):
    import vexo.api.mix_search as ms

    made = []

    class Spy(ms.Mix_Search):
        def run(self):
            made.append(self)
            super().run()
            # A changed record comes back to the quantiser's table.
            self.quant_tab["y"] = dict(self.quant_tab["y"], min=[-123.0])

    monkeypatch.setattr(ms, "Mix_Search", Spy)
    api = loaded_api(str(cwd), mix_search_cos_thresh=0.5)
    assert api.build(dataset=dataset, mix_search=True) == 0
    (adjuster,) = made
    assert adjuster.do_quant is True and adjuster.cos_thresh == 0.5
    tab = api.base.quantizer.quant_tab
    assert tab["y"]["min"] == [-123.0]


def test_float_build_with_mix_search_takes_the_float_record(cwd, logs, monkeypatch):
    import vexo.api.mix_search as ms

    made = []

    class Spy(ms.Mix_Search):
        def run(self):
            made.append(self)
            return super().run()

    monkeypatch.setattr(ms, "Mix_Search", Spy)
    # Samples in [0, 1], as pictures scaled to that range are: the adjuster's int16 finishing
    # of that input failed the build, as its gain has no 16-bit multiplier.
    rng = np.random.default_rng(3)
    lines = []
    for k in range(3):
        np.save(cwd / f"u{k}.npy", rng.uniform(0, 1, (1, 3, 8, 8)).astype(np.float32))
        lines.append(f"u{k}.npy\n")
    (cwd / "unit.txt").write_text("".join(lines))
    # The opening checks refuse a float build on this target, but not one the adjuster runs on.
    api = loaded_api(str(cwd), target_platform="lq310", mix_search_cos_thresh=0.5)
    assert api.build(do_quantization=False, dataset="unit.txt", mix_search=True) == 0
    (adjuster,) = made
    assert adjuster.do_quant is False and adjuster.cos_thresh == 0.98 and adjuster.euc_thresh is None
    assert list(adjuster.param) == ["qtype", "qmethod", "qalgorithm", "qnbins", "inputs_meta", "sparse_infer"]
    assert adjuster.param["qtype"] == "asym" and api.base.inputs_meta["dataset"] == "unit.txt"
    assert api.base.ir.act_quant_dtype == "fp16" and not logs.errors


def test_a_whole_float_optimization_level_loads_and_builds(cwd, dataset, logs):
    # config stores it as the integer the graph takes: the load stopped on a bare type error
    api = loaded_api(str(cwd), optimization_level=2.0)
    assert api.base.ir.opt_level == 2 and api.build(dataset=dataset) == 0


# A level past 64 bits is a level too: it stopped the build on an overflow, and a float one
# was stored negative, which turned the proposal off.
@pytest.mark.parametrize("level", [1, 2**63, 1e19])
def test_hybrid_level_runs_the_proposal_on_one_sample_and_loads_its_layers(cwd, dataset, logs, monkeypatch, level):
    import vexo.api.mix_plan as mp

    real, seen = mp.HybridProposal, []

    def spy(ir, param, quant_tab, hybrid_cfg):
        proposal = real(ir, param, quant_tab, hybrid_cfg)

        class Recorder:
            def proposal(self, dataset_size):
                layers = proposal.proposal(dataset_size)
                seen.append((dataset_size, dict(hybrid_cfg["quantize_parameters"]), dict(layers)))
                return layers
        return Recorder()

    monkeypatch.setattr(mp, "HybridProposal", spy)
    api = loaded_api(str(cwd), quantized_hybrid_level=level)
    assert api.build(dataset=dataset) == 0
    ((size, params, layers),) = seen
    tab = api.base.quantizer.quant_tab
    # Only per-tensor records are shown to the proposal; what it raised is float16 now.
    assert size == 1 and params and all(p["qmethod"] == "layer" for p in params.values())
    assert all(tab[name]["dtype"] == "float16" for name in layers)


def test_yuv_on_a_float_build_is_reported_and_skipped(cwd, dataset, logs):
    api = loaded_api(str(cwd), inputs_yuv_fmt=["nv12"])
    assert api.build(do_quantization=False) == 0
    assert logs.errors == ["    inputs_yuv_fmt only available when do quantization is True. Ignore yuv module plus in"]
    # A format list that declares no input as YUV asks for no YUV block.
    assert loaded_api(str(cwd), inputs_yuv_fmt=[None]).build(dataset=dataset) == 0


def test_generation_leaves_the_table_as_it_was(cwd, dataset, logs):
    api = loaded_api(str(cwd), remove_reshape=True)
    assert api.build(dataset=dataset) == 0
    before = copy.deepcopy(api.base.quantizer.quant_tab)
    nodes = [n.op_type for n in api.base.ir.model.graph.node]
    os.remove(api.base.check_vexo_path)
    assert api.base._generate_vexo() == 0
    after = api.base.quantizer.quant_tab
    assert list(after) == list(before)
    for k in before:
        for f, v in before[k].items():
            assert np.array_equal(np.asarray(after[k][f], dtype=object), np.asarray(v, dtype=object)), (k, f)
    assert [n.op_type for n in api.base.ir.model.graph.node] == nodes


def test_the_qat_road_runs_the_elimination_and_hands_its_records_to_the_quantiser(cwd, logs, monkeypatch):
    from vexo.api import node_kit

    seen = []
    real = node_kit.elimate_quant_node2

    def spy(ir, qat_inf):
        seen.append(ir)
        return real(ir, qat_inf)

    monkeypatch.setattr(node_kit, "elimate_quant_node2", spy)
    api = loaded_api(str(cwd), target_platform="lq310")
    api.base.ir.qat = True
    assert api.build(do_quantization=False) == 0
    assert len(seen) == 1
    # The quantiser's table comes from the records; the model has no Q/DQ, so every tensor
    # is a float16 placeholder with nothing to keep.
    assert len(api.base._build_vexo.calls) == 1


def test_a_qat_model_taking_8bit_codes_builds_and_gives_its_outputs_from_the_codes(cwd, logs):
    # u (uint8 codes) -> DQ -> Conv (DQ weights) -> Q/DQ -> y: the elimination drops the input's
    # Dequantize node, and the build must still find the input and take the codes.
    from onnx import TensorProto, helper

    from onnx_models import init, make_model, run_qdq
    from qdq_models import cosine
    rng = np.random.default_rng(0)
    shape = [1, 3, 8, 8]
    nodes = [helper.make_node("DequantizeLinear", ["u", "us", "uz"], ["x"], name="x_DQ"),
             helper.make_node("DequantizeLinear", ["wq", "ws", "wz"], ["w"], name="w_DQ", axis=0),
             helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1], name="conv"),
             helper.make_node("QuantizeLinear", ["c", "cs", "cz"], ["cq"], name="c_Q"),
             helper.make_node("DequantizeLinear", ["cq", "cs", "cz"], ["y"], name="c_DQ")]
    inits = [init("us", np.float32(0.02)), init("uz", np.uint8(128)),
             init("wq", rng.integers(-127, 128, (4, 3, 3, 3)).astype(np.int8)),
             init("ws", rng.uniform(0.005, 0.02, 4).astype(np.float32)), init("wz", np.zeros(4, np.int8)),
             init("cs", np.float32(0.05)), init("cz", np.int8(0))]
    model = make_model(nodes, [("u", shape, TensorProto.UINT8)], [("y", [1, 4, 8, 8])], inits)
    onnx.save(model, "qat_codes.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_onnx("qat_codes.onnx") == 0
    assert api.build(do_quantization=False) == 0
    assert api.init_runtime() == 0
    u = rng.integers(0, 256, shape).astype(np.uint8)
    assert cosine(run_qdq(model, {"u": u})[0], api.inference([u], "nchw")[0]) > 0.999
    assert not logs.errors


def test_stage_marks_follow_the_build_only_when_switched_on(cwd, dataset, logs):
    from vexo.api import vexo_log
    assert loaded_api(str(cwd)).build(dataset=dataset) == 0
    assert vexo_log._stage_marks() == []  # off by default: nothing kept
    vexo_log._stage_clock(True)
    try:
        assert loaded_api(str(cwd)).build(dataset=dataset) == 0
        marks = vexo_log._stage_marks()
    finally:
        vexo_log._stage_clock(False)
    assert [s for s, _ in marks] == ["base optimisation", "folding", "correction", "fusion passes", "calibration",
                                     "alignment", "annotation", "compile", "end"]
    times = [t for _, t in marks]
    assert times == sorted(times)
    assert vexo_log._stage_marks() == []  # switching off drops them


@pytest.mark.parametrize("kind", ["inline", "held apart", "external"])
def test_compiler_input_file_is_what_onnx_save_writes(tmp_path, kind):
    # The build writes the graph's model for the compiler itself; the file must be the one
    # onnx.save(ir.model) writes: weights the graph holds apart stay out, a tensor marked as
    # external data goes to its own file, and a longer file in the way is replaced whole.
    from onnx import helper, numpy_helper
    from vexo.api import vexo_base
    from vexo.api.model_net import IRGraph
    w = numpy_helper.from_array(np.arange(12, dtype=np.float32).reshape(3, 4), "w")
    if kind == "external":
        w.data_location = onnx.TensorProto.EXTERNAL
        w.external_data.add(key="location", value="w.bin")
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [2, 3])],
                              [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [2, 4])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    ir = IRGraph(model, initializer_dat={}) if kind == "held apart" else IRGraph(model)
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir(), theirs.mkdir()
    (ours / "check.onnx").write_bytes(b"\xff" * 100_000)
    vexo_base._save_ir_onnx(ir, str(ours / "check.onnx"))
    onnx.save(ir.model, str(theirs / "check.onnx"))
    assert sorted(os.listdir(ours)) == sorted(os.listdir(theirs))
    for name in os.listdir(theirs):
        if name != "check.onnx":
            assert (ours / name).read_bytes() == (theirs / name).read_bytes()
    written = onnx.load(str(ours / "check.onnx"), load_external_data=False)
    assert written == onnx.load(str(theirs / "check.onnx"), load_external_data=False)
    # Only the external tensor's record changes on the way (its bytes go to w.bin).
    assert (written == ir.model) == (kind != "external")
    assert (kind == "inline") == bool(written.graph.initializer[0].raw_data)


def test_each_generation_of_a_dynamic_build_hands_on_only_its_own_shape_set_models(cwd, dataset, logs):
    # The per-set models are working copies in the object's private folder: a user's file of
    # one of their names in the working folder is neither replaced nor removed.
    (cwd / "check_dynshape0.onnx").write_bytes(b"mine")
    api = loaded_api(str(cwd), dynamic_input=[[[1, 3, 8, 8]], [[1, 3, 16, 16]]])
    seen = []
    compile_ = api.base._build_vexo

    def record(ir, quant_tab):
        paths = list(api.base.dyn_check_onnx_paths)
        seen.append(paths)
        assert sorted(onnx.load(p).graph.input[0].type.tensor_type.shape.dim[2].dim_value for p in paths) == [8, 16]
        return compile_(ir, quant_tab)

    api.base._build_vexo = record
    assert api.build(dataset=dataset) == 0
    assert api.base._generate_vexo() == 0     # a second generation on the same object
    private = api.base.temp_dir.name
    assert seen == [[os.path.join(private, f"check_dynshape{s}.onnx") for s in (0, 1)]] * 2
    assert not any(os.path.exists(p) for p in seen[0])
    assert (cwd / "check_dynshape0.onnx").read_bytes() == b"mine"
    assert {f for f in os.listdir(cwd) if f.startswith("check")} == {"check_dynshape0.onnx"}


def test_a_private_folder_whose_path_holds_the_compilers_separator_is_not_used(cwd, dataset, logs, monkeypatch):
    # The compiler takes the per-set paths joined by "#": they stay in the working folder.
    (cwd / "t#mp").mkdir()
    monkeypatch.setenv("TMPDIR", str(cwd / "t#mp"))
    api = loaded_api(str(cwd), dynamic_input=[[[1, 3, 8, 8]], [[1, 3, 16, 16]]])
    assert "#" in api.base.temp_dir.name
    seen = []
    compile_ = api.base._build_vexo
    api.base._build_vexo = lambda ir, tab: seen.append(list(api.base.dyn_check_onnx_paths)) or compile_(ir, tab)
    assert api.build(dataset=dataset) == 0
    assert seen == [["check_dynshape0.onnx", "check_dynshape1.onnx"]]


def test_a_private_folder_whose_path_is_no_utf8_holds_the_per_set_models(cwd, dataset, logs, monkeypatch):
    # A folder name in the file system's own bytes (no UTF-8 text) reaches the export as a path.
    tmp = cwd / os.fsdecode(b"t\xffmp")
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    api = loaded_api(str(cwd), dynamic_input=[[[1, 3, 8, 8]], [[1, 3, 16, 16]]])
    seen = []
    compile_ = api.base._build_vexo
    api.base._build_vexo = lambda ir, tab: seen.append(list(api.base.dyn_check_onnx_paths)) or compile_(ir, tab)
    assert api.build(dataset=dataset) == 0
    assert [os.path.dirname(p) for p in seen[0]] == [api.base.temp_dir.name] * 2


# ---- the graph's inputs and outputs are the caller's ----

def output_writer_renamed(ir, name="y"):
    """The fault the build guards against: the node that writes the graph output `name`
    writes another tensor, and its readers follow."""
    m = ir.model
    for n in m.graph.node:
        for names in (n.input, n.output):
            for k, t in enumerate(names):
                if t == name:
                    names[k] = name + "_moved"
    ir.model = m
    ir.rebuild()


def faulty_elimination(monkeypatch):
    from vexo.api import node_kit
    real = node_kit.elimate_quant_node2
    monkeypatch.setattr(node_kit, "elimate_quant_node2", lambda ir, qat: (real(ir, qat), output_writer_renamed(ir))[0])


def faulty_sparsification(monkeypatch):
    from vexo.api import zero_mask
    monkeypatch.setattr(zero_mask, "zero_mask", lambda ir, meta: (output_writer_renamed(ir), (True, False))[1])


def faulty_pruning(monkeypatch):
    from vexo.api.pass_driver import GraphOptimizer
    monkeypatch.setattr(GraphOptimizer, "channel_trim", lambda opt: (output_writer_renamed(opt.ir), True)[1])


def faulty_yuv(monkeypatch):
    from vexo.api import node_kit
    monkeypatch.setattr(node_kit, "insert_yuv_preprocess", lambda ir, tab, meta, args: output_writer_renamed(ir))


def faulty_cleanup(monkeypatch):
    from vexo.api import node_kit
    real = node_kit._remove_dataconvert
    monkeypatch.setattr(node_kit, "_remove_dataconvert", lambda ir, tab: (real(ir, tab), output_writer_renamed(ir)))


# (the pass, its faulty stand-in, the configuration that makes the build run it, the QAT road)
LOSING_PASSES = [
    ("elimate_quant_node2", faulty_elimination, {"target_platform": "lq310"}, True),
    ("zero_mask", faulty_sparsification, {}, False),
    ("channel_trim", faulty_pruning, {"channel_trim": True}, False),
    ("insert_yuv_preprocess", faulty_yuv, {}, False),
    ("add_quant_to_ir", faulty_cleanup, {}, False),
]


@pytest.mark.parametrize("name, fault, options, qat", LOSING_PASSES, ids=[c[0] for c in LOSING_PASSES])
def test_a_pass_that_loses_a_graph_output_stops_the_build_naming_it(cwd, dataset, logs, monkeypatch, name, fault,
                                                                    options, qat):
    api = loaded_api(str(cwd), **options)
    api.base.ir.qat = qat
    fault(monkeypatch)
    with pytest.raises(ValueError, match=rf"{name} dropped the graph output 'y'"):
        api.build(dataset=None if qat else dataset, do_quantization=not qat)
    assert not api.base._build_vexo.calls


def reshaped_output_model():
    """x -> Conv -> Relu -> Reshape -> y [1, 256]: the boundary clean-up may hand y the
    Relu's rank-4 shape."""
    from onnx import helper
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w"),
             numpy_helper.from_array(np.array([1, 256], np.int64), "shape")]
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["r"], name="relu"),
             helper.make_node("Reshape", ["r", "shape"], ["y"], name="reshape")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", 1, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", 1, [1, 256])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


@pytest.mark.parametrize("remove_reshape, rank", [(True, 4), (False, 2)])
def test_the_reshape_removal_the_user_asks_for_may_change_an_outputs_rank(cwd, dataset, logs, remove_reshape, rank):
    onnx.save(reshaped_output_model(), str(cwd / "rs.onnx"))
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900",
                      remove_reshape=remove_reshape) == 0
    assert api.load_onnx(str(cwd / "rs.onnx")) == 0
    api.base._build_vexo = FakeCompiler(api.base)
    assert api.build(dataset=dataset) == 0
    ir, _ = api.base._build_vexo.calls[0]
    assert ir.outputs == ["y"] and len(ir.get_shape("y")) == rank


def test_the_reshape_removal_gives_each_shape_set_the_inner_shapes(cwd, logs):
    # x [1, l] -> Reshape [1, 3, 2, -1] -> Conv -> Reshape [1, -1] -> y: the boundary names take
    # the Reshapes' inner shapes in every set, or the compiler's per-set models disagree with
    # the shapes it is given.
    from onnx import helper
    w = np.random.default_rng(0).standard_normal((3, 3, 1, 1)).astype(np.float32)
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(np.array([1, 3, 2, -1], np.int64), "s4"),
             numpy_helper.from_array(np.array([1, -1], np.int64), "s2")]
    nodes = [helper.make_node("Reshape", ["x", "s4"], ["t"], name="rs_in"),
             helper.make_node("Conv", ["t", "w"], ["c"], name="conv"),
             helper.make_node("Reshape", ["c", "s2"], ["y"], name="rs_out")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", 1, [1, "l"])],
                              [helper.make_tensor_value_info("y", 1, [1, "l"])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, "rs.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=[[[1, 12]], [[1, 24]]], remove_reshape=True) == 0
    assert api.load_onnx("rs.onnx") == 0
    assert api.build(do_quantization=False) == 0
    assert api.init_runtime() == 0
    for n in (12, 24):
        x = np.random.default_rng(n).standard_normal((1, n)).astype(np.float32)
        want = (np.einsum("oi,nihw->nohw", w[:, :, 0, 0], x.reshape(1, 3, 2, -1))).reshape(1, n)
        np.testing.assert_allclose(api.inference([x])[0].reshape(1, n), want, rtol=1e-2, atol=1e-2)
    api.release()


def reshaped_input_model(in_shape, mid):
    """x in_shape -> Reshape mid -> Conv 1x1 -> Relu -> y: the removal hands the compiler x in
    the shape `mid`."""
    from onnx import helper
    w = np.random.default_rng(0).standard_normal((4, mid[1], 1, 1)).astype(np.float32)
    out = [1, 4] + list(mid[2:])
    nodes = [helper.make_node("Reshape", ["x", "s"], ["t"], name="rs"), helper.make_node("Conv", ["t", "w"], ["c"]),
             helper.make_node("Relu", ["c"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", 1, in_shape)],
                              [helper.make_tensor_value_info("y", 1, out)],
                              [numpy_helper.from_array(w, "w"), numpy_helper.from_array(np.array(mid, np.int64), "s")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


# The board normalises the input it takes per channel of its shape; the build's own graph
# normalises a 4-D input per channel of the source shape and leaves other ranks as they come.
@pytest.mark.parametrize("in_shape, mid, mean, q", [
    ([1, 12, 6], [1, 3, 4, 6], None, False),
    ([1, 12, 6], [1, 3, 4, 6], None, True),
    ([1, 3, 24], [1, 3, 4, 6], [10, 20, 30], False),
    ([1, 3, 24], [1, 3, 4, 6], [10, 20, 30], True),
    ([1, 3, 4, 6], [1, 12, 2, 3], [10, 20, 30], False),
    ([1, 12, 2, 3], [1, 3, 4, 6], [5] * 12, True),
])
def test_an_input_whose_reshape_is_removed_runs_on_the_board_as_in_the_simulator(board_env, cwd, logs, in_shape, mid,
                                                                                   mean, q):
    onnx.save(reshaped_input_model(in_shape, mid), "rs.onnx")
    rng = np.random.default_rng(1)
    os.makedirs("ds")
    for k in range(3):
        np.save(f"ds/s{k}.npy", rng.uniform(0, 40, in_shape).astype(np.float32))
    with open("ds/list.txt", "w") as f:
        f.write("".join(f"s{k}.npy\n" for k in range(3)))
    norm = {} if mean is None else {"mean_values": [mean], "std_values": [[2] * len(mean)]}
    api = VEXO()
    assert api.config(target_platform="sx900", remove_reshape=True, **norm) == 0
    assert api.load_onnx("rs.onnx") == 0
    assert api.build(do_quantization=q, dataset="ds/list.txt") == 0
    with open(api.base.check_vexo_path, "rb") as f:
        means = vexo_server.model_table(f.read()).ChannelMeans().decode().split(",")
    assert len(means) == mid[1]
    x = rng.uniform(0, 40, in_shape).astype(np.float32)
    # A 4-D input is also given channels last, the default layout.
    feeds = [(x, "nchw")] + ([(x.transpose(0, 2, 3, 1), "nhwc")] if x.ndim == 4 else [])
    assert api.init_runtime() == 0
    sims = [api.inference([a], layout)[0] for a, layout in feeds]
    board_env.start_server()
    assert api.init_runtime(target="sx900") == 0
    for (a, layout), sim in zip(feeds, sims):
        got = api.inference([a], layout)[0]
        np.testing.assert_allclose(got.reshape(sim.shape), sim, rtol=0.02, atol=0.02 * np.abs(sim).max())
    api.release()
    logs.clear()


def test_a_removed_reshape_that_mixes_normalised_channels_is_refused(cwd, logs):
    onnx.save(reshaped_input_model([1, 12, 2, 3], [1, 3, 4, 6]), "rs.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900", remove_reshape=True, mean_values=[list(range(12))],
                      std_values=[[1] * 12]) == 0
    assert api.load_onnx("rs.onnx") == 0
    api.base._build_vexo = FakeCompiler(api.base)
    with pytest.raises(ValueError, match="The input 'x' is normalised by mean_values .* remove_reshape=False"):
        api.build(do_quantization=False)
    assert not api.base._build_vexo.calls
    logs.clear()


def test_a_rule_that_each_shape_set_turns_off_says_so_once_per_build(cwd, logs):
    from onnx import TensorProto, helper
    # Three mean-centring steps on a token axis that differs between the sets: each rule
    # turned off declines at every one of them, in every sweep.
    nodes, cur = [], "x"
    for i in range(3):
        nodes += [helper.make_node("ReduceMean", [cur], [f"m{i}"], axes=[-1], keepdims=1, name=f"mean{i}"),
                  helper.make_node("Sub", [cur, f"m{i}"], [f"s{i}"], name=f"sub{i}")]
        cur = f"s{i}"
    nodes.append(helper.make_node("Identity", [cur], ["y"], name="out"))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "t", 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), "m.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=[[[1, 4, 8]], [[1, 16, 8]]]) == 0
    assert api.load_onnx("m.onnx") == 0
    assert api.build(do_quantization=False) == 0
    turned_off = [t for t in logs.warnings if t.startswith("The 'dynamic_input' function is enabled, disable ")]
    assert turned_off and len(turned_off) == len(set(turned_off))


@pytest.mark.parametrize("sets", [[[[3, 4]], [[2, 4]]], [[[2, 4]], [[3, 4]]]], ids=["empty-last", "empty-first"])
def test_a_constant_empty_in_one_shape_set_takes_its_range_from_the_others(cwd, logs, sets):
    # c[0 : n - 2] is one row in one set and none in the other: the empty set adds nothing to
    # the constant's range rather than stopping the int8 build.
    import onnxruntime as ort
    from onnx import TensorProto, helper
    i64 = lambda name, v: numpy_helper.from_array(np.array(v, np.int64), name)  # noqa: E731
    nodes = [helper.make_node("Shape", ["x"], ["s"]), helper.make_node("Slice", ["s", "z0", "z1"], ["n"]),
             helper.make_node("Sub", ["n", "two"], ["st"]), helper.make_node("Slice", ["c", "z0", "st"], ["e"]),
             helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Concat", ["r", "e", "x"], ["y"], axis=0)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["m", 4])],
                              [numpy_helper.from_array(np.arange(12, dtype=np.float32).reshape(3, 4), "c"),
                               i64("z0", [0]), i64("z1", [1]), i64("two", [2])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), "e.onnx")
    rng = np.random.default_rng(0)
    os.makedirs("ds")
    for k in range(3):
        np.save(f"ds/s{k}.npy", rng.uniform(-1, 1, (3, 4)).astype(np.float32))  # the largest set
    with open("ds/list.txt", "w") as f:
        f.write("".join(f"s{k}.npy\n" for k in range(3)))
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=sets) == 0
    assert api.load_onnx("e.onnx") == 0
    assert api.build(do_quantization=True, dataset="ds/list.txt") == 0
    assert api.init_runtime() == 0
    so = ort.SessionOptions()
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    ref = ort.InferenceSession("e.onnx", so, providers=["CPUExecutionProvider"])
    for (shape,) in sets:
        x = rng.uniform(-1, 1, shape).astype(np.float32)
        got = api.inference([x], data_format="nchw")[0]
        want = ref.run(None, {"x": x})[0]
        assert got.shape == want.shape
        np.testing.assert_allclose(got, want, atol=0.1)
    api.release()
