#pragma once
// GenerationStore: the installed versions of one managed tool as immutable,
// verified generations under one store root, with two pointers: active.json
// names the generation that runs, candidate.json the one last prepared.
//
// A crash or power loss at any step leaves a store that reads consistently: a
// generation directory appears only by one rename (without replacing anything)
// of a build directory that was written, flushed and re-verified; a pointer
// changes only by one atomic replace of a flushed file; every write is followed
// by a flush of the directory that holds it. Published generations are never
// changed in place: one that no longer verifies is rebuilt beside it and
// swapped in, keeping the fingerprints the pointers promise.
//
// Thread-safety: the store object holds only immutable values, so any thread
// may use it. It takes no lock: writers of one root (Prepare, the commits,
// Reconcile) must be serialised by the caller; readers (ReadActive, Verify,
// VerifyActive, OpenValidated) may run at any time, from any process. All
// operations block on disk I/O.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/cliinstall/genstore/layout.h"
#include "backend/adapters/cliinstall/genstore/records.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::cliinstall::genstore {

class GenerationStore;
class ValidatedSnapshot;
struct ProjectionSource;

// The file-system operations every step of a store goes through, bound when
// the store is made. Tests replace single operations to fail or pause them.
struct GenerationFS {
  // Makes a directory and its parents.
  std::function<Result<void>(const std::filesystem::path&, mode_t)> mkdir_all;
  // Opens a regular file without following links (open(2) flags, mode for a
  // created file) and confirms the path still names it.
  std::function<Result<sys::File>(const std::filesystem::path&, int, mode_t)> open_file;
  // Replaces a file atomically.
  std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // Moves a directory to a name that must not exist (never replaces one).
  std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)> rename_dir;
  std::function<Result<void>(const std::filesystem::path&)> remove;
  // Removes a tree without following links; a missing path is success.
  std::function<Result<void>(const std::filesystem::path&)> remove_all;
  std::function<Result<std::vector<std::string>>(const std::filesystem::path&)> read_dir;
  std::function<Result<struct stat>(const std::filesystem::path&)> stat;
  std::function<Result<struct stat>(const std::filesystem::path&)> lstat;
  // Flushes one directory's entries to stable storage.
  std::function<Result<void>(const std::filesystem::path&)> sync_dir;
};

GenerationFS DefaultGenerationFS();

struct GenerationStoreHooks {
  // Called after an existing generation was rebuilt in place; `referenced`:
  // whether a pointer named it when the rebuild was planned.
  std::function<void(std::string_view id, bool referenced)> on_repair{};
  // Called before a generation that active.json names is replaced, so its
  // owner can stop whatever runs from it. An error stops the rebuild.
  std::function<Result<void>(std::string_view id)> before_referenced_repair{};
};

// A generation opened for use: its three records and its entry-point binary
// are held open (opened without following links) from the moment they were
// checked, so everything derived from it (fingerprint, snapshots, commit)
// comes from the checked files. Move-only; the destructor closes it, dropping
// the close error.
//
// Thread-safety: one task at a time (Confirm, RecomputeFingerprint and
// snapshots read through the held handles).
class ValidatedGeneration {
 public:
  ValidatedGeneration(ValidatedGeneration&&) noexcept = default;
  ValidatedGeneration& operator=(ValidatedGeneration&&) noexcept = default;
  ~ValidatedGeneration();

  const std::string& id() const { return id_; }
  const GenerationMetadata& metadata() const { return metadata_; }
  // 64 lower-case hex digits, computed when opened.
  const std::string& fingerprint() const { return fingerprint_; }
  // The entry point: <root>/generations/<id>/payload/<relative binary>.
  const std::string& path() const { return path_; }
  const GenerationReceipt& receipt() const { return receipt_; }
  bool closed() const { return !payload_.valid(); }

  // The fingerprint as the held files read now, after checking them again
  // (records, the binary's digest, a directory payload's tree). Errors:
  // "validated generation closed"; the record checks'; "directory payload
  // changed: <cause>"; "payload changed".
  Result<std::string> RecomputeFingerprint() const;

  // Nothing changed since opening: RecomputeFingerprint equals fingerprint().
  // Errors: RecomputeFingerprint's; oplocks::ErrFileChangedWhileOpening when
  // the fingerprint differs.
  Result<void> Confirm() const;

