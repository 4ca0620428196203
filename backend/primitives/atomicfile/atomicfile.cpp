#include "backend/primitives/atomicfile/atomicfile.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "backend/primitives/fsretry/fsretry.h"
#include "backend/primitives/secretfile/secretfile.h"
#include "backend/primitives/sys/random.h"

namespace zolt::atomicfile {
namespace {

constexpr mode_t kDefaultPerm = 0644;
constexpr int kUniqueAttempts = 10000;
// Between the target's name and the random part of a unique or private name.
constexpr std::string_view kTempInfix = ".tmp.";
// The random part secretfile::CreateTemp appends to a private name.
constexpr std::size_t kPrivateDigits = 16;

std::filesystem::path ParentDir(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// A new file "<name>.tmp.<random decimal>" beside the target, owner read and
// write; a fresh number on a name collision.
Result<sys::File> CreateUniqueTemp(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  const std::string prefix = path.filename().native() + std::string(kTempInfix);
  Error last = errors::ErrExist;
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    std::array<unsigned char, 4> random{};
    TRY(sys::RandomBytes(random));
    const std::uint32_t number = (std::uint32_t{random[0]} << 24) | (std::uint32_t{random[1]} << 16) |
                                 (std::uint32_t{random[2]} << 8) | std::uint32_t{random[3]};
    auto file = sys::Open(parent / (prefix + std::to_string(number)), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (file.has_value() || !errors::Is(file.error(), errors::ErrExist)) return file;
    last = file.error();
  }
  return Fail(last);
}

// Removes the temporary file on every way out until the rename has published it.
class TempCleanup {
 public:
  explicit TempCleanup(std::string path) : path_(std::move(path)) {}
  ~TempCleanup() {
    if (armed_) (void)sys::Remove(path_);  // Best effort: the write already failed.
  }
  TempCleanup(const TempCleanup&) = delete;
  TempCleanup& operator=(const TempCleanup&) = delete;
  void Disarm() { armed_ = false; }

 private:
  std::string path_;
  bool armed_ = true;
};

Result<sys::File> OpenTemp(const std::filesystem::path& path, const AtomicWriteOptions& options, mode_t perm) {
  const std::string& target = path.native();
  if (options.private_file) {
    return TRY_CTX(secretfile::CreateTemp(ParentDir(path), path.filename().native() + std::string(kTempInfix)),
                   "create private temp for {}", target);
  }
  sys::File file;
  if (options.unique_temp) {
    file = TRY_CTX(CreateUniqueTemp(path), "create temp for {}", target);
  } else {
    const std::string temp = target + ".tmp";
    file = TRY_CTX(sys::Open(temp, O_WRONLY | O_CREAT | O_TRUNC, perm), "open temp {}", temp);
  }
  // The creation mode passed through the umask; the file gets exactly `perm`.
  if (auto changed = file.Chmod(perm); !changed.has_value()) {
    const std::string temp = file.name();
    (void)file.Close();
    (void)sys::Remove(temp);
    return Fail(errors::Wrap(changed.error(), "chmod temp " + temp));
  }
  return file;
}

}  // namespace

std::string PublishedError::Text() const {
  return "file published, durability unconfirmed for " + path + ": " + err.Text();
}

Result<void> AtomicWriteFunc(const std::filesystem::path& path, const WriteFunc& write,
                             const AtomicWriteOptions& options) {
  const mode_t perm = options.perm != 0 ? options.perm : kDefaultPerm;
  sys::File file = TRY(OpenTemp(path, options, perm));
  const std::string temp = file.name();
  TempCleanup cleanup(temp);

  if (auto written = write(file); !written.has_value()) {
    (void)file.Close();
    return Fail(errors::Wrap(written.error(), "write temp " + temp));
  }
  if (options.fsync) {
    if (auto synced = file.Sync(); !synced.has_value()) {
      (void)file.Close();
      return Fail(errors::Wrap(synced.error(), "sync temp " + temp));
    }
  }
  TRY_CTX(file.Close(), "close temp {}", temp);
  auto renamed = options.rename ? options.rename(temp, path) : fsretry::Rename(temp, path);
  if (!renamed.has_value()) {
    return Fail(errors::Wrap(renamed.error(), "rename temp " + temp + " to " + path.native()));
  }
  cleanup.Disarm();
  if (options.fsync) return SyncPublished(path, options.sync_parent);
  return Ok();
}

Result<void> SyncPublished(const std::filesystem::path& path, const SyncDirFunc& sync_dir) {
  const std::filesystem::path dir = ParentDir(path);
  // A rename is durable only once the directory holding the new entry is on
  // disk; on Linux that takes an fsync of the directory itself.
  auto synced = sync_dir ? sync_dir(dir) : sys::FsyncDirectory(dir);
  if (!synced.has_value()) return Fail(errors::Make<PublishedError>(path.native(), synced.error()));
  return Ok();
}

bool IsPrivateTempName(std::string_view target_name, std::string_view name) {
  if (name.size() != target_name.size() + kTempInfix.size() + kPrivateDigits) return false;
  if (!name.starts_with(target_name) || name.substr(target_name.size(), kTempInfix.size()) != kTempInfix) {
    return false;
  }
  const std::string_view digits = name.substr(target_name.size() + kTempInfix.size());
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace zolt::atomicfile
