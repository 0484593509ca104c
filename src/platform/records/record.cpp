/*
 * Carries out the type-independent half of decoding and validating records, which the templates in
 * the header call once they know a member's type. On the way in, keys are looked up, text is
 * parsed and unusable values end in an exception, so a record is only filled from values that
 * passed. On the way to validation, strings are measured and each rule is turned into either an
 * empty string, meaning it holds, or the message to report. The functions keep no state between
 * calls.
 */
#include "platform/records/record.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace records {

// Separators are dropped and raise the letter after them, so "html_body" gives "HtmlBody"; other
// letters keep their case. TextReader also accepts this spelling as a field's name, so changing it
// changes which form keys are read.
std::string PascalName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  bool upper = true;
  for (char c : key) {
    if (c == '_' || c == '-') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// The three number kinds share one name because the parser's choice between them means nothing to
// the sender.
std::string_view JsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// A string sent for an int field "status" gives "json: cannot unmarshal string into field status
// of type int". FromJson passes an empty key for the body itself, which then reads "into value".
void ThrowMismatch(const boost::json::value& v, std::string_view key, std::string_view want) {
  std::string text = "json: cannot unmarshal " + std::string(JsonKindName(v)) + " into ";
  text += key.empty() ? std::string("value") : "field " + std::string(key);
  text += " of type " + std::string(want);
  throw DecodeError(text);
}

// Spellings match exactly, so "tRUE" or "yes" is refused, and a refusal leaves out untouched.
bool ParseBoolText(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (text == t) return out = true, true;
  for (auto f : kFalse)
    if (text == f) return out = false, true;
  return false;
}

bool ParseIntText(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const char* begin = text.data();
  // from_chars takes a minus sign but no plus, so a leading plus is stepped over here; "+" alone
  // then has no digits and fails.
  if (*begin == '+') ++begin;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, out);
  // The whole text must be consumed: "12x" stops at the x and is refused, though out already holds
  // 12, so callers must check the result first.
  return ec == std::errc() && ptr == end;
}

// Decode casts to int64 only after this returns true, as casting a double outside the range is
// undefined. NaN fails the first comparison.
bool WholeInt64(double d) {
  // -2^63 is a double exactly; 2^63 is the first double past the range.
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d);
}

void RefuseUnstorable(std::string_view text, std::string_view key) {
  base::RefuseUnstorable(text, "field ", key);
}

void RefuseUnstorableInJson(const boost::json::value& v, std::string_view key) {
  if (v.is_string()) {
    RefuseUnstorable(std::string_view(v.get_string()), key);
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) RefuseUnstorableInJson(e, key);
  } else if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      // Keys are text too and are checked like values. Errors at any depth name the outer field's
      // key.
      RefuseUnstorable(kv.key(), key);
      RefuseUnstorableInJson(kv.value(), key);
    }
  }
}

// An exact match wins wherever it stands; otherwise the first key in the object's order that
// differs only in case is taken. The pointer refers into obj and lasts only while obj is
// unchanged.
const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj) {
    const std::string_view k = kv.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    if (same) return &kv.value();
  }
  return nullptr;
}

// Counts code points by skipping continuation bytes (10xxxxxx): "é" is two bytes but counts as 1,
// so length limits are in characters.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

size_t CommaListItems(std::string_view s) {
  return s.empty() ? 0 : static_cast<size_t>(std::count(s.begin(), s.end(), ',')) + 1;
}

