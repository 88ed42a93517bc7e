// The native runtime's C interface: query commands, init flags, the records that cross it
// by address, and the function signatures. Shared by the binding and by our runtime
// libraries, so both sides agree on every byte.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum : int {
  VEXO_QUERY_IN_OUT_NUM = 0,
  VEXO_QUERY_INPUT_ATTR = 1,
  VEXO_QUERY_OUTPUT_ATTR = 2,
  VEXO_QUERY_PERF_DETAIL = 3,
  VEXO_QUERY_PERF_RUN = 4,
  VEXO_QUERY_SDK_VERSION = 5,
  VEXO_QUERY_MEM_SIZE = 6,
};

// Bit 31 does not fit a signed int: the flag word is unsigned throughout.
enum : uint32_t {
  VEXO_FLAG_PRIOR_HIGH = 0,
  VEXO_FLAG_PRIOR_MEDIUM = 1,
  VEXO_FLAG_PRIOR_LOW = 2,
  VEXO_FLAG_ASYNC_MASK = 4,
  VEXO_FLAG_COLLECT_PERF_MASK = 8,
  VEXO_FLAG_EXECUTE_FALLBACK_PRIOR_DEVICE_GPU = 1024,
  VEXO_FLAG_PRIV_COLLECT_MEMPROFILE_MASK = 0x80000000u,
  VEXO_FLAG_PRIV_VEXO_PRECOMPILE_MASK = 0x40000000u,
  VEXO_FLAG_LOAD_MODEL_IN_NPU = 16,
  VEXO_FLAG_PRIV_DUMP_FEATURE = 0x20000000u,
  VEXO_FLAG_PRIV_DUMP_NEED_QUANT = 0x10000000u,
  VEXO_FLAG_PRIV_DUMP_FEATURE_QUANT = 0x30000000u,
  VEXO_FLAG_PRIV_TRANSFER_SPLIT_MODEL = 0x08000000u,
};

struct VEXODevInitExtend {
  char* device_id;
};

struct VEXORtInitExtend {
  unsigned long long vexo_context;
  uint32_t modelreal_model_offset;
  uint32_t real_model_size;
  uint32_t model_buffer_fd;
  uint32_t model_buffer_flags;
  uint32_t model_split_size;
  uint8_t reserved[108];
};

struct VEXOInput {
  unsigned int index;
  void* buf;
  unsigned int size;
  unsigned int pass_through;
  int type;
  int fmt;
};

struct VEXORunExtend {
  unsigned long long frame_id;
  int non_block;
  int timeout_ms;
  int fence_fd;
};

struct VEXOOutputExtend {
  unsigned long long frame_id;
};

struct VEXOOutput {
  uint8_t want_float;
  uint8_t is_prealloc;
  unsigned int index;
  void* buf;
  unsigned int size;
};

struct VEXOInputOutputNum {
  unsigned int n_input;
  unsigned int n_output;
};

struct VEXOMEMSIZE {
  uint32_t total_weight_size;
  uint32_t total_internal_size;
  uint64_t total_dma_allocated_size;
  uint32_t total_sram_size;
  uint32_t free_sram_size;
  uint32_t reserved[10];
};

struct VEXOPerfDetail {
  char* perf_data;
  unsigned long long data_len;
};

struct VEXOPerfRun {
  long long run_duration;
};

struct VEXODumpDetail {
  char* dump_path;
  unsigned long long path_len;
};

struct VEXOTensorAttr {
  uint32_t index;
  uint32_t n_dims;
  uint32_t dims[16];
  char name[256];
  uint32_t n_elems;
  uint32_t size;
  int fmt;
  int type;
  int qnt_type;
  int8_t fl;
  uint32_t zp;
  float scale;
  uint32_t w_stride;
  uint32_t stride_with_stride;
  uint8_t pass_through;
  uint32_t h_stride;
};

typedef unsigned long long vexo_context;

