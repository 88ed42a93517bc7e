"""The demo project's files: the template copy with the model's install rule, the start
script and the main source renamed after the model, and the metadata the generator reads."""
import os
import shutil
import stat
import subprocess
import types

import pytest

from vexo.api import app_emit

TEMPLATE = os.path.join(os.path.dirname(app_emit.current_file_path), "..", "3rdparty", "app_emit")
RULE = "\ninstall(PROGRAMS ${CMAKE_SOURCE_DIR}/../%s DESTINATION ./)"


def template_bytes(name):
    with open(os.path.join(TEMPLATE, name), "rb") as f:
        return f.read()


def test_template_copy_and_install_rule(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    app_emit._gen_demo_file("a/b/demo", {"vexo_name": "m.vexo"})  # parents made, no model file here
    for rel in ("CMakeLists.txt", "README.md", os.path.join("src", "main.cc")):
        src, dst = os.path.join(TEMPLATE, rel), os.path.join("a/b/demo", rel)
        assert open(dst, "rb").read() == open(src, "rb").read()
        assert os.stat(dst).st_mtime == os.stat(src).st_mtime
        assert stat.S_IMODE(os.stat(dst).st_mode) == stat.S_IMODE(os.stat(src).st_mode)

    (tmp_path / "m.vexo").write_bytes(b"model")
    app_emit._gen_demo_file("demo", {"vexo_name": "m.vexo"})
    assert (tmp_path / "demo" / "CMakeLists.txt").read_bytes() == template_bytes("CMakeLists.txt") + (
        RULE % "m.vexo").encode()

    (tmp_path / "demo" / "keep.txt").write_text("mine")
    with pytest.raises(FileExistsError):
        app_emit._gen_demo_file("demo", {"vexo_name": "m.vexo"})
    assert (tmp_path / "demo" / "keep.txt").read_text() == "mine"
    # The model name is read after the copy: a missing key leaves the copied tree.
    with pytest.raises(KeyError):
        app_emit._gen_demo_file("other", {})
    assert (tmp_path / "other" / "README.md").exists()


def failing_run():
    """An API object whose reference run fails, as a run on no inputs does."""
    def inference(inputs, data_format):
        raise RuntimeError("the model takes 1 input, got %d" % len(inputs))
    return types.SimpleNamespace(vexo_runtime=object(), inputs_meta={"attrs": {}},
                                 args=types.SimpleNamespace(dynamic_input=None), inference=inference)


@pytest.mark.parametrize("folder, cfg, error", [
    ("demo", {"inputs": [], "vexo_name": "m.vexo"}, RuntimeError),   # the reference run fails
    ("a/b/demo", {"inputs": None}, KeyError),                         # after the copy, in missing parents
    ("a/b/demo", {"vexo_name": "m.vexo"}, KeyError),
    ("./x/../demo", {"inputs": [], "vexo_name": "m.vexo"}, RuntimeError),
])
def test_a_failed_generation_leaves_nothing(tmp_path, monkeypatch, folder, cfg, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        app_emit.gen_cpp(dict(cfg, output_folder=folder), failing_run())
    assert os.listdir(tmp_path) == []


def test_a_project_is_made_only_at_the_folder_named(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    cfg = {"output_folder": "./x/../demo", "inputs": None, "vexo_name": "m.vexo"}
    assert app_emit.gen_cpp(cfg, failing_run()) == 0
    assert os.listdir(tmp_path) == ["demo"]  # no "x" made on the way, no staging folder left
    assert sorted(os.listdir(tmp_path / "demo")) == sorted(os.listdir(TEMPLATE) + ["run.sh"])
    assert stat.S_IMODE(os.stat(tmp_path / "demo").st_mode) == stat.S_IMODE(os.stat(TEMPLATE).st_mode)
    assert 'Folder named "./x/../demo" should be created.' in logs.infos[-1]
    # The name that leads to an existing project is refused, and the project kept.
    (tmp_path / "demo" / "keep.txt").write_text("mine")
    for name in ("./x/../demo", "demo/"):
        with pytest.raises(FileExistsError):
            app_emit.gen_cpp(dict(cfg, output_folder=name), failing_run())
    assert (tmp_path / "demo" / "keep.txt").read_text() == "mine" and os.listdir(tmp_path) == ["demo"]
    app_emit._gen_demo_file("y/../z/../other", {"vexo_name": "m.vexo"})
    assert sorted(os.listdir(tmp_path)) == ["demo", "other"]


MAIN = (
    "// vexo_app_ctx above main stays\n"
    "static int input_buffer = 0;\r\n"
    "  int main_not_here() { return vexo_app_ctx; }\r"
    "int main(int argc, char** argv) {\n"
    '  const char* m = "model.vexo"; const char* t = "test.npy"; // model_vexo test_npy\n'
    "  ctx(vexo_app_ctx, &input_buffer, input_buffer[0], output_buffer);\n"
    "  keep(input_buffers, my_input_buffer, input_buffer_size, xmodel.vexo);\n"
    "}\n")


def project(tmp_path, main=MAIN):
    (tmp_path / "src").mkdir(exist_ok=True)
    (tmp_path / "src" / "main.cc").write_bytes(main.encode())
    return str(tmp_path)


def test_main_source_edits(tmp_path):
    app_emit._gen_custom_code(project(tmp_path), "yolo-v5s.vexo", ["a.npy", "b.npy"])
    assert (tmp_path / "src" / "main.cc").read_text() == (
        "// vexo_app_ctx above main stays\n"
        "static int input_buffer = 0;\n"
        "  int main_not_here() { return vexo_app_ctx; }\n"
        "int main(int argc, char** argv) {\n"
        '  const char* m = "yolo-v5s.vexo"; const char* t = "data/inputs/a.npy#data/inputs/b.npy";'
        " // yolo-v5s.vexo data/inputs/a.npy#data/inputs/b.npy\n"
        "  ctx(yolo_v5s_ctx, &yolo_v5s_input_buffer, yolo_v5s_input_buffer[0], yolo_v5s_output_buffer);\n"
        "  keep(input_buffers, my_input_buffer, input_buffer_size, xmodel.vexo);\n"
        "}\n")
    assert (tmp_path / "run.sh").read_text() == (
        'ROOT_PWD=$( cd -P "$( dirname "$0" )" && pwd )\n'
        "export LD_LIBRARY_PATH=${ROOT_PWD}/lib/\n"
        "./vexo_app_demo yolo-v5s.vexo data/inputs/a.npy#data/inputs/b.npy\n")


@pytest.mark.parametrize("vexo_name, base", [
    ("mobilenet_v2.vexo", "mobilenet_v2"), ("yolo-v5s.vexo", "yolo_v5s"), ("resnet50.int8.vexo", "resnet50"),
    ("3d unet.vexo", "model_3d_unet"), ("-net.vexo", "_net"), ("my model (final).vexo", "my_model_final_"),
    ("net", "net"), ("\u0663net.vexo", "model_\u0663net"), ("caf\u00e9-1.vexo", "caf\u00e9_1"),
    ("e\u0301t\u00e9.vexo", "e_t\u00e9"),  # a combining mark is no word character
    # digits beyond the decimal ones start no identifier either; a fraction is no digit
    ("\u00b2net.vexo", "model_\u00b2net"), ("\u2460net.vexo", "model_\u2460net"), ("\u00bdnet.vexo", "\u00bdnet"),
])
def test_model_identifier(tmp_path, vexo_name, base):
    app_emit._gen_custom_code(project(tmp_path, "int main() { vexo_app_ctx; }\n"), vexo_name, None)
    assert (tmp_path / "src" / "main.cc").read_text(encoding="utf-8") == "int main() { %s_ctx; }\n" % base


def test_replacements_are_literal_and_run_on_the_result(tmp_path):
    app_emit._gen_custom_code(project(tmp_path, "int main() { model.vexo; test.npy; }\n"), "input_buffer.vexo",
                              ["$1&$0.npy"])
    # The inserted model name is renamed again by the buffer step.
    assert (tmp_path / "src" / "main.cc").read_text() == (
        "int main() { input_buffer_input_buffer.vexo; data/inputs/$1&$0.npy; }\n")


@pytest.mark.parametrize("vexo_name, inputs, command", [
    ("m.vexo", None, "./vexo_app_demo m.vexo"),
    ("m.vexo", [], "./vexo_app_demo m.vexo "),
    ("my model.vexo", ["it's.npy"], "./vexo_app_demo 'my model.vexo' 'data/inputs/it'\"'\"'s.npy'"),
    ("#m.vexo", ["a.npy"], "./vexo_app_demo '#m.vexo' data/inputs/a.npy"),
    ("m$(id).vexo", ["a;b.npy"], "./vexo_app_demo 'm$(id).vexo' 'data/inputs/a;b.npy'"),
])
def test_start_command_words(tmp_path, vexo_name, inputs, command):
    app_emit._gen_custom_code(project(tmp_path, "int main() { test.npy; }\n"), vexo_name, inputs)
    assert (tmp_path / "run.sh").read_text().splitlines()[2] == command
    if inputs == []:  # an empty input argument removes the token
        assert (tmp_path / "src" / "main.cc").read_text() == "int main() { ; }\n"


def test_start_script_finds_its_own_folder(tmp_path):
    """A blank in the path, a link to the script's folder and a SOURCE set by the caller
    all leave LD_LIBRARY_PATH on the real folder's lib/."""
    real = tmp_path / "my demo"
    real.mkdir()
    app_emit._gen_custom_code(project(real, "int main() {}\n"), "m.vexo", ["a b.npy"])
    demo = real / "vexo_app_demo"
    demo.write_text('#!/bin/sh\nprintf "%s\\n" "$LD_LIBRARY_PATH" "$@"\n')
    demo.chmod(0o755)
    os.symlink(real, tmp_path / "link")
    env = dict(os.environ, SOURCE="/elsewhere/x")
    out = subprocess.run(["sh", str(tmp_path / "link" / "run.sh")], cwd=real, env=env, capture_output=True,
                         text=True, check=True).stdout
    assert out.splitlines() == [str(real.resolve()) + "/lib/", "m.vexo", "data/inputs/a b.npy"]


@pytest.mark.parametrize("vexo_name, inputs", [
    ('m".vexo', None), ("m\\x.vexo", None), ("m\n.vexo", None), ("m.vexo", ["a\\b.npy"]), ("m.vexo", ['q".npy']),
])
def test_names_the_source_cannot_carry_are_refused_first(tmp_path, logs, vexo_name, inputs):
    project(tmp_path)
    with pytest.raises(ValueError):
        app_emit._gen_custom_code(str(tmp_path), vexo_name, inputs)
    assert "holds a backslash, a double quote or a line break" in logs.errors[0]
    assert not (tmp_path / "run.sh").exists()
    assert (tmp_path / "src" / "main.cc").read_bytes() == MAIN.encode()


def test_main_source_missing_after_run_script(tmp_path):
    with pytest.raises(FileNotFoundError):
        app_emit._gen_custom_code(str(tmp_path), "m.vexo", None)
    assert (tmp_path / "run.sh").exists()


def meta_api(attrs):
    return types.SimpleNamespace(inputs_meta={"attrs": attrs})


def test_meta_info_orders_and_cleans():
    a, b = {"is_output": False, "idx": 1, "shape": [1]}, {"is_output": False, "idx": 0, "shape": [2]}
    outs = {"output:0": 2, "a/b.c": 0, "x__y": 1, "/x": 3, "::": 4, "r\u00e9s:1": 5}
    attrs = {"in_a": a, **{k: {"is_output": True, "idx": v} for k, v in outs.items()}, "in_b": b,
             "odd1": {"is_output": 1, "idx": 9}, "odd0": {"is_output": 0, "idx": 9}}
    meta = app_emit._get_meta_info(meta_api(attrs))
    assert list(meta) == ["inputs_meta", "outputs_name"]
    assert meta["inputs_meta"][0] is b and meta["inputs_meta"][1] is a
    assert meta["outputs_name"] == ["a_b_c", "x__y", "output_0", "_x", "_", "r\u00e9s_1"]


def test_meta_info_gap_names_the_missing_index():
    attrs = {"a": {"is_output": False, "idx": 0}, "b": {"is_output": False, "idx": 2}}
    with pytest.raises(KeyError) as e:
        app_emit._get_meta_info(meta_api(attrs))
    assert e.value.args == (1,)


@pytest.mark.skipif(not shutil.which("cmake"), reason="cmake is not installed")
@pytest.mark.parametrize("vexo_name", ["a) message(FATAL_ERROR x) #.vexo", "my model ${HOME};x.vexo"])
def test_install_rule_keeps_an_odd_model_name_one_path(tmp_path, monkeypatch, vexo_name):
    monkeypatch.chdir(tmp_path)
    (tmp_path / vexo_name).write_bytes(b"model")
    app_emit._gen_demo_file("demo", {"vexo_name": vexo_name})
    rule = (tmp_path / "demo" / "CMakeLists.txt").read_text()[len(template_bytes("CMakeLists.txt")):]
    # The rule as CMake reads it: one file argument, the name as it stands.
    script = tmp_path / "rule.cmake"
    script.write_text('function(install kind file)\n  message(STATUS "[${ARGC}] ${file}")\nendfunction()\n'
                      + rule + "\n")
    out = subprocess.run(["cmake", "-P", str(script)], cwd=tmp_path / "demo", capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == "-- [4] %s/../%s" % (tmp_path / "demo", vexo_name)
