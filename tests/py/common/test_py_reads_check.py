"""The source check that refuses reads of a Python object past the life of its owner: the
forms it refuses, and the safe forms beside them that it must let through."""
import importlib.machinery
import importlib.util
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts", "check-py-reads")


def load_check():
    loader = importlib.machinery.SourceFileLoader("check_py_reads", SCRIPT)
    found = importlib.util.spec_from_loader("check_py_reads", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


check = load_check()

REFUSED = [
    'for (nb::handle t : m.attr("graph").attr("initializer")) use(t);',
    'for (nb::handle t : m.attr("graph")\n       .attr("initializer")) use(t);',
    'for (nb::handle n : make_model().attr("node")) use(n);',
    'for (nb::handle v : nb::object(a["value"]).attr("tensor").attr("float_val")) use(v);',
    'for (nb::handle i : m.attr("graph").attr("node")[0].attr("input")) use(i);',
    'for (nb::handle x : cfg.attr("layers")["conv"]) use(x);',
    'for (auto [k, v] : self.attr("cfg").attr("items")) use(k);',
    'nb::handle graph = m.attr("graph");',
    'nb::handle first = nodes(), n = f()[0];',
    'auto nodes = m.attr("graph").attr("node");',
    'auto&& item = m.attr("graph")["k"];',
    'const char* s = nb::str(x).c_str();',
    'const char* s = PyUnicode_AsUTF8(node.attr("name").ptr());',
    'const char* s = nb::cast<const char*>(node.attr("name"));',
]

ACCEPTED = [
    'nb::object graph = m.attr("graph");\nnb::object inits = graph.attr("initializer");\n'
    'for (nb::handle t : inits) use(t);',
    'for (nb::handle n : graph.attr("node")) use(n);',
    'for (nb::handle d : road[2]) use(d);',
    'for (nb::handle d : sess.attr("get_inputs")()) use(d);',
    'for (auto [k, v] : nb::borrow<nb::dict>(self.attr("cfg")["layers"])) use(k);',
    'for (nb::handle h : nb::list(c.attr("handlers"))) use(h);',
    'for (const auto& n : model.graph().node()) use(n);',
    'for (int i = 0; i < n; ++i) use(i);',
    'for (auto& [name, t] : feed) use(t);',
    '// for (nb::handle t : m.attr("graph").attr("node")) is what the loop above replaces',
    'const char* src = R"(for (nb::handle t : m.attr("a").attr("b")) {})";',
    'const char* msg = "for (nb::handle t : m.attr(\\"a\\").attr(\\"b\\"))";',
    'nb::handle k = kv[0], v = kv[1];',
    'nb::handle ndarray = ndarray_type();',
    'auto& entry = out[a.tensor_name()];',
    'auto fn = [](nb::handle h) { return h.attr("x"); };',
    'const char* p = name.c_str();',
    'const char* s = PyUnicode_AsUTF8(name.ptr());',
]


@pytest.mark.parametrize("code", REFUSED)
def test_a_read_past_its_owner_is_refused(code):
    found = check.findings_in("void f() {\n" + code + "\n}\n")
    assert len(found) >= 1 and all(line >= 2 for line, _ in found), found


@pytest.mark.parametrize("code", ACCEPTED)
def test_a_read_with_its_owner_named_passes(code):
    assert check.findings_in("void f() {\n" + code + "\n}\n") == []


def test_the_script_names_each_finding_and_fails(tmp_path):
    (tmp_path / "ok.cpp").write_text('#include <nanobind/nanobind.h>\nnb::object g = m.attr("graph");\n')
    (tmp_path / "bad.cpp").write_text('#include <nanobind/nanobind.h>\nvoid f() {\n'
                                      '  for (nb::handle n : m.attr("graph").attr("node")) use(n);\n}\n')
    run = subprocess.run([sys.executable, SCRIPT, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert run.stdout.splitlines() == [
        f'{tmp_path / "bad.cpp"}:3: a range-for over an accessor of a temporary '
        '(m.attr("graph").attr("node")): name the object it reads first']
    (tmp_path / "bad.cpp").unlink()
    run = subprocess.run([sys.executable, SCRIPT, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, "")
