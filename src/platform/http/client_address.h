// The client's address as the site records it (activity logs, the audit trail).
#pragma once

#include <string>
#include <string_view>

namespace http {

// The X-Forwarded-For header as it stands when it is not empty (a list of addresses is kept
// whole), else the connection's address; a port is removed from "a.b.c.d:port" and
// "[v6]:port" only, so IPv6 addresses stay whole.
std::string GetVisitorIP(std::string_view forwarded_for, std::string_view remote_ip);

}  // namespace http
