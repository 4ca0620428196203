// Run snapshots and projection sources: private, verified copies of a held
// generation's payload. A single-file snapshot is made read-only (0500) in an
// owner-only directory and held open; since the owner could still change it,
// every Confirm hashes it again through the held handle.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/genstore/file_io.h"
#include "backend/adapters/cliinstall/genstore/payload_tree.h"
#include "backend/adapters/cliinstall/genstore/store.h"
#include "backend/adapters/cliinstall/genstore/store_internal.h"
#include "backend/adapters/cliinstall/oplocks/durable_file.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/sys/random.h"

namespace zolt::cliinstall::genstore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSmokeDir = "verified-smoke";
constexpr std::string_view kProjectionDir = ".projection-work";
constexpr int kMaxTempNames = 10'000;

// 13 waits of 10, 20, ... 130 ms: at most 910 ms for a file a running tool
// still holds.
std::span<const fsretry::Wait> SnapshotRemovalSchedule() {
  static const std::array<fsretry::Wait, 13> kWaits = [] {
    std::array<fsretry::Wait, 13> waits{};
    for (std::size_t i = 0; i < waits.size(); ++i) waits[i] = fsretry::Wait(10 * (i + 1));
    return waits;
  }();
  return kWaits;
}

Error Plain(std::string text) { return Error(std::move(text)); }

Error JoinAll(Error first, std::initializer_list<const Result<void>*> more) {
  std::vector<Error> all{std::move(first)};
  for (const Result<void>* r : more) {
    if (!*r) all.push_back(r->error());
  }
  return errors::Join(std::move(all));
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A random decimal name part, as temporary-file facilities draw it.
Result<std::string> RandomNumber() {
  std::array<unsigned char, 4> bytes{};
  TRY(sys::RandomBytes(bytes));
  uint32_t n = 0;
  for (unsigned char b : bytes) n = (n << 8) | b;
  return std::to_string(n);
}

// Creates a new directory <dir>/<prefix><n>; the name is drawn again while
// taken.
Result<std::string> MakeTempDir(const fs::path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kMaxTempNames; ++attempt) {
    const std::string path = (dir / (std::string(prefix) + TRY(RandomNumber()))).string();
    auto made = sys::Mkdir(path, 0700);
    if (made) return path;
    if (!errors::Is(made.error(), errors::ErrExist)) return Fail(made.error());
  }
  return Fail(errors::PathErrno("mkdirtemp", dir.string(), EEXIST));
}

// Creates a new owner-only file <dir>/<prefix><n> for reading and writing.
Result<std::pair<std::string, sys::File>> MakeTempFile(const fs::path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kMaxTempNames; ++attempt) {
    const std::string path = (dir / (std::string(prefix) + TRY(RandomNumber()))).string();
    auto made = oplocks::CreateRegularNoFollow(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (made) return std::pair<std::string, sys::File>(path, std::move(*made));
    if (!errors::Is(made.error(), errors::ErrExist)) return Fail(made.error());
  }
  return Fail(errors::PathErrno("createtemp", dir.string(), EEXIST));
}

Result<void> SeekStart(const sys::File& file) {
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return Fail(errors::PathErrno("seek", file.name(), errno));
  return Ok();
}

}  // namespace

// --- Snapshots ------------------------------------------------------------------

ValidatedSnapshot::ValidatedSnapshot(ValidatedSnapshot&& other) noexcept
    : path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      info_(other.info_),
      payload_sha256_(std::move(other.payload_sha256_)),
      payload_size_(other.payload_size_),
      tree_(other.tree_),
      closed_(other.closed_),
      tree_entries_(std::move(other.tree_entries_)) {
  other.closed_ = true;
}

ValidatedSnapshot& ValidatedSnapshot::operator=(ValidatedSnapshot&& other) noexcept {
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    dir_ = std::move(other.dir_);
    file_ = std::move(other.file_);
    info_ = other.info_;
    payload_sha256_ = std::move(other.payload_sha256_);
    payload_size_ = other.payload_size_;
    tree_ = other.tree_;
    closed_ = other.closed_;
    tree_entries_ = std::move(other.tree_entries_);
    other.closed_ = true;
  }
  return *this;
}

