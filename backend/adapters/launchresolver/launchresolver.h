#pragma once
// One desktop process per agent home: the instance identifier of an agent
// home, the launch claim that covers the time between process start and the
// window shell's instance lock, and the resolution of a launch into "run" or
// "hand over to the running instance and end".
//
//   const auto dir = singleinstance::ChannelDirectory(agent_home);   // once
//   launchresolver::Resolver resolver(*dir, args_after_program);     // kept for the process
//   const std::string id = launchresolver::AgentRootID(agent_home);
//   switch (resolver.ResolveLaunch(id, /*booted=*/false)) {
//     case Outcome::kHandedOff: case Outcome::kGaveUp: return 0;
//     ...
//   }

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/filelock/filelock.h"

namespace zolt::launchresolver {

// The identifier of the default agent home, and the prefix of every other
// one. Launches see each other only when it matches, so it never changes.
inline constexpr std::string_view kBaseID = "com.zolt.desktop";

struct AgentDirIdentity {
  std::filesystem::path canonical_dir;
  bool is_default = false;
};

// The canonical directory of `agent_home` (made absolute, links resolved) and
// whether it is the default agent home, compared byte for byte after the same
// resolution. A default that cannot be resolved counts as not the default.
// Errors: those of resolving `agent_home` (filelock::CanonicalDirectory).
// Blocks on the file system; any thread.
Result<AgentDirIdentity> AgentDirLockIdentity(const std::filesystem::path& agent_home);

using IdentityFunc = std::function<Result<AgentDirIdentity>(const std::filesystem::path&)>;

// kBaseID for the default agent home and for one that cannot be resolved;
// otherwise kBaseID + ".agent-" + the first 16 bytes (32 lower-case hex
// digits) of the SHA-256 of the canonical directory's text. Any thread.
std::string AgentRootID(const std::filesystem::path& agent_home,
                        const IdentityFunc& identity = AgentDirLockIdentity);

enum class ProbeResult {
  kClaimed,    // This process holds the launch claim.
  kAnswering,  // An instance runs and its receiver answers.
  kSilent,     // An instance holds its lock; its receiver is missing or silent.
  kBusy,       // Another process holds the launch claim.
};

enum class Outcome {
  kClaimed,             // At the first probe.
  kGaveUp,              // The wait passed: end the process with 0.
  kClaimedAfterWaiting, // At a later probe.
  kHandedOff,           // The running instance took this launch: end with 0.
};

// Durations of a resolution; tests shorten them.
struct Timing {
  std::chrono::milliseconds wait{45'000};
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds answer_timeout{1500};
  std::chrono::milliseconds hand_off_timeout{5000};
};

// The launch resolution of this process. Holds the launch claims it made: a
// claim lasts as long as the Resolver, so keep it for the life of the process.
// Thread-safety: any thread; the claims table has its own lock.
class Resolver {
 public:
  // `directory`: where the channel objects live (singleinstance::ChannelDirectory).
  // `args`: this process's command-line arguments after the program path,
  // handed over when another instance runs.
  Resolver(std::filesystem::path directory, std::vector<std::string> args, Timing timing = {});
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();  // Ends the claims.

  // Probes until this process owns the launch, has handed it over, or the wait
  // has passed, polling between probes. `booted` only labels the log lines
  // (domain "app"): a warning for kGaveUp, an info line for kHandedOff.
  // Blocks up to Timing::wait plus one hand-off; any thread.
  Outcome ResolveLaunch(std::string_view instance_id, bool booted);

  // One probe: the running instance's lock first, then the launch claim.
  ProbeResult Probe(std::string_view instance_id);

  // Whether this process holds the launch claim for `instance_id` (now or
  // from before).
  bool ClaimLaunch(std::string_view instance_id);

  // Hands this launch's arguments and working directory (empty when it cannot
  // be read) to the running instance. Errors: singleinstance's
  // ErrReceiverNotFound, ErrHandOffTimedOut, or another send failure.
  Result<void> HandOff(std::string_view instance_id);

 private:
  const std::filesystem::path directory_;
  const std::vector<std::string> args_;
  const Timing timing_;
  std::mutex mu_;
  std::map<std::string, filelock::Lock, std::less<>> claims_;  // Guarded by mu_.
};

}  // namespace zolt::launchresolver
