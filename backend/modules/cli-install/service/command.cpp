#include "backend/modules/cli-install/service/command.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/installresult/install_result.h"
#include "backend/modules/cli-install/service/ports.h"
#include "backend/modules/managed-settings/process/process.h"
#include "backend/primitives/auditport/auditport.h"
#include "backend/primitives/canonjson/encode.h"

namespace zolt::cliinstall::service {
namespace {

using Json = nlohmann::ordered_json;

// The one stream-writing path: every byte or an error naming why not.
Result<void> WriteAll(std::FILE* stream, std::string_view bytes) {
  if (stream == nullptr) return Ok();
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() || std::fflush(stream) != 0) {
    const int code = errno != 0 ? errno : EIO;
    return Fail(errors::Errno(code));
  }
  return Ok();
}

void PrintError(std::FILE* err, std::string_view message) {
  (void)WriteAll(err, fmt::format("managed-package: {}\n", message));
}

// Encodes `value` and writes it with its newline; a failure prints
// "<label>: <cause>" and exits 1.
int WriteDocument(std::FILE* out, std::FILE* err, const Json& value, std::string_view label) {
  Result<std::string> encoded = canonjson::Encode(value);
  if (encoded) {
    encoded->push_back('\n');
    Result<void> written = WriteAll(out, *encoded);
    if (written) return 0;
    PrintError(err, fmt::format("{}: {}", label, written.error().Text()));
  } else {
    PrintError(err, fmt::format("{}: {}", label, encoded.error().Text()));
  }
  return 1;
}

// Only the video runtime belongs to a module that policy can switch off.
bool ModuleOff(std::string_view id) {
  return id == "dazev-odoziv" && !managedsettings::Process().ModuleEnabled("video-studio");
}

int ExitFor(const Result<void>& result, std::FILE* err) {
  if (result) return 0;
  if (const auto* exit = errors::As<api::ExitError>(result.error())) {
    if (!exit->message.empty()) PrintError(err, exit->message);
    return exit->code;
  }
  PrintError(err, result.error().Text());
  return 1;
}

// The package and the runtime a sub-command works on. On failure the line
// is printed and `code` holds the exit code.
struct Target {
  api::Profile profile;
  std::shared_ptr<const api::Runtime> runtime;
  bool supported = false;
};

std::optional<Target> Resolve(std::string_view id, std::FILE* err, int* code) {
  Result<api::Profile> profile = ApprovedProfile(id, ModuleOff);
  if (!profile) {
    if (errors::Is(profile.error(), api::ErrInvalidID)) {
      PrintError(err, "package_id_invalid");
    } else if (errors::Is(profile.error(), api::ErrModuleOff)) {
      PrintError(err, "module-off: video-studio");
    } else {
      PrintError(err, profile.error().Text());
    }
    *code = 2;
    return std::nullopt;
  }
  std::shared_ptr<const api::Runtime> runtime = InstalledRuntime();
  if (!runtime) {
    PrintError(err, "runtime_unavailable");
    *code = 1;
    return std::nullopt;
  }
  const bool supported = runtime->PlatformSupported(*profile);
  return Target{std::move(*profile), std::move(runtime), supported};
}

// Resolve, and for install and run a platform the profile supports.
std::optional<Target> ResolveSupported(std::string_view id, std::FILE* err, int* code) {
  std::optional<Target> target = Resolve(id, err, code);
  if (target && !target->supported) {
    PrintError(err, "unsupported_platform");
    *code = 2;
    return std::nullopt;
  }
  return target;
}

int List(std::FILE* out, std::FILE* err) {
  Result<std::vector<api::Profile>> profiles = ApprovedProfiles(ModuleOff);
  if (!profiles) {
    PrintError(err, profiles.error().Text());
    return 1;
  }
  Json items = Json::array();
  for (const api::Profile& p : *profiles) {
    Json item = {{"id", p.id}, {"title", p.title}};
    if (!p.description.empty()) item["description"] = p.description;
    if (!p.homepage.empty()) item["homepage"] = p.homepage;
    items.push_back(std::move(item));
  }
  return WriteDocument(out, err, items, "write_list");
}

Json StatusJSON(const api::StatusResult& s) {
  Json value = {{"id", s.id}, {"title", s.title}, {"installed", s.installed}, {"status", s.status}};
  if (!s.version.empty()) value["version"] = s.version;
  if (!s.bin_path.empty()) value["bin_path"] = s.bin_path;
  if (!s.target_version.empty()) value["target_version"] = s.target_version;
  if (!s.reason.empty()) value["reason"] = s.reason;
  return value;
}

int Status(std::string_view id, const std::filesystem::path& agent_dir, std::FILE* out, std::FILE* err) {
  int code = 0;
  const std::optional<Target> target = Resolve(id, err, &code);
  if (!target) return code;
  const api::Profile& profile = target->profile;
  api::StatusResult result;
  if (!target->supported) {
    result = {.id = profile.id,
              .title = profile.title,
              .installed = false,
              .status = std::string(api::kStatusUnsupported),
              .target_version = profile.target_version,
              .reason = "unsupported_platform"};
  } else {
    Result<api::StatusResult> found = target->runtime->Status(profile, agent_dir);
    if (!found) return ExitFor(Fail(found.error()), err);
    result = std::move(*found);
  }
  return WriteDocument(out, err, StatusJSON(result), "write_status");
}

int Install(std::string_view id, const std::filesystem::path& agent_dir, std::FILE* out, std::FILE* err) {
  int code = 0;
  const std::optional<Target> target = ResolveSupported(id, err, &code);
  if (!target) return code;
  WireManagedToolchainInstallGate();
  if (!ToolchainInstallAllowed()) {
    PrintError(err, "toolchain_install_locked");
    return 3;
  }
  if (!managedsettings::Process().PolicyBool("managedRuntimeDownloadAllowed", true).first) {
    auditport::Emit("policy_refused", "extensions",
                    {auditport::Plain("key", "managedRuntimeDownloadAllowed"),
                     auditport::Plain("reason", "managed_runtime_download_disabled")});
    PrintError(err, "managed_runtime_download_disabled");
    return 3;
  }
  Result<api::InstallOutcome> outcome = target->runtime->Install(target->profile, agent_dir, err);
  if (!outcome) return ExitFor(Fail(outcome.error()), err);
  if (outcome->committed) {
    auditport::Emit("cli_installed", "self-update",
                    {auditport::Plain("profile", target->profile.id), auditport::Plain("version", outcome->version)});
  }
  Result<std::string> encoded = installresult::EncodeResult(outcome->raw);
  Result<void> written = encoded ? WriteAll(out, *encoded + "\n") : Result<void>(Fail(encoded.error()));
  if (!written) {
    PrintError(err, fmt::format("write_install_result: {}", written.error().Text()));
    return 1;
  }
  if (outcome->state == installresult::kTaskDone) return 0;
  if (outcome->state == installresult::kTaskCancelled) return 130;
  return 1;
}

int Run(std::span<const std::string> rest, const std::filesystem::path& agent_dir, std::FILE* in, std::FILE* out,
        std::FILE* err) {
  if (rest.size() < 3 || rest[0].empty() || rest[1] != "--") {
    PrintError(err, "usage: --managed-package run <id> -- <args...>");
    return 2;
  }
  int code = 0;
  const std::optional<Target> target = ResolveSupported(rest[0], err, &code);
  if (!target) return code;
  const std::vector<std::string> child_args(rest.begin() + 2, rest.end());
  return ExitFor(target->runtime->Run(target->profile, child_args, agent_dir, in, out, err), err);
}

}  // namespace

