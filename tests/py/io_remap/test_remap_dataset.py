"""Dataset conversion of onnx_edit: a list of .npy and image entries brought into the new
input layouts, checked against NumPy and against the edited model under onnxruntime."""
import os
import re

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

from script_module import load_script
from vexo.utils import _io_remap as m

image_files = load_script(os.path.join(os.path.dirname(__file__), "..", "vexo_utils", "image_files.py"),
                          "image_files")


def three_input_model(path):
    ins = [helper.make_tensor_value_info("img", TensorProto.FLOAT, [1, 3, 8, 8]),
           helper.make_tensor_value_info("feat", TensorProto.FLOAT, [2, 6]),
           helper.make_tensor_value_info("raw", TensorProto.FLOAT, [1])]
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in ("o_img", "o_feat", "o_raw")]
    nodes = [helper.make_node("Identity", [i], [o]) for i, o in (("img", "o_img"), ("feat", "o_feat"), ("raw", "o_raw"))]
    onnx.save(helper.make_model(helper.make_graph(nodes, "g", ins, outs), opset_imports=[helper.make_opsetid("", 13)]), path)
    return path


@pytest.fixture
def dataset(tmp_path):
    lists = tmp_path / "lists"
    (lists / "sub").mkdir(parents=True)
    (lists / "other").mkdir()
    rgb = np.arange(8 * 8 * 3, dtype=np.uint8).reshape(8, 8, 3)
    image_files.write_png(str(lists / "pic.png"), rgb)
    blocks = np.array([[10, 200], [90, 30]], np.uint8)
    image_files.write_grey_jpeg(str(lists / "g.jpg"), blocks)
    arrays = {"sub": np.arange(12, dtype=np.int32).reshape(2, 6), "other": np.linspace(0, 1, 12).reshape(2, 6)}
    for folder, a in arrays.items():
        np.save(lists / folder / "a.npy", a)
    np.save(lists / "bad.npy", np.zeros((3, 2)))
    (lists / "raw.bin").write_bytes(b"\x00\x01raw")
    (lists / "set.txt").write_text("pic.png sub/a.npy raw.bin\n"
                                   "  g.jpg other/a.npy raw.bin\r\n"
                                   "pic.png bad.npy raw.bin\n")
    grey = np.repeat(image_files.half_size(np.kron(blocks, np.ones((8, 8), np.uint8)))[..., None], 3, axis=2)
    return tmp_path, {"pic": rgb, "g": grey, **arrays}


def test_dataset_conversion(dataset, logs, monkeypatch):
    tmp_path, ref = dataset
    model = three_input_model(str(tmp_path / "m.onnx"))
    (tmp_path / "out").mkdir()
    out = str(tmp_path / "out" / "e.onnx")
    monkeypatch.chdir(tmp_path / "out")  # relative entries follow the list file, not the working directory
    assert m.onnx_edit(model, out, {"img": "a,b,c,d->a,c,d,b", "feat": "a,b->b,a"},
                       dataset=str(tmp_path / "lists" / "set.txt")) == 0
    new = tmp_path / "out" / "dataset_for_e"
    assert (tmp_path / "out" / "dataset_for_e.txt").read_text() == (
        "./dataset_for_e/pic.png.npy ./dataset_for_e/a.npy ./dataset_for_e/raw.bin\n"
        "./dataset_for_e/g.jpg.npy ./dataset_for_e/a_1.npy ./dataset_for_e/raw.bin\n")
    assert sorted(os.listdir(new)) == ["a.npy", "a_1.npy", "g.jpg.npy", "pic.png.npy", "raw.bin"]
    assert (new / "raw.bin").read_bytes() == b"\x00\x01raw"
    loaded = {n: np.load(new / n) for n in ("pic.png.npy", "g.jpg.npy", "a.npy", "a_1.npy")}
    assert all(a.dtype == np.float32 for a in loaded.values())
    np.testing.assert_array_equal(loaded["pic.png.npy"], ref["pic"][None].astype(np.float32))
    np.testing.assert_array_equal(loaded["g.jpg.npy"], ref["g"][None].astype(np.float32))
    np.testing.assert_array_equal(loaded["a.npy"], ref["sub"].T.astype(np.float32))
    np.testing.assert_array_equal(loaded["a_1.npy"], ref["other"].T.astype(np.float32))
    assert logs.warnings == ["'bad.npy' : shape '(3, 2)' is not equal to shape define '(2, 6)'."]
    # the converted samples give the edited model what the original gets from the originals
    sess = ort.InferenceSession(out, providers=["CPUExecutionProvider"])
    o_img, o_feat, _ = sess.run(None, {"img": loaded["pic.png.npy"], "feat": loaded["a.npy"],
                                       "raw": np.zeros(1, np.float32)})
    np.testing.assert_array_equal(o_img, ref["pic"].transpose(2, 0, 1)[None].astype(np.float32))
    np.testing.assert_array_equal(o_feat, ref["sub"].astype(np.float32))


