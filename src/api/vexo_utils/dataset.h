// Dataset list files: one sample per non-empty line, the sample's files (one per model
// input, in input-index order) separated by blanks.
#pragma once

#include <string>
#include <vector>

namespace vexo {

// The samples of the list file `dataset`, each a list of absolute, lexically normalised
// paths. Relative entries are joined to the list file's folder (symbolic links in the
// folder resolved); absolute ones are taken as they stand. Nothing but the list file is
// opened and the process working directory is never changed. Throws vexo::FileError when
// the file cannot be read and vexo::Error for a line that is not UTF-8 text.
std::vector<std::vector<std::string>> get_input_paths(const std::string& dataset);

// posixpath.normpath of `path`.
std::string normpath(const std::string& path);

}  // namespace vexo
