#include "backend/primitives/flaglock/flaglock.h"

#include <array>
#include <utility>

namespace zolt::flaglock {
namespace {

// Forcing the first flag off forces the second off too; never the reverse.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kForcedOffAliases = {{
    {"swarmEnabled", "experimentalSwarmView"},
}};

}  // namespace

Resolution Lock::Resolve(std::string_view name) const {
  if (name.empty()) return {};
  if (off_.contains(name)) return {.value = false, .locked = true};
  if (on_.contains(name)) return {.value = true, .locked = true};
  return {};
}

std::string_view Lock::Source(std::string_view name) const {
  if (name.empty()) return {};
  if (off_.contains(name)) return kForcedOffKey;
  if (on_.contains(name)) return kForcedOnKey;
  return {};
}

Lock FromLists(std::span<const std::string> forced_off, std::span<const std::string> forced_on,
               const std::function<bool(std::string_view)>& eligible) {
  Lock lock;
  for (const std::string& name : forced_off) {
    if (name.empty()) continue;
    lock.off_.insert(name);
    for (const auto& [flag, alias] : kForcedOffAliases) {
      if (flag == name) lock.off_.insert(std::string(alias));
    }
  }
  if (eligible) {
    for (const std::string& name : forced_on) {
      if (!name.empty() && eligible(name)) lock.on_.insert(name);
    }
  }
  return lock;
}

bool ForcedOnEligible(std::string_view /*name*/) {
  // The set of flags policy may force on is empty.
  return false;
}

}  // namespace zolt::flaglock
