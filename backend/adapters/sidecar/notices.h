#pragma once
// The notifiers of one supervisor (status changed, endpoint changed,
// restarted) and the queue that hands status changes to the status notifier
// in order, on a task of its own. Internal to the supervisor's module.
//
// Thread-safety: any thread. The mutex is taken while the record's is held
// and nothing is locked under it; notifiers run with no lock held.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "backend/adapters/sidecar/status.h"

namespace zolt::sidecar {

class SupervisorNotices {
 public:
  void SetEndpointNotifier(std::function<void(const std::string& url)> fn);
  void SetRestartedNotifier(std::function<void()> fn);
  // Replaces the status notifier. True on the first call: the caller then
  // starts the delivery task (Deliver); until then nothing is queued.
  bool SetStatusNotifier(std::function<void(const SidecarStatus& status)> fn);

  // Queues `status` for the status notifier. False when the queue was full:
  // `status` is then kept aside and delivered once the queue has drained, so
  // the notifier always ends on the newest status.
  bool QueueStatus(SidecarStatus status);
  // Calls the endpoint notifier with `url` on a task of its own.
  void NotifyEndpoint(const std::string& url) const;
  // Calls the restarted notifier on a task of its own.
  void NotifyRestarted() const;

  // The delivery task: hands queued statuses to the status notifier until
  // Retire was called and the queue is drained.
  void Deliver();
  // Lets the delivery task end once the queue is drained.
  void Retire();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;                                  // Bound to mu_.
  std::function<void(const std::string&)> endpoint_fn_;         // Guarded by mu_.
  std::function<void(const SidecarStatus&)> status_fn_;         // Guarded by mu_.
  std::function<void()> restart_fn_;                            // Guarded by mu_.
  bool delivering_ = false;               // Guarded by mu_; the queue and its task exist.
  bool retired_ = false;                  // Guarded by mu_.
  std::deque<SidecarStatus> queue_;       // Guarded by mu_.
  std::optional<SidecarStatus> resync_;   // Guarded by mu_; the newest that did not fit.
};

}  // namespace zolt::sidecar
