// How a request says where its body ends, checked before the body is read. A request whose
// framing another reader could take differently (a proxy in front of us, say) is refused and
// its connection closed, so no body can be read as a second request.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/context.h"

namespace http {

using HeaderFields = std::vector<std::pair<std::string_view, std::string_view>>;

// The refusal for a request head, or nothing when it may be served:
// - Transfer-Encoding whose last coding is not a single "chunked", or on an HTTP/1.0
//   request: 400; a coding we cannot decode before "chunked" ("gzip, chunked"): 501;
// - Transfer-Encoding together with Content-Length: 400;
// - more than one Host: 400;
// - an Expect other than "100-continue": 417.
// Each of these replies closes the connection.
std::optional<HttpError> CheckFraming(unsigned version, const HeaderFields& fields);

// True when the client waits for "100 Continue" before it sends the body.
bool ExpectsContinue(const HeaderFields& fields);

}  // namespace http
