// C interface of the model compiler libvexoc.so. Texts are NUL-terminated UTF-8 and never
// null ("" when unset); integer lists are int* without lengths, read by position. A build
// result below 0 is a failure (the reason is written to standard error) and leaves no file
// at vexo_path; 0 means the model file is there, written whole. No exception and no
// signal leaves the library for a bad input.
#pragma once

#include <stdbool.h>

#include "outside/libnmath/nmath.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXOC_API __attribute__((visibility("default")))

// Failure codes of the builds.
#define VEXOC_EARG -1      // an argument text the compiler does not take
#define VEXOC_EREAD -2     // an ONNX file missing, unreadable or not a model
#define VEXOC_ECHECK -3    // a model the compiler refuses (opset, untyped tensors, missing weights)
#define VEXOC_ESHAPES -4   // the shape sets do not fit the models
#define VEXOC_EWRITE -5    // the model file could not be written
#define VEXOC_EINTERNAL -100

VEXOC_API int VEXOCompiler_build(const char* target, const char* request_type, const char* onnx_path,
                                 const char* vexo_path, const char* dump_dir, const char* channel_means,
                                 const char* channel_stds, const char* channel_orders, const char* optimize_options,
                                 int verbose_level, const char* external_data_dir, const char* model_type);

// onnx_paths: "#"-joined, one per shape set. all_shapes_str: dims by ",", the sets of one
// input by "@", the inputs by "#" in graph input order.
VEXOC_API int VEXOCompiler_build_dynshape(const char* target, const char* request_type, const char* onnx_paths,
                                          const char* vexo_path, const char* dump_dir, const char* channel_means,
                                          const char* channel_stds, const char* channel_orders,
                                          const char* optimize_options, const char* all_shapes_str,
                                          int verbose_level, const char* external_data_dir,
                                          const char* model_type);

// Whether a batched convolution runs better with its batch moved into the plane by
// Transposes: a batch of 16 or more 1x1 planes through a plain 1x1 convolution. Shapes and
// pads have 4 entries, the others 2.
VEXOC_API bool ifNeedInsertTransposeForBatchConv(const char* target, const char* conv_dtype, int* input_shape,
                                                 int* output_shape, int group, int* kernel_size, int* strides,
                                                 int* dilations, int* pads);

// The sparse type a convolution weight (O, I/group, kh, kw) can be stored in: 1 when every
// run of 4 input channels holds at least 2 zeros at each output channel and tap; 0 otherwise.
VEXOC_API int checkConvWeightSparseType(const char* target, const char* request_type, ArrayC weight, int group);

#ifdef __cplusplus
}
#endif
