#include "backend/adapters/execpath/execpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/primitives/sys/path.h"
#include "backend/primitives/sysproc/sysproc_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::execpath {
namespace {

using sysproc::testing::ScopedEnv;

std::string Executable(const testsupport::TempHome& home, const std::string& relative) {
  const auto path = home.Write(relative, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path.string();
}

TEST(SearchDirs, HomeToolDirectoriesThenTheFixedOnes) {
  testsupport::TempHome home;
  const std::string h = home.home().string();
  EXPECT_EQ(SearchDirs(), (std::vector<std::string>{h + "/.local/bin", h + "/.cargo/bin", "/opt/homebrew/bin",
                                                     "/usr/local/bin"}));
}

TEST(AugmentPATH, DropsRepeatsAndAppendsMissingSearchDirectories) {
  testsupport::TempHome home;
  const std::string h = home.home().string();
  const std::string local = h + "/.local/bin", cargo = h + "/.cargo/bin";
  const struct {
    const char* name;
    std::string value;
    std::string want;
  } cases[] = {
      {"empty", "", fmt::format("{}:{}:/opt/homebrew/bin:/usr/local/bin", local, cargo)},
      {"repeats and empty entries", "/a::/a:/b", fmt::format("/a:/b:{}:{}:/opt/homebrew/bin:/usr/local/bin", local, cargo)},
      {"search directory already present", "/usr/local/bin:" + local,
       fmt::format("/usr/local/bin:{}:{}:/opt/homebrew/bin", local, cargo)},
      {"differs only in case", "/USR/LOCAL/BIN", fmt::format("/USR/LOCAL/BIN:{}:{}:/opt/homebrew/bin:/usr/local/bin", local, cargo)},
      {"trailing slash is another entry", "/usr/local/bin/",
       fmt::format("/usr/local/bin/:{}:{}:/opt/homebrew/bin:/usr/local/bin", local, cargo)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AugmentPATH(c.value), c.want);
  }
}

TEST(LookupInDirs, TakesTheFirstExecutableFileAndSkipsRelativeDirectories) {
  testsupport::TempHome home;
  const std::string a = (home.agent_home() / "a").string();
  const std::string b = (home.agent_home() / "b").string();
  const std::string in_a = Executable(home, "a/tool");
  Executable(home, "b/tool");
  Executable(home, "b/other");
  home.Write("a/plain", "not executable");
  Executable(home, "b/plain");
  std::filesystem::create_directories(home.agent_home() / "a" / "dir");
  Executable(home, "b/dir");
  const std::string relative_b = sys::RelPath(sys::AbsPath(".").value(), b).value();
  const struct {
    const char* name;
    std::string tool;
    std::vector<std::string> dirs;
    std::string want;
  } cases[] = {
      {"earlier directory wins", "tool", {a, b}, in_a},
      {"later directory", "other", {a, b}, b + "/other"},
      {"not executable skipped", "plain", {a, b}, b + "/plain"},
      {"directory skipped", "dir", {a, b}, b + "/dir"},
      {"relative directory skipped", "other", {relative_b}, ""},
      {"empty directory skipped", "other", {"", b}, b + "/other"},
      {"empty name", "", {a, b}, ""},
      {"nowhere", "missing", {a, b}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupInDirs(c.tool, c.dirs), c.want);
  }
}

TEST(ResolveCommand, FindsBareNamesOnTheWidenedPath) {
  testsupport::TempHome home;
  const std::string found = Executable(home, "bin/tooly");
  Executable(home, "rel/relonly");
  const std::string relative = sys::RelPath(sys::AbsPath(".").value(), (home.agent_home() / "rel").string()).value();
  // A tool in ~/.local/bin is found though PATH does not name it.
  const auto local = home.home() / ".local" / "bin" / "localtool";
  std::filesystem::create_directories(local.parent_path());
  std::ofstream(local) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(local.c_str(), 0755), 0);
  ScopedEnv path("PATH", relative + ":" + (home.agent_home() / "bin").string());
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"tooly", found},
      {"localtool", local.string()},
      {"relonly", "relonly"},
      {"missing", "missing"},
      {"/abs/missing", "/abs/missing"},
      {"rel/relonly", "rel/relonly"},
      {found, found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveCommand(c.name), c.want);
  }
}

TEST(AugmentedEnv, WidensTheFirstPathAssignment) {
  testsupport::TempHome home;
  const std::string widened_empty = AugmentPATH("");
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"name kept as written", {"A=1", "Path=/x", "PATH=/y", "NOEQUALS"},
       {"A=1", "Path=" + AugmentPATH("/x"), "PATH=/y", "NOEQUALS"}},
      {"no assignment", {"A=1", "PATHS=/x"}, {"A=1", "PATHS=/x", "PATH=" + widened_empty}},
      {"empty", {}, {"PATH=" + widened_empty}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> given = c.env;
    EXPECT_EQ(AugmentedEnv(given), c.want);
    EXPECT_EQ(given, c.env);
  }
  ScopedEnv path("PATH", "/only");
  bool widened = false;
  for (const std::string& entry : AugmentedEnv()) widened |= entry == "PATH=" + AugmentPATH("/only");
  EXPECT_TRUE(widened);
}

TEST(CommandContext, RunsTheResolvedToolWithTheWidenedEnvironment) {
  testsupport::TempHome home;
  const auto tool = home.Write("bin/showpath", "#!/bin/sh\necho \"$0 $PATH\"\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const std::string bin = (home.agent_home() / "bin").string();
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  sysproc::Cmd cmd = CommandContext(ctx::Context::Background(), "showpath", {});
  EXPECT_EQ(cmd.path, tool.string());
  EXPECT_EQ(cmd.Output().value(), fmt::format("{} {}\n", tool.string(), AugmentPATH(bin + ":/usr/bin:/bin")));
}

}  // namespace
}  // namespace zolt::execpath
