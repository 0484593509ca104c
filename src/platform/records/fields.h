// A resource's fields, declared once on its table row: one line per field with its column, the
// member that holds it, its JSON key, its column type, its rules and where it appears. The
// create and update requests, the reply, the table's columns and their schema in the API
// document are all read from that one list, by member, never by position:
//
//   struct Districts {
//     static constexpr std::string_view kTable = "districts";
//     int32_t id = 0;
//     std::string dis_name;
//     int32_t city_id = 0;
//
//     static constexpr auto kFields = records::Declare(
//         //             column      member                key        type         rules       appears in
//         records::Field("id",       &Districts::id,       "id",      db::Serial,  "required", records::kUpdate | records::kReply),
//         records::Field("dis_name", &Districts::dis_name, "disName", db::Varchar, "required", records::kEverywhere)
//             .ReplyKey("disNam"),  // the reply names it differently
//         records::Field("city_id",  &Districts::city_id,  "cityId",  db::Int4,    "required", records::kEverywhere));
//     template <class V> void Columns(V& v) { records::EachColumn(*this, v); }
//   };
//
//   struct DistrictsCreateRequest : records::Input<Districts, records::kCreate> {};
//   struct DistrictsUpdateRequest : records::Input<Districts, records::kUpdate> {};
//   struct DistrictsResponse : records::Reply<Districts> {};
//
// A request is the row with only its fields read, checked and documented; ToEntity() gives the
// row. A reply is the row with only its replied fields written. Both follow the declaration's
// order unless they give their own (below). What differs between them is said on the field's
// line: ReplyKey for a key the reply spells otherwise, CreatedAs for a value a create gives a
// field the request leaves out, FilteredBy for a field a list filters by (resource::Filters
// reads those from the query), Publishes for the flag without which the public's lists leave a
// row out, SortedForPublic for a column the public's lists may be ordered by. A record that
// differs further than that (computed addresses, joined names) is written out by its module.
//
// An update that changes only the fields it is sent (every one optional, none required) is a
// records::Patch<Row> instead of an Input: struct BannersUpdateRequest : records::Patch<Banners> {};
// A row whose columns end with ones it shares with other rows derives from the struct holding
// them and appends their declaration: std::tuple_cat(records::Declare(...), shared_fields).
//
// A request or reply that lists its keys in an order other than the columns' says so beside the
// declaration, with every key of that record in its order:
//
//     // The reply lists isApprovalActive before group.
//     static constexpr auto kReplyOrder = records::Keys("id", "name", "isApprovalActive", "group");
//
// kCreateOrder, kUpdateOrder and kReplyOrder (the reply's keys as replied) are read; a key that
// names no field of that record, or a field left out, stops the build. The columns keep the
// declaration's order (an update writes its columns in that order too).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/records/rules.h"

namespace records {

// Where a field appears: in the create request, the update request, the reply.
inline constexpr unsigned kCreate = 1;
inline constexpr unsigned kUpdate = 2;
inline constexpr unsigned kReply = 4;
inline constexpr unsigned kInput = kCreate | kUpdate;
inline constexpr unsigned kEverywhere = kInput | kReply;

// How a list filters by a field, read from the query under the field's key: the text anywhere
// in the column (any case), or the value itself (a number or flag filter is absent unless its
// text reads as one; an unsigned one, unless it is an unsigned decimal: ids that take no sign).
enum class Match : uint8_t { kNone, kContains, kEquals, kUnsigned };

// A member's value type: T for T and for std::optional<T>.
template <class T>
struct Plain {
  using type = T;
};
template <class T>
struct Plain<std::optional<T>> {
  using type = T;
};

template <class Row, class Member, class Column>
struct Field {
  constexpr Field(std::string_view column, Member Row::*member, std::string_view key, Column type, Rules rules,
                  unsigned roles)
      : column(column), member(member), key(key), type(type), rules(rules), roles(roles) {}

  std::string_view column;
  Member Row::*member;
  std::string_view key;
  Column type;
  Rules rules;
  unsigned roles = 0;
  std::string_view reply_key = {};  // when the reply spells the key otherwise
  int64_t created_as = 0;           // what a create gives the field, when has_created_as
  bool has_created_as = false;
  Match filter = Match::kNone;      // how a list filters by it
  bool publishes = false;           // whether the public's lists keep only rows where it is true
  bool sorted_for_public = false;   // whether the public's lists may be ordered by it

