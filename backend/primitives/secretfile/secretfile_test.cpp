#include "backend/primitives/secretfile/secretfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sys/file_testing.h"
#include "testsupport/temp_home.h"
#include "testsupport/unprivileged.h"

namespace zolt::secretfile {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

// Opens the directories of a TempHome to traversal by other users, as the
// unprivileged child needs to reach the files.
void OpenUpForOthers(const TempHome& home) {
  for (const fs::path& dir : {home.root(), home.home(), home.home() / ".zolt", home.agent_home()}) {
    fs::permissions(dir, fs::perms(0711));
  }
}

// A file `name` in the agent home with content "x" and mode `mode`.
fs::path WriteWithMode(const TempHome& home, const char* name, mode_t mode) {
  const fs::path path = home.Write(name, "x");
  fs::permissions(path, fs::perms(mode));
  return path;
}

// Every owner-only open, as one shape: the open file, or (WriteFile) an
// already closed one.
const std::vector<std::pair<const char*, std::function<Result<sys::File>(const fs::path&)>>> kOpens = {
    {"Create", Create},
    {"OpenAppend", OpenAppend},
    {"OpenTruncate", OpenTruncate},
    {"OpenReadWrite", OpenReadWrite},
    {"WriteFile", [](const fs::path& p) -> Result<sys::File> {
       TRY(WriteFile(p, "secret"));
       return sys::File();
     }},
};

TEST(Secretfile, PrivateFilesCannotBeReadByAnotherUser) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "needs root to read as another user";
  TempHome home;
  OpenUpForOthers(home);
  sys::ScopedUmaskForTest open_mask(0);
  const fs::path fresh = home.agent_home() / "token";
  ASSERT_TRUE(WriteFile(fresh, "secret").has_value());
  // A file that was readable by all before an owner-only open.
  const fs::path stale = home.Write("stale-token", "old");
  fs::permissions(stale, fs::perms(0644));
  ASSERT_TRUE(OpenAppend(stale).has_value());
  const fs::path plain = home.Write("plain", "public");
  fs::permissions(plain, fs::perms(0644));

  const struct {
    fs::path path;
    int expected_errno;
  } cases[] = {{fresh, EACCES}, {stale, EACCES}, {plain, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    auto got = testsupport::OpenErrnoAsUnprivileged(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.expected_errno);
  }
  EXPECT_EQ(sys::ModeOf(fresh), 0600u);
  EXPECT_EQ(sys::ModeOf(stale), 0600u);
}

// A link planted at a secret path is refused by every owner-only open: the
// file it points to is neither written, emptied, nor made private, and a
// dangling link does not create its target.
TEST(Secretfile, SymlinkAtASecretPathIsRefused) {
  for (const auto& [name, open] : kOpens) {
    SCOPED_TRACE(name);
    TempHome home;
    const fs::path victim = home.Write("victim", "victim content");
    fs::permissions(victim, fs::perms(0644));
    const fs::path link = home.agent_home() / "secret";
    fs::create_symlink(victim, link);
    const fs::path dangling = home.agent_home() / "dangling";
    const fs::path nowhere = home.agent_home() / "nowhere";
    fs::create_symlink(nowhere, dangling);

    EXPECT_FALSE(open(link).has_value());
    EXPECT_FALSE(open(dangling).has_value());
    EXPECT_EQ(TempHome::Read(victim), "victim content");
    EXPECT_EQ(sys::ModeOf(victim), 0644u);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(nowhere));
  }
}

TEST(Secretfile, OpensRefuseEntriesThatAreNotOwnFilesOfData) {
  TempHome home;
  const fs::path fifo = home.agent_home() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path dir = home.agent_home() / "dir";
  fs::create_directory(dir);
  for (const auto& [name, open] : kOpens) {
    if (std::string_view(name) == "Create") continue;  // Refuses any existing path.
    SCOPED_TRACE(name);
    // Refused without waiting for a peer: write-only opens of a FIFO with no
    // reader fail in the system (ENXIO), the others as not a file of data.
    EXPECT_FALSE(open(fifo).has_value());
    EXPECT_FALSE(open(dir).has_value());
  }
  EXPECT_TRUE(errors::Is(OpenReadWrite(fifo).error(), datafile::ErrNotDataFile));
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "a file of another user needs root to set up";
  const fs::path foreign = home.Write("foreign", "theirs");
  ASSERT_EQ(::chown(foreign.c_str(), testsupport::kUnprivilegedUid, testsupport::kUnprivilegedGid), 0);
  for (const auto& [name, open] : kOpens) {
    if (std::string_view(name) == "Create") continue;
    SCOPED_TRACE(name);
    auto opened = open(foreign);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(errors::Is(opened.error(), ErrNotOwned));
    EXPECT_EQ(TempHome::Read(foreign), "theirs");
  }
}

