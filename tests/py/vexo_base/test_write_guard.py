"""The API object's outputs never replace a file its calls read: the source model, its
external data, the dataset list, or another output of the same call. Each refusal comes
before anything is written, and the file it protects keeps its bytes."""
import os

import onnx
import pytest

from build_models import conv_bn_relu, loaded_api, write_dataset
from vexo.api.vexo_api import VEXO

REFUSED = "nothing is written over a file that is read"


def snapshot(*paths):
    return {str(p): open(p, "rb").read() for p in paths}


@pytest.fixture
def built(tmp_path, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    api = loaded_api(str(tmp_path))
    dataset, _ = write_dataset(str(tmp_path / "data"))
    assert api.build(dataset=dataset) == 0
    logs.clear()
    return api, tmp_path, dataset


@pytest.mark.parametrize("target, what", [
    (lambda d, ds: d / "cbr.onnx", "the source model"),
    (lambda d, ds: (os.symlink(d / "cbr.onnx", d / "alias.vexo"), d / "alias.vexo")[1], "the source model"),
    (lambda d, ds: ds, "the dataset list"),
    (lambda d, ds: d / "cbr.onnx.vexoir", None),                       # its model file is cbr.onnx.vexo: allowed
    (lambda d, ds: (os.symlink(d / "cbr.onnx", d / "m.vexo"), d / "m.vexoir")[1], "the source model"),
], ids=["model", "link-to-model", "dataset", "intermediate-beside", "intermediate-model-file"])
def test_export_never_replaces_what_was_read(built, logs, target, what):
    api, d, dataset = built
    before = snapshot(d / "cbr.onnx", dataset)
    path = target(d, dataset)
    if what is None:
        assert api.export_vexo(str(path)) == 0
    else:
        with pytest.raises(ValueError, match=REFUSED) as err:
            api.export_vexo(str(path))
        assert what in str(err.value)
    assert snapshot(d / "cbr.onnx", dataset) == before


def test_a_cropped_export_never_replaces_what_was_read(built, logs):
    api, d, dataset = built
    before = snapshot(d / "cbr.onnx")
    os.symlink(d / "cbr.onnx", d / "cut.edit.onnx")
    with pytest.raises(ValueError, match=r"cropped graph's ONNX file .*the source model"):
        api.export_vexo(str(d / "cut.vexoir"), inputs=["x"], outputs=["y"])
    assert snapshot(d / "cbr.onnx") == before
    assert not (d / "cut.vexo").exists() and not (d / "cut.vexoir").exists()


def external_model(folder):
    path = folder / "ext.onnx"
    onnx.save(conv_bn_relu(), str(path), save_as_external_data=True, all_tensors_to_one_file=True,
              location="weights.bin", size_threshold=0)
    return path


def test_an_export_over_the_models_external_data_is_refused(tmp_path, logs):
    path = external_model(tmp_path)
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
    assert api.load_onnx(str(path)) == 0
    before = snapshot(tmp_path / "weights.bin")
    with pytest.raises(ValueError, match=r"the source model's external data .*weights.bin"):
        api.export_vexo(str(tmp_path / "weights.bin"))
    assert snapshot(tmp_path / "weights.bin") == before


def test_optimize_onnx_never_replaces_the_model_or_its_data(tmp_path, logs):
    path = external_model(tmp_path)
    before = snapshot(path, tmp_path / "weights.bin")
    for out, what in ((tmp_path / "weights.vexo", "the external data of tensor"),):
        api = VEXO()
        assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
        os.symlink(tmp_path / "weights.bin", out)
        with pytest.raises(ValueError, match=REFUSED) as err:
            api.optimize_onnx(str(path), str(tmp_path / "weights.onnx"))
        assert what in str(err.value)
    # In check mode the optimised model itself is written too.
    api = VEXO(verbose="debug")
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
    with pytest.raises(ValueError, match=r"the optimised model .*the source model"):
        api.optimize_onnx(str(path), str(path))
    assert snapshot(path, tmp_path / "weights.bin") == before


@pytest.mark.parametrize("make, why", [
    (lambda d, out: os.symlink(out / "weights.bin", d / "weights.bin"), "outside the model's folder"),
    (lambda d, out: os.mkfifo(d / "weights.bin"), "is a FIFO"),
], ids=["link-out", "fifo"])
def test_optimize_onnx_reads_external_data_only_inside_the_models_folder(tmp_path, logs, make, why):
    d, out = tmp_path / "model", tmp_path / "out"
    d.mkdir()
    out.mkdir()
    path = external_model(d)
    os.replace(d / "weights.bin", out / "weights.bin")
    make(d, out)
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
    with pytest.raises(ValueError, match=r"The external data of tensor '.+' at 'weights.bin' is refused") as err:
        api.optimize_onnx(str(path), str(tmp_path / "opt.onnx"))
    assert why in str(err.value)
    assert not (tmp_path / "opt.onnx").exists()


def test_hybrid_step1_never_replaces_its_dataset_list(tmp_path, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    api = loaded_api(str(tmp_path))
    _, samples = write_dataset(str(tmp_path / "data"))
    # The list named as step 1's state file would be.
    (tmp_path / "cbr.data").write_text((tmp_path / "data" / "list.txt").read_text().replace("s", "data/s"))
    before = snapshot(tmp_path / "cbr.data")
    assert api.hybrid_quantization_step1(str(tmp_path / "cbr.data")) == -1
    assert any("the state file of step 1" in e and "the dataset list" in e for e in logs.errors)
    assert snapshot(tmp_path / "cbr.data") == before
    assert not (tmp_path / "cbr.model").exists() and api.base.quantizer is None


def test_app_emit_never_removes_the_model_file_it_packs(tmp_path, logs, monkeypatch):
    import sys
    import types
    monkeypatch.setitem(sys.modules, "vexo.api.app_emit",
                        types.SimpleNamespace(gen_cpp=lambda cfg, base: os.makedirs(cfg["output_folder"],
                                                                                    exist_ok=True) or 0))
    api = loaded_api(str(tmp_path))
    project = tmp_path / "proj"
    assert api.app_emit(str(project)) == -1  # nothing exported yet
    project.mkdir()
    (project / ".vexo_app_emit").write_text("vexo app_emit\n")
    (project / "m.vexo").write_bytes(b"model")
    api.base.vexo_path_exported = str(project / "m.vexo")
    with pytest.raises(ValueError, match=r"can not be overwritten: it holds the exported model file"):
        api.app_emit(str(project), overwrite=True)
    assert (project / "m.vexo").read_bytes() == b"model"


def test_a_calibration_line_without_a_file_for_every_input_is_named(tmp_path, logs):
    import numpy as np
    from onnx import helper
    x = helper.make_tensor_value_info("x", 1, [1, 3, 4, 4])
    z = helper.make_tensor_value_info("z", 1, [1, 3, 4, 4])
    y = helper.make_tensor_value_info("y", 1, [1, 3, 4, 4])
    model = helper.make_model(helper.make_graph([helper.make_node("Add", ["x", "z"], ["y"])], "g", [x, z], [y]),
                              opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, str(tmp_path / "two.onnx"))
    for name in ("a", "b"):
        np.save(tmp_path / f"{name}.npy", np.zeros((1, 3, 4, 4), np.float32))
    (tmp_path / "list.txt").write_text("a.npy b.npy\n\na.npy\n")
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0], [0, 0, 0]], std_values=[[1, 1, 1], [1, 1, 1]],
                      target_platform="sx900") == 0
    assert api.load_onnx(str(tmp_path / "two.onnx")) == 0
    with pytest.raises(ValueError) as err:
        api.build(dataset=str(tmp_path / "list.txt"))
    assert (f"Line 3 of the dataset list '{tmp_path / 'list.txt'}' has 1 entries, but the model has 2 inputs!"
            in str(err.value))


