#pragma once
// How many bytes the calling user may still write on the file system that
// holds a path. Thread-safety: any thread.

#include <cstdint>
#include <filesystem>

#include "backend/contract/errors/result.h"

namespace zolt::diskspace {

// The bytes available to unprivileged users (what the root reserve leaves),
// not the total free bytes. An error means the amount is unknown; a success
// of 0 means the file system is full. Error: PathError "statvfs", path, errno.
// Blocks on the file system.
Result<std::uint64_t> Available(const std::filesystem::path& path);

}  // namespace zolt::diskspace
