#include "backend/adapters/sidecar/process_owner.h"

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::sidecar {

ctx::Cancelable& ProcessStartOwner::LifetimeLocked() {
  if (!lifetime_) lifetime_ = ctx::WithCancel(ctx::Context::Background());
  return *lifetime_;
}

ctx::Context ProcessStartOwner::Lifetime() {
  const std::lock_guard lock(mu_);
  return LifetimeLocked().context;
}

void ProcessStartOwner::Close() {
  const std::lock_guard lock(mu_);
  LifetimeLocked().cancel();
}

Result<void> ProcessStartOwner::Start(sysproc::Cmd& command, const Error& closed_err) {
  const std::lock_guard lock(mu_);
  if (LifetimeLocked().context.Done()) return Fail(closed_err);
  return command.Start();
}

std::pair<ctx::Context, std::function<void()>> ProcessStartOwner::WithContext(const ctx::Context& parent) {
  ctx::Cancelable child = ctx::WithCancel(parent);
  const ctx::Context lifetime = Lifetime();
  if (lifetime.Done()) {
    child.cancel();
    return {child.context, [] {}};
  }
  std::function<bool()> stop = ctx::AfterFunc(lifetime, [cancel = child.cancel] { cancel(); });
  return {child.context, [stop = std::move(stop), cancel = child.cancel] {
            stop();
            cancel();
          }};
}

std::optional<Error> ProcessStartOwner::OwnerError() {
  const std::lock_guard lock(mu_);
  if (lifetime_ && lifetime_->context.Done()) return ErrSupervisorClosed;
  return std::nullopt;
}

}  // namespace zolt::sidecar
