import ast
import gc
import importlib.metadata
import io
import logging
import os
import re
import sys
import traceback
import weakref
from types import SimpleNamespace as NS

import numpy as np
import pytest
from onnx import helper

from log_records import Collect

from vexo import _probe
from vexo.api import vexo_log
from vexo.api.vexo_log import (VEXOLog, _get_depth_attribute, cache_to_message, error_catch_decorator,
                               extract_variables_and_expression, is_same_expression,
                               show_variable_in_error_line)

RED, YELLOW, END = "\x1b[1;31m", "\x1b[1;33m", "\x1b[0m"
VERSION_LINE = f"{RED}vexo-zovavud2 version: 9.8.7{END}"


@pytest.fixture
def records(monkeypatch):
    """Every record the logger emits, as (level, text); console silenced, no warnings
    pending, a known installed version and no fusion record left from elsewhere."""
    collect = Collect()
    VEXOLog.logger.addHandler(collect)
    old_stream = VEXOLog.h_stdout.setStream(io.StringIO())
    VEXOLog.n_warn = 0
    monkeypatch.setattr(importlib.metadata, "version",
                        lambda name: "9.8.7" if name == "vexo-zovavud2" else None)
    _probe.fuse_log_end()
    yield collect.records
    _probe.fuse_log_end()
    VEXOLog.n_warn = 0
    VEXOLog.h_stdout.setStream(old_stream)
    VEXOLog.logger.removeHandler(collect)


@pytest.fixture
def debug_build(monkeypatch):
    monkeypatch.setattr(vexo_log, "release", False)


COLOURED = re.compile(r"\x1b\[1;3[13]m(?:[A-Za-z_]\w*: )?(.*)\x1b\[0m", re.S)


def bodies(records):
    """(level, text) with the colour and the caller-name prefix taken off."""
    return [(level, COLOURED.fullmatch(text).group(1) if COLOURED.fullmatch(text) else text)
            for level, text in records]


def warnings(records):
    return [text for level, text in bodies(records) if level == logging.WARNING]


def banner(n):
    return f"===================== WARN({n}) ====================="


def raising(exc):
    def method(*args, **kwargs):
        raise exc
    return method


# --- The wrapper --------------------------------------------------------------------

def test_a_method_that_returns_keeps_arguments_and_result(records):
    class Api:
        def method(self, a, *, b):
            return a, b

    api = Api()
    api.method = error_catch_decorator(api.method)
    option = {"k": [2]}
    result = api.method(1, b=option)
    assert result[0] == 1 and result[1] is option
    assert records == []


def test_an_object_holding_its_wrapped_methods_is_collected():
    class Api:
        def method(self):
            return self

    api = Api()
    api.method = error_catch_decorator(api.method)
    alive = weakref.ref(api)
    del api
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_pass_through_untouched(records, exc):
    with pytest.raises(BaseException) as info:
        error_catch_decorator(raising(exc))()
    assert info.value is exc
    assert info.value.__context__ is None
    assert records == [] and VEXOLog.n_warn == 0


def test_failure_outside_the_pass_logs_only_the_traceback(records):
    original = RuntimeError("boom")
    with pytest.raises(ValueError) as info:
        error_catch_decorator(raising(original))()
    assert info.value.__context__ is original
    text = "".join(traceback.format_exception(original))
    assert text.endswith("RuntimeError: boom\n")
    assert str(info.value) == text
    me = "test_failure_outside_the_pass_logs_only_the_traceback"
    assert records == [(logging.ERROR, f"{RED}{me}: {text}{END}"), (logging.INFO, banner(0)),
                       (logging.ERROR, VERSION_LINE)]


def test_a_failure_naming_a_path_that_is_not_utf8_is_reported(records):
    # os.fsdecode leaves the bytes of such a name as lone surrogates in the text
    path = os.fsdecode(b"/data/caf\xe9/list.txt")
    original = FileNotFoundError(f"no file {path}")
    with pytest.raises(ValueError) as info:
        error_catch_decorator(raising(original))()
    assert info.value.__context__ is original
    assert str(info.value).endswith("FileNotFoundError: no file /data/caf\\xe9/list.txt\n")
    assert [level for level, _ in records] == [logging.ERROR, logging.INFO, logging.ERROR]


def test_context_is_the_method_failure_even_inside_a_handler(records):
    original = RuntimeError("boom")
    try:
        raise KeyError("outer")
    except KeyError:
        with pytest.raises(ValueError) as info:
            error_catch_decorator(raising(original))()
    assert info.value.__context__ is original


def test_an_error_of_the_report_replaces_the_logger_error(records, debug_build):
    class Unprintable:
        def __str__(self):
            raise LookupError("cannot show")

    with pytest.raises(LookupError) as info:
        error_catch_decorator(add_one)(Unprintable())
    assert isinstance(info.value.__context__, TypeError)
    assert [level for level, _ in records if level == logging.ERROR] == []


