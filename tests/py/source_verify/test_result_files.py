"""The check result files: which pickles are written when, the one-sample dataset of the
module switch, and that a failing write leaves no broken file."""
import os
import pickle

import numpy as np
import pytest


def load(name):
    with open(name, "rb") as f:
        return pickle.load(f)


@pytest.fixture
def gen_dataset(sv, monkeypatch):
    monkeypatch.setattr(sv, "GEN_DATASET", True)


def test_pickles_hold_what_was_passed(sv, workdir):
    onnx_inputs = {"b": np.ones((1, 2), np.float32), "a": np.zeros(3, np.int64)}
    ori_inputs = {"b": np.full((1, 2), 3, np.uint8), "a": np.zeros(3, np.int64)}
    outputs = [np.arange(4.0)]
    assert sv._save_inputs_and_outputs(onnx_inputs, outputs, ori_inputs, {"q": [1, 2]}) is None
    got = load("check_onnx_inputs.pkl")
    assert list(got) == ["b", "a"]
    np.testing.assert_array_equal(got["b"], onnx_inputs["b"])
    np.testing.assert_array_equal(load("check_ori_outputs.pkl")[0], outputs[0])
    assert load("check_ori_inputs.pkl")["b"].dtype == np.uint8
    assert load("check_qat_inf.pkl") == {"q": [1, 2]}
    # Neither the dataset files nor a temporary file are left.
    assert sorted(os.listdir()) == ["check_onnx_inputs.pkl", "check_ori_inputs.pkl", "check_ori_outputs.pkl",
                                    "check_qat_inf.pkl"]


@pytest.mark.parametrize("ori_inputs, qat_inf", [(None, {}), ({}, {}), (None, None)])
def test_empty_extras_leave_earlier_files_alone(sv, workdir, ori_inputs, qat_inf):
    for name in ("check_ori_inputs.pkl", "check_qat_inf.pkl"):
        with open(name, "wb") as f:
            pickle.dump("old", f)
    if qat_inf is None:
        sv._save_inputs_and_outputs({}, None, ori_inputs)
    else:
        sv._save_inputs_and_outputs(onnx_inputs={}, ori_outputs=None, ori_inputs=ori_inputs, qat_inf=qat_inf)
    assert load("check_onnx_inputs.pkl") == {} and load("check_ori_outputs.pkl") is None
    assert load("check_ori_inputs.pkl") == "old" and load("check_qat_inf.pkl") == "old"


def test_dataset_switch(sv, workdir, gen_dataset):
    a, b = np.arange(4).reshape(2, 2), np.ones(3, np.float32)
    sv._save_inputs_and_outputs({}, [], {"images": a, "im_info:0": b})
    assert open("dataset_d.txt").read() == "images.npy  im_info_0.npy  \n"
    np.testing.assert_array_equal(np.load("images.npy"), a)
    np.testing.assert_array_equal(np.load("im_info_0.npy"), b)


def test_dataset_names_are_safe_and_distinct(sv, workdir, gen_dataset):
    arrays = {"a/b.c:d;e": np.zeros(1), "a_b_c_d_e": np.ones(1)}
    sv._save_inputs_and_outputs({}, [], arrays)
    # The second name's safe form is taken: it gets its own file instead of overwriting.
    assert open("dataset_d.txt").read() == "a_b_c_d_e.npy  a_b_c_d_e_1.npy  \n"
    assert np.load("a_b_c_d_e.npy")[0] == 0 and np.load("a_b_c_d_e_1.npy")[0] == 1


@pytest.mark.parametrize("ori_inputs", [{}, None])
def test_dataset_of_no_inputs_is_one_empty_line(sv, workdir, gen_dataset, ori_inputs):
    sv._save_inputs_and_outputs({}, [], ori_inputs)
    assert open("dataset_d.txt").read() == "\n"
    assert not [f for f in os.listdir() if f.endswith(".npy")]


def test_switch_off_writes_no_dataset(sv, workdir):
    assert sv.GEN_DATASET is False
    sv._save_inputs_and_outputs({}, [], {"x": np.zeros(1)})
    assert not os.path.exists("dataset_d.txt") and not os.path.exists("x.npy")


def test_unpicklable_object_keeps_the_earlier_file(sv, workdir):
    sv._save_inputs_and_outputs({"x": 1}, [1])
    with pytest.raises(Exception, match="pickle"):
        sv._save_inputs_and_outputs({"x": 2}, [lambda: 0])
    # The inputs of the failing call were written; the outputs file is the earlier whole one.
    assert load("check_onnx_inputs.pkl") == {"x": 2} and load("check_ori_outputs.pkl") == [1]
    assert sorted(os.listdir()) == ["check_onnx_inputs.pkl", "check_ori_outputs.pkl"]


def test_a_file_bearing_a_temporary_like_name_is_left_alone(sv, workdir):
    with open("check_ori_outputs.pkl.part", "wb") as f:
        f.write(b"mine")
    sv._save_inputs_and_outputs({}, [1])
    assert load("check_ori_outputs.pkl") == [1]
    with open("check_ori_outputs.pkl.part", "rb") as f:
        assert f.read() == b"mine"


def test_unwritable_directory_raises_os_error(sv, workdir):
    os.mkdir("check_onnx_inputs.pkl")
    with pytest.raises(OSError):
        sv._save_inputs_and_outputs({}, [])
    assert os.listdir() == ["check_onnx_inputs.pkl"]


def test_dataset_names_hold_no_white_space(sv, workdir, gen_dataset):
    from vexo.api import vexo_utils as vu
    arrays = {"my input": np.zeros(1), "tab\there": np.ones(1), "\u3000lead": np.full(1, 2.0), "a\nb": np.full(1, 3.0)}
    sv._save_inputs_and_outputs({}, [], arrays)
    # The toolkit's own reader finds one sample of exactly these files.
    samples = vu.get_input_paths("dataset_d.txt")
    assert [[os.path.basename(p) for p in s] for s in samples] == [
        ["my_input.npy", "tab_here.npy", "_lead.npy", "a_b.npy"]]
    assert [np.load(p)[0] for p in samples[0]] == [0, 1, 2, 3]


@pytest.mark.parametrize("ori_inputs", [[1, 2], "x", (("x", np.zeros(1)),)])
def test_dataset_of_inputs_that_are_no_dict_is_refused(sv, workdir, gen_dataset, ori_inputs):
    with pytest.raises(TypeError, match="ori_inputs"):
        sv._save_inputs_and_outputs({}, [], ori_inputs)
    assert os.listdir() == []
