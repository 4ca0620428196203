#pragma once
// Lexical path helpers. Paths are compared exactly (case-sensitive).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::sys {

// The shortest lexically equal path: repeated and trailing separators dropped,
// "." elements removed, "name/.." pairs folded, ".." above the root of an
// absolute path dropped. An empty path becomes ".".
std::string CleanPath(std::string_view path);

// `path` made absolute against the working directory and cleaned.
// Error: "getwd: <errno>" when the working directory cannot be read.
Result<std::string> AbsPath(std::string_view path);

// The relative path that leads from `base` to `target` ("." when equal), both
// cleaned first; nullopt when one is absolute and the other not, or when `base`
// holds ".." elements that cannot be undone.
std::optional<std::string> RelPath(std::string_view base, std::string_view target);

// The non-empty elements of `path` between its separators.
std::vector<std::string_view> SplitPath(std::string_view path);

// The directory part of a path ("." for a bare name) and the last element.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace zolt::sys
