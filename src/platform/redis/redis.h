// The Redis client: the store several server processes share. Commands sent from a request's
// fiber travel on a connection of the fiber's own I/O thread, pipelined with the commands of
// the thread's other requests, and the fiber suspends until its replies are in; anywhere else
// (background tasks, start-up, tests) a connection of their own waits in the plain blocking way.
//
// An outage never stops the callers: an exchange that fails throws Unavailable, the client
// then stays "down" for a second (calls throw at once, without trying), and each caller keeps
// its own count in the process meanwhile. The outage is logged once a minute while it lasts,
// and its end once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/config.h"
#include "platform/log/logger.h"

namespace redis {

// The store could not be reached, or did not answer in time.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Reply {
  enum class Type { kNil, kInteger, kString, kStatus, kError, kArray };
  Type type = Type::kNil;
  int64_t integer = 0;
  std::string text;  // a string, a status or an error
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
};

// One command and its arguments, e.g. {"INCR", "key"}.
using Command = std::vector<std::string>;

// Where the store is: redis://[[user]:password@]host[:port][/db].
struct Address {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user;
  std::string password;
  int db = 0;
};
// Throws config::ConfigError for a malformed address.
Address ParseUrl(std::string_view url);

class Client {
 public:
  // `prefix` goes in front of every key the callers build with Key().
  Client(const config::RedisConfig& cfg, logging::Logger log, std::string prefix = "dealer:");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The full key for `name` within `space` (e.g. Key("limit", "127.0.0.1")).
  std::string Key(std::string_view space, std::string_view name) const;

  // Sends the commands together and gives their replies in order (a command the store refuses
  // gives an error reply). Throws Unavailable when the store cannot be reached in time.
  std::vector<Reply> RunAll(const std::vector<Command>& commands);
  Reply Run(const Command& command) { return std::move(RunAll({command}).front()); }

  // Whether the last exchange failed and the store is not tried again yet.
  bool Down() const;

  class Line;  // the pipelined connection of one I/O thread

 private:
  class Blocking;  // the connection of code off the fibers
  // This I/O thread's connection, opened (again) when missing or broken.
  std::shared_ptr<Line> ThreadLine();
  std::vector<Reply> OnBlocking(const std::vector<Command>& commands);
  void Failed(const std::string& error);
  void Succeeded();

  const Address address_;
  const std::chrono::milliseconds timeout_;
  const std::string prefix_;
  logging::Logger log_;
  const uint64_t id_;  // tells this client's thread connections from another's

  std::mutex blocking_mutex_;
  std::unique_ptr<Blocking> blocking_;

  std::atomic<int64_t> down_until_ms_{0};    // steady clock; 0 while the store answers
  std::atomic<int64_t> next_outage_log_ms_{0};
  std::atomic<bool> outage_{false};
};

}  // namespace redis
