// Cities: table row, requests and reply. A city names its province by number (not enforced).
#pragma once

#include <cstdint>
#include <string>

#include "platform/db/schema.h"

namespace cities {

struct Cities {
  static constexpr std::string_view kTable = "cities";
  int32_t id = 0;
  std::string city_name;
  int32_t prov_id = 0;

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("city_name", city_name, db::Varchar);
    v("prov_id", prov_id, db::Int4);
  }
};

struct CitiesCreateRequest {
  std::string city_name;
  int32_t prov_id = 0;

  template <class V>
  void Fields(V& v) {
    v("cityName", city_name, "required");
    v("provId", prov_id, "required");
  }
  Cities ToEntity() const { return {.city_name = city_name, .prov_id = prov_id}; }
};

struct CitiesUpdateRequest {
  int32_t id = 0;
  std::string city_name;
  int32_t prov_id = 0;

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("cityName", city_name, "required");
    v("provId", prov_id, "required");
  }
  Cities ToEntity() const { return {.id = id, .city_name = city_name, .prov_id = prov_id}; }
};

struct CitiesResponse {
  int32_t id = 0;
  std::string city_name;
  int32_t prov_id = 0;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("cityName", city_name);
    v("provId", prov_id);
  }
};

inline CitiesResponse CitiesResponseMapper(const Cities& row) {
  return {row.id, row.city_name, row.prov_id};
}

}  // namespace cities