@pytest.mark.parametrize("road", ["build", "hybrid_quantization_step1", "gdq"])
@pytest.mark.parametrize("second, fault", [
    ("s 1.npy", "Unsupport file {s}"),
    # Every piece looks like a file name: the missing one is named with its line.
    ("s.npy 1.npy", "The file {s}.npy is not found"),
])
def test_a_calibration_line_whose_path_holds_a_blank_is_named(tmp_path, logs, road, second, fault):
    # The first line reads well; a later one names a file with a blank, which comes apart.
    import numpy as np
    from onnx import helper
    folder = tmp_path / "my data"
    folder.mkdir()
    for name in ("s0.npy", second):
        np.save(folder / name, np.zeros((1, 3, 4, 4), np.float32))
    (folder / "list.txt").write_text(f"s0.npy\n{second}\n")
    x = helper.make_tensor_value_info("x", 1, [1, 3, 4, 4])
    y = helper.make_tensor_value_info("y", 1, [1, 3, 4, 4])
    model = helper.make_model(helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [x], [y]),
                              opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, str(tmp_path / "m.onnx"))
    api = VEXO()
    # The weight search of "gdq" reads the samples in a weight-only build too.
    options = ({"target_platform": "sx620", "quantized_dtype": "w8a16", "quantized_algorithm": "gdq",
                "quantized_method": "channel"} if road == "gdq" else {"target_platform": "sx900"})
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], **options) == 0
    assert api.load_onnx(str(tmp_path / "m.onnx")) == 0
    with pytest.raises(ValueError) as err:
        getattr(api, "build" if road == "gdq" else road)(dataset=str(folder / "list.txt"))
    first = second.split(" ")[0]
    assert (fault.format(s=folder / "s") + "! A line of the dataset list holds one path per model input, separated by "
            f"blanks (so no path may hold one): line 2 of '{folder / 'list.txt'}' reads as the paths "
            f"{[str(folder / first), str(folder / '1.npy')]}." in str(err.value))
