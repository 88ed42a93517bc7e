// The configuration as the checks of VEXOBase::config see it. The options record belongs
// to the caller (the outside API class builds it); the checks read its options one at a
// time, at the moment each step needs them, and write their corrections back into the
// caller's own objects, so that a failed call still leaves the corrections made before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

// A snapshot of one option's value: its kind, its content and how the host prints it.
struct OptValue {
  enum class Kind {
    none,
    boolean,   // a boolean
    integer,   // an integer (a boolean is not one here)
    floating,  // a floating-point number
    number,    // any other number, such as a NumPy scalar
    text,
    list,
    tuple,
    dict,
    array,     // a NumPy array; `shape` holds its dimensions
    other,
  };
  Kind kind = Kind::none;
  // The type is exactly the plain integer or floating-point type, not a subclass.
  bool exact = false;
  bool truthy = false;
  double number = 0;        // boolean, integer, floating, number
  std::string text;         // text: the content; lower: its lower-case form
  std::string lower;
  size_t size = 0;          // length of text (characters), list, tuple and dict
  std::string str;          // the host's printed form, as str() gives it
  std::string type_name;    // the host type's name, for error messages
  std::vector<OptValue> items;  // list and tuple items; dict values
  std::vector<OptValue> keys;   // dict keys, in the dictionary's order
  std::vector<int64_t> shape;   // array

  bool is_none() const { return kind == Kind::none; }
  bool is_text() const { return kind == Kind::text; }
  bool is_list() const { return kind == Kind::list; }
  bool is_dict() const { return kind == Kind::dict; }
  bool is_number() const {
    return kind == Kind::boolean || kind == Kind::integer || kind == Kind::floating || kind == Kind::number;
  }
  bool is_text(std::string_view s) const { return kind == Kind::text && text == s; }
  // The value of `key` in a dict, or nullptr.
  const OptValue* find(std::string_view key) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i].is_text(key)) return &items[i];
    return nullptr;
  }
};

// The caller's options record: one named option per attribute, `kwargs` the dictionary of
// the extra options.
class OptionsRecord {
 public:
  virtual ~OptionsRecord() = default;
  // The option as it stands now; a missing option is the host's attribute error.
  virtual OptValue get(std::string_view name) = 0;
  virtual void set_text(std::string_view name, std::string_view value) = 0;
  virtual void set_int(std::string_view name, int64_t value) = 0;
  virtual void set_bool(std::string_view name, bool value) = 0;
  virtual void set_none(std::string_view name) = 0;
  // option = [option]: a one-element list holding the very object the option held.
  virtual void wrap_in_list(std::string_view name) = 0;
  // option[index] = [] in the caller's own list object.
  virtual void set_item_empty_list(std::string_view name, size_t index) = 0;
  // option[key] = value in the caller's own dictionary.
  virtual void set_dict_text(std::string_view name, std::string_view key, std::string_view value) = 0;
  // kwargs[key] = kwargs.get(key, []) + [item]: a new list in the caller's dictionary.
  virtual void append_to_kwarg_list(std::string_view key, std::string_view item) = 0;
  // The option names of the outside API class's configuration method, in its order.
  virtual std::vector<std::string> api_option_names() = 0;
};

}  // namespace vexo
