#include "common/quant_tab.h"

namespace vexo {

void move_par(QuantTab& tab, const std::string& dst, const std::string& src) {
  auto it = tab.find(src);
  if (it == tab.end() || dst == src) return;
  QPar copy = it->second;
  copy.name = dst;
  tab.erase(src);
  tab[dst] = std::move(copy);
}

}  // namespace vexo