def test_a_blank_in_the_export_name_leaves_the_new_list_readable(dataset, logs):
    # The list's lines are split at blanks when read: the new folder's name holds none.
    tmp_path, ref = dataset
    model = three_input_model(str(tmp_path / "m.onnx"))
    assert m.onnx_edit(model, str(tmp_path / "my model.onnx"), {"feat": "a,b->b,a"},
                       dataset=str(tmp_path / "lists" / "set.txt")) == 0
    lines = (tmp_path / "dataset_for_my_model.txt").read_text().splitlines()
    assert lines[0] == "./dataset_for_my_model/pic.png ./dataset_for_my_model/a.npy ./dataset_for_my_model/raw.bin"
    for line in lines:
        assert all((tmp_path / entry).is_file() for entry in line.split(" "))
    np.testing.assert_array_equal(np.load(tmp_path / "dataset_for_my_model" / "a.npy"), ref["sub"].T)
    assert (tmp_path / "my model.onnx").is_file()


@pytest.mark.parametrize("read", [True, False])
def test_a_graph_input_that_is_also_an_output_is_refused_by_name_and_nothing_is_written(tmp_path, logs, read):
    # Its new layout as an input would be the output's too; the output kept its declared one.
    nodes = [helper.make_node("Relu", ["x"], ["y"])] if read else [helper.make_node("Relu", ["u"], ["y"])]
    ins = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 3, 4, 4]) for n in ("x", "u")[:1 + (not read)]]
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 3, 4, 4]) for n in ("y", "x")]
    onnx.save(helper.make_model(helper.make_graph(nodes, "g", ins, outs), opset_imports=[helper.make_opsetid("", 13)]),
              str(tmp_path / "m.onnx"))
    with pytest.raises(ValueError, match=r"^Tensor 'x' is both a graph input and a graph output: its layout cannot "
                                         r"be changed for the one without the other\.$"):
        m.onnx_edit(str(tmp_path / "m.onnx"), str(tmp_path / "e.onnx"), {"x": "a,b,c,d->a,c,d,b"})
    assert sorted(os.listdir(tmp_path)) == ["m.onnx"]


@pytest.mark.parametrize("line, message", [
    ("pic.JPG a.npy raw.bin", "File type '.JPG' is not supported."),
    ("pic.png  raw.bin", "File type '' is not supported."),
])
def test_unsupported_entries_end_the_run(tmp_path, logs, line, message):
    model = three_input_model(str(tmp_path / "m.onnx"))
    (tmp_path / "set.txt").write_text(line + "\n")
    image_files.write_png(str(tmp_path / "pic.JPG"), np.zeros((8, 8, 3), np.uint8))
    image_files.write_png(str(tmp_path / "pic.png"), np.zeros((8, 8, 3), np.uint8))
    np.save(tmp_path / "a.npy", np.zeros((2, 6)))
    (tmp_path / "raw.bin").write_bytes(b"raw")
    with pytest.raises(ValueError) as err:
        m.onnx_edit(model, str(tmp_path / "e.onnx"), {"img": "a,b,c,d->a,c,d,b", "feat": "a,b->b,a"},
                    dataset=str(tmp_path / "set.txt"))
    assert str(err.value) == message
    assert (tmp_path / "e.onnx").exists() and (tmp_path / "dataset_for_e.txt").read_text() == ""


