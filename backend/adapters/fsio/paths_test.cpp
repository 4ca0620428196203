#include "backend/adapters/fsio/paths.h"

#include <fcntl.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::fsio {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

TEST(PathInside, ComparesCleanedPathsExactly) {
  const struct {
    const char* path;
    const char* root;
    bool inside;
  } cases[] = {
      {"/srv/root", "/srv/root", true},
      {"/srv/root/", "/srv/root", true},
      {"/srv/root/a/b", "/srv/root", true},
      {"/srv/root/..cache", "/srv/root", true},
      {"/srv/root/a/../../rootx", "/srv/root", false},
      {"/srv/rootx", "/srv/root", false},
      {"/srv", "/srv/root", false},
      {"/SRV/ROOT/x", "/srv/root", false},  // Paths are case-sensitive here.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(PathInside(c.path, c.root), c.inside);
  }
}

TEST(RelativeToReadableRoot, ResolvesLinksWhenTheLexicalFormLeavesTheRoot) {
  TempHome home;
  const fs::path root = home.agent_home() / "root";
  fs::create_directories(root / "sub");
  home.Write("root/sub/file", "x");
  const fs::path alias = home.root() / "alias";
  fs::create_symlink(root / "sub", alias);
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere);

  EXPECT_EQ(RelativeToReadableRoot((root / "sub/file").native(), root.native()), "sub/file");
  EXPECT_EQ(RelativeToReadableRoot(root.native(), root.native()), ".");
  EXPECT_EQ(RelativeToReadableRoot((alias / "file").native(), root.native()), "sub/file");
  EXPECT_EQ(RelativeToReadableRoot(elsewhere.native(), root.native()), std::nullopt);
  EXPECT_EQ(RelativeToReadableRoot((alias / "missing").native(), root.native()), std::nullopt);

  EXPECT_EQ(RelativeToReadableRootAllowMissing((root / "new/deeper/file").native(), root.native()),
            "new/deeper/file");
  EXPECT_EQ(RelativeToReadableRootAllowMissing((alias / "new/file").native(), root.native()), "sub/new/file");
  EXPECT_EQ(RelativeToReadableRootAllowMissing((elsewhere / "new/file").native(), root.native()), std::nullopt);
}

TEST(SafeBasename, KeepsOnlyAUsableLastElement) {
  const struct {
    const char* name;
    const char* base;
  } cases[] = {
      {"dir\\sub\\report.pdf", "report.pdf"}, {"a/b/c.txt", "c.txt"}, {"trailing/", "trailing"},
      {"", "file"},   {".", "file"},   {"..", "file"},   {"a/..", "file"},   {"///", "_"},   {"\\\\", "_"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeBasename(c.name), c.base);
  }
}

TEST(OpenDirectory, OpensOnlyDirectories) {
  TempHome home;
  EXPECT_TRUE(OpenDirectory(home.agent_home()).has_value());
  const fs::path file = home.Write("file", "x");
  auto refused = OpenDirectory(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "open " + file.native() + ": not a directory");
}

TEST(DirectoryRoot, ConfinesLookupsToTheDirectory) {
  TempHome home;
  home.Write("root/sub/file", "inside");
  home.Write("outside", "outside");
  const fs::path root_dir = home.agent_home() / "root";
  const fs::path link_to_root = home.root() / "link";
  fs::create_symlink(root_dir, link_to_root);

  auto empty = OpenDirectoryRoot("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "open : invalid argument");
  EXPECT_FALSE(OpenDirectoryRoot(root_dir / "sub" / "file").has_value());

  // A link to a directory confines the directory it leads to.
  sys::Root root = OpenDirectoryRoot(link_to_root).value();
  EXPECT_TRUE(OpenRootFile(root, "sub/file").has_value());
  EXPECT_TRUE(errors::Is(OpenRootFile(root, "../outside").error(), sys::ErrPathEscapes));
  EXPECT_TRUE(errors::Is(OpenRootFile(root, root_dir.native() + "/sub/file").error(), sys::ErrPathEscapes));

  auto no_child = OpenChildDirectoryRoot(root, "");
  ASSERT_FALSE(no_child.has_value());
  EXPECT_EQ(no_child.error().Text(), "openat : invalid argument");
  sys::Root child = OpenChildDirectoryRoot(root, "sub").value();
  EXPECT_TRUE(OpenRootFile(child, "file").has_value());
  EXPECT_TRUE(errors::Is(OpenRootFile(child, "../sub/file").error(), sys::ErrPathEscapes));
  EXPECT_FALSE(OpenChildDirectoryRoot(root, "sub/file").has_value());
  EXPECT_TRUE(errors::Is(OpenChildDirectoryRoot(root, "..").error(), sys::ErrPathEscapes));
}

}  // namespace
}  // namespace zolt::fsio
