#pragma once
// The operation record and the coordinator's state, shared by the files of this
// module. Not for other modules.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/adapters/cliinstall/installresult/install_result.h"
#include "backend/adapters/cliinstall/opcoordinator/handle.h"
#include "backend/adapters/cliinstall/opjournal/journal.h"
#include "backend/adapters/cliinstall/opsnapshot/snapshot.h"
#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/filelock/filelock.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::cliinstall::opcoordinator::internal {

// A one-shot broadcast: closing it wakes every waiter, now and later.
// Thread-safety: any thread.
class Signal {
 public:
  Signal();
  void Close();
  bool Closed() const;
  // Blocks until the signal is closed (true) or `context` ends first (false).
  bool Wait(const ctx::Context& context) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A subscriber channel's state: one slot and a closed flag; `ready` is readable
// while a snapshot waits or once the channel is closed.
struct ChannelState {
  std::mutex mu;
  std::optional<OperationSnapshot> value;  // Guarded by mu.
  bool closed = false;                     // Guarded by mu.
  sys::UniqueFd ready;                     // eventfd; set and drained under mu.

  ChannelState();
  // Replaces a waiting snapshot by `snapshot`; ignored once closed.
  void Put(const OperationSnapshot& snapshot);
  void Close();
};

struct Operation {
  Operation(std::string id, std::string key, std::string key_hash)
      : id(std::move(id)), key(std::move(key)), key_hash(std::move(key_hash)) {}

  std::mutex mu;  // The operation lock: guards every field below except the cancel flags.
  const std::string id;
  const std::string key;       // Flight key; empty for operations read from journals.
  const std::string key_hash;  // Written into every record.
  OperationSnapshot snap;      // The last durable record.
  std::optional<installresult::Result> result;
  std::optional<ctx::Canceler> cancel;  // Set once at start, before the operation is shared.

  std::mutex cancel_mu;           // The cancel lock.
  bool cancel_requested = false;  // Guarded by cancel_mu.
  bool committing = false;        // Guarded by cancel_mu: the commit barrier is held.

  Signal done;      // The final record is durable.
  Signal recorded;  // The coordinator moved the finished operation to its retained set.
  Signal changed;   // Replaced on every durable change.

  std::optional<Error> persistence_err;
  std::optional<OperationSnapshot> pending_terminal;
  std::optional<OperationSnapshot> pending_owned;
  filelock::Lock owner_lease;  // Held until the final record is durable.
  filelock::Lock key_lease;
  std::map<uint64_t, std::shared_ptr<ChannelState>> subs;
  uint64_t next_sub = 0;
  std::optional<opjournal::OperationJournal> journal;  // Open while running.
  std::filesystem::path journal_path;

  // --- Under mu ---
  OperationSnapshot SnapshotLocked() const { return snap; }
  std::optional<Error> PublicErrLocked() const;
  // Appends `next` and makes it current; see the .cpp for the rules on
  // final records.
  Result<void> PublishLocked(OperationSnapshot next);
  void CommitDurableLocked(const OperationSnapshot& next);
  void FireChangedLocked();
  Subscription SubscribeLocked(const std::shared_ptr<Operation>& self);

  // --- Under cancel_mu (taken inside) ---
  Result<void> RequestCancel();
  // (claimed, error)
  std::pair<bool, std::optional<Error>> ClaimCommitBarrier();
  void ReleaseCommitBarrier();
  void LatchCommitBarrier();
  bool CancelRequestedNow();
};

struct CoordinatorState : std::enable_shared_from_this<CoordinatorState> {
  std::mutex mu;  // The coordinator lock: guards the three maps and cleanup_err.
  std::filesystem::path root;
  std::atomic<const clock::Clock*> now{nullptr};             // Never null once built.
  std::map<std::string, std::shared_ptr<Operation>> active;  // By flight key.
  std::map<std::string, std::shared_ptr<Operation>> by_id;
  std::map<std::string, std::shared_ptr<Operation>> recovered;  // Retained finished ones.
  int max_terminal = 0;
  std::optional<Error> cleanup_err;
  std::function<Result<void>(const std::filesystem::path&)> remove_journal;
  std::vector<std::string> quarantined;

  // The clock's time, as records store it.
  installresult::Time Now() const;

  using SnapshotFactory = std::function<OperationSnapshot(const std::string& id, installresult::Time start)>;
  using Runner = std::function<void(const ctx::Context& run_ctx, const std::shared_ptr<Operation>& op)>;

  Result<OperationHandle> StartOrJoinInternal(const ctx::Context& context,
                                              std::string_view flight_contract_id,
                                              std::string_view lock_contract_id, std::string_view flight_root,
                                              std::string_view lock_root, const SnapshotFactory& factory,
                                              Runner runner);

  // The operation known under `id`, or null.
  std::shared_ptr<Operation> Lookup(std::string_view id);

  // Starts "cliinstall-record-terminal" for `op`.
  void StartRecordTerminal(const std::shared_ptr<Operation>& op);
  void RecordTerminal(const std::shared_ptr<Operation>& op);
  void PruneTerminalLocked();
  Result<void> RetryTerminal(const std::shared_ptr<Operation>& op);

  OperationHandle HandleFor(const std::shared_ptr<Operation>& op, ctx::Context wait_ctx);
};

// Runs an operation's work; when it panics, cancels the operation's context and
// calls `finish` with "cliinstall: operation work panicked" before the panic goes
// on to the named task's wrapper.
void RunGuarded(const std::shared_ptr<Operation>& op, const std::function<void(const Error&)>& finish,
                const std::function<void()>& work);

// Whether a new owned operation of (flight contract id, destination root) must
// be refused because too many finished operations still owe audit keys: never
// while an unfinished operation of that flight key runs (the start joins it).
// Errors: the key's.
Result<bool> OwnedAuditBacklogFull(CoordinatorState& state, std::string_view flight_contract_id,
                                   std::string_view destination_root);

// Appends `next` to the finished operation's journal as a terminal amendment
// (opening and closing the journal by its path) and returns it as written.
// Called under op.mu. Errors: the open's; the append's and the close's, joined.
Result<OperationSnapshot> AppendAmendment(const Operation& op, const OperationSnapshot& next);

// Whether every audit key of `snap` is emitted or skipped.
bool AuditsResolved(const OperationSnapshot& snap);

// The target completion rule: at least one target, each terminal, verified,
// without code, with an outcome among the complete outcomes, and committed or
// already satisfied/absent.
bool TargetsComplete(const OperationSnapshot& snap);

}  // namespace zolt::cliinstall::opcoordinator::internal