def add_one(value):
    return value + 1


# --- Rule reports -------------------------------------------------------------------

CONV = helper.make_node("Conv", ["x", "w"], ["y"], name="conv0", strides=[1, 1])
RELU = helper.make_node("Relu", ["y"], ["z"], name="relu0")
SHAPES = {"x": [1, 3, 8, 8], "w": [4, 3, 3, 3], "y": [1, 4, 6, 6], "z": [1, 4, 6, 6]}
CONV_RELU_REPORT = (
    "Show op fuse match nodes:\n"
    "Rule: fuse_conv_relu\n"
    "Subgraph:\n"
    "Op type: Conv\n"
    "Op name: conv0\n"
    "  Input:\n"
    "    x : [1, 3, 8, 8]\n"
    "    w : [4, 3, 3, 3]\n"
    "  Output:\n"
    "    y : [1, 4, 6, 6]\n"
    "  Attribute:\n"
    "    strides : [1, 1]\n"
    " \n"
    "Op type: Relu\n"
    "Op name: relu0\n"
    "  Input:\n"
    "    y : [1, 4, 6, 6]\n"
    "  Output:\n"
    "    z : [1, 4, 6, 6]\n"
    " \n")
HINT = "You can add disable_rules=['fuse_conv_relu'] in vexo.config() to temporarily disable the error rule!\n"


def broken_rule():
    scale = 0
    return 1 / scale


def fuse_conv_relu():
    return _probe.run_in_fusion_pass("fuse_conv_relu", [CONV, RELU], SHAPES, broken_rule)


def test_failure_inside_a_rule_reports_the_rule_then_the_hint(records):
    with pytest.raises(ValueError) as info:
        error_catch_decorator(fuse_conv_relu)()
    assert isinstance(info.value.__context__, ZeroDivisionError)
    me = "test_failure_inside_a_rule_reports_the_rule_then_the_hint"
    assert records == [
        (logging.WARNING, f"{YELLOW}{me}: {CONV_RELU_REPORT}{END}"),
        (logging.WARNING, f"{YELLOW}{HINT}{END}"),
        (logging.ERROR, f"{RED}{me}: {info.value}{END}"),
        (logging.WARNING, f"{YELLOW}{me}: {banner(2)}{END}"),
        (logging.ERROR, VERSION_LINE),
    ]


def test_debug_build_puts_the_failing_line_between_report_and_hint(records, debug_build):
    with pytest.raises(ValueError):
        error_catch_decorator(fuse_conv_relu)()
    dump = "\nError line: return 1 / scale\nvariables found in locals:\n  scale : 0\n"
    assert warnings(records) == [CONV_RELU_REPORT, dump, HINT, banner(3)]


@pytest.mark.parametrize("limit", [0, 1, -1])
def test_a_traceback_limit_changes_nothing_in_the_report(records, debug_build, monkeypatch, limit):
    # The summaries follow sys.tracebacklimit unless told otherwise; the walk pairs each
    # with its traceback entry.
    monkeypatch.setattr(sys, "tracebacklimit", limit, raising=False)
    with pytest.raises(ValueError) as info:
        error_catch_decorator(fuse_conv_relu)()
    assert isinstance(info.value.__context__, ZeroDivisionError)
    dump = "\nError line: return 1 / scale\nvariables found in locals:\n  scale : 0\n"
    assert warnings(records) == [CONV_RELU_REPORT, dump, HINT, banner(3)]


def test_each_crossing_of_the_pass_reports_the_one_current_record(records):
    def outer():
        return _probe.run_in_fusion_pass("fuse_outer", [RELU], SHAPES, fuse_conv_relu)

    with pytest.raises(ValueError):
        error_catch_decorator(outer)()
    assert warnings(records) == [CONV_RELU_REPORT, CONV_RELU_REPORT, HINT, banner(3)]


def rule_after_inner_pass_finished():
    _probe.run_in_fusion_pass("fuse_inner", [RELU], SHAPES, lambda: None)
    raise RuntimeError("after the inner pass")


def outer_pass_after_inner_finished():
    return _probe.run_in_fusion_pass("fuse_outer", [CONV], SHAPES, rule_after_inner_pass_finished)


def earlier_failure_in_pass_caught():
    with pytest.raises(ZeroDivisionError):
        fuse_conv_relu()


@pytest.mark.parametrize("before, method", [
    pytest.param(None, outer_pass_after_inner_finished, id="record gone when the failure crosses"),
    pytest.param(earlier_failure_in_pass_caught, raising(RuntimeError("outside")), id="record left by an earlier failure"),
])
def test_no_rule_report_without_a_record_and_a_crossing(records, before, method):
    if before:
        before()
        records.clear()
    with pytest.raises(ValueError):
        error_catch_decorator(method)()
    assert warnings(records) == []


