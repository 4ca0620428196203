#include "backend/adapters/cliinstall/genstore/layout.h"

#include <fcntl.h>

#include <cerrno>

#include "backend/adapters/cliinstall/genstore/file_io.h"
#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/adapters/cliinstall/oplocks/durable_file.h"
#include "backend/primitives/sys/path.h"

namespace zolt::cliinstall::genstore {

namespace fs = std::filesystem;

const Error ErrInvalidGenerationID = errors::New("invalid generation id");
const Error ErrBinaryNotPortable = errors::New("binary path must be a portable relative path");
const Error ErrBinaryEscapes = errors::New("binary path escapes generation");
const Error ErrBinaryUnsafeSegment = errors::New("binary path contains unsafe segment");
const Error ErrNotRealDirectory = errors::New("path is not a real directory");
const Error ErrParentIsSymlink = errors::New("parent is symlink");

Error NewAccessError(Error cause) { return errors::Make<AccessError>(std::move(cause)); }
Error NewIntegrityError(Error cause) { return errors::Make<IntegrityError>(std::move(cause)); }
Error NewMissingError(Error cause) { return errors::Make<MissingError>(std::move(cause)); }
Error Integrityf(std::string message) { return NewIntegrityError(Error(std::move(message))); }

bool IsAccessError(const Error& err) { return errors::As<AccessError>(err) != nullptr; }
bool IsIntegrityError(const Error& err) { return errors::As<IntegrityError>(err) != nullptr; }
bool IsMissingError(const Error& err) { return errors::As<MissingError>(err) != nullptr; }

Error ValidationAccess(const Error& cause) {
  if (IsAccessError(cause) || IsIntegrityError(cause) || IsMissingError(cause)) return cause;
  if (errors::Is(cause, errors::ErrNotExist)) return NewMissingError(cause);
  if (errors::Is(cause, oplocks::ErrNotRegularNoFollow) ||
      errors::Is(cause, oplocks::ErrFileChangedWhileOpening)) {
    return NewIntegrityError(cause);
  }
  return NewAccessError(cause);
}

namespace {

bool IsIDHead(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<void> ValidateGenerationID(std::string_view id) {
  if (id.empty() || id.size() > 96 || !IsIDHead(id.front())) return Fail(ErrInvalidGenerationID);
  for (char c : id) {
    if (!IsIDHead(c) && c != '.' && c != '_' && c != '-') return Fail(ErrInvalidGenerationID);
  }
  return Ok();
}

Result<void> ValidateRelativeBinary(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) {
    return Fail(ErrBinaryNotPortable);
  }
  const std::string clean = sys::CleanPath(path);
  if (clean == "." || clean == ".." || clean.starts_with("../")) return Fail(ErrBinaryEscapes);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return Fail(ErrBinaryUnsafeSegment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return Ok();
}

Result<void> CheckRealDir(const struct stat& status) {
  if (!S_ISDIR(status.st_mode)) return Fail(ErrNotRealDirectory);
  return Ok();
}

Result<std::string> ReadRegularNoFollow(const fs::path& path) {
  sys::File file = TRY(oplocks::CreateRegularNoFollow(path, O_RDONLY));
  std::string content = TRY(internal::ReadAllAt(file));
  TRY(file.Close());
  return content;
}

Result<FileDigest> DigestFileNoFollow(const fs::path& path) {
  sys::File file = TRY(oplocks::CreateRegularNoFollow(path, O_RDONLY));
  FileDigest digest = TRY(internal::DigestAt(file));
  TRY(file.Close());
  return digest;
}

bool IsHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Error ClassifyStoreError(std::string_view step, const Error& cause) {
  std::string_view code = installresult::kCodePlaceUnwritable;
  if (errors::Is(cause, errors::ErrPermission)) {
    code = installresult::kCodePermissionDenied;
  } else if (errors::HasErrno(cause, {ENOSPC, EDQUOT})) {
    code = installresult::kCodeDiskFullDuringWrite;
  } else if (oplocks::IsFileLocked(cause)) {
    code = installresult::kCodeFileLocked;
  }
  Error message = errors::WrapText(std::string(step) + ": " + cause.Text(), cause);
  return installresult::NewCodedError(code, "", std::move(message));
}

Error NewCommitUnknownError(Error cause) { return errors::Make<CommitUnknownError>(std::move(cause)); }

bool IsCommitUnknown(const Error& err) { return errors::As<CommitUnknownError>(err) != nullptr; }

}  // namespace zolt::cliinstall::genstore
