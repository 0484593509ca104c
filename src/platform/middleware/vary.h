// The Vary header as one list that several members add to (the routes add to it too).
#pragma once

#include "platform/http/vary.h"

namespace middleware {

using http::AddVary;

}  // namespace middleware