# The image's shape is the decoded one, or the one it was resized to.
@pytest.mark.parametrize("shape, image, why", [
    ([1, 48, 4], "8, 8, 3", r": an image is resized only to a shape of 4 dimensions \(batch, channels, height, width\)\."),
    ([1, 3, 4, 4, 2], "4, 4, 3", r"\."),
], ids=["three-dimensions", "too-few-values"])
def test_an_image_for_an_input_it_cannot_fill_is_refused_by_list_line_and_input(tmp_path, logs, shape, image, why):
    ins = [helper.make_tensor_value_info("feat", TensorProto.FLOAT, [2, 6]),
           helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)]
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in ("of", "ox")]
    nodes = [helper.make_node("Identity", ["feat"], ["of"]), helper.make_node("Identity", ["x"], ["ox"])]
    onnx.save(helper.make_model(helper.make_graph(nodes, "g", ins, outs), opset_imports=[helper.make_opsetid("", 13)]),
              str(tmp_path / "m.onnx"))
    np.save(tmp_path / "a.npy", np.zeros((2, 6)))
    image_files.write_png(str(tmp_path / "p.png"), np.zeros((8, 8, 3), np.uint8))
    (tmp_path / "set.txt").write_text("a.npy\na.npy p.png\n")
    transform = "a,b,c->a,c,b" if len(shape) == 3 else "a,b,c,d,e->a,c,d,e,b"
    with pytest.raises(ValueError, match=rf"^Line 2 of the dataset list '{re.escape(str(tmp_path / 'set.txt'))}': the image 'p.png' "
                                         rf"for input 'x' of shape \({image}\) cannot take the declared shape "
                                         rf"\({', '.join(map(str, shape))}\){why}$"):
        m.onnx_edit(str(tmp_path / "m.onnx"), str(tmp_path / "e.onnx"), {"x": transform},
                    dataset=str(tmp_path / "set.txt"))


def test_named_dimension_samples(tmp_path, logs):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 6])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 6])
    onnx.save(helper.make_model(helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g", [x], [y]),
                                opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "m.onnx"))
    np.save(tmp_path / "three.npy", np.arange(18, dtype=np.float64).reshape(3, 6))
    image_files.write_png(str(tmp_path / "p.png"), np.zeros((8, 8, 3), np.uint8))
    (tmp_path / "set.txt").write_text("three.npy\np.png\n")
    m.onnx_edit(str(tmp_path / "m.onnx"), str(tmp_path / "e.onnx"), {"x": "a,bc[b=2]->ab,c"}, dataset=str(tmp_path / "set.txt"))
    assert (tmp_path / "dataset_for_e.txt").read_text() == "./dataset_for_e/three.npy\n"
    np.testing.assert_array_equal(np.load(tmp_path / "dataset_for_e" / "three.npy"),
                                  np.arange(18, dtype=np.float32).reshape(6, 3))
    assert logs.warnings == ["'p.png' : shape define '('N', 6)' with image input is not valid."]


def test_a_line_with_more_entries_than_inputs_is_refused_by_name(dataset, logs):
    tmp_path, _ = dataset
    model = three_input_model(str(tmp_path / "m.onnx"))
    lists = tmp_path / "lists"
    (lists / "set.txt").write_text("pic.png sub/a.npy raw.bin\npic.png sub/a.npy raw.bin raw.bin\n")
    with pytest.raises(ValueError) as err:
        m.onnx_edit(model, str(tmp_path / "e.onnx"), {"feat": "a,b->b,a"}, dataset=str(lists / "set.txt"))
    assert str(err.value) == (f"Line 2 of the dataset list '{lists / 'set.txt'}' has 4 entries, but the model has 3 "
                              "inputs: 'pic.png sub/a.npy raw.bin raw.bin'.")
    assert logs.errors[0] == str(err.value)
    # Found before anything was written.
    assert not (tmp_path / "e.onnx").exists() and not (tmp_path / "dataset_for_e").exists()


