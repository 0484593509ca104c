// Provinces: table row, requests and reply.
#pragma once

#include <cstdint>
#include <string>

#include "platform/db/schema.h"
#include "platform/records/fields.h"

namespace provinces {

// One stored province. kFields ties each member to its column, JSON key and roles, and the request
// and reply types below are built from it, so a new member also needs an entry there.
struct Provinces {
  static constexpr std::string_view kTable = "provinces";
  int32_t id = 0;
  std::string prov_name;
  int32_t location_id = 0;
  int32_t status = 0;
  std::string timezone;

  // id has no create role, so a create body does not carry it, while an update lists it as
  // required and a reply shows it. The other four fields take part in all three.
  static constexpr auto kFields = records::Declare(
      //             column         member                    key           type         rules       appears in
      records::Field("id",          &Provinces::id,           "id",         db::Serial,  "required", records::kUpdate | records::kReply),
      records::Field("prov_name",   &Provinces::prov_name,    "provName",   db::Varchar, "required", records::kEverywhere),
      records::Field("location_id", &Provinces::location_id,  "locationId", db::Int4,    "required", records::kEverywhere),
      records::Field("status",      &Provinces::status,       "status",     db::Int4,    "required", records::kEverywhere),
      records::Field("timezone",    &Provinces::timezone,     "timezone",   db::Varchar, "required", records::kEverywhere));
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

struct ProvincesCreateRequest : records::Input<Provinces, records::kCreate> {};
struct ProvincesUpdateRequest : records::Input<Provinces, records::kUpdate> {};
struct ProvincesResponse : records::Reply<Provinces> {};

}  // namespace provinces
