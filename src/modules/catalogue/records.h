// The records the catalogue's members share: what a member states about itself, its reply made
// from its row, the record shapes two members have in common, and reading records from forms.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/api/body.h"
#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"
#include "platform/http/context.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"

namespace catalogue {

// What a member states about itself besides its columns; its table row holds it as kMember.
struct Member {
  std::string_view module_type;     // approval-history module type; also its log label
  std::string_view prefix;          // its objects: <prefix>/upload/<year>/<month>/<name>
  std::string_view picture_column;  // the column holding the picture's object name
  std::string_view url_key;         // the reply key of the picture's address, after the picture
  std::string_view address;         // the address route, before the object's last element
  bool whole_name = false;          // the address carries the whole object name
  std::string_view file_not_found;  // viewer: no active record has that picture
  std::string_view path_not_found;  // viewer: the record's picture is not one of the member's objects
  bool approvable = false;          // approve, reject and comment
};

// ---- replies

// The address of a picture: domain + route + its last element (or, with `whole_name`, the whole
// name), each element percent-encoded; none without a picture.
std::optional<std::string> PictureUrl(const std::string& domain, std::string_view route,
                                      const std::optional<std::string>& object_name, bool whole_name = false);

// A member's reply: the row's columns under their names with the picture's address after the
// picture column, and the fields of `Extra` in place of the columns they name (a JSON text read
// as a list). Extra::From(row, domain) fills them.
struct NoExtra {
  template <class V>
  void Fields(V&) {}
};
template <class Row, class Extra = NoExtra>
struct Reply {
  Row row;
  std::optional<std::string> url;
  Extra extra;

  template <class V>
  void Fields(V& v) {
    auto column = [&](std::string_view name, auto& m, const db::Col&) {
      bool replaced = false;
      auto replace = [&](std::string_view key, auto& field, auto&&...) {
        if (key != name) return;
        v(key, field);
        replaced = true;
      };
      extra.Fields(replace);
      if (!replaced) v(name, m);
      if (name == Row::kMember.picture_column) v(Row::kMember.url_key, url);
    };
    row.Columns(column);
  }
};

// The text of the picture column of a row.
template <class Row>
std::optional<std::string> Picture(const Row& row) {
  std::optional<std::string> picture;
  auto find = [&](std::string_view name, auto& m, const db::Col&) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::optional<std::string>>)
      if (name == Row::kMember.picture_column) picture = m;
  };
  const_cast<Row&>(row).Columns(find);
  return picture;
}

// Sets the picture column of a row (the object name of an upload, or none).
template <class Row>
void SetPicture(Row& row, std::optional<std::string> picture) {
  auto set = [&](std::string_view name, auto& m, const db::Col&) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::optional<std::string>>)
      if (name == Row::kMember.picture_column) m = std::move(picture);
  };
  row.Columns(set);
}

// The reply of a row, `Response` being a Reply.
template <class Response, class Row>
Response Map(const Row& row, const std::string& domain) {
  Response r{};
  r.row = row;
  r.url = PictureUrl(domain, Row::kMember.address, Picture(row), Row::kMember.whole_name);
  if constexpr (requires { r.extra = decltype(r.extra)::From(row, domain); })
    r.extra = decltype(r.extra)::From(row, domain);
  return r;
}

// ---- the columns every member's row ends with

// Its active flag and its times, and for approvable members first its approval status. A row
// derives from one of these and declares its own fields followed by its lifecycle's, so every
// row reads as one table. Inserted rows take the defaults: status 1, active. Every member's
// update may set the active flag; the reply is every column (Reply).
struct Lifecycle {
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};
};
struct ApprovalLifecycle : Lifecycle {
  int32_t status_id = 0;
};

inline constexpr auto kLifecycleFields = records::Declare(
    //             column        member                           key           type                         rules  appears in
    records::Field("is_active",  &Lifecycle::is_active,           "is_active",  db::Bool.Default("true"),    "",    records::kUpdate),
    records::Field("created_at", &Lifecycle::created_at,          "created_at", db::CreatedAt.Index(),       "",    0),  // lists are newest first
    records::Field("updated_at", &Lifecycle::updated_at,          "updated_at", db::UpdatedAt,               "",    0));
