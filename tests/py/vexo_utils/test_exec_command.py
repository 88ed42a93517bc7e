import os
import sys

import pytest

from vexo.api.vexo_utils import exec_command

PY = sys.executable


def script(code):
    """An argument list running `code` in a fresh interpreter."""
    return [PY, "-c", code]


@pytest.mark.parametrize("cmd, use_shell, result", [
    (["echo", "a b"], False, (0, "a b\n")),
    ("echo 'a b'", False, (0, "'a b'\n")),  # no quoting without the shell: two words
    ("  echo   x  ", False, (0, "x\n")),
    ("exit 3", True, (3, "")),
    ("echo 'a  b' | tr a-z A-Z; echo $((1 + 2))", True, (0, "A  B\n3\n")),
    ("printf %s ''", True, (0, "")),
    ("echo out; echo err >&2; exit 1", True, (1, "err\n")),
    # a list with the shell: the command line, then the shell's $0, $1 ...
    (['echo "$0:$1"', "a", "b c"], True, (0, "a:b c\n")),
    (["sh", "-c", "exit 3"], False, (3, "")),
    (["sh", "-c", "echo out; echo err >&2; exit 1"], False, (1, "err\n")),
    (["sh", "-c", "echo out; echo err >&2"], False, (0, "out\n")),
    (["sh", "-c", "kill -9 $$"], False, (-9, "")),
])
def test_status_and_text(cmd, use_shell, result):
    assert exec_command(cmd, use_shell) == result


def test_arguments_reach_the_program_unchanged(tmp_path):
    # Texts a shell would act on pass through as plain arguments.
    args = ["$(touch pwned)", "a;b", "`id`", "*", "x y"]
    status, text = exec_command(script("import sys; print(sys.argv[1:])") + args)
    assert (status, text) == (0, repr(args) + "\n")
    status, text = exec_command(["ls", str(tmp_path)])
    assert (status, text) == (0, "")


def test_shell_line_runs_in_the_callers_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert exec_command("echo a > f && cat f *", True) == (0, "a\na\n")


def test_program_that_cannot_start(tmp_path):
    with pytest.raises(FileNotFoundError):
        exec_command("no-such-program-xyz")
    with pytest.raises(FileNotFoundError):
        exec_command("echo\tx")  # a tab does not separate
    # the shell reports such a program through its status and message
    status, text = exec_command("no-such-program-xyz arg", True)
    assert status == 127 and "no-such-program-xyz" in text and "not found" in text
    tool = tmp_path / "tool"
    tool.write_text("#!/bin/sh\n")
    tool.chmod(0o644)
    with pytest.raises(PermissionError):
        exec_command([str(tool)])
    assert exec_command(str(tool), True)[0] == 126


@pytest.mark.parametrize("stream, status", [("stdout", 0), ("stderr", 1)])
def test_text_is_utf8_then_gbk_else_an_error(stream, status):
    def run(data):
        return exec_command(script(f"import sys; sys.{stream}.buffer.write({data!r}); sys.exit({status})"))
    assert run("é".encode()) == (status, "é")
    assert run("你好".encode("gbk")) == (status, "你好")
    with pytest.raises(Exception, match="^Execute command decode returncode error$"):
        run(b"\xff")


@pytest.mark.parametrize("use_shell", [False, True])
def test_text_with_bytes_that_are_no_utf8_runs_with_those_bytes(tmp_path, monkeypatch, use_shell):
    # A name from os.listdir that is no UTF-8 holds lone surrogates; the command names that file.
    monkeypatch.chdir(tmp_path)
    (tmp_path / os.fsdecode(b"f\xff")).write_text("x")
    assert exec_command("rm " + os.fsdecode(b"f\xff"), use_shell) == (0, "")
    assert list(tmp_path.iterdir()) == []


def test_environment_and_directory_are_the_callers(tmp_path, monkeypatch):
    monkeypatch.setenv("VEXO_PROBE", "42")
    monkeypatch.chdir(tmp_path)
    assert exec_command(script("import os; print(os.environ['VEXO_PROBE'], os.getcwd())")) == \
        (0, f"42 {os.getcwd()}\n")


def test_command_must_be_a_list_or_a_text():
    with pytest.raises(TypeError):
        exec_command(("echo", "a"))
    with pytest.raises(ValueError, match="empty"):
        exec_command("   ")


@pytest.mark.parametrize("cmd, use_shell", [
    ("touch a\0b", False), ("touch a\0b", True), (["touch", "a\0b"], False), (["touch a\0b"], True),
])
def test_nul_in_a_command_is_refused_before_anything_runs(tmp_path, monkeypatch, cmd, use_shell):
    # A program is handed its arguments as C strings: cut at the NUL it would run another command.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="NUL|null byte"):
        exec_command(cmd, use_shell)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("setting", ["missing", "file"])
def test_a_temporary_folder_setting_that_cannot_be_used_is_passed_over(tmp_path, monkeypatch, setting):
    # As the host's own temporary files do: the next usable folder takes the error capture.
    target = tmp_path / "gone"
    if setting == "file":
        target.write_text("")
    monkeypatch.setenv("TMPDIR", str(target))
    assert exec_command("echo hi") == (0, "hi\n")
    assert exec_command(["sh", "-c", "echo bad >&2; exit 4"]) == (4, "bad\n")
