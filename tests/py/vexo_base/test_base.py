import gc
import os
import sys

import pytest
from onnx import TensorProto, helper

from vexo.api import vexo_base, vexo_platform
from vexo.api.model_net import IRGraph
from vexo.api.vexo_base import VEXOBase


def test_module_values():
    import vexo.api
    assert vexo_base.current_file_path == vexo.api.__file__
    assert (vexo_base.file_suffix, vexo_base.is_release) == (".so", True)
    assert vexo_base.IR_OPSET == 19
    assert vexo_base.DEBUG_DYNSHAPE_REMOVE_WEIGHT is True
    assert not any(getattr(vexo_base, n) for n in ["DEBUG_DISABLE_VEXOC", "DEBUG_CONVERT_SKIP", "DEBUG_BASE_COMPILER",
                                                   "DEBUG_VEXOC_VERBOSE", "DEBUG_SAVE_ALL_SHAPE_VEXO",
                                                   "DEBUG_FULL_RUNTIME"])


def test_a_new_object_holds_the_initial_state(logs):
    base = VEXOBase("/anywhere", False)
    assert logs.infos == ["vexo-zovavud2 version: 1.2.3"]
    root = os.path.dirname(os.path.dirname(os.path.dirname(vexo_base.current_file_path)))
    assert base.root_dir == os.path.abspath(root)
    assert base.curr_dir == os.getcwd()
    assert os.path.isdir(base.temp_dir.name) and os.listdir(base.temp_dir.name) == []
    assert base.check_vexo_path == os.path.join(base.temp_dir.name, "check.vexo")
    assert not os.path.exists(base.check_vexo_path)
    assert base.toolkit_version == "1.2.3"
    assert base.is_arm64 is (vexo_platform.os_platform == "Linux_x64" and vexo_platform.platform_machine == "aarch64")
    for name in ["args", "ori_model_path", "ir", "quantizer", "npu_target", "vexo_runtime", "use_simulator",
                 "simulator", "dynamic_diff_multi_onnx", "dynamic_shapes", "vexo_path_exported", "input_feed",
                 "ori_inputs", "ori_outputs"]:
        assert getattr(base, name) is None, name
    for name in ["inputs_meta", "qat_inf", "quant_tab", "init_runtime_par"]:
        assert getattr(base, name) == {}, name
    assert base.inputs_meta is not base.qat_inf
    assert base.user_kind == [] and base.dyn_check_onnx_paths == []
    assert (base.load_model_in_npu, base.hybrid_model_flag, base.debug_convert_skip, base.save_all_shape) == \
        (False, False, False, False)
    assert base.expand_batch_size == 1
    minor = sys.version_info.minor
    assert base.ir_opset == {6: 15, 7: 18}.get(minor, 19)
    assert base.tf_ver == ["1.12.0", {7: "2.8.1", 12: "2.16.0rc0"}.get(minor, "2.14.0")]


def test_root_dir_argument_has_no_effect(base):
    assert VEXOBase(None, False).root_dir == VEXOBase("/somewhere/else", False).root_dir == base.root_dir


@pytest.mark.parametrize("verbose, check", [("debug", True), (True, False), (False, False), (None, False),
                                            ("info", False)])
def test_compiled_form_checks_only_in_debug_mode(verbose, check):
    base = VEXOBase(None, verbose)
    assert base.check is check
    assert base.verbose is verbose


def test_missing_distribution_fails_construction_without_leaving_a_directory(monkeypatch, tmp_path):
    import importlib.metadata

    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", missing)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with pytest.raises(importlib.metadata.PackageNotFoundError):
        VEXOBase(None, False)
    assert os.listdir(tmp_path) == []


def test_each_object_has_its_own_directory_removed_with_it():
    a, b = VEXOBase(None, False), VEXOBase(None, False)
    assert a.temp_dir.name != b.temp_dir.name and a.check_vexo_path != b.check_vexo_path
    assert os.path.basename(a.temp_dir.name).startswith("tmp")
    path = a.temp_dir.name
    open(os.path.join(path, "f"), "w").close()
    del a  # the object holds its wrapped methods, a cycle only the collector breaks
    gc.collect()
    assert not os.path.exists(path)
    b.temp_dir.cleanup()
    assert not os.path.exists(b.temp_dir.name)


# --- Wrapping of public methods ------------------------------------------------------

def test_public_methods_are_wrapped_on_the_instance_only(base):
    from vexo.api.vexo_log import error_catch_wrapper
    assert isinstance(base.config, error_catch_wrapper)
    assert not isinstance(base._check_target, error_catch_wrapper)
    assert not isinstance(base._print_traceback, error_catch_wrapper)
    assert "config" in vars(base) and not isinstance(VEXOBase.config, error_catch_wrapper)


