// The part of the runtime library's C interface that the demo uses (libvexo_api.so).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares the handle, constants, structs and calls through which a program runs a model. A caller
// gets a context from vexo_init, sizes its arrays with vexo_query, then goes through
// vexo_inputs_set, vexo_run and vexo_outputs_get. It ends with vexo_outputs_release and
// vexo_destroy. The demo takes a negative return as failure.
typedef unsigned long long vexo_context;

enum {
  VEXO_QUERY_IN_OUT_NUM = 0,
  VEXO_QUERY_INPUT_ATTR = 1,
  VEXO_QUERY_OUTPUT_ATTR = 2,
};

enum { VEXO_TENSOR_FLOAT32 = 0 };
enum { VEXO_TENSOR_NCHW = 0, VEXO_TENSOR_NHWC = 1 };

typedef struct {
  unsigned long long vexo_context;
  uint32_t modelreal_model_offset;
  uint32_t real_model_size;
  uint32_t model_buffer_fd;
  uint32_t model_buffer_flags;
  uint32_t model_split_size;
  uint8_t reserved[108];
} VEXORtInitExtend;

// size counts bytes, not elements; type and fmt describe the caller's data in buf, which need not
// match the model's own type.
typedef struct {
  unsigned int index;
  void* buf;
  unsigned int size;
  unsigned int pass_through;
  int type;
  int fmt;
} VEXOInput;

typedef struct {
  unsigned long long frame_id;
  int non_block;
  int timeout_ms;
  int fence_fd;
} VEXORunExtend;

typedef struct {
  unsigned long long frame_id;
} VEXOOutputExtend;

// With want_float set the demo reads buf as float32, so a size of 4000 bytes means 1000 values.
typedef struct {
  uint8_t want_float;
  uint8_t is_prealloc;
  unsigned int index;
  void* buf;
  unsigned int size;
} VEXOOutput;

typedef struct {
  unsigned int n_input;
  unsigned int n_output;
} VEXOInputOutputNum;

// The caller sets index before the query to choose the tensor.
typedef struct {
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
} VEXOTensorAttr;

int vexo_init(vexo_context* ctx, void* model, unsigned int size, unsigned int flags, VEXORtInitExtend* ext);
int vexo_destroy(vexo_context ctx);
// cmd decides which struct rec must point to; rec_size is that struct's sizeof.
int vexo_query(vexo_context ctx, int cmd, void* rec, unsigned int rec_size);
int vexo_inputs_set(vexo_context ctx, unsigned int n, VEXOInput* inputs);
int vexo_run(vexo_context ctx, VEXORunExtend* ext);
int vexo_outputs_get(vexo_context ctx, unsigned int n, VEXOOutput* outputs, VEXOOutputExtend* ext);
int vexo_outputs_release(vexo_context ctx, unsigned int n, VEXOOutput* outputs);

#ifdef __cplusplus
}
#endif
