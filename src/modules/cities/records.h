// Cities: table row, requests and reply. A city names its province by number (not enforced).
#pragma once

#include <cstdint>
#include <string>

#include "platform/db/schema.h"
#include "platform/records/fields.h"

namespace cities {

struct Cities {
  static constexpr std::string_view kTable = "cities";
  int32_t id = 0;
  std::string city_name;
  int32_t prov_id = 0;

  static constexpr auto kFields = records::Declare(
      //             column       member              key         type         rules       appears in
      records::Field("id",        &Cities::id,        "id",       db::Serial,  "required", records::kUpdate | records::kReply),
      records::Field("city_name", &Cities::city_name, "cityName", db::Varchar, "required", records::kEverywhere),
      records::Field("prov_id",   &Cities::prov_id,   "provId",   db::Int4,    "required", records::kEverywhere));
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

struct CitiesCreateRequest : records::Input<Cities, records::kCreate> {};
struct CitiesUpdateRequest : records::Input<Cities, records::kUpdate> {};
struct CitiesResponse : records::Reply<Cities> {};

}  // namespace cities
