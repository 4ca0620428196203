#pragma once
// The engine executable of one supervisor: where it is (override, managed
// copy, carried engine, PATH), the digest it must still have when it starts,
// its libraries, and its version, probed once per engine start.
//
// Locking: `mu_` guards the fields it names. No other lock is taken while it
// is held; the record takes it after its own `mu`, as it does the engine
// log's and the notices' locks. The dependency check and the owner of the
// version probes have locks of their own, never taken under `mu_`.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/sidecar/deps.h"
#include "backend/adapters/sidecar/process_owner.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar {

// Replaces the version probe: (context, executable path) -> version text.
using VersionProbeFunc = std::function<Result<std::string>(const ctx::Context&, const std::string& path)>;

class EngineExecutable;

// What the executable does outside itself, fixed when it is made; a test
// replaces some.
struct EngineExecutableOps {
  // The active managed (hot-updated) engine copy, probing its version.
  std::function<std::optional<std::string>(EngineExecutable& executable)> active_managed_copy;
  // Runs `path --version`; empty: a process the executable owns, ended by Close.
  VersionProbeFunc version_probe;
  // Replaces the location (it may record an expected spawn digest through
  // SetExpectedSpawnDigest); empty: the real location.
  std::function<Result<std::string>(EngineExecutable& executable)> locate_for_test;
};

class EngineExecutable {
 public:
  EngineExecutable(std::filesystem::path agent_home, EngineExecutableOps ops);
  EngineExecutable(const EngineExecutable&) = delete;
  EngineExecutable& operator=(const EngineExecutable&) = delete;

  const std::filesystem::path& agent_home() const { return agent_home_; }

  // The candidate order: override, managed copy, carried engine, PATH. On
  // success the expected spawn digest is recorded; the path is not kept (Use
  // does that).
  Result<std::string> Locate();
  // The executable in use; empty before one was chosen.
  std::string Path() const;
  void Use(std::string path);

  // The version of the executable in use, probed once until ForgetVersion.
  // Empty without an executable in use, and after a failed probe (the failing
  // call returns the error). ErrSupervisorClosed after Close.
  Result<std::string> Version(const ctx::Context& context);
  // A new engine start: the next Version probes again.
  void ForgetVersion();
  // Runs the version probe of `path` as one of the executable's own processes.
  Result<std::string> RunVersionProbe(const ctx::Context& context, const std::string& path);

  std::optional<std::string> ActiveManagedCopy();

  void SetExpectedSpawnDigest(std::string_view digest);
  std::string ExpectedSpawnDigest() const;
  // The last check of the executable in use before a spawn: a managed copy
  // must still be the trusted one, and the file must still have the digest
  // recorded when it was located (a SpawnBinaryChangedError otherwise).
  std::optional<Error> VerifyBeforeSpawn();

  // Checks the libraries `binary` needs when started with `env` and keeps the
  // report for LastDependencyReport.
  std::shared_ptr<const KernelDepsReport> CheckDependencies(const std::string& binary,
                                                            const std::vector<std::string>& env);
  std::shared_ptr<const KernelDepsReport> LastDependencyReport() const;

  // Ends the version probes and the post-extraction adjustments under way;
  // none starts afterwards.
  void Close();

 private:
  const std::filesystem::path agent_home_;
  const EngineExecutableOps ops_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string path_;
  std::string expected_spawn_digest_;
  std::string cached_version_;
  std::optional<std::chrono::system_clock::time_point> last_version_probe_at_;

  KernelDependencyCheck deps_check_;
  // Read and replaced whole, without `mu_`.
  std::atomic<std::shared_ptr<const KernelDepsReport>> kernel_deps_;

  // Auxiliary processes (version probes); closed by Close.
  ProcessStartOwner auxiliary_processes_;
};

// Runs `path --version` with a plain process start, for callers outside a
// supervisor. Errors as EngineExecutable::Version's.
Result<std::string> DefaultVersionProbe(const ctx::Context& context, const std::string& path);

}  // namespace zolt::sidecar
