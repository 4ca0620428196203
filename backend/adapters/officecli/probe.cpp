#include "backend/adapters/officecli/probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "backend/adapters/officecli/install_path.h"
#include "backend/primitives/envcontract/envcontract.h"

namespace zolt::officecli {
namespace {

constexpr std::array<std::string_view, 4> kDotnetMarkers = {"could not load file or assembly",
                                                             "you must install or update .net",
                                                             "microsoft.netcore.app", "hostfxr"};

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool HasSmokeDir(const std::vector<std::string>& items) {
  return std::ranges::any_of(items, [](const std::string& item) { return item.find("{smoke_dir}") != std::string::npos; });
}

}  // namespace

ManagedRegistrationError::ManagedRegistrationError(std::string stage, bool transient, bool disconnected,
                                                   std::optional<Error> err)
    : Stage(std::move(stage)), Transient(transient), Disconnected(disconnected), Err(std::move(err)) {}

std::string ManagedRegistrationError::Text() const { return Err ? Err->Text() : Stage; }

std::span<const Error> ManagedRegistrationError::Unwrap() const {
  if (!Err) return {};
  return std::span<const Error>(&*Err, 1);
}

sysproc::Cmd smokeCommand(const ctx::Context& context, const std::string& path, const std::vector<std::string>& args) {
  sysproc::Cmd cmd = sysproc::CommandContext(context, path, args);
  std::vector<std::string> env = envcontract::Build("managed_cli", sysproc::Environ());
  env.emplace_back("OFFICECLI_SKIP_UPDATE=1");
  cmd.env = std::move(env);
  return cmd;
}

RunOutput defaultRunner(const ctx::Context& context, const std::string& path, const std::vector<std::string>& args) {
  sysproc::Cmd cmd = smokeCommand(context, path, args);
  std::string output;
  cmd.stdout_stream = sysproc::Stdio::Capture(&output);
  cmd.stderr_stream = sysproc::Stdio::Capture(&output);
  // A child the run leaves behind must not hold the output open for long.
  cmd.wait_delay = std::chrono::seconds(1);
  Result<sysproc::ExitStatus> status = cmd.Run();
  return RunOutput{output, status.has_value() && status->Success()};
}

std::string parseVersion(std::string_view output) {
  // The pattern \d+\.\d+\.\d+, captured; fixed and shared read-only by every caller.
  static const re2::RE2 pattern(R"((\d+\.\d+\.\d+))");
  re2::StringPiece match;
  if (re2::RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), pattern, &match)) {
    return std::string(match.data(), match.size());
  }
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = Trim(output.substr(start, end - start));
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return "";
}

std::string classifyLaunchFailure(std::string_view output) {
  std::string lower(output);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view marker : kDotnetMarkers) {
    if (lower.find(marker) != std::string::npos) return std::string(kReasonDotnetMissing);
  }
  return std::string(kReasonSmokeFailed);
}

bool vectorNeedsSmokeDir(const cliinstall::profiles::SmokeVector& vector) {
  return HasSmokeDir(vector.args) || HasSmokeDir(vector.produces);
}

const std::vector<std::string>& launchCheckArgs() {
  // Built once from the embedded profile; read-only afterwards.
  static const std::vector<std::string> args = [] {
    Result<cliinstall::profiles::Profile> profile = cliinstall::profiles::LoadEmbeddedProfile("officecli");
    if (!profile) return std::vector<std::string>{};
    for (const cliinstall::profiles::SmokeVector& vector : profile->smoke.full) {
      if (!vector.args.empty() && !vectorNeedsSmokeDir(vector)) return vector.args;
    }
    return std::vector<std::string>{};
  }();
  return args;
}

BoundedRun runBoundedSmoke(const ctx::Context& context, std::chrono::nanoseconds limit, const Runner& runner,
                           const std::string& path, const std::vector<std::string>& args) {
  const ctx::Cancelable run = ctx::WithTimeout(context, limit);
  RunOutput out = runner(run.context, path, args);
  std::optional<Error> ended = run.context.Err();
  run.cancel();
  if (ended) return BoundedRun{std::move(out.output), false, ended};
  return BoundedRun{std::move(out.output), out.ok, std::nullopt};
}

Result<std::string> verifyLaunchWithTimeout(const ctx::Context& context, const std::string& path, const Runner& runner,
                                            std::chrono::nanoseconds limit) {
  BoundedRun version = runBoundedSmoke(context, limit, runner, path, {"--version"});
  if (version.err) return Fail(*version.err);
  if (!version.ok) return Fail(errors::Make<LaunchError>(classifyLaunchFailure(version.output)));
  const std::vector<std::string>& args = launchCheckArgs();
  if (args.empty()) return Fail(errors::Make<LaunchError>(std::string(kReasonSmokeFailed)));
  BoundedRun check = runBoundedSmoke(context, limit, runner, path, args);
  if (check.err) return Fail(*check.err);
  if (!check.ok) return Fail(errors::Make<LaunchError>(classifyLaunchFailure(check.output)));
  return parseVersion(version.output);
}

ProbeResult probeWith(std::string_view relative, const Runner& runner, std::chrono::nanoseconds limit) {
  Result<std::string> path = ResolveInstallPath(relative);
  if (!path) return ProbeResult{false, "", false, std::string(kReasonResolvePath)};
  struct stat status {};
  if (::stat(path->c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
    return ProbeResult{false, "", false, std::string(kReasonNotInstalled)};
  }
  Result<std::string> version = verifyLaunchWithTimeout(ctx::Context::Background(), *path, runner, limit);
  if (version) return ProbeResult{true, *version, true, ""};
  const LaunchError* launch = errors::As<LaunchError>(version.error());
  return ProbeResult{true, "", false, launch != nullptr ? launch->Reason : std::string(kReasonSmokeFailed)};
}

}  // namespace zolt::officecli
