#include "backend/adapters/noderuntime/lookup.h"

#include <sys/stat.h>
#include <unistd.h>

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
using testing::WriteRuntime;
using zolt::testsupport::TempHome;

const Platform kLinux{.system = "linux", .arch = "amd64"};

struct Tree {
  fs::path a;       // The executable's directory.
  fs::path parent;  // Its parent.
  fs::path beyond;  // Four levels above it: no longer a candidate root.
};

TEST(Resolve, FindsTheShippedRuntimeInCandidateOrder) {
  const struct {
    const char* name;
    std::function<void(const Tree&)> build;
    std::string node;     // Relative to the tree root; empty: not found.
    std::string npm_cli;  // Relative to the tree root; empty: no npm.
  } cases[] = {
      {"first candidate wins over the parent's",
       [](const Tree& t) {
         WriteRuntime(t.a / "resources/weixin-bridge/runtime");
         WriteRuntime(t.parent / "resources/weixin-bridge/runtime");
       },
       "p/a/resources/weixin-bridge/runtime/node",
       "p/a/resources/weixin-bridge/runtime/lib/node_modules/npm/bin/npm-cli.js"},
      {"parent's resources are the third candidate",
       [](const Tree& t) {
         WriteRuntime(t.parent / "resources/weixin-bridge/runtime");
         WriteRuntime(t.parent.parent_path() / "resources/weixin-bridge/runtime");
       },
       "p/resources/weixin-bridge/runtime/node",
       "p/resources/weixin-bridge/runtime/lib/node_modules/npm/bin/npm-cli.js"},
      {"Resources is the second candidate",
       [](const Tree& t) {
         WriteRuntime(t.a / "Resources/weixin-bridge/runtime");
         WriteRuntime(t.parent / "resources/weixin-bridge/runtime");
       },
       "p/a/Resources/weixin-bridge/runtime/node",
       "p/a/Resources/weixin-bridge/runtime/lib/node_modules/npm/bin/npm-cli.js"},
      {"node only under bin",
       [](const Tree& t) { WriteFile(t.a / "resources/weixin-bridge/runtime/bin/node", "", 0755); },
       "p/a/resources/weixin-bridge/runtime/bin/node", ""},
      {"a directory named node is skipped",
       [](const Tree& t) {
         fs::create_directories(t.a / "resources/weixin-bridge/runtime/node");
         WriteFile(t.parent / "resources/weixin-bridge/runtime/node", "", 0755);
       },
       "p/resources/weixin-bridge/runtime/node", ""},
      {"npm/bin before lib/node_modules/npm/bin when both are complete",
       [](const Tree& t) {
         const fs::path r = t.a / "resources/weixin-bridge/runtime";
         WriteRuntime(r);
         WriteFile(r / "npm/bin/npm-cli.js", "");
         WriteFile(r / "npm/bin/npx-cli.js", "");
       },
       "p/a/resources/weixin-bridge/runtime/node", "p/a/resources/weixin-bridge/runtime/npm/bin/npm-cli.js"},
      {"npm/bin without npx-cli.js gives way to lib/node_modules/npm",
       [](const Tree& t) {
         const fs::path r = t.a / "resources/weixin-bridge/runtime";
         WriteRuntime(r);
         WriteFile(r / "npm/bin/npm-cli.js", "");
       },
       "p/a/resources/weixin-bridge/runtime/node",
       "p/a/resources/weixin-bridge/runtime/lib/node_modules/npm/bin/npm-cli.js"},
      {"no complete npm: node alone",
       [](const Tree& t) {
         const fs::path r = t.a / "resources/weixin-bridge/runtime";
         WriteFile(r / "node", "", 0755);
         WriteFile(r / "npm/bin/npm-cli.js", "");
         WriteFile(r / "lib/node_modules/npm/bin/npx-cli.js", "");
       },
       "p/a/resources/weixin-bridge/runtime/node", ""},
      {"beyond three levels up nothing is searched",
       [](const Tree& t) { WriteRuntime(t.beyond / "resources/weixin-bridge/runtime"); }, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path root = home.root() / "t/u/v";
    const Tree tree{.a = root / "p/a", .parent = root / "p", .beyond = home.root() / "t"};
    fs::create_directories(tree.a);
    c.build(tree);
    const auto runtime = ResolveWithAgentDirFor(kLinux, "", tree.a / "zolt", true);
    if (c.node.empty()) {
      EXPECT_FALSE(runtime.has_value());
      continue;
    }
    ASSERT_TRUE(runtime.has_value());
    EXPECT_EQ(runtime->node, (root / c.node).string());
    EXPECT_EQ(runtime->npm_cli, c.npm_cli.empty() ? "" : (root / c.npm_cli).string());
    EXPECT_EQ(runtime->HasNpm(), !c.npm_cli.empty());
    if (!c.npm_cli.empty()) {
      EXPECT_EQ(fs::path(runtime->npx_cli).filename(), "npx-cli.js");
    }
  }
}

TEST(Resolve, RepairsANodeWithoutExecuteBitsAndInspectLeavesItAlone) {
  TempHome home;
  const fs::path a = home.root() / "app";
  const fs::path node = a / "resources/weixin-bridge/runtime/node";
  WriteFile(node, "", 0664);

  EXPECT_FALSE(ResolveWithAgentDirFor(kLinux, "", a / "zolt", /*repair=*/false).has_value());
  struct stat info{};
  ASSERT_EQ(::stat(node.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0664u);

  const auto runtime = ResolveWithAgentDirFor(kLinux, "", a / "zolt", /*repair=*/true);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->node, node.string());
  ASSERT_EQ(::stat(node.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0775u);
}

TEST(Resolve, NeverLooksInTheWorkingDirectory) {
  TempHome home;
  const fs::path planted = home.root() / "start";
  WriteRuntime(planted / "resources/weixin-bridge/runtime");
  const fs::path before = fs::current_path();
  fs::current_path(planted);
  const auto runtime = Inspect();
  fs::current_path(before);
  // The test program's own directory holds no runtime.
  EXPECT_FALSE(runtime.has_value());
}

TEST(Resolve, LooksBesideTheRunningProgram) {
  TempHome home;
  const fs::path app = home.root() / "app";
  {
    const testing::ShippedFromForTest shipped(app);
    EXPECT_FALSE(Resolve().has_value());
    const fs::path dir = app / "resources/weixin-bridge/runtime";
    WriteRuntime(dir);
    const Runtime want{.node = (dir / "node").string(),
                       .npm_cli = (dir / "lib/node_modules/npm/bin/npm-cli.js").string(),
                       .npx_cli = (dir / "lib/node_modules/npm/bin/npx-cli.js").string()};
    EXPECT_EQ(Resolve(), want);
    EXPECT_EQ(Inspect(), want);
    EXPECT_EQ(ResolveWithAgentDir(home.agent_home()), want);
  }
  EXPECT_FALSE(Inspect().has_value());
}

TEST(NodeInDirFor, NamesTheExecutableAfterTheSystem) {
  TempHome home;
  const fs::path dir = home.root() / "rt";
  WriteFile(dir / "node.exe", "", 0644);
  EXPECT_EQ(NodeInDirFor("windows", dir, false), (dir / "node.exe").string());
  EXPECT_FALSE(NodeInDirFor("linux", dir, true).has_value());
}

TEST(SourceStatus, WithoutAnyResourceSetIsUnavailableAndListsTheCapabilities) {
  TempHome home;
  const SourceStatus status = SourceStatusWithAgentDir(home.agent_home());
  EXPECT_EQ(status.source, "unavailable");
  EXPECT_FALSE(status.found);
  EXPECT_EQ(status.target, "");
  ASSERT_EQ(status.capabilities.size(), 3u);
  EXPECT_EQ(status.capabilities[0].name, "wextorn");
  EXPECT_EQ(status.capabilities[1].name, "playwright-mcp");
  EXPECT_EQ(status.capabilities[2].name, "pdf-mcp");
  for (const auto& capability : status.capabilities) EXPECT_FALSE(capability.available) << capability.name;
}

}  // namespace
}  // namespace zolt::noderuntime
