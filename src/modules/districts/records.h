// Districts: table row, requests and reply. A district names its city by number (not enforced).
#pragma once

#include <cstdint>
#include <string>

#include "platform/db/schema.h"

namespace districts {

struct Districts {
  static constexpr std::string_view kTable = "districts";
  int32_t id = 0;
  std::string dis_name;
  int32_t city_id = 0;

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("dis_name", dis_name, db::Varchar);
    v("city_id", city_id, db::Int4);
  }
};

struct DistrictsCreateRequest {
  std::string dis_name;
  int32_t city_id = 0;

  template <class V>
  void Fields(V& v) {
    v("disName", dis_name, "required");
    v("cityId", city_id, "required");
  }
  Districts ToEntity() const { return {.dis_name = dis_name, .city_id = city_id}; }
};

struct DistrictsUpdateRequest {
  int32_t id = 0;
  std::string dis_name;
  int32_t city_id = 0;

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("disName", dis_name, "required");
    v("cityId", city_id, "required");
  }
  Districts ToEntity() const { return {.id = id, .dis_name = dis_name, .city_id = city_id}; }
};

struct DistrictsResponse {
  int32_t id = 0;
  std::string dis_name;
  int32_t city_id = 0;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("disNam", dis_name);  // the published key of the district name
    v("cityId", city_id);
  }
};

inline DistrictsResponse DistrictsResponseMapper(const Districts& row) {
  return {row.id, row.dis_name, row.city_id};
}

}  // namespace districts
