#pragma once
// The stateless file port handed to maintenance and reset code. Blocking I/O;
// any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::fsio {

struct MaintenanceFiles {
  // boundedread::ReadBoundedFile.
  Result<std::string> ReadBoundedFile(const std::filesystem::path& path, std::int64_t limit,
                                      std::string_view label) const;
  // AtomicWrite with `perm` and `flush` (fsync), other options at their defaults.
  Result<void> WriteAtomic(const std::filesystem::path& path, std::string_view data, mode_t perm, bool flush) const;
  // sys::MkdirAll.
  Result<void> MkdirAll(const std::filesystem::path& path, mode_t perm) const;
  Result<void> Remove(const std::filesystem::path& path) const;
  Result<void> RemoveAll(const std::filesystem::path& path) const;
};

}  // namespace zolt::fsio
