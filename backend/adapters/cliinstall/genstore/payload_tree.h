#pragma once
// Directory payloads: the tree receipt (every directory and file below a
// payload root with digest, size and mode), checking a directory against a
// receipt, copying a tree durably, and expanding a zip or tar.gz archive into a
// directory without letting it escape, smuggle in links or devices, or use
// names that are unsafe on any platform.
//
// Bounds shared by every operation: at most 10,000 entries and 1 GiB of file
// content (equal allowed); each file copy reads at most its declared size plus
// one byte; writes never leave the destination directory (lookups are confined
// beneath it), and modes are the permission bits only (no setuid, setgid or
// sticky bit).
//
// Thread-safety: no shared state; each call works on directories its caller
// owns. All functions block on disk I/O.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "backend/adapters/cliinstall/genstore/records.h"
#include "backend/contract/errors/result.h"

namespace zolt::cliinstall::genstore {

inline constexpr std::size_t kMaxTreeEntries = 10'000;
inline constexpr int64_t kMaxTreeBytes = int64_t{1} << 30;  // 1 GiB.

// The receipt rules: 1 to 10,000 entries; each path a portable relative path
// (ValidateRelativeBinary), unique even when lower-cased; a "dir" without
// sha256 and size; a "file" with size >= 0 and a 64-hex-digit sha256, all sizes
// together at most 1 GiB; mode below 512. The first failure is returned:
// "directory receipt entry count invalid", "directory receipt entry <i>:
// <rule error>", "directory receipt duplicate or case collision: <path>",
// "directory receipt directory fields invalid: <path>", "directory receipt file
// fields invalid: <path>", "directory receipt exceeds expanded size bound",
// "directory receipt entry kind invalid: <path>", "directory receipt mode
// invalid: <path>". The list order is not checked.
Result<void> ValidateTreeEntries(const TreeEntries& entries);

// The receipt of the directory `root` as it is on disk, sorted by path bytes:
// walked without following links, files hashed through no-follow opens.
// Errors: the walk's; "payload path \"<p>\": <rule error>"; "payload exceeds
// entry bound"; "payload contains unsupported file type: <p>" (a link or
// special file); "payload exceeds expanded size bound"; ValidateTreeEntries'
// (an empty tree fails with "directory receipt entry count invalid").
Result<TreeEntries> DirectoryTreeReceipt(const std::filesystem::path& root);

// `root` matches `expected` exactly (paths, kinds, digests, sizes, modes).
// Errors: DirectoryTreeReceipt's unchanged; "directory payload tree mismatch"
// (another entry count); "directory payload tree mismatch at <path>".
Result<void> VerifyDirectoryTree(const std::filesystem::path& root, const TreeEntries& expected);

// Copies the tree `entries` from `source` into `destination` (which exists):
// directories with their modes (restored after the files are in), files
// created exclusively with their modes, each flushed to disk. Checks the copy
// against `entries` at the end, so a source that changed during the copy
// fails. A failure leaves a partial copy that the caller removes.
Result<void> CopyDirectoryTreeDurable(const std::filesystem::path& source,
                                      const std::filesystem::path& destination,
                                      const TreeEntries& entries);

// Expands the archive at `archive_path` into the existing, empty directory
// `destination` and returns the receipt of what is on disk afterwards. The
// format comes from `archive_name`'s end (case-sensitive): ".zip" zip;
// ".tar.gz" or ".tgz" gzip-compressed tar; else "directory payload requires
// zip or tar.gz archive". Only regular files and directories are accepted.
// Refusals: "zip open: <cause>", "gzip open: <cause>", "tar read: <cause>",
// "payload exceeds entry bound", "payload exceeds expanded size bound",
// ArchivePayloadPath's, "archive duplicate or case collision: <path>",
// "unsupported archive entry: <raw name>", "archive directory has a body:
// <name>", "archive entry size mismatch: <path>". A zip's entry count, names,
// types and sizes are all checked before anything is written. A failure
// leaves what was written so far; the caller discards the directory.
Result<TreeEntries> ExpandDirectoryPayload(const std::filesystem::path& archive_path,
                                           std::string_view archive_name,
                                           const std::filesystem::path& destination);

// An archive entry name (one trailing "/" already removed) as a safe relative
// path: valid UTF-8 without "\", ":", NUL or a leading "/"; in cleaned form and
// not climbing out; every segment free of < > " | ? * and control characters,
// not ending in "." or " ", and not a device name. Error: "unsafe archive path
// <quoted name>".
Result<std::string> ArchivePayloadPath(std::string_view name);

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 (also with ¹ ² ³),
// judged on the part before the first "." with trailing spaces removed, in any
// letter case.
bool WindowsArchiveDeviceName(std::string_view segment);

// Makes directory `path` and its parents with mode | 0700, then sets exactly
// mode | 0700 on it (the owner can always write during expansion).
Result<void> MkdirArchiveDirectory(const std::filesystem::path& path, mode_t mode);

// Sets each remembered directory <root>/<path> to its mode, children before
// their parents; stops at the first error.
Result<void> RestoreDirectoryModes(const std::filesystem::path& root,
                                   const std::map<std::string, mode_t>& modes);

// Removes `path` and everything below it without following links. Directories
// whose modes keep their owner out are opened up first. A missing path is
// success. Error: the first failure, as a PathError.
Result<void> RemoveAllNoFollow(const std::filesystem::path& path);

}  // namespace zolt::cliinstall::genstore
