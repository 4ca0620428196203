#pragma once
// Opens and reads only regular files (files of data): directories, devices,
// pipes and sockets are refused with ErrNotDataFile, so a state path that was
// replaced by something else is never read or written as if it were a file.
// A refusal closes the file first: no error ever comes with an open file.
// Thread-safety: any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::datafile {

// "not a file of data". Refusals wrap it; test with errors::Is.
extern const Error ErrNotDataFile;

// One attempt of fsretry::OpenExpectedPaced with no waits (so a missing path
// is recorded as missing), then Only.
Result<sys::File> Open(const std::filesystem::path& path);

// Open, read to the end, close.
Result<std::string> ReadFile(const std::filesystem::path& path);

// open(2) with `flags` and `perm` (no retries), then Only.
Result<sys::File> OpenFile(const std::filesystem::path& path, int flags, mode_t perm);

// `file` back when it is a file of data; otherwise (or when its metadata
// cannot be read) closes it and returns the error.
Result<sys::File> Only(sys::File file, const std::filesystem::path& path);

// The refusal of an entry that is not a file of data: "<path>: not a file of
// data (<kind>)", where kind prints the type letters d, L, D, p, S, c, ? that
// apply followed by nine hyphens ("d---------" for a directory). Regular
// files and symbolic links pass.
Result<void> Refuse(const struct ::stat& info, const std::filesystem::path& path);

// OpenFile with write-only, create and truncate, writes all of `data`, closes.
// Returns the write error, else the close error.
Result<void> WriteFile(const std::filesystem::path& path, std::string_view data, mode_t perm);

}  // namespace zolt::datafile
