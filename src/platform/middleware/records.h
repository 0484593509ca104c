// Tables of the request chain: session records and the audit trail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/records/timestamp.h"
#include "platform/db/schema.h"
#include "platform/db/values.h"

namespace middleware {

// One session per row: `token` is the session id, `value` the encoded session data.
struct CsrfTokenRecords {
  static constexpr std::string_view kTable = "csrf_token_records";
  int64_t id = 0;
  std::string token;
  db::Bytes value;
  records::Timestamp expire_at{};
  records::Timestamp created_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::BigSerial);
    v("token", token, db::Col{.type = "varchar(255)"}.Unique());
    v("value", value, db::Bytea);
    v("expire_at", expire_at, db::Timestamptz.Index());
    v("created_at", created_at, db::Timestamptz);
  }
};

// Request audit rows, written by the audit trail when it is on (audit_trail.h); the visit
// statistics read them. `created_at` is indexed for those reads and for the retention.
struct AuditTrails {
  static constexpr std::string_view kTable = "audit_trails";
  int64_t id = 0;
  std::string method;
  std::string path;
  std::string ip;
  int64_t status = 0;
  std::optional<std::string> user_id;
  std::string request_headers;
  std::string request_body;
  std::string response_body;
  int64_t duration_ms = 0;
  records::Timestamp created_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::BigSerial);
    v("method", method, db::Text);
    v("path", path, db::Text);
    v("ip", ip, db::Text);
    v("status", status, db::Int8);
    v("user_id", user_id, db::Text);
    v("request_headers", request_headers, db::Text);
    v("request_body", request_body, db::Text);
    v("response_body", response_body, db::Text);
    v("duration_ms", duration_ms, db::Int8);
    v("created_at", created_at, db::Timestamptz.Index());
  }
};

// The monitor page's query: "json" for the figures as JSON.
struct MonitorQuery {
  std::string format;
  template <class V>
  void Fields(V& v) {
    v("format", format, "oneof=json");
  }
};

// GET /csrf-token.
struct CsrfTokenReply {
  std::string csrf_token;
  bool success = false;
  template <class V>
  void Fields(V& v) {
    v("csrf_token", csrf_token);
    v("success", success);
  }
};

}  // namespace middleware
