"""export_vexo, the intermediate file, load_vexo and the encryption call: a real build of the
Conv-BN-Relu model exported and loaded into fresh objects, a table of synthetic model file
headers, the restricted unpickler, and vexo_crypt_tool."""
import base64
import json
import os
import pickle
import re
import struct

import numpy as np
import pytest

import hostile_pickles
from build_models import conv_bn_relu, write_dataset, writing_weights
from vexo.api.vexo_api import VEXO


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    folder = tmp_path_factory.mktemp("built")
    cwd = os.getcwd()
    os.chdir(folder)
    import onnx
    onnx.save(conv_bn_relu(), "cbr.onnx")
    dataset, _ = write_dataset(str(folder / "ds"))
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
    assert api.load_onnx("cbr.onnx") == 0
    assert api.build(dataset=dataset) == 0
    os.chdir(cwd)
    yield api, folder
    api.base.temp_dir.cleanup()


def test_export_and_load_round_trip(built, tmp_path, logs):
    api, _ = built
    b = api.base
    assert api.export_vexo(str(tmp_path / "a.vexo")) == 0
    assert b.vexo_path_exported == str(tmp_path / "a.vexo")
    assert api.export_vexo(str(tmp_path / "a.vexoir")) == 0
    # The intermediate file puts its model file beside it.
    assert b.vexo_path_exported == str(tmp_path / "a.vexo")
    with open(b.check_vexo_path, "rb") as f:
        model_bytes = f.read()
    assert (tmp_path / "a.vexo").read_bytes() == model_bytes

    via_ir = VEXO()
    assert via_ir.load_vexo(str(tmp_path / "a.vexoir")) == 0
    assert via_ir.base.quantizer.quant_tab == b.quantizer.quant_tab
    assert via_ir.base.inputs_meta == b.inputs_meta
    assert via_ir.base.args == b.args and via_ir.base.npu_target == b.npu_target
    assert via_ir.base.ir.expand_batch_size == b.ir.expand_batch_size
    with open(via_ir.base.check_vexo_path, "rb") as f:
        assert f.read() == model_bytes

    via_file = VEXO()
    assert via_file.load_vexo(str(tmp_path / "a.vexo")) == 0
    assert via_file.base.ir is None
    # The description carries the entries of the model's inputs and outputs, unchanged.
    tab = b.quantizer.quant_tab
    assert via_file.base.quantizer.quant_tab == {k: tab[k] for k in ("x", "y")}
    assert via_file.base.inputs_meta["attrs"] == b.inputs_meta["attrs"]
    assert via_file.base.args.target_platform == "sx900"
    assert via_file.base.expand_batch_size == b.expand_batch_size == 1
    # A second load of the same file keeps it.
    assert via_file.load_vexo(str(tmp_path / "a.vexoir")[:-2]) == 0


@pytest.mark.parametrize("verbose", ["debug", 1])
def test_intermediate_file_loads_in_an_object_of_any_verbose_setting(built, tmp_path, logs, verbose):
    api, _ = built
    assert api.export_vexo(str(tmp_path / "a.vexoir")) == 0
    talking = VEXO(verbose=verbose)
    assert talking.load_vexo(str(tmp_path / "a.vexoir")) == 0
    assert talking.base.ir.verbose is True


