#include "common/py/literal.h"

#include "common/py/embedded_source.h"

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
  static PyObject* reader = nullptr;
  return defined_once(reader, kLiteralReader, "read_literal")(nb::str(text.c_str(), text.size()));
}

}  // namespace vexo::py
