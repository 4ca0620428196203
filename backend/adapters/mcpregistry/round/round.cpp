#include "backend/adapters/mcpregistry/round/round.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "backend/adapters/mcpregistry/orphans/orphans.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::mcpregistry {
namespace {

const applog::Logger& Log() {
  static const applog::Logger* log = new applog::Logger(applog::For("mcp"));
  return *log;
}

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::atomic<bool> deferred = false;
  RoundOutcome outcome;  // Guarded by mu.
};

void RunOne(const ctx::Context& call, Registry& registry, const GatewayBootRegistrar& registrar,
            const LabelledStep& item, Shared& shared) {
  if (shared.deferred.load()) return;
  {
    const std::lock_guard lock(shared.mu);
    shared.outcome.ran.push_back(item.label);
  }
  auto done = registrar.Run(call, [&] { return registry.EnsureApplied(call, item.label, item.step); });
  if (done || errors::Is(done.error(), ctx::ErrCanceled) || errors::Is(done.error(), ctx::ErrDeadlineExceeded)) {
    return;
  }
  if (errors::Is(done.error(), ErrPendingAuthorization)) {
    shared.deferred.store(true);
    Log().Debug(fmt::format("{}: register deferred, capability pending authorization", item.label));
    return;
  }
  Log().Warn(fmt::format("{}: register failed", item.label), {{"err", done.error()}});
  const std::lock_guard lock(shared.mu);
  shared.outcome.failed.push_back(item.label);
}

}  // namespace

RoundOutcome RunRegistrationRound(const ctx::Context& call, Registry& registry, const GatewayBootRegistrar& registrar,
                                  const RoundPlan& plan) {
  if (plan.reap_orphans) {
    safego::Go("mcp-orphan-reap", [] {
      if (const int count = ReapOrphanedStdioServers(); count > 0) {
        Log().Info("mcp: reclaimed orphaned stdio MCP servers", {{"count", count}});
      }
    });
  }
  auto shared = std::make_shared<Shared>();
  shared->running = static_cast<int>(plan.groups.size());
  for (const std::vector<LabelledStep>& group : plan.groups) {
    safego::Go("mcp-registration-group", [&call, &registry, &registrar, &group, shared] {
      for (const LabelledStep& item : group) RunOne(call, registry, registrar, item, *shared);
      const std::lock_guard lock(shared->mu);
      --shared->running;
      shared->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->running == 0; });
  }
  if (plan.sweep) RunOne(call, registry, registrar, *plan.sweep, *shared);
  const std::lock_guard lock(shared->mu);
  shared->outcome.deferred = shared->deferred.load();
  return shared->outcome;
}

}  // namespace zolt::mcpregistry
