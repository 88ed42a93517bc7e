// NumPy broadcasting over row-major operands, for the calibration kit's element loops.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace vexo::calib_detail {

// Computes the shape several operands broadcast to and walks it element by element. The
// constructor fixes the output shape and a stride per operand and axis; run then advances one flat
// offset per operand by those strides, and shape_text only serves the message for shapes that do
// not fit.
inline std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(shape[i]);
  }
  return out + (shape.size() == 1 ? ",)" : ")");
}

// Row-major walk over the broadcast of several shapes, with each operand's flat offset.
class Broadcast {
 public:
  explicit Broadcast(const std::vector<std::vector<int64_t>>& shapes) {
    size_t rank = 0;
    for (const auto& s : shapes) rank = std::max(rank, s.size());
    out_.assign(rank, 1);
    for (const auto& s : shapes)
      for (size_t k = 0; k < s.size(); ++k) {
        int64_t& o = out_[rank - s.size() + k];
        int64_t d = s[k];
        if (d == o || d == 1) continue;
        if (o != 1) fail(shapes);
        o = d;
      }
    for (const auto& s : shapes) {
      std::vector<int64_t> st(rank, 0);
      int64_t step = 1;
      for (size_t k = s.size(); k-- > 0;) {
        // An axis of size 1, or one the operand lacks, keeps stride 0, so its data repeats. Shape
        // (2,1) in an output of (2,3) has strides 1 and 0 and gives offsets 0,0,0,1,1,1.
        if (s[k] != 1) st[rank - s.size() + k] = step;
        step *= s[k];
      }
      strides_.push_back(std::move(st));
    }
  }
  const std::vector<int64_t>& shape() const { return out_; }
  int64_t size() const {
    // With rank 0 the product stays 1, so scalars get one call; a dimension of 0 gives none.
    int64_t n = 1;
    for (int64_t d : out_) n *= d;
    return n;
  }
  // f(offsets): one call per output element, in row-major order.
  template <class F>
  void run(F f) const {
    const size_t rank = out_.size(), k = strides_.size();
    const int64_t total = size();
    std::vector<int64_t> counter(rank, 0), off(k, 0);
    for (int64_t e = 0; e < total; ++e) {
      f(off.data());
      for (size_t ax = rank; ax-- > 0;) {
        for (size_t op = 0; op < k; ++op) off[op] += strides_[op][ax];
        if (++counter[ax] < out_[ax]) break;
        // A finished axis takes back all its steps before the next outer axis advances.
        for (size_t op = 0; op < k; ++op) off[op] -= strides_[op][ax] * out_[ax];
        counter[ax] = 0;
      }
    }
  }

 private:
  [[noreturn]] static void fail(const std::vector<std::vector<int64_t>>& shapes) {
    std::string text;
    for (const auto& s : shapes) {
      if (!text.empty()) text += " ";
      text += shape_text(s);
    }
    throw Error("operands could not be broadcast together with shapes " + text);
  }
  std::vector<int64_t> out_;
  std::vector<std::vector<int64_t>> strides_;
};

}  // namespace vexo::calib_detail
