"""The compiler launcher (cmake/ccache-launch): precompiled headers cached across trees, and
never a cached header for another edit of its sources."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

LAUNCHER = Path(__file__).resolve().parents[3] / "cmake" / "ccache-launch"
CXX = shutil.which("g++")
CCACHE = shutil.which("ccache")
pytestmark = pytest.mark.skipif(not (CXX and CCACHE), reason="needs g++ and ccache")


def build(tree, env, value):
    """Edit the header to return `value`, then build the precompiled header and a program over
    it the way CMake's rules do; the program's exit code is the value it was built with."""
    env = dict(env, CCACHE_BASEDIR=str(tree))
    (tree / "h.h").write_text(f"inline int v() {{ return {value}; }}\n")
    run = lambda *args: subprocess.run(["sh", str(LAUNCHER), CCACHE, CXX, "-O1", "-fpch-preprocess",
                                        "-Winvalid-pch", *args], cwd=tree, env=env, check=True)
    run("-x", "c++-header", "-include", str(tree / "p.hxx"), "-o", "p.hxx.gch", "-c", "p.hxx.cxx")
    run("-include", str(tree / "p.hxx"), "-o", "m", "m.cpp")
    return subprocess.run([str(tree / "m")]).returncode, (tree / "p.hxx.gch").read_bytes()


def test_precompiled_header_cache(tmp_path):
    env = dict(os.environ, CCACHE_DIR=str(tmp_path / "cache"), CCACHE_NOHASHDIR="1")
    env.pop("CCACHE_DISABLE", None)
    trees = []
    for name in ("a", "b"):
        tree = tmp_path / name
        tree.mkdir()
        (tree / "p.hxx").write_text('#include "h.h"\n')
        (tree / "p.hxx.cxx").write_text("/* generated */\n")
        (tree / "m.cpp").write_text("int main() { return v(); }\n")
        trees.append(tree)
    a, b = trees
    code_a, gch_a = build(a, env, 1)
    code_b, gch_b = build(b, env, 1)
    # The second tree's header comes from the cache (the compiler's own output differs run to run).
    assert (code_a, code_b) == (1, 1) and gch_a == gch_b
    # Both trees now hold the same earlier header; their different edits must not share an entry.
    assert build(a, env, 2)[0] == 2
    assert build(b, env, 3)[0] == 3
