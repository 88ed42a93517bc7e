// The native side of the API object's runtime session: the option checks of a runtime
// start, the device-list merge and the names of a board's tensor dump.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexo::runtime_session {

// The fallback device must be "cpu" or "gpu" in any case; raises otherwise.
void check_fallback_device(const std::optional<std::string>& fallback_prior_device);

// A non-zero core mask is accepted only on the chips with a core-mask row and only for
// their listed values; raises with the message naming what is wrong.
void check_core_mask(const std::optional<std::string>& target, long long core_mask);

// The same for a core mask given as something other than an integer (a float, a bool, a
// text) or one past 64 bits, written as `shown`: never 0, never among a chip's values.
void check_core_mask_value(const std::optional<std::string>& target, const std::string& shown);

// The adb list without the boards the transfer proxy also reaches (listed there once).
std::vector<std::string> adb_only_devices(const std::vector<std::string>& adb, const std::vector<std::string>& ntb);

// Whether a dump file is one the board writes for a tensor ("_float.npy", "_int64.npy").
bool is_dump_file(const std::string& name);

// The text file a dump file is exported to: the tensor's name part plus ".txt", or the
// dump name with ".npy" replaced when it does not have the board's name form.
std::string dump_text_name(const std::string& name);

// The folder name a pulled board directory arrives under: its last path component, with
// trailing separators ignored. Raises for a path without one ("/", ".", "..").
std::string pulled_folder_name(const std::string& board_dump_path);

}  // namespace vexo::runtime_session
