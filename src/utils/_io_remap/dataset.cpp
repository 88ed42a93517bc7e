#include "utils/_io_remap/dataset.h"

#include "common/error.h"

namespace vexo::io_remap {

void convert_dataset(const std::string&, const std::string&, const EditResult&) { throw Error("not yet"); }

}  // namespace vexo::io_remap
