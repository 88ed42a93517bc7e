/*
 * Turns a layout equation such as "ab,c[a=2]->b,ca" into the parameters of a Reshape, Transpose,
 * Reshape chain. parse_transform splits the text into groups of letters and assigned sizes;
 * check_symbol_with_shape then matches groups to a real shape and adds the sizes it infers to a
 * SizeDict. check_symbol_dyn_valid and get_transfrom_op_params read that dictionary, so it has to
 * be filled before they run. A size is either an integer or a string naming a run-time size, and
 * resolve_reshape later turns such strings into numbers for one concrete array shape.
 */
#include "utils/_io_remap/equation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::io_remap {

namespace {

using pytext::format;
using pytext::repr;

constexpr char32_t a_as_int = 97;
constexpr char32_t z_as_int = 122;
// Brackets, '=' and digits are allowed here because the source side is checked while its "[a=2]"
// suffix is still attached.
const std::vector<std::string> valid_special_char_in_src = {",", "[", "]", "=", "0", "1", "2",
                                                             "3", "4", "5", "6", "7", "8", "9"};
const std::vector<std::string> valid_special_char_in_target = {",", "1"};

bool is_int_size(const Size& s) { return std::holds_alternative<int64_t>(s); }
int64_t as_int(const Size& s) { return std::get<int64_t>(s); }

// Plain split: n separators give n + 1 pieces, empty ones included.
std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // `sep` must not be empty: find would match at `start` each time and the loop would not advance.
  for (size_t pos; (pos = text.find(sep, start)) != std::string_view::npos; start = pos + sep.size())
    out.emplace_back(text.substr(start, pos - start));
  out.emplace_back(text.substr(start));
  return out;
}

size_t count_of(std::string_view text, std::string_view what) { return split(text, what).size() - 1; }

// Length in bytes of the UTF-8 sequence starting with `lead` (1 for a stray byte).
size_t utf8_len(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  // Lead bytes of 0xF8 and above also reach this line and count as 1, like the continuation bytes
  // 0x80 to 0xBF that fall through to the end.
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

void check_chars(std::string_view side, const std::vector<std::string>& allowed) {
  for (size_t i = 0; i < side.size();) {
    // Whole UTF-8 characters are taken so that the message shows a readable symbol; the min keeps
    // a sequence cut off by the end of the text inside `side`.
    size_t n = std::min(utf8_len(static_cast<unsigned char>(side[i])), side.size() - i);
    std::string ch(side.substr(i, n));
    bool ok = std::find(allowed.begin(), allowed.end(), ch) != allowed.end() ||
              (n == 1 && static_cast<char32_t>(ch[0]) >= a_as_int && static_cast<char32_t>(ch[0]) <= z_as_int);
    if (!ok) vexoLog::e(format("Invalid symbol '{}' in '{}'. Should be in [a-z], {}", {ch, std::string(side), repr(allowed)}));
    i += n;
  }
}

// int(text) for the texts the character test lets through: digits only.
int64_t to_int(const std::string& text) {
  bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) throw Error("invalid literal for int() with base 10: " + repr(text));
  int64_t v = 0;
  for (char c : text) {
    // Tests before multiplying, so v never overflows. With v = 922337203685477580 the digit 7
    // gives a limit equal to v and passes, reaching the int64 maximum exactly; the digit 8 lowers
    // the limit by one and throws.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10)
      throw Error("assigned size " + text + " does not fit a 64-bit dimension");
    v = v * 10 + (c - '0');
  }
  return v;
}

// Throws on a missing key where operator[] would insert an empty entry. The reference points into
// `dict`.
const Size& lookup(const SizeDict& dict, const std::string& key) {
  auto it = dict.find(key);
  if (it == dict.end()) throw KeyError(repr(key));
  return it->second;
}

// A product over sizes that must all be known here.
int64_t product_of(const std::vector<Size>& sizes, std::string_view group) {
  // Starting from 1 makes an empty list give 1; get_transfrom_op_params relies on this for a group
  // of one letter, which has no other sizes to multiply.
  int64_t p = 1;
  for (const Size& s : sizes) {
    if (!is_int_size(s))
      throw Error(format("Symbol '{}' multiplies the run-time size '{}'; give each letter of a group one known size.",
                         {std::string(group), std::get<std::string>(s)}));
    if (__builtin_mul_overflow(p, as_int(s), &p))
      throw Error(format("The size of symbol '{}' does not fit a 64-bit dimension", {std::string(group)}));
  }
  return p;
}

