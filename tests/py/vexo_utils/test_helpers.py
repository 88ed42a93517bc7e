import enum
import sys

import numpy as np
import pytest

from vexo.api import vexo_utils
from vexo.api.vexo_utils import (VEXOFileType, calculate_edit_distance, dump_stdout_str, fetch_vexo_file_extension,
                                 file_name, find_gcd, init_dump_file, is_subset, list_flatten)


def test_module_exposes_its_services():
    import numpy
    import torch
    from vexo.api.vexo_log import VEXOLog
    assert vexo_utils.np is numpy and vexo_utils.torch is torch and vexo_utils.vexoLog is VEXOLog
    assert vexo_utils.Enum is enum.Enum
    with pytest.raises(AttributeError, match="module 'vexo.api.vexo_utils' has no attribute 'nothing'"):
        vexo_utils.nothing


def test_board_runtime_and_kernel_modules_load_and_exit_without_pytorch():
    # PyTorch is loaded on first use only; once nothing else held NumPy, the kernel module's
    # exit used to crash the process.
    import os
    import subprocess

    import vexo
    root = os.path.dirname(os.path.dirname(os.path.abspath(vexo.__file__)))
    code = ("import sys; import vexo.api.vexo_runtime, vexo.api.vexo_compiler, vexo.api.libnmath; "
            "print(sorted(m for m in ('torch', 'tensorflow') if m in sys.modules))")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=root))
    assert (r.returncode, r.stdout.strip()) == (0, "[]"), r.stderr[-2000:]


@pytest.mark.parametrize("name, safe", [("conv1/weight:0", "conv1_weight_0"), ("a.b;c", "a_b_c"), ("plain", "plain")])
def test_file_name(name, safe):
    assert file_name(name) == safe


def test_file_name_of_a_long_name_is_a_file_a_system_takes(tmp_path):
    # Deep exported networks name tensors beyond the 255 bytes of a file name.
    names = ["block/" * 50 + "a", "block." * 50 + "a", "ü" * 200, "k" * 200]
    stems = [file_name(n) for n in names]
    assert stems[3] == "k" * 200 and len(set(stems)) == 4 and stems == [file_name(n) for n in names]
    for stem in stems:
        assert len(stem.encode()) <= 200
        np.save(tmp_path / (stem + "_1.npy"), np.zeros(1))
    assert stems[2].startswith("ü" * 91)


@pytest.mark.parametrize("values, gcd", [([12, 18, 8], 2), ([-4, 6], 2), ([7], 7), ([-4], -4), ([0, 0], 0),
                                         (["any"], "any"), ([np.int64(9), 6], 3), ((x for x in [10, 4]), 2),
                                         ([-2**63, 0], 2**63), ([0, -2**63, 2**62], 2**62)])
def test_find_gcd(values, gcd):
    assert find_gcd(values) == gcd


@pytest.mark.parametrize("values", [[], [2, 3.0]])
def test_find_gcd_type_errors(values):
    with pytest.raises(TypeError):
        find_gcd(values)


@pytest.mark.parametrize("set_a, set_b, result", [
    ([1, 2, 3], [2, 3], True), ([2, 3], [1, 2, 3], False), ([], [], True), ({1, 2}, (), True),
    ({"k": 1}, ["k"], True), ("abc", "ca", True), ([[1]], [[1]], True),
])
def test_is_subset(set_a, set_b, result):
    assert is_subset(set_a, set_b) is result


class Seq(list):
    pass


@pytest.mark.parametrize("value, flat", [
    ([1, (2, [3, 4]), []], [1, 2, 3, 4]), ("text", ["text"]), (5, [5]), ([], []),
    (Seq([1, Seq([2])]), [1, 2]), ([{"a": 1}, {3}], [{"a": 1}, {3}]),
])
def test_list_flatten(value, flat):
    out = list_flatten(value)
    assert out == flat and type(out) is list and out is not value


def test_list_flatten_too_deep_is_a_recursion_error():
    deep = []
    for _ in range(sys.getrecursionlimit() + 10):
        deep = [deep]
    with pytest.raises(RecursionError):
        list_flatten(deep)


def test_file_types():
    assert issubclass(VEXOFileType, enum.Enum)
    assert [m.name for m in VEXOFileType] == ["model", "data", "quantize", "quantize_cfg"]
    assert [fetch_vexo_file_extension(m) for m in VEXOFileType] == [".json", ".data", ".quantize", ".quantization.cfg"]
    assert VEXOFileType.model != 1 and fetch_vexo_file_extension(1) is None and fetch_vexo_file_extension(None) is None


def test_dump_files(tmp_path):
    f = tmp_path / "dump.txt"
    f.write_text("old")
    init_dump_file(str(f))
    assert f.read_text() == ""
    g = tmp_path / "new.txt"
    dump_stdout_str("a", str(g))
    dump_stdout_str("a", g)
    assert g.read_text() == "aa"
    with pytest.raises(FileNotFoundError):
        dump_stdout_str("a", str(tmp_path / "no" / "dir.txt"))
    with pytest.raises(TypeError):
        dump_stdout_str(5, str(g))


@pytest.mark.parametrize("word1, word2, distance", [
    ("", "", 0), ("", "abcd", 4), ("book", "back", 2), ("flaw", "lawn", 2), ("abc", "yabd", 2),
    ("Mean_values", "mean_values", 1), ("ab", "ba", 2), ("größe", "grösse", 2), ([1, 2, 3], (1, 3), 1),
    ("a\udc80b", "ab", 1),  # a lone surrogate is a character like any other
])
def test_edit_distance(word1, word2, distance):
    assert calculate_edit_distance(word1, word2) == distance
    assert calculate_edit_distance(word2, word1) == distance
    with pytest.raises(TypeError):
        calculate_edit_distance(5, "a")
