#pragma once
// npm package tarballs (gzip-compressed ustar, every entry under `package/`):
// written by tests, read by the registry stand-in for the manifest it
// serves. Test code only.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::standin::npmregistry {

struct TarEntry {
  std::string name{};     // Relative, "/"-separated, at most 99 bytes.
  std::string content{};
  unsigned mode = 0644;
};

// A gzip-compressed ustar archive of `entries`, in order.
Result<std::string> PackTarball(const std::vector<TarEntry>& entries);

// The content of the regular file `name` in the compressed archive `tgz`;
// nullopt when it is absent or the archive is malformed.
std::optional<std::string> ReadTarballFile(std::string_view tgz, std::string_view name);

}  // namespace zolt::standin::npmregistry