// Flattens groups into single letters in order: {"ab", "1", "c"} gives a, b, c when keep_1 is
// false.
std::vector<std::string> chars_of(const std::vector<std::string>& groups, bool keep_1) {
  std::vector<std::string> out;
  for (const auto& g : groups)
    for (char c : g)
      if (keep_1 || c != '1') out.emplace_back(1, c);
  return out;
}

// Gives the first match, so a letter that occurs twice yields the same position twice; the
// permutation check in get_transfrom_op_params depends on that to notice it.
int64_t index_of(const std::vector<std::string>& list, const std::string& item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it == list.end()) throw Error(repr(item) + " is not in list");
  return it - list.begin();
}

// Writes the "0,1" form that mapping_positions reads back. An empty list gives an empty string,
// which mapping_positions refuses.
std::string join_positions(const std::vector<int64_t>& pos) {
  std::string out;
  for (size_t i = 0; i < pos.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(pos[i]);
  }
  return out;
}

}  // namespace

// Reads one side of a mapping entry, source positions from the key or target positions from the
// value. With a rank given, each returned position is below it, so callers can index their shape
// without another check.
std::vector<int64_t> mapping_positions(const std::string& key, const std::string& value, bool key_side,
                                       std::optional<size_t> rank, const std::string& shape_text) {
  const std::string entry = "the shape_mapping entry " + repr(key) + ": " + repr(value);
  std::vector<int64_t> out;
  for (const auto& piece : split(key_side ? key : value, ",")) {
    const bool digits =
        !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
      throw Error("invalid literal for int() with base 10: " + repr(piece) + " (in " + entry +
                  ", whose key and value are positions joined by ',')");
    // Past the rank (or 64 bits) a position names no axis; the digits are compared as text
    // first so that no conversion overflows.
    const std::string trimmed = piece.substr(std::min(piece.find_first_not_of('0'), piece.size() - 1));
    // Any number of up to 18 digits fits in int64, so stoll cannot overflow. Longer ones are
    // refused outright, with or without a rank.
    const bool fits = trimmed.size() < 19;
    const int64_t v = fits ? std::stoll(trimmed) : std::numeric_limits<int64_t>::max();
    if (!fits || (rank && static_cast<uint64_t>(v) >= *rank))
      throw IndexError(entry + " names position " + trimmed + " of the " + (key_side ? "source" : "target") +
                       " shape " + shape_text + ", which has " + (rank ? std::to_string(*rank) : "fewer") +
                       " positions");
    out.push_back(v);
  }
  return out;
}

std::string sizes_list_repr(const std::vector<Size>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += size_repr(shape[i]);
  }
  return out + "]";
}

std::string size_repr(const Size& s) { return is_int_size(s) ? repr(as_int(s)) : repr(std::get<std::string>(s)); }

std::string shape_tuple_repr(const std::vector<int64_t>& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  // A single size is written "(3,)", as Python prints a one-element tuple.
  return out + (shape.size() == 1 ? ",)" : ")");
}

