#include "backend/adapters/noderuntime/package.h"

#include <sys/stat.h>

#include "backend/adapters/noderuntime/json_read.h"
#include "backend/adapters/noderuntime/lookup.h"
#include "backend/primitives/sys/file.h"

namespace zolt::noderuntime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool IsRegularNoFollow(const fs::path& path) {
  const auto info = sys::Lstat(path);
  return info && S_ISREG(info->st_mode);
}

bool HasJsExtension(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = path.substr(dot);
  return ext.size() == 3 && ext[0] == '.' && (ext[1] == 'j' || ext[1] == 'J') && (ext[2] == 's' || ext[2] == 'S');
}

// The relative script path `bin` names for `command`, or empty.
std::string BinPath(const PackageManifest& manifest, std::string_view command) {
  if (manifest.bin.empty()) return {};
  const auto bin = DecodeWhole(manifest.bin);
  if (!bin) return {};
  if (bin->is_string()) {
    // A text bin is the package's one command, named after the package
    // without its scope.
    const auto slash = manifest.name.rfind('/');
    const std::string own = slash == std::string::npos ? manifest.name : manifest.name.substr(slash + 1);
    return command == own ? bin->get<std::string>() : std::string();
  }
  if (!bin->is_object()) return {};
  for (const auto& [key, value] : bin->items()) {
    if (!value.is_string()) return {};
  }
  const auto it = bin->find(std::string(command));
  return it == bin->end() ? std::string() : it->get<std::string>();
}

}  // namespace

std::optional<PackageManifest> ReadPackageManifest(const fs::path& dir, std::size_t limit) {
  const auto value = ReadFirstValue(dir / "package.json", limit);
  if (!value || !value->is_object()) return std::nullopt;
  const auto name = TextMember(*value, "name");
  const auto version = TextMember(*value, "version");
  if (!name || !version) return std::nullopt;
  PackageManifest manifest{.name = *name, .version = *version};
  if (const auto bin = value->find("bin"); bin != value->end() && !bin->is_null()) manifest.bin = bin->dump();
  return manifest;
}

std::string PackageBinEntry(const fs::path& dir, std::string_view command, std::size_t limit) {
  if (!IsRegularNoFollow(dir / "package.json")) return {};
  const auto manifest = ReadPackageManifest(dir, limit);
  if (!manifest) return {};
  const std::string rel = BinPath(*manifest, command);
  if (rel.empty()) return {};
  const fs::path script = JoinClean(dir, rel);
  if (!HasJsExtension(script.string())) return {};
  if (!PathInside(dir, script)) return {};
  if (!IsRegularNoFollow(script)) return {};
  std::error_code ec;
  const fs::path real_script = fs::canonical(script, ec);
  if (ec) return {};
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec || !PathInside(real_dir, real_script)) return {};
  return script.string();
}

}  // namespace zolt::noderuntime