def test_a_failure_that_crossed_an_inner_wrapper_is_reported_once(records):
    inner = error_catch_decorator(fuse_conv_relu)
    with pytest.raises(ValueError):
        error_catch_decorator(inner)()
    assert warnings(records).count(CONV_RELU_REPORT) == 1


@pytest.mark.parametrize("rule, nodes, report", [
    (None, [], "Show op fuse match nodes:\nRule: \nSubgraph:\n"),
    ("", [RELU], "Show op fuse match nodes:\nRule: \nSubgraph:\nOp type: Relu\nOp name: relu0\n"
                 "  Input:\n    y : [1, 4, 6, 6]\n  Output:\n    z : [1, 4, 6, 6]\n \n"),
])
def test_a_record_without_rule_name_is_reported_without_hint(records, rule, nodes, report):
    def fuse():
        return _probe.run_in_fusion_pass(rule, nodes, SHAPES, broken_rule)

    with pytest.raises(ValueError):
        error_catch_decorator(fuse)()
    assert warnings(records) == [report, banner(1)]


@pytest.mark.parametrize("cache, text", [
    ([], "Show op fuse match nodes:\nRule: \nSubgraph:\n"),
    (["fuse_x",
      helper.make_node("Add", ["x", "x"], ["y"], name="add0"),
      helper.make_node("Resize", ["y"], ["z"], name="rs", mode="nearest", names=["a", "b"], scale=0.5, axes=[2, 3]),
      helper.make_node("Constant", [], []),
      {"x": [1, 3], "y": [1, 3], "z": (1, 6)}],
     "Show op fuse match nodes:\n"
     "Rule: fuse_x\n"
     "Subgraph:\n"
     "Op type: Add\nOp name: add0\n"
     "  Input:\n    x : [1, 3]\n    x : [1, 3]\n"
     "  Output:\n    y : [1, 3]\n"
     " \n"
     "Op type: Resize\nOp name: rs\n"
     "  Input:\n    y : [1, 3]\n"
     "  Output:\n    z : (1, 6)\n"
     "  Attribute:\n    axes : [2, 3]\n    mode : nearest\n    names : [b'a', b'b']\n    scale : 0.5\n"
     " \n"
     "Op type: Constant\nOp name: \n"
     " \n"),
    # ONNX keeps string attributes as bytes: what is not UTF-8 shows escaped, not as an error
    (["r", helper.make_node("Cast", ["x"], ["y"], name="c", tag=b"\xff\xfe ok \xc3\xa9"), {"x": [1], "y": [1]}],
     "Show op fuse match nodes:\nRule: r\nSubgraph:\n"
     "Op type: Cast\nOp name: c\n"
     "  Input:\n    x : [1]\n  Output:\n    y : [1]\n"
     "  Attribute:\n    tag : \\xff\\xfe ok \u00e9\n"
     " \n"),
])
def test_rule_report_text(cache, text):
    assert cache_to_message(cache) == text


def test_shape_missing_from_the_table_is_a_key_error():
    with pytest.raises(KeyError):
        cache_to_message(["r", RELU, {"y": [1]}])


# --- Failing-line variable dump ------------------------------------------------------

def three_line_call(a, b, c):
    return int(a,
               b,
               c)


def ten_line_call(a):
    return max(a,
               a,
               a,
               a,
               a,
               a,
               a,
               a,
               a,
               key=a)


def eleven_line_call(a):
    return max(a,
               a,
               a,
               a,
               a,
               a,
               a,
               a,
               a,
               a,
               key=a)


def loop_over(items):
    for item in items:
        total = item + 1
    return total


def fields_without_self(a):
    return a.x + a.name


def add_arrays(big, small):
    return big + small


def join_texts(long, short):
    return long + short + 1


class Members(dict):
    def __repr__(self):
        return "Members()"


class Holder:
    def __init__(self, m=None, value=None):
        self.m, self.value = m, value

    def __repr__(self):
        return "Holder()"

    def add_fields(self, a, b):
        y = a.x + b.x
        return y

    def add_longer_field(self, a, b):
        w = a.xy + b.x
        return w

    def field_of_call(self, f, w):
        z = f(w).u
        return z

    def call_member(self, w):
        self.m.pop(w)

    def missing_value(self):
        return self.value + 1