TEST(Secretfile, CreateNeverTouchesAnExistingPath) {
  TempHome home;
  const fs::path existing = home.Write("existing", "kept");
  auto created = Create(existing);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(errors::Is(created.error(), errors::ErrExist));
  EXPECT_EQ(created.error().Text(), "open " + existing.native() + ": file already exists");
  EXPECT_EQ(TempHome::Read(existing), "kept");

  sys::ScopedUmaskForTest narrow(0277);  // Would leave the owner without write access.
  const fs::path fresh = home.agent_home() / "fresh";
  sys::File file = Create(fresh).value();
  EXPECT_TRUE(file.Write("x").has_value());
  EXPECT_EQ(sys::ModeOf(fresh), 0600u);
}

TEST(Secretfile, OpenAppendMakesAPublicFilePrivateThenAppends) {
  TempHome home;
  const fs::path log = home.Write("audit.log", "one\n");
  fs::permissions(log, fs::perms(0644));
  sys::File file = OpenAppend(log).value();
  ASSERT_TRUE(file.Write("two\n").has_value());
  ASSERT_TRUE(file.Close().has_value());
  EXPECT_EQ(TempHome::Read(log), "one\ntwo\n");
  EXPECT_EQ(sys::ModeOf(log), 0600u);

  ASSERT_TRUE(WriteFile(log, "replaced").has_value());
  EXPECT_EQ(TempHome::Read(log), "replaced");
}

TEST(Secretfile, IsPrivateTellsOwnerOnlyEntriesApart) {
  TempHome home;
  auto entry = [&](const char* name, mode_t mode, bool dir) {
    const fs::path path = home.agent_home() / name;
    if (dir) {
      fs::create_directory(path);
    } else {
      home.Write(name, "x");
    }
    fs::permissions(path, fs::perms(mode));
    return path;
  };
  const fs::path link = home.agent_home() / "link";
  fs::create_symlink(entry("target", 0600, false), link);
  const struct {
    fs::path path;
    bool private_entry;
  } cases[] = {
      {entry("owner-rw", 0600, false), true},  {entry("group-read", 0640, false), false},
      {entry("all-read", 0604, false), false}, {entry("dir-owner", 0700, true), true},
      {entry("dir-open", 0755, true), false},  {link, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    EXPECT_EQ(IsPrivate(c.path).value(), c.private_entry);
  }
  auto missing = IsPrivate(home.agent_home() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
  EXPECT_TRUE(missing.error().Text().starts_with("read security info for "));
}

TEST(Secretfile, EnsurePrivateRepairsRegularFilesOnly) {
  TempHome home;
  const fs::path file = WriteWithMode(home, "file", 0664);
  const fs::path dir = home.agent_home() / "dir";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  ASSERT_TRUE(EnsurePrivate(file).has_value());
  ASSERT_TRUE(EnsurePrivate(dir).has_value());
  EXPECT_EQ(sys::ModeOf(file), 0600u);
  EXPECT_EQ(sys::ModeOf(dir), 0755u);
  EXPECT_TRUE(errors::Is(EnsurePrivate(home.agent_home() / "missing").error(), errors::ErrNotExist));
}

TEST(Secretfile, EnsurePrivateDirCreatesOwnerOnlyLevels) {
  TempHome home;
  sys::ScopedUmaskForTest narrow(0277);
  const fs::path deep = home.agent_home() / "a" / "b" / "c";
  ASSERT_TRUE(EnsurePrivateDir(deep.native() + "/./").has_value());
  for (const fs::path& level : {deep.parent_path().parent_path(), deep.parent_path(), deep}) {
    EXPECT_EQ(sys::ModeOf(level), 0700u) << level;
  }

  // Existing levels: only the final directory is hardened.
  const fs::path open_parent = home.agent_home() / "open";
  fs::create_directories(open_parent / "final");
  fs::permissions(open_parent, fs::perms(0755));
  fs::permissions(open_parent / "final", fs::perms(0755));
  ASSERT_TRUE(EnsurePrivateDir(open_parent / "final").has_value());
  EXPECT_EQ(sys::ModeOf(open_parent), 0755u);
  EXPECT_EQ(sys::ModeOf(open_parent / "final"), 0700u);
}

TEST(Secretfile, EnsurePrivateDirRefusesRelativePathsLinksAndFiles) {
  TempHome home;
  const fs::path real = home.agent_home() / "real";
  fs::create_directory(real);
  const fs::path link = home.agent_home() / "link";
  fs::create_symlink(real, link);
  const fs::path file = home.Write("file", "x");
  const struct {
    std::string path;
    std::string named;  // The level the error names.
  } cases[] = {
      {"relative/dir", "relative/dir"},
      {(link / "sub").native(), link.native()},
      {link.native(), link.native()},
      {file.native(), file.native()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto made = EnsurePrivateDir(c.path);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), "mkdir " + c.named + ": invalid argument");
  }
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_FALSE(fs::exists(real / "sub"));
}

// `name` is `prefix` followed by exactly 16 lowercase hexadecimal digits.
bool HexSuffixed(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) return false;
  return name.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Secretfile, CreateTempNamesFilesWithSixteenHexDigits) {
  TempHome home;
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", home.root().c_str(), 1);
  sys::File in_tmp = CreateTemp("", "zolt-mirror-attempt-").value();
  sys::File beside = CreateTemp(home.agent_home(), "state.json.tmp.").value();
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(fs::path(in_tmp.name()).parent_path(), home.root());
  EXPECT_TRUE(HexSuffixed(fs::path(in_tmp.name()).filename().native(), "zolt-mirror-attempt-")) << in_tmp.name();
  EXPECT_EQ(fs::path(beside.name()).parent_path(), home.agent_home());
  EXPECT_TRUE(HexSuffixed(fs::path(beside.name()).filename().native(), "state.json.tmp.")) << beside.name();
  EXPECT_EQ(sys::ModeOf(beside.name()), 0600u);
}

