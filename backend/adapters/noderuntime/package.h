#pragma once
// The few rules other modules need around an npm package on disk: its
// manifest's name, version and bin, and the script a bin command runs. Never
// fails: a package that breaks a rule gives an empty answer. Any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::noderuntime {

// Manifest limit of the callers in this module.
inline constexpr std::size_t kManifestLimit = 262144;

struct PackageManifest {
  std::string name{};
  std::string version{};
  std::string bin{};  // The raw JSON of `bin` (a text or an object of texts), or empty.
};

// `name`, `version` and the raw `bin` of `dir/package.json`: the first JSON
// value within `limit` bytes; what follows it is never read. nullopt when the
// file cannot be opened or no value decodes within the limit.
std::optional<PackageManifest> ReadPackageManifest(const std::filesystem::path& dir, std::size_t limit);

// The script that the package's bin entry `command` runs, as `dir` joined with
// the entry; empty when there is none or it is unsafe: package.json or the
// script a link, an extension other than ".js" (any case), or a script outside
// the package, lexically or through links.
std::string PackageBinEntry(const std::filesystem::path& dir, std::string_view command, std::size_t limit);

}  // namespace zolt::noderuntime
