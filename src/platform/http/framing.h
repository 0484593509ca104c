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
// - more than one Host, none on an HTTP/1.1 request, or one whose value is not a host with an
//   optional port ("a, b"): 400;
// - an Expect other than "100-continue": 417.
// Each of these replies closes the connection.
std::optional<HttpError> CheckFraming(unsigned version, const HeaderFields& fields);

// The origin form of a request target: an absolute-form target ("http://host/ping?x=1", as a
// proxy sends it) gives its path and query ("/ping?x=1", or "/" when it has no path); any other
// target is returned as it is.
std::string_view OriginForm(std::string_view target);

// True when the client waits for "100 Continue" before it sends the body.
bool ExpectsContinue(const HeaderFields& fields);

}  // namespace http
