#pragma once
// The engine's private control channel as the supervisor holds it: one
// process record per channel, binding the credential a spawn drew to the
// child it was given to, and the common course of a private exchange: commit
// against the current record, send, read a bounded reply, and prove that the
// reply still belongs to the spawn the request was committed to.
//
//   PrivateExchange exchange{.lane = PrivateLane::kAssistantWork, .capacity = 16, ...};
//   auto outcome = supervisor.RunPrivateExchange(context, exchange);
//   if (!outcome) switch (outcome.error().kind) { ... }   // each exchange words its own refusals
//
// Thread-safety: any thread; no network operation runs under the lock.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/adapters/sidecar/privatecontrol/client.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidecar {

struct SupervisedChild;

// A record is current while the supervisor's child is its `child` and its
// `secret` is not empty. A new spawn replaces the records whole.
struct AssistantWorkProcess {
  std::shared_ptr<const SupervisedChild> child{};
  std::string secret{};
  int inflight = 0;
};
struct CheckpointRestoreProcess {
  std::shared_ptr<const SupervisedChild> child{};
  std::string secret{};
  int reads = 0;
  int writes = 0;
  bool policy_touched = false;
};

// Which record an exchange commits to, and which counter it reserves in.
enum class PrivateLane {
  kAssistantWork,      // `inflight` of the assistant-work record.
  kCheckpointQuery,    // `reads` of the checkpoint-restore record.
  kCheckpointMutation, // `writes` of the checkpoint-restore record.
  kCheckpointPolicy,   // The checkpoint-restore record, no counter.
};

struct PrivateExchange {
  PrivateLane lane = PrivateLane::kAssistantWork;
  // Slots of the lane's counter this exchange may fill (ignored without one).
  int capacity = 0;
  std::string method{};
  std::string route{};
  std::string credential_header{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::size_t request_limit = 0;  // 0: none.
  std::size_t reply_limit = 0;
  std::chrono::nanoseconds budget{};
  // Asked under the supervisor's lock at commit, beside the record's own
  // test; false refuses as kNotCurrent. Empty: nothing more to ask.
  std::function<bool()> precondition_locked{};
};

struct PrivateFailure {
  enum class Kind {
    kNotCurrent,  // No current record for the lane; nothing was sent.
    kAtCapacity,  // The lane's counter is full; nothing was sent.
    kRefused,     // The admission refused at commit, or the URL rule; nothing was sent.
    kWithdrawn,   // The admission ended between commit and sending; nothing was sent.
    kOversized,   // The body is over the exchange's request limit; nothing was sent.
    kUnverified,  // The request may have reached the engine: the caller must verify.
  };
  Kind kind = Kind::kRefused;
  Error error{std::string()};
};

// "managed kernel owner changed before its reply": the answer came from, or
// raced with, a spawn other than the one the request was committed to.
extern const Error ErrPrivateOwnerChanged;

}  // namespace zolt::sidecar
