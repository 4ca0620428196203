#pragma once
// What the managed package command front, its package service and the
// adapters under them share: the view of one install profile, the records the
// sub-commands print, the error that picks the process's exit code, and the
// two ports (profile registry, package runtime) the adapters fill.
//
// Thread-safety: plain values; the ports are called from the command's own
// thread and must allow that from any thread.

#include <any>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/cliinstall/installresult/install_result.h"
#include "backend/contract/errors/result.h"

namespace zolt::cliinstall::api {

// An error that decides the exit code of the command: `code` is the exit
// code, `message` what follows "managed-package: " on stderr (nothing is
// printed when empty). Its text is the message. Find it with errors::As.
struct ExitError final : ErrorNode {
  ExitError(int code, std::string message) : code(code), message(std::move(message)) {}
  int code;
  std::string message{};
  std::string Text() const override { return message; }
};
Error MakeExitError(int code, std::string message);

// "package_id_invalid": an id that is empty, "." or "..", or holds "/" or "\".
extern const Error ErrInvalidID;
// "module-off": the package's module is disabled by policy.
extern const Error ErrModuleOff;

// One install profile as the package service sees it.
struct Profile {
  std::string id{};           // The file name without ".yaml".
  std::string title{};        // Empty: not approved for the command mode.
  std::string description{};
  std::string homepage{};
  std::string target_version{};
  std::map<std::string, std::string> env{};  // Unexpanded.
  std::any raw{};  // The whole install profile; only the adapters look inside.
};

// One element of `list`'s output.
struct ListItem {
  std::string id{};
  std::string title{};
  std::string description{};  // Left out when empty.
  std::string homepage{};     // Left out when empty.
};

inline constexpr std::string_view kStatusInstalled = "installed";
inline constexpr std::string_view kStatusAbsent = "absent";
inline constexpr std::string_view kStatusCorrupt = "corrupt";
inline constexpr std::string_view kStatusUnsupported = "unsupported";

// `status`'s output; empty texts are left out of it.
struct StatusResult {
  std::string id{};
  std::string title{};
  bool installed = false;
  std::string status{};
  std::string version{};
  std::string bin_path{};
  std::string target_version{};
  std::string reason{};
};

// What an install ended with: the task's final state ("done", "failed",
// "cancelled", "done_post_commit_error"), whether a new generation became
// active, its version, and the install result record printed as the output.
struct InstallOutcome {
  std::string state{};
  bool committed = false;
  std::string version{};
  installresult::Result raw{};
};

// The install profiles the mode may offer.
class ProfileRegistry {
 public:
  virtual ~ProfileRegistry() = default;
  // The profile file names ("<id>.yaml").
  virtual Result<std::vector<std::string>> Names() const = 0;
  virtual Result<Profile> Load(std::string_view id) const = 0;
};

// Installs, checks and runs packages. Every error it returns itself is an
// ExitError. Streams may be null (nothing written, nothing read).
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Whether the profile has a supported entry for this system and processor.
  virtual bool PlatformSupported(const Profile& profile) const = 0;
  virtual Result<StatusResult> Status(const Profile& profile, const std::filesystem::path& agent_dir) const = 0;
  // Installs or updates the package, writing one progress line per operation
  // snapshot on `progress`. Blocks until the install ended.
  virtual Result<InstallOutcome> Install(const Profile& profile, const std::filesystem::path& agent_dir,
                                         std::FILE* progress) const = 0;
  // Runs the installed package's executable with `args` and the given
  // streams; blocks until it ended.
  virtual Result<void> Run(const Profile& profile, const std::vector<std::string>& args,
                           const std::filesystem::path& agent_dir, std::FILE* in, std::FILE* out,
                           std::FILE* err) const = 0;
};

}  // namespace zolt::cliinstall::api