inline constexpr auto kApprovalLifecycleFields = std::tuple_cat(
    records::Declare(
        records::Field("status_id", &ApprovalLifecycle::status_id, "status_id", db::Int4.Default("1"),       "",    0)),
    kLifecycleFields);

// ---- list filters

// How a list filter matches its column (the query key is the column's name): a part of the text
// in any case, a part of the text as given, the whole text, or a number (ignored when the value
// is none).
enum class Match { kContains, kContainsAsGiven, kEquals, kNumber };
struct Filter {
  std::string_view column;
  Match match;
};

// Active rows are listed with the filters of Row::kFilters that the query gives.
template <class Row>
struct QueryRequest {
  std::array<std::optional<std::string>, std::size(Row::kFilters)> values;
  api::Pagination pagination;

  void Where(db::Query<Row>& q) const {
    for (size_t i = 0; i < values.size(); ++i) {
      if (!values[i]) continue;
      const std::string column(Row::kFilters[i].column);
      switch (Row::kFilters[i].match) {
        case Match::kContains:
          q.Where("LOWER(" + column + ") LIKE ?", db::LikePattern(*values[i]));
          break;
        case Match::kContainsAsGiven:
          q.Where(column + " LIKE ?", "%" + *values[i] + "%");
          break;
        case Match::kEquals:
        case Match::kNumber:
          q.Where(column + " = ?", *values[i]);
          break;
      }
    }
  }
};
template <class Row>
struct QueryRequestContext {
  std::array<std::string, std::size(Row::kFilters)> raw;

  template <class V>
  void Fields(V& v) {
    for (size_t i = 0; i < raw.size(); ++i) v(Row::kFilters[i].column, raw[i]);
  }
  QueryRequest<Row> ToParamRequest() const {
    QueryRequest<Row> request;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (Row::kFilters[i].match != Match::kNumber)
        request.values[i] = api::TextFilter(raw[i]);
      else if (const std::optional<int64_t> n = api::IntFilter(raw[i]))
        request.values[i] = std::to_string(*n);
    }
    return request;
  }
};

// ---- form values

// An unsigned decimal that fits an int4 column.
std::optional<int32_t> ParseParentId(std::string_view text);
std::string CompactJson(const boost::json::value& value);

// Reads a record from form values: a text when non-empty; a flag true for "true" or "1" and false
// for any other non-empty value; an id by ParseParentId; a list as JSON. An empty value is absent.
// Returns the keys whose value could not be read; those fields stay absent.
template <class T>
std::vector<std::string> ReadForm(const http::Form& form, T& record) {
  std::vector<std::string> unreadable;
  auto read = [&](std::string_view key, auto& m, auto&&...) {
    using M = std::remove_cvref_t<decltype(m)>;
    const std::optional<std::string_view> text = form.Value(key);
    if (!text || text->empty()) return;
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
      m = std::string(*text);
    } else if constexpr (std::is_same_v<M, std::optional<bool>>) {
      m = *text == "true" || *text == "1";
    } else if constexpr (std::is_same_v<M, std::optional<int32_t>>) {
      m = ParseParentId(*text);
      if (!m) unreadable.emplace_back(key);
    } else {
      try {
        records::Decode(api::ParseJsonBody(*text), m, key);
      } catch (const std::exception&) {
        m = M{};
        unreadable.emplace_back(key);
      }
    }
  };
  record.Fields(read);
  return unreadable;
}

// An update request's present values as column changes (its keys are the column names): texts
// when non-empty, ids when non-zero, flags as given, lists as compact JSON text.
template <class T>
std::vector<db::Assignment> Changes(const T& request) {
  std::vector<db::Assignment> out;
  auto collect = [&](std::string_view key, const auto& m, auto&&...) {
    using V = typename std::remove_cvref_t<decltype(m)>::value_type;
    if (!m) return;
    if constexpr (std::is_same_v<V, bool>)
      out.push_back({std::string(key), db::ToParam(*m)});
    else if constexpr (records::IsVector<V>::value)
      out.push_back({std::string(key), CompactJson(records::Encode(*m))});
    else if (!records::IsEmptyValue(*m))
      out.push_back({std::string(key), db::ToParam(*m)});
  };
  const_cast<T&>(request).Fields(collect);
  return out;
}

}  // namespace catalogue
