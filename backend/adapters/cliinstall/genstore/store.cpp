// GenerationStore: construction, pointers, Prepare, Verify and the commits.

#include "backend/adapters/cliinstall/genstore/store.h"

#include <fcntl.h>

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/genstore/file_io.h"
#include "backend/adapters/cliinstall/genstore/payload_tree.h"
#include "backend/adapters/cliinstall/genstore/store_internal.h"
#include "backend/adapters/cliinstall/oplocks/durable_file.h"
#include "backend/primitives/sys/path.h"

namespace zolt::cliinstall::genstore {

namespace fs = std::filesystem;

namespace {

// The process-wide count of store objects made; it names each store's token.
std::atomic<uint64_t> store_counter{0};

Error Plain(std::string text) { return Error(std::move(text)); }

std::string Join2(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

}  // namespace

namespace internal {

const Error ErrImmutableMetadataDiffers = errors::New("immutable generation metadata differs");

Result<void> RequireAbsent(const GenerationFS& fs, const std::string& path, std::string_view exists,
                           std::string_view inspect_step) {
  auto st = fs.lstat(path);
  if (st) return Fail(Plain(std::string(exists)));
  if (!errors::Is(st.error(), errors::ErrNotExist)) return Fail(ClassifyStoreError(inspect_step, st.error()));
  return Ok();
}

Result<void> DiscardLeftover(const GenerationFS& fs, const std::string& path, bool tree, std::string_view link_text,
                             std::string_view remove_step, std::string_view inspect_step) {
  auto st = fs.lstat(path);
  if (!st) {
    if (errors::Is(st.error(), errors::ErrNotExist)) return Ok();
    return Fail(ClassifyStoreError(inspect_step, st.error()));
  }
  if (S_ISLNK(st->st_mode)) return Fail(Plain(std::string(link_text)));
  if (auto removed = tree ? fs.remove_all(path) : fs.remove(path); !removed) {
    return Fail(ClassifyStoreError(remove_step, removed.error()));
  }
  return Ok();
}

Error JoinErrors(Error first, const Result<void>& second) {
  if (second) return first;
  return errors::Join({std::move(first), second.error()});
}

bool PointerMissing(const Error& err) { return IsMissingError(err) || errors::Is(err, errors::ErrNotExist); }

std::vector<std::string> GenerationSyncDirs(const std::string& build_dir, const std::string& build_binary,
                                            const TreeEntries* tree) {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  const auto add = [&](const std::string& dir) {
    if (seen.insert(dir).second) dirs.push_back(dir);
  };
  const std::string payload = Join2(build_dir, kPayloadDir);
  std::string dir = sys::DirName(build_binary);
  for (;;) {
    if (dir != payload && !dir.starts_with(payload + "/")) break;
    add(dir);
    if (dir == payload) break;
    const std::string parent = sys::DirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  if (tree != nullptr) {
    for (const GenerationTreeEntry& entry : *tree) {
      if (entry.kind == kKindDir) add(Join2(payload, entry.path));
    }
  }
  add(payload);
  add(build_dir);
  return dirs;
}

Result<int64_t> CopyFileDurable(const GenerationFS& fs, const fs::path& source, const fs::path& destination,
                                mode_t mode) {
  sys::File in = TRY(sys::Open(source, O_RDONLY));
  sys::File out = TRY(fs.open_file(destination, O_WRONLY | O_CREAT | O_EXCL, mode));
  auto copied = internal::CopyBounded(in, out, INT64_MAX);
  Result<void> synced = copied ? out.Sync() : Result<void>{};
  auto closed_out = out.Close();
  auto closed_in = in.Close();
  const int64_t count = TRY(copied);
  TRY(synced);
  TRY(closed_out);
  TRY(closed_in);
  return count;
}

}  // namespace internal

GenerationFS DefaultGenerationFS() {
  return GenerationFS{
      .mkdir_all = [](const fs::path& dir, mode_t mode) { return oplocks::MkdirAll(dir, mode); },
      .open_file = [](const fs::path& path, int flags,
                      mode_t mode) { return oplocks::CreateRegularNoFollow(path, flags, mode); },
      .rename = [](const fs::path& from, const fs::path& to) { return sys::Rename(from, to); },
      .rename_dir = [](const fs::path& from, const fs::path& to) { return sys::RenameNoReplace(from, to); },
      .remove = [](const fs::path& path) { return sys::Remove(path); },
      .remove_all = [](const fs::path& path) { return RemoveAllNoFollow(path); },
      .read_dir = [](const fs::path& dir) { return internal::ReadDirNames(dir); },
      .stat = [](const fs::path& path) { return sys::Stat(path); },
      .lstat = [](const fs::path& path) { return sys::Lstat(path); },
      .sync_dir = [](const fs::path& dir) { return oplocks::SyncParentDir(dir); },
  };
}

GenerationStore::GenerationStore(std::string root, std::string token, GenerationFS fs, GenerationStoreHooks hooks)
    : root_(std::move(root)), token_(std::move(token)), fs_(std::move(fs)), hooks_(std::move(hooks)) {}

Result<GenerationStore> NewGenerationStore(const fs::path& root, GenerationStoreHooks hooks) {
  return NewGenerationStoreWithFSForTest(root, DefaultGenerationFS(), std::move(hooks));
}

Result<GenerationStore> NewGenerationStoreWithFSForTest(const fs::path& root, GenerationFS fs,
                                                        GenerationStoreHooks hooks) {
  if (!root.is_absolute()) return Fail(Plain("generation root must be absolute"));
  const uint64_t n = store_counter.fetch_add(1) + 1;
  return GenerationStore(sys::CleanPath(root.string()), fmt::format("store-{}", n), std::move(fs),
                         std::move(hooks));
}

std::string GenerationStore::GenerationsDir() const { return Join2(root_, kGenerationsDir); }

std::string GenerationStore::GenerationDir(std::string_view id) const { return Join2(GenerationsDir(), id); }

std::string GenerationStore::BinaryPath(std::string_view id, std::string_view relative_binary) const {
  return Join2(Join2(GenerationDir(id), kPayloadDir), relative_binary);
}

Result<void> GenerationStore::RequireDirectoryNoSymlink(const fs::path& dir) const {
  const struct stat st = TRY(fs_.lstat(dir));
  return CheckRealDir(st);
}

Result<void> GenerationStore::EnsureDirNoSymlink(const fs::path& dir) const {
  auto st = fs_.lstat(dir);
  if (st) return CheckRealDir(*st);
  if (!errors::Is(st.error(), errors::ErrNotExist)) return Fail(st.error());
  const std::string parent = sys::DirName(dir.string());
  if (parent != dir.string()) {
    if (auto parent_st = fs_.lstat(parent); parent_st && S_ISLNK(parent_st->st_mode)) {
      return Fail(ErrParentIsSymlink);
    }
  }
  TRY(fs_.mkdir_all(dir, 0755));
  return RequireDirectoryNoSymlink(dir);
}

// --- Pointers -----------------------------------------------------------------

Result<void> GenerationStore::WriteJSONDurable(const fs::path& path, const ActiveGeneration& value) const {
  const std::string bytes = TRY(EncodePointerFile(value));
  const std::string target = sys::CleanPath(path.string());
  const std::string parent = sys::DirName(target);
  const std::string temp = target + std::string(kBuildSuffix);
  if (auto made = fs_.mkdir_all(parent, 0755); !made) return Fail(ClassifyStoreError("mkdir", made.error()));
  TRY(internal::DiscardLeftover(fs_, temp, false, "pointer temp is symlink", "remove stale temp", "inspect temp"));
  auto file = fs_.open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!file) return Fail(ClassifyStoreError("open temp", file.error()));
  auto written = [&]() -> Result<void> {
    TRY(file->Write(bytes));
    TRY(file->Sync());
    return file->Close();
  }();
  if (!written) {
    if (file->valid()) (void)file->Close();
    (void)fs_.remove(temp);
    return Fail(ClassifyStoreError("write/sync temp", written.error()));
  }
  if (auto renamed = fs_.rename(temp, target); !renamed) {
    (void)fs_.remove(temp);
    return Fail(ClassifyStoreError("atomic replace", renamed.error()));
  }
  if (auto synced = fs_.sync_dir(parent); !synced) {
    return Fail(NewCommitUnknownError(ClassifyStoreError("sync parent", synced.error())));
  }
  return Ok();
}

Result<ActiveGeneration> GenerationStore::ReadPointer(const fs::path& path) const {
  auto st = fs_.lstat(path);
  if (!st) return Fail(ValidationAccess(st.error()));
  if (!S_ISREG(st->st_mode)) return Fail(Integrityf("pointer is not a regular no-follow file"));
  auto bytes = [&]() -> Result<std::string> {
    sys::File file = TRY(fs_.open_file(path, O_RDONLY, 0));
    std::string content = TRY(internal::ReadAllAt(file));
    TRY(file.Close());
    return content;
  }();
  if (!bytes) return Fail(ValidationAccess(bytes.error()));
  ActiveGeneration pointer = TRY(DecodePointer(*bytes));
  if (pointer.schema != 3 && pointer.schema != 4) return Fail(Integrityf("unsupported pointer schema"));
  if (pointer.placement_seq < 0) return Fail(Integrityf("active placement_seq invalid"));
  if (auto valid = ValidateGenerationID(pointer.generation_id); !valid) {
    return Fail(NewIntegrityError(valid.error()));
  }
  if (!IsHexDigest(pointer.fingerprint)) return Fail(Integrityf("active fingerprint invalid"));
  if (!pointer.previous_id.empty()) {
    if (auto valid = ValidateGenerationID(pointer.previous_id); !valid) {
      return Fail(NewIntegrityError(valid.error()));
    }
    if (!IsHexDigest(pointer.previous_fingerprint)) return Fail(Integrityf("previous fingerprint invalid"));
  }
  return pointer;
}

Result<ActiveGeneration> GenerationStore::ReadActive() const { return ReadPointer(Join2(root_, kActiveFile)); }

Result<std::optional<ActiveGeneration>> GenerationStore::ActivePointerNaming(std::string_view id) const {
  auto active = ReadActive();
  if (!active) {
    if (internal::PointerMissing(active.error())) return std::nullopt;
    return Fail(active.error());
  }
  if (active->generation_id != id) return std::nullopt;
  return std::move(*active);
}

Result<std::string> GenerationStore::ValidatedFingerprint(std::string_view id) const {
  ValidatedGeneration generation = TRY(OpenValidated(id));
  std::string fingerprint = generation.fingerprint();
  TRY(generation.Close());
  return fingerprint;
}

Result<void> GenerationStore::PublishCandidate(std::string_view id, std::string fingerprint) const {
  return WriteJSONDurable(
      Join2(root_, kCandidateFile),
      ActiveGeneration{.schema = 4, .generation_id = std::string(id), .fingerprint = std::move(fingerprint)});
}

Result<void> GenerationStore::BumpActivePlacementSeq(std::string_view id) const {
  std::optional<ActiveGeneration> active = TRY(ActivePointerNaming(id));
  if (!active) return Ok();
  active->schema = 4;
  active->placement_seq += 1;
  return WriteJSONDurable(Join2(root_, kActiveFile), *active);
}

// --- Verify and commit ----------------------------------------------------------

Result<VerifiedGeneration> GenerationStore::Verify(std::string_view id) const {
  ValidatedGeneration generation = TRY(OpenValidated(id));
  VerifiedGeneration out{.binary_path = generation.path(), .metadata = generation.metadata()};
  TRY(generation.Close());
  return out;
}

Result<VerifiedGeneration> GenerationStore::VerifyActive() const {
  const ActiveGeneration active = TRY(ReadActive());
  ValidatedGeneration generation = TRY(OpenValidated(active.generation_id));
  if (generation.fingerprint() != active.fingerprint) return Fail(Integrityf("active fingerprint mismatch"));
  TRY(generation.Confirm());
  VerifiedGeneration out{.binary_path = generation.path(), .metadata = generation.metadata()};
  TRY(generation.Close());
  return out;
}

Result<void> GenerationStore::CommitValidated(ValidatedGeneration& validated, timetext::TimePoint now,
                                              const std::function<Result<void>()>& before_write) {
  if (validated.closed()) return Fail(Integrityf("validated generation required"));
  if (validated.store_token_ != token_ || validated.store_root_ != root_ || validated.id_.empty() ||
      sys::CleanPath(validated.path_) !=
          sys::CleanPath(BinaryPath(validated.id_, validated.metadata_.relative_binary))) {
    return Fail(Integrityf("validated generation belongs to another store"));
  }
  const std::string fingerprint = TRY(validated.RecomputeFingerprint());
  if (fingerprint != validated.fingerprint_) return Fail(Plain("validated generation fingerprint changed"));

  ActiveGeneration pointer{.schema = 4,
                           .generation_id = validated.id_,
                           .fingerprint = fingerprint,
                           .activated_at = UTCTime(now),
                           .placement_seq = 1};
  if (auto active = ReadActive(); active) {
    if (active->generation_id == validated.id_ && active->fingerprint == fingerprint) return Ok();
    pointer.previous_id = active->generation_id;
    pointer.previous_fingerprint = active->fingerprint;
    pointer.placement_seq = active->placement_seq + 1;
  } else if (!errors::Is(active.error(), errors::ErrNotExist)) {
    // A damaged pointer blocks commits until reconcile has set it aside.
    return Fail(active.error());
  }
  if (before_write) TRY(before_write());
  return WriteJSONDurable(Join2(root_, kActiveFile), pointer);
}

Result<void> GenerationStore::Commit(std::string_view id, timetext::TimePoint now) {
  ValidatedGeneration generation = TRY(OpenValidated(id));
  auto committed = CommitValidated(generation, now);
  auto closed = generation.Close();
  TRY(committed);
  return closed;
}

// --- Prepare ------------------------------------------------------------------------

Result<std::string> GenerationStore::MatchesGeneration(std::string_view id, const Records& records) const {
  ValidatedGeneration generation = TRY(OpenValidated(id));
  GenerationRecords existing{
      .metadata = generation.metadata_, .receipt = generation.receipt_, .runtime = generation.runtime_};
  std::string fingerprint = generation.fingerprint();
  TRY(generation.Close());
  GenerationMetadata wanted = records.metadata;
  for (GenerationMetadata* m : {&existing.metadata, &wanted}) {
    m->created_at = {};
    m->env.clear();
  }
  if (existing.metadata == wanted && existing.receipt == records.receipt &&
      existing.runtime == records.runtime) {
    return fingerprint;
  }
  return Fail(internal::ErrImmutableMetadataDiffers);
}

Result<void> GenerationStore::VerifyGenerationAt(const std::string& build_dir, const Records& records) const {
  const GenerationMetadata metadata =
      TRY(DecodeMetadata(TRY(ReadRegularNoFollow(Join2(build_dir, kMetadataFile)))));
  const GenerationReceipt receipt = TRY(DecodeReceipt(TRY(ReadRegularNoFollow(Join2(build_dir, kReceiptFile)))));
  const GenerationRuntime runtime = TRY(DecodeRuntime(TRY(ReadRegularNoFollow(Join2(build_dir, kRuntimeFile)))));
  if (!(metadata == records.metadata) || !(receipt == records.receipt) || !(runtime == records.runtime)) {
    return Fail(Plain("temp generation records differ"));
  }
  const std::string payload = Join2(build_dir, kPayloadDir);
  if (records.receipt.tree) TRY(VerifyDirectoryTree(payload, *records.receipt.tree));
  auto digest = DigestFileNoFollow(Join2(payload, records.metadata.relative_binary));
  if (!digest || digest->sha256 != records.receipt.payload_sha256 ||
      digest->size != records.receipt.payload_size) {
    return Fail(Plain("temp payload receipt mismatch"));
  }
  return Ok();
}

Result<void> GenerationStore::WriteRecordFile(const std::string& path, const std::string& bytes) const {
  sys::File file = TRY(fs_.open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0644));
  auto written = [&]() -> Result<void> {
    TRY(file.Write(bytes));
    return file.Sync();
  }();
  auto closed = file.Close();
  TRY(written);
  return closed;
}

Result<std::string> GenerationStore::Prepare(std::string_view id, GenerationRuntime runtime,
                                             GenerationMetadata metadata, GenerationReceipt receipt,
                                             const fs::path& payload_source) {
  TRY(ValidateGenerationID(id));
  TRY(ValidateRelativeBinary(metadata.relative_binary));

  fs::path to_digest = payload_source;
  if (receipt.tree) {
    TRY(ValidateTreeEntries(*receipt.tree));
    if (auto verified = VerifyDirectoryTree(payload_source, *receipt.tree); !verified) {
      return Fail(errors::WrapText(
          "candidate directory receipt does not match payload: " + verified.error().Text(), verified.error()));
    }
    to_digest = payload_source / metadata.relative_binary;
  }

  metadata.schema = 2;
  metadata.generation_id = std::string(id);
  receipt.schema = 2;
  runtime.schema = 2;
  if (runtime.state.empty()) runtime.state = std::string(kRuntimeNotProvisioned);
  if (!runtime.paths) runtime.paths = std::vector<std::string>{};
  if (runtime.state != kRuntimeNotProvisioned && runtime.state != kRuntimeProvisioned) {
    return Fail(Plain("invalid runtime state"));
  }

  auto digest = DigestFileNoFollow(to_digest);
  if (!digest) return Fail(ClassifyStoreError("digest source", digest.error()));
  if (receipt.payload_sha256.empty()) receipt.payload_sha256 = digest->sha256;
  if (receipt.payload_size < 1) receipt.payload_size = digest->size;
  if (receipt.artifact_sha256.empty()) receipt.artifact_sha256 = digest->sha256;
  if (!IsHexDigest(receipt.artifact_sha256) || (receipt.artifact_size != -1 && receipt.artifact_size < 1)) {
    return Fail(Plain("artifact receipt invalid"));
  }
  if (receipt.payload_sha256 != digest->sha256 || receipt.payload_size != digest->size) {
    return Fail(Plain("candidate receipt does not match payload"));
  }
  return PrepareChecked(id, Records{.metadata = std::move(metadata),
                                    .receipt = std::move(receipt),
                                    .runtime = std::move(runtime)},
                        payload_source);
}

Result<std::string> GenerationStore::PrepareChecked(std::string_view id, const Records& checked,
                                                    const fs::path& payload_source) {
  Records records = checked;
  const std::string generation_dir = GenerationDir(id);
  const std::string build_dir = generation_dir + std::string(kBuildSuffix);
  const std::string binary_path = BinaryPath(id, records.metadata.relative_binary);

  if (auto ensured = EnsureDirNoSymlink(root_); !ensured) {
    return Fail(ClassifyStoreError("validate root", ensured.error()));
  }
  if (auto made = fs_.mkdir_all(GenerationsDir(), 0755); !made) {
    return Fail(ClassifyStoreError("mkdir generations", made.error()));
  }
  if (auto real = RequireDirectoryNoSymlink(GenerationsDir()); !real) {
    return Fail(ClassifyStoreError("validate generations", real.error()));
  }

  std::optional<RepairPlan> plan;
  if (auto st = fs_.lstat(generation_dir); st) {
    if (!S_ISDIR(st->st_mode)) return Fail(Plain("generation path is not a real directory"));
    auto matched = MatchesGeneration(id, records);
    if (matched) {
      TRY(PublishCandidate(id, std::move(*matched)));
      (void)RemoveGenerationBackups(generation_dir);
      return binary_path;
    }
    auto planned = PlanGenerationRepair(id, matched.error(), records);
    if (!planned) return Fail(internal::GenerationConflictError(planned.error()));
    plan = std::move(*planned);
    records.metadata = plan->metadata;
  } else if (!errors::Is(st.error(), errors::ErrNotExist)) {
    return Fail(ClassifyStoreError("lstat generation", st.error()));
  }

  // The build directory: a leftover of an interrupted Prepare is discarded.
  TRY(internal::DiscardLeftover(fs_, build_dir, true, "generation temp is symlink", "remove stale generation temp",
                                "lstat generation temp"));
  const std::string build_payload = Join2(build_dir, kPayloadDir);
  const std::string build_binary = Join2(build_payload, records.metadata.relative_binary);
  if (auto made = fs_.mkdir_all(sys::DirName(build_binary), 0755); !made) {
    return Fail(ClassifyStoreError("mkdir payload", made.error()));
  }

  // From here on a failure discards the build directory.
  const auto discard = [&](Error err) -> Error {
    (void)fs_.remove_all(build_dir);
    return err;
  };
  if (records.receipt.tree) {
    if (auto copied = CopyDirectoryTreeDurable(payload_source, build_payload, *records.receipt.tree); !copied) {
      return Fail(discard(ClassifyStoreError("copy directory payload", copied.error())));
    }
  } else if (auto copied = internal::CopyFileDurable(fs_, payload_source, build_binary, 0755); !copied) {
    return Fail(discard(ClassifyStoreError("copy payload", copied.error())));
  }
  const auto write_records = [&]() -> Result<void> {
    TRY(WriteRecordFile(Join2(build_dir, kReceiptFile), TRY(EncodeReceiptFile(records.receipt))));
    TRY(WriteRecordFile(Join2(build_dir, kMetadataFile), TRY(EncodeMetadataFile(records.metadata))));
    return WriteRecordFile(Join2(build_dir, kRuntimeFile), TRY(EncodeRuntimeFile(records.runtime)));
  };
  if (auto written = write_records(); !written) {
    return Fail(discard(ClassifyStoreError("write generation metadata", written.error())));
  }
  if (auto verified = VerifyGenerationAt(build_dir, records); !verified) {
    return Fail(discard(verified.error()));
  }
  const TreeEntries* tree = records.receipt.tree ? &*records.receipt.tree : nullptr;
  for (const std::string& dir : internal::GenerationSyncDirs(build_dir, build_binary, tree)) {
    if (auto synced = fs_.sync_dir(dir); !synced) {
      return Fail(discard(ClassifyStoreError("sync generation layer", synced.error())));
    }
  }

  // Publish: one rename of the complete build, which never replaces anything.
  std::string backup;
  if (!plan) {
    if (auto renamed = fs_.rename_dir(build_dir, generation_dir); !renamed) {
      return Fail(discard(ClassifyStoreError("publish generation", renamed.error())));
    }
  } else {
    if (hooks_.before_referenced_repair) {
      auto names = ActivePointerNaming(id);
      if (!names) {
        return Fail(discard(ClassifyStoreError("read active pointer before generation rebuild", names.error())));
      }
      if (names->has_value()) {
        if (auto quiesced = hooks_.before_referenced_repair(id); !quiesced) {
          return Fail(discard(ClassifyStoreError("quiesce before generation rebuild", quiesced.error())));
        }
      }
    }
    auto replaced = ReplaceCorruptGeneration(id, generation_dir, build_dir, *plan, records);
    if (!replaced) return Fail(discard(replaced.error()));
    if (replaced->already_intact) {
      std::string fingerprint = TRY(ValidatedFingerprint(id));
      TRY(PublishCandidate(id, std::move(fingerprint)));
      (void)RemoveGenerationBackups(generation_dir);
      return binary_path;
    }
    backup = replaced->backup_path;
  }

  const auto rollback = [&](Error err) -> Error {
    return internal::JoinErrors(std::move(err), RollbackGenerationRepair(id, generation_dir, backup, *plan));
  };
  if (auto synced = fs_.sync_dir(GenerationsDir()); !synced) {
    Error err = ClassifyStoreError("sync generations parent", synced.error());
    return Fail(plan ? rollback(std::move(err)) : err);
  }
  // One validated open both verifies the published generation and gives the
  // fingerprint the candidate pointer promises.
  auto verified = ValidatedFingerprint(id);
  if (!verified) {
    if (plan) return Fail(rollback(verified.error()));
    if (auto st = fs_.lstat(generation_dir); st && S_ISDIR(st->st_mode)) {
      (void)fs_.remove_all(generation_dir);
      (void)fs_.sync_dir(GenerationsDir());
    }
    return Fail(verified.error());
  }
  if (auto published = PublishCandidate(id, std::move(*verified)); !published) {
    return Fail(plan ? rollback(published.error()) : published.error());
  }
  if (plan) {
    TRY(BumpActivePlacementSeq(id));
    if (hooks_.on_repair) hooks_.on_repair(id, plan->referenced);
    (void)RemoveGenerationBackups(generation_dir);
  }
  return binary_path;
}

}  // namespace zolt::cliinstall::genstore