@pytest.mark.parametrize("line, entry, input_name, why", [
    ("pic.png\tsub/a.npy raw.bin", "pic.png\tsub/a.npy", "img", "is not found"),   # a tab separates nothing
    ("pic.png sub/gone.npy raw.bin", "sub/gone.npy", "feat", "is not found"),
    ("pic.png sub/a.npy sub", "sub", "raw", "names a folder, not a file"),    # as an empty entry reads
], ids=["tab", "missing", "folder"])
def test_a_sample_file_not_found_is_refused_before_anything_is_written(dataset, logs, line, entry, input_name, why):
    tmp_path, _ = dataset
    model = three_input_model(str(tmp_path / "m.onnx"))
    lists = tmp_path / "lists"
    (lists / "set.txt").write_text("pic.png sub/a.npy raw.bin\n" + line + "\n")
    with pytest.raises(ValueError) as err:
        m.onnx_edit(model, str(tmp_path / "e.onnx"), {"feat": "a,b->b,a"}, dataset=str(lists / "set.txt"))
    kind = "file" if why == "is not found" else "entry"
    assert str(err.value) == (f"Line 2 of the dataset list '{lists / 'set.txt'}': the {kind} '{entry}' for input "
                              f"'{input_name}' {why} (read as '{os.path.join(str(lists), entry)}').")
    assert not (tmp_path / "e.onnx").exists() and not (tmp_path / "dataset_for_e").exists()


@pytest.mark.parametrize("layout", [
    # The new list would be the list being read.
    ("dataset_for_e.txt", "pic.png sub/a.npy raw.bin\n", "the new dataset list"),
    # An untransformed sample copied onto itself.
    ("set.txt", "pic.png sub/a.npy dataset_for_e/raw.bin\n", "the new dataset's file 'raw.bin'"),
    # A transformed sample's array written over the .npy it is read from.
    ("set.txt", "pic.png dataset_for_e/a.npy raw.bin\n", "the new dataset's file 'a.npy'"),
], ids=["list", "copied-sample", "converted-sample"])
def test_a_dataset_output_over_a_file_it_reads_is_refused(tmp_path, logs, layout):
    list_name, line, what = layout
    model = three_input_model(str(tmp_path / "m.onnx"))
    (tmp_path / "sub").mkdir()
    (tmp_path / "dataset_for_e").mkdir()
    image_files.write_png(str(tmp_path / "pic.png"), np.zeros((8, 8, 3), np.uint8))
    for folder in ("sub", "dataset_for_e"):
        np.save(tmp_path / folder / "a.npy", np.zeros((2, 6)))
        (tmp_path / folder / "raw.bin").write_bytes(b"raw")
    (tmp_path / "raw.bin").write_bytes(b"raw")
    (tmp_path / list_name).write_text(line)
    with pytest.raises(ValueError, match="nothing is written over a file that is read") as err:
        m.onnx_edit(model, str(tmp_path / "e.onnx"), {"feat": "a,b->b,a"}, dataset=str(tmp_path / list_name))
    assert what in str(err.value)
    assert not (tmp_path / "e.onnx").exists()


def test_an_image_declaring_too_many_pixels_is_refused_by_name(tmp_path, logs):
    model = three_input_model(str(tmp_path / "m.onnx"))
    (tmp_path / "bomb.png").write_bytes(image_files.declared_only("png", 20000, 30000))
    (tmp_path / "set.txt").write_text("bomb.png\n")
    with pytest.raises(ValueError, match=r"The image '.*bomb.png' declares 20000 x 30000 pixels, more than the"):
        m.onnx_edit(model, str(tmp_path / "e.onnx"), {"img": "a,b,c,d->a,c,d,b"}, dataset=str(tmp_path / "set.txt"))