  // Closes the held files (all of them, even after a failed close); the first
  // error is returned. Later calls do nothing.
  Result<void> Close();

  // A private, verified copy of the payload to run from, made under `dir`:
  // <dir>/verified-smoke/smoke-<24 hex digits> (mode 0500 in a 0700 directory,
  // held open) for a single-file payload, <dir>/.verified-tree-<n> for a
  // directory payload. Errors: "snapshot payload mismatch"; the copy's and
  // checks' errors; nothing is left behind on failure.
  Result<ValidatedSnapshot> CreateSnapshot(const std::filesystem::path& dir);

 private:
  friend class GenerationStore;
  friend Result<ProjectionSource> CreateProjectionSource(ValidatedGeneration&, const std::filesystem::path&,
                                                         std::string_view);
  ValidatedGeneration() = default;

  std::string id_;
  GenerationMetadata metadata_;
  std::string fingerprint_;
  std::string path_;
  sys::File metadata_file_;
  sys::File receipt_file_;
  sys::File runtime_file_;
  sys::File payload_;
  struct stat info_ {};
  GenerationReceipt receipt_;
  GenerationRuntime runtime_;
  std::string tree_root_;
  std::string store_token_;
  std::string store_root_;
};

// A run snapshot. Move-only; the destructor closes it (Close), dropping the
// error. Thread-safety: the task that made it.
class ValidatedSnapshot {
 public:
  // A moved-from snapshot counts as closed; assigning closes the old one.
  ValidatedSnapshot(ValidatedSnapshot&& other) noexcept;
  ValidatedSnapshot& operator=(ValidatedSnapshot&& other) noexcept;
  ~ValidatedSnapshot();

  // What to run: the snapshot file, or <snapshot dir>/<relative binary>.
  const std::string& path() const { return path_; }

  // The snapshot is still what was made: a single-file snapshot's path still
  // names the held file and its content still hashes to the receipt's digest
  // ("snapshot closed", oplocks::ErrFileChangedWhileOpening, "snapshot payload
  // mismatch"); a directory snapshot still matches its tree
  // (VerifyDirectoryTree's errors).
  Result<void> Confirm() const;

  // Releases and removes the snapshot. A snapshot that is no longer what was
  // made is released but left on disk, and the error says why. Removal of a
  // busy file is retried 13 times over up to 910 ms. Later calls do nothing.
  Result<void> Close();

 private:
  friend class ValidatedGeneration;
  ValidatedSnapshot() = default;
  Result<void> ConfirmFile() const;
  Result<void> CloseFile();

  std::string path_;
  std::string dir_;
  sys::File file_;
  struct stat info_ {};
  std::string payload_sha256_;
  int64_t payload_size_ = 0;
  bool tree_ = false;
  bool closed_ = false;
  TreeEntries tree_entries_;
};

// --- Reconcile ---------------------------------------------------------------

inline constexpr std::string_view kReconcileEmpty = "empty";
inline constexpr std::string_view kReconcileInterrupted = "interrupted";
inline constexpr std::string_view kReconcileHealthy = "healthy";
inline constexpr std::string_view kReconcileRecovered = "recovered";
inline constexpr std::string_view kReconcileRollbackFailed = "rollback_failed";

struct ReconcileResult {
  std::string state{};                         // One of the kReconcile* states.
  std::optional<ActiveGeneration> active{};    // The pointer in force.
  std::string code{};                          // Empty for empty, healthy, recovered.
  bool projection_supported = false;           // No compatibility projection here.
  bool projection_ready = false;
  bool repaired_compatibility = false;

  bool operator==(const ReconcileResult&) const = default;
};

// Compact JSON: state, active*, code*, projection_supported, projection_ready,
// repaired_compatibility* (* left out when empty or false).
Result<std::string> EncodeReconcileResult(const ReconcileResult& result);

// What reconcile found, and the error that goes with states that carry one.
struct ReconcileOutcome {
  ReconcileResult result{};
  std::optional<Error> err{};
};

// Opens a store on `root` and reconciles it. A construction error comes back
// unchanged; a reconcile error as a coded error of stage "reconcile" (a code
// that stage may not report becomes INTERRUPTED).
ReconcileOutcome ReconcileGenerationStore(const std::filesystem::path& root);

// --- The store ----------------------------------------------------------------

