"""The unity batches (cmake/unity_groups.py): two sources share a translation unit only where
neither can change what a name of the other means."""
from pathlib import Path

import pytest

from script_module import load_script

SCRIPT = Path(__file__).resolve().parents[3] / "cmake" / "unity_groups.py"


@pytest.fixture
def ug(tmp_path, monkeypatch):
    """The script as a module, over a source tree of its own (fresh caches each test)."""
    mod = load_script(SCRIPT, "unity_groups_under_test")
    monkeypatch.setattr(mod, "SRC_ROOT", str(tmp_path))
    return mod


def batched(ug, tmp_path, files, pch=()):
    """Writes the files, groups the .cpp ones; the set of sources that share a batch."""
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    ug.PCH[:] = list(pch)
    sources = [str(tmp_path / n) for n in files if n.endswith(".cpp")]
    return {Path(f).name for f, _ in ug.groups(8, sources)}


HELPER_AT = "namespace vexo { namespace { int at(int i) { return i; } } int a() { return at(1); } }\n"
ALIAS = "namespace vexo { namespace { using Ints = std::vector<long>; } Ints %s(); }\n"
GRAPH_H = "#pragma once\nnamespace vexo { class IRGraph { public: int n; }; }\n"
FWD_H = "#pragma once\nnamespace vexo { class IRGraph; int count(const IRGraph&); }\n"
RULES_H = "#pragma once\nnamespace vexo::rules { int entry(int); int scale(int); }\n"

