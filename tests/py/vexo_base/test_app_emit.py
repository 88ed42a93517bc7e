"""app_emit: the deployment project request, its checks, and the hand-over to the generator."""
import os
import sys
import types

import pytest

from build_models import loaded_api


@pytest.fixture
def api(tmp_path, logs):
    a = loaded_api(str(tmp_path))
    a.base.vexo_path_exported = str(tmp_path / "out" / "m.vexo")
    logs.clear()
    return a


@pytest.fixture
def generator(monkeypatch):
    """A stand-in for the code generator: records its configuration and fills the folder."""
    calls = []

    def gen_cpp(cfg, base):
        calls.append((dict(cfg), base))
        os.makedirs(cfg["output_folder"], exist_ok=True)
        with open(os.path.join(cfg["output_folder"], "README.md"), "w") as f:
            f.write("demo")
        return 0
    monkeypatch.setitem(sys.modules, "vexo.api.app_emit", types.SimpleNamespace(gen_cpp=gen_cpp))
    return calls


def test_nothing_happens_before_an_export(tmp_path, logs):
    a = loaded_api(str(tmp_path))
    assert a.app_emit(str(tmp_path / "proj"), inputs=["nowhere.npy"], overwrite=True) == -1
    assert "Please call 'export_vexo' first! skip app_emit!" in logs.warnings[0]
    assert not (tmp_path / "proj").exists()


def test_configuration_handed_to_the_generator(api, tmp_path, generator):
    x = tmp_path / "x.npy"
    x.write_bytes(b"")
    folder = str(tmp_path / "proj")
    assert api.app_emit(folder, inputs=str(x)) == 0
    cfg, base = generator[0]
    assert list(cfg) == ["path", "inputs", "vexo_name", "output_folder"]
    assert cfg == {"path": str(tmp_path / "out"), "inputs": [str(x)], "vexo_name": "m.vexo", "output_folder": folder}
    assert base is api.base
    api.base.vexo_path_exported = "m.vexo"
    assert api.app_emit(str(tmp_path / "other")) == 0
    assert generator[1][0]["path"] == "" and generator[1][0]["inputs"] is None


@pytest.mark.parametrize("inputs, message", [
    (["a.npy", "b.npy"], "Feed 2 inputs, but the model has 1 inputs!"),
    (["missing.npy"], "The input file 'missing.npy' not found!"),
])
def test_input_errors_come_before_anything_is_removed(api, tmp_path, logs, generator, monkeypatch, inputs, message):
    monkeypatch.chdir(tmp_path)
    assert api.app_emit("proj") == 0  # a project the request made
    logs.clear()
    with pytest.raises(ValueError):
        api.app_emit("proj", inputs=inputs, overwrite=True)
    assert message in logs.errors[0]
    assert (tmp_path / "proj" / "README.md").exists()


def test_existing_folders_and_the_overwrite_flag(api, tmp_path, logs, generator):
    made = tmp_path / "made"
    assert api.app_emit(str(made)) == 0
    (made / "stale.txt").write_text("old")

    assert api.app_emit(str(made)) == -1  # the default keeps it
    assert ("The output_folder '%s' already exists, please set 'overwrite=True', skip app_emit!" % made
            in logs.warnings[-1])
    for flag in (None, 0, ""):            # no removal and no message: generated into it
        logs.clear()
        assert api.app_emit(str(made), overwrite=flag) == 0
        assert logs.warnings == [] and (made / "stale.txt").exists()

    assert api.app_emit(str(made), overwrite=True) == 0
    assert "overwrite is set True, remove folder and re-create files." in logs.warnings[-1]
    assert not (made / "stale.txt").exists() and (made / "README.md").exists()

    empty = tmp_path / "empty"
    empty.mkdir()
    assert api.app_emit(str(empty), overwrite=True) == 0 and (empty / "README.md").exists()


def test_a_folder_named_through_a_missing_one(api, tmp_path, logs, monkeypatch):
    """A name "x/../made" with no x names the folder made: the generator makes no x, and the
    request marks and overwrites the folder that it did make."""
    def gen_cpp(cfg, base):
        os.makedirs(os.path.normpath(cfg["output_folder"]))
        return 0
    monkeypatch.setitem(sys.modules, "vexo.api.app_emit", types.SimpleNamespace(gen_cpp=gen_cpp))
    monkeypatch.chdir(tmp_path)
    assert api.app_emit("x/../made") == 0
    assert os.listdir(tmp_path / "made") == [".vexo_app_emit"]
    assert api.app_emit("x/../made") == -1
    assert api.app_emit("x/../made", overwrite=True) == 0 and logs.errors == []
    assert "overwrite is set True, remove folder and re-create files." in logs.warnings[-1]


