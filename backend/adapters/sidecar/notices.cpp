#include "backend/adapters/sidecar/notices.h"

#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar {
namespace {

constexpr std::size_t kStatusQueueCapacity = 64;

}  // namespace

void SupervisorNotices::SetEndpointNotifier(std::function<void(const std::string& url)> fn) {
  const std::lock_guard lock(mu_);
  endpoint_fn_ = std::move(fn);
}

void SupervisorNotices::SetRestartedNotifier(std::function<void()> fn) {
  const std::lock_guard lock(mu_);
  restart_fn_ = std::move(fn);
}

bool SupervisorNotices::SetStatusNotifier(std::function<void(const SidecarStatus& status)> fn) {
  const std::lock_guard lock(mu_);
  status_fn_ = std::move(fn);
  if (delivering_) return false;
  delivering_ = true;
  return true;
}

bool SupervisorNotices::QueueStatus(SidecarStatus status) {
  const std::lock_guard lock(mu_);
  if (!delivering_) return true;
  if (queue_.size() >= kStatusQueueCapacity) {
    resync_ = std::move(status);
    return false;
  }
  queue_.push_back(std::move(status));
  resync_.reset();
  cv_.notify_all();
  return true;
}

void SupervisorNotices::NotifyEndpoint(const std::string& url) const {
  std::function<void(const std::string&)> fn;
  {
    const std::lock_guard lock(mu_);
    fn = endpoint_fn_;
  }
  if (fn) safego::Go("sidecar-endpoint-notify", [fn = std::move(fn), url] { fn(url); });
}

void SupervisorNotices::NotifyRestarted() const {
  std::function<void()> fn;
  {
    const std::lock_guard lock(mu_);
    fn = restart_fn_;
  }
  if (fn) safego::Go("sidecar-restarted-notify", std::move(fn));
}

void SupervisorNotices::Deliver() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return !queue_.empty() || retired_; });
    if (queue_.empty()) return;  // Retired and drained.
    std::optional<SidecarStatus> next = std::move(queue_.front());
    queue_.pop_front();
    // After each delivery that leaves the queue empty, the status that did
    // not fit into it follows, so the notifier always ends on the newest.
    while (next) {
      const std::function<void(const SidecarStatus&)> fn = status_fn_;
      lock.unlock();
      if (fn) fn(*next);
      lock.lock();
      next.reset();
      if (queue_.empty() && resync_) {
        next = std::move(resync_);
        resync_.reset();
      }
    }
  }
}

void SupervisorNotices::Retire() {
  const std::lock_guard lock(mu_);
  retired_ = true;
  cv_.notify_all();
}

}  // namespace zolt::sidecar