def test_a_temporary_folder_whose_name_is_not_utf8_serves_a_build_and_an_export(tmp_path, monkeypatch):
    # The folder's bytes are the file system's: a name that is no UTF-8 reaches Python as
    # os.fsdecode gives it, and every path made in it must stay in that form.
    odd = os.fsdecode(os.path.join(os.fsencode(str(tmp_path)), b"t\xff"))
    os.mkdir(odd)
    monkeypatch.setenv("TMPDIR", odd)
    monkeypatch.chdir(tmp_path)
    import onnx
    onnx.save(conv_bn_relu(), "cbr.onnx")
    dataset, _ = write_dataset(str(tmp_path / "ds"))
    api = VEXO()
    assert api.base.temp_dir.name.startswith(odd) and api.base.check_vexo_path.startswith(odd)
    assert odd in repr(api.base.temp_dir)
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
    assert api.load_onnx("cbr.onnx") == 0
    assert api.build(dataset=dataset) == 0
    out = os.path.join(odd, "m.vexo")
    assert api.export_vexo(out) == 0 and os.path.getsize(out) > 0
    assert VEXO().load_vexo(out) == 0
    # The intermediate file is read back through the restricted unpickler, by the same name.
    assert api.export_vexo(out + "ir") == 0
    fresh = VEXO()
    assert fresh.load_vexo(out + "ir") == 0
    assert fresh.base.quantizer.quant_tab == api.base.quantizer.quant_tab
    # The cropped export writes its ONNX file there too.
    assert api.export_vexo(os.path.join(odd, "cut.vexo"), inputs=[api.base.ir.inputs[0]],
                           outputs=[api.base.ir.outputs[0]]) == 0
    assert {"cut.edit.onnx", "cut.vexo"} <= set(os.listdir(odd))


def test_plain_export_leaves_a_file_named_like_a_temporary_alone(built, tmp_path):
    api, _ = built
    for name in ("a.vexo.tmp", "b.vexo.tmp"):
        (tmp_path / name).write_bytes(b"user data")
    assert api.export_vexo(str(tmp_path / "a.vexo")) == 0
    assert api.export_vexo(str(tmp_path / "b.vexoir")) == 0
    assert sorted(os.listdir(tmp_path)) == ["a.vexo", "a.vexo.tmp", "b.vexo", "b.vexo.tmp", "b.vexoir"]
    assert (tmp_path / "a.vexo.tmp").read_bytes() == (tmp_path / "b.vexo.tmp").read_bytes() == b"user data"
    with open(api.base.check_vexo_path, "rb") as f:
        assert (tmp_path / "a.vexo").read_bytes() == (tmp_path / "b.vexo").read_bytes() == f.read()


def test_intermediate_file_entries_in_order(built, tmp_path):
    api, _ = built
    path = tmp_path / "netvexoir"
    assert api.export_vexo(str(path)) == 0
    assert (tmp_path / "netvexoir.vexo").exists()
    with open(path, "rb") as f:
        assert f.read(2) == b"\x80\x04"
        f.seek(0)
        pkg = pickle.load(f)
    assert list(pkg) == ["model", "qat", "initializer_dat", "vexo", "quantizer.param", "inputs_meta",
                         "expand_batch_size", "args", "quant_tab", "npu_target", "dynamic_shapes", "dynamic_diff"]
    assert pkg["vexo"] == (tmp_path / "netvexoir.vexo").read_bytes()
    # Upper case is no intermediate file.
    assert api.export_vexo(str(tmp_path / "net.VEXOIR")) == 0
    assert (tmp_path / "net.VEXOIR").read_bytes()[:4] == b"VEXO"


def test_cropped_export(built, tmp_path, logs):
    api, _ = built
    b = api.base
    before = b.vexo_path_exported
    name_in, name_out = b.ir.inputs[0], b.ir.outputs[0]
    assert api.export_vexo(str(tmp_path / "cut.vexoir"), inputs=[name_in], outputs=[name_out]) == 0
    assert (tmp_path / "cut.edit.onnx").exists() and (tmp_path / "cut.vexo").read_bytes()[:4] == b"VEXO"
    assert b.vexo_path_exported == before
    with open(tmp_path / "cut.vexoir", "rb") as f:
        pkg = pickle.load(f)
    assert pkg["vexo"] is None
    attrs = pkg["inputs_meta"]["attrs"]
    assert pkg["inputs_meta"].keys() == {"attrs"}
    assert attrs[name_in] == {"idx": 0, "shape": [1, 3, 8, 8], "layout": "nchw", "is_output": False, "range": [0, 1],
                              "dtype": "float32", "mean": [0, 0, 0], "std": [1, 1, 1], "rgb2bgr": False}
    assert list(attrs[name_out])[:2] == ["is_output", "idx"] and attrs[name_out]["idx"] == 0
    # Holding no model file, it is compiled anew when loaded.
    fresh = VEXO()
    assert fresh.load_vexo(str(tmp_path / "cut.vexoir")) == 0
    with open(fresh.base.check_vexo_path, "rb") as f:
        assert f.read(4) == b"VEXO"
    assert fresh.base.quantizer.quant_tab == b.quantizer.quant_tab


