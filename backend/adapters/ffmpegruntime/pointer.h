#pragma once
// The store's small JSON files: the active pointer and the bundle manifest,
// and the name and digest patterns they are checked with.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/mirrorlane/storefs.h"
#include "backend/contract/errors/result.h"

namespace zolt::ffmpegruntime {

// One live executable of the pointer's `files`.
struct LiveFile {
  std::string name;
  int64_t size = 0;
  std::string sha256;
};

// `active.json`.
struct Pointer {
  int64_t schema = 0;
  std::string version;
  std::string target;
  std::string file;
  std::string sha256;
  std::vector<LiveFile> files;
  std::string committed_at;

  const LiveFile* Find(std::string_view name) const;
};

// The bundle's `manifest.json` (other keys ignored).
struct Manifest {
  int64_t schema = 0;
  std::string name;
  std::string version;
  std::string target;
  std::string license;
  std::vector<std::string> files;
};

using mirrorlane::ValidDigest;
using mirrorlane::ValidName;

// Reads `path`, which must be a regular file (not a link) of at most 65536
// bytes. A missing file fails with an error matching errors::ErrNotExist.
zolt::Result<Pointer> ReadPointer(const std::filesystem::path& path);

// Errors: "bundle has no readable manifest.json: %w", "manifest.json: %w".
zolt::Result<Manifest> ReadManifest(const std::filesystem::path& path);

}  // namespace zolt::ffmpegruntime
