#pragma once
// The feature-flag lock: which flags the managed policy forces off or on, and
// from which of its lists ("forcedOffFeatureFlags", "forcedOnFeatureFlags").
// Forcing "swarmEnabled" off also forces "experimentalSwarmView" off. No flag
// may currently be forced on, so a lock built with ForcedOnEligible only ever
// forces flags off.
//
// A Lock is immutable once built; share it between threads freely.

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace zolt::flaglock {

inline constexpr std::string_view kForcedOffKey = "forcedOffFeatureFlags";
inline constexpr std::string_view kForcedOnKey = "forcedOnFeatureFlags";

struct Resolution {
  bool value = false;
  bool locked = false;
};

class Lock {
 public:
  Lock() = default;

  // (false, locked) for a flag forced off, (true, locked) for one forced on
  // (off wins when both), else (false, not locked). An empty name is never
  // locked.
  Resolution Resolve(std::string_view name) const;
  // kForcedOffKey, kForcedOnKey, or empty text, in the order Resolve tests.
  std::string_view Source(std::string_view name) const;

 private:
  friend Lock FromLists(std::span<const std::string>, std::span<const std::string>,
                        const std::function<bool(std::string_view)>&);
  std::set<std::string, std::less<>> off_;
  std::set<std::string, std::less<>> on_;
};

// Builds a lock from the policy's lists. Empty names are skipped; a forced-off
// name brings its alias along; a forced-on name counts only when `eligible`
// is given and accepts it.
Lock FromLists(std::span<const std::string> forced_off, std::span<const std::string> forced_on,
               const std::function<bool(std::string_view)>& eligible);

// Whether policy may force `name` on: no flag may, for now.
bool ForcedOnEligible(std::string_view name);

}  // namespace zolt::flaglock
