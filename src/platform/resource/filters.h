// The filters of a list, read from the fields a row declares FilteredBy (records/fields.h):
//
//   g.Get("/", api::ListRoute<resource::Filters<Feedbacks>>(service, "..."));
//
// Filters<Row> reads each filter's text from the query under the field's key (and documents it
// as a query parameter); its ToParamRequest gives the FilterQuery the repository applies: one
// condition per filter the query gives, on the field's own column, then, for the public's view
// of a row that declares a flag that Publishes it, that the flag is true.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/db/query.h"
#include "platform/records/fields.h"

namespace resource {

template <class Row>
struct FilterQuery {
  std::array<std::string, records::FilterCount<Row>()> texts;
  api::Pagination pagination;
  bool published_only = false;  // the public's view: rows whose Publishes flag is true only

  void Where(db::Query<Row>& q) const {
    size_t i = 0;
    records::EachDeclared<Row>([&](const auto& field) {
      if (field.filter == records::Match::kNone) return;
      const std::string& text = texts[i++];
      using Member = typename records::Plain<std::remove_cvref_t<decltype(std::declval<Row&>().*field.member)>>::type;
      const auto equals = [&] { return std::string(field.column) + " = ?"; };  // only for a filter given
      if constexpr (std::is_same_v<Member, bool>) {
        if (const std::optional<bool> value = api::BoolFilter(text)) q.Where(equals(), *value);
      } else if constexpr (std::is_integral_v<Member>) {
        const bool unsigned_text = !text.empty() && text.front() >= '0' && text.front() <= '9';
        if (field.filter == records::Match::kUnsigned && !unsigned_text) return;
        if (const std::optional<int64_t> value = api::IntFilter(text)) q.Where(equals(), *value);
      } else if (const std::optional<std::string> value = api::TextFilter(text)) {
        if (field.filter == records::Match::kContains) q.WhereLike(field.column, *value);
        else q.Where(equals(), *value);
      }
    });
    if (published_only)
      records::EachDeclared<Row>([&](const auto& field) {
        if (field.publishes) q.Where(std::string(field.column) + " = ?", true);
      });
  }
};

template <class Row>
struct Filters {
  std::array<std::string, records::FilterCount<Row>()> texts;

  template <class V>
  void Fields(V& v) {
    size_t i = 0;
    records::EachDeclared<Row>([&](const auto& field) {
      if (field.filter != records::Match::kNone) v(field.key, texts[i++]);
    });
  }
  FilterQuery<Row> ToParamRequest() const { return {.texts = texts}; }
};

}  // namespace resource
