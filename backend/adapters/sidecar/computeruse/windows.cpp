#include "backend/adapters/sidecar/computeruse/windows.h"

#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::computeruse {
namespace {

constexpr std::size_t kMaxApps = 8;
constexpr std::size_t kMaxAppChars = 64;

}  // namespace

std::vector<std::string> BoundedComputerUseApps(const std::vector<std::string>& apps) {
  std::vector<std::string> out;
  for (const std::string& app : apps) {
    if (!utf8::ValidUTF8(app)) continue;
    const std::string_view name = utf8::TrimUnicodeSpace(app);
    if (name.empty() || utf8::CharCount(name) > kMaxAppChars) continue;
    out.emplace_back(name);
    if (out.size() == kMaxApps) break;
  }
  return out;
}

void ComputerUseWindows::Requested(const ComputerUsePrepare& request) {
  request_.store(std::make_shared<const Request>(
      Request{.apps = BoundedComputerUseApps(request.apps), .scoped = request.window_scope}));
}

void ComputerUseWindows::Observed(bool active, bool revoking) {
  const std::lock_guard lock(mu_);
  ObserveLocked(active, revoking);
}

void ComputerUseWindows::ObserveLocked(bool active, bool revoking) {
  active_.store(active);
  if (retired_ || parked_.load()) return;
  const std::shared_ptr<const Request> request = request_.load();
  if (!active || revoking || !request || !request->scoped || !port_.activated) return;
  bool shown = false;
  if (!hidden_.compare_exchange_strong(shown, true)) return;
  port_.activated(std::vector<std::string>(request->apps));
}

bool ComputerUseWindows::Parked(bool park, bool revoked) {
  const std::lock_guard lock(mu_);
  if (retired_) return false;
  bool was = !park;
  if (!parked_.compare_exchange_strong(was, park)) return false;
  if (park) {
    bool hidden = true;
    if (hidden_.compare_exchange_strong(hidden, false) && port_.ended) port_.ended();
    return true;
  }
  ObserveLocked(active_.load(), revoked);
  return true;
}

void ComputerUseWindows::Retired() {
  const std::lock_guard lock(mu_);
  retired_ = true;
  bool hidden = true;
  if (hidden_.compare_exchange_strong(hidden, false) && port_.ended) port_.ended();
}

}  // namespace zolt::sidecar::computeruse
