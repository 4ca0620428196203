#include "backend/appwiring/apphost/session_signals.h"

namespace zolt::apphost {

bool SessionSignals::ReplayForRenderer(std::uint64_t /*session_transitions*/, double renderer) {
  const std::lock_guard lock(mu_);
  if (claimed_) return false;
  claimed_ = renderer;
  // No verdict is retained until the enterprise glue is built, so a new
  // renderer has nothing to be sent yet.
  return true;
}

void SessionSignals::RendererGone(double renderer) {
  const std::lock_guard lock(mu_);
  if (claimed_ == renderer) claimed_.reset();
}

std::optional<double> SessionSignals::ClaimedRenderer() const {
  const std::lock_guard lock(mu_);
  return claimed_;
}

}  // namespace zolt::apphost