def test_cropped_export_from_a_loaded_intermediate_file(built, tmp_path, logs):
    # The file holds a compiled model, so the load compiles nothing; the crop compiles anew.
    api, _ = built
    assert api.export_vexo(str(tmp_path / "a.vexoir")) == 0
    fresh = VEXO()
    assert fresh.load_vexo(str(tmp_path / "a.vexoir")) == 0
    b = fresh.base
    assert fresh.export_vexo(str(tmp_path / "cut.vexo"), inputs=[b.ir.inputs[0]], outputs=[b.ir.outputs[0]]) == 0
    assert (tmp_path / "cut.vexo").read_bytes()[:4] == b"VEXO" and (tmp_path / "cut.edit.onnx").exists()


def test_intermediate_file_of_a_build_given_path_objects_loads_back(tmp_path, logs, monkeypatch):
    # A user's script hands pathlib paths; the file must not carry them, as the load admits
    # no path object.
    import pathlib
    import onnx
    monkeypatch.chdir(tmp_path)
    onnx.save(conv_bn_relu(), "cbr.onnx")
    dataset, _ = write_dataset(str(tmp_path / "ds"))
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
    assert api.load_onnx(pathlib.Path("cbr.onnx")) == 0
    assert api.build(dataset=pathlib.Path(dataset)) == 0
    assert api.base.inputs_meta["dataset"] == dataset
    out = tmp_path / "dir é #1" / "m n.vexoir"
    out.parent.mkdir()
    assert api.export_vexo(out) == 0
    fresh = VEXO()
    assert fresh.load_vexo(str(out)) == 0
    assert fresh.base.quantizer.quant_tab == api.base.quantizer.quant_tab
    assert fresh.base.inputs_meta["dataset"] == dataset
    api.base.temp_dir.cleanup()


def test_cropped_export_removes_its_weight_files_and_leaves_a_users_folder(built, tmp_path, logs, monkeypatch):
    api, _ = built
    monkeypatch.chdir(tmp_path)
    os.makedirs("check_external_data")
    (tmp_path / "check_external_data" / "w.npy").write_text("kept")
    folders = writing_weights(monkeypatch)
    assert api.export_vexo(str(tmp_path / "cut.vexo"), inputs=[api.base.ir.inputs[0]],
                           outputs=[api.base.ir.outputs[0]]) == 0
    assert folders == [os.path.join(api.base.temp_dir.name, "check_external_data")]
    assert not os.path.exists(folders[0])
    assert os.listdir("check_external_data") == ["w.npy"]
    assert (tmp_path / "check_external_data" / "w.npy").read_text() == "kept"


@pytest.mark.parametrize("kwargs, message", [
    ({"inputs": ("x",), "outputs": ("y",)}, "The inputs must be a list, please check your inputs list !"),
    ({"inputs": ["x"], "outputs": ("y",)}, "The outputs must be a list, please check your outputs list !"),
    ({"inputs": ["nope"], "outputs": ["y"]},
     "The input name nope can not be found in ir model, please check your input name !"),
    # A name that is no text is no tensor of the graph either.
    ({"inputs": [1], "outputs": ["y"]}, "The input name 1 can not be found in ir model, please check your input name !"),
    ({"inputs": [b"x"], "outputs": ["y"]},
     "The input name b'x' can not be found in ir model, please check your input name !"),
    # Arrays of names are no lists, whatever their truth value would be.
    ({"inputs": np.array(["x", "x"]), "outputs": ["y"]}, "The inputs must be a list, please check your inputs list !"),
    ({"inputs": ["x"], "outputs": np.array(["y", "y"])}, "The outputs must be a list, please check your outputs list !"),
])
def test_cropped_export_refusals_write_nothing(built, tmp_path, logs, kwargs, message):
    api, _ = built
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        api.export_vexo(str(tmp_path / "bad.vexo"), **kwargs)
    assert os.listdir(tmp_path) == []


