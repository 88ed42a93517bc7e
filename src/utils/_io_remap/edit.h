// The model side of the layout editor: the Reshape/Transpose chain next to a graph input
// or output, the report of each transform, and the edit of a model file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/onnx_proto.h"
#include "utils/_io_remap/equation.h"

namespace vexo::io_remap {

struct TransformInfo {
  std::string tensor;
  std::string equation;
  std::vector<std::string> src;
  std::vector<std::string> target;
  SizeDict char_assign;
  OpParams backward_params;
  OpParams forward_params;
};

// A graph input's or output's shape: dim_value when not 0, else dim_param.
std::vector<Size> value_info_shape(const onnx::ValueInfoProto& vi);

int insert_tp(onnx::ModelProto& model, const std::string& tp_in, const std::string& tp_out,
              const std::vector<int64_t>& perm, int64_t order_index);
int insert_reshape(onnx::ModelProto& model, const std::string& reshape_in, const std::string& reshape_out,
                   const std::vector<Size>& shape, const AxisMap& shape_mapping, int64_t order_index);
void show_transform_log(const TransformInfo& info, const onnx::ModelProto& model);
void insert_ops_for_input_output(onnx::ModelProto& model, const TransformInfo& info);

// The checks and both chains of the transform `equation` of the graph input or output
// `tensor` of shape `shape` (an output's groups may hold more than one run-time size);
// nullopt, with a warning, when the equation changes nothing.
std::optional<TransformInfo> derive_transform(const std::string& tensor, const std::string& equation,
                                              const std::vector<Size>& shape, bool is_output);

struct EditResult {
  std::vector<std::string> src_input_list;
  ordered_map<std::string, std::vector<Size>> shape_dict;
  ordered_map<std::string, TransformInfo> parsed;
};

// The edited model and the external data files it takes along to another folder.
struct EditedModel {
  onnx::ModelProto model;
  EditResult result;
  std::vector<std::pair<std::filesystem::path, std::string>> external_files;
};

// Loads `model_path`, checks and derives every transform and edits the model in memory;
// `guard` learns the files it reads (the model, its external data). `transforms` is the
// merged, non-empty name-to-equation mapping.
EditedModel edit_model(const std::string& model_path, const std::string& export_path,
                       const ordered_map<std::string, std::string>& transforms, WriteGuard& guard);
// Refuses, through `guard`, an export whose files would replace one that is read or each other.
void guard_edited_model(const EditedModel& e, const std::string& export_path, WriteGuard& guard);
void save_edited_model(const EditedModel& e, const std::string& export_path);
// The three in turn, for a call without a dataset.
EditResult edit_model_file(const std::string& model_path, const std::string& export_path,
                           const ordered_map<std::string, std::string>& transforms);

}  // namespace vexo::io_remap
