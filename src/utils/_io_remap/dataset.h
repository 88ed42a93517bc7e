// The dataset side of the layout editor: every sample of a list file brought into the new
// input layouts, written as a new folder and list file beside the edited model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/_io_remap/edit.h"

namespace vexo::io_remap {

// Every entry of a dataset list with the file it becomes in the new dataset, worked out
// before anything is written.
struct DatasetPlan {
  struct Entry {
    std::string file_name, path, input, out_name;
    bool transformed = false;
  };
  std::string dataset, new_dataset_name, new_dataset_folder, new_list;
  std::vector<std::vector<Entry>> lines;
  std::vector<size_t> line_numbers;  // the list file's line (from 1) of each entry of `lines`
};

// Reads the list `dataset` and names the new dataset's files; `guard` learns the list and
// every sample file as read. A line with more entries than the model has inputs is refused.
DatasetPlan plan_dataset(const std::string& dataset, const std::string& export_path, const EditResult& edit,
                         WriteGuard& guard);
// Refuses, through `guard`, a new list or sample file that would replace a file read or another output.
void guard_dataset(const DatasetPlan& plan, WriteGuard& guard);
void convert_dataset(const DatasetPlan& plan, const EditResult& edit);

// The layout editor's whole run: the model edited and, with a dataset, its samples
// converted; every output is checked against every input before the first is written.
EditResult onnx_edit(const std::string& model_path, const std::string& export_path,
                     const ordered_map<std::string, std::string>& transforms, const std::optional<std::string>& dataset);

}  // namespace vexo::io_remap