std::pair<bool, int> RunManagedPackageCommand(std::span<const std::string> args,
                                              const std::filesystem::path& agent_dir, std::FILE* in,
                                              std::FILE* out, std::FILE* err) {
  if (args.empty() || args.front() != "--managed-package") return {false, 0};
  if (agent_dir.empty() || !agent_dir.is_absolute()) {
    PrintError(err, "agent_dir_invalid");
    return {true, 2};
  }
  if (args.size() == 1) {
    (void)WriteAll(out, kUsage);
    return {true, 2};
  }
  const std::string& command = args[1];
  const std::span<const std::string> rest = args.subspan(2);
  if (command == "-h" || command == "help" || command == "--help") {
    if (!rest.empty()) {
      PrintError(err, "help_accepts_no_arguments");
      return {true, 2};
    }
    (void)WriteAll(out, kUsage);
    return {true, 0};
  }
  if (command == "list") {
    if (!rest.empty()) {
      PrintError(err, "list_accepts_no_arguments");
      return {true, 2};
    }
    return {true, List(out, err)};
  }
  if (command == "status" || command == "install") {
    if (rest.size() != 1) {
      PrintError(err, fmt::format("usage: --managed-package {} <id>", command));
      return {true, 2};
    }
    return {true, command == "status" ? Status(rest[0], agent_dir, out, err) : Install(rest[0], agent_dir, out, err)};
  }
  if (command == "run") return {true, Run(rest, agent_dir, in, out, err)};
  PrintError(err, fmt::format("unknown_command: {}", command));
  (void)WriteAll(err, kUsage);
  return {true, 2};
}

}  // namespace zolt::cliinstall::service
