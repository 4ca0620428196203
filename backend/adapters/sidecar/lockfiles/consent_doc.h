#pragma once
// The swarm consent lock document: who imposes the locks (`source`) and the
// locked keys with their values (`locked`), written as TOML to
// desktop/managed_swarm_consent.toml. A lock file the desktop inherited from
// whoever launched it is read (at most 1 MiB) and merged in, its values and
// types kept; the desktop's own locks are `false`. Pure apart from the file
// reads and the write; any thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/sidecar/lockfiles/identity.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidecar::lockfiles {

inline constexpr std::string_view kConsentFileVar = "ZOLT_MANAGED_CONSENT_FILE";
inline constexpr std::int64_t kInheritedConsentLimit = 1048576;

// One locked value: its TOML form, and the boolean when it is one.
struct LockValue {
  std::string toml{};
  std::optional<bool> boolean{};
  bool operator==(const LockValue&) const = default;
};
using ConsentLocks = std::map<std::string, LockValue>;
// Key -> origin of the policy value that locks it off ("managed", "org", ...).
using ConsentOff = std::map<std::string, std::string>;

struct SwarmConsentLockDoc {
  std::string source{};
  ConsentLocks locked{};
  bool operator==(const SwarmConsentLockDoc&) const = default;
};

struct InheritedLocks {
  SwarmConsentLockDoc doc{};
  bool authoritative = true;  // False: the file said nothing (unreadable).
};

// The five consent fields a lock can concern.
bool IsConsentField(std::string_view key);

std::filesystem::path ConsentLockPath(const std::filesystem::path& agent_home);
// The engine's swarm configuration, touched to make it reload.
std::filesystem::path SwarmConfigPath(const std::filesystem::path& agent_home);

// The inherited file's bytes: a paced open (10 … 320 ms), regular files only,
// at most 1 MiB. Over: "<path>: inherited swarm consent lock file exceeds
// 1048576 bytes".
Result<std::string> ReadBoundedConsentFile(const std::filesystem::path& path);
// An error that says nothing about the file's locks: neither a missing file
// nor the size error.
bool InheritedConsentUnreadable(const Error& err);
bool InheritedConsentReadable(const std::filesystem::path& path);
// The inherited source and locks; no path: none, authoritative.
InheritedLocks ReadInheritedConsentLocks(const std::filesystem::path& path);

// The inherited locks with every key of `off` set to false; the source joins
// the inherited one and the labels of the origins with " · ".
SwarmConsentLockDoc MergeSwarmConsentLocks(const SwarmConsentLockDoc& inherited, const ConsentOff& off);
// Keys of boolean locks that are consent fields, sorted.
std::vector<std::string> LockedConsentFields(const SwarmConsentLockDoc& doc);
// The policy's locked-off consent fields, sorted.
std::vector<std::string> LockedConsentFields(const ConsentOff& off);

std::string EncodeSwarmConsentLockDoc(const SwarmConsentLockDoc& doc);
// Encodes and replaces the file (owner-only); returns the identity of the
// write.
Result<ProjectionFileIdentity> WriteSwarmConsentLockFile(const std::filesystem::path& path,
                                                         const SwarmConsentLockDoc& doc);

}  // namespace zolt::sidecar::lockfiles
