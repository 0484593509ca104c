// Provinces: table row, requests and reply.
#pragma once

#include <cstdint>
#include <string>

#include "platform/db/schema.h"

namespace provinces {

struct Provinces {
  static constexpr std::string_view kTable = "provinces";
  int32_t id = 0;
  std::string prov_name;
  int32_t location_id = 0;
  int32_t status = 0;
  std::string timezone;

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("prov_name", prov_name, db::Varchar);
    v("location_id", location_id, db::Int4);
    v("status", status, db::Int4);
    v("timezone", timezone, db::Varchar);
  }
};

struct ProvincesCreateRequest {
  std::string prov_name;
  int32_t location_id = 0;
  int32_t status = 0;
  std::string timezone;

  template <class V>
  void Fields(V& v) {
    v("provName", prov_name, "required");
    v("locationId", location_id, "required");
    v("status", status, "required");
    v("timezone", timezone, "required");
  }
  Provinces ToEntity() const {
    return {.prov_name = prov_name, .location_id = location_id, .status = status, .timezone = timezone};
  }
};

struct ProvincesUpdateRequest {
  int32_t id = 0;
  std::string prov_name;
  int32_t location_id = 0;
  int32_t status = 0;
  std::string timezone;

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("provName", prov_name, "required");
    v("locationId", location_id, "required");
    v("status", status, "required");
    v("timezone", timezone, "required");
  }
  Provinces ToEntity() const {
    return {.id = id, .prov_name = prov_name, .location_id = location_id, .status = status, .timezone = timezone};
  }
};

struct ProvincesResponse {
  int32_t id = 0;
  std::string prov_name;
  int32_t location_id = 0;
  int32_t status = 0;
  std::string timezone;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("provName", prov_name);
    v("locationId", location_id);
    v("status", status);
    v("timezone", timezone);
  }
};

inline ProvincesResponse ProvincesResponseMapper(const Provinces& row) {
  return {row.id, row.prov_name, row.location_id, row.status, row.timezone};
}

}  // namespace provinces