// The functions, as both libraries export them.
typedef int (*vexo_init_fn)(vexo_context*, void*, unsigned int, unsigned int, VEXORtInitExtend*);
typedef int (*vexo_init2_fn)(vexo_context*, void*, unsigned int, unsigned int, VEXORtInitExtend*, VEXODevInitExtend*);
typedef int (*vexo_destroy_fn)(vexo_context);
typedef int (*vexo_query_fn)(vexo_context, int, void*, unsigned int);
typedef int (*vexo_inputs_set_fn)(vexo_context, unsigned int, VEXOInput*);
typedef int (*vexo_run_fn)(vexo_context, VEXORunExtend*);
typedef int (*vexo_outputs_get_fn)(vexo_context, unsigned int, VEXOOutput*, VEXOOutputExtend*);
typedef int (*vexo_outputs_release_fn)(vexo_context, unsigned int, VEXOOutput*);
typedef int (*vexo_set_core_mask_fn)(vexo_context, unsigned int);
typedef int (*vexo_get_output_num_fn)(vexo_context);
typedef int (*vexo_query_output_size_fn)(vexo_context, int);
typedef int (*vexo_get_output_fn)(vexo_context, int, char*, int);
typedef long (*vexo_len_fn)(vexo_context);
typedef int (*vexo_text_fn)(vexo_context, char*, long);
typedef int (*vexo_set_input_shapes_fn)(vexo_context, unsigned int, VEXOTensorAttr*);
typedef int (*vexo_get_sdk_version_fn)(vexo_context, char*, int*, char*, int*);

}  // extern "C"

// The layouts are the native library's, byte for byte.
static_assert(sizeof(VEXODevInitExtend) == 8);
static_assert(sizeof(VEXORtInitExtend) == 136 && offsetof(VEXORtInitExtend, model_split_size) == 24 &&
              offsetof(VEXORtInitExtend, reserved) == 28);
static_assert(sizeof(VEXOInput) == 32 && offsetof(VEXOInput, buf) == 8 && offsetof(VEXOInput, size) == 16 &&
              offsetof(VEXOInput, pass_through) == 20 && offsetof(VEXOInput, type) == 24 &&
              offsetof(VEXOInput, fmt) == 28);
static_assert(sizeof(VEXORunExtend) == 24 && offsetof(VEXORunExtend, timeout_ms) == 12 &&
              offsetof(VEXORunExtend, fence_fd) == 16);
static_assert(sizeof(VEXOOutputExtend) == 8);
static_assert(sizeof(VEXOOutput) == 24 && offsetof(VEXOOutput, is_prealloc) == 1 && offsetof(VEXOOutput, index) == 4 &&
              offsetof(VEXOOutput, buf) == 8 && offsetof(VEXOOutput, size) == 16);
static_assert(sizeof(VEXOInputOutputNum) == 8);
static_assert(sizeof(VEXOMEMSIZE) == 64 && offsetof(VEXOMEMSIZE, total_dma_allocated_size) == 8 &&
              offsetof(VEXOMEMSIZE, reserved) == 24);
static_assert(sizeof(VEXOPerfDetail) == 16 && offsetof(VEXOPerfDetail, data_len) == 8);
static_assert(sizeof(VEXOPerfRun) == 8);
static_assert(sizeof(VEXODumpDetail) == 16);
static_assert(sizeof(VEXOTensorAttr) == 376 && alignof(VEXOTensorAttr) == 4);
static_assert(offsetof(VEXOTensorAttr, dims) == 8 && offsetof(VEXOTensorAttr, name) == 72 &&
              offsetof(VEXOTensorAttr, n_elems) == 328 && offsetof(VEXOTensorAttr, size) == 332 &&
              offsetof(VEXOTensorAttr, fmt) == 336 && offsetof(VEXOTensorAttr, type) == 340 &&
              offsetof(VEXOTensorAttr, qnt_type) == 344 && offsetof(VEXOTensorAttr, fl) == 348 &&
              offsetof(VEXOTensorAttr, zp) == 352 && offsetof(VEXOTensorAttr, scale) == 356 &&
              offsetof(VEXOTensorAttr, w_stride) == 360 && offsetof(VEXOTensorAttr, pass_through) == 368 &&
              offsetof(VEXOTensorAttr, h_stride) == 372);
