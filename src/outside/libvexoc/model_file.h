// The compiled model file around its FlatBuffers body (little-endian):
//   0..7    "VEXO" and four zero bytes
//   8..15   u64 version: 2 for the full format, 4096 + 2 for the mini runtime format
//   16..23  u64 export_data_size: the body's length
//   24..63  zero
//   64..    body. Full format: the FlatBuffers Model. Mini format: the export block
//           u32 config_data_size, u32 model_offset, u32 model_size (both within the block),
//           zero up to byte 64, the base64 of a JSON object with "description" and
//           "target_platform" (config_data_size bytes), zero up to a multiple of 8, then the
//           FlatBuffers Model.
#pragma once

#include <cstdint>

namespace vexoc {

inline constexpr char kMagic[8] = {'V', 'E', 'X', 'O', 0, 0, 0, 0};
inline constexpr uint64_t kFormatVersion = 2;
inline constexpr uint64_t kMiniFormatFlag = 4096;
inline constexpr uint64_t kBodyOffset = 64;
inline constexpr uint64_t kMiniConfigOffset = 64;

}  // namespace vexoc
