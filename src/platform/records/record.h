// Records as data. A record lists its fields once, each with its JSON key and validation
// rules, and that one list drives decoding (JSON, forms, XML), validation and encoding:
//
//   struct ProvincesCreateRequest {
//     std::string prov_name;
//     int32_t status = 0;
//     template <class V> void Fields(V& v) {
//       v("provName", prov_name, "required");
//       v("status", status, "required");
//     }
//   };
//
// The field name used in validation messages is the key in Pascal case ("provName" ->
// "ProvName", "html_body" -> "HtmlBody").
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/errors.h"
#include "platform/records/rules.h"
#include "platform/records/timestamp.h"

namespace records {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A body or field that cannot be decoded into the record (answered with 500 and its text).
class DecodeError : public base::InvalidInput {
 public:
  using base::InvalidInput::InvalidInput;
};

// "provName" -> "ProvName"; "html_body" -> "HtmlBody".
std::string PascalName(std::string_view key);

// ---- encoding -------------------------------------------------------------------------------

template <class T>
boost::json::object ToJson(const T& record);

template <class M>
boost::json::value Encode(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    return boost::json::string(m);
  } else if constexpr (std::is_same_v<M, bool>) {
    return m;
  } else if constexpr (std::is_integral_v<M> || std::is_floating_point_v<M>) {
    return m;
  } else if constexpr (std::is_same_v<M, Timestamp>) {
    return boost::json::string(FormatRfc3339(m));
  } else if constexpr (std::is_same_v<M, boost::json::value>) {
    return m;
  } else if constexpr (std::is_same_v<M, boost::json::object>) {
    return m;
  } else if constexpr (IsOptional<M>::value) {
    return m ? Encode(*m) : boost::json::value(nullptr);
  } else if constexpr (IsVector<M>::value) {
    boost::json::array out;
    out.reserve(m.size());
    for (const auto& e : m) out.push_back(Encode(e));
    return out;
  } else {
    return ToJson(m);
  }
}

struct JsonWriter {
  boost::json::object& out;
  template <class M, class... Rest>
  void operator()(std::string_view key, const M& m, const Rest&...) {
    out[key] = Encode(m);
  }
};

// Visits the fields of a record: its Fields list, or for a table row its Columns.
template <class T, class V>
void VisitFields(T& record, V& visitor) {
  if constexpr (requires { record.Fields(visitor); }) record.Fields(visitor);
  else record.Columns(visitor);
}

template <class T>
boost::json::object ToJson(const T& record) {
  boost::json::object out;
  JsonWriter writer{out};
  VisitFields(const_cast<T&>(record), writer);  // the writer only reads
  return out;
}

template <class T>
boost::json::array ToJsonArray(const std::vector<T>& records) {
  boost::json::array out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(ToJson(r));
  return out;
}

// ---- decoding -------------------------------------------------------------------------------

std::string_view JsonKindName(const boost::json::value& v);
[[noreturn]] void ThrowMismatch(const boost::json::value& v, std::string_view key,
                                std::string_view want);
// Reads text the way query strings and forms carry values.
bool ParseBoolText(std::string_view text, bool& out);
bool ParseIntText(std::string_view text, int64_t& out);
// A double that holds a whole number an int64 can take (2.0, -3e18; not 2.5, 1e19 or NaN).
bool WholeInt64(double d);
// Refuses (base::BadRequest) text, or any text or key inside a JSON value, holding a NUL byte or
// not UTF-8.
void RefuseUnstorable(std::string_view text, std::string_view key);
void RefuseUnstorableInJson(const boost::json::value& v, std::string_view key);

template <class T>
void FromJson(const boost::json::value& body, T& record);