@pytest.mark.parametrize("earlier", [False, True], ids=["new_folder", "over_a_project"])
def test_a_failed_generation_leaves_no_half_project_and_the_retry_runs(api, tmp_path, logs, generator, monkeypatch,
                                                                       earlier):
    folder = tmp_path / "proj"
    if earlier:
        assert api.app_emit(str(folder)) == 0
    good = sys.modules["vexo.api.app_emit"]

    def failing(cfg, base):  # copies the template, then fails on the way
        os.makedirs(cfg["output_folder"])
        (folder / "CMakeLists.txt").write_text("template")
        raise RuntimeError("the golden run failed")
    monkeypatch.setitem(sys.modules, "vexo.api.app_emit", types.SimpleNamespace(gen_cpp=failing))
    with pytest.raises(Exception, match="the golden run failed"):
        api.app_emit(str(folder), overwrite=True)
    assert not folder.exists()
    monkeypatch.setitem(sys.modules, "vexo.api.app_emit", good)
    logs.clear()
    assert api.app_emit(str(folder), overwrite=True) == 0
    assert sorted(os.listdir(folder)) == [".vexo_app_emit", "README.md"] and logs.errors == []


@pytest.mark.parametrize("target", ["user", "file", "root", "home", "cwd", "cwd_parent"])
def test_overwrite_refuses_what_the_request_did_not_make(api, tmp_path, logs, generator, monkeypatch, target):
    if target in ("cwd", "cwd_parent"):
        # A project the user works inside: emptying it cannot make a new one in its place.
        assert api.app_emit(str(tmp_path / "proj")) == 0
        (tmp_path / "proj" / "src").mkdir()
        monkeypatch.chdir(tmp_path / "proj" / ("." if target == "cwd" else "src"))
        path, why = ("." if target == "cwd" else ".."), "it holds the current working directory"
        generator.clear()
        logs.clear()
    elif target == "user":
        path = tmp_path / "mine"
        path.mkdir()
        (path / "thesis.tex").write_text("keep")
        why = "it holds files that app_emit did not make"
    elif target == "file":
        path = tmp_path / "notes.txt"
        path.write_text("keep")
        why = "it is not a folder made by app_emit"
    elif target == "root":
        path, why = "/", "it is the root or a home folder"
    else:
        home = tmp_path / "home"
        home.mkdir()
        monkeypatch.setenv("HOME", str(home))
        path, why = home, "it is the root or a home folder"
    with pytest.raises(ValueError):
        api.app_emit(str(path), overwrite=True)
    assert f"The output_folder '{path}' can not be overwritten: {why}!" in logs.errors[0]
    assert generator == [] and os.path.exists(path)
    if target.startswith("cwd"):
        assert (tmp_path / "proj" / "README.md").read_text() == "demo"


def test_without_the_generator_the_request_ends_before_removing(api, tmp_path, logs, monkeypatch):
    monkeypatch.setitem(sys.modules, "vexo.api.app_emit", None)  # as when the module is absent
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(ValueError, match="import of vexo.api.app_emit halted"):
        api.app_emit(str(empty), overwrite=True)
    assert empty.exists()


@pytest.mark.parametrize("exported, input_name, why", [
    ('m".vexo', None, "holds a backslash, a double quote or a line break"),
    ("m.vexo", "a\\b.npy", "holds a backslash, a double quote or a line break"),
    ("m.vexo", "x#y.npy", "holds a '#', which separates the input files"),  # the demo would read "x" and "y.npy"
])
def test_names_the_demo_cannot_carry_are_refused_before_removing(api, tmp_path, logs, generator, exported,
                                                                  input_name, why):
    made = tmp_path / "made"
    assert api.app_emit(str(made)) == 0
    api.base.vexo_path_exported = str(tmp_path / exported)
    inputs = None
    if input_name:
        inputs = tmp_path / input_name
        inputs.write_bytes(b"")
    logs.clear()
    with pytest.raises(ValueError):
        api.app_emit(str(made), inputs=inputs and str(inputs), overwrite=True)
    assert why in logs.errors[0]
    assert len(generator) == 1 and (made / "README.md").exists()