// Checks syntax and letters without knowing a shape. "n,cd[c=3]->n,c,d" gives src {n, cd}, target
// {n, c, d} and assign {c: 3}. The steps build on each other: the bracket part has to be cut from
// `src` before letters are counted and groups split, or its letters would count as axes.
ParsedEquation parse_transform(std::string_view equation) {
  if (count_of(equation, "->") != 1) vexoLog::e("Transform equation must have one '->' symbol.");
  auto sides = split(equation, "->");
  std::string src = sides[0], target = sides[1];
  check_chars(src, valid_special_char_in_src);
  check_chars(target, valid_special_char_in_target);

  ParsedEquation out;
  if (src.find('[') != std::string::npos) {
    // The bracket part must close the source side and occur once; this also guarantees that the
    // substr length below does not go negative.
    if (src.back() != ']' || count_of(src, "[") != 1 || count_of(src, "]") != 1)
      vexoLog::e(format("Invalid character assign equation '{}'. Require like '[a=2,e=5]'", {src}));
    size_t open = src.find('[');
    std::string assign_symbol = src.substr(open + 1, src.size() - open - 2);
    src = src.substr(0, open);
    for (const auto& item : split(assign_symbol, ",")) {
      auto kv = split(item, "=");
      if (kv.size() != 2) vexoLog::e(format("Invalid assign symbol '{}' in transform equation. Should be like 'a=2'", {item}));
      if (kv[0].size() != 1) vexoLog::e(format("Assign symbol '{}' in transform equation should be single character.", {item}));
      if (out.assign.count(kv[0]))
        vexoLog::e(format("Assign symbol '{}' in transform equation-{} duplicate.", {item, assign_symbol}));
      try {
        out.assign[kv[0]] = to_int(kv[1]);
      } catch (const Error& e) {
        // Not logged, as the conversion's own failure is not; said of which size it is.
        throw Error(format("{} (the size of '{}' in transform equation '{}')", {e.what(), kv[0], std::string(equation)}));
      }
    }
  }
  for (char c : src) {
    std::string ch(1, c);
    // Commas and digits are exempt from the count, so a source "1" may vanish in the target.
    if (std::find(valid_special_char_in_src.begin(), valid_special_char_in_src.end(), ch) != valid_special_char_in_src.end())
      continue;
    if (std::count(src.begin(), src.end(), c) != std::count(target.begin(), target.end(), c))
      vexoLog::e(format("Symbol '{}' in src_symbol-'{}' should also exist once target_symbol-'{}'.", {ch, src, target}));
  }
  out.src = split(src, ",");
  out.target = split(target, ",");
  for (const auto& group : out.src) {
    if (group.size() == 1) continue;
    // One letter without a size can be found by dividing the group's size by the others; with two
    // there is no unique answer. "cd" with c=3 passes, a bare "cd" does not.
    size_t assigned = std::count_if(group.begin(), group.end(), [&](char c) { return out.assign.count(std::string(1, c)) > 0; });
    if (group.size() - assigned > 1)
      vexoLog::e(format("Symbol '{}' in src_symbol-'{}' should not have more than one unsigned character.", {group, src}));
  }
  // "1" is a new axis of size 1; merged into a group it has no axis of its own to come
  // from on the way back, which every later step needs.
  for (const auto& group : out.target)
    if (group != "1" && group.find('1') != std::string::npos)
      vexoLog::e(format("Symbol '1' in group '{}' of target_symbol-'{}' in transform equation '{}' should be a group of "
                        "its own: a new axis of size 1 cannot be merged with other symbols.",
                        {group, target, std::string(equation)}));
  return out;
}

// Matches groups to axes from left to right and records sizes in `dict`, so a letter learnt from
// an earlier axis helps to solve a later group. A different number of axes returns false before
// `dict` is touched. Assigned sizes have to be in `dict` beforehand to take part.
bool check_symbol_with_shape(const std::vector<std::string>& symbol, const std::vector<Size>& shape, SizeDict& dict) {
  if (symbol.size() != shape.size()) return false;
  for (size_t i = 0; i < symbol.size(); ++i) {
    const std::string& sym = symbol[i];
    const Size& sh = shape[i];
    if (sym == "1") continue;
    // A size already recorded wins over the one in the shape.
    if (auto it = dict.find(sym); it != dict.end()) {
      if (is_int_size(it->second) && !is_int_size(sh))
        vexoLog::w(format("Symbol '{}' assign shape '{}'. It's define '{}' in model. Changed from unknown to specific value",
                          {sym, repr(as_int(it->second)), std::get<std::string>(sh)}));
      continue;
    }
    // The whole group gets an entry under its own name, such as "cd", besides those of its
    // letters.
    dict[sym] = sh;
    if (sym.size() < 2) continue;
    std::vector<std::string> unsign_list;
    for (char c : sym)
      if (!dict.count(std::string(1, c))) unsign_list.emplace_back(1, c);
    // One letter is left to solve: for "cd" of size 12 with c=3, d becomes 4; a size of 13 leaves
    // a remainder and is reported. Two or more missing letters match neither branch and stay out
    // of `dict`.
    if (unsign_list.size() == 1) {
      std::vector<Size> known;
      for (char c : sym)
        if (auto it = dict.find(std::string(1, c)); it != dict.end()) known.push_back(it->second);
      int64_t div_rate = product_of(known, sym);
      const std::string& s = unsign_list[0];
      if (is_int_size(sh)) {
        int64_t dim = as_int(sh);
        // The zero test comes first because an integer remainder by 0 is undefined; the quotient
        // for the message is computed in double for the same reason.
        if (div_rate == 0 || dim % div_rate != 0) {
          double q = static_cast<double>(dim) / static_cast<double>(div_rate);
          vexoLog::e(format("Symbol '{}' with infer shape '{}' is invalid.", {s, repr(q)}));
        }
        dict[s] = dim / div_rate;
      } else {
        // A run-time size stays symbolic: size "N" with c=3 records d as "N/3".
        dict[s] = std::get<std::string>(sh) + "/" + std::to_string(div_rate);
      }
    } else if (unsign_list.empty()) {
      std::vector<Size> sizes;
      for (char c : sym) sizes.push_back(dict.at(std::string(1, c)));
      int64_t infer_sh = product_of(sizes, sym);
      if (is_int_size(sh) && as_int(sh) == infer_sh) continue;
      if (!is_int_size(sh)) {
        vexoLog::w(format("Symbol '{}' infer shape is '{}'. It's define '{}' in model. Changed from unknown to specific value",
                          {sym, repr(infer_sh), std::get<std::string>(sh)}));
        // All letters are known, so their product replaces the symbolic size recorded above.
        dict[sym] = infer_sh;
      } else {
        vexoLog::e(format("Symbol '{}' with infer shape '{}' is invalid. Equire {} in model",
                          {sym, repr(infer_sh), repr(as_int(sh))}));
      }
    }
  }
  return true;
}

