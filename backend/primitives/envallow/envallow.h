#pragma once
// The "envAllow" lists of the user's settings files and of the administrator's
// managed settings file: names and patterns of environment variables that
// child processes may receive although their lane would drop them. The lists
// are concatenated as written, in file order (settings.json, then
// settings.local.json of the agent home, then the managed file), and reused
// for 15 s. A file that is missing, not a regular file, over 1 MiB, not a
// JSON object, or whose "envAllow" is not a list of texts contributes nothing.
// settings.json and settings.local.json are read under the shared side of
// their transaction lock, so a rewrite in progress is never read half-done.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::envallow {

// Opens the managed settings file (its owner decides how).
using OpenFunc = std::function<Result<sys::File>(const std::filesystem::path& path)>;
// The current lists; never fails.
using ItemsFunc = std::function<std::vector<std::string>()>;

inline constexpr auto kCacheLifetime = std::chrono::seconds(15);
inline constexpr std::int64_t kMaxFileBytes = 1024 * 1024;

// Thread-safety: Items may be called from any thread; one caller reads the
// files while the others wait for its result.
class Reader {
 public:
  // Reads <agent_home>/settings.json and <agent_home>/settings.local.json when
  // `agent_home` is not empty, then `managed_settings_path` when not empty,
  // opened with `open_managed` (the plain data-file open when empty).
  // `clock` is not owned and must outlive the reader.
  Reader(const std::filesystem::path& agent_home, const std::filesystem::path& managed_settings_path,
         const clock::Clock& clock, OpenFunc open_managed = {});

  std::vector<std::string> Items();

 private:
  std::vector<std::filesystem::path> paths_;
  std::filesystem::path managed_;
  const clock::Clock& clock_;
  OpenFunc open_managed_;

  std::mutex mu_;  // Guards the cache and serialises the reads.
  std::optional<clock::SteadyTime> cached_at_;
  std::vector<std::string> cached_;
};

// The items operation of a new reader on the system clock, for the settings
// allow provider of the child-process environment.
ItemsFunc Provider(const std::filesystem::path& agent_home, const std::filesystem::path& managed_settings_path,
                   OpenFunc open_managed);

}  // namespace zolt::envallow