def test_export_before_a_build(tmp_path, logs):
    api = VEXO()
    # A lone inputs keyword is a plain export.
    assert api.export_vexo(str(tmp_path / "x.vexo"), inputs=["x"]) == -1
    assert "VEXO model does not exist, please load & build model first!" in logs.bodies(40)
    with pytest.raises(ValueError, match="No such file"):
        api.export_vexo(str(tmp_path / "x.vexoir"))
    assert os.listdir(tmp_path) == [] and api.base.vexo_path_exported is None


def test_intermediate_file_from_a_loaded_model_file_is_refused_by_name(built, tmp_path, logs):
    # A model file holds no graph: the intermediate file cannot be made, and nothing is written.
    api, _ = built
    assert api.export_vexo(str(tmp_path / "a.vexo")) == 0
    loaded = VEXO()
    assert loaded.load_vexo(str(tmp_path / "a.vexo")) == 0
    with pytest.raises(ValueError, match="needs the model graph and its quantiser"):
        loaded.export_vexo(str(tmp_path / "b.vexoir"))
    assert os.listdir(tmp_path) == ["a.vexo"]
    assert loaded.export_vexo(str(tmp_path / "b.vexo")) == 0


def header(raw_version, size=0):
    return b"VEXO\0\0\0\0" + struct.pack("<QQ", raw_version, size)


def mini_file(config):
    text = base64.b64encode(json.dumps(config).encode())
    block = struct.pack("<I", len(text)) + b"\0" * 60 + text
    return header(4098, len(block)) + b"\0" * 40 + block


# A description that is no dictionary sets no table, and the platform check still runs.
DESC = "[1, -2.5, (None, True)]"


@pytest.mark.parametrize("content, result, level, message", [
    (header(2) + b"\0" * 64, 0, None, None),  # a full file whose body is unreadable still loads
    (mini_file({"description": DESC, "target_platform": "sx900"}), 0, None, None),
    (mini_file({"target_platform": "other"}), 0, None, None),  # no description: no platform check
    (mini_file({"description": DESC, "target_platform": "other"}), -1, 40,
     "The target_platform of '{p}' is 'other', but your config.target_platform is 'sx900'!"),
    (b"CYPTVEXO\x01\0\0\0rest", 0, 30,
     "The '{p}' is an encrypted model, please maek sure the model matches the target platform!"),
    (b"CYPTVEXO\x02\0\0\0rest", -1, 40, "The '{p}' is invalid (wrong magic)!"),
    (b"VEXA\0\0\0\0" + b"\0" * 60, -1, 40, "The '{p}' is invalid (wrong magic)!"),
    (header(0), -1, 40, "The '{p}' is invalid (wrong version)!"),
    (header(4096)[:8], -1, 40, "The '{p}' is invalid (wrong version)!"),
])
def test_synthetic_headers(tmp_path, logs, content, result, level, message):
    path = str(tmp_path / "m.vexo")
    with open(path, "wb") as f:
        f.write(content)
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    logs.clear()
    assert api.load_vexo(path) == result
    if message:
        assert message.format(p=path) in logs.bodies(level)
    else:
        assert logs.bodies(40) == []
    if result == -1:
        # the rejected file is not kept as the model: loading a sound one afterwards reads it
        good = mini_file({"description": DESC, "target_platform": "sx900"})
        (tmp_path / "good.vexo").write_bytes(good)
        assert api.load_vexo(str(tmp_path / "good.vexo")) == 0
        with open(api.base.check_vexo_path, "rb") as f:
            assert f.read() == good


def test_description_is_read_not_run(tmp_path, logs):
    path = str(tmp_path / "m.vexo")
    with open(path, "wb") as f:
        f.write(mini_file({"description": "__import__('os').system('touch pwned')", "target_platform": "q"}))
    api = VEXO()
    assert api.load_vexo(path) == 0
    assert api.base.quantizer is None and not os.path.exists("pwned")
    assert api.base.args is None


