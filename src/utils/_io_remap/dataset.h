// The dataset side of the layout editor: every sample of a list file brought into the new
// input layouts, written as a new folder and list file beside the edited model.
#pragma once

#include <string>

#include "utils/_io_remap/edit.h"

namespace vexo::io_remap {

void convert_dataset(const std::string& dataset, const std::string& export_path, const EditResult& edit);

}  // namespace vexo::io_remap
