// Conversions between record members and PostgreSQL's text format. Every value travels as a
// bound parameter; nothing is pasted into SQL.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/records/record.h"
#include "platform/records/timestamp.h"

namespace db {

// One bound parameter in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

// Raw bytes kept in a bytea column.
struct Bytes {
  // Wrapped in its own type so that ToParam and FromText choose the hex form; a plain std::string
  // travels as text.
  std::string data;
  bool operator==(const Bytes&) const = default;
};

std::string EncodeBytea(std::string_view data);
std::string DecodeBytea(std::string_view text);
std::string EncodeIntArray(const std::vector<int32_t>& values);
std::vector<int32_t> DecodeIntArray(std::string_view text);
boost::json::value DecodeJson(std::string_view text);
std::string EncodeJson(const boost::json::value& value);

// The member's type picks the text form at compile time. The first matching branch wins, so their
// order matters.
template <class M>
Param ToParam(const M& m) {
  if constexpr (std::is_same_v<M, std::nullopt_t>) {
    return std::nullopt;
  } else if constexpr (records::IsOptional<M>::value) {
    // An empty optional becomes SQL NULL; a filled one is converted by its inner type.
    return m ? ToParam(*m) : std::nullopt;
  } else if constexpr (std::is_same_v<M, bool>) {
    // Must come before the arithmetic branch: bool is arithmetic too, and to_string would give 1
    // instead of true.
    return std::string(m ? "true" : "false");
  } else if constexpr (std::is_arithmetic_v<M>) {
    return std::to_string(m);
  } else if constexpr (std::is_same_v<M, records::Timestamp>) {
    return records::FormatRfc3339(m);
  } else if constexpr (std::is_same_v<M, std::vector<int32_t>>) {
    return EncodeIntArray(m);
  } else if constexpr (std::is_same_v<M, boost::json::value>) {
    return EncodeJson(m);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    return EncodeBytea(m.data);
  } else if constexpr (std::is_same_v<M, Param>) {
    return m;
  } else {
    // Any other type must convert to string_view, or this line does not compile.
    return std::string(std::string_view(m));
  }
}

template <class... Args>
Params MakeParams(const Args&... args) {
  // Keeps the argument order: MakeParams(7, std::nullopt) gives "7" and then NULL.
  return Params{ToParam(args)...};
}

// Reads a column value (nullptr for NULL) into a member; NULL gives the zero value.
template <class M>
void FromText(const char* text, M& out) {
  // Optionals come first so that NULL stays distinct from zero; for other types the next branch
  // turns NULL into M{}.
  if constexpr (records::IsOptional<M>::value) {
    if (!text) {
      out.reset();
      return;
    }
    typename M::value_type inner{};
    FromText(text, inner);
    out = std::move(inner);
  } else if (!text) {
    out = M{};
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = text;
  } else if constexpr (std::is_same_v<M, bool>) {
    // PostgreSQL prints booleans as t and f. This precedes the integral branch, where strtoll
    // would read t as 0.
    out = text[0] == 't';
  } else if constexpr (std::is_integral_v<M>) {
    out = static_cast<M>(std::strtoll(text, nullptr, 10));
  } else if constexpr (std::is_floating_point_v<M>) {
    out = std::strtod(text, nullptr);
  } else if constexpr (std::is_same_v<M, records::Timestamp>) {
    // Text that does not parse gives the zero Timestamp, the same as NULL does.
    out = records::ParseTimestamp(text).value_or(records::Timestamp{});
  } else if constexpr (std::is_same_v<M, std::vector<int32_t>>) {
    out = DecodeIntArray(text);
  } else if constexpr (std::is_same_v<M, boost::json::value>) {
    out = DecodeJson(text);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    out.data = DecodeBytea(text);
  } else {
    // The condition depends on M, so it fails only when this branch is instantiated for a type.
    static_assert(sizeof(M) == 0, "unsupported column member type");
  }
}

}  // namespace db
