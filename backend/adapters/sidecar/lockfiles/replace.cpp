#include "backend/adapters/sidecar/lockfiles/replace.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar::lockfiles {
namespace {

// rename(2) cannot move a file over a directory; exchanging the two keeps the
// replacement atomic for a reader, and the directory, now at the temporary
// name, is removed afterwards.
Result<void> MoveOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto renamed = sys::Rename(from, to);
  if (renamed || !errors::HasErrno(renamed.error(), {EISDIR, ENOTEMPTY, EEXIST})) return renamed;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
    return Fail(errors::PathErrno("rename", to.string(), errno));
  }
  std::error_code ignored;
  std::filesystem::remove_all(from, ignored);
  return Ok();
}

}  // namespace

Result<ProjectionFileIdentity> ReplaceProjectionFile(const std::filesystem::path& path, std::string_view bytes) {
  const auto dir = path.parent_path();
  TRY_CTX(sys::MkdirAll(dir, 0700), "create {}", dir.string());
  StatIdentity written;
  auto replaced = atomicfile::AtomicWriteFunc(
      path,
      [&](sys::File& temp) -> Result<void> {
        TRY(temp.Write(bytes));
        written = StatOpenFile(temp.fd());
        return Ok();
      },
      {.fsync = true, .rename = MoveOver, .private_file = true});
  if (!replaced) return Fail(replaced.error());
  return WrittenProjectionIdentity(written, bytes);
}

}  // namespace zolt::sidecar::lockfiles
