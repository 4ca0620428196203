#include "backend/adapters/noderuntime/shims.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "backend/adapters/noderuntime/noderuntime_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::noderuntime {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;
using zolt::testsupport::TempHome;

const Runtime kRuntime{.node = "/opt/rt/node",
                       .npm_cli = "/opt/rt/lib/node_modules/npm/bin/npm-cli.js",
                       .npx_cli = "/opt/rt/lib/node_modules/npm/bin/npx-cli.js"};

struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Inode and modification time of each file in the bin directory: a rewrite
// by rename changes the inode even within one clock tick.
std::map<std::string, FileStamp> Stamps(const fs::path& bin) {
  std::map<std::string, FileStamp> out;
  for (const char* name : {"node", "npm", "npx", ".zolt-node-shims"}) {
    struct stat info{};
    if (::stat((bin / name).c_str(), &info) != 0) continue;
    out[name] = {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
  }
  return out;
}

TEST(EnsureShims, WritesAFreshSetOnce) {
  TempHome home;
  const auto bin = EnsureShims(home.agent_home(), kRuntime);
  ASSERT_TRUE(bin.has_value()) << bin.error().Text();
  EXPECT_EQ(*bin, home.agent_home() / "runtime/bin");
  for (const char* name : {"node", "npm", "npx"}) {
    struct stat info{};
    ASSERT_EQ(::stat((*bin / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0755u) << name;
  }
  const auto marker = TempHome::Read(*bin / ".zolt-node-shims");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->size(), 64u);
  EXPECT_EQ(marker->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(home.agent_home() / "runtime/npm-cache"));
  EXPECT_TRUE(fs::is_directory(home.agent_home() / "runtime/npm-prefix"));
  // Cache and prefix are baked in as absolute paths; the runtime is not.
  const std::string npm = *TempHome::Read(*bin / "npm");
  EXPECT_TRUE(npm.starts_with("#!/bin/sh\n"));
  EXPECT_NE(npm.find("npm_config_cache='" + (home.agent_home() / "runtime/npm-cache").string() + "'"),
            std::string::npos);
  EXPECT_EQ(npm.find(kRuntime.node), std::string::npos);

  const auto before = Stamps(*bin);
  ASSERT_EQ(before.size(), 4u);
  ASSERT_TRUE(EnsureShims(home.agent_home(), kRuntime).has_value());
  EXPECT_EQ(Stamps(*bin), before);
}

TEST(EnsureShims, RewritesTheWholeSetWhenItIsNotCurrent) {
  const struct {
    const char* name;
    std::function<void(const fs::path& bin)> damage;
  } cases[] = {
      {"one marker byte changed",
       [](const fs::path& bin) {
         std::string marker = *TempHome::Read(bin / ".zolt-node-shims");
         marker[0] = marker[0] == '0' ? '1' : '0';
         WriteFile(bin / ".zolt-node-shims", marker);
       }},
      {"npm deleted", [](const fs::path& bin) { fs::remove(bin / "npm"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path bin = *EnsureShims(home.agent_home(), kRuntime);
    const std::string fingerprint = *TempHome::Read(bin / ".zolt-node-shims");
    c.damage(bin);
    const auto damaged = Stamps(bin);
    ASSERT_TRUE(EnsureShims(home.agent_home(), kRuntime).has_value());
    const auto after = Stamps(bin);
    for (const char* name : {"node", "npm", "npx"}) {
      ASSERT_TRUE(after.contains(name)) << name;
      if (damaged.contains(name)) {
        EXPECT_NE(after.at(name).inode, damaged.at(name).inode) << name;
      }
    }
    EXPECT_EQ(*TempHome::Read(bin / ".zolt-node-shims"), fingerprint);
  }
}

TEST(EnsureShims, RefusesABinDirectoryHoldingSomethingElse) {
  const struct {
    const char* name;
    std::string entry;
    bool refused;
  } cases[] = {
      {"a text file put there by hand", "notes.txt", true},
      {"a staging leftover of npx", ".npx.staging-123", false},
      {"system clutter", "Thumbs.db", false},
      {"clutter names are exact", "thumbs.db", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path bin = home.agent_home() / "runtime/bin";
    WriteFile(bin / c.entry, "mine");
    const auto result = EnsureShims(home.agent_home(), kRuntime);
    if (!c.refused) {
      EXPECT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(*TempHome::Read(bin / c.entry), "mine");
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "node runtime shims: " + bin.string() + " holds \"" + c.entry +
                                         "\", which we did not write; refusing to overwrite");
    EXPECT_FALSE(fs::exists(bin / "node"));
    EXPECT_FALSE(fs::exists(bin / ".zolt-node-shims"));
    EXPECT_FALSE(fs::exists(home.agent_home() / "runtime/npm-cache"));
  }
}

TEST(EnsureShims, FailsBeforeWritingAnything) {
  const struct {
    const char* name;
    bool empty_home;
    Runtime runtime;
    std::function<void(const fs::path& bin)> prepare;
    std::string error;  // Empty: only the prefix is checked.
  } cases[] = {
      {"empty agent home", true, kRuntime, {}, "node runtime shims: empty agent dir"},
      {"runtime without npm", false, Runtime{.node = "/opt/rt/node"}, {},
       "node runtime shims: bundled runtime has no npm CLI"},
      {"marker that cannot be read", false, kRuntime,
       [](const fs::path& bin) { fs::create_directories(bin / ".zolt-node-shims"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path bin = home.agent_home() / "runtime/bin";
    if (c.prepare) c.prepare(bin);
    const auto result = EnsureShims(c.empty_home ? fs::path() : home.agent_home(), c.runtime);
    ASSERT_FALSE(result.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(result.error().Text().starts_with("node runtime shims: ")) << result.error().Text();
    } else {
      EXPECT_EQ(result.error().Text(), c.error);
    }
    EXPECT_FALSE(fs::exists(bin / "node"));
    EXPECT_FALSE(fs::exists(home.agent_home() / "runtime/npm-cache"));
  }
}

TEST(ExistingShims, AcceptsACompleteSetWhateverItsFingerprint) {
  TempHome home;
  EXPECT_FALSE(ExistingShims(home.agent_home()).has_value());
  const fs::path bin = *EnsureShims(home.agent_home(), kRuntime);
  WriteFile(bin / ".zolt-node-shims", "an older fingerprint");
  EXPECT_EQ(ExistingShims(home.agent_home()), bin);
  fs::remove(bin / "npx");
  EXPECT_FALSE(ExistingShims(home.agent_home()).has_value());
  EXPECT_FALSE(ExistingShims("").has_value());
}

}  // namespace
}  // namespace zolt::noderuntime