ValidatedSnapshot::~ValidatedSnapshot() { (void)Close(); }

Result<void> ValidatedSnapshot::ConfirmFile() const {
  if (closed_ || !file_.valid()) return Fail(Plain("snapshot closed"));
  const struct stat now = TRY(sys::Lstat(path_));
  if (!SameFile(now, info_)) return Fail(oplocks::ErrFileChangedWhileOpening);
  // The owner can still write to or chmod its own files: the content is what
  // counts, so it is hashed again through the held handle.
  const FileDigest digest = TRY(internal::DigestAt(file_));
  if (digest.sha256 != payload_sha256_ || digest.size != payload_size_) {
    return Fail(Plain("snapshot payload mismatch"));
  }
  return Ok();
}

Result<void> ValidatedSnapshot::Confirm() const {
  if (tree_) {
    if (closed_) return Fail(Plain("snapshot closed"));
    return VerifyDirectoryTree(dir_, tree_entries_);
  }
  return ConfirmFile();
}

Result<void> ValidatedSnapshot::CloseFile() {
  if (closed_ || !file_.valid()) {
    closed_ = true;
    return Ok();
  }
  const Result<void> confirmed = ConfirmFile();
  const Result<void> closed = file_.Close();
  closed_ = true;
  Result<void> removed = Ok();
  Result<void> synced = Ok();
  if (confirmed) {
    removed = fsretry::RemovePaced(path_, SnapshotRemovalSchedule());
    if (removed) synced = oplocks::SyncParentDir(dir_);
  }
  std::vector<Error> failures;
  for (const Result<void>* r : std::initializer_list<const Result<void>*>{&confirmed, &closed, &removed, &synced}) {
    if (!*r) failures.push_back(r->error());
  }
  if (failures.empty()) return Ok();
  return Fail(errors::Join(std::move(failures)));
}

Result<void> ValidatedSnapshot::Close() {
  if (!tree_) return CloseFile();
  if (closed_) return Ok();
  // A tree that changed during use is left in place for inspection.
  TRY(Confirm());
  closed_ = true;
  return RemoveAllNoFollow(dir_);
}

