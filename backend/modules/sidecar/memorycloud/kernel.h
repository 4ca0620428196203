#pragma once
// What the account memory cloud sync needs of the running engine: its local
// cloud state with the outbox of local writes, whole snapshots out and in,
// seeding, applying writes from other devices, and acknowledging outbox
// entries the cloud has taken.
//
// Thread-safety: implementations accept calls from any thread at once.

#include <cstdint>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar::memorycloud {

struct MemoryCloudOutboxEntry {
  std::string OperationID{};
  std::string Raw{};  // The entry's JSON exactly as the engine sent it.
};

struct MemoryCloudKernelState {
  bool ReadOnlyCache = false;
  std::int64_t CachedVersion = 0;
  std::vector<MemoryCloudOutboxEntry> Outbox{};
  bool SyncV2 = false;  // The engine serves seeding and apply-once.
};

struct MemoryCloudSeed {
  std::string LocalDigest{};
  std::string CloudDigest{};
  std::vector<MemoryCloudOutboxEntry> Entries{};
  std::int64_t Unseedable = 0;
};

struct MemoryCloudExport {
  std::string Snapshot{};
  std::string ContentDigest{};  // 64 lower-case hex digits, or empty.
};

class MemoryCloudKernel {
 public:
  virtual ~MemoryCloudKernel() = default;
  virtual Result<MemoryCloudKernelState> State(const ctx::Context& context) = 0;
  virtual Result<MemoryCloudExport> Export(const ctx::Context& context) = 0;
  virtual Result<MemoryCloudSeed> Seed(const ctx::Context& context, const std::string& local) = 0;
  // Applies one queued entry (its raw JSON) exactly once.
  virtual Result<void> ApplyOnce(const ctx::Context& context, const std::string& entry) = 0;
  virtual Result<void> Install(const ctx::Context& context, std::int64_t version, const std::string& snapshot) = 0;
  virtual Result<void> Ack(const ctx::Context& context, const std::vector<std::string>& operation_ids) = 0;
  // Replays one queued entry through the engine's plain memory routes.
  virtual Result<void> Apply(const ctx::Context& context, const std::string& entry) = 0;
};

}  // namespace zolt::sidecar::memorycloud