namespace {

std::string Plural(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string FormatNumber(std::string_view param) { return std::string(param); }

// An address as mail servers take it: a local part of 1..64 characters from the atom set (dots
// included), then a domain of dot-separated labels of 1..63 letters, digits and inner hyphens,
// 254 characters in all. One pass, no backtracking, no stack in proportion to the input.
bool IsEmail(std::string_view s) {
  constexpr size_t kMaxAddress = 254, kMaxLocal = 64, kMaxLabel = 63;
  if (s.size() > kMaxAddress) return false;
  const size_t at = s.find('@');
  // The first @ splits the address; a second one lands in the domain, where the loop refuses it.
  if (at == 0 || at == std::string_view::npos || at > kMaxLocal) return false;
  constexpr std::string_view kAtomSymbols = ".!#$%&'*+/=?^_`{|}~-";
  for (char c : s.substr(0, at))
    if (!std::isalnum(static_cast<unsigned char>(c)) && kAtomSymbols.find(c) == std::string_view::npos) return false;
  const std::string_view domain = s.substr(at + 1);
  size_t label = 0;  // length of the label being read
  char previous = '.';
  for (char c : domain) {
    if (c == '.') {
      // A dot closes a label, which must be neither empty nor end in a hyphen: "a@b..c" and
      // "a@b-.c" both fail here.
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || (c == '-' && label > 0)) {
      if (++label > kMaxLabel) return false;
    } else {
      return false;
    }
    previous = c;
  }
  // The last label has no dot after it, so it gets the same check here; this also refuses an empty
  // domain and a trailing dot.
  return label > 0 && previous != '-';
}

}  // namespace

// Check calls this for one rule at a time and stops at the first message. Only the inputs that
// suit the member's type are filled, and a text or range rule without its input holds.
std::string Validator::Outcome(const std::string& name, const Rule& rule, bool empty, std::optional<double> number,
                               std::optional<size_t> length, std::optional<std::string_view> text, bool is_list) {
  const RuleTag tag = rule.tag;
  const std::string_view param = rule.param;

  if (tag == RuleTag::kRequired) return empty ? name + " is a required field" : "";
  if (tag == RuleTag::kEmail) return text && !IsEmail(*text) ? name + " must be a valid email address" : "";
  if (tag == RuleTag::kLowercase) {
    if (!text) return "";
    for (char c : *text)
      if (std::isupper(static_cast<unsigned char>(c))) return name + " must be a lowercase string";
    return "";
  }
  if (tag == RuleTag::kVisibleAscii) {
    // Letters that look alike in other scripts, blanks and invisible characters make names
    // that can pass for someone else's.
    if (!text) return "";
    for (char c : *text)
      if (c < '!' || c > '~') return name + " must contain only visible ASCII characters";
    return "";
  }
  if (tag == RuleTag::kOneOf) {
    std::string value;
    if (text) value = std::string(*text);
    else if (number) value = std::to_string(static_cast<long long>(*number));
    size_t i = 0;
    // Walks the space-separated choices; with "a b", i goes 0, 2, then 4, which ends the loop.
    while (i <= param.size()) {
      size_t sp = param.find(' ', i);
      if (sp == std::string_view::npos) sp = param.size();
      if (param.substr(i, sp - i) == value) return "";
      i = sp + 1;
    }
    return name + " must be one of [" + std::string(param) + "]";
  }
  if (tag == RuleTag::kMax || tag == RuleTag::kMin) {
    const bool is_max = tag == RuleTag::kMax;
    double limit = 0;
    std::from_chars(param.data(), param.data() + param.size(), limit);
    if (number) {
      const bool bad = is_max ? *number > limit : *number < limit;
      if (!bad) return "";
      return name + (is_max ? " must be " + FormatNumber(param) + " or less"
                            : " must be " + FormatNumber(param) + " or greater");
    }
    // Length is items for a list, characters otherwise: "a,b,c" under a comma-list rule and a
    // maximum of 2 counts 3 and fails.
    if (length) {
      const bool bad = is_max ? static_cast<double>(*length) > limit
                              : static_cast<double>(*length) < limit;
      if (!bad) return "";
      const size_t n = static_cast<size_t>(limit);
      if (is_list) {
        return name + (is_max ? " must contain at maximum " : " must contain at least ") +
               Plural(n, "item", "items");
      }
      return name + (is_max ? " must be a maximum of " : " must be at least ") +
             Plural(n, "character", "characters") + " in length";
    }
    return "";
  }
  // Tags without a check of their own, such as kSecret and kCommaList, only mark the field and so
  // hold.
  return "";
}

}  // namespace records
