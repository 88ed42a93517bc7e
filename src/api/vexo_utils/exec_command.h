// Running one external program as a child process: fork and exec of the program with an
// argument list, its standard output captured, its standard error kept for a failure.
// No shell ever sees a command, so device serials, paths and remote commands cannot be
// read as shell syntax.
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
// dropped. With `use_shell` the text is read as a shell command line would be cut into
// words (blanks and tabs separate; single quotes, double quotes and backslashes quote),
// but nothing is expanded and no shell runs it: a line that needs a shell (operators,
// redirections, substitutions, globs, variable assignments) is refused with vexo::Error,
// and a program that cannot be started gives status 127 (126 when not executable) with
// the reason as text, as a shell reports it.
CommandResult exec_command(std::string_view cmd, bool use_shell = false);

// The two ways of cutting a command text, as exec_command uses them.
std::vector<std::string> split_command_blanks(std::string_view cmd);
std::vector<std::string> split_command_words(std::string_view cmd);

}  // namespace vexo
