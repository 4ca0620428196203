#include "backend/adapters/noderuntime/package.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "backend/adapters/noderuntime/noderuntime_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::noderuntime {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;
using zolt::testsupport::TempHome;

TEST(PackageBinEntry, AnswersOnlyForSafeJavaScriptInsideThePackage) {
  const struct {
    const char* name;
    std::string manifest;
    std::function<void(const fs::path& pkg)> build;
    std::string command;
    std::string expected;  // Relative to the package; empty: no entry.
  } cases[] = {
      {"scoped text bin: the command named after the package",
       R"({"name":"@acme/tool","version":"1.0.0","bin":"cli.js"})",
       [](const fs::path& pkg) { WriteFile(pkg / "cli.js", ""); }, "tool", "cli.js"},
      {"scoped text bin: any other command", R"({"name":"@acme/tool","version":"1.0.0","bin":"cli.js"})",
       [](const fs::path& pkg) { WriteFile(pkg / "cli.js", ""); }, "@acme/tool", ""},
      {"object bin with .JS", R"({"name":"tool","bin":{"tool":"bin/Main.JS"}})",
       [](const fs::path& pkg) { WriteFile(pkg / "bin/Main.JS", ""); }, "tool", "bin/Main.JS"},
      {"object bin with a leading ./", R"({"name":"tool","bin":{"tool":"./bin/cli.js"}})",
       [](const fs::path& pkg) { WriteFile(pkg / "bin/cli.js", ""); }, "tool", "bin/cli.js"},
      {"object bin without the command", R"({"name":"tool","bin":{"other":"bin/cli.js"}})",
       [](const fs::path& pkg) { WriteFile(pkg / "bin/cli.js", ""); }, "tool", ""},
      {"object bin naming a .mjs script", R"({"name":"tool","bin":{"tool":"bin/cli.mjs"}})",
       [](const fs::path& pkg) { WriteFile(pkg / "bin/cli.mjs", ""); }, "tool", ""},
      {"object bin climbing out of the package", R"({"name":"tool","bin":{"tool":"../x.js"}})",
       [](const fs::path& pkg) { WriteFile(pkg.parent_path() / "x.js", ""); }, "tool", ""},
      {"a backslash is no separator here", R"({"name":"tool","bin":{"tool":"bin\\cli.js"}})",
       [](const fs::path& pkg) { WriteFile(pkg / "bin/cli.js", ""); }, "tool", ""},
      {"object bin with a value that is not a text", R"({"name":"tool","bin":{"tool":"cli.js","x":1}})",
       [](const fs::path& pkg) { WriteFile(pkg / "cli.js", ""); }, "tool", ""},
      {"a script that is a directory", R"({"name":"tool","bin":{"tool":"cli.js"}})",
       [](const fs::path& pkg) { fs::create_directories(pkg / "cli.js"); }, "tool", ""},
      {"package.json that is a link", "",
       [](const fs::path& pkg) {
         WriteFile(pkg.parent_path() / "real.json", R"({"name":"tool","bin":"cli.js"})");
         fs::create_directories(pkg);
         fs::create_symlink(pkg.parent_path() / "real.json", pkg / "package.json");
         WriteFile(pkg / "cli.js", "");
       },
       "tool", ""},
      {"a script linked out of the package", R"({"name":"tool","bin":{"tool":"cli.js"}})",
       [](const fs::path& pkg) {
         WriteFile(pkg.parent_path() / "elsewhere/cli.js", "");
         fs::create_symlink(pkg.parent_path() / "elsewhere/cli.js", pkg / "cli.js");
       },
       "tool", ""},
      {"a script under a directory linked out of the package", R"({"name":"tool","bin":{"tool":"lib/cli.js"}})",
       [](const fs::path& pkg) {
         WriteFile(pkg.parent_path() / "elsewhere/cli.js", "");
         fs::create_directory_symlink(pkg.parent_path() / "elsewhere", pkg / "lib");
       },
       "tool", ""},
      {"a manifest over the limit",
       R"({"name":"tool","bin":{"tool":"cli.js"},"pad":")" + std::string(kManifestLimit, 'x') + "\"}",
       [](const fs::path& pkg) { WriteFile(pkg / "cli.js", ""); }, "tool", ""},
      {"bytes after the first value are not read", R"({"name":"tool","bin":{"tool":"cli.js"}} trailing {)",
       [](const fs::path& pkg) { WriteFile(pkg / "cli.js", ""); }, "tool", "cli.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path pkg = home.root() / "node_modules/tool";
    if (!c.manifest.empty()) WriteFile(pkg / "package.json", c.manifest);
    c.build(pkg);
    const std::string entry = PackageBinEntry(pkg, c.command, kManifestLimit);
    EXPECT_EQ(entry, c.expected.empty() ? "" : (pkg / c.expected).string());
  }
}

TEST(ReadPackageManifest, KeepsNameVersionAndTheRawBin) {
  TempHome home;
  const fs::path pkg = home.root() / "pkg";
  WriteFile(pkg / "package.json", R"({"name":"@a/b","version":"2.1.0","bin":{"b":"x.js"},"main":"index.js"})");
  const auto manifest = ReadPackageManifest(pkg, kManifestLimit);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->name, "@a/b");
  EXPECT_EQ(manifest->version, "2.1.0");
  EXPECT_EQ(manifest->bin, R"({"b":"x.js"})");
  EXPECT_FALSE(ReadPackageManifest(home.root() / "absent", kManifestLimit).has_value());
  WriteFile(pkg / "package.json", R"({"name":7})");
  EXPECT_FALSE(ReadPackageManifest(pkg, kManifestLimit).has_value());
}

}  // namespace
}  // namespace zolt::noderuntime
