/*
 * Builds each module on first demand and keeps it in the Context, so one asked for during
 * another's construction is the same instance BuildAll later returns.
 */
#include "platform/resource/module.h"

#include <stdexcept>

namespace resource {

Module& Context::Find(std::type_index type) {
  if (auto it = built_.find(type); it != built_.end()) return *it->second;
  for (const Registration& r : registrations_) {
    if (r.type != type) continue;
    // The type stays in building_ while its maker runs, so a nested request for it ends here.
    if (!building_.insert(type).second)
      throw std::logic_error(std::string("modules that need each other: ") + type.name());
    std::unique_ptr<Module> module = r.make(*this);
    building_.erase(type);
    return *built_.emplace(type, std::move(module)).first->second;
  }
  throw std::logic_error(std::string("module not listed: ") + type.name());
}

std::vector<Module*> Context::BuildAll() {
  std::vector<Module*> out;
  out.reserve(registrations_.size());
  for (const Registration& r : registrations_) out.push_back(&Find(r.type));
  return out;
}

}  // namespace resource
