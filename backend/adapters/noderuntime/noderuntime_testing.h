#pragma once
// Building runtime trees on disk for the tests and benchmark of this module
// and of its callers.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "backend/adapters/noderuntime/lookup.h"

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

// While it lives, the lookup takes the running program to be `app_dir`/zolt,
// so a runtime written to `app_dir`/resources/weixin-bridge/runtime (or to the
// resources of its parent) is the one Resolve and Inspect find.
class ShippedFromForTest {
 public:
  explicit ShippedFromForTest(const std::filesystem::path& app_dir) { SetExecutablePathForTest(app_dir / "zolt"); }
  ~ShippedFromForTest() { SetExecutablePathForTest({}); }
  ShippedFromForTest(const ShippedFromForTest&) = delete;
  ShippedFromForTest& operator=(const ShippedFromForTest&) = delete;
};

}  // namespace zolt::noderuntime::testing