@pytest.mark.parametrize("func, args, dump", [
    pytest.param(three_line_call, (1, 2, 3),
                 "\nError line: return int(a,b,c)\n"
                 "variables not define in locals: ['int']\n"
                 "variables found in locals:\n  a : 1\n  b : 2\n  c : 3\n", id="call over three lines"),
    pytest.param(ten_line_call, (1,),
                 "\nError line: return max(a,a,a,a,a,a,a,a,a,key=a)\n"
                 "variables not define in locals: ['max']\n"
                 "variables found in locals:\n  a : 1\n", id="ten lines, a name used often"),
    pytest.param(eleven_line_call, (1,), None, id="eleven lines"),
    pytest.param(loop_over, (5,),
                 "\nError line: for item in items:total = item + 1\n"
                 "variables not define in locals: ['item', 'total', 'item']\n"
                 "variables found in locals:\n  items : 5\n", id="loop header with body"),
    pytest.param(Holder().add_fields, (NS(x=1), NS(x="s")),
                 "\nError line: y = a.x + b.x\n"
                 "variables not define in locals: ['y']\n"
                 "variables found in locals:\n  a : namespace(x=1)\n  b : namespace(x='s')\n"
                 "attrs found in locals:\n  a.x : 1\n  a.x : 1\n", id="first occurrence widens"),
    pytest.param(Holder().add_longer_field, (NS(xy=1), NS(x="s")),
                 "\nError line: w = a.xy + b.x\n"
                 "variables not define in locals: ['w']\n"
                 "attrs not define in locals: ['a.x']\n"
                 "variables found in locals:\n  a : namespace(xy=1)\n  b : namespace(x='s')\n"
                 "attrs found in locals:\n  a.xy : 1\n", id="pattern unbounded at its end"),
    pytest.param(Holder().field_of_call, (lambda w: NS(), 3),
                 "\nError line: z = f(w).u\n"
                 "variables not define in locals: ['z']\n"
                 "attrs not define in locals: ['u']\n"
                 "variables found in locals:\n  f : [callable object]\n  w : 3\n", id="no widening after a call"),
    pytest.param(Holder(m=Members()).call_member, ("k",),
                 "\nError line: self.m.pop(w)\n"
                 "variables found in locals:\n  w : k\n  self : Holder()\n"
                 "attrs found in locals:\n  self.m.pop : [callable object]\n  self.m : Members()\n",
                 id="bound method"),
    pytest.param(fields_without_self, (NS(x=1, name="s"),),
                 "\nError line: return a.x + a.name\n"
                 "attrs not define in locals: ['a.x', 'a.name']\n"
                 "variables found in locals:\n  a : namespace(x=1, name='s')\n", id="no self"),
    pytest.param(Holder().missing_value, (),
                 "\nError line: return self.value + 1\n"
                 "attrs not define in locals: ['self.value']\n"
                 "variables found in locals:\n  self : Holder()\n", id="attribute that is None"),
    pytest.param(add_arrays, (np.zeros(11), np.arange(10).reshape(2, 5)),
                 "\nError line: return big + small\n"
                 "variables found in locals:\n  big : shape - (11,)\n"
                 "  small : shape - (2, 5) value - [0 1 2 3 4 5 6 7 8 9]\n", id="arrays"),
    pytest.param(join_texts, ("a" * 201, "b" * 200),
                 "\nError line: return long + short + 1\n"
                 f"variables found in locals:\n  long : ...\n  short : {'b' * 200}\n", id="long text"),
])
def test_failing_line_dump(records, debug_build, func, args, dump):
    with pytest.raises(ValueError):
        error_catch_decorator(func)(*args)
    dumps = [text for text in warnings(records) if text.startswith("\nError line: ")]
    assert dumps == ([dump] if dump else [])


def test_unreadable_source_dumps_an_empty_line(records):
    summary = traceback.FrameSummary("/nowhere/vexo_gone.py", 3, "gone", line="")
    summary.locals = {}
    assert show_variable_in_error_line(summary) == 0
    assert warnings(records) == ["\nError line: \n"]


@pytest.mark.parametrize("lines, whole", [
    (["x = f(1,", "      2)"], True),
    (["for i in x:"], False),
    (["for i in x:", "    y = i"], True),
    (["\tx = 1"], False),  # only blanks are stripped
    ([""], True),
])
def test_lines_form_one_statement(lines, whole):
    assert is_same_expression(lines) is whole


def test_name_extraction_collects_expression_values():
    variables, expressions, attrs = extract_variables_and_expression("self.m.f(w)")
    assert variables == ["w", "self"]
    assert attrs == ["self.m.f", "self.m"]
    assert [ast.dump(e) for e in expressions] == [ast.dump(ast.parse("self.m.f(w)").body[0].value)]


def test_path_value_lookup():
    class Raising:
        @property
        def bad(self):
            raise KeyError("bad")

    summary = NS(locals={"r": Raising(), "n": NS(inner=NS(v=7))})
    assert _get_depth_attribute("n.inner.v", summary) == 7
    assert _get_depth_attribute("n", summary) is None
    assert _get_depth_attribute("n.missing.v", summary) is None
    assert _get_depth_attribute("gone.v", summary) is None
    with pytest.raises(KeyError):
        _get_depth_attribute("r.bad", summary)
