#pragma once
// Test-only: keeps every snapshot a service publishes, for any thread.

#include <mutex>
#include <vector>

#include "backend/modules/officecli/service/readiness.h"

namespace zolt::officecli::service {

class SnapshotRecorder {
 public:
  // The emitter to install; the recorder must outlive its use.
  Publication::Emitter Emitter() {
    return [this](const ManagedOfficeReadiness& r) {
      const std::lock_guard lock(mu_);
      snapshots_.push_back(r);
    };
  }
  std::vector<ManagedOfficeReadiness> Snapshots() {
    const std::lock_guard lock(mu_);
    return snapshots_;
  }

 private:
  std::mutex mu_;
  std::vector<ManagedOfficeReadiness> snapshots_;
};

}  // namespace zolt::officecli::service
