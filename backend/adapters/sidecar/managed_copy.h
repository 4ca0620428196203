#pragma once
// The managed engine copy: an engine newer than the carried one, installed by
// the update delivery beside the executable slot, with a version marker and,
// under release integrity, a trust record binding its digest to signatures of
// the update signing key. Nothing is cached: every answer reads the files
// again. Any thread; installs are not serialised here.
//
// Layout under <slot root>/managed/<platform tag>/:
//   zolt-cli               the installed engine
//   zolt-cli.version       installed version text and a newline (0644)
//   zolt-cli.trust.json    trust record (0644), only under release integrity
//   zolt-cli.incoming      staging copy during an install

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar {

// (context, executable path) -> the version the engine reports.
using ManagedVersionProbe = std::function<Result<std::string>(const ctx::Context&, const std::string& path)>;

// What the decisions depend on besides the files.
struct ManagedCopyEnv {
  std::filesystem::path slot_root{};  // SidecarSlotPlace(agent_home).root
  std::string carried_version{};      // The carried engine's version; may be empty.
  bool release_integrity = false;
  // The program's own executable, compared by age when the carried version
  // is empty; empty means /proc/self/exe.
  std::filesystem::path own_executable{};
};

// The environment of this program for an agent home: its slot root, the
// carried version and the build's release integrity.
ManagedCopyEnv DefaultManagedCopyEnv(const std::filesystem::path& agent_home);

std::filesystem::path ManagedBinaryDir(const ManagedCopyEnv& env);
// The managed directory joined with the registered engine file name
// (trimmed; "zolt-cli" when none is registered).
std::filesystem::path ManagedBinaryPath(const ManagedCopyEnv& env);
// Exact comparison of the two paths after lexical cleaning.
bool IsManagedBinaryPath(const ManagedCopyEnv& env, const std::string& path);

// The trimmed version marker, or empty text when it is absent, not a regular
// file (a link is never followed), or larger than 4096 bytes.
std::string ManagedBinaryVersion(const ManagedCopyEnv& env);

// Checks that `path` is an ELF executable for this machine. Errors are
// wrapped "managed zolt-cli is not a Linux executable: ..."; another machine
// fails "unexpected ELF machine 0x%04x for %s".
Result<void> ValidateManagedExecutableForPlatform(const std::filesystem::path& path);

// The managed executable when it is active: present, an executable for this
// machine, newer than the carried engine (same release channel), and under
// release integrity trusted and reporting the trusted version through
// `probe` (3 s limit; empty: the engine is started directly). Every failure
// means not active.
std::optional<std::string> ActiveManagedBinaryWithProbe(const ManagedCopyEnv& env, const ManagedVersionProbe& probe);

// Whether `managed` supersedes `carried` (versions of one release channel,
// greater).
bool ManagedVersionSupersedes(std::string_view managed, std::string_view carried);
// Whether the version token of `reported` is that of `expected` (or the
// trimmed texts are equal when `expected` has no token).
bool ReportedVersionMatches(std::string_view reported, std::string_view expected);

// Installs `source` as the managed copy. Under release integrity the digest
// and its signature are required and verified, and the trust record written.
// A failure before the replacement leaves the managed directory as it was
// and no staging file behind.
Result<void> InstallManagedBinaryWithBinaryVersion(const ManagedCopyEnv& env, const std::filesystem::path& source,
                                                   std::string_view version, std::string_view sha256,
                                                   std::string_view signature, std::string_view binary_version,
                                                   std::string_view binary_version_signature);

// The engine version in effect: the active managed copy's marker, else the
// carried version, else `probe`'s answer (when given and successful), else "".
std::string EffectiveCLIVersion(const ManagedCopyEnv& env, const ctx::Context& context,
                                const std::function<Result<std::string>(const ctx::Context&)>& probe,
                                const ManagedVersionProbe& active_probe);

// The first line of a binary-version statement, shared with the release
// signing.
inline constexpr std::string_view kBinaryVersionStatementType = "zolt-cli-binary-version-statement-v1";

// Replaces the update signing public key (32 raw Ed25519 bytes) for tests;
// empty text restores the build's key.
void SetUpdateSigningKeyForTest(std::string raw_public_key);

}  // namespace zolt::sidecar
