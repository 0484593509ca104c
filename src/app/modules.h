// The resource modules, one line each, in the order their route groups are registered.
#pragma once

#include <vector>

#include "platform/resource/module.h"

namespace app {

std::vector<resource::Registration> ModuleList();

}  // namespace app
