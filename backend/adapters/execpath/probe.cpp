#include "backend/adapters/execpath/probe.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "backend/adapters/execpath/execpath.h"
#include "backend/primitives/bindingsafe/held.h"
#include "backend/primitives/sysproc/process_tree.h"

namespace zolt::execpath {
namespace {

constexpr std::chrono::seconds kProbeTimeout{3};
constexpr std::chrono::seconds kCacheFor{30};

struct ProbeEntry {
  Availability result;
  clock::SteadyTime expires_at;
};

// One running probe; its waiters hold it until they have the result.
struct InFlightProbe {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;    // Guarded by mu.
  Availability result;  // Guarded by mu; set before done.
};

struct Probes {
  std::mutex mu;                                                       // Through bindingsafe::Hold.
  std::map<std::string, ProbeEntry, std::less<>> cache;                // Guarded by mu; never pruned.
  std::map<std::string, std::shared_ptr<InFlightProbe>, std::less<>> in_flight;  // Guarded by mu.
  std::atomic<const clock::Clock*> clock{nullptr};
  std::atomic<std::int64_t> timeout_ns{0};
  std::mutex hook_mu;
  std::function<void(std::string_view)> wait_hook;  // Guarded by hook_mu.
};

// Per process: a tool is installed or not for every caller alike, and one
// probe per name at a time holds across the process.
Probes& State() {
  static Probes* const probes = new Probes;
  return *probes;
}

clock::SteadyTime Now() {
  const clock::Clock* over = State().clock.load();
  return (over != nullptr ? *over : clock::System()).Steady();
}

std::chrono::nanoseconds Timeout() {
  const std::int64_t ns = State().timeout_ns.load();
  return ns > 0 ? std::chrono::nanoseconds(ns) : std::chrono::nanoseconds(kProbeTimeout);
}

// Runs "<name> --version" in a process tree of its own, so a tool that
// outlives its time limit is ended with everything it started.
Availability RunProbe(const ctx::Context& context, std::string_view name) {
  Availability out;
  const std::string resolved = ResolveCommand(name);
  if (resolved != name) out.path = resolved;
  auto [limited, cancel] = ctx::WithTimeout(context, Timeout());
  // Already resolved: CommandContext would search the widened PATH again.
  sysproc::Cmd cmd = CommandContext(limited, resolved, {"--version"});
  auto tree = sysproc::NewProcessTree(&cmd, {});
  if (!tree) {
    cancel();
    return out;
  }
  cmd.cancel = (*tree)->KillFunc();
  if (!cmd.Start()) {
    (*tree)->Release();
    cancel();
    return out;
  }
  if (!(*tree)->Attach()) {
    (void)(*tree)->Kill();
    (void)cmd.Wait();
    (*tree)->Release();
    cancel();
    return out;
  }
  auto status = cmd.Wait();
  (*tree)->Release();
  cancel();
  out.installed = status.has_value() && status->Success();
  return out;
}

}  // namespace

Availability ProbeTool(const ctx::Context& context, std::string_view name) {
  if (name.empty()) return {};
  Probes& probes = State();
  auto held = bindingsafe::Hold(probes.mu);
  if (const auto it = probes.cache.find(name); it != probes.cache.end() && Now() < it->second.expires_at) {
    return it->second.result;
  }
  if (const auto it = probes.in_flight.find(name); it != probes.in_flight.end()) {
    const std::shared_ptr<InFlightProbe> running = it->second;
    held.Unlock();
    {
      std::lock_guard lock(probes.hook_mu);
      if (probes.wait_hook) probes.wait_hook(name);
    }
    std::unique_lock lock(running->mu);
    running->cv.wait(lock, [&] { return running->done; });
    return running->result;
  }
  auto mine = std::make_shared<InFlightProbe>();
  probes.in_flight.emplace(std::string(name), mine);
  held.Unlock();

  const Availability result = RunProbe(context, name);

  held.Lock();
  probes.cache[std::string(name)] = ProbeEntry{.result = result, .expires_at = Now() + kCacheFor};
  probes.in_flight.erase(std::string(name));
  held.Unlock();
  {
    std::lock_guard lock(mine->mu);
    mine->result = result;
    mine->done = true;
  }
  mine->cv.notify_all();
  return result;
}

void SetProbeClockForTest(const clock::Clock* clock) { State().clock.store(clock); }

void SetProbeTimeoutForTest(std::chrono::nanoseconds timeout) { State().timeout_ns.store(timeout.count()); }

void SetProbeWaitHookForTest(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(State().hook_mu);
  State().wait_hook = std::move(hook);
}

void ResetProbesForTest() {
  Probes& probes = State();
  auto held = bindingsafe::Hold(probes.mu);
  probes.cache.clear();
}

}  // namespace zolt::execpath
