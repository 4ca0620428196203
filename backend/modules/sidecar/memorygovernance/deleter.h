#pragma once
// Deleting all of the agent's memory in the running engine under an
// operation id the caller chooses; the deletion counts only with the
// engine's receipt for that id. The factory reset uses it, and the local
// governance overlay is cleared only after a confirmed deletion.
//
//   const memorygovernance::MemoryDeleter remove = memorygovernance::KernelMemoryDeleter(&supervisor);
//   memorygovernance::DeleteOutcome outcome = remove(context, operation_id);
//   if (outcome.status == memorygovernance::kDeleted) ... outcome.receipt ...
//
// Never an error value: every failure is a status with a detail text. A
// request that got no answer is sent once more (the engine may or may not
// have deleted), and what the second attempt says short of a confirmed
// deletion is "unknown".
//
// Thread-safety: any thread, many calls at once; only the HTTP client is
// shared.

#include <functional>
#include <string>
#include <string_view>

#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::sidecar::memorygovernance {

inline constexpr std::string_view kDeleted = "deleted";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kMemoryDisabled = "memory_disabled";
inline constexpr std::string_view kFailed = "failed";
// The deletion may or may not have happened.
inline constexpr std::string_view kUnknown = "unknown";

struct DeleteOutcome {
  std::string status{};
  std::string receipt{};  // Raw JSON, only with kDeleted.
  std::string detail{};
};

using MemoryDeleter = std::function<DeleteOutcome(const ctx::Context& context, std::string_view operation_id)>;

// The deleter over `supervisor` (may be null: the default endpoint), 60 s
// per request.
MemoryDeleter KernelMemoryDeleter(sidecar::Supervisor* supervisor);

}  // namespace zolt::sidecar::memorygovernance
