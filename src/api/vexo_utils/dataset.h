// Dataset list files: one sample per non-empty line, the sample's files (one per model
// input, in input-index order) separated by blanks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexo {

// The samples of the list file `dataset`, each a list of absolute, lexically normalised
// paths. Relative entries are joined to the list file's folder (symbolic links in the
// folder resolved); absolute ones are taken as they stand. Nothing but the list file is
// opened and the process working directory is never changed. Throws vexo::FileError when
// the file cannot be read and vexo::Error for a line that is not UTF-8 text.
// `line_numbers`, where given, receives each sample's line in the file (from 1).
std::vector<std::vector<std::string>> get_input_paths(const std::string& dataset,
                                                      std::vector<size_t>* line_numbers = nullptr);

// Refuses (through vexoLog.e, naming the line, its entry count and the model's) a list whose
// sample lacks a file for one of the model's `n_inputs` inputs: entry n of a line is the
// file of input n, so a short line was written for another model. A line of several entries
// whose entry for an input is no image or array file, or names no file, is refused naming the
// line and how it was read: a path holding a blank comes apart there.
void check_sample_entries(const std::string& dataset, size_t n_inputs);

// The first of those refusals for one sample, `line` read from line `line_no` of `dataset`.
void check_line_length(const std::string& dataset, const std::vector<std::string>& line, size_t line_no,
                       size_t n_inputs);

// The file of the model input of index `idx` on a sample's `line`; a line without one is an
// index error naming the line's files and the file number the input needs.
const std::string& sample_file(const std::vector<std::string>& line, int64_t idx);

// What a refusal of a dataset line adds, after its first sentence: how the line was read
// (`where`, e.g. "line 3", of the list `dataset`, as the paths `paths`), since a path holding
// a blank comes apart into pieces.
std::string line_reading_note(const std::string& where, const std::string& dataset,
                              const std::vector<std::string>& paths);

// posixpath.normpath of `path`.
std::string normpath(const std::string& path);

}  // namespace vexo
