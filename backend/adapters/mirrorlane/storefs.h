#pragma once
// File work shared by the verified stores: temporary directories this process
// owns (so a sweep never takes another task's work), the sweep of stale ones
// left by an earlier run, the per-root write lock, joins that cannot leave a
// payload, the zip entry path rules and the durable JSON write.
//
// Thread-safety: every function and OwnedDirs may be used from any thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"

namespace zolt::mirrorlane {

// The moment the lane code was initialised at start-up; stores treat
// temporary directories modified before it as stale.
std::filesystem::file_time_type ProcessStartTime();

// A registry of temporary directories this process made and still uses.
class OwnedDirs {
 public:
  // Creates "<dir>/<prefix><random>" (mode 0700), records its clean path and
  // returns it. Error: PathError "mkdir".
  Result<std::string> MkdirTemp(const std::filesystem::path& dir, std::string_view prefix);
  // Forgets `path`; nothing for "".
  void Release(std::string_view path);
  bool Holds(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> paths_;  // Guarded by mu_.
};

// The real subdirectories (not links) of `dir` whose names start with one of
// `prefixes`, that `owned` does not hold, modified before `before`. An absent
// `dir` gives none; one that is not a real directory fails "sweep %s: not a
// real directory".
Result<std::vector<std::string>> StaleTempDirs(const std::filesystem::path& dir,
                                               const std::vector<std::string>& prefixes, const OwnedDirs& owned,
                                               std::filesystem::file_time_type before);
// Removes every directory StaleTempDirs lists; the first failure is returned.
Result<void> SweepStaleTemp(const std::filesystem::path& dir, const std::vector<std::string>& prefixes,
                            const OwnedDirs& owned, std::filesystem::file_time_type before);

// Removes the downloads an earlier run left in `staging`: regular files
// "<key>.part" and "<key><payload_ext>" modified before `before` whose key is
// not in `keep` (the current request's). Failures are ignored: a crash could
// otherwise leave up to a download's cap per asset for good.
void SweepStaleDownloads(const std::filesystem::path& staging, std::string_view payload_ext,
                         const std::set<std::string>& keep, std::filesystem::file_time_type before);

// The process-wide mutex of a store root, keyed by its exact clean absolute
// path, made on first use and kept for the life of the process.
std::shared_ptr<std::mutex> RootWriteLock(std::string_view root);

// `rel` joined under `root` and cleaned. Error: "path escape inside payload:
// %s" when the result, relative to the clean root, is "..", below "../" or
// absolute.
Result<std::string> SafeJoin(std::string_view root, std::string_view rel);

// The stores' name pattern: 1 to 96 characters of letters, digits, ".", "_"
// and "-", the first a letter or digit.
bool ValidName(std::string_view name);
// Exactly 64 characters of 0-9 and a-f.
bool ValidDigest(std::string_view digest);

// What is wrong with a zip entry path, or "": "empty entry path", "NUL byte in
// entry path", "backslash in entry path (zip paths are '/'-separated)",
// "absolute entry path", "path traversal ('..' segment)".
std::string EntryPathProblem(std::string_view name);

// `value` as JSON with two-space indentation and a final newline, written to a
// ".tmp-*" file beside `path`, synced, closed and renamed over it, then the
// directory synced. The temporary file is removed on any failure.
Result<void> WriteJSONDurable(const std::filesystem::path& path, const nlohmann::ordered_json& value);

}  // namespace zolt::mirrorlane
