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
    ("echo 'a b'", False, (0, "'a b'\n")),  # no quoting without the shell form: two words
    ("  echo   x  ", False, (0, "x\n")),
    # the shell form reads quotes and backslashes, but runs no shell
    ("echo 'a  b' \"c \\$\\\"d\" e\\ f", True, (0, "a  b c $\"d e f\n")),
    ("printf %s ''", True, (0, "")),
    (["sh", "-c", "exit 3"], False, (3, "")),
    (["sh", "-c", "echo out; echo err >&2; exit 1"], False, (1, "err\n")),
    (["sh", "-c", "echo out; echo err >&2"], False, (0, "out\n")),
    (["sh", "-c", "exit 2"], True, (2, "")),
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


@pytest.mark.parametrize("line", [
    "echo a | cat", "echo a; rm x", "echo a && b", "echo $HOME", "echo `id`", "echo a > f",
    "ls *.txt", "FOO=1 env", "echo 'open", "~/bin/tool", "echo a\nrm x",
])
def test_shell_form_refuses_what_needs_a_shell(line):
    with pytest.raises(ValueError, match="needs a shell"):
        exec_command(line, True)


def test_program_that_cannot_start(tmp_path):
    with pytest.raises(FileNotFoundError):
        exec_command("no-such-program-xyz")
    with pytest.raises(FileNotFoundError):
        exec_command("echo\tx")  # a tab does not separate
    assert exec_command("no-such-program-xyz arg", True) == (127, "no-such-program-xyz: not found\n")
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