template <class M>
void Decode(const boost::json::value& v, M& out, std::string_view key) {
  if (v.is_null()) {
    if constexpr (IsOptional<M>::value) out.reset();
    return;  // null leaves a plain field at its zero value
  }
  if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) ThrowMismatch(v, key, "string");
    RefuseUnstorable(std::string_view(v.get_string()), key);
    out = std::string(v.get_string());
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_bool()) ThrowMismatch(v, key, "bool");
    out = v.get_bool();
  } else if constexpr (std::is_integral_v<M>) {
    std::int64_t n = 0;
    if (v.is_int64()) n = v.get_int64();
    else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) n = static_cast<std::int64_t>(v.get_uint64());
    else if (v.is_double() && WholeInt64(v.get_double())) n = static_cast<std::int64_t>(v.get_double());
    else ThrowMismatch(v, key, std::is_same_v<M, std::int32_t> ? "int" : "int64");
    if (n < static_cast<std::int64_t>(std::numeric_limits<M>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<M>::max())))
      ThrowMismatch(v, key, std::is_same_v<M, std::int32_t> ? "int" : "int64");
    out = static_cast<M>(n);
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!v.is_number()) ThrowMismatch(v, key, "float64");
    out = v.to_number<double>();
  } else if constexpr (std::is_same_v<M, Timestamp>) {
    if (!v.is_string()) ThrowMismatch(v, key, "Time");
    auto t = ParseTimestamp(v.get_string());
    if (!t) throw DecodeError("parsing time \"" + std::string(v.get_string()) + "\" as RFC 3339: invalid date-time");
    out = *t;
  } else if constexpr (std::is_same_v<M, boost::json::value>) {
    RefuseUnstorableInJson(v, key);
    out = v;
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type inner{};
    Decode(v, inner, key);
    out = std::move(inner);
  } else if constexpr (IsVector<M>::value) {
    if (!v.is_array()) ThrowMismatch(v, key, "array");
    out.clear();
    for (const auto& e : v.get_array()) {
      typename M::value_type inner{};
      Decode(e, inner, key);
      out.push_back(std::move(inner));
    }
  } else {
    if (!v.is_object()) ThrowMismatch(v, key, "object");
    FromJson(v, out);
  }
}

// Finds a key: the exact spelling first, then one that differs only in case.
const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key);

struct JsonReader {
  const boost::json::object& in;
  template <class M, class... Rest>
  void operator()(std::string_view key, M& m, const Rest&...) {
    if (const boost::json::value* v = FindKey(in, key)) Decode(*v, m, key);
  }
};

template <class T>
void FromJson(const boost::json::value& body, T& record) {
  if (!body.is_object()) ThrowMismatch(body, "", "object");
  JsonReader reader{body.get_object()};
  VisitFields(record, reader);
}

// Text values (form fields, XML elements, query keys).
template <class M>
void DecodeText(std::string_view text, M& out, std::string_view key) {
  if constexpr (std::is_same_v<M, std::string>) {
    RefuseUnstorable(text, key);
    out = std::string(text);
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!ParseBoolText(text, out)) throw DecodeError("schema: error converting value for \"" + std::string(key) + "\"");
  } else if constexpr (std::is_integral_v<M>) {
    std::int64_t n = 0;
    if (!ParseIntText(text, n)) throw DecodeError("schema: error converting value for \"" + std::string(key) + "\"");
    out = static_cast<M>(n);
  } else if constexpr (std::is_floating_point_v<M>) {
    try {
      out = std::stod(std::string(text));
    } catch (...) {
      throw DecodeError("schema: error converting value for \"" + std::string(key) + "\"");
    }
  } else if constexpr (std::is_same_v<M, Timestamp>) {
    auto t = ParseTimestamp(text);
    if (!t) throw DecodeError("schema: error converting value for \"" + std::string(key) + "\"");
    out = *t;
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type inner{};
    DecodeText(text, inner, key);
    out = std::move(inner);
  } else if constexpr (IsVector<M>::value) {
    typename M::value_type inner{};
    DecodeText(text, inner, key);
    out.push_back(std::move(inner));
  } else {
    throw DecodeError("schema: cannot decode text into \"" + std::string(key) + "\"");
  }
}

// Field values by name, as a form or an XML document carries them.
struct TextReader {
  const std::vector<std::pair<std::string, std::string>>& values;
  template <class M, class... Rest>
  void operator()(std::string_view key, M& m, const Rest&...) {
    const std::string pascal = PascalName(key);
    bool seen = false;
    for (const auto& [k, v] : values) {
      if (k == key || k == pascal) {
        if constexpr (IsVector<M>::value) {
          if (!seen) m.clear();
        }
        seen = true;
        DecodeText(v, m, key);
        if constexpr (!IsVector<M>::value) break;
      }
    }
  }
};

template <class T>
void FromValues(const std::vector<std::pair<std::string, std::string>>& values, T& record) {
  TextReader reader{values};
  VisitFields(record, reader);
}

// ---- validation -----------------------------------------------------------------------------

using FieldErrors = std::map<std::string, std::string>;

// Checks one value against its rules; records the first failing rule.
class Validator {
 public:
  explicit Validator(FieldErrors& errors, std::string prefix = "")
      : errors_(errors), prefix_(std::move(prefix)) {}

