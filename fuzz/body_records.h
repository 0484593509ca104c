// The request records the body targets decode into, chosen by one input byte: a plain one, one
// with a checked e-mail and lower-case rule, optional and list fields, lists checked element by
// element ("dive"), lists of nested records and date-times.
#pragma once

#include <boost/json/serialize.hpp>
#include <tuple>

#include "modules/article_categories/records.h"
#include "modules/articles/records.h"
#include "modules/client_approval_settings/records.h"
#include "modules/custom_static_pages/records.h"
#include "modules/feedbacks/records.h"
#include "modules/products/records.h"
#include "modules/provinces/records.h"
#include "modules/user_levels/records.h"
#include "modules/users/records.h"
#include "fuzz.h"
#include "platform/api/body.h"
#include "platform/records/record.h"

namespace fuzz {

using BodyRecords = std::tuple<provinces::ProvincesCreateRequest, users::UsersCreateRequest,
                               users::UsersUpdateRequest, users::UserLogin,
                               articles::ArticlesCreateRequest,
                               client_approval_settings::CreateClientApprovalSettingsRequest,
                               client_approval_settings::UpdateClientApprovalSettingsRequest,
                               products::ProductsCreateRequest, products::ProductsUpdateRequest,
                               article_categories::ArticleCategoriesUpdateRequest,
                               custom_static_pages::CustomStaticPagesUpdateRequest,
                               feedbacks::FeedbacksCreateRequest, user_levels::UserLevelsCreateRequest>;

// Calls `act` with a fresh record of the type `choice` picks from the tuple.
template <class Tuple, class Act, size_t I = 0>
void ForRecord(size_t choice, Act&& act) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (choice % std::tuple_size_v<Tuple> == I) {
      act(std::tuple_element_t<I, Tuple>{});
      return;
    }
    ForRecord<Tuple, Act, I + 1>(choice, std::forward<Act>(act));
  }
}

// A decoded record goes out again as a reply and as a log line.
template <class T>
void EncodeBack(T& record) {
  boost::json::serialize(records::ToJson(record));
  boost::json::serialize(records::ToLogJson(record));
}

// The request's body read into the record `choice` picks, as the create and update routes read
// it, and written back out; refusals end quietly, anything else is a fault.
inline void ReadIntoRecord(http::Ctx& c, uint8_t choice) {
  ForRecord<BodyRecords>(choice, [&](auto record) {
    Refusable([&] {
      api::ParseAndValidate(c, record);
      EncodeBack(record);
    });
  });
}

}  // namespace fuzz
