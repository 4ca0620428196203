#include "backend/adapters/fsio/maintenance_files.h"

#include <system_error>

#include "backend/adapters/fsio/atomic_write.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/sys/file.h"

namespace zolt::fsio {

Result<std::string> MaintenanceFiles::ReadBoundedFile(const std::filesystem::path& path, std::int64_t limit,
                                                      std::string_view label) const {
  return boundedread::ReadBoundedFile(path, limit, label);
}

Result<void> MaintenanceFiles::WriteAtomic(const std::filesystem::path& path, std::string_view data, mode_t perm,
                                           bool flush) const {
  return AtomicWrite(path, data, {.perm = perm, .fsync = flush});
}

Result<void> MaintenanceFiles::MkdirAll(const std::filesystem::path& path, mode_t perm) const {
  return sys::MkdirAll(path, perm);
}

Result<void> MaintenanceFiles::Remove(const std::filesystem::path& path) const { return sys::Remove(path); }

Result<void> MaintenanceFiles::RemoveAll(const std::filesystem::path& path) const {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(errors::PathErrno("unlinkat", path.native(), ec.value()));
  return Ok();
}

}  // namespace zolt::fsio