// A reshape can work out one unknown size per group from the rest. Letters absent from `dict`
// count as unknown, as do symbolic sizes other than "1".
void check_symbol_dyn_valid(const std::vector<std::string>& symbol, const SizeDict& dict) {
  for (const auto& sym : symbol) {
    if (sym.size() < 2) continue;
    size_t unknown = 0;
    for (char c : sym) {
      auto it = dict.find(std::string(1, c));
      if (it == dict.end() || (!is_int_size(it->second) && std::get<std::string>(it->second) != "1")) ++unknown;
    }
    if (unknown > 1) vexoLog::e(format("Symbol '{}' with more than one unsign character is invalid.", {sym}));
  }
}

// Derives the steps from `base_symbol` to `new_symbol`: shape_1 splits groups into letters, perm
// reorders them, shape_2 merges them again. A step that would change nothing stays empty. Take
// {ab, c} to {b, ca} with a=2, b=3, c=4: an input of (6, 4) gets shape_1 [2, 3, 4], perm [1, 2, 0]
// and shape_2 [3, 8]. Swapping the two symbol lists gives the way back.
OpParams get_transfrom_op_params(const std::vector<std::string>& base_symbol, const std::vector<std::string>& new_symbol,
                                 const SizeDict& dict, bool allow_multi_unsign) {
  OpParams p;
  auto base_split_ex1 = chars_of(base_symbol, false);
  // The lists differ when a group has several letters or is a "1"; the first reshape then also
  // drops the size-1 axes, which get neither a size nor a mapping entry.
  if (base_symbol != base_split_ex1) {
    for (size_t idx = 0; idx < base_symbol.size(); ++idx) {
      const std::string& group = base_symbol[idx];
      if (group == "1") continue;
      for (char c : group) {
        std::string s(1, c);
        if (auto it = dict.find(s); it != dict.end() && is_int_size(it->second)) {
          p.shape_1.push_back(it->second);
          continue;
        }
        std::vector<Size> others;
        for (char o : group)
          if (o != c) others.push_back(lookup(dict, std::string(1, o)));
        if (!std::all_of(others.begin(), others.end(), is_int_size)) {
          // With several run-time sizes in a group, the bare letter stands in for a size that
          // cannot be expressed as a quotient.
          if (allow_multi_unsign) {
            p.shape_1.push_back(s);
            continue;
          }
          vexoLog::e(format("Infer reshape failed, invalid shape '{}'.", {group}));
        }
        int64_t n = product_of(others, group);
        // For group "cd" with c=3 and d known at run time, d is written "cd/3". When the other
        // letters multiply to 1, the letter itself is enough.
        p.shape_1.push_back(n == 1 ? s : group + "/" + std::to_string(n));
      }
      std::vector<int64_t> pos;
      for (char c : group) pos.push_back(index_of(base_split_ex1, std::string(1, c)));
      // Maps one source axis to the axes it splits into; in the example above, "0" maps to "0,1"
      // and "1" to "2".
      p.shape_1_mapping[std::to_string(idx)] = join_positions(pos);
    }
  }
  auto new_split_ex1 = chars_of(new_symbol, false);
  // Entry i of perm is the split axis that becomes axis i. A letter that the base side lacks makes
  // index_of throw.
  if (base_split_ex1 != new_split_ex1)
    for (const auto& s : new_split_ex1) p.perm.push_back(index_of(base_split_ex1, s));
  // A valid permutation sorts to 0, 1, 2 and so on. A repeated letter shows up here: {a, a, b} to
  // {b, a, a} gives [2, 0, 0], which sorts to [0, 0, 2].
  auto sorted = p.perm;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != static_cast<int64_t>(i)) vexoLog::e(format("Infer transpose failed, invalid permute '{}'.", {repr(p.perm)}));

  // Counts the transposed axes used up so far, so each group's positions continue where the
  // previous group stopped.
  int64_t start = 0;
  for (size_t idx = 0; idx < new_symbol.size(); ++idx) {
    const std::string& group = new_symbol[idx];
    if (group == "1") {
      p.shape_2.push_back(int64_t{1});
    } else if (group.size() == 1) {
      const Size& v = lookup(dict, group);
      p.shape_2.push_back(is_int_size(v) ? v : Size(group));
    } else {
      std::vector<Size> sizes;
      bool known = true;
      for (char c : group) {
        auto it = dict.find(std::string(1, c));
        if (it == dict.end()) continue;
        known = known && is_int_size(it->second);
        sizes.push_back(it->second);
      }
      // The merged size, from model dims or sizes in the equation, must fit a dimension.
      p.shape_2.push_back(known ? Size(product_of(sizes, group)) : Size(group));
    }
    std::vector<int64_t> pos;
    for (char c : group)
      if (c != '1') pos.push_back(start + static_cast<int64_t>(pos.size()));
    // A "1" group comes from no source axis, so it has no mapping entry. resolve_reshape does not
    // look for one, since the size is a fixed integer.
    if (pos.empty()) continue;
    p.shape_2_mapping[join_positions(pos)] = std::to_string(idx);
    start += static_cast<int64_t>(pos.size());
  }
  // Copied before the clearing below, so final_shape holds the resulting shape even when no second
  // reshape is needed.
  p.final_shape = p.shape_2;
  if (new_split_ex1 == new_symbol) {
    p.shape_2.clear();
    p.shape_2_mapping.clear();
  }
  return p;
}

