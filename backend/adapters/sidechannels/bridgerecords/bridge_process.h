#pragma once
// Recorded processes of the IM bridges: a pid together with the start token
// of the process that held it when it was recorded, the tests built on that
// record, the two holders of a bridge's slot (the desktop process that started
// the child, and the child), and the handle of a child this process started.
//
// Every test errs towards leaving a process alone: a process that cannot be
// examined counts as alive, and a process is killed only while its start token
// matches the recorded one, so neither a reused pid nor a record without a
// token ever leads to a kill.
//
// The tests hold no lock; callers serialise them (each bridge under its own
// mutex). Any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sysproc/pidfd.h"

namespace zolt::sysproc {
class ProcessTree;
}

namespace zolt::sidechannels::bridgerecords {

using namespace std::chrono_literals;

// How long a kill waits for the killed process, or a child handle for its exit.
inline constexpr std::chrono::milliseconds kBridgeChildExitWait = 2s;

// A process as recorded. A plain value.
struct BridgeProcess {
  std::int64_t pid = 0;  // 0 or less: no process.
  // The start token read when the record was written; nullopt when it was not
  // readable.
  std::optional<std::uint64_t> start_token{};

  // The pid now names another process: both tokens are known and differ.
  bool Reused() const;
  // The recorded process may still run: the pid is not reported gone (an
  // unexaminable one counts as alive) and not Reused.
  bool Alive() const;
  // The record names the calling process itself.
  bool IsThisProcess() const;
  // Opens the process by pid and, while holding it, kills it when its start
  // token matches the recorded one, then waits up to kBridgeChildExitWait for
  // its exit. True when it is gone afterwards, also when the pid names no
  // process or one that is not provably the recorded process (no kill then).
  // Blocks.
  bool KillAndWait() const;
};

// The two processes that hold a bridge's slot. A plain value.
struct BridgeSlotHolders {
  BridgeProcess supervisor{};  // The desktop process that started the child.
  BridgeProcess child{};       // The bridge child.

  // The supervisor is this process, or is no longer alive: the child is ours
  // or an orphan of this desktop's family.
  bool OwnedByThisAppFamily() const;
  // Whether the caller may take the slot. A live child of another live
  // desktop process: false, nothing touched. Otherwise the child is killed
  // (KillAndWait, its outcome not consulted), `release` runs (its error is
  // ignored) and the answer is true. Blocks.
  bool Claim(const std::function<Result<void>()>& release) const;
};

// Waits until `done` is closed or kBridgeChildExitWait passed; true when it
// closed. False at once without a signal. Blocks.
bool WaitForBridgeChildExit(const std::optional<ctx::Context>& done);

// A bridge child this process started, shared by the bridge and the task that
// waits for the child. Thread-safety: Kill from any thread; the fields are set
// before the handle is shared.
struct BridgeChildHandle {
  // The child; invalid when there is none.
  sysproc::PidFd process{};
  // The tree holding the child and its descendants; may be null.
  std::shared_ptr<sysproc::ProcessTree> tree{};
  // Closed by the waiting task once the child has exited; may be absent.
  std::optional<ctx::Context> done{};
  // Set while one caller sends the kill.
  std::atomic<bool> killing{false};

  // Kills the child (its tree when there is one) unless another caller is
  // already doing so, and waits for `done`. True, after calling `on_gone`
  // with the child's pid, once the exit is confirmed; true without calling it
  // when there is no child; false when the exit was not confirmed within the
  // wait (the caller keeps the handle for the next attempt). Blocks.
  bool Kill(const std::function<void(int pid)>& on_gone);
};

}  // namespace zolt::sidechannels::bridgerecords
