/*
 * Turns raw filter text into typed optionals, yielding nullopt when the records parser refuses it.
 */
#include "platform/api/routes.h"

namespace api {

std::optional<int64_t> IntFilter(const std::string& raw) {
  int64_t value = 0;
  if (!records::ParseIntText(raw, value)) return std::nullopt;
  // A parsed 0 is still a present filter, distinct from nullopt.
  return value;
}

std::optional<bool> BoolFilter(const std::string& raw) {
  bool value = false;
  if (!records::ParseBoolText(raw, value)) return std::nullopt;
  return value;
}

}  // namespace api
