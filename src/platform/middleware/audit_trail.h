// The audit trail: one row per request in `audit_trails`, switched on by
// `middleware.audittrails.enable`. Recording never slows or fails a request: the chain member
// builds the row (secrets removed, see redact.h) and hands it to a bounded queue; one writer
// thread stores the queue in multi-row INSERTs, every flush interval or as soon as a batch is
// full. When the queue is full the row is dropped and counted. Stopping writes what is queued
// within the time it is given; the retention task removes rows older than the retention.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/access.h"
#include "platform/config/config.h"
#include "platform/db/database.h"
#include "platform/http/context.h"
#include "platform/middleware/records.h"
#include "platform/middleware/redact.h"

namespace middleware {

struct AuditSettings {
  size_t queue_size = 50000;  // a row holds some 300 bytes and its texts (each at most 8 KiB)
  size_t batch_size = 500;
  std::chrono::milliseconds flush_interval{1000};
  int64_t retention_days = 0;  // 0: rows are kept for ever
  // The configured values; zero or negative ones keep the defaults above.
  static AuditSettings From(const config::AuditTrailsConfig& cfg);
};

class AuditTrail {
 public:
  // Rows the retention task removes per statement, so it never holds many locks for long.
  static constexpr int64_t kRetentionBatch = 1000;
  // Longest a write may take outside a stop.
  static constexpr std::chrono::seconds kWriteTimeout{3};

  AuditTrail(db::Database& db, AuditSettings settings);
  ~AuditTrail();
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  // What the routes tell once they are all registered, before the first request: the fields
  // their records mark secret, and who a bearer token names (for requests whose route did not
  // resolve the caller itself; the token is verified locally, on the writer thread).
  void Prepare(const std::vector<std::string>& secret_fields, const api::CallerResolver* callers);

  // The chain member: runs the rest of the chain, then queues the request's row.
  void Handle(http::Ctx& c);

  // Stores what is queued, waiting at most until `deadline`; rows still queued then are
  // dropped. Later rows are dropped too.
  void Stop(std::chrono::steady_clock::time_point deadline);

  // Removes the rows older than the retention, kRetentionBatch at a time, while `keep_going`
  // (when given) says so; returns how many. Nothing when the retention is 0.
  int64_t RemoveExpired(const std::function<bool()>& keep_going = nullptr);

  struct Counters {
    uint64_t recorded = 0;  // rows stored
    uint64_t dropped = 0;   // rows lost to a full queue or a stop
    uint64_t failed = 0;    // rows lost to a failed write
    uint64_t queued = 0;    // rows waiting now (a batch being written included)
  };
  Counters Read() const;

  const AuditSettings& Settings() const { return settings_; }

 private:
  // A row with what the writer still needs to finish it.
  struct Pending {
    AuditTrails row;
    std::string authorization;  // when the route resolved no caller; never stored
  };
  struct Queue;  // shared with streamed replies that finish after the request
  class CountedStream;

  void Capture(http::Ctx& c, std::exception_ptr error, std::chrono::steady_clock::time_point started,
               records::Timestamp at) const;
  void Loop();
  void Write(std::vector<Pending>& rows, std::chrono::milliseconds timeout);
  void ResolveCallers(std::vector<Pending>& rows) const;

  db::Database& db_;
  AuditSettings settings_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<const Redactor> redactor_;
  const api::CallerResolver* callers_ = nullptr;
  std::thread writer_;
};

}  // namespace middleware
