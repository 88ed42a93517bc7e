/*
 * Compares quantisation records and renames entries of the table. same_entry passes fields to the
 * overload of `same` for their type: doubles are compared by value with NaN equal to NaN, tensors
 * and the caller's objects by identity. move_par renames one entry directly in the table, while
 * move_pars takes the records out into a flat list, applies the moves there and rebuilds the table
 * once.
 */
#include "common/quant_tab.h"

#include <cmath>
#include <unordered_map>

namespace vexo {

namespace {

// Declared first: each compares its parts with the others.
bool same(const std::vector<double>& a, const std::vector<double>& b);
bool same(const FakeConvert& a, const FakeConvert& b);
bool same(const ordered_map<std::string, FakeConvert>& a, const ordered_map<std::string, FakeConvert>& b);
bool same(const CustomRange& a, const CustomRange& b);
bool same(const std::vector<QPar::Factor>& a, const std::vector<QPar::Factor>& b);
bool same(const Tensor& a, const Tensor& b);
// Absent and present-but-empty differ. The overloads must be declared above this template: for a
// std::vector<double>, argument-dependent lookup searches only namespace std and would miss a
// later one.
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

// With plain == a record with a NaN bound would differ from its own copy. 0.0 and -0.0 count as
// equal.
bool same_real(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_real(a[i], b[i])) return false;
  return true;
}

bool same(const FakeConvert& a, const FakeConvert& b) {
  return same(a.min, b.min) && same(a.max, b.max) && a.dtype == b.dtype && a.qtype == b.qtype &&
         same(a.scale, b.scale) && a.zero_point == b.zero_point;
}

// Order counts: keys a, b and keys b, a differ. Equal sizes let `ib` advance without its own end
// test.
bool same(const ordered_map<std::string, FakeConvert>& a, const ordered_map<std::string, FakeConvert>& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first || !same(ia->second, ib->second)) return false;
  return true;
}

bool same(const CustomRange& a, const CustomRange& b) {
  return same(a.min_from, b.min_from) && same(a.max_from, b.max_from) && same(a.min_to, b.min_to) &&
         same(a.max_to, b.max_to);
}

bool same(const std::vector<QPar::Factor>& a, const std::vector<QPar::Factor>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_real(a[i].value, b[i].value) || a[i].integer != b[i].integer) return false;
  return true;
}

// Codes a search set are new arrays; a copy of the record shares the ones it had.
bool same(const Tensor& a, const Tensor& b) {
  // The values are not read. Address, type and shape tell apart two views of one storage.
  return a.shares_storage(b) && a.bytes() == b.bytes() && a.dtype() == b.dtype() && a.shape() == b.shape();
}

bool same(const std::vector<QPar::Extra>& a, const std::vector<QPar::Extra>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].value.get() != b[i].value.get()) return false;
  return true;
}

// Null equals null but differs from an empty list; separate lists with equal text are the same.
bool same(const std::shared_ptr<const std::vector<std::string>>& a,
          const std::shared_ptr<const std::vector<std::string>>& b) {
  return a == b || (a && b && *a == *b);
}

}  // namespace

// Every field of the record is compared: a field added to QPar and left out here would let a
// call's edit of it pass for no edit, and the caller would keep the entry it had.
static_assert(sizeof(QPar) == 1144, "QPar changed: compare its new fields in same_entry, then update this size");

// qcoeff_raw is compared by pointer, so another object of equal value counts as an edit.
bool same_entry(const QPar& a, const QPar& b) {
  return a.name == b.name && a.dtype == b.dtype && a.qtype == b.qtype && a.qmethod == b.qmethod && same(a.min, b.min) &&
         same(a.max, b.max) && same(a.scale, b.scale) && a.zero_point == b.zero_point && same(a.ori_min, b.ori_min) &&
         same(a.ori_max, b.ori_max) && same(a.ori_scale, b.ori_scale) && a.shape == b.shape && a.sparse == b.sparse &&
         a.narrow_range == b.narrow_range && a.qcoeff == b.qcoeff && a.is_inter == b.is_inter &&
         same(a.fake_convert, b.fake_convert) && same(a.custom, b.custom) && same(a.s, b.s) && a.qmode == b.qmode &&
         a.qmode_dtype == b.qmode_dtype && same(a.qmode_scale, b.qmode_scale) &&
         a.qmode_zero_point == b.qmode_zero_point && same(a.qmode_mean, b.qmode_mean) &&
         same(a.qmode_std, b.qmode_std) && a.qmode_multipliers == b.qmode_multipliers &&
         a.qmode_shifts == b.qmode_shifts && a.qmode_offsets == b.qmode_offsets &&
         a.qmode_op_name == b.qmode_op_name && a.dtype_fix == b.dtype_fix && same(a.w_int, b.w_int) &&
         same(a.extra, b.extra) && a.qcoeff_raw.get() == b.qcoeff_raw.get() && same(a.key_order, b.key_order);
}

void move_par(QuantTab& tab, const std::string& dst, const std::string& src) {
  auto it = tab.find(src);
  if (it == tab.end() || dst == src) return;
  // Copied before the erase destroys the source record. From a, b, c, moving a to c leaves b, c
  // with c in its old place; moving a to d gives b, c, d.
  QPar copy = it->second;
  copy.name = dst;
  tab.erase(src);
  tab[dst] = std::move(copy);
}

void move_pars(QuantTab& tab, const std::vector<std::pair<std::string, std::string>>& moves) {
  if (moves.size() < 2) {
    for (const auto& [dst, src] : moves) move_par(tab, dst, src);
    return;
  }
  // The entries in their order, a deleted one marked, a new one appended.
  std::vector<std::pair<std::string, QPar>> entries;
  entries.reserve(tab.size() + moves.size());
  // Maps each live name to its slot in `entries`; a deleted name is taken out.
  std::unordered_map<std::string, size_t> at;
  for (auto it = tab.begin(); it != tab.end(); ++it) {
    at.emplace(it->first, entries.size());
    entries.emplace_back(it->first, std::move(it.value()));
  }
  std::vector<char> kept(entries.size(), 1);
  // Each move sees the result of the earlier ones. With a, b in the table, (b, a) then (c, b)
  // overwrites slot 1 with a's record, then appends it as c in slot 2, so only c remains. A name
  // deleted and filed again gets a new slot at the end, as in move_par.
  for (const auto& [dst, src] : moves) {
    auto s = at.find(src);
    if (s == at.end() || dst == src) continue;
    QPar copy = entries[s->second].second;
    copy.name = dst;
    kept[s->second] = 0;
    at.erase(s);
    if (auto d = at.find(dst); d != at.end()) {
      entries[d->second].second = std::move(copy);
    } else {
      at.emplace(dst, entries.size());
      entries.emplace_back(dst, std::move(copy));
      kept.push_back(1);
    }
  }
  tab.clear();
  // `at` has one name per kept slot, so its size is the final entry count.
  tab.reserve(at.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (kept[i]) tab.emplace(std::move(entries[i].first), std::move(entries[i].second));
}

bool range_past_float16(const QPar& par) {
  // The negated test also catches NaN, which fails every comparison. 65504 passes, 65505 and
  // infinity do not, and empty bounds give false.
  for (const std::vector<double>* v : {&par.min, &par.max})
    for (double x : *v)
      if (!(std::fabs(x) <= 65504.0)) return true;
  return false;
}

}  // namespace vexo
