// A record's field declarations read as a Swagger 2.0 schema: the same list that decodes,
// validates and encodes a record also documents it.
//
//   v("email", email, "required,email,max=255")  ->  "email": {"type": "string",
//                                                      "format": "email", "maxLength": 255}
//                                                      and "email" in "required"
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "platform/records/record.h"

namespace api {

class Definitions;

// Builds the schema of a record type into a Definitions and returns a reference to it.
using SchemaFn = boost::json::value (*)(Definitions&);

// The "definitions" object of a document, each record added once under its qualified name
// ("provinces.ProvincesResponse").
class Definitions {
 public:
  // A {"$ref": ...} to T's definition, adding T (and what it nests) the first time.
  template <class T>
  boost::json::value Ref();

  boost::json::object& Json() { return defs_; }

  // The keys a record always writes when it is sent as a reply: every field, but those the
  // record lists in kLeftOutWhenNull (keys its route erases when they hold nothing).
  const boost::json::object& AlwaysWritten() const { return always_; }

 private:
  boost::json::object defs_;
  boost::json::object always_;  // definition name -> array of keys
};

// A reply record whose route drops some keys when they are null says so:
//   static constexpr std::string_view kLeftOutWhenNull[] = {"defaultWorkflowId"};
template <class T>
concept LeavesOutKeys = requires { std::size(T::kLeftOutWhenNull); };

// "provinces::ProvincesResponse" -> "provinces.ProvincesResponse".
std::string DefinitionName(const std::type_info& type);

// Reads a field's rules into the schema of a scalar or list value: max/min, oneof, email,
// lowercase, visibleascii, secret. `kind` is "string", "number" or "array".
void ApplyRules(boost::json::object& schema, const records::Rules& rules, std::string_view kind);

template <class M>
boost::json::object SchemaOf(Definitions& defs, const records::Rules& rules = {}) {
  using records::IsOptional;
  using records::IsVector;
  boost::json::object s;
  if constexpr (IsOptional<M>::value) {
    // A value that may be absent is written as null (a record's reference wrapped, since a
    // $ref takes no siblings).
    s = SchemaOf<typename M::value_type>(defs, rules);
    if (s.contains("$ref")) s = boost::json::object{{"allOf", boost::json::array{std::move(s)}}};
    s["x-nullable"] = true;
    return s;
  } else if constexpr (std::is_same_v<M, std::string>) {
    s["type"] = "string";
    ApplyRules(s, rules, "string");
  } else if constexpr (std::is_same_v<M, bool>) {
    s["type"] = "boolean";
  } else if constexpr (std::is_integral_v<M>) {
    s["type"] = "integer";
    s["format"] = sizeof(M) <= 4 ? "int32" : "int64";
    ApplyRules(s, rules, "number");
  } else if constexpr (std::is_floating_point_v<M>) {
    s["type"] = "number";
    s["format"] = "double";
    ApplyRules(s, rules, "number");
  } else if constexpr (std::is_same_v<M, records::Timestamp>) {
    s["type"] = "string";
    s["format"] = "date-time";
  } else if constexpr (std::is_same_v<M, boost::json::object>) {
    s["type"] = "object";
  } else if constexpr (std::is_same_v<M, boost::json::value>) {
    // any JSON value
  } else if constexpr (IsVector<M>::value) {
    s["type"] = "array";
    s["items"] = SchemaOf<typename M::value_type>(defs, rules.Items());
    ApplyRules(s, rules, "array");
  } else {
    return defs.Ref<M>().as_object();
  }
  return s;
}

// Collects a record's fields as schema properties, in declaration order.
struct SchemaWriter {
  Definitions& defs;
  boost::json::object& properties;
  boost::json::array& required;

  template <class M>
  void operator()(std::string_view key, M&, records::Rules rules = {}) {
    properties[key] = SchemaOf<M>(defs, rules);
    if (rules.Has(records::RuleTag::kRequired)) required.emplace_back(key);
  }
  // A table row's column, declared with its database type instead of rules.
  template <class M, class ColumnType>
    requires(!std::is_convertible_v<const ColumnType&, std::string_view>)
  void operator()(std::string_view key, M& m, const ColumnType&) {
    (*this)(key, m);
  }
};

template <class T>
boost::json::value Definitions::Ref() {
  const std::string name = DefinitionName(typeid(T));
  if (!defs_.contains(name)) {
    defs_[name] = boost::json::object{};  // placeholder: a record that nests itself ends here
    boost::json::object properties;
    boost::json::array required;
    SchemaWriter writer{*this, properties, required};
    T record{};
    records::VisitFields(record, writer);
    boost::json::array always;
    for (const auto& [key, property] : properties) {
      bool left_out = false;
      if constexpr (LeavesOutKeys<T>)
        for (std::string_view k : T::kLeftOutWhenNull) left_out = left_out || k == key;
      if (!left_out) always.emplace_back(key);
    }
    always_[name] = std::move(always);
    boost::json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = std::move(required);
    defs_[name] = std::move(schema);
  }
  return boost::json::object{{"$ref", "#/definitions/" + name}};
}

// A record's reference, or the inline schema of any other type.
template <class T>
boost::json::value RefTo(Definitions& defs) {
  return SchemaOf<T>(defs);
}

// The SchemaFn of T; none for void.
template <class T>
constexpr SchemaFn SchemaFor() {
  if constexpr (std::is_void_v<T>) return nullptr;
  else return &RefTo<T>;
}

}  // namespace api
