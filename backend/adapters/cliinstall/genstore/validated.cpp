// Validated generations: opening a generation with its records and binary held
// and checked, its fingerprint, and the checks that nothing changed since.

#include <fcntl.h>

#include <vector>

#include "backend/adapters/cliinstall/genstore/file_io.h"
#include "backend/adapters/cliinstall/genstore/payload_tree.h"
#include "backend/adapters/cliinstall/genstore/store.h"
#include "backend/adapters/cliinstall/genstore/store_internal.h"
#include "backend/adapters/cliinstall/oplocks/durable_file.h"
#include "backend/primitives/sys/path.h"

namespace zolt::cliinstall::genstore {

namespace internal {

Result<GenerationRecords> ParseValidatedRecords(std::string_view id, std::string_view metadata_bytes,
                                                std::string_view receipt_bytes,
                                                std::string_view runtime_bytes) {
  auto metadata = DecodeMetadata(metadata_bytes);
  if (!metadata) return Fail(Integrityf("invalid generation records"));
  auto receipt = DecodeReceipt(receipt_bytes);
  if (!receipt) return Fail(Integrityf("invalid generation records"));
  auto runtime = DecodeRuntime(runtime_bytes);
  if (!runtime) return Fail(Integrityf("invalid generation records"));

  const GenerationMetadata& m = *metadata;
  if (m.schema != 2 || m.generation_id != id || m.profile_id.empty() || m.version.empty()) {
    return Fail(Integrityf("metadata fields invalid"));
  }
  if (auto valid = ValidateRelativeBinary(m.relative_binary); !valid) {
    return Fail(NewIntegrityError(valid.error()));
  }
  const GenerationReceipt& r = *receipt;
  if (r.schema != 2 || (r.artifact_size != -1 && r.artifact_size < 1) || !IsHexDigest(r.artifact_sha256) ||
      r.payload_size < 1 || !IsHexDigest(r.payload_sha256)) {
    return Fail(Integrityf("receipt fields invalid"));
  }
  if (r.tree) {
    if (auto valid = ValidateTreeEntries(*r.tree); !valid) return Fail(NewIntegrityError(valid.error()));
    bool entry_point = false;
    for (const GenerationTreeEntry& entry : *r.tree) {
      if (entry.kind == kKindFile && entry.path == m.relative_binary && entry.sha256 == r.payload_sha256 &&
          entry.size == r.payload_size) {
        entry_point = true;
        break;
      }
    }
    if (!entry_point) return Fail(Integrityf("directory receipt lacks entry point"));
  }
  const GenerationRuntime& rt = *runtime;
  if (rt.schema != 2 || (rt.state != kRuntimeNotProvisioned && rt.state != kRuntimeProvisioned) ||
      !rt.paths.has_value()) {
    return Fail(Integrityf("runtime fields invalid"));
  }
  return GenerationRecords{.metadata = std::move(*metadata),
                           .receipt = std::move(*receipt),
                           .runtime = std::move(*runtime)};
}

}  // namespace internal

namespace {

Error Plain(std::string text) { return Error(std::move(text)); }

Result<FileDigest> DigestHeld(const sys::File& file) { return internal::DigestAt(file); }

}  // namespace

ValidatedGeneration::~ValidatedGeneration() { (void)Close(); }

Result<void> ValidatedGeneration::Close() {
  std::optional<Error> first;
  for (sys::File* file : {&metadata_file_, &receipt_file_, &runtime_file_, &payload_}) {
    if (!file->valid()) continue;
    if (auto closed = file->Close(); !closed && !first) first = closed.error();
  }
  if (first) return Fail(*first);
  return Ok();
}

Result<std::string> ValidatedGeneration::RecomputeFingerprint() const {
  if (closed()) return Fail(Plain("validated generation closed"));
  const std::string metadata = TRY(internal::ReadAllAt(metadata_file_));
  const std::string receipt = TRY(internal::ReadAllAt(receipt_file_));
  const std::string runtime = TRY(internal::ReadAllAt(runtime_file_));
  const GenerationRecords records = TRY(internal::ParseValidatedRecords(id_, metadata, receipt, runtime));
  if (records.receipt.tree) {
    if (auto verified = VerifyDirectoryTree(tree_root_, *records.receipt.tree); !verified) {
      return Fail(errors::WrapText("directory payload changed: " + verified.error().Text(), verified.error()));
    }
  }
  auto digest = DigestHeld(payload_);
  if (!digest) return Fail(digest.error());
  if (digest->sha256 != records.receipt.payload_sha256 || digest->size != records.receipt.payload_size) {
    return Fail(Plain("payload changed"));
  }
  return FingerprintRecords(records.metadata, records.receipt, records.runtime);
}

Result<void> ValidatedGeneration::Confirm() const {
  const std::string now = TRY(RecomputeFingerprint());
  if (now != fingerprint_) return Fail(oplocks::ErrFileChangedWhileOpening);
  return Ok();
}

Result<ValidatedGeneration> GenerationStore::OpenValidated(std::string_view id) const {
  TRY(ValidateGenerationID(id));
  ValidatedGeneration out;
  const std::string generation_dir = GenerationDir(id);

  // Every directory on the way must be a real one; the files are opened
  // without following links and held from here on.
  for (const std::string& dir : {root_, GenerationsDir(), generation_dir}) {
    if (auto real = RequireDirectoryNoSymlink(dir); !real) return Fail(ValidationAccess(real.error()));
  }
  const auto open = [&](const std::string& path) -> Result<sys::File> {
    auto file = fs_.open_file(path, O_RDONLY, 0);
    if (!file) return Fail(ValidationAccess(file.error()));
    return file;
  };
  const auto read = [](const sys::File& file) -> Result<std::string> {
    auto bytes = internal::ReadAllAt(file);
    if (!bytes) return Fail(ValidationAccess(bytes.error()));
    return bytes;
  };
  out.metadata_file_ = TRY(open(generation_dir + "/" + std::string(kMetadataFile)));
  out.receipt_file_ = TRY(open(generation_dir + "/" + std::string(kReceiptFile)));
  out.runtime_file_ = TRY(open(generation_dir + "/" + std::string(kRuntimeFile)));
  const GenerationRecords first = TRY(internal::ParseValidatedRecords(
      id, TRY(read(out.metadata_file_)), TRY(read(out.receipt_file_)), TRY(read(out.runtime_file_))));
  const std::string binary = BinaryPath(id, first.metadata.relative_binary);
  out.payload_ = TRY(open(binary));
  auto info = out.payload_.Stat();
  if (!info) return Fail(ValidationAccess(info.error()));
  if (!S_ISREG(info->st_mode)) return Fail(Integrityf("payload not regular"));

  // The records that count are the ones read through the held handles now.
  GenerationRecords records = TRY(internal::ParseValidatedRecords(
      id, TRY(read(out.metadata_file_)), TRY(read(out.receipt_file_)), TRY(read(out.runtime_file_))));
  if (records.metadata.relative_binary != first.metadata.relative_binary) {
    return Fail(NewIntegrityError(oplocks::ErrFileChangedWhileOpening));
  }
  auto digest = DigestHeld(out.payload_);
  if (!digest || digest->sha256 != records.receipt.payload_sha256 ||
      digest->size != records.receipt.payload_size) {
    return Fail(Integrityf("payload receipt mismatch"));
  }
  const std::string tree_root = generation_dir + "/" + std::string(kPayloadDir);
  if (records.receipt.tree) {
    if (auto verified = VerifyDirectoryTree(tree_root, *records.receipt.tree); !verified) {
      return Fail(Integrityf("directory payload receipt mismatch: " + verified.error().Text()));
    }
  }
  out.fingerprint_ = TRY(FingerprintRecords(records.metadata, records.receipt, records.runtime));
  out.id_ = std::string(id);
  out.metadata_ = std::move(records.metadata);
  out.receipt_ = std::move(records.receipt);
  out.runtime_ = std::move(records.runtime);
  out.path_ = binary;
  out.info_ = *info;
  out.tree_root_ = tree_root;
  out.store_token_ = token_;
  out.store_root_ = root_;
  return out;
}

}  // namespace zolt::cliinstall::genstore