TEST(Secretfile, RestrictOpenFileRepairsThroughTheDescriptor) {
  TempHome home;
  const fs::path already = WriteWithMode(home, "already", 0600);
  const fs::path open_file = WriteWithMode(home, "open", 0644);

  sys::File a = sys::Open(already, O_RDONLY).value();
  EXPECT_EQ(RestrictOpenFile(a).value(), false);
  sys::File b = sys::Open(open_file, O_RDONLY).value();
  EXPECT_EQ(RestrictOpenFile(b).value(), true);
  EXPECT_EQ(sys::ModeOf(open_file), 0600u);

  sys::File dir = sys::Open(home.agent_home(), O_RDONLY).value();
  EXPECT_EQ(RestrictOpenFile(dir).error().Text(), "restrict non-regular file");
  sys::File closed;
  EXPECT_EQ(RestrictOpenFile(closed).error().Text(), "restrict unopened file");
}

TEST(Secretfile, SweepPathsCountsWhatItRepaired) {
  TempHome home;
  const fs::path secret = WriteWithMode(home, "private", 0600);
  const fs::path exposed = WriteWithMode(home, "public", 0644);
  const fs::path dir = home.agent_home() / "dir";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));

  SweepResult swept = SweepPaths({home.agent_home() / "missing", secret, exposed, dir});
  EXPECT_EQ(swept.repaired, 1);
  EXPECT_FALSE(swept.err.has_value()) << swept.err->Text();
  EXPECT_EQ(sys::ModeOf(exposed), 0600u);
  EXPECT_EQ(sys::ModeOf(dir), 0755u);

  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "a file of another user needs root to set up";
  // Mode bits alone cannot make another user's file ours: reported, not counted.
  const fs::path foreign = WriteWithMode(home, "foreign", 0644);
  ASSERT_EQ(::chown(foreign.c_str(), testsupport::kUnprivilegedUid, testsupport::kUnprivilegedGid), 0);
  swept = SweepPaths({foreign, exposed});
  EXPECT_EQ(swept.repaired, 0);
  ASSERT_TRUE(swept.err.has_value());
  EXPECT_EQ(swept.err->Text(),
            foreign.native() + ": still readable by other users after a repair that reported success");
}

}  // namespace
}  // namespace zolt::secretfile
