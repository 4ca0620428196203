#pragma once
// The swarm consent lock leg: at each spawn, when governance is present, the
// desktop writes its lock file (policy's locks merged with an inherited lock
// file) and names it to the engine (ZOLT_MANAGED_CONSENT_FILE). While that
// engine runs, a watch heals outside edits and takes up a changed inherited
// file, a single rewrite worker rewrites the file on policy changes, and
// after every rewrite the engine's `swarm.toml` is touched so that it
// reloads, then the engine is asked to confirm the locks. For an adopted
// engine nothing is written: its consent is read back and the gaps against
// policy are reported.
//
// Thread-safety: any thread. Lock order: the rewrite lock, then the state
// lock, then the supervisor's (through SupervisorView). Hooks are called
// with the state lock released; the refusal reporter mostly with the rewrite
// lock held, so it must not call back into the leg.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/sidecar/lockfiles/consent_doc.h"
#include "backend/adapters/sidecar/lockfiles/identity.h"
#include "backend/adapters/sidecar/lockfiles/supervisor_view.h"
#include "backend/adapters/sidecar/lockfiles/tasks.h"
#include "backend/adapters/sidecar/spawnenv/envlist.h"

namespace zolt::sidecar::lockfiles {

struct SwarmConsentLocks {
  bool governance_present = false;
  ConsentOff off{};
  bool operator==(const SwarmConsentLocks&) const = default;
};

// The engine's own account of its consent switches.
struct KernelSwarmConsent {
  std::map<std::string, bool> values{};
  std::map<std::string, bool> locked{};
  std::string source{};
  bool operator==(const KernelSwarmConsent&) const = default;
};

using SwarmConsentLockReader = std::function<SwarmConsentLocks()>;
using SwarmConsentLockVerifier = std::function<Result<void>(const std::vector<std::string>& fields)>;
using SwarmConsentKernelReader = std::function<Result<KernelSwarmConsent>()>;
using SwarmConsentRefusedReporter = std::function<void(std::string_view cause, const std::vector<std::string>& fields)>;

// The consent fields locked off in `reading` (locked and valued false).
bool LockedOff(const KernelSwarmConsent& reading, std::string_view field);
// Whether `source` carries one of the desktop's lock labels.
bool CarriesDesktopLockSource(std::string_view source);
struct AdoptedGaps {
  std::vector<std::string> unenforced{};
  std::vector<std::string> stale{};
};
AdoptedGaps AdoptedSwarmConsentGaps(const ConsentOff& off, const KernelSwarmConsent& reading);

// Sets the times of `path` to now, creating it empty (0600, exclusively)
// when it is missing.
Result<void> TouchSwarmConfig(const std::filesystem::path& path);

class SwarmConsentLock : public std::enable_shared_from_this<SwarmConsentLock> {
 public:
  static std::shared_ptr<SwarmConsentLock> Create(std::filesystem::path agent_home);

  void SetHost(std::shared_ptr<SupervisorView> host);
  void SetLockReader(SwarmConsentLockReader reader);
  void SetLockVerifier(SwarmConsentLockVerifier verifier);
  void SetKernelReader(SwarmConsentKernelReader reader);
  void SetRefusedReporter(SwarmConsentRefusedReporter reporter);
  // The watches' poll period (zero or less: 5 s) and the waits before the
  // reload attempts (empty: 0 s, 1 s, 3 s).
  void SetTimings(std::chrono::nanoseconds poll_every, std::vector<std::chrono::nanoseconds> reload_delays);

  // Requests a rewrite (one at a time; requests during one cause one more).
  void PolicyChanged();
  spawnenv::EnvList DaemonEnvWithSwarmConsentLockIf(const std::function<bool()>& owned, spawnenv::EnvList env);
  void DaemonAdopted(std::uint64_t supervisor_gen);
  // Ends the leg's tasks at their next wait and waits until they have
  // ended; nothing more is started. Blocks while a task finishes a hook call
  // or a file write.
  void Close();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct State {
    std::uint64_t gen = 0;
    bool injected = false;
    bool adopted = false;
    bool adopted_watch = false;
    KernelSwarmConsent adopted_reading{};
    bool adopted_reading_set = false;
    std::filesystem::path inherited{};
    StatIdentity inherited_stamp{};
    SwarmConsentLockDoc inherited_locks{};
    ProjectionFileIdentity lock_stamp{};
    std::vector<std::string> lock_fields{};
    ProjectionFileIdentity foreign_stamp{};
    bool foreign_seen = false;
    int heal_attempts = 0;
    bool heal_queued = false;
  };
  struct Rewritten {
    std::uint64_t gen = 0;
    std::vector<std::string> fields{};
    bool written = false;
  };

  explicit SwarmConsentLock(std::filesystem::path agent_home);

  void StartGenerationLocked();
  bool StopRequestedLocked() const;
  void Report(std::string_view cause, const std::vector<std::string>& fields);
  std::filesystem::path InheritedPath(const spawnenv::EnvList& env, bool* own) const;

  std::chrono::nanoseconds PollEvery() const;
  std::vector<std::chrono::nanoseconds> ReloadDelays() const;

  void Rewrite();
  Rewritten RewriteFile();
  void Reload(std::uint64_t gen, const std::vector<std::string>& fields, const SwarmConsentLockVerifier& verifier);
  bool WhileGenCurrent(std::uint64_t gen, const std::function<void()>& action);
  void Watch(std::uint64_t gen);
  bool NeedsHeal(std::uint64_t gen);

  bool ReadBack();
  bool WhileAdopted(std::uint64_t gen, const std::function<void()>& action);
  void EnsureAdoptedWatch(std::uint64_t gen);
  void WatchAdopted(std::uint64_t gen, ProjectionFileIdentity baseline);
  void RecheckOversized(std::uint64_t gen);

  const std::filesystem::path agent_home_;
  const std::filesystem::path path_;

  // Serialises the spawn leg, every rewrite and every generation check.
  std::mutex rewrite_mu_;
  LegTasks tasks_;
  mutable std::mutex mu_;
  std::shared_ptr<SupervisorView> host_;          // Guarded by mu_.
  SwarmConsentLockReader lock_reader_;            // Guarded by mu_.
  SwarmConsentLockVerifier verifier_;             // Guarded by mu_.
  SwarmConsentKernelReader kernel_reader_;        // Guarded by mu_.
  SwarmConsentRefusedReporter refused_;           // Guarded by mu_.
  std::chrono::nanoseconds poll_every_{};         // Guarded by mu_.
  std::vector<std::chrono::nanoseconds> reload_delays_;  // Guarded by mu_.
  State st_;                                      // Guarded by mu_.
  CoalescedJob rewrites_;
};

}  // namespace zolt::sidecar::lockfiles
