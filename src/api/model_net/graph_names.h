// The one place that decides whether a name is free in a graph, and makes free names for
// what rewrites and passes add. Every name the code makes goes through here (node_name_join,
// oper_name_join and the rule builder's fresh names are forms of it): a new node or tensor
// under a name the graph bears would stop a later insertion or, for a constant, silently
// replace the values another node reads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vexo {

class IRGraph;

// Whether the graph bears `name` for a node or a tensor: nodes, operands, constants, graph
// inputs and outputs, value infos, initializers, the nodes and tensors of branch and body
// graphs, and what free_name has handed out for the rewrite under way.
bool name_borne(const IRGraph& ir, const std::string& name);

enum class NameSuffix {
  kPlus,    // "+" appended again until free
  kNumber,  // "_1", "_2", ... the first free
};

// `wanted` itself when it is free and `avoid` does not hold it (a name a Part fixes stays as
// it is), else with the suffix. Inside a RewriteNames scope every call gives a name of its
// own, one no earlier call of the scope gave; outside one the result depends on the graph
// alone, and two calls before the name is used give the same name.
std::string free_name(const IRGraph& ir, const std::string& wanted, NameSuffix suffix,
                      const std::vector<std::string>* avoid = nullptr);

// For a maker of names of its own (the rule builder): while the open scope replays, the name
// it handed for the same request (unless `avoid` holds it); otherwise `make()`'s name, which
// the scope then counts as taken, so that every name maker of the rewrite, a second builder
// included, keeps off it.
std::string scoped_name(const IRGraph& ir, const std::string& request, const std::function<std::string()>& make,
                        const std::function<bool(const std::string&)>& avoid);

// The first `count` characters of `name` (UTF-8), whole: a name made of a cut of a user's
// name stays valid text, which the model's string fields must hold.
inline std::string leading_chars(const std::string& name, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < name.size(); ++i)
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80 && seen++ == count) return name.substr(0, i);
  return name;
}

// One rewrite or pass that makes several names before it places them, on this thread. A
// scope on the graph of an open one joins it; the outer one forgets the names when it ends.
class RewriteNames {
 public:
  explicit RewriteNames(const IRGraph& ir);
  // For a graph made of a branch or body of `enclosing`: the names the enclosing graph bears
  // (and its open scope's, and so on outwards) count as taken, since a branch sees them.
  RewriteNames(const IRGraph& ir, const IRGraph& enclosing);
  ~RewriteNames();
  RewriteNames(const RewriteNames&) = delete;
  RewriteNames& operator=(const RewriteNames&) = delete;

  // The same rewrite runs once more (for another shape set): the same requests in the same
  // order get the same names as the first run, though that run's constants now bear them.
  void again();

  // What free_name has handed out in the scope, and the requests in order with their names.
  struct Handed {
    const IRGraph* ir = nullptr;
    std::unordered_set<std::string> names;
    std::vector<std::pair<std::string, std::string>> asked;
    size_t replay_at = 0;
    bool replaying = false;
    const IRGraph* enclosing = nullptr;
    const Handed* enclosing_handed = nullptr;
  };

 private:
  Handed own_;
  Handed* prev_ = nullptr;
  bool joined_ = false;
};

}  // namespace vexo
