#pragma once
// One run of an IM bridge child, and the delay between runs.
//
// The child starts held inside a process tree of the background tier and runs
// once the tree is attached; its standard output and error are copied into a
// rotating log (owner-only: it carries message traffic), and its standard
// input is a pipe the bridge keeps open until the child has exited.
//
//   BridgeRun run(spec);
//   if (auto failed = run.Prepare()) { log(failed->step, failed->err); return; }
//   { lock; if (stopped) return; if (auto failed = run.Start()) {...}; record(run.Handle()); }
//   run.Wait();
//
// Thread-safety: a BridgeRun belongs to the run loop's thread; its handle is
// shared with whoever stops the bridge.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/sidechannels/bridgerecords/bridge_process.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sys/unique_fd.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::sidechannels::bridgecore {

// The delay before the next run: one unit at first, doubled after each run
// while below 30 units (1, 2, 4, 8, 16, then 32 units for good). Never reset.
class RestartDelay {
 public:
  explicit RestartDelay(std::chrono::milliseconds unit) : unit_(unit), current_(unit) {}
  std::chrono::milliseconds Current() const { return current_; }
  void Advance() {
    if (current_ < 30 * unit_) current_ *= 2;
  }

 private:
  std::chrono::milliseconds unit_;
  std::chrono::milliseconds current_;
};

struct BridgeSpawnSpec {
  std::string node{};
  std::string script{};  // Run as `node --experimental-strip-types <script>`.
  std::string dir{};     // Working directory.
  std::vector<std::string> env{};
  std::filesystem::path log_dir{};  // Created 0700 when missing.
  std::string log_base{};           // The log is <log_dir>/<log_base>.log.
  std::string tree_label{};
};

// A step that failed: `step` is the log message the bridge reports it with.
struct SpawnFailure {
  std::string_view step;
  Error err;
};

class BridgeRun {
 public:
  explicit BridgeRun(BridgeSpawnSpec spec);
  // Closes whatever is still open and releases the tree.
  ~BridgeRun();
  BridgeRun(const BridgeRun&) = delete;
  BridgeRun& operator=(const BridgeRun&) = delete;

  // Opens the log (the output is discarded when it cannot be opened), the
  // standard input pipe and the tree. Steps: "stdin pipe failed", "process
  // tree failed".
  std::optional<SpawnFailure> Prepare();
  // Starts the child and attaches it to its tree. Steps: "spawn failed",
  // "process tree attach failed" (the child is killed and waited for first).
  std::optional<SpawnFailure> Start();

  // The started child for stops and slot claims; its `done` closes once Wait
  // has seen the exit.
  const std::shared_ptr<bridgerecords::BridgeChildHandle>& Handle() const { return handle_; }
  int Pid() const;
  // The writing end of the child's standard input.
  int StdinFd() const { return stdin_.get(); }
  const std::vector<std::string>& Env() const { return spec_.env; }

  // Waits for the child's exit, then closes `done` and the standard input and
  // releases the tree. Blocks.
  void Wait();

 private:
  BridgeSpawnSpec spec_;
  sysproc::Cmd cmd_;
  sys::UniqueFd stdin_;
  sys::UniqueFd output_;  // The child's end of the log pipe, until it started.
  std::shared_ptr<bridgerecords::BridgeChildHandle> handle_;
  std::optional<ctx::Cancelable> done_;
  bool waited_ = false;
};

using ChildHandle = std::shared_ptr<bridgerecords::BridgeChildHandle>;

// Kills each parked child through its tree and waits up to 2 s for its exit;
// the record of a child confirmed gone is removed from pidfile `pidfile` of
// `agent_home` when it still names that child. Returns the handles confirmed
// gone and logs the others on `log`. Blocks.
std::vector<ChildHandle> KillParked(const std::vector<ChildHandle>& handles, const std::filesystem::path& agent_home,
                                    std::string_view pidfile, const applog::Logger& log);

// Whether the waiting task has seen the handle's child exit.
inline bool Exited(const ChildHandle& handle) { return handle->done && handle->done->Done(); }

}  // namespace zolt::sidechannels::bridgecore