def test_missing_path_and_a_second_graph(built, tmp_path, logs):
    api = VEXO()
    assert api.load_vexo(str(tmp_path / "none.vexo")) == -1
    assert f"Invalid VEXO model path: {tmp_path / 'none.vexo'}" in logs.bodies(40)
    assert api.load_vexo("") == -1 and "Invalid VEXO model path: None" in logs.bodies(40)
    loaded, _ = built
    (tmp_path / "m.vexo").write_bytes(header(2))
    with pytest.raises(ValueError, match="The model has already been loaded, Please do not load again!"):
        loaded.load_vexo(str(tmp_path / "m.vexo"))


@pytest.mark.parametrize("first", [mini_file({"description": DESC, "target_platform": "sx900"}),
                                   b"CYPTVEXO\x01\0\0\0rest"], ids=["plain", "encrypted"])
def test_a_second_model_file_is_refused_and_the_same_one_accepted(tmp_path, logs, first):
    a, same, other = (str(tmp_path / n) for n in ("a.vexo", "same.vexo", "b.vexo"))
    for path, content in ((a, first), (same, first), (other, mini_file({"target_platform": "sx900"}))):
        with open(path, "wb") as f:
            f.write(content)
    api = VEXO()
    assert api.load_vexo(a) == 0
    assert api.load_vexo(a) == 0 and api.load_vexo(same) == 0
    with pytest.raises(ValueError, match=re.escape(
            f"The model '{a}' has already been loaded, Please do not load '{other}' again!")):
        api.load_vexo(other)
    with open(api.base.check_vexo_path, "rb") as f:
        assert f.read() == first


class Evil:
    def __reduce__(self):
        return (os.system, ("touch pwned",))


def test_intermediate_file_is_read_through_the_restricted_unpickler(tmp_path, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "bad.vexoir").write_bytes(pickle.dumps({"inputs_meta": Evil()}, protocol=4))
    with pytest.raises(ValueError, match="Refused to load the pickle file") as caught:
        VEXO().load_vexo(str(tmp_path / "bad.vexoir"))
    assert not (tmp_path / "pwned").exists()
    # The refusal alone, without the unpickler's traceback.
    assert str(caught.value).splitlines() == [
        f"ValueError: Refused to load the pickle file '{tmp_path / 'bad.vexoir'}': it names 'posix.system', which is "
        "not a NumPy array or scalar, a number, a string, bytes or a plain container!"]


@pytest.mark.parametrize("content", [b"\x80\x04garbage", b"\x80\x04", b"", b"not a pickle"])
def test_a_damaged_intermediate_file_is_named_in_the_error(tmp_path, logs, content):
    (tmp_path / "bad.vexoir").write_bytes(content)
    api = VEXO()
    with pytest.raises(ValueError, match=re.escape(f"The '{tmp_path / 'bad.vexoir'}' is not a readable intermediate "
                                                   "file (")) as caught:
        api.load_vexo(str(tmp_path / "bad.vexoir"))
    assert "Traceback" not in str(caught.value)
    assert api.base.ir is None and not os.path.exists(api.base.check_vexo_path)


@pytest.mark.parametrize("name", ["datetime-state", "bytes-a4-scalar", "bytes-S4-width"])
def test_intermediate_file_with_numpy_parts_that_crashed_numpy(tmp_path, logs, monkeypatch, name):
    payload, refused = hostile_pickles.CASES[name]
    monkeypatch.chdir(tmp_path)
    (tmp_path / "bad.vexoir").write_bytes(pickle.dumps({"model": None, "quant_tab": {"x": payload}}, protocol=4))
    with pytest.raises(ValueError, match=re.escape(f"Refused to load the pickle file '{tmp_path / 'bad.vexoir'}': "
                                                   f"{refused}")):
        VEXO().load_vexo(str(tmp_path / "bad.vexoir"))