  constexpr Field ReplyKey(std::string_view replied) const {
    Field out = *this;
    out.reply_key = replied;
    return out;
  }
  // The number or flag a create gives the field when its request leaves it out: always for a
  // field the create does not read; when not sent for an optional one it reads. (A plain field
  // the create reads cannot tell "not sent" from 0: giving it one does not compile.)
  constexpr Field CreatedAs(int64_t value) const {
    static_assert(std::is_arithmetic_v<typename Plain<Member>::type>, "CreatedAs sets numbers and flags only");
    if ((roles & kCreate) && std::is_same_v<Member, typename Plain<Member>::type>)
      throw "CreatedAs on a field the create reads needs an optional member";
    Field out = *this;
    out.created_as = value;
    out.has_created_as = true;
    return out;
  }
  constexpr Field FilteredBy(Match match) const {
    Field out = *this;
    out.filter = match;
    return out;
  }
  // The flag that shows a row to the public: a list the public reads keeps the rows where it is
  // true (resource::FilterQuery's published_only).
  constexpr Field Publishes() const {
    static_assert(std::is_same_v<typename Plain<Member>::type, bool>, "a row is published by a flag");
    Field out = *this;
    out.publishes = true;
    return out;
  }
  // A sort key of the public's lists (sortBy): an index must serve it (app/database/indexes.cpp),
  // so no anonymous request sorts the table. The public's sortBy naming any other column orders
  // by id, as an unknown column does; staff order by any column.
  constexpr Field SortedForPublic() const {
    Field out = *this;
    out.sorted_for_public = true;
    return out;
  }
  constexpr std::string_view RepliedKey() const { return reply_key.empty() ? key : reply_key; }
};

template <class Row, class Member, class Column>
Field(std::string_view, Member Row::*, std::string_view, Column, Rules, unsigned) -> Field<Row, Member, Column>;

// The declaration of a row's fields, in the order of its columns (and of its records, unless
// they give their own).
template <class... Fields>
constexpr std::tuple<Fields...> Declare(Fields... fields) {
  return std::tuple<Fields...>(fields...);
}

// Calls `each(field)` for every declared field of Row, in order.
template <class Row, class F>
constexpr void EachDeclared(F&& each) {
  std::apply([&](const auto&... field) { (each(field), ...); }, Row::kFields);
}

// The keys of a record in an order of their own (see the header comment).
template <class... Key>
consteval std::array<std::string_view, sizeof...(Key)> Keys(Key... keys) {
  return {std::string_view(keys)...};
}

// Those keys followed by more (an update that reads the create's keys and one of its own).
template <size_t N, class... Key>
consteval std::array<std::string_view, N + sizeof...(Key)> Append(const std::array<std::string_view, N>& keys,
                                                                  Key... more) {
  std::array<std::string_view, N + sizeof...(Key)> out{};
  for (size_t i = 0; i < N; ++i) out[i] = keys[i];
  const std::string_view tail[] = {std::string_view(more)...};
  for (size_t i = 0; i < sizeof...(Key); ++i) out[N + i] = tail[i];
  return out;
}

// The key a field has in the records of `role`.
template <unsigned kRole, class F>
constexpr std::string_view KeyIn(const F& field) {
  return kRole == kReply ? field.RepliedKey() : field.key;
}

// The order Row gives the keys of `role`'s record, when it gives one.
template <class Row, unsigned kRole>
constexpr const auto* OrderOf() {
  if constexpr (kRole == kCreate && requires { Row::kCreateOrder; }) return &Row::kCreateOrder;
  else if constexpr (kRole == kUpdate && requires { Row::kUpdateOrder; }) return &Row::kUpdateOrder;
  else if constexpr (kRole == kReply && requires { Row::kReplyOrder; }) return &Row::kReplyOrder;
  else return static_cast<const std::array<std::string_view, 0>*>(nullptr);
}

// The declared fields' positions in that order; a key that names none of the record's fields,
// a repeated key or a field not listed stops the build.
template <class Row, unsigned kRole>
consteval auto PositionsInOrder() {
  constexpr auto& order = *OrderOf<Row, kRole>();
  constexpr auto keys = std::apply(
      [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{KeyIn<kRole>(field)...}; },
      Row::kFields);
  constexpr auto roles =
      std::apply([](const auto&... field) { return std::array<unsigned, sizeof...(field)>{field.roles...}; }, Row::kFields);
  size_t in_role = 0;
  for (unsigned r : roles) in_role += (r & kRole) != 0;
  if (in_role != order.size()) throw "a key order lists each key of its record once";
  std::array<size_t, order.size()> out{};
  for (size_t i = 0; i < order.size(); ++i) {
    size_t found = 0;
    for (size_t f = 0; f < keys.size(); ++f)
      if ((roles[f] & kRole) && keys[f] == order[i]) out[i] = f, ++found;
    if (found != 1) throw "a key order names a key its record does not have";
    for (size_t j = 0; j < i; ++j)
      if (out[j] == out[i]) throw "a key order lists each key of its record once";
  }
  return out;
}

// The roles of Row's fields, in declaration order.
template <class Row>
consteval auto RolesOf() {
  return std::apply([](const auto&... field) { return std::array<unsigned, sizeof...(field)>{field.roles...}; },
                    Row::kFields);
}
template <size_t N>
consteval size_t CountIn(std::array<unsigned, N> roles, unsigned role) {
  size_t n = 0;
  for (unsigned r : roles) n += (r & role) != 0;
  return n;
}

// The declared positions of `role`'s fields, in the record's order.
template <class Row, unsigned kRole>
consteval auto PositionsIn() {
  if constexpr (OrderOf<Row, kRole>() != nullptr) {
    return PositionsInOrder<Row, kRole>();
  } else {
    constexpr auto roles = RolesOf<Row>();
    std::array<size_t, CountIn(roles, kRole)> out{};
    size_t k = 0;
    for (size_t f = 0; f < roles.size(); ++f)
      if (roles[f] & kRole) out[k++] = f;
    return out;
  }
}

// Calls `each(at)` with the declared position of every field of `role`'s record (kCreate,
// kUpdate or kReply), in the record's order; `at()` is a constant (std::get<at()>(Row::kFields)).
template <class Row, unsigned kRole, class F>
constexpr void EachPositionIn(F&& each) {
  constexpr auto positions = PositionsIn<Row, kRole>();
  [&]<size_t... I>(std::index_sequence<I...>) {
    (each(std::integral_constant<size_t, positions[I]>{}), ...);
  }(std::make_index_sequence<positions.size()>{});
}

// Calls `each(field)` for every field of `role`'s record, in the record's order.
template <class Row, unsigned kRole, class F>
constexpr void EachIn(F&& each) {
  EachPositionIn<Row, kRole>([&](auto at) { each(std::get<at()>(Row::kFields)); });
}

// The table's columns, as the database layer visits them: v(column, member, type).
template <class Row, class V>
void EachColumn(Row& row, V& v) {
  EachDeclared<Row>([&](const auto& field) { v(field.column, row.*field.member, field.type); });
}

// How many of Row's fields a list filters by.
template <class Row>
constexpr size_t FilterCount() {
  size_t n = 0;
  EachDeclared<Row>([&](const auto& field) { n += field.filter != Match::kNone; });
  return n;
}

// Whether the public's lists of Row may be ordered by `column` (its field is SortedForPublic).
template <class Row>
constexpr bool SortedForPublic(std::string_view column) {
  bool sorted = false;
  if constexpr (requires { Row::kFields; })
    EachDeclared<Row>([&](const auto& field) {
      sorted = sorted || (field.sorted_for_public && field.column == column);
    });
  return sorted;
}

// The columns the public's lists of Row may be ordered by, besides id.
template <class Row>
std::vector<std::string_view> PublicSortKeys() {
  std::vector<std::string_view> out;
  if constexpr (requires { Row::kFields; })
    EachDeclared<Row>([&](const auto& field) {
      if (field.sorted_for_public) out.push_back(field.column);
    });
  return out;
}

// The columns an update request writes: those of its fields but the id.
template <class Row>
std::vector<std::string_view> UpdatedColumns() {
  std::vector<std::string_view> out;
  EachDeclared<Row>([&](const auto& field) {
    if ((field.roles & kUpdate) && field.column != "id") out.push_back(field.column);
  });
  return out;
}

// A request of one role: the row, with only the fields of that role read, checked and
// documented (v(key, member, rules)), in its order.
template <class Row, unsigned kRole>
struct Input {
  Row row{};

