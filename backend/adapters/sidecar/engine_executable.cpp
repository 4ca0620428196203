#include "backend/adapters/sidecar/engine_executable.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "backend/adapters/sidecar/contract.h"
#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/embedded.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/managed_copy.h"
#include "backend/adapters/sidecar/slot.h"
#include "backend/adapters/sidecar/spawn_errors.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/adapters/sidecar/spawnenv/base_env.h"
#include "backend/primitives/sys/env.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar {
namespace {

using StartFunc = std::function<Result<void>(sysproc::Cmd& command)>;

// An executable `name` in an absolute directory of PATH; relative entries are
// never searched.
std::optional<std::string> LookPath(std::string_view name) {
  const std::string path = sys::EnvOr("PATH", "");
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = fmt::format("{}/{}", dir, name);
      if (auto info = sys::Stat(candidate); info && S_ISREG(info->st_mode) && (info->st_mode & 0111) != 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Error ProbeFailed(const Error& cause) {
  return errors::WrapText(fmt::format("[sidecar] --version probe failed: {}", cause.Text()), cause);
}

Result<std::string> VersionProbeWithStart(const ctx::Context& context, const std::string& path,
                                          const StartFunc& start,
                                          const std::optional<std::vector<std::string>>& env) {
  sysproc::Cmd cmd = sysproc::CommandContext(context, path, {std::string(engine::kVersionArg)});
  cmd.env = env;
  std::string out;
  cmd.stdin_stream = sysproc::Stdio::Null();
  cmd.stdout_stream = sysproc::Stdio::Capture(&out);
  cmd.stderr_stream = sysproc::Stdio::Null();
  if (auto started = start(cmd); !started) return Fail(ProbeFailed(started.error()));
  auto status = cmd.Wait();
  if (!status) return Fail(ProbeFailed(status.error()));
  if (!status->Success()) return Fail(ProbeFailed(errors::New(status->Text())));
  const std::string_view version = utf8::TrimUnicodeSpace(out);
  if (version.empty()) return Fail(std::string("[sidecar] --version returned empty output"));
  return std::string(version);
}

}  // namespace

Result<std::string> DefaultVersionProbe(const ctx::Context& context, const std::string& path) {
  return VersionProbeWithStart(context, path, [](sysproc::Cmd& cmd) { return cmd.Start(); }, std::nullopt);
}

EngineExecutable::EngineExecutable(std::filesystem::path agent_home, EngineExecutableOps ops)
    : agent_home_(std::move(agent_home)), ops_(std::move(ops)) {}

Result<std::string> EngineExecutable::Locate() {
  if (ops_.locate_for_test) return ops_.locate_for_test(*this);
  const bool integrity = ReleaseIntegrityEnabled();

  if (const std::string override_path = sys::EnvOr("ZOLT_CLI_BIN", "");
      !integrity && !override_path.empty() && sys::Stat(override_path)) {
    SetExpectedSpawnDigest("");
    Log().Info("using zolt-cli from ZOLT_CLI_BIN override", {{"path", override_path}});
    return override_path;
  }

  if (ops_.active_managed_copy) {
    if (std::optional<std::string> managed = ops_.active_managed_copy(*this)) {
      std::string digest;
      if (integrity) digest = TRY_CTX(BinaryFileDigest(*managed), "digest managed zolt-cli");
      SetExpectedSpawnDigest(digest);
      Log().Info("using managed (hot-updated) zolt-cli", {{"path", *managed}});
      return *managed;
    }
  }

  const EmbeddedBinary embedded = GetEmbeddedBinary();
  if (!embedded.bytes.empty() && !embedded.file_name.empty()) {
    auto extracted = ExtractEmbeddedWithAdjust(embedded.bytes, embedded.file_name, embedded.encoding,
                                               PostExtractAdjustOwned(auxiliary_processes_),
                                               SidecarSlotPlace(agent_home_), embedded.content_digest);
    if (extracted) {
      // Answered from the slot's digest cache: the extraction hashed it already.
      SetExpectedSpawnDigest(TRY(BinaryDigestFromDisk(*extracted)));
      return extracted->string();
    }
    if (integrity || errors::Is(extracted.error(), ErrSupervisorClosed)) return Fail(extracted.error());
  } else if (integrity) {
    return Fail(std::string("bundled sidecar integrity is enforced, but no embedded zolt-cli bytes were registered"));
  }

  if (!integrity) {
    std::vector<std::string_view> names = {"zolt-cli", "zolt"};
    if (sys::EnvOr("ZOLT_DESKTOP_CLI_PROXY", "") == "1") names = {"zolt-cli"};
    for (std::string_view name : names) {
      if (std::optional<std::string> found = LookPath(name)) {
        SetExpectedSpawnDigest("");
        Log().Info("using zolt-cli from PATH", {{"path", *found}});
        return *found;
      }
    }
  }
  return Fail(std::string(
      "no zolt-cli binary: expected embedded zolt-cli bytes in this build, ZOLT_CLI_BIN env var, or PATH lookup"));
}

std::string EngineExecutable::Path() const {
  const std::lock_guard lock(mu_);
  return path_;
}

void EngineExecutable::Use(std::string path) {
  const std::lock_guard lock(mu_);
  path_ = std::move(path);
}

Result<std::string> EngineExecutable::Version(const ctx::Context& context) {
  std::string path;
  {
    const std::lock_guard lock(mu_);
    if (auto closed = auxiliary_processes_.OwnerError()) return Fail(*closed);
    if (last_version_probe_at_) return cached_version_;
    path = path_;
  }
  if (path.empty()) return std::string();

  const ctx::Cancelable limited = ctx::WithTimeout(context, engine::kVersionLimit);
  Result<std::string> version = RunVersionProbe(limited.context, path);
  limited.cancel();

  const std::lock_guard lock(mu_);
  if (auto closed = auxiliary_processes_.OwnerError()) return Fail(*closed);
  last_version_probe_at_ = std::chrono::system_clock::now();
  if (!version) {
    cached_version_.clear();
    return Fail(version.error());
  }
  cached_version_ = *version;
  return version;
}

void EngineExecutable::ForgetVersion() {
  const std::lock_guard lock(mu_);
  cached_version_.clear();
  last_version_probe_at_.reset();
}

Result<std::string> EngineExecutable::RunVersionProbe(const ctx::Context& context, const std::string& path) {
  if (auto closed = auxiliary_processes_.OwnerError()) return Fail(*closed);
  auto [probe_context, release] = auxiliary_processes_.WithContext(context);
  Result<std::string> version = std::string();
  if (ops_.version_probe) {
    version = ops_.version_probe(probe_context, path);
  } else {
    version = VersionProbeWithStart(
        probe_context, path,
        [this](sysproc::Cmd& cmd) { return auxiliary_processes_.Start(cmd, ErrSupervisorClosed); },
        spawnenv::SanitisedDaemonEnvForBinaryDigest());
  }
  release();
  if (auto closed = auxiliary_processes_.OwnerError()) return Fail(*closed);
  return version;
}

std::optional<std::string> EngineExecutable::ActiveManagedCopy() {
  return ops_.active_managed_copy ? ops_.active_managed_copy(*this) : std::nullopt;
}

void EngineExecutable::SetExpectedSpawnDigest(std::string_view digest) {
  const std::lock_guard lock(mu_);
  expected_spawn_digest_ = std::string(utf8::TrimUnicodeSpace(digest));
}

std::string EngineExecutable::ExpectedSpawnDigest() const {
  const std::lock_guard lock(mu_);
  return expected_spawn_digest_;
}

std::optional<Error> EngineExecutable::VerifyBeforeSpawn() {
  std::string binary;
  std::string expected;
  {
    const std::lock_guard lock(mu_);
    binary = path_;
    expected = expected_spawn_digest_;
  }
  if (expected.empty()) return std::nullopt;
  if (ReleaseIntegrityEnabled() && IsManagedBinaryPath(DefaultManagedCopyEnv(agent_home_), binary)) {
    const std::optional<std::string> active = ActiveManagedCopy();
    if (!active || std::filesystem::path(*active).lexically_normal() != std::filesystem::path(binary).lexically_normal()) {
      return errors::Make<SpawnBinaryChangedError>(errors::New("managed zolt-cli trust changed before spawn"));
    }
  }
  // Afresh, without the cache: a file swapped after verification is caught.
  auto digest = BinaryFileDigest(binary);
  if (!digest) return errors::Wrap(digest.error(), "verify zolt-cli before spawn");
  if (!SameDigest(*digest, expected)) {
    // A cached digest of this path may be what let a changed file pass the slot
    // check; drop it so the next preparation re-hashes and re-extracts.
    ForgetBinaryDigest(binary);
    return errors::Make<SpawnBinaryChangedError>(
        errors::New(fmt::format("zolt-cli changed on disk before spawn: got {} want {}", *digest, expected)));
  }
  return std::nullopt;
}

std::shared_ptr<const KernelDepsReport> EngineExecutable::CheckDependencies(const std::string& binary,
                                                                            const std::vector<std::string>& env) {
  auto report = std::make_shared<const KernelDepsReport>(deps_check_.Check(binary, env));
  kernel_deps_.store(report);
  return report;
}

std::shared_ptr<const KernelDepsReport> EngineExecutable::LastDependencyReport() const { return kernel_deps_.load(); }

void EngineExecutable::Close() { auxiliary_processes_.Close(); }

}  // namespace zolt::sidecar
