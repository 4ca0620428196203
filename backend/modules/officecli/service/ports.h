#pragma once
// What the OfficeCLI readiness service exchanges with the rest of the program,
// and the ports it reaches it through. The adapters that implement the ports
// live in backend/modules/officecli/impl.
//
// Thread-safety: ports are called from the service's tasks and the page's
// call threads at once; implementations do their own locking.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::officecli::service {

// A moment in UTC; none: never set.
using Time = std::optional<std::chrono::system_clock::time_point>;

// What the engine reports for an install or a local proof.
struct InstallOutcome {
  std::string State{};
  std::string GenerationID{};
  int64_t PlacementSeq = 0;
  std::string Version{};
  std::string BinPath{};
  std::string SourceUsed{};
  bool ForceUpdate = false;
  bool Committed = false;
  std::string Code{};
  std::string Stage{};
};

// Committed, or in state "done" or "done_post_commit_error".
bool Installed(const std::optional<InstallOutcome>& outcome);

// What waiting on an install returns.
struct OperationSnapshot {
  std::string State{};
  bool Committed = false;
  std::string Code{};
  std::string Stage{};
};

using RebuildHook = std::function<Result<void>(const ctx::Context&, std::string_view generation_id)>;

// Given to the engine's start of an install.
struct Options {
  std::string DestRoot{};
  std::string PreferredCDNID{};
  RebuildHook BeforeReferencedRebuild{};
};

// Given to registration.
struct Candidate {
  std::string GenerationID{};
  std::string Version{};
  std::string Command{};  // Absolute path of the executable.
  std::map<std::string, std::string> Env{};
  std::string SourceUsed{};
  Time SmokeCheckedAt{};
};

// The OfficeCLI profile: its environment block, and the whole install
// profile, which only the engine adapter reads.
struct Profile {
  std::map<std::string, std::string> Env{};
  std::any Raw;
};

// A failed registration, quiesce or resume. Its text is the cause's, or the
// stage when there is none; it unwraps to the cause.
struct RegistrationError final : ErrorNode {
  RegistrationError(std::string stage, bool transient, bool disconnected, std::optional<Error> err)
      : Stage(std::move(stage)), Transient(transient), Disconnected(disconnected), Err(std::move(err)) {}
  std::string Stage{};
  bool Transient = false;
  bool Disconnected = false;
  std::optional<Error> Err;

  std::string Text() const override { return Err ? Err->Text() : Stage; }
  std::span<const Error> Unwrap() const override {
    return Err ? std::span<const Error>(&*Err, 1) : std::span<const Error>();
  }
};

struct ProbeResult {
  bool Installed = false;
  std::string Version{};
  bool Healthy = false;
  std::string Reason{};
};

// The answer of EnsureInstalled.
struct InstallResult {
  std::string path{};
  bool ok = false;
  std::string reason{};
};

class Operation {
 public:
  virtual ~Operation() = default;
  virtual zolt::Result<void> Cancel() = 0;
  virtual std::optional<InstallOutcome> Result() = 0;          // Only when it ended done.
  virtual std::optional<InstallOutcome> TerminalResult() = 0;  // In any final state.
  struct Wait {
    OperationSnapshot snapshot;
    std::optional<Error> err;
  };
  virtual Wait WaitContext(const ctx::Context& context) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual zolt::Result<Profile> LoadProfile() = 0;
  struct Proof {
    std::optional<InstallOutcome> outcome;
    std::optional<Error> err;
  };
  virtual Proof RecoverLocal(const ctx::Context& context, const Profile& profile, const std::string& dest_root) = 0;
  virtual zolt::Result<std::shared_ptr<Operation>> StartOrJoin(const ctx::Context& context, const Profile& profile,
                                                               const std::string& contract_id,
                                                               const std::string& dest_root, Options options) = 0;
};

struct RegionSnapshot {
  std::string Region{};
  uint64_t RegionEpoch = 0;
  Time ResolvedAt{};
  bool Fresh = false;
  bool Explicit = false;
};

class RegionProvider {
 public:
  virtual ~RegionProvider() = default;
  virtual zolt::Result<RegionSnapshot> Snapshot(const ctx::Context& context, bool force) = 0;
};

// What a registration left in the engine.
struct Registration {
  std::string RegisteredGeneration{};
  uint64_t ConfigGeneration = 0;
  uint64_t AppliedGeneration = 0;
  Time LiveCheckedAt{};
};

class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual Result<void> QuiesceManagedOffice(const ctx::Context& context) = 0;
  virtual zolt::Result<Registration> RegisterManagedOffice(const ctx::Context& context,
                                                           const Candidate& candidate) = 0;
  virtual Result<void> ResumeManagedOffice(const ctx::Context& context) = 0;
};

class Environment {
 public:
  virtual ~Environment() = default;
  virtual bool SelfUpdateEnabled() = 0;
};

class SkillInstaller {
 public:
  virtual ~SkillInstaller() = default;
  virtual Result<void> InstallSkill(const std::string& agent_dir) = 0;
};

class Prober {
 public:
  virtual ~Prober() = default;
  virtual ProbeResult Probe(const std::string& path) = 0;
};

}  // namespace zolt::officecli::service
