#pragma once
// The engine's side of the account memory cloud sync: the seven operations of
// MemoryCloudKernel over the engine's loopback routes under /api/memory/cloud
// (and /api/memory for replays). Every operation first asks the engine's
// health answer which features it serves, so an engine without the memory
// cloud is never sent a cloud request; base, token and features are read
// afresh for every operation, so the port follows restarts and token
// rotation. It keeps no state, logs nothing (memory payloads are the user's)
// and retries nothing; no request follows a redirect.
//
//   std::shared_ptr<memorycloud::MemoryCloudKernel> kernel = memorycloud::KernelMemoryCloudPort(&supervisor);
//   memorycloud::MemoryCloudKernelState state = TRY(kernel->State(context));
//
// Errors (texts): the loopback check's ErrEndpointNotTrustedLoopback; the
// health probe's (oneshot/health.h); ErrMemoryCloudUnsupported; ErrRouteUnsupported;
// "<METHOD> <route>: bad endpoint", "<METHOD> <route> failed", "<METHOD> <route>:
// unreadable answer" (also over the route's answer limit) and
// "<METHOD> <route> -> HTTP <status> <engine's error text when at most 64 bytes>"
// (unwraps to the engine's KernelError); ApplyOnce's refusal wraps
// ErrQueuedWriteRefused.
//
// Thread-safety: any thread, many calls at once.

#include <cstdint>
#include <memory>

#include "backend/contract/errors/error.h"
#include "backend/modules/sidecar/memorycloud/kernel.h"

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::sidecar::memorycloud {

// "kernel does not serve the account memory cloud": the feature
// "memory_cloud_cache_v1" is missing, or a state or seed answer or a replayed
// entry is malformed.
extern const Error ErrMemoryCloudUnsupported;
// "kernel does not serve this memory cloud route": the operation's own
// feature is missing.
extern const Error ErrRouteUnsupported;
// "kernel refused the queued memory write": ApplyOnce's entry was refused;
// the sync drops it as settled.
extern const Error ErrQueuedWriteRefused;

// The most bytes read of each answer.
inline constexpr std::int64_t kStateAnswerLimit = 41943040;
inline constexpr std::int64_t kExportAnswerLimit = 16781312;
inline constexpr std::int64_t kSmallAnswerLimit = 65536;
inline constexpr std::int64_t kReplayAnswerLimit = 262144;

// The port over `supervisor` (must outlive it): 60 s per request.
std::shared_ptr<MemoryCloudKernel> KernelMemoryCloudPort(sidecar::Supervisor* supervisor);

}  // namespace zolt::sidecar::memorycloud
