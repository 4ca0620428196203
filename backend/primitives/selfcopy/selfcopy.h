#pragma once
// A copy of the running program's own executable under another name, kept in
// a directory of the agent home so that other programs can start it by that
// name. Holds no state. Thread-safety: any thread; two calls for one target at
// the same time race on the staging file, and the later one fails.

#include <filesystem>
#include <string>

#include "backend/contract/errors/result.h"

namespace zolt::selfcopy {

// Makes `directory` (0700, with every missing level) and returns the path of
// `file_name` in it, holding a copy of the running executable. A non-empty
// regular file there with the same SHA-256 is reused untouched; anything else
// is replaced by a fresh copy written to "<target>.staging", flushed, and
// renamed over the target. Reads both files whole on every call, so call it
// when about to use the copy, not in loops. Errors are the system's,
// unchanged; no staging file is left behind after a failure.
Result<std::string> Ensure(const std::filesystem::path& directory, const std::string& file_name);

}  // namespace zolt::selfcopy
