// Cross-origin resource sharing for the listed web origins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"

namespace middleware {

class Cors {
 public:
  // `allow_origins`: comma-separated origins.
  explicit Cors(std::string_view allow_origins);

  // Adds the CORS headers; answers a preflight at once (204) and returns false then.
  bool Handle(http::Ctx& c) const;
  bool Allowed(std::string_view origin) const;

 private:
  std::vector<std::string> origins_;
};

}  // namespace middleware
