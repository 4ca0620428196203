#include "backend/adapters/sidechannels/bridgerecords/bridge_process.h"

#include <unistd.h>

#include <climits>
#include <csignal>

#include "backend/adapters/processliveness/liveness.h"
#include "backend/primitives/sysproc/process_tree.h"

namespace zolt::sidechannels::bridgerecords {
namespace {

bool ValidPid(std::int64_t pid) { return pid > 0 && pid <= INT_MAX; }

// Whether the process the pid names now is the recorded one: only a token
// read now that equals the recorded token proves it.
bool ProvablyRecorded(const BridgeProcess& record) {
  if (!record.start_token) return false;
  const std::optional<std::uint64_t> now = processliveness::StartToken(static_cast<int>(record.pid));
  return now && *now == *record.start_token;
}

}  // namespace

bool BridgeProcess::Reused() const {
  if (!start_token || !ValidPid(pid)) return false;
  const std::optional<std::uint64_t> now = processliveness::StartToken(static_cast<int>(pid));
  return now && *now != *start_token;
}

bool BridgeProcess::Alive() const {
  // A pid outside the system's range names no process.
  if (!ValidPid(pid)) return false;
  if (processliveness::Probe(static_cast<int>(pid)) == processliveness::LivenessGone) return false;
  return !Reused();
}

bool BridgeProcess::IsThisProcess() const { return pid == ::getpid() && !Reused(); }

bool BridgeProcess::KillAndWait() const {
  if (!ValidPid(pid)) return true;
  auto held = sysproc::PidFd::Open(static_cast<pid_t>(pid));
  if (!held) return true;
  // Held, the descriptor names one incarnation; the token read now tells
  // whether that is the recorded one. A record without a token proves
  // nothing, and an unproven process is never killed.
  if (!ProvablyRecorded(*this)) return true;
  (void)held->Signal(SIGKILL);
  auto exited = held->WaitUntil(std::chrono::steady_clock::now() + kBridgeChildExitWait);
  return exited && *exited;
}

bool BridgeSlotHolders::OwnedByThisAppFamily() const { return supervisor.IsThisProcess() || !supervisor.Alive(); }

bool BridgeSlotHolders::Claim(const std::function<Result<void>()>& release) const {
  if (child.Alive()) {
    if (!OwnedByThisAppFamily()) return false;
    (void)child.KillAndWait();
  }
  if (release) (void)release();
  return true;
}

bool WaitForBridgeChildExit(const std::optional<ctx::Context>& done) {
  if (!done) return false;
  return done->WaitFor(kBridgeChildExitWait);
}

bool BridgeChildHandle::Kill(const std::function<void(int pid)>& on_gone) {
  if (!process.valid()) return true;
  const int pid = static_cast<int>(process.pid());
  if (done && done->Done()) {
    if (on_gone) on_gone(pid);
    return true;
  }
  bool expected = false;
  if (killing.compare_exchange_strong(expected, true)) {
    if (tree) {
      (void)tree->Kill();
    } else {
      (void)process.Signal(SIGKILL);
    }
    const bool confirmed = WaitForBridgeChildExit(done);
    killing.store(false);
    if (!confirmed) return false;
  } else if (!WaitForBridgeChildExit(done)) {
    return false;
  }
  if (on_gone) on_gone(pid);
  return true;
}

}  // namespace zolt::sidechannels::bridgerecords