@pytest.mark.parametrize("value, shown", [(float("inf"), "inf"), (float("nan"), "nan"), (1e30, "1e+30")])
def test_intermediate_file_with_a_zero_point_no_integer_holds(built, tmp_path, logs, value, shown):
    api, _ = built
    assert api.export_vexo(str(tmp_path / "a.vexoir")) == 0
    with open(tmp_path / "a.vexoir", "rb") as f:
        pkg = pickle.load(f)
    name = next(iter(pkg["quant_tab"]))
    pkg["quant_tab"][name]["zero_point"] = [value]
    with open(tmp_path / "a.vexoir", "wb") as f:
        pickle.dump(pkg, f, protocol=4)
    with pytest.raises(ValueError, match=re.escape(f"quant_tab['{name}']['zero_point'] holds {shown}, which is no "
                                                   "64-bit integer")):
        VEXO().load_vexo(str(tmp_path / "a.vexoir"))


def without(*keys):
    return lambda pkg: [pkg.pop(k) for k in keys]


def setting(key, value):
    return lambda pkg: pkg.__setitem__(key, value)


# Entries missing or of another kind: the reader indexed them and handed them to bindings,
# whose errors named no file and no entry.
@pytest.mark.parametrize("edit, why", [
    (without("vexo"), "it lacks the entries 'vexo'"),
    (without("args", "dynamic_diff"), "it lacks the entries 'args', 'dynamic_diff'"),
    (setting("model", None), "its entry 'model' holds NoneType, not an ONNX model"),
    (setting("qat", "x"), "its entry 'qat' holds str, not a bool"),
    (setting("vexo", 5), "its entry 'vexo' holds int, not bytes or None"),
    (setting("expand_batch_size", "1"), "its entry 'expand_batch_size' holds str, not an int"),
    (setting("npu_target", 5), "its entry 'npu_target' holds int, not a str or None"),
    (setting("initializer_dat", 5), "its entry 'initializer_dat' holds int, not a dict or None"),
    (setting("inputs_meta", []), "its entry 'inputs_meta' holds list, not a dict"),
])
def test_intermediate_file_with_malformed_entries_is_refused_naming_them(built, tmp_path, logs, edit, why):
    api, _ = built
    path = tmp_path / "a.vexoir"
    assert api.export_vexo(str(path)) == 0
    pkg = pickle.loads(path.read_bytes())
    edit(pkg)
    path.write_bytes(pickle.dumps(pkg, protocol=4))
    fresh = VEXO()
    with pytest.raises(ValueError, match=re.escape(f"The '{path}' is no complete intermediate file: {why}!")):
        fresh.load_vexo(str(path))
    assert fresh.base.ir is None


def test_intermediate_file_whose_model_misses_an_input_is_refused(built, tmp_path, logs):
    import onnx
    api, _ = built
    assert api.export_vexo(str(tmp_path / "a.vexoir")) == 0
    with open(tmp_path / "a.vexoir", "rb") as f:
        pkg = pickle.load(f)
    model = pkg["model"] if isinstance(pkg["model"], onnx.ModelProto) else onnx.load_from_string(pkg["model"])
    conv = next(n for n in model.graph.node if n.op_type == "Conv")
    del conv.input[1:]
    pkg["model"] = model if isinstance(pkg["model"], onnx.ModelProto) else model.SerializeToString()
    with open(tmp_path / "a.vexoir", "wb") as f:
        pickle.dump(pkg, f, protocol=4)
    with pytest.raises(ValueError, match=re.escape(f"The node Conv('{conv.name}') has 1 inputs, but its operator "
                                                   "needs at least 2!")):
        VEXO().load_vexo(str(tmp_path / "a.vexoir"))


# A description is a convenience: one whose table cannot be read leaves the model loaded
# and says why at debug level.
@pytest.mark.parametrize("literal, shown", [("1e30", "1e+30"), ("1e999", "inf"), ("-1e999", "-inf")])
def test_description_with_a_zero_point_no_integer_holds(tmp_path, logs, literal, shown):
    tab = {"x": {"name": "x", "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-1.0], "max": [1.0],
                 "scale": [0.01], "zero_point": ["ZP"]}}
    desc = repr({"quant_tab": tab, "attrs": {}}).replace("'ZP'", literal)
    path = str(tmp_path / "m.vexo")
    with open(path, "wb") as f:
        f.write(mini_file({"description": desc, "target_platform": "sx900"}))
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_vexo(path) == 0
    assert (f"the description of '{path}' was not read: ValueError: quant_tab['x']['zero_point'] holds {shown}, which is no "
            "64-bit integer") in logs.bodies(10)