// Replaces each symbolic entry of a reshape target by a number, using the mapping and not the text
// of the symbol. For src_shape (8, 12), shape ['n', 3, 'cd/3'] and mapping {"0": "0", "1": "1,2"},
// the result is (8, 3, 4). Sizes that do not divide evenly give nullopt with a warning, while a
// malformed mapping throws.
std::optional<std::vector<int64_t>> resolve_reshape(const std::vector<int64_t>& src_shape, const std::vector<Size>& shape,
                                                    const AxisMap& mapping) {
  std::vector<int64_t> fix_shape;
  const std::string src_text = shape_tuple_repr(src_shape), target_text = sizes_list_repr(shape);
  for (size_t idx = 0; idx < shape.size(); ++idx) {
    if (is_int_size(shape[idx])) {
      fix_shape.push_back(as_int(shape[idx]));
      continue;
    }
    std::optional<std::pair<std::string, std::string>> entry;
    
    // The first entry whose target side lists this position is used; the target side of each entry
    // visited on the way is validated too.
    for (const auto& kv : mapping) {
      auto targets = mapping_positions(kv.first, kv.second, false, shape.size(), target_text);
      if (std::find(targets.begin(), targets.end(), static_cast<int64_t>(idx)) != targets.end()) {
        entry.emplace(kv.first, kv.second);
        break;
      }
    }
    if (!entry) throw IndexError("no shape mapping entry lists position " + std::to_string(idx));
    // The source axes of the entry multiply into num, its other target axes into den; in the
    // example, position 2 gets 12 / 3 = 4.
    double num = 1, den = 1;
    for (int64_t a : mapping_positions(entry->first, entry->second, true, src_shape.size(), src_text))
      num *= static_cast<double>(src_shape[a]);
    for (int64_t t : mapping_positions(entry->first, entry->second, false, shape.size(), target_text)) {
      if (t == static_cast<int64_t>(idx)) continue;
      // Two run-time sizes in one entry leave a single equation with two unknowns.
      if (!is_int_size(shape[t]))
        throw TypeError("reshape target " + repr(std::get<std::string>(shape[t])) + " at position " + std::to_string(t) +
                        " is a run-time size as well");
      den *= static_cast<double>(as_int(shape[t]));
    }
    double size = num / den;
    double frac = std::fmod(size, 1.0);
    // A zero den makes size infinite or NaN, and fmod then returns NaN. NaN equals nothing, so the
    // negated test rejects that case along with real fractions; `frac != 0.0` would do the same,
    // but `frac > 0.0` would let NaN reach the integer cast.
    if (!(frac == 0.0)) {
      vexoLog::w(format("npy data with {}, try reshape to {} failed. ignore this data", {src_text, target_text}));
      return std::nullopt;
    }
    fix_shape.push_back(static_cast<int64_t>(size));
  }
  return fix_shape;
}

}  // namespace vexo::io_remap
