#include "backend/primitives/sys/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::sys {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

void Put(const fs::path& path, std::string_view content) {
  File file = Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644).value();
  ASSERT_TRUE(file.Write(content).has_value());
}

// The layout every case runs against:
//   outside/secret            "outside"
//   root/file                 "inside"
//   root/sub/file             "deep"
//   root/in -> sub/file       a link that stays inside
//   root/subdir -> sub        a link to a directory inside
//   root/up -> ../outside/secret, root/sub/up -> ../../outside
//   root/abs -> <absolute path of root/file>
//   root/loop -> loop
struct Layout {
  TempHome home;
  fs::path root = home.root() / "root";
  fs::path outside = home.root() / "outside";

  Layout() {
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    Put(outside / "secret", "outside");
    Put(root / "file", "inside");
    Put(root / "sub" / "file", "deep");
    fs::create_symlink("sub/file", root / "in");
    fs::create_symlink("sub", root / "subdir");
    fs::create_symlink("../outside/secret", root / "up");
    fs::create_symlink("../../outside", root / "sub" / "up");
    fs::create_symlink(root / "file", root / "abs");
    fs::create_symlink("loop", root / "loop");
  }
};

class RootTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Root::ForceWalkForTest(GetParam()); }
  void TearDown() override { Root::ForceWalkForTest(false); }
};

INSTANTIATE_TEST_SUITE_P(Lookup, RootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST_P(RootTest, OpensOnlyWhatStaysBeneath) {
  Layout layout;
  const struct {
    const char* name;
    const char* content;  // Null: the open must fail.
    bool escapes;
  } cases[] = {
      {"file", "inside", false},
      {"sub/file", "deep", false},
      {"sub/../file", "inside", false},
      {"./sub/./file", "deep", false},
      {"in", "deep", false},
      {"subdir/file", "deep", false},
      {"subdir/../file", "inside", false},
      {"../outside/secret", nullptr, true},
      {"sub/../../outside/secret", nullptr, true},
      {"up", nullptr, true},
      {"sub/up/secret", nullptr, true},
      {"abs", nullptr, true},
      {"/etc/passwd", nullptr, true},
      {"missing", nullptr, false},
      {"loop", nullptr, false},
  };
  Root root = Root::Open(layout.root).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = root.OpenFile(c.name, O_RDONLY);
    if (c.content != nullptr) {
      ASSERT_TRUE(file.has_value()) << file.error().Text();
      EXPECT_EQ(file->ReadAll().value(), c.content);
      continue;
    }
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(errors::Is(file.error(), ErrPathEscapes), c.escapes) << file.error().Text();
    const auto* path_error = errors::As<PathError>(file.error());
    ASSERT_NE(path_error, nullptr);
    EXPECT_EQ(path_error->op, "openat");
    EXPECT_EQ(path_error->path, c.name);
  }
}

TEST_P(RootTest, CreatesRemovesAndMovesOnlyBeneath) {
  Layout layout;
  Root root = Root::Open(layout.root).value();

  // Creation through a link that stays inside lands inside.
  ASSERT_TRUE(root.Mkdir("subdir/made", 0700).has_value());
  EXPECT_TRUE(fs::is_directory(layout.root / "sub" / "made"));
  auto created = root.OpenFile("subdir/made/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  ASSERT_TRUE(created->Write("x").has_value());
  EXPECT_TRUE(fs::exists(layout.root / "sub" / "made" / "new"));

  // Nothing is created, moved or removed outside.
  EXPECT_TRUE(errors::Is(root.Mkdir("../escape", 0700).error(), ErrPathEscapes));
  EXPECT_TRUE(errors::Is(root.Mkdir("sub/up/escape", 0700).error(), ErrPathEscapes));
  EXPECT_TRUE(errors::Is(root.OpenFile("sub/up/new", O_WRONLY | O_CREAT, 0600).error(), ErrPathEscapes));
  EXPECT_TRUE(errors::Is(root.Rename("file", "../outside/moved").error(), ErrPathEscapes));
  EXPECT_TRUE(errors::Is(root.Remove("sub/up/secret").error(), ErrPathEscapes));
  EXPECT_FALSE(fs::exists(layout.home.root() / "escape"));
  EXPECT_FALSE(fs::exists(layout.outside / "escape"));
  EXPECT_FALSE(fs::exists(layout.outside / "new"));
  EXPECT_FALSE(fs::exists(layout.outside / "moved"));
  EXPECT_TRUE(fs::exists(layout.outside / "secret"));

  // Removing a link removes the link, not what it points to.
  ASSERT_TRUE(root.Remove("up").has_value());
  EXPECT_FALSE(fs::is_symlink(layout.root / "up"));
  EXPECT_TRUE(fs::exists(layout.outside / "secret"));

  ASSERT_TRUE(root.Rename("file", "sub/renamed").has_value());
  EXPECT_EQ(TempHome::Read(layout.root / "sub" / "renamed"), "inside");
  ASSERT_TRUE(root.Remove("sub/made/new").has_value());
  ASSERT_TRUE(root.Remove("sub/made").has_value());
  EXPECT_FALSE(fs::exists(layout.root / "sub" / "made"));
}

TEST_P(RootTest, StatListAndChildRoots) {
  Layout layout;
  Root root = Root::Open(layout.root).value();

  auto followed = root.Stat("in");
  ASSERT_TRUE(followed.has_value()) << followed.error().Text();
  EXPECT_TRUE(S_ISREG(followed->st_mode));
  auto link = root.Lstat("in");
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  EXPECT_TRUE(errors::Is(root.Stat("up").error(), ErrPathEscapes));

  auto names = root.ReadDir("sub").value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file", "up"}));

  // A child root confines to the child: its ".." is already outside.
  Root child = root.OpenRoot("subdir").value();
  File deep = child.OpenFile("file", O_RDONLY).value();
  EXPECT_EQ(deep.ReadAll().value(), "deep");
  EXPECT_TRUE(errors::Is(child.OpenFile("../file", O_RDONLY).error(), ErrPathEscapes));
  EXPECT_TRUE(errors::Is(root.OpenRoot("sub/up").error(), ErrPathEscapes));
  const Error file_as_dir = root.OpenRoot("file").error();
  const auto* not_dir = errors::As<SysError>(file_as_dir);
  ASSERT_NE(not_dir, nullptr);
  EXPECT_EQ(not_dir->code, ENOTDIR);
}

}  // namespace
}  // namespace zolt::sys