# Names are whole strings: a NUL inside one once cut it short on the way back, so that two
# entries became one and an extra field took a known field's place.
def test_description_names_holding_a_nul_come_back_whole(tmp_path, logs):
    def entry(name):
        return {"name": name, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-1.0], "max": [1.0],
                "scale": [0.01], "zero_point": [0], "note\0max": 7,
                "fake_convert": {"c\0d": {"min": [0.0], "max": [1.0], "dtype": "int8", "qtype": None}}}
    tab = {"a\0b": entry("a\0b"), "a": entry("a")}
    path = str(tmp_path / "m.vexo")
    with open(path, "wb") as f:
        f.write(mini_file({"description": repr({"quant_tab": tab, "attrs": {}}), "target_platform": "sx900"}))
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_vexo(path) == 0
    got = api.base.quantizer.quant_tab
    assert list(got) == ["a\0b", "a"]
    for name, e in got.items():
        assert e["name"] == name and e["max"] == [1.0] and e["note\0max"] == 7
        assert list(e["fake_convert"]) == ["c\0d"]


def test_config_that_differs_from_the_intermediate_file(built, tmp_path, logs):
    api, _ = built
    assert api.export_vexo(str(tmp_path / "a.vexoir")) == 0
    other = VEXO()
    assert other.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx610") == 0
    with pytest.raises(ValueError, match="The config of epxort_vexoir is inconsistent with load_vexoir"):
        other.load_vexo(str(tmp_path / "a.vexoir"))
    assert other.base.inputs_meta == api.base.inputs_meta


def test_encryption_tool(built, tmp_path, logs, monkeypatch, capfd):
    api, _ = built
    src = tmp_path / "my model.vexo"
    assert api.export_vexo(str(src)) == 0
    monkeypatch.setenv("VEXO_CRYPT_KEY", "a passphrase of the site")
    monkeypatch.delenv("VEXO_CRYPT_KEY_FILE", raising=False)
    out = tmp_path / "sealed model.vexo"
    mine = tmp_path / "sealed model.vexo.tmp"  # a user's file that a fixed temporary name would replace
    mine.write_bytes(b"mine")
    assert api.get_encrypted_vexo_model(str(src), str(out), 1) == 0
    assert mine.read_bytes() == b"mine" and sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []
    sealed = out.read_bytes()
    assert sealed[:12] == b"CYPTVEXO\x01\0\0\0" and src.read_bytes()[64:200] not in sealed
    fresh = VEXO()
    assert fresh.load_vexo(str(out)) == 0
    assert any("is an encrypted model" in m for m in logs.bodies(30))
    # Without the key setting, or with a bad level, the tool refuses: its exit code comes back.
    monkeypatch.delenv("VEXO_CRYPT_KEY")
    assert api.get_encrypted_vexo_model(str(src), str(tmp_path / "n.vexo"), 1) == 2
    monkeypatch.setenv("VEXO_CRYPT_KEY", "k")
    assert api.get_encrypted_vexo_model(str(src), str(tmp_path / "n.vexo"), "high") == 1
    assert api.get_encrypted_vexo_model(str(tmp_path / "cbr.onnx"), str(tmp_path / "n.vexo"), 1) == 3
    assert not (tmp_path / "n.vexo").exists()
    assert "no key" in capfd.readouterr().err
    # a NUL would cut the argument the tool gets: the sealed file would land at "n.vexo"
    for args in ((str(src), str(tmp_path / "n.vexo") + "\0x", 1), (str(src) + "\0x", str(tmp_path / "n.vexo"), 1),
                 (str(src), str(tmp_path / "n.vexo"), "1\0 2")):
        with pytest.raises(ValueError, match="embedded null"):
            api.get_encrypted_vexo_model(*args)
    assert not (tmp_path / "n.vexo").exists()
