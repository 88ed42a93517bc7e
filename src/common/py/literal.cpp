#include "common/py/literal.h"

#include <nanobind/eval.h>

namespace vexo::py {
namespace {

namespace nb = nanobind;

// Read, never run: only constants, containers and signed numbers pass the check before
// literal_eval sees the tree.
constexpr const char* kLiteralReader = R"(
import ast

def read_literal(text):
    tree = ast.parse(text, mode="eval")
    for node in ast.walk(tree):
        if isinstance(node, (ast.Expression, ast.Constant, ast.List, ast.Tuple, ast.Dict, ast.Load,
                             ast.USub, ast.UAdd)):
            continue
        if (isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd))
                and isinstance(node.operand, ast.Constant) and type(node.operand.value) in (int, float)):
            continue
        raise ValueError("the description is not a literal")
    return ast.literal_eval(tree)
)";

}  // namespace

nb::object read_literal(const std::string& text) {
  // Made once: a plain Python function, holding nothing of ours (one made per call would
  // leave a cycle with its globals for the collector each time).
  static PyObject* reader = nullptr;
  if (!reader) {
    nb::dict scope;
    scope["__builtins__"] = nb::module_::import_("builtins");
    nb::exec(nb::str(kLiteralReader), scope);
    reader = nb::object(scope["read_literal"]).release().ptr();
  }
  return nb::handle(reader)(nb::str(text.c_str(), text.size()));
}

}  // namespace vexo::py
