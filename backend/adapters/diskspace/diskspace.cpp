#include "backend/adapters/diskspace/diskspace.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace zolt::diskspace {

Result<std::uint64_t> Available(const std::filesystem::path& path) {
  struct ::statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return Fail(errors::PathErrno("statvfs", path.native(), errno));
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace zolt::diskspace