Result<ValidatedSnapshot> ValidatedGeneration::CreateSnapshot(const fs::path& dir) {
  if (closed()) return Fail(Plain("validated generation closed"));
  ValidatedSnapshot snapshot;

  if (receipt_.tree) {
    TRY(Confirm());
    const std::string snapshot_dir = TRY(MakeTempDir(dir, ".verified-tree-"));
    auto made = [&]() -> Result<void> {
      TRY(sys::ChmodNoFollow(snapshot_dir, 0700));
      TRY(CopyDirectoryTreeDurable(tree_root_, snapshot_dir, *receipt_.tree));
      // The copy counts only if the generation did not change meanwhile.
      TRY(Confirm());
      snapshot.path_ = snapshot_dir + "/" + metadata_.relative_binary;
      snapshot.dir_ = snapshot_dir;
      snapshot.tree_ = true;
      snapshot.tree_entries_ = *receipt_.tree;
      return snapshot.Confirm();
    }();
    if (!made) {
      snapshot.closed_ = true;
      (void)RemoveAllNoFollow(snapshot_dir);
      return Fail(made.error());
    }
    return snapshot;
  }

  const std::string smoke_dir = (dir / kSmokeDir).string();
  TRY(oplocks::MkdirAll(smoke_dir, 0700));
  const std::string name = "smoke-" + TRY(sys::RandomHex(12));
  const std::string path = smoke_dir + "/" + name;
  sys::File writer = TRY(oplocks::CreateRegularNoFollow(path, O_RDWR | O_CREAT | O_EXCL, 0600));

  // From here on a failure removes the new file again.
  const auto clean_up = [&](Error err, sys::File& held) -> Error {
    Result<void> closed = held.valid() ? held.Close() : Result<void>{};
    Result<void> removed = sys::Remove(path);
    Result<void> synced = oplocks::SyncParentDir(smoke_dir);
    return JoinAll(std::move(err), {&closed, &removed, &synced});
  };
  auto copied = [&]() -> Result<struct stat> {
    TRY(internal::CopyAt(payload_, writer));
    TRY(writer.Sync());
    // Read and execute for the owner only: nobody writes to it by accident.
    TRY(writer.Chmod(0500));
    return writer.Stat();
  }();
  if (!copied) return Fail(clean_up(copied.error(), writer));
  auto reader = oplocks::CreateRegularNoFollow(path, O_RDONLY);
  if (!reader) return Fail(clean_up(reader.error(), writer));
  auto reader_info = reader->Stat();
  if (!reader_info || !SameFile(*reader_info, *copied)) {
    (void)reader->Close();
    return Fail(clean_up(reader_info ? oplocks::ErrFileChangedWhileOpening : reader_info.error(), writer));
  }
  // The writer must be gone before the file can be executed.
  if (auto closed = writer.Close(); !closed) return Fail(clean_up(closed.error(), *reader));
  snapshot.path_ = path;
  snapshot.dir_ = smoke_dir;
  snapshot.file_ = std::move(*reader);
  snapshot.info_ = *copied;

  auto digest = internal::DigestAt(snapshot.file_);
  Result<void> checked = Ok();
  if (!digest) {
    checked = Fail(digest.error());
  } else if (digest->sha256 != receipt_.payload_sha256 || digest->size != receipt_.payload_size) {
    checked = Fail(Plain("snapshot payload mismatch"));
  }
  if (!checked) {
    // Until the digest is recorded the snapshot cannot confirm itself, so it
    // is released and removed by hand.
    Result<void> closed = snapshot.file_.Close();
    snapshot.closed_ = true;
    Result<void> removed = fsretry::RemovePaced(path, SnapshotRemovalSchedule());
    Result<void> synced = removed ? oplocks::SyncParentDir(smoke_dir) : Result<void>{};
    return Fail(JoinAll(checked.error(), {&closed, &removed, &synced}));
  }
  snapshot.payload_sha256_ = receipt_.payload_sha256;
  snapshot.payload_size_ = receipt_.payload_size;
  return snapshot;
}

// --- Projection sources ------------------------------------------------------------

ProjectionSource::~ProjectionSource() { (void)Close(); }

Result<void> ProjectionSource::Close() {
  Result<void> closed = Ok();
  if (file.valid()) closed = file.Close();
  Result<void> removed = Ok();
  if (!path.empty()) {
    removed = sys::Remove(path);
    path.clear();
  }
  if (!closed) return closed;
  return removed;
}

Result<ProjectionSource> CreateProjectionSource(ValidatedGeneration& generation, const fs::path& dir,
                                                std::string_view expected_fingerprint) {
  const std::string before = TRY(generation.RecomputeFingerprint());
  if (before != expected_fingerprint) return Fail(Integrityf("projection source fingerprint mismatch"));
  const fs::path work = dir / kProjectionDir;
  if (auto made = oplocks::MkdirAll(work, 0700); !made) return Fail(ValidationAccess(made.error()));
  auto created = MakeTempFile(work, "source-");
  if (!created) return Fail(ValidationAccess(created.error()));
  ProjectionSource source;
  source.path = std::move(created->first);
  source.file = std::move(created->second);

  // Any failure below leaves `source` to be closed and removed on return.
  return [&]() -> Result<ProjectionSource> {
    auto copied = internal::CopyAt(generation.payload_, source.file);
    if (!copied) return Fail(ValidationAccess(copied.error()));
    source.hash = copied->sha256;
    source.size = copied->size;
    if (source.hash != generation.receipt().payload_sha256 || source.size != generation.receipt().payload_size) {
      return Fail(Integrityf("projection snapshot payload mismatch"));
    }
    if (auto synced = source.file.Sync(); !synced) return Fail(ValidationAccess(synced.error()));
    if (auto rewound = SeekStart(source.file); !rewound) return Fail(ValidationAccess(rewound.error()));
    const std::string after = TRY(generation.RecomputeFingerprint());
    if (after != expected_fingerprint) return Fail(Integrityf("projection source changed during copy"));
    return std::move(source);
  }();
}

}  // namespace zolt::cliinstall::genstore
