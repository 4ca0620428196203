#include "backend/adapters/fsio/atomic_write.h"

#include <fcntl.h>

#include <vector>

#include "backend/primitives/fsretry/fsretry.h"

namespace zolt::fsio {

Result<void> AtomicWrite(const std::filesystem::path& path, std::string_view data, const AtomicWriteOptions& options) {
  return atomicfile::AtomicWriteFunc(path, [data](sys::File& temp) { return temp.Write(data); }, options);
}

Result<void> ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return fsretry::Rename(from, to);
}

Result<void> SyncDirectory(const std::filesystem::path& dir) {
  if (dir.native().find('\0') != std::string::npos) {
    return Fail(errors::Wrap(errors::ErrInvalid, "encode directory for sync"));
  }
  sys::File file = TRY_CTX(sys::Open(dir, O_RDONLY | O_DIRECTORY), "open directory for sync");
  std::vector<Error> failures;
  if (auto synced = file.Sync(); !synced.has_value()) failures.push_back(errors::Wrap(synced.error(), "flush directory"));
  if (auto closed = file.Close(); !closed.has_value()) {
    failures.push_back(errors::Wrap(closed.error(), "close directory handle"));
  }
  if (!failures.empty()) return Fail(errors::Join(std::move(failures)));
  return Ok();
}

}  // namespace zolt::fsio
