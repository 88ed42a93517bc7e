"""app_emit on the README's example model, built and exported: the project it writes, and
that project built with CMake and run on our runtime emulation."""
import os
import shutil
import subprocess
import uuid

import numpy as np
import onnx
import pytest

from boards import start_server
from demo_helpers import example_module

import vexo

PACKAGE = os.path.dirname(os.path.abspath(vexo.__file__))
PY_ROOT = os.path.dirname(PACKAGE)
RUNTIME_DIR = os.path.join(PACKAGE, "api", "lib", "linux-x86_64")


@pytest.fixture
def exported(tmp_path, monkeypatch, logs):
    """Builds the example model (quantised or float) in a working folder that receives the
    exported model file, as a user's script would."""
    from vexo.api.vexo_api import VEXO
    bm = example_module()
    monkeypatch.chdir(tmp_path)

    def build(do_quantization, work="."):
        """Everything in `work` below the working folder, as the README's main job keeps it."""
        rng = np.random.default_rng(1)
        os.makedirs(work, exist_ok=True)
        onnx.save(bm.small_cnn(), os.path.join(work, "small_cnn.onnx"))
        images = []
        for k in range(4):
            images.append(f"img{k}.png")
            bm.write_png(os.path.join(work, images[-1]), bm.make_image(rng))
        with open(os.path.join(work, "dataset.txt"), "w") as f:
            f.write("".join(n + "\n" for n in images[:3]))
        vexo = VEXO()
        vexo.config(target_platform="sx900", mean_values=[bm.MEAN], std_values=[bm.STD])
        assert vexo.load_onnx(os.path.join(work, "small_cnn.onnx")) == 0
        assert vexo.build(do_quantization=do_quantization, dataset=os.path.join(work, "dataset.txt")) == 0
        vexo.export_vexo(os.path.join(work, "small_cnn.vexo"))
        # Raw pixels, channel-first, as a dataset's arrays hold them.
        np.save(os.path.join(work, "x.npy"), rng.uniform(0, 255, (1, 3, bm.SIZE, bm.SIZE)))
        logs.clear()
        return vexo, bm
    return build


def simulator_output(vexo, path):
    from vexo.api.simulator import Simulator
    return Simulator(vexo.base, log=False).inference([path], ["nhwc"], [0])[0]


def png_rgb(bm, path):
    return bm._read_png_as_array(path)


def test_quantised_model_project(exported, tmp_path, logs):
    vexo, bm = exported(True)
    assert vexo.app_emit("demo", inputs=["img3.png"]) == 0
    assert logs.infos[-1] == ('App_emit success. Folder named "demo" should be created. Please follow the '
                              'introduction of "demo/README.md" to execute the demo.')
    demo = tmp_path / "demo"
    assert (demo / "run.sh").read_text().splitlines()[2] == "./vexo_app_demo small_cnn.vexo data/inputs/img3.npy"
    main = (demo / "src" / "main.cc").read_text()
    assert '"small_cnn.vexo"' in main and "small_cnn_ctx" in main and "small_cnn_output_buffer" in main
    assert "vexo_app_ctx" not in main.split("int main")[1]
    # A w8a8 image is kept as given beside the data the demo runs; the golden output is the
    # simulator's on it.
    assert sorted(os.listdir(demo / "data" / "inputs")) == ["img3.npy", "img3.png"]
    assert (demo / "data" / "inputs" / "img3.png").read_bytes() == (tmp_path / "img3.png").read_bytes()
    np.testing.assert_array_equal(np.load(demo / "data" / "outputs" / "golden" / "scores.npy"),
                                  simulator_output(vexo, "img3.png"))
    assert vexo.base.use_simulator == "onnx" and vexo.base.simulator is not None
    assert (demo / "CMakeLists.txt").read_text().endswith(
        "\ninstall(PROGRAMS ${CMAKE_SOURCE_DIR}/../small_cnn.vexo DESTINATION ./)")

    assert vexo.app_emit("demo_npy", inputs=["x.npy"]) == 0
    assert (tmp_path / "demo_npy" / "run.sh").read_text().splitlines()[2] == (
        "./vexo_app_demo small_cnn.vexo data/inputs/x.npy")
    want = ((np.load("x.npy").astype(np.float32) - np.array(bm.MEAN).reshape(1, -1, 1, 1))
            / np.array(bm.STD).reshape(1, -1, 1, 1)).astype(np.float32)
    np.testing.assert_array_equal(np.load(tmp_path / "demo_npy" / "data" / "inputs" / "x.npy"), want)
    np.testing.assert_array_equal(np.load(tmp_path / "demo_npy" / "data" / "outputs" / "golden" / "scores.npy"),
                                  simulator_output(vexo, os.path.abspath("x.npy")))


def test_inputs_after_release_are_refused_by_name_and_a_project_without_them_is_made(exported, tmp_path, logs):
    vexo, _ = exported(True)
    vexo.release()
    with pytest.raises(ValueError):
        vexo.app_emit("demo", inputs=["img3.png"])
    assert any(e.startswith("The model has been released, so app_emit can not run the given inputs")
               for e in logs.errors)
    assert not (tmp_path / "demo").exists()
    assert vexo.app_emit("demo") == 0 and (tmp_path / "demo" / "run.sh").exists()


