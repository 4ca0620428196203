#include "backend/primitives/datafile/datafile.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::datafile {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

// Each kind of entry a state path may have been replaced by. The open must
// come back at once (a FIFO without a writer included), with no handle.
TEST(Datafile, OpenRefusesEverythingButFilesOfData) {
  TempHome home;
  const fs::path dir = home.agent_home() / "dir";
  fs::create_directory(dir);
  const fs::path fifo = home.agent_home() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path file = home.Write("file", "data");
  const fs::path link = home.agent_home() / "link";
  fs::create_symlink(file, link);

  const struct {
    fs::path path;
    const char* kind;  // Null: accepted.
  } cases[] = {
      {dir, "d---------"}, {fifo, "p---------"}, {"/dev/null", "Dc---------"},
      {file, nullptr},     {link, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    auto opened = Open(c.path);
    if (c.kind == nullptr) {
      ASSERT_TRUE(opened.has_value()) << opened.error().Text();
      EXPECT_EQ(ReadFile(c.path).value(), "data");
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(errors::Is(opened.error(), ErrNotDataFile));
    EXPECT_EQ(opened.error().Text(), c.path.native() + ": not a file of data (" + c.kind + ")");
  }
}

TEST(Datafile, RefuseNamesEveryKindOfEntry) {
  const struct {
    mode_t mode;
    const char* text;  // Null: not refused.
  } cases[] = {
      {S_IFDIR | 0755, "d---------"}, {S_IFIFO | 0600, "p---------"}, {S_IFSOCK | 0600, "S---------"},
      {S_IFBLK | 0600, "D---------"}, {S_IFCHR | 0600, "Dc---------"}, {S_IFREG | 0644, nullptr},
      {S_IFLNK | 0777, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    struct ::stat info {};
    info.st_mode = c.mode;
    auto refused = Refuse(info, "/p");
    if (c.text == nullptr) {
      EXPECT_TRUE(refused.has_value());
    } else {
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().Text(), std::string("/p: not a file of data (") + c.text + ")");
    }
  }
}

TEST(Datafile, OnlyClosesWhatItRefuses) {
  TempHome home;
  sys::File dir = sys::Open(home.agent_home(), O_RDONLY).value();
  const int fd = dir.fd();
  EXPECT_FALSE(Only(std::move(dir), home.agent_home()).has_value());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // The descriptor was closed.
}

TEST(Datafile, WriteFileReplacesContentWithThePermissionGiven) {
  TempHome home;
  const fs::path path = home.Write("out", "much longer old content");
  ASSERT_TRUE(WriteFile(path, "new", 0640).has_value());
  EXPECT_EQ(TempHome::Read(path), "new");
  const fs::path fresh = home.agent_home() / "fresh";
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(WriteFile(fresh, "x", 0640).has_value());
  ::umask(old_mask);
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0640));
  auto onto_dir = WriteFile(home.agent_home(), "x", 0640);
  ASSERT_FALSE(onto_dir.has_value());
  const auto* cause = errors::As<SysError>(onto_dir.error());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->code, EISDIR);
}

}  // namespace
}  // namespace zolt::datafile
