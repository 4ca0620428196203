#pragma once
// Building runtime trees on disk for this module's tests and benchmark.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace zolt::noderuntime::testing {

// Writes `content` to `path` (parents created) with `mode`.
inline void WriteFile(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A runtime directory `dir` with an executable `node` and npm's two scripts
// under `dir/lib/node_modules/npm/bin`.
inline void WriteRuntime(const std::filesystem::path& dir) {
  WriteFile(dir / "node", "#!/bin/sh\n", 0755);
  WriteFile(dir / "lib/node_modules/npm/bin/npm-cli.js", "");
  WriteFile(dir / "lib/node_modules/npm/bin/npx-cli.js", "");
}

}  // namespace zolt::noderuntime::testing
