// Constant folding: what the pass needs of its caller besides the graph. The caller holds
// the input metadata, the reference feed and outputs, and the quantisation information of
// a quantisation-aware-trained model; the pass reaches them through these two interfaces,
// so the Python binding can serve them from the caller's own objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/tensor/tensor.h"

namespace vexo {

// One record of the input metadata's "attrs" map, as folding reads it.
struct FoldAttr {
  std::string name;
  bool is_output = false;
  bool origin_dynamic = false;
  bool has_values = false;  // the configuration supplies the input's data
  bool scalar = false;      // the record's shape is an empty list: the model declares rank 0
};

class FoldHost {
 public:
  virtual ~FoldHost() = default;
  // Loads what the pass needs at its start (the reference engine, the check-data provider).
  virtual void load() {}
  virtual std::vector<FoldAttr> attrs() = 0;
  // The check data of one model input for shape set `it`; `shape` unset: the record's own.
  virtual Tensor random_data(const std::string& name, const std::optional<IntShape>& shape, int64_t it) = 0;
  virtual void erase_attr(const std::string& name) = 0;
  virtual void erase_feed(const std::string& name) = 0;
  virtual void set_attr_shape(const std::string& name, const IntShape& shape) = 0;
  // The reference outputs, by output position.
  virtual bool has_outputs_truth() = 0;
  virtual void erase_output_truth(size_t idx) = 0;
};

// The quantisation-aware-training records, by tensor name.
class QatInf {
 public:
  virtual ~QatInf() = default;
  virtual bool empty() = 0;
  virtual bool has(const std::string& name) = 0;
  virtual std::vector<std::string> keys() = 0;
  virtual void erase(const std::string& name) = 0;
  // The record of `from` filed under `to` (the same record), `from` dropped.
  virtual void move(const std::string& from, const std::string& to) = 0;
  virtual void set_dequant(const std::string& name, const std::string& dtype, const std::vector<double>& scale,
                           const std::vector<int64_t>& zero_point) = 0;
};

// How the evaluations are grouped; the results are the same either way.
enum class FoldEval {
  per_node,  // one reference session per node
  runs,      // consecutive standard nodes evaluated as one small model
};

// Writes `arr` to `path` as numpy.save does, whole or not at all.
void save_npy(const std::string& path, const Tensor& arr);

}  // namespace vexo
