#include "backend/adapters/mcpregistry/client/registrar.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "backend/adapters/mcpregistry/client/errors.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::mcpregistry {

const Error ErrNeverRunning = errors::New("gateway never reached a running state");
const Error ErrBootBudget = errors::New("gateway did not finish booting within the registration budget");
const Error ErrPendingAuthorization = errors::New("gateway capability pending authorization");

namespace {

// "<sentinel>: <cause>", matching both.
struct WrappedPair final : ErrorNode {
  WrappedPair(Error sentinel, Error cause) : both{std::move(sentinel), std::move(cause)} {}
  std::vector<Error> both;
  std::string Text() const override { return both[0].Text() + ": " + both[1].Text(); }
  std::span<const Error> Unwrap() const override { return both; }
};

Error WrapBoth(const Error& sentinel, const Error& cause) { return errors::Make<WrappedPair>(sentinel, cause); }

}  // namespace

bool WaitReadyUntilLeft(const ctx::Context& call, const std::function<bool(std::chrono::nanoseconds)>& wait,
                        std::chrono::nanoseconds left) {
  // One slot; a late answer lands here and is never read.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> value;
  };
  auto slot = std::make_shared<Slot>();
  safego::Go("gateway-ready-wait", [slot, wait, left] {
    const bool ready = wait(left);
    const std::lock_guard lock(slot->mu);
    slot->value = ready;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  while (!slot->value) {
    if (call.Done()) return false;
    slot->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return *slot->value && !call.Done();
}

Result<void> GatewayBootRegistrar::Run(const ctx::Context& call, const Step& step) const {
  const auto clock_now = [this] { return now ? now() : Clock::now(); };
  const auto pause = [this, &call](std::chrono::nanoseconds d) {
    if (wait) return wait(call, d);
    return !call.WaitFor(d);
  };
  if (auto err = call.Err()) return Fail(*err);
  if (wait_ready) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock_now());
    if (!WaitReadyUntilLeft(call, wait_ready, left)) {
      if (auto err = call.Err()) return Fail(*err);
      return Fail(ErrNeverRunning);
    }
  }
  int hard_failures = 0;
  for (;;) {
    if (auto err = call.Err()) return Fail(*err);
    auto done = step();
    if (done) return Ok();
    const Error& err = done.error();
    if (stop_error && errors::Is(err, *stop_error)) return done;
    if (GatewayCapabilityDenied(err)) return Fail(WrapBoth(ErrPendingAuthorization, err));
    const bool boot_window = GatewayInsideBootWindow(err);
    if (!boot_window && ++hard_failures >= hard_fail_attempts) return done;
    if (clock_now() >= deadline) return boot_window ? Fail(WrapBoth(ErrBootBudget, err)) : done;
    if (!pause(interval)) {
      if (auto ctx_err = call.Err()) return Fail(*ctx_err);
      return done;
    }
  }
}

}  // namespace zolt::mcpregistry
