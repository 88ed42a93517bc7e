// Running one external program as a child process: fork and exec of the program with an
// argument list (or of /bin/sh -c with a command line), its standard output captured, its
// standard error kept for a failure.
//
// A command line goes to a real shell, so every value from outside the toolkit (a device
// id, a path, a remote command) that is placed into one must pass through shell_quote
// exactly once: the line is then built from constants and quoted words only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexo {

struct CommandResult {
  int status = 0;    // exit status; minus the signal number for a child ended by a signal
  std::string text;  // standard output after status 0, standard error otherwise
};

// Runs `argv` (program first, looked up on the search path), waits for it and returns
// its status and text. Throws vexo::FileError when the program cannot be started and
// vexo::Error "Execute command decode returncode error" when the text is neither UTF-8
// nor GBK.
CommandResult exec_command(const std::vector<std::string>& argv);

// A command text. Without `use_shell` it is cut at every single blank, empty pieces
// dropped, and run as an argument list. With `use_shell` it is handed unchanged to
// /bin/sh -c; a program the shell cannot start comes back as the shell's status (127,
// 126) and message.
CommandResult exec_command(std::string_view cmd, bool use_shell = false);

// `argv` run as the shell would run the line of its quoted words: a program that cannot be
// started comes back as the shell's status and message (127 "not found" for a program
// that is not there, 126 for one that cannot be run) instead of throwing.
CommandResult exec_command_as_shell(const std::vector<std::string>& argv);

// `value` as one word of a POSIX shell command line: unchanged when it holds only
// characters no shell treats specially, else in single quotes (a quote in it written as
// '\''), so the shell reads it back as exactly `value` and expands nothing in it.
// Throws vexo::Error for a value holding a NUL character.
std::string shell_quote(std::string_view value);

// How exec_command cuts a command text without the shell.
std::vector<std::string> split_command_blanks(std::string_view cmd);

}  // namespace vexo