def test_inputs_after_a_model_file_load_are_refused_by_name(exported, tmp_path, logs):
    from vexo.api.vexo_api import VEXO
    exported(False)
    loaded = VEXO()
    assert loaded.load_vexo("small_cnn.vexo") == 0 and loaded.export_vexo("again.vexo") == 0
    with pytest.raises(ValueError):
        loaded.app_emit("demo", inputs=["x.npy"])
    assert any(e.startswith("This VEXO object holds no model graph (a .vexo model file carries none)")
               for e in logs.errors)
    assert not any("released" in e for e in logs.errors) and not (tmp_path / "demo").exists()


@pytest.fixture
def server(monkeypatch):
    """A board server of our emulation on a socket of its own."""
    name = "vexo_app_emit_test_" + uuid.uuid4().hex
    monkeypatch.setenv("VEXO_TRANSFER_SOCKET", name)
    proc = start_server(name, PY_ROOT)
    yield proc
    proc.kill()
    proc.wait()


def have_tools():
    return shutil.which("cmake") and (shutil.which("c++") or shutil.which("g++") or shutil.which("clang++"))


@pytest.mark.skipif(not have_tools(), reason="cmake or a C++ compiler is not installed")
def test_float_model_project_builds_and_runs_with_cosine_one(exported, tmp_path, server):
    vexo, bm = exported(False)
    assert vexo.app_emit("demo", inputs=["img3.png"]) == 0
    demo = tmp_path / "demo"
    rgb = png_rgb(bm, "img3.png")
    want = ((rgb.transpose(2, 0, 1)[None].astype(np.float32) - 127.5) / 64.0).astype(np.float32)
    np.testing.assert_allclose(np.load(demo / "data" / "inputs" / "img3.npy"), want, rtol=0, atol=1e-6)
    assert (demo / "run.sh").read_text().splitlines()[2] == "./vexo_app_demo small_cnn.vexo data/inputs/img3.npy"

    build, install = str(demo / "build"), str(demo / "install")
    run = dict(capture_output=True, text=True, check=True)
    subprocess.run(["cmake", "-S", str(demo), "-B", build, "-DVEXO_RUNTIME_DIR=" + RUNTIME_DIR,
                    "-DCMAKE_INSTALL_PREFIX=" + install], **run)
    subprocess.run(["cmake", "--build", build], **run)
    subprocess.run(["cmake", "--install", build], **run)
    out = subprocess.run(["sh", "run.sh"], cwd=install, **run).stdout
    assert "output 0 scores: cosine 1.000000" in out.splitlines()
    runtime = np.load(os.path.join(install, "data", "outputs", "runtime", "scores.npy"))
    golden = np.load(demo / "data" / "outputs" / "golden" / "scores.npy")
    # The board runs the float graph; the simulator of a float build rounds as float16 does.
    cos = float(runtime.ravel() @ golden.ravel() / (np.linalg.norm(runtime) * np.linalg.norm(golden)))
    assert cos > 0.9999995 and np.abs(runtime - golden).max() < 5e-3


def install_and_run(demo, prefix):
    """The project built with CMake, installed at `prefix` and its run.sh started there: the
    cosine printed for each output."""
    build = str(demo / "build")
    run = dict(capture_output=True, text=True, check=True)
    subprocess.run(["cmake", "-S", str(demo), "-B", build, "-DVEXO_RUNTIME_DIR=" + RUNTIME_DIR,
                    "-DCMAKE_INSTALL_PREFIX=" + str(prefix)], **run)
    subprocess.run(["cmake", "--build", build], **run)
    subprocess.run(["cmake", "--install", build], **run)
    out = subprocess.run(["sh", "run.sh"], cwd=prefix, **run).stdout
    assert "no test input" not in out
    return [float(line.rsplit(" ", 1)[1]) for line in out.splitlines() if ": cosine " in line]


@pytest.mark.skipif(not have_tools(), reason="cmake or a C++ compiler is not installed")
def test_the_main_jobs_demo_runs_on_the_board_and_meets_its_golden_outputs(exported, tmp_path, server):
    # As the README's main job: the model exported into work/ below the working folder, the
    # project beside it, each installed and run elsewhere.
    vexo, _ = exported(True, work="work")
    assert vexo.app_emit("work/demo", inputs=["work/img3.png"]) == 0
    assert vexo.app_emit(str(tmp_path / "work" / "demo_npy"), inputs=[str(tmp_path / "work" / "x.npy")]) == 0
    for name in ("demo", "demo_npy"):
        demo = tmp_path / "work" / name
        assert (demo / "CMakeLists.txt").read_text().endswith(
            "\ninstall(PROGRAMS ${CMAKE_SOURCE_DIR}/../small_cnn.vexo DESTINATION ./)")
        prefix = tmp_path / "elsewhere" / name
        cosines = install_and_run(demo, prefix)
        assert (prefix / "small_cnn.vexo").read_bytes() == (tmp_path / "work" / "small_cnn.vexo").read_bytes()
        assert len(cosines) == 1 and cosines[0] >= 0.999, (name, cosines)


def test_the_install_rule_follows_the_model_file_where_it_was_exported(exported, tmp_path):
    vexo, _ = exported(True, work="work")
    os.makedirs("other")
    assert vexo.app_emit("other/demo") == 0
    assert (tmp_path / "other" / "demo" / "CMakeLists.txt").read_text().endswith(
        "\ninstall(PROGRAMS ${CMAKE_SOURCE_DIR}/../../work/small_cnn.vexo DESTINATION ./)")
    assert vexo.app_emit("work/deep/er/demo") == 0
    assert (tmp_path / "work" / "deep" / "er" / "demo" / "CMakeLists.txt").read_text().endswith(
        "\ninstall(PROGRAMS ${CMAKE_SOURCE_DIR}/../../../small_cnn.vexo DESTINATION ./)")