CASES = [
    # name, files, expected to share a batch
    ("a helper's name called freely", {
        "d/a.cpp": HELPER_AT,
        "d/b.cpp": "namespace vexo { int at(long); int b() { return at(2); } }\n",
    }, False),
    ("member calls only", {
        "d/a.cpp": HELPER_AT,
        "d/b.cpp": "#include <vector>\nnamespace vexo { int b(std::vector<int>& v, std::vector<int>* p) "
                   "{ return v.at(0) + p->at(0); } }\n",
    }, True),
    ("a helper's name looked up in std only", {
        "d/a.cpp": "namespace vexo { namespace { int count(int n) { return n; } } int a() { return count(1); } }\n",
        "d/b.cpp": "#include <algorithm>\nnamespace vexo { int b(int* p) { return std::count(p, p + 2, 0); } }\n",
    }, True),
    ("a helper's name looked up in another of our namespaces", {
        "d/a.cpp": "namespace vexo { namespace { int count(int n) { return n; } } int a() { return count(1); } }\n",
        "d/b.cpp": "namespace vexo { int b(int* p) { return vexo::count(p); } }\n",
    }, False),
    ("helper's name as a trailing return type", {
        "d/a.cpp": "namespace vexo { namespace { struct R {}; } R a() { return {}; } }\n",
        "d/b.cpp": "namespace vexo { struct R { int x; }; auto b() -> R { return {}; } }\n",
    }, False),
    ("the same internal alias", {"d/a.cpp": ALIAS % "a", "d/b.cpp": ALIAS % "b"}, True),
    ("internal aliases of one name for different types", {
        "d/a.cpp": ALIAS % "a",
        "d/b.cpp": "namespace vexo { namespace { using Ints = std::vector<int>; } Ints b(); }\n",
    }, False),
    ("internal functions of one name behind an attribute", {
        "d/a.cpp": "namespace vexo { namespace { [[noreturn]] void fail() { throw 1; } } void a() { fail(); } }\n",
        "d/b.cpp": "namespace vexo { namespace { [[noreturn]] void fail() { throw 2; } } void b() { fail(); } }\n",
    }, False),
    ("a class declared again by a header the other does not include", {
        "d/graph.h": GRAPH_H, "d/fwd.h": FWD_H,
        "d/a.cpp": '#include "fwd.h"\n#include "graph.h"\nnamespace vexo { int a(const IRGraph& g) { return count(g); } }\n',
        "d/b.cpp": '#include "graph.h"\nnamespace vexo { int b(const IRGraph& g) { return g.n; } }\n',
    }, True),
    ("a function the other would see only in the batch", {
        "d/graph.h": GRAPH_H, "d/fwd.h": FWD_H,
        "d/a.cpp": '#include "fwd.h"\n#include "graph.h"\nnamespace vexo { int a(const IRGraph& g) { return count(g); } }\n',
        "d/b.cpp": '#include "graph.h"\nnamespace vexo { int count(const IRGraph& g, int k = 0); '
                   'int b(const IRGraph& g) { return count(g); } }\n',
    }, False),
    ("a directive whose names the other names only qualified", {
        "d/rules.h": RULES_H,
        "d/a.cpp": '#include "rules.h"\nnamespace vexo::rules_x { using namespace vexo::rules; int a() { return entry(1); } }\n',
        "d/b.cpp": '#include "rules.h"\nnamespace vexo::rules_x { int b() { return rules::scale(2); } }\n',
    }, True),
    ("a directive whose names the other names unqualified", {
        "d/rules.h": RULES_H,
        "d/a.cpp": '#include "rules.h"\nnamespace vexo::rules_x { using namespace vexo::rules; int a() { return entry(1); } }\n',
        "d/b.cpp": '#include "rules.h"\nnamespace vexo::rules_x { int scale(long); int b() { return scale(2); } }\n',
    }, False),
    ("a directive whose names the other takes by using declarations first", {
        "d/rules.h": RULES_H,
        "d/a.cpp": '#include "rules.h"\nnamespace vexo::rules_x { using namespace vexo::rules; int a() { return scale(1); } }\n',
        "d/b.cpp": '#include "rules.h"\nnamespace vexo::rules_x { using rules::entry; int b() { return entry(2); } }\n',
    }, True),
    ("a directive whose names the other uses before its using declaration", {
        "d/rules.h": RULES_H,
        "d/a.cpp": '#include "rules.h"\nnamespace vexo::rules_x { using namespace vexo::rules; int a() { return scale(1); } }\n',
        "d/b.cpp": '#include "rules.h"\nnamespace vexo::rules_x { int entry(long); int b() { return entry(2); } '
                   'using rules::entry; }\n',
    }, False),
    ("a directive of a namespace not in the tree", {
        "d/a.cpp": "namespace vexo { using namespace std::literals; int a(); }\n",
        "d/b.cpp": "namespace vexo { int b() { return 1; } }\n",
    }, False),
    ("a using declaration of a name the other does not use", {
        "d/a.cpp": "namespace vexo { using onnx::NodeProto; int a(const NodeProto&); }\n",
        "d/b.cpp": "namespace vexo { int b() { return 1; } }\n",
    }, True),
    ("a using declaration whose name the other writes qualified", {
        "d/a.cpp": "namespace vexo::t { using onnx::NodeProto; int a(const NodeProto&); }\n",
        "d/b.cpp": "namespace vexo::t { int b(const onnx::NodeProto&); }\n",
    }, True),
    ("a using declaration whose name the other writes unqualified", {
        "d/a.cpp": "namespace vexo::t { using onnx::NodeProto; int a(const NodeProto&); }\n",
        "d/b.cpp": "namespace vexo::t { struct NodeProto; int b(const NodeProto&); }\n",
    }, False),
    # GCC warns of a case class outside the anonymous namespace whose fixture is inside it,
    # once the file is included (it is the batch's that is compiled, not the file).
    ("test fixtures in anonymous namespaces, with their cases", {
        "d/a_test.cpp": "namespace vexo { namespace { struct Fa {}; TEST_F(Fa, One) {} } }\n",
        "d/b_test.cpp": "namespace vexo { namespace { struct Fb {}; TEST_F(Fb, Two) {} } }\n",
    }, True),
    ("a test case outside the anonymous namespace of its fixture", {
        "d/a_test.cpp": "namespace vexo { namespace { struct Fa {}; } TEST_F(Fa, One) {} }\n",
        "d/b_test.cpp": "namespace vexo { namespace { struct Fb {}; TEST_F(Fb, Two) {} } }\n",
    }, False),
    ("a macro left defined", {
        "d/a.cpp": "#ifdef X\n#define PICK(f) 0\n#else\n#define PICK(f) f\n#endif\nnamespace vexo { int a() { return PICK(1); } }\n",
        "d/b.cpp": "namespace vexo { int b() { return 1; } }\n",
    }, False),
    ("a macro of both branches undefined again at its end", {
        "d/a.cpp": "#ifdef X\n#define PICK(f) 0\n#else\n#define PICK(f) f\n#endif\nnamespace vexo { int a() { return PICK(1); } }\n"
                   "#undef PICK\n",
        "d/b.cpp": "namespace vexo { int b() { return 1; } }\n",
    }, True),
    ("the only sources of two sibling folders", {
        "k/x/x.cpp": "namespace vexo::addon { int x() { return 1; } }\n",
        "k/y/y.cpp": "namespace vexo::addon { int y() { return 2; } }\n",
    }, True),
]


