#pragma once
// Facts of the engine that actually runs: the features it announced when it
// became ready, and where it keeps its memory embeddings, which only the
// engine can tell when it was started without a memory embedder lock. The
// observer and the reader are process-wide slots the wiring fills.
//
// Thread-safety: any thread; the slots are replaced as a whole.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar {

// The engine feature that makes asking for the placement worthwhile.
inline constexpr std::string_view kMemoryEmbedderLockFeature = "memory_embedder_lock_v1";

// Told the running engine's features each time they change (a copy; an
// absent list arrives as nullptr). Runs under the supervisor's lock: it must
// not call back into the supervisor.
using RunningKernelFeaturesObserver = std::function<void(const std::vector<std::string>* features)>;
void SetRunningKernelFeaturesObserver(RunningKernelFeaturesObserver observer);

// Asks the engine at `endpoint` where it keeps its memory; the engine's word
// ("hub", "local", ...) or an error.
using RunningKernelPlacementReader =
    std::function<Result<std::string>(const std::string& endpoint, const std::filesystem::path& agent_home)>;
void SetRunningKernelPlacementReader(RunningKernelPlacementReader reader);

// "hub" for "hub" and "hub_identity_missing", "local" for "local", "" for
// anything else.
std::string NormalizedMemoryPlacement(std::string_view answer);

}  // namespace zolt::sidecar
