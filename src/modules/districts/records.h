// Districts: table row, requests and reply. A district names its city by number (not enforced).
#pragma once

#include <cstdint>
#include <string>

#include "platform/db/schema.h"
#include "platform/records/fields.h"

namespace districts {

struct Districts {
  static constexpr std::string_view kTable = "districts";
  int32_t id = 0;
  std::string dis_name;
  int32_t city_id = 0;

  static constexpr auto kFields = records::Declare(
      //             column      member                key        type         rules       appears in
      records::Field("id",       &Districts::id,       "id",      db::Serial,  "required", records::kUpdate | records::kReply),
      records::Field("dis_name", &Districts::dis_name, "disName", db::Varchar, "required", records::kEverywhere)
          .ReplyKey("disNam"),  // the published key of the district name
      records::Field("city_id",  &Districts::city_id,  "cityId",  db::Int4,    "required", records::kEverywhere));
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

struct DistrictsCreateRequest : records::Input<Districts, records::kCreate> {};
struct DistrictsUpdateRequest : records::Input<Districts, records::kUpdate> {};
struct DistrictsResponse : records::Reply<Districts> {};

}  // namespace districts
