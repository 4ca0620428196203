#pragma once
// The rules every generation store path and file read passes, the three kinds
// of store failure, and the classification of file-system failures into
// install error codes.
//
// Store layout below the store root (an absolute, cleaned path):
//   generations/<id>/                 a published generation: payload/ and the
//                                     records metadata.json, receipt.json,
//                                     runtime.json
//   generations/<id>.tmp/             Prepare's build area for <id>
//   generations/<id>.repair-<token>/  a corrupt generation kept while it is
//                                     rebuilt
//   active.json, candidate.json       the pointers (written via "<name>.tmp")
//   active.json.corrupt               a damaged active pointer set aside
//
// Thread-safety: pure functions and immutable values; any thread. The file
// functions block on disk I/O.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::cliinstall::genstore {

inline constexpr std::string_view kGenerationsDir = "generations";
inline constexpr std::string_view kPayloadDir = "payload";
inline constexpr std::string_view kMetadataFile = "metadata.json";
inline constexpr std::string_view kReceiptFile = "receipt.json";
inline constexpr std::string_view kRuntimeFile = "runtime.json";
inline constexpr std::string_view kActiveFile = "active.json";
inline constexpr std::string_view kCandidateFile = "candidate.json";
inline constexpr std::string_view kBuildSuffix = ".tmp";
inline constexpr std::string_view kRepairInfix = ".repair-";
inline constexpr std::string_view kCorruptSuffix = ".corrupt";

// --- Failure kinds ---------------------------------------------------------
//
// Every failure to open or check a generation is one of three kinds, so callers
// can tell a generation that is not there from one that is wrong and from one
// that cannot be read. Each wraps its cause (errors::Is/As see through it).

// "generation access: <cause>": could not be read (permission, I/O, a directory
// that is not a real directory). Not evidence of damage.
struct AccessError final : ErrorNode {
  explicit AccessError(Error err) : err(std::move(err)) {}
  Error err;
  std::string Text() const override { return "generation access: " + err.Text(); }
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};

// "generation integrity: <cause>": read and found wrong.
struct IntegrityError final : ErrorNode {
  explicit IntegrityError(Error err) : err(std::move(err)) {}
  Error err;
  std::string Text() const override { return "generation integrity: " + err.Text(); }
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};

// "generation missing: <cause>": a directory or file does not exist.
struct MissingError final : ErrorNode {
  explicit MissingError(Error err) : err(std::move(err)) {}
  Error err;
  std::string Text() const override { return "generation missing: " + err.Text(); }
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};

Error NewAccessError(Error cause);
Error NewIntegrityError(Error cause);
Error NewMissingError(Error cause);
// An IntegrityError whose cause is a new plain error with `message`.
Error Integrityf(std::string message);

bool IsAccessError(const Error& err);
bool IsIntegrityError(const Error& err);
bool IsMissingError(const Error& err);

// Sorts a failure into a kind: an error that already is (or wraps) one of the
// kinds stays as it is; a missing file becomes MissingError; a link or
// non-regular file where a regular file belongs, or a file replaced while it
// was opened, IntegrityError; anything else AccessError.
Error ValidationAccess(const Error& cause);

// --- Path rules ------------------------------------------------------------

extern const Error ErrInvalidGenerationID;     // "invalid generation id"
extern const Error ErrBinaryNotPortable;       // "binary path must be a portable relative path"
extern const Error ErrBinaryEscapes;           // "binary path escapes generation"
extern const Error ErrBinaryUnsafeSegment;     // "binary path contains unsafe segment"
extern const Error ErrNotRealDirectory;        // "path is not a real directory"
extern const Error ErrParentIsSymlink;         // "parent is symlink"

// An id is 1 to 96 characters of [A-Za-z0-9._-], the first a letter or digit.
// Error: ErrInvalidGenerationID.
Result<void> ValidateGenerationID(std::string_view id);

// A relative path with "/" separators that stays below the generation and has
// no empty, "." or ".." segment. Errors, in this order: ErrBinaryNotPortable
// (empty, absolute, or holding "\"); ErrBinaryEscapes (cleans to ".", ".." or
// "../..."); ErrBinaryUnsafeSegment.
Result<void> ValidateRelativeBinary(std::string_view path);

// The status (taken without following links) is a directory. Error:
// ErrNotRealDirectory.
Result<void> CheckRealDir(const struct stat& status);

// --- Files -----------------------------------------------------------------

// The whole content of a regular file, opened without following links and
// confirmed to be the file the path names. Errors: the open's (a missing file
// matches errors::ErrNotExist; a link or non-regular file
// oplocks::ErrNotRegularNoFollow; oplocks::ErrFileChangedWhileOpening); the
// read's.
Result<std::string> ReadRegularNoFollow(const std::filesystem::path& path);

struct FileDigest {
  std::string sha256;  // 64 lower-case hex digits.
  int64_t size = 0;    // Bytes read.
};

// SHA-256 of a regular file opened as ReadRegularNoFollow does, streamed.
Result<FileDigest> DigestFileNoFollow(const std::filesystem::path& path);

// True when `text` is exactly 64 hexadecimal digits of either case.
bool IsHexDigest(std::string_view text);

// --- Store error codes -----------------------------------------------------

// A coded install error without a stage whose message is "<step>: <cause>"
// (the cause stays attached). The code is the first that fits: a refused
// permission PERMISSION_DENIED; a full disk or exhausted quota
// DISK_FULL_DURING_WRITE; a file someone else holds (oplocks::IsFileLocked)
// FILE_LOCKED; otherwise PLACE_UNWRITABLE.
Error ClassifyStoreError(std::string_view step, const Error& cause);

// "commit outcome unknown: <cause>": the new file is in place under its name but
// its directory could not be flushed, so whether the change survives a crash is
// unknown. Unwraps to the (coded) cause. A caller must neither report that
// nothing changed nor a durable success: it re-reads the store through Reconcile
// and counts the write as done only when the reconciled pointer names it.
struct CommitUnknownError final : ErrorNode {
  explicit CommitUnknownError(Error err) : err(std::move(err)) {}
  Error err;
  std::string Text() const override { return "commit outcome unknown: " + err.Text(); }
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};

Error NewCommitUnknownError(Error cause);
bool IsCommitUnknown(const Error& err);

}  // namespace zolt::cliinstall::genstore
