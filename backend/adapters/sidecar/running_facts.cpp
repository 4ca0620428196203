#include "backend/adapters/sidecar/running_facts.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar {
namespace {

template <typename Fn>
std::atomic<std::shared_ptr<const Fn>>& Slot() {
  static auto* const slot = new std::atomic<std::shared_ptr<const Fn>>();
  return *slot;
}

template <typename Fn>
void Store(Fn fn) {
  Slot<Fn>().store(fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr);
}

}  // namespace

void SetRunningKernelFeaturesObserver(RunningKernelFeaturesObserver observer) { Store(std::move(observer)); }

void SetRunningKernelPlacementReader(RunningKernelPlacementReader reader) { Store(std::move(reader)); }

std::string NormalizedMemoryPlacement(std::string_view answer) {
  if (answer == "hub" || answer == "hub_identity_missing") return "hub";
  if (answer == "local") return "local";
  return {};
}

std::optional<std::vector<std::string>> Supervisor::RunningKernelFeatures() const {
  const std::lock_guard lock(record_->mu);
  return record_->child_kernel_features;
}

void Record::SetChildKernelFeaturesLocked(std::optional<std::vector<std::string>> features) {
  child_kernel_features = std::move(features);
  child_memory_placement.clear();
  child_placement_read.reset();
  if (const auto observer = Slot<RunningKernelFeaturesObserver>().load()) {
    if (child_kernel_features) {
      const std::vector<std::string> copy = *child_kernel_features;
      (*observer)(&copy);
    } else {
      (*observer)(nullptr);
    }
  }
}

std::shared_ptr<PlacementRead> Record::PlacementReadFor(
    const std::shared_ptr<const spawnenv::GovernedSpawnRecord>& record) {
  std::shared_ptr<PlacementRead> read;
  std::string endpoint;
  {
    const std::lock_guard lock(mu);
    if (!child || !record || record != child_governed) return nullptr;
    if (child_placement_read) return child_placement_read;
    if (!Slot<RunningKernelPlacementReader>().load()) return nullptr;
    read = std::make_shared<PlacementRead>();
    read->child = child;
    child_placement_read = read;
    endpoint = endpoint_url.empty() ? probe_endpoint_url : endpoint_url;
  }
  safego::Go("sidecar-memory-placement",
             [self = shared_from_this(), read, endpoint] { self->RecordRunningKernelPlacement(read, endpoint); });
  return read;
}

void Record::RecordRunningKernelPlacement(const std::shared_ptr<PlacementRead>& read, const std::string& endpoint) {
  std::string placement;
  if (const auto reader = Slot<RunningKernelPlacementReader>().load()) {
    if (auto answer = (*reader)(endpoint, agent_home)) placement = NormalizedMemoryPlacement(*answer);
  }
  {
    const std::lock_guard lock(mu);
    if (!read->abandoned && child_placement_read == read && child == read->child && !stop_requested) {
      child_memory_placement = placement;
    }
  }
  read->done.cancel();
}

std::string Record::RunningMemoryPlacement(const std::shared_ptr<const spawnenv::GovernedSpawnRecord>& record,
                                           const std::vector<std::string>& features, std::string_view governance_now) {
  if (!record) return {};
  const auto outcome = record->outcomes.find("memoryEmbedder");
  if (outcome != record->outcomes.end() && !outcome->second.empty()) return {};
  const auto governance = record->governance.find("memoryEmbedder");
  if (governance_now == (governance == record->governance.end() ? std::string() : governance->second)) return {};
  if (std::find(features.begin(), features.end(), kMemoryEmbedderLockFeature) == features.end()) return {};
  const auto read = PlacementReadFor(record);
  if (!read) return {};
  const bool finished = read->done.context.WaitFor(tunables.placement_wait);
  const std::lock_guard lock(mu);
  if (!finished && !read->done.context.Done()) read->abandoned = true;
  return record == child_governed ? child_memory_placement : std::string();
}

}  // namespace zolt::sidecar
