#include <condition_variable>
#include <mutex>

#include "backend/modules/sidecar/gatewaystream/gatewaystream.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar::gatewaystream {

std::vector<Bridge*> Registry::Bridges() const {
  std::vector<Bridge*> out;
  for (const auto& bridge : bridges_) out.push_back(bridge.get());
  return out;
}

std::unique_ptr<Registry> Start(const ctx::Context& context, const Options& options, std::vector<Source> sources) {
  if (sources.empty()) sources.push_back({.name = "local"});
  auto registry = std::make_unique<Registry>();
  for (const Source& source : sources) {
    Options copy = options;
    copy.endpoint = source.endpoint;
    std::unique_ptr<Bridge> bridge = New(std::move(copy));
    bridge->Start(context);
    registry->Add(std::move(bridge));
  }
  return registry;
}

std::unique_ptr<Registry> StartIfEnabled(const ctx::Context& context, const Options& options,
                                         std::vector<Source> sources, const PreSwitchFunc& enabled) {
  if (!enabled || !enabled(kPreSwitch, false)) return nullptr;
  return Start(context, options, std::move(sources));
}

void Stop(Registry* registry) {
  if (registry == nullptr) return;
  const std::vector<Bridge*> bridges = registry->Bridges();
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  auto pending = std::make_shared<Pending>();
  pending->left = bridges.size();
  for (Bridge* bridge : bridges) {
    safego::Go("gatewaystream-bridge-stop", [bridge, pending] {
      struct Finish {
        std::shared_ptr<Pending> pending;
        ~Finish() {
          std::lock_guard lock(pending->mu);
          if (--pending->left == 0) pending->cv.notify_all();
        }
      } finish{pending};
      bridge->Stop();
    });
  }
  std::unique_lock lock(pending->mu);
  pending->cv.wait(lock, [&pending] { return pending->left == 0; });
}

std::vector<Bridge*> Bridges(const Registry* registry) {
  if (registry == nullptr) return {};
  return registry->Bridges();
}

}  // namespace zolt::sidecar::gatewaystream