# An array the transform cannot take is named by list line, file and input, as an image is.
@pytest.mark.parametrize("transform, array, why, error", [
    ("a,b->b,a", np.zeros((2, 3, 6)), r" of shape \(2, 3, 6\): axes don't match array \(the permutation has 2 axes\)",
     ValueError),
    ("a,bc[b=2]->ab,c", np.zeros((3, 5)), r": cannot reshape array of size 15 into shape \(3, 2, 3\)", ValueError),
    ("a,b->b,a", np.zeros((3, 6), np.complex64), r" has the element type complex64, not a real number type", TypeError),
], ids=["permutation", "reshape", "complex"])
def test_an_array_the_transform_cannot_take_is_refused_by_list_line_and_input(tmp_path, logs, transform, array, why,
                                                                              error):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 6])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 6])
    onnx.save(helper.make_model(helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g", [x], [y]),
                                opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "m.onnx"))
    np.save(tmp_path / "ok.npy", np.zeros((3, 6)))
    np.save(tmp_path / "odd.npy", array)
    (tmp_path / "set.txt").write_text("ok.npy\nodd.npy\n")
    with pytest.raises(error, match=rf"^Line 2 of the dataset list '{re.escape(str(tmp_path / 'set.txt'))}': "
                                         rf"the array 'odd.npy' for input 'x'{why}$"):
        m.onnx_edit(str(tmp_path / "m.onnx"), str(tmp_path / "e.onnx"), {"x": transform},
                    dataset=str(tmp_path / "set.txt"))


def test_blank_lines_name_no_sample(tmp_path, logs):
    # As the build reads the list: a list ending in an empty line converts whole, and a
    # later refusal still names the line of the list file.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 6])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 6])
    onnx.save(helper.make_model(helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g", [x], [y]),
                                opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "m.onnx"))
    np.save(tmp_path / "ok.npy", np.arange(18).reshape(3, 6))
    np.save(tmp_path / "odd.npy", np.zeros((3, 5)))
    edit = lambda: m.onnx_edit(str(tmp_path / "m.onnx"), str(tmp_path / "e.onnx"), {"x": "a,bc[b=2]->ab,c"},
                               dataset=str(tmp_path / "set.txt"))
    (tmp_path / "set.txt").write_text("ok.npy\n\n \t\nok.npy\n\n")
    assert edit() == 0
    assert (tmp_path / "dataset_for_e.txt").read_text() == "./dataset_for_e/ok.npy\n" * 2
    np.testing.assert_array_equal(np.load(tmp_path / "dataset_for_e" / "ok.npy"),
                                  np.arange(18, dtype=np.float32).reshape(6, 3))
    (tmp_path / "set.txt").write_text("ok.npy\n\n\nodd.npy\n")
    with pytest.raises(ValueError, match=r"^Line 4 of the dataset list .*: the array 'odd.npy' for input 'x'"):
        edit()


@pytest.mark.parametrize("height, width", [(8, 8), (6, 4)], ids=["as-decoded", "resized"])
def test_an_image_for_a_channels_last_input(tmp_path, logs, height, width):
    # The same pixels as for the channels-first declaration, resized to the same height and
    # width, in the declared order.
    image_files.write_png(str(tmp_path / "p.png"), np.arange(8 * 8 * 3, dtype=np.uint8).reshape(8, 8, 3))
    (tmp_path / "set.txt").write_text("p.png\n")
    got = {}
    for layout, shape, eq in (("nhwc", [1, height, width, 3], "a,b,c,d->a,d,b,c"),
                              ("nchw", [1, 3, height, width], "a,b,c,d->a,c,d,b")):
        x = helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)
        y = helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)
        onnx.save(helper.make_model(helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g", [x], [y]),
                                    opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "m.onnx"))
        out = tmp_path / layout
        out.mkdir()
        assert m.onnx_edit(str(tmp_path / "m.onnx"), str(out / "e.onnx"), {"x": eq},
                           dataset=str(tmp_path / "set.txt")) == 0
        sample = np.load(out / "dataset_for_e" / "p.png.npy")
        # The edited model turns the converted sample back into what the original input takes.
        got[layout], = ort.InferenceSession(str(out / "e.onnx"), providers=["CPUExecutionProvider"]).run(None, {"x": sample})
        assert list(got[layout].shape) == shape
    np.testing.assert_array_equal(got["nhwc"], got["nchw"].transpose(0, 2, 3, 1))
