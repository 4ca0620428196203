#pragma once
// The file port of the permission policy, so tests can make a write fail.
// Thread-safety: the file implementation is stateless; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::permissions {

struct ManagedFileRead {
  std::string bytes;
  // Only root can have written the file (root-owned, closed to other
  // writers, up to "/"). The rules file sits in the user-writable agent home,
  // so its allow rules count only when this holds.
  bool trusted = false;
};

class Store {
 public:
  virtual ~Store() = default;
  // Atomic write, mode 0600, unique temp, flushed before the rename.
  virtual Result<void> AtomicWrite(const std::filesystem::path& path, std::string_view bytes) = 0;
  // The folder and its parents, mode 0755.
  virtual Result<void> EnsureDir(const std::filesystem::path& dir) = 0;
  // Renames `path` to "<path>.corrupt", replacing an earlier copy.
  virtual Result<void> Quarantine(const std::filesystem::path& path) = 0;
  // A regular file of at most `limit` bytes, else "<label> is too large or
  // corrupt: exceeds <limit> byte limit"; ErrNotExist when missing.
  virtual Result<std::string> ReadBoundedFile(const std::filesystem::path& path, std::int64_t limit,
                                              std::string_view label) = 0;
  // As ReadBoundedFile, with the trust of the file read.
  virtual Result<ManagedFileRead> ReadManagedFile(const std::filesystem::path& path, std::int64_t limit,
                                                  std::string_view label) = 0;
};

class FileStore final : public Store {
 public:
  Result<void> AtomicWrite(const std::filesystem::path& path, std::string_view bytes) override;
  Result<void> EnsureDir(const std::filesystem::path& dir) override;
  Result<void> Quarantine(const std::filesystem::path& path) override;
  Result<std::string> ReadBoundedFile(const std::filesystem::path& path, std::int64_t limit,
                                      std::string_view label) override;
  Result<ManagedFileRead> ReadManagedFile(const std::filesystem::path& path, std::int64_t limit,
                                          std::string_view label) override;
};

}  // namespace zolt::permissions
