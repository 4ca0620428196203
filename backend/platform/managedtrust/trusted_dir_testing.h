#pragma once
// Test-only: a fresh root-owned folder closed to others, for files a release
// build must trust. /tmp is world-writable, so nothing below it is ever
// trusted: the folder goes beside the test program when every folder above it
// is root-owned and closed to others (the build tree in CI), else under /run.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace zolt::managedtrust {

// Why files below `dir` can never be trusted here, or empty.
inline std::string UnsuitableForTrust(const std::filesystem::path& dir) {
  if (::geteuid() != 0) return "needs root (files owned by root and chown to 65534)";
  for (std::filesystem::path p = dir;; p = p.parent_path()) {
    struct ::stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0 || S_ISLNK(st.st_mode)) {
      return fmt::format("{} is not a root-owned folder closed to others", p.string());
    }
    if (p == p.parent_path()) break;
  }
  return {};
}

class TrustedDir {
 public:
  explicit TrustedDir(std::string_view name = "managedtrust") {
    std::filesystem::path base = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    if (!UnsuitableForTrust(base).empty() && UnsuitableForTrust("/run").empty()) base = "/run";
    std::string pattern = (base / fmt::format("{}.XXXXXX", name)).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    dir_ = pattern;
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  }
  ~TrustedDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TrustedDir(const TrustedDir&) = delete;
  TrustedDir& operator=(const TrustedDir&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string Unsuitable() const { return UnsuitableForTrust(dir_); }

 private:
  std::filesystem::path dir_;
};

}  // namespace zolt::managedtrust