def test_a_failure_through_the_object_is_the_reported_value_error(base, logs):
    args = type("Record", (), {})()  # no options at all
    with pytest.raises(AttributeError):
        VEXOBase.config(base, args)
    logs.clear()
    with pytest.raises(ValueError) as info:
        base.config(args)
    assert isinstance(info.value.__context__, AttributeError)
    assert "AttributeError" in str(info.value) and "target_platform" in str(info.value)
    assert str(info.value) in logs.errors


def test_methods_added_to_the_class_later_are_wrapped_by_name():
    class Extended(VEXOBase):
        def build(self):
            return {}["missing"]

        def _internal(self):
            return {}["missing"]

    obj = Extended(None, False)
    with pytest.raises(ValueError, match="KeyError"):
        obj.build()
    with pytest.raises(KeyError):
        Extended.build(obj)
    with pytest.raises(KeyError):
        obj._internal()


def test_print_traceback_logs_each_line_and_then_the_hint(logs):
    VEXOBase._print_traceback("first\n\n  second\n   \n")
    assert logs.errors == ["first", "  second", "   "]
    hint = logs.warnings
    assert len(hint) == 1
    lines = hint[0].split("\n")
    assert len(lines) == 5
    assert lines[0] == ("If you can't handle this error, please try updating to the latest version of the zovavud2 "
                        "and runtime from:")
    assert lines[2] == "  If the error still exists in the latest version, please collect the corresponding error logs and the model,"
    assert lines[3] == "  convert script, and input data that can reproduce the problem, and then submit an issue on:"
    assert lines[1].startswith("  ") and lines[4].startswith("  ")
    assert "(access password: zovavud2, folder: vexo-zovavud2/releases)" in lines[1]
    logs.clear()
    VEXOBase._print_traceback("")
    assert logs.errors == [] and len(logs.warnings) == 1


def test_the_download_password_of_the_hint_is_a_setting(logs, monkeypatch):
    monkeypatch.setenv("VEXO_RELEASES_PASSWORD", "s3cret")
    VEXOBase._print_traceback("x")
    assert "(access password: s3cret, folder: vexo-zovavud2/releases)" in logs.warnings[0].split("\n")[1]


# --- Float16 target check ------------------------------------------------------------

def graph(*nodes):
    names = {n for node in nodes for n in list(node.input) + list(node.output)}
    produced = {o for node in nodes for o in node.output}
    inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in sorted(names - produced)]
    outputs = [helper.make_tensor_value_info(nodes[-1].output[0], TensorProto.FLOAT, None)]
    model = helper.make_model(helper.make_graph(list(nodes), "g", inputs, outputs),
                              opset_imports=[helper.make_opsetid("", 13)])
    return IRGraph(model)


def q(dtype):
    return {"name": "", "dtype": dtype, "qtype": None, "qmethod": "layer", "min": [0.0], "max": [1.0],
            "scale": [1.0], "zero_point": [0]}


CONV = helper.make_node("Conv", ["x", "w"], ["y"], name="conv0")
RELU = helper.make_node("Relu", ["y"], ["z"], name="relu0")
GRU = helper.make_node("exGRU", ["z", "w2", "r2"], ["u"], name="gru0")


@pytest.mark.parametrize("target, nodes, tab, message", [
    ("t3", [CONV], {"x": q("float16")}, "The Conv('conv0') not supported 'float16' dtype at lq310/lq320!"),
    ("w1", [RELU, GRU], {"z": q("float16")}, "The exGRU('gru0') not supported 'float16' dtype at lq310b/lq320b!"),
    ("w1", [CONV, RELU, GRU], {"x": q("float16"), "z": q("float16")},
     "The Conv('conv0') not supported 'float16' dtype at lq310b/lq320b!"),
    ("w1", [CONV], {"x": q("int8"), "w": q("float16")}, None),
    ("t3", [RELU], {"y": q("float16")}, None),
    ("t3", [CONV], {}, None),
    *[(t, [CONV], {"x": q("float16")}, None) for t in ["lite", "v2", "t4", "f2", "f3", "w2", None]],
])
def test_float16_data_inputs_are_refused_on_two_generations(base, target, nodes, tab, message):
    base.npu_target = target
    ir = graph(*nodes)
    if message is None:
        assert base._check_target(ir, tab) is None
    else:
        with pytest.raises(ValueError) as info:
            base._check_target(ir, tab)
        assert str(info.value) == message


def test_other_targets_read_neither_graph_nor_table(base):
    base.npu_target = "v2"
    base._check_target("not a graph", {"x": {}})
    base.npu_target = "t3"
    with pytest.raises(TypeError, match="IRGraph"):
        base._check_target("not a graph", {})
