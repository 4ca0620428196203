#pragma once
// Probing an installed OfficeCLI: does it start, answer "--version", and pass
// the launch check (the first full smoke vector of the embedded profile that
// needs no scratch directory)? Failures are classified: a missing .NET runtime
// is told apart from any other failed run. Also the error types the session
// MCP server uses when it registers the managed OfficeCLI.
//
// Thread-safety: any thread; the launch-check argument list is built once.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/cliinstall/profiles/profile.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::officecli {

// A failed registration, quiesce or resume of the managed OfficeCLI. Its text
// is the cause's, or the stage when there is none; it unwraps to the cause.
struct ManagedRegistrationError final : ErrorNode {
  std::string Stage;  // "live", "quiesce", "resume"
  bool Transient = false;
  bool Disconnected = false;
  std::optional<Error> Err;

  ManagedRegistrationError(std::string stage, bool transient, bool disconnected, std::optional<Error> err);
  std::string Text() const override;
  std::span<const Error> Unwrap() const override;
};

// "officecli launch verify failed: <reason>".
struct LaunchError final : ErrorNode {
  std::string Reason;  // "smoke-failed", "dotnet-runtime-missing"
  explicit LaunchError(std::string reason) : Reason(std::move(reason)) {}
  std::string Text() const override { return "officecli launch verify failed: " + Reason; }
};

inline constexpr std::string_view kReasonResolvePath = "resolve-path";
inline constexpr std::string_view kReasonNotInstalled = "not-installed";
inline constexpr std::string_view kReasonSmokeFailed = "smoke-failed";
inline constexpr std::string_view kReasonDotnetMissing = "dotnet-runtime-missing";

// The time each probe run may take.
inline constexpr std::chrono::seconds kProbeRunLimit{8};

struct ProbeResult {
  bool Installed = false;
  std::string Version;
  bool Healthy = false;
  std::string Reason;
};

// Runs an executable with arguments; returns its output and whether it
// succeeded.
struct RunOutput {
  std::string output;
  bool ok = false;
};
using Runner = std::function<RunOutput(const ctx::Context&, const std::string& path, const std::vector<std::string>& args)>;

// Runs smokeCommand; combined standard output and error, and exit status 0.
RunOutput defaultRunner(const ctx::Context& context, const std::string& path, const std::vector<std::string>& args);

// A hidden command under `context` whose environment is the process
// environment through the managed_cli lane, then OFFICECLI_SKIP_UPDATE=1.
// Not in a process tree: when the context ends only the process is ended.
sysproc::Cmd smokeCommand(const ctx::Context& context, const std::string& path, const std::vector<std::string>& args);

// The first match of \d+\.\d+\.\d+; else the first non-blank line, trimmed;
// else "".
std::string parseVersion(std::string_view output);

// "dotnet-runtime-missing" when the lower-cased output names a .NET loading
// failure, else "smoke-failed".
std::string classifyLaunchFailure(std::string_view output);

// Whether an item of the vector's args or produces holds "{smoke_dir}".
bool vectorNeedsSmokeDir(const cliinstall::profiles::SmokeVector& vector);

// The launch check's arguments: the args of the first full smoke vector of the
// embedded officecli profile that has args and needs no scratch directory;
// empty when none. Built once.
const std::vector<std::string>& launchCheckArgs();

// One bounded run: when the run's own context ended (deadline or cancel), the
// output and the context's error whatever the runner said.
struct BoundedRun {
  std::string output;
  bool ok = false;
  std::optional<Error> err;
};
BoundedRun runBoundedSmoke(const ctx::Context& context, std::chrono::nanoseconds limit, const Runner& runner,
                           const std::string& path, const std::vector<std::string>& args);

// "--version", then the launch-check arguments, each within `limit`. Returns
// parseVersion of the first run's output; a failed run is a LaunchError with
// its class, a run out of time its context's error.
Result<std::string> verifyLaunchWithTimeout(const ctx::Context& context, const std::string& path, const Runner& runner,
                                            std::chrono::nanoseconds limit);

// Probes the copy at `relative` (to the home directory); never fails.
ProbeResult probeWith(std::string_view relative, const Runner& runner, std::chrono::nanoseconds limit = kProbeRunLimit);

}  // namespace zolt::officecli
