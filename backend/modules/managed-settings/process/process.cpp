#include "backend/modules/managed-settings/process/process.h"

#include <mutex>

#include "backend/adapters/sidecar/embedded.h"

namespace zolt::managedsettings {
namespace {

struct Holder {
  std::mutex mu;
  ManagedSettings* policy = nullptr;     // Guarded by mu; set once, never freed.
  GovernedSettings* governed = nullptr;  // Guarded by mu; set with policy.
};

Holder& Held() {
  static Holder* const holder = new Holder;
  return *holder;
}

// Caller holds the holder's lock.
void BuildLocked(Holder& holder, ManagedSettings::Options options) {
  holder.policy = new ManagedSettings(std::move(options));
  holder.governed = new GovernedSettings(*holder.policy);
}

Holder& Built() {
  Holder& holder = Held();
  const std::lock_guard lock(holder.mu);
  if (holder.policy == nullptr) BuildLocked(holder, {.release = sidecar::ReleaseIntegrityEnabled()});
  return holder;
}

}  // namespace

ManagedSettings& Process() { return *Built().policy; }

GovernedSettings& ProcessGoverned() { return *Built().governed; }

bool ConfigureProcessForTest(ManagedSettings::Options options) {
  Holder& holder = Held();
  const std::lock_guard lock(holder.mu);
  if (holder.policy != nullptr) return false;
  BuildLocked(holder, std::move(options));
  return true;
}

}  // namespace zolt::managedsettings