  template <class M>
  void operator()(std::string_view key, M& m, Rules rules = {}) {
    Check(prefix_ + PascalName(key), m, rules);
  }

  template <class M>
  void Check(const std::string& name, M& m, const Rules& rules);

 private:
  // Outcome of one rule: empty when it holds, else the message.
  std::string Outcome(const std::string& name, const Rule& rule, bool empty, std::optional<double> number,
                      std::optional<size_t> length, std::optional<std::string_view> text, bool is_list);
  FieldErrors& errors_;
  std::string prefix_;
};

template <class M>
bool IsEmptyValue(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) return m.empty();
  else if constexpr (std::is_same_v<M, bool>) return !m;
  else if constexpr (std::is_arithmetic_v<M>) return m == 0;
  else if constexpr (std::is_same_v<M, Timestamp>) return m.time_since_epoch().count() == 0;
  else if constexpr (IsOptional<M>::value) return !m.has_value();
  else if constexpr (IsVector<M>::value) return m.empty();
  else if constexpr (std::is_same_v<M, boost::json::value>) return m.is_null();
  else return false;
}

size_t Utf8Length(std::string_view s);
// The items of a comma-separated list: none in an empty text, else one more than its commas.
size_t CommaListItems(std::string_view s);

template <class T>
FieldErrors Validate(T& record);

template <class M>
void Validator::Check(const std::string& name, M& m, const Rules& rules) {
  if constexpr (IsOptional<M>::value) {
    // Rules other than "required" look at the value when it is present.
    if (!m.has_value()) {
      for (const Rule& rule : rules) {
        if (rule.tag == RuleTag::kOmitEmpty) return;
        if (rule.tag == RuleTag::kRequired) {
          errors_.emplace(name, name + " is a required field");
          return;
        }
      }
      return;
    }
    // A present value satisfies "required", whatever it holds.
    Check(name, *m, rules.Without(RuleTag::kRequired));
    return;
  } else {
    for (const Rule& rule : rules) {
      if (rule.tag == RuleTag::kOmitEmpty) {
        if (IsEmptyValue(m)) return;
        continue;
      }
      std::optional<double> number;
      std::optional<size_t> length;
      std::optional<std::string_view> text;
      bool is_list = false;
      if constexpr (std::is_same_v<M, std::string>) {
        is_list = rules.Has(RuleTag::kCommaList);
        length = is_list ? CommaListItems(m) : Utf8Length(m);
        text = m;
      } else if constexpr (std::is_same_v<M, bool>) {
      } else if constexpr (std::is_arithmetic_v<M>) {
        number = static_cast<double>(m);
      } else if constexpr (IsVector<M>::value) {
        length = m.size();
        is_list = true;
      }
      std::string message = Outcome(name, rule, IsEmptyValue(m), number, length, text, is_list);
      if (!message.empty()) {
        errors_.emplace(name, std::move(message));
        return;
      }
    }
    if constexpr (IsVector<M>::value) {
      if (rules.Dives())
        for (size_t i = 0; i < m.size(); ++i) Check(name + "[" + std::to_string(i) + "]", m[i], rules.Items());
    }
    // Nested records are validated field by field under "Name.".
    if constexpr (!std::is_arithmetic_v<M> && !std::is_same_v<M, std::string> &&
                  !IsVector<M>::value && !std::is_same_v<M, Timestamp> &&
                  !std::is_same_v<M, boost::json::value> && !std::is_same_v<M, boost::json::object>) {
      Validator nested(errors_, name + ".");
      m.Fields(nested);
    }
  }
}

template <class T>
FieldErrors Validate(T& record) {
  FieldErrors errors;
  Validator v(errors);
  record.Fields(v);
  return errors;
}

}  // namespace records

namespace records {

// The record as it may appear in a log line: fields whose rules carry the marker "secret"
// (passwords, codes, tokens) are left out.
struct LogJsonWriter {
  boost::json::object& out;
  template <class M>
  void operator()(std::string_view key, const M& m, Rules rules = {}) {
    if (rules.Has(RuleTag::kSecret)) return;
    out[key] = Encode(m);
  }
};

template <class T>
boost::json::object ToLogJson(const T& record) {
  boost::json::object out;
  LogJsonWriter writer{out};
  const_cast<T&>(record).Fields(writer);
  return out;
}

}  // namespace records
