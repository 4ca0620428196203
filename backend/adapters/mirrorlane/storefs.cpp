#include "backend/adapters/mirrorlane/storefs.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/fsio/atomic_write.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/path.h"

namespace zolt::mirrorlane {
namespace {

namespace fs = std::filesystem;

// Taken when this library is initialised, before any store can run.
const fs::file_time_type kProcessStart = fs::file_time_type::clock::now();

bool HasPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

fs::file_time_type ProcessStartTime() { return kProcessStart; }

Result<std::string> OwnedDirs::MkdirTemp(const fs::path& dir, std::string_view prefix) {
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(errors::PathErrno("mkdir", pattern, errno));
  std::string path = sys::CleanPath(pattern);
  std::lock_guard lock(mu_);
  paths_.insert(path);
  return path;
}

void OwnedDirs::Release(std::string_view path) {
  if (path.empty()) return;
  std::lock_guard lock(mu_);
  paths_.erase(sys::CleanPath(path));
}

bool OwnedDirs::Holds(std::string_view path) const {
  std::lock_guard lock(mu_);
  return paths_.contains(sys::CleanPath(path));
}

Result<std::vector<std::string>> StaleTempDirs(const fs::path& dir, const std::vector<std::string>& prefixes,
                                               const OwnedDirs& owned, fs::file_time_type before) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(status)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return Fail(fmt::format("sweep {}: {}", dir.string(), ec.message()));
    return std::vector<std::string>{};
  }
  if (!fs::is_directory(status)) return Fail(fmt::format("sweep {}: not a real directory", dir.string()));
  std::vector<std::string> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!HasPrefix(name, prefixes)) continue;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
    const std::string path = sys::CleanPath(it->path().string());
    if (owned.Holds(path)) continue;
    const fs::file_time_type modified = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec || modified >= before) continue;
    stale.push_back(path);
  }
  if (ec) return Fail(fmt::format("sweep {}: {}", dir.string(), ec.message()));
  return stale;
}

Result<void> SweepStaleTemp(const fs::path& dir, const std::vector<std::string>& prefixes, const OwnedDirs& owned,
                            fs::file_time_type before) {
  const std::vector<std::string> stale = TRY(StaleTempDirs(dir, prefixes, owned, before));
  std::optional<Error> first;
  for (const std::string& path : stale) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && !first) first = errors::PathErrno("remove", path, ec.value());
  }
  if (first) return Fail(*first);
  return Ok();
}

void SweepStaleDownloads(const fs::path& staging, std::string_view payload_ext, const std::set<std::string>& keep,
                         fs::file_time_type before) {
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const std::string ext = path.extension().string();
    std::error_code entry_ec;
    if ((ext != ".part" && ext != payload_ext) || keep.contains(path.stem().string()) ||
        !it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) {
      continue;
    }
    if (fs::last_write_time(path, entry_ec) < before && !entry_ec) fs::remove(path, entry_ec);
  }
}

std::shared_ptr<std::mutex> RootWriteLock(std::string_view root) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;  // Guarded by mu; never shrinks.
  Result<std::string> abs = sys::AbsPath(root);
  const std::string key = sys::CleanPath(abs ? *abs : std::string(root));
  std::lock_guard lock(mu);
  std::shared_ptr<std::mutex>& slot = locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<std::string> SafeJoin(std::string_view root, std::string_view rel) {
  const std::string clean_root = sys::CleanPath(root);
  const std::string joined = sys::CleanPath(clean_root + "/" + std::string(rel));
  const std::optional<std::string> inside = sys::RelPath(clean_root, joined);
  if (!inside || *inside == ".." || inside->starts_with("../") || inside->starts_with('/')) {
    return Fail(fmt::format("path escape inside payload: {}", rel));
  }
  return joined;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 96 || name[0] == '.' || name[0] == '_' || name[0] == '-') return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ValidDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string EntryPathProblem(std::string_view name) {
  if (name.empty()) return "empty entry path";
  if (name.find('\0') != std::string_view::npos) return "NUL byte in entry path";
  if (name.find('\\') != std::string_view::npos) return "backslash in entry path (zip paths are '/'-separated)";
  if (name.starts_with('/')) return "absolute entry path";
  for (std::string_view segment : sys::SplitPath(name)) {
    if (segment == "..") return "path traversal ('..' segment)";
  }
  return "";
}

Result<void> WriteJSONDurable(const fs::path& path, const nlohmann::ordered_json& value) {
  const std::string text = value.dump(2) + "\n";
  std::string temp = (path.parent_path() / ".tmp-XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(errors::PathErrno("createtemp", temp, errno));
  sys::File file(sys::UniqueFd(fd), temp);
  auto fail = [&](Error err) -> Result<void> {
    if (file.valid()) (void)file.Close();
    (void)::unlink(temp.c_str());
    return Fail(std::move(err));
  };
  if (Result<void> wrote = file.Write(text); !wrote) return fail(wrote.error());
  if (Result<void> synced = file.Sync(); !synced) return fail(synced.error());
  if (Result<void> closed = file.Close(); !closed) return fail(closed.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errors::PathErrno("rename", temp, errno));
  return fsio::SyncDirectory(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

}  // namespace zolt::mirrorlane
