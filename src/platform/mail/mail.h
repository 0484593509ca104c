// Outgoing mail: one SMTP connection per message, implicit TLS and AUTH PLAIN. What a message
// says is its sender's business; this client only sends.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/base/errors.h"
#include "platform/config/config.h"

namespace mail {

// Every send failure; what() is the full message ("failed to send mail: ...\n").
class MailError : public base::PeerFailure {
 public:
  using base::PeerFailure::PeerFailure;
};

struct Options {
  // Certificate checks of the mail server. On by default; `ca_file` names the CA bundle that
  // issued the server's certificate when it is not in the system's trust store (the
  // development peer's CA is made by scripts/stack.d/40-mail.sh). Turning `verify_peer` off
  // is meant for nothing but a throw-away local peer.
  bool verify_peer = true;
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{60000};  // whole conversation
};

// Built once from the [smtp] settings; holds nothing else and shares nothing between calls.
class SmtpConfig {
 public:
  explicit SmtpConfig(config::SmtpSettings settings, Options options = {});

  // Sends one HTML message. Throws MailError with the step's message on any failure.
  void SendEmail(const std::string& subject, const std::string& to_address, const std::string& to_name,
                 const std::string& html_body) const;

  const config::SmtpSettings& Settings() const { return settings_; }

 private:
  config::SmtpSettings settings_;
  Options options_;
};

}  // namespace mail
