// Reference tables whose ids other tables rely on.
#pragma once

#include <cstdint>
#include <string>

#include "platform/db/schema.h"

namespace app {

// Approval statuses: 1 waiting, 2 approved, 3 rejected.
struct MasterApprovalStatuses {
  static constexpr std::string_view kTable = "master_approval_statuses";
  int32_t id = 0;
  std::string name;
  bool is_active = false;

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("name", name, db::Varchar);
    v("is_active", is_active, db::Bool);
  }
};

// Activity types: 1 login, 2 view, 3 share, 4 comment.
struct ActivityLogTypes {
  static constexpr std::string_view kTable = "activity_log_types";
  int32_t id = 0;
  std::string name;
  bool is_active = false;

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("name", name, db::Varchar);
    v("is_active", is_active, db::Bool);
  }
};

}  // namespace app