struct VerifiedGeneration {
  std::string binary_path{};
  GenerationMetadata metadata{};
};

class GenerationStore;

// A store object on `root` (must be absolute: "generation root must be
// absolute"), cleaned; draws the next "store-<n>" token. Touches nothing.
Result<GenerationStore> NewGenerationStore(const std::filesystem::path& root, GenerationStoreHooks hooks = {});
// The same over replaced file-system operations.
Result<GenerationStore> NewGenerationStoreWithFSForTest(const std::filesystem::path& root, GenerationFS fs,
                                                        GenerationStoreHooks hooks = {});

class GenerationStore {
 public:
  GenerationStore(GenerationStore&&) noexcept = default;
  GenerationStore& operator=(GenerationStore&&) noexcept = default;
  GenerationStore(const GenerationStore&) = delete;
  GenerationStore& operator=(const GenerationStore&) = delete;

  const std::string& root() const { return root_; }
  const std::string& token() const { return token_; }

  // Builds, verifies and publishes generations/<id> from `payload_source` (the
  // binary, or the directory of a payload whose receipt has a tree), then
  // points candidate.json at it; returns the published binary's path. An id
  // that exists with the same content copies nothing and only rewrites
  // candidate.json; one that exists but fails verification is rebuilt in
  // place; one with other content fails with GENERATION_CONFLICT. Store
  // failures are coded errors (ClassifyStoreError).
  Result<std::string> Prepare(std::string_view id, GenerationRuntime runtime, GenerationMetadata metadata,
                              GenerationReceipt receipt, const std::filesystem::path& payload_source);

  // Reads and checks active.json. A missing file is a MissingError wrapping
  // errors::ErrNotExist ("nothing installed").
  Result<ActiveGeneration> ReadActive() const;

  // Opens generation `id` validated, releases it and returns its binary path
  // and metadata.
  Result<VerifiedGeneration> Verify(std::string_view id) const;

  // ReadActive, OpenValidated of the id it names, the fingerprint it promises
  // ("active fingerprint mismatch", an IntegrityError), then Confirm.
  Result<VerifiedGeneration> VerifyActive() const;

  // Makes `validated` (opened by this store object) the active generation.
  // `before_write`, when given, runs after every check and before the pointer
  // is written; its error aborts the commit with nothing written. A failed
  // flush after the pointer replace is a CommitUnknownError.
  Result<void> CommitValidated(ValidatedGeneration& validated, timetext::TimePoint now,
                               const std::function<Result<void>()>& before_write = {});

  // OpenValidated(id), CommitValidated, release.
  Result<void> Commit(std::string_view id, timetext::TimePoint now);

  // Opens and checks generation `id` and holds it (see ValidatedGeneration).
  // Errors: ErrInvalidGenerationID unchanged; otherwise an AccessError,
  // IntegrityError or MissingError.
  Result<ValidatedGeneration> OpenValidated(std::string_view id) const;

  // Brings a half-written store back to a state that can be trusted: removes
  // leftovers of pointer writes, verifies the active generation against its
  // promised fingerprint, rolls back to the previous generation when the
  // active one no longer verifies, and sets a damaged active.json aside as
  // active.json.corrupt (the next commit is then a first commit).
  ReconcileOutcome Reconcile();

  // --- Building blocks, shared with the install stages ---

  // Writes `value`'s encoding through "<path>.tmp": created new without
  // following links (mode 0644), flushed, atomically renamed onto `path`, then
  // the parent flushed. A failure of the last flush is a CommitUnknownError
  // (the new content is in place). Errors are coded by step.
  Result<void> WriteJSONDurable(const std::filesystem::path& path, const ActiveGeneration& value) const;

  // Reads and checks a pointer file (active.json or candidate.json).
  Result<ActiveGeneration> ReadPointer(const std::filesystem::path& path) const;

  // `dir` is a real directory; a status error comes back unchanged.
  Result<void> RequireDirectoryNoSymlink(const std::filesystem::path& dir) const;
  // As RequireDirectoryNoSymlink, but a missing directory is made (0755) unless
  // its parent is a link ("parent is symlink").
  Result<void> EnsureDirNoSymlink(const std::filesystem::path& dir) const;

 private:
  friend Result<GenerationStore> NewGenerationStoreWithFSForTest(const std::filesystem::path&, GenerationFS,
                                                                 GenerationStoreHooks);
  struct RepairPlan;
  using Records = GenerationRecords;

