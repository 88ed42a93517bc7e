#include "common/quant_tab.h"

#include <cmath>

namespace vexo {

void move_par(QuantTab& tab, const std::string& dst, const std::string& src) {
  auto it = tab.find(src);
  if (it == tab.end() || dst == src) return;
  QPar copy = it->second;
  copy.name = dst;
  tab.erase(src);
  tab[dst] = std::move(copy);
}

bool range_past_float16(const QPar& par) {
  for (const std::vector<double>* v : {&par.min, &par.max})
    for (double x : *v)
      if (!(std::fabs(x) <= 65504.0)) return true;
  return false;
}

}  // namespace vexo
