#include "backend/adapters/gitruntime/gitruntime.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::gitruntime {
namespace {

namespace fs = std::filesystem;
using zolt::testsupport::SpawnProgram;
using zolt::testsupport::TempHome;

void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "";
  ::chmod(path.c_str(), 0755);
}

TEST(ResolveFrom, DescribesTheFirstGitTreeAmongTheCandidates) {
  // Paths relative to the tree root; `a` is the executable's directory.
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string root;  // Empty: no tree found.
    std::string git;
    std::string bash;
    std::string shell;
    std::vector<std::string> path_dirs;
  } cases[] = {
      {"both flavours: mingw64 wins",
       {"p/a/resources/git/mingw64/bin/git", "p/a/resources/git/clangarm64/bin/git", "p/a/resources/git/usr/bin/bash",
        "p/a/resources/git/usr/bin/sh"},
       {"p/a/resources/git/cmd", "p/a/resources/git/mingw64/libexec/git-core",
        "p/a/resources/git/clangarm64/libexec/git-core"},
       "p/a/resources/git",
       "p/a/resources/git/mingw64/bin/git",
       "p/a/resources/git/usr/bin/bash",
       "p/a/resources/git/usr/bin/sh",
       {"p/a/resources/git/mingw64/bin", "p/a/resources/git/usr/bin", "p/a/resources/git/cmd",
        "p/a/resources/git/mingw64/libexec/git-core"}},
      {"only clangarm64, in the parent's Resources",
       {"p/Resources/git/clangarm64/bin/git"},
       {},
       "p/Resources/git",
       "p/Resources/git/clangarm64/bin/git",
       "",
       "",
       {"p/Resources/git/clangarm64/bin"}},
      {"no bash: empty Bash, usr/bin still listed",
       {"p/a/resources/git/mingw64/bin/git", "p/a/resources/git/usr/bin/sh"},
       {},
       "p/a/resources/git",
       "p/a/resources/git/mingw64/bin/git",
       "",
       "p/a/resources/git/usr/bin/sh",
       {"p/a/resources/git/mingw64/bin", "p/a/resources/git/usr/bin"}},
      {"only cmd beside the flavour's bin",
       {"p/a/resources/git/mingw64/bin/git"},
       {"p/a/resources/git/cmd"},
       "p/a/resources/git",
       "p/a/resources/git/mingw64/bin/git",
       "",
       "",
       {"p/a/resources/git/mingw64/bin", "p/a/resources/git/cmd"}},
      {"a git that is a directory is passed over",
       {"p/resources/git/mingw64/bin/git"},
       {"p/a/resources/git/mingw64/bin/git"},
       "p/resources/git",
       "p/resources/git/mingw64/bin/git",
       "",
       "",
       {"p/resources/git/mingw64/bin"}},
      {"no tree", {}, {"p/a/resources/git/usr/bin"}, "", "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path root = home.root() / "t";
    for (const auto& file : c.files) Touch(root / file);
    for (const auto& dir : c.dirs) fs::create_directories(root / dir);
    const Runtime runtime = ResolveFrom(root / "p/a/zolt");
    const auto full = [&](const std::string& rel) { return rel.empty() ? std::string() : (root / rel).string(); };
    EXPECT_EQ(runtime.root, full(c.root));
    EXPECT_EQ(runtime.git, full(c.git));
    EXPECT_EQ(runtime.bash, full(c.bash));
    EXPECT_EQ(runtime.shell, full(c.shell));
    std::vector<std::string> path_dirs;
    for (const auto& dir : c.path_dirs) path_dirs.push_back(full(dir));
    EXPECT_EQ(runtime.path_dirs, path_dirs);
  }
}

// Resolves twice around removing the tree given as the argument; prints the
// git of each lookup and of an uncached one after the removal.
ZOLT_CHILD_ROUTINE(ResolveAroundRemoval) {
  const std::string first = Resolve().git;
  fs::remove_all(args.at(0));
  std::cout << first << "\n" << Resolve().git << "\n" << ResolveFrom(fs::read_symlink("/proc/self/exe")).git << "\n";
  return 0;
}

TEST(Resolve, KeepsTheFirstLookupForTheLifeOfTheProcess) {
  TempHome home;
  // A copy of this program, so that its own directory holds the tree.
  const fs::path app = home.root() / "app";
  fs::create_directories(app);
  fs::copy_file("/proc/self/exe", app / "gitruntime_test");
  ::chmod((app / "gitruntime_test").c_str(), 0755);
  const fs::path tree = app / "resources/git";
  Touch(tree / "mingw64/bin/git");

  auto child = SpawnProgram(app / "gitruntime_test", {"--zolt-child-routine=ResolveAroundRemoval", tree.string()},
                            {.capture_stdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  const auto output = child->ReadStdout();
  ASSERT_TRUE(output.has_value()) << output.error().Text();
  const auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  const std::string git = (tree / "mingw64/bin/git").string();
  EXPECT_EQ(*output, git + "\n" + git + "\n\n");
}

}  // namespace
}  // namespace zolt::gitruntime
