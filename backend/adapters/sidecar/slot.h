#pragma once
// The executable slot: the per-user directory the carried engine is unpacked
// into, checked against the build's digest, reused while it matches, and
// replaced through a staging file and one rename (so the slot binary is
// always a complete file, also with several processes unpacking at once).
// The copy a fresh write replaces is kept under its digest, so switching back
// needs no unpacking.
//
// Layout under the slot root:
//   <root>/linux-amd64/zolt-cli                   the slot binary
//   <root>/linux-amd64/zolt-cli.embedded.sha256   payload digest and a newline
//   <root>/linux-amd64/zolt-cli.extracted.sha256  {"digest","size","mtime"} line
//   <root>/linux-amd64/zolt-cli.incoming-<pid>-<n>  staging file of a write
//   <root>/linux-amd64/zolt-cli.stale-<pid>-<n>     an old binary set aside
//   <root>/linux-amd64/versions/<digest>-zolt-cli   a kept earlier version
//
// Thread-safety: any thread; no lock serialises whole extractions.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar {

class ProcessStartOwner;

// Applied to a reused slot binary, or to a fresh staging file before it is
// published. Its ErrSupervisorClosed ends the extraction; other failures are
// logged and ignored.
using AdjustFunc = std::function<Result<void>(const std::filesystem::path& path)>;

// "linux-amd64" (or "linux-arm64"): the slot's platform tag.
std::string PlatformTag();

// Where the slot of an agent home lives.
struct SlotPlace {
  // The slot root. For the default agent home:
  // $XDG_CONFIG_HOME/zolt-desktop/sidecar (~/.config when unset; the
  // temporary directory without a home); else <agent home>/desktop/sidecar.
  std::filesystem::path root{};
  // A directory on the way that is created owner-only (the agent home's
  // `desktop`), or empty.
  std::filesystem::path private_dir{};
  // The slot of the earlier layout under $XDG_DATA_HOME, removed after a
  // fresh write; empty for other agent homes.
  std::filesystem::path legacy_slot{};
};
SlotPlace SidecarSlotPlace(const std::filesystem::path& agent_home);

// The payload as the executable's bytes. Errors: "open embedded gzip: ...",
// "decode embedded gzip: ...", "unsupported embedded sidecar encoding \"x\"".
Result<std::string> DecodeEmbeddedBinary(std::span<const std::byte> bytes, std::string_view encoding);

// Makes the slot binary match the payload and returns its path. A warm slot,
// whose extracted-digest sentinel names the expected digest (release
// integrity) or else `content_digest` (what the build recorded of the
// payload) and still describes the file's size and modification time, is
// used without decompressing or hashing anything. With release integrity on,
// a slot binary (or a kept version) with the expected digest is used without
// decompressing the payload; a payload whose digest differs from the expected
// one fails "embedded zolt-cli digest mismatch: got <x> want <y>" and leaves
// the slot untouched. Blocks on disk I/O.
Result<std::filesystem::path> ExtractEmbeddedWithAdjust(std::span<const std::byte> bytes, std::string_view file_name,
                                                        std::string_view encoding, const AdjustFunc& adjust,
                                                        const SlotPlace& place,
                                                        std::string_view content_digest = {});

// The adjustment bound to `owner`: leaves the file as it is, and fails with
// ErrSupervisorClosed once the owner is closed.
AdjustFunc PostExtractAdjustOwned(ProcessStartOwner& owner);

// Replaces `target` with `replacement`; when the direct rename fails, the
// target is moved aside (".stale-<pid>-<n>") first and moved back when the
// second rename fails too. Error: the first rename's.
Result<void> ReplaceBusyBinary(const std::filesystem::path& target, const std::filesystem::path& replacement);

// Removes ".stale-" leftovers of `file_name` in `dir` at once and
// ".incoming-" leftovers older than an hour; directories are never touched.
void CleanupStaleSidecarBinaries(const std::filesystem::path& dir, std::string_view file_name);

// <slot dir>/versions/<lower-case digest>-<file name>.
std::filesystem::path KeptKernelPath(const std::filesystem::path& slot_dir, std::string_view file_name,
                                     std::string_view digest);

// Keeps only the newest kept version, and not even that one when it is more
// than 7 days older than `now`.
void PruneKeptKernels(const std::filesystem::path& slot_dir, std::string_view file_name,
                      std::chrono::system_clock::time_point now);

// The digest an extracted-digest sentinel records (JSON or the older bare
// digest line), or none when it is missing, unreadable, over 1024 bytes or
// malformed.
std::optional<std::string> ReadExtractedDigestSentinel(const std::filesystem::path& path);

}  // namespace zolt::sidecar