  GenerationStore(std::string root, std::string token, GenerationFS fs, GenerationStoreHooks hooks);

  std::string GenerationsDir() const;
  std::string GenerationDir(std::string_view id) const;
  std::string BinaryPath(std::string_view id, std::string_view relative_binary) const;

  Result<std::string> PrepareChecked(std::string_view id, const Records& records,
                                     const std::filesystem::path& payload_source);
  // OpenValidated(id) released: the generation's fingerprint.
  Result<std::string> ValidatedFingerprint(std::string_view id) const;
  // Points candidate.json at generation `id` with its validated fingerprint.
  Result<void> PublishCandidate(std::string_view id, std::string fingerprint) const;
  Result<void> BumpActivePlacementSeq(std::string_view id) const;
  // The active pointer when there is one and it names `id`.
  Result<std::optional<ActiveGeneration>> ActivePointerNaming(std::string_view id) const;
  // The existing generation's fingerprint when it holds `records` (creation
  // time and env aside); else ErrImmutableMetadataDiffers or the open's error.
  Result<std::string> MatchesGeneration(std::string_view id, const Records& records) const;
  Result<void> VerifyGenerationAt(const std::string& build_dir, const Records& records) const;
  Result<void> WriteRecordFile(const std::string& path, const std::string& bytes) const;

  // Repair of a generation that exists but fails verification.
  struct Promise {
    bool referenced = false;
    std::vector<std::string> fingerprints{};
  };
  Result<Promise> GenerationPromise(std::string_view id) const;
  Result<RepairPlan> PlanGenerationRepair(std::string_view id, const Error& validation_error,
                                          const Records& records) const;
  Result<Records> ExistingGenerationRecords(std::string_view id) const;
  struct ReplaceOutcome {
    std::string backup_path{};
    bool already_intact = false;
  };
  Result<ReplaceOutcome> ReplaceCorruptGeneration(std::string_view id, const std::string& generation_dir,
                                                  const std::string& build_dir, const RepairPlan& plan,
                                                  const Records& records) const;
  Result<void> RejectUnsanctionedReference(std::string_view id, const RepairPlan& plan) const;
  Result<void> RestoreGenerationBackup(const std::string& generation_dir, const std::string& backup) const;
  Result<void> RollbackGenerationRepair(std::string_view id, const std::string& generation_dir,
                                        const std::string& backup, const RepairPlan& plan) const;
  Result<void> RemoveGenerationBackups(const std::string& generation_dir) const;

  // Reconcile.
  struct Match {
    std::optional<ValidatedGeneration> generation{};
    bool matched = false;
  };
  Result<Match> OpenAndMatch(std::string_view id, std::string_view fingerprint) const;
  Result<void> RemoveCandidate() const;
  struct Compatibility {
    bool ready = false;
    bool repaired = false;
  };
  Result<Compatibility> RepairCompatibility(std::optional<ValidatedGeneration> generation,
                                            std::string_view fingerprint) const;
  ReconcileOutcome ReconcileRepairFailure(const Error& cause, const ActiveGeneration& record) const;
  Result<void> SetAsideDamagedActive() const;

  std::string root_;
  std::string token_;
  GenerationFS fs_;
  GenerationStoreHooks hooks_;
};

// A verified private copy of a single-file payload, bound to the fingerprint
// the active pointer promises: <dir>/.projection-work/source-<n>, open and
// positioned at its start. Used by reconcile's compatibility check. Errors:
// "projection source fingerprint mismatch" (nothing is created), "projection
// snapshot payload mismatch", "projection source changed during copy" (all
// IntegrityError); file-system errors sorted by ValidationAccess.
struct ProjectionSource {
  sys::File file{};
  std::string path{};
  std::string hash{};
  int64_t size = 0;

  ProjectionSource() = default;
  ProjectionSource(ProjectionSource&&) noexcept = default;
  ProjectionSource& operator=(ProjectionSource&&) noexcept = default;
  ~ProjectionSource();
  // Closes the file and removes it; the close error, else the removal's.
  Result<void> Close();
};

Result<ProjectionSource> CreateProjectionSource(ValidatedGeneration& generation,
                                                const std::filesystem::path& dir,
                                                std::string_view expected_fingerprint);

}  // namespace zolt::cliinstall::genstore