  template <class V>
  void Fields(V& v) {
    EachIn<Row, kRole>([&](const auto& field) { v(field.key, row.*field.member, field.rules); });
  }
  // The row the request makes: its fields as sent, what a create gives those left out, the rest
  // empty.
  Row ToEntity() const {
    Row out = row;
    if constexpr (kRole == kCreate) {
      EachDeclared<Row>([&](const auto& field) {
        using Member = std::remove_cvref_t<decltype(out.*field.member)>;
        using Value = typename Plain<Member>::type;
        if constexpr (std::is_arithmetic_v<Value>) {
          if (!field.has_created_as) return;
          bool sent = false;
          if constexpr (!std::is_same_v<Member, Value>) sent = (field.roles & kCreate) && (out.*field.member).has_value();
          if (!sent) out.*field.member = static_cast<Value>(field.created_as);
        }
      });
    }
    return out;
  }
};

// A reply: the row, with only its replied fields written (v(key, member)), in its order.
template <class Row>
struct Reply {
  Row row{};

  template <class V>
  void Fields(V& v) {
    EachIn<Row, kReply>([&](const auto& field) { v(field.RepliedKey(), row.*field.member); });
  }
};

// An update that writes only what it is sent: each update field of Row as an optional value of
// its plain type, under its key, with its rules but "required" (a field left out is unchanged).
// Changes are read by the member's position: std::get<I>(patch.values).
template <class F>
struct PatchValueOf;
template <class R, class M, class C>
struct PatchValueOf<Field<R, M, C>> {
  using type = std::optional<typename Plain<M>::type>;
};

template <class Row>
struct Patch {
  using Values = decltype(std::apply(
      [](const auto&... field) { return std::tuple<typename PatchValueOf<std::remove_cvref_t<decltype(field)>>::type...>{}; },
      Row::kFields));
  Values values;

  template <class V>
  void Fields(V& v) {
    EachPositionIn<Row, kUpdate>([&](auto at) {
      const auto& field = std::get<at()>(Row::kFields);
      v(field.key, std::get<at()>(values), field.rules.Without(RuleTag::kRequired));
    });
  }
};

// The reply of a row, as the standard services map rows: ReplyOf<DistrictsResponse>.
template <class Response>
Response ReplyOf(const decltype(Response::row)& row) {
  Response out;
  out.row = row;
  return out;
}

}  // namespace records
