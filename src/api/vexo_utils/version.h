// Version texts: ordering them by the numbers they hold, and the check of a TorchScript
// file's format version against the installed PyTorch.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vexo {

// 1 when `ver1` is newer, -1 when older, 0 when equal, comparing the runs of digits as
// numbers (a missing trailing number counts as 0). A text that is empty or starts or ends
// with a non-digit throws vexo::Error, as the number parse of its empty piece does.
int version_compare(std::string_view ver1, std::string_view ver2);

// version_compare of the installed PyTorch version (its local build tag after "+" cut
// off) and `ver2`.
int torch_version_compare(std::string_view installed, std::string_view ver2);

// Warns when the PyTorch release that writes the format version recorded in the
// TorchScript file `model` differs from the installed one (`installed_torch` is asked only
// then), or when the file's last member is no version record. Returns true. Throws
// vexo::FileError, vexo::Error (no zip archive, no UTF-8 record), vexo::IndexError (no
// members) and vexo::KeyError (a format version without a known release).
bool pt_version_check(const std::string& model, const std::function<std::string()>& installed_torch);

}  // namespace vexo
