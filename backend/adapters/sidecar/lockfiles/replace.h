#pragma once
// The owner-only replacement of the two policy files the desktop writes for
// the engine: a temporary file beside the target, flushed, moved over it, and
// the directory flushed. Whatever sits at the target (a file, a link, a pipe,
// an empty or full directory) is replaced, never written through.

#include <filesystem>
#include <string_view>

#include "backend/adapters/sidecar/lockfiles/identity.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidecar::lockfiles {

// Creates the target's directory (0700, with its parents) when missing, then
// replaces `path` with `bytes` (mode 0600). Returns the identity of the
// write, its size and time taken from the written file itself, so that an
// outside change landing right after the rename is not taken for ours.
// Errors: "create <dir>: ...", the atomic write's. Blocks on disk I/O; any
// thread.
Result<ProjectionFileIdentity> ReplaceProjectionFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zolt::sidecar::lockfiles
