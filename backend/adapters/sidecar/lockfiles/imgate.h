#pragma once
// The IM module gate: a small JSON file in the agent home's `desktop`
// directory that tells the engine whether its IM module may run. The desktop
// names it to the engine at spawn (ZOLT_MANAGED_IM_GATE_FILE), rewrites it
// with a higher generation when policy changes, heals outside edits, and
// reads the engine log for the engine's word that a disabling gate took
// effect. An engine spawned without the gate that starts IM channels after
// IM was turned off is restarted once, so that its successor starts armed.
//
//   auto gate = IMModuleGate::Create(agent_home);
//   gate->SetHost(view);                                  // the supervisor
//   env = gate->DaemonEnvWithIMModuleGateIf(owned, std::move(env));   // each spawn
//   gate->PolicyChanged();                                // policy observer
//
// Thread-safety: any thread. Lock order: the gate's own lock, then the
// supervisor's (through SupervisorView); callers must not hold the
// supervisor's lock. The governance reader and the refusal reporter run with
// the gate's lock held and must not call back into the gate.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/sidecar/lockfiles/identity.h"
#include "backend/adapters/sidecar/lockfiles/supervisor_view.h"
#include "backend/adapters/sidecar/lockfiles/tasks.h"
#include "backend/adapters/sidecar/spawnenv/envlist.h"

namespace zolt::sidecar::lockfiles {

inline constexpr std::string_view kIMGateFileVar = "ZOLT_MANAGED_IM_GATE_FILE";

class IMGateChildOutput;

// The gate file of `agent_home`: desktop/managed_im_gate.json.
std::filesystem::path IMGatePath(const std::filesystem::path& agent_home);
// The compact projection, no trailing newline.
std::string EncodeIMGateProjection(bool enabled, std::uint64_t generation);
// The generation of the projection on disk; none for a missing, unreadable,
// non-regular, malformed or foreign file.
std::optional<std::uint64_t> ReadIMGateProjectionGeneration(const std::filesystem::path& path);

class IMModuleGate : public std::enable_shared_from_this<IMModuleGate> {
 public:
  static std::shared_ptr<IMModuleGate> Create(std::filesystem::path agent_home);
  ~IMModuleGate();

  // The supervisor; without one nothing is read of it (no stop, no child).
  void SetHost(std::shared_ptr<SupervisorView> host);
  void SetGovernanceReader(std::function<bool()> reader);
  void SetRefusedReporter(std::function<void(std::string_view cause)> reporter);
  // Period of the watch and of the unarmed await; zero or less: 5 s.
  void SetPollEvery(std::chrono::nanoseconds every);

  // Requests a reconcile: one runs at a time, requests during one cause
  // exactly one more.
  void PolicyChanged();
  // The spawn's environment leg: starts a new generation and, when policy
  // governs, writes the gate and names it to the engine.
  spawnenv::EnvList DaemonEnvWithIMModuleGateIf(const std::function<bool()>& owned, spawnenv::EnvList env);
  // An engine was adopted by supervise generation `supervisor_gen`.
  void DaemonAdopted(std::uint64_t supervisor_gen);
  // Ends the gate's tasks at their next wait and waits until they have
  // ended; nothing more is started. Blocks while a task finishes a restart
  // or a file write.
  void Close();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct State {
    std::uint64_t gen = 0;
    bool injected = false;
    bool adopted = false;
    bool unarmed_at_spawn = false;
    bool foreign_gate = false;
    bool unarmed_awaiting = false;
    bool unarmed_decided = false;
    int await_readings = 0;
    bool written = false;
    bool enabled = false;
    std::uint64_t written_gen = 0;
    ProjectionFileIdentity stamp{};
    ProjectionFileIdentity foreign{};
    bool foreign_seen = false;
    int heal_attempts = 0;
    bool heal_queued = false;
    bool confirming = false;
    int report_ticks = 0;
  };
  struct Face {
    bool governed = false;
    bool enabled = true;
  };
  enum class Verdict { kEnd, kNothing, kRewrite, kConfirm, kRewriteAndConfirm };

  explicit IMModuleGate(std::filesystem::path agent_home);

  void StartGenerationLocked();
  Face FaceLocked() const;
  bool ShouldStop() const;
  void ReportLocked(std::string_view cause);
  std::uint64_t NextFileGenLocked() const;
  bool WriteGateLocked(bool enabled);
  void Reconcile();
  void Watch(std::uint64_t gen);
  Verdict TamperVerdict(std::uint64_t gen);
  void Confirm(std::uint64_t gen);
  void AwaitReceptor(std::uint64_t gen);
  std::optional<std::shared_ptr<const void>> DecideUnarmed(std::uint64_t gen, const IMGateChildOutput& follower,
                                                           bool* done);
  void SettleRestart(std::uint64_t gen, bool restarted, const std::optional<Error>& err);
  // Waits one period; false once the gate is closed.
  bool WaitTick();
  bool NamesGate(std::string_view value) const;

  const std::filesystem::path agent_home_;
  const std::filesystem::path path_;

  LegTasks tasks_;
  mutable std::mutex mu_;
  std::shared_ptr<SupervisorView> host_;                // Guarded by mu_.
  std::function<bool()> governed_;                      // Guarded by mu_.
  std::function<void(std::string_view)> refused_;       // Guarded by mu_.
  State st_;                                            // Guarded by mu_.
  std::uint64_t file_gen_ = 0;                          // Guarded by mu_.
  std::chrono::nanoseconds poll_every_{};               // Guarded by mu_.
  CoalescedJob reconciles_;
};

}  // namespace zolt::sidecar::lockfiles
