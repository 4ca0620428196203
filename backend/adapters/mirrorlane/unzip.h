#pragma once
// Bounded extraction of a store's zip bundle into a fresh directory: every
// entry path is checked before anything is written, links are refused, and
// the whole archive may inflate to a fixed budget only.
//
// Thread-safety: any thread; one destination per call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::mirrorlane {

// Marks an extraction failure the archive itself caused (as opposed to the
// disk); its text is the cause's text.
struct BadArchiveError final : ErrorNode {
  explicit BadArchiveError(Error err) : err(std::move(err)) {}
  Error err;
  std::string Text() const override { return err.Text(); }
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};
bool IsBadArchive(const Error& err);

inline constexpr int64_t kBundleInflateCap = 1073741824;
// Entries any archive may declare when a store sets no lower ceiling.
inline constexpr int64_t kArchiveEntryCeiling = 10000;

struct UnzipRules {
  // More entries fail "bundle declares %d entries, above the %d entry ceiling".
  int64_t max_entries = kArchiveEntryCeiling;
  // Names a store keeps for itself ("zip entry %q: reserved store artifact name").
  std::function<bool(std::string_view name)> reserved{};
  // Bytes all entries may inflate to together ("bundle inflates past %d bytes").
  int64_t inflate_cap = kBundleInflateCap;
};

// Extracts `payload` into the existing directory `destination`. Archive
// failures (BadArchiveError): "zip open: %w", the entry ceiling, "zip entry
// %q: <EntryPathProblem>", the reserved names, "zip entry %q: symlink entries
// are forbidden in bundles", "path escape inside payload: %s", "extract %q:
// %w" and the inflate cap. Disk failures are plain errors. Directories are
// made 0755; files take the entry's permission bits (without setuid, setgid
// or sticky), 0644 when the entry has none.
Result<void> UnzipBundle(const std::filesystem::path& payload, const std::filesystem::path& destination,
                         const UnzipRules& rules);

}  // namespace zolt::mirrorlane
