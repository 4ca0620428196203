#include "backend/modules/permissions/store/store.h"

#include "backend/platform/managedtrust/managedtrust.h"
#include "backend/adapters/fsio/atomic_write.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "backend/primitives/sys/file.h"

namespace zolt::permissions {

Result<void> FileStore::AtomicWrite(const std::filesystem::path& path, std::string_view bytes) {
  return fsio::AtomicWrite(path, bytes, {.perm = 0600, .unique_temp = true, .fsync = true});
}

Result<void> FileStore::EnsureDir(const std::filesystem::path& dir) { return sys::MkdirAll(dir, 0755); }

Result<void> FileStore::Quarantine(const std::filesystem::path& path) {
  return fsretry::Rename(path, std::filesystem::path(path.string() + ".corrupt"));
}

Result<std::string> FileStore::ReadBoundedFile(const std::filesystem::path& path, std::int64_t limit,
                                               std::string_view label) {
  return boundedread::ReadBoundedFile(path, limit, label);
}

Result<ManagedFileRead> FileStore::ReadManagedFile(const std::filesystem::path& path, std::int64_t limit,
                                                   std::string_view label) {
  bool trusted = false;
  // The trust is judged on the very descriptor that is read, so a file swapped
  // between the check and the read cannot borrow the checked one's standing.
  const boundedread::Opener opener = [&trusted](const std::filesystem::path& p) -> Result<sys::File> {
    sys::File file = TRY(datafile::Open(p));
    trusted = !managedtrust::ManagedSettingsTrustRefusal(file, p).has_value();
    return file;
  };
  std::string bytes = TRY(boundedread::ReadBoundedFileWith(opener, path, limit, label));
  return ManagedFileRead{std::move(bytes), trusted};
}

}  // namespace zolt::permissions