@pytest.mark.parametrize("files, shared", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_batch_or_apart(ug, tmp_path, files, shared):
    got = batched(ug, tmp_path, files)
    assert (len(got) == 2) == shared, got


def test_precompiled_header_counts_as_included(ug, tmp_path):
    """A name from the precompiled header is seen by every source, alone or not."""
    files = {
        "pch/graph.h": GRAPH_H,
        "d/fwd.h": FWD_H,
        "d/a.cpp": '#include "fwd.h"\nnamespace vexo { int a(const IRGraph& g) { return count(g); } }\n',
        "d/b.cpp": "namespace vexo { int b(const IRGraph& g) { return g.n; } }\n",
    }
    assert batched(ug, tmp_path, files) == set()  # b, alone, would not know the class
    assert batched(ug, tmp_path, files, pch=["pch/graph.h"]) == {"a.cpp", "b.cpp"}


def test_check_accepts_its_batches_and_rejects_an_edit(ug, tmp_path, capsys):
    files = {"d/a.cpp": ALIAS % "a", "d/b.cpp": ALIAS % "b"}
    batched(ug, tmp_path, files)
    groups = tmp_path / "groups.txt"
    groups.write_text("".join(f"{tmp_path / n}\tg_0\n" for n in files))
    assert ug.check(str(groups), str(tmp_path / "stamp")) == 0
    # An edit makes the two aliases differ: the batch no longer holds.
    (tmp_path / "d/b.cpp").write_text("namespace vexo { namespace { using Ints = std::vector<int>; } Ints b(); }\n")
    ug._headers.clear()
    assert ug.check(str(groups), str(tmp_path / "stamp2")) == 1
    assert not (tmp_path / "stamp2").exists()
    assert "clashing names Ints" in capsys.readouterr().err


def test_check_after_a_configure_reads_the_digest_until_a_file_changes(ug, tmp_path, capsys):
    """The first check after the grouping skips the scan; an edited source or a header put
    where an include now finds it is scanned again."""
    files = {"d/a.cpp": '#include "h.h"\n' + ALIAS % "a", "d/b.cpp": ALIAS % "b", "h.h": "#pragma once\n"}
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    output = "".join(f"{f}\t{g}\n" for f, g in ug.groups(8, [str(tmp_path / "d/a.cpp"), str(tmp_path / "d/b.cpp")]))
    assert output.count("\t") == 2
    groups, digest = tmp_path / "groups.txt", tmp_path / "groups.digest"
    groups.write_text(output)
    ug.write_digest(str(digest), output)
    assert ug.unchanged(str(groups), str(digest))
    (tmp_path / "d/h.h").write_text("#pragma once\n")  # would take a.cpp's include
    assert not ug.unchanged(str(groups), str(digest))
    (tmp_path / "d/h.h").unlink()
    assert ug.unchanged(str(groups), str(digest))
    # Made to clash: the digest no longer matches and the full check rejects the batch.
    (tmp_path / "d/b.cpp").write_text("namespace vexo { namespace { using Ints = std::vector<int>; } Ints b(); }\n")
    ug._headers.clear()
    assert ug.check(str(groups), str(tmp_path / "stamp"), str(digest)) == 1
    assert not (tmp_path / "stamp").exists()
    assert "clashing names Ints" in capsys.readouterr().err
    # A missing digest (a build dir from before) means the full check.
    (tmp_path / "d/b.cpp").write_text(files["d/b.cpp"])
    ug._headers.clear()
    assert ug.check(str(groups), str(tmp_path / "stamp"), str(tmp_path / "none.digest")) == 0
    assert (tmp_path / "stamp").exists()


def test_batches_across_folders_fill_with_the_next_folders_sources(ug, tmp_path):
    """Across folders, a source left out of its folder's batch joins the next folder's, under
    the same checks."""
    files = {
        "x/a.cpp": HELPER_AT,
        "x/b.cpp": "namespace vexo { namespace { int at(long i) { return int(i); } } int b() { return at(2L); } }\n",
        "x2/y/c.cpp": "namespace vexo { int c() { return 3; } }\n",
    }
    assert batched(ug, tmp_path, files) == set()
    sources = [str(tmp_path / n) for n in files]
    got = {Path(f).name: g for f, g in ug.groups(8, sources, across=True)}
    assert got.keys() == {"a.cpp", "c.cpp"} and got["a.cpp"] == got["c.cpp"] == "x_0"
