#pragma once
// The window scope of one host-mode consumer: hides the user's other windows
// while the operation is active, shows them while it is parked between tool
// runs, and for good once the consumer is retired.
//
//   ComputerUseWindows windows(port);
//   windows.Requested(request);             // at creation and after each settings update
//   windows.Observed(active, revoking);     // after each successful exchange
//   windows.Parked(true, revoked);          // the page, between tool runs
//   windows.Retired();                      // finish
//
// Thread-safety: any thread. The port is called with the window mutex held;
// it must not call back into Parked of the same consumer.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/adapters/sidecar/computeruse/contract.h"
#include "backend/adapters/sidecar/computeruse/ports.h"

namespace zolt::sidecar::computeruse {

// The names trimmed; empty ones, ones over 64 characters and invalid UTF-8
// dropped; at most the first 8 kept.
std::vector<std::string> BoundedComputerUseApps(const std::vector<std::string>& apps);

class ComputerUseWindows {
 public:
  ComputerUseWindows() = default;
  explicit ComputerUseWindows(ComputerUseWindowScopePort port) : port_(std::move(port)) {}

  void Requested(const ComputerUsePrepare& request);
  void Observed(bool active, bool revoking);
  // True when the parked state changed.
  bool Parked(bool park, bool revoked);
  void Retired();

 private:
  struct Request {
    std::vector<std::string> apps;
    bool scoped = false;
  };
  void ObserveLocked(bool active, bool revoking);

  const ComputerUseWindowScopePort port_{};
  std::atomic<bool> hidden_{false};
  std::atomic<std::shared_ptr<const Request>> request_{};
  std::atomic<bool> parked_{false};
  std::atomic<bool> active_{false};
  std::mutex mu_;
  bool retired_ = false;  // Guarded by mu_.
};

}  // namespace zolt::sidecar::computeruse
