#include "common/quant_tab.h"

#include <cmath>
#include <unordered_map>

namespace vexo {

void move_par(QuantTab& tab, const std::string& dst, const std::string& src) {
  auto it = tab.find(src);
  if (it == tab.end() || dst == src) return;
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
  std::unordered_map<std::string, size_t> at;
  for (auto it = tab.begin(); it != tab.end(); ++it) {
    at.emplace(it->first, entries.size());
    entries.emplace_back(it->first, std::move(it.value()));
  }
  std::vector<char> kept(entries.size(), 1);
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
  tab.reserve(at.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (kept[i]) tab.emplace(std::move(entries[i].first), std::move(entries[i].second));
}

bool range_past_float16(const QPar& par) {
  for (const std::vector<double>* v : {&par.min, &par.max})
    for (double x : *v)
      if (!(std::fabs(x) <= 65504.0)) return true;
  return false;
}

}  // namespace vexo
