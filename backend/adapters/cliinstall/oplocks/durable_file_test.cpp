#include "backend/adapters/cliinstall/oplocks/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backend/primitives/filelock/filelock.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::oplocks {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

TEST(RegularNoFollow, OpensOnlyTheRegularFileAtThePath) {
  TempHome home;
  const fs::path dir = home.agent_home();
  const fs::path regular = home.Write("regular", "data");
  fs::create_symlink(regular, dir / "link-to-regular");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const struct {
    const char* name;
    fs::path path;
    int flags;
    Error want;  // The sentinel the failure matches; ErrClosed means success.
  } cases[] = {
      {"regular file", regular, O_RDONLY, errors::ErrClosed},
      {"link to a regular file", dir / "link-to-regular", O_RDONLY, ErrNotRegularNoFollow},
      {"dangling link, creating", dir / "dangling", O_WRONLY | O_CREAT | O_APPEND, ErrNotRegularNoFollow},
      {"directory, read-only", dir / "directory", O_RDONLY, ErrNotRegularNoFollow},
      {"fifo opens without waiting and is refused", dir / "fifo", O_RDONLY, ErrNotRegularNoFollow},
      {"missing", dir / "missing", O_RDONLY, errors::ErrNotExist},
      {"exclusive create of an existing file", regular, O_WRONLY | O_CREAT | O_EXCL, errors::ErrExist},
      {"creating a new file", dir / "new", O_WRONLY | O_CREAT | O_APPEND, errors::ErrClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CreateRegularNoFollow(c.path, c.flags, 0600);
    if (c.want.SameAs(errors::ErrClosed)) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(got->Close());
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), c.want)) << got.error().Text();
    }
  }
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_symlink(dir / "dangling")) << "nothing was created through the link";
}

TEST(RegularNoFollow, FileReplacedBeforeTheProbeIsRefused) {
  TempHome home;
  const fs::path path = home.Write("journal", "old");
  const fs::path replacement = home.Write("replacement", "new");
  auto opened = sys::Open(path, O_RDONLY);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(ConfirmRegularNoFollow(path, *opened));

  // Between the open and the probe the path starts naming another file.
  fs::rename(replacement, path);
  auto confirmed = ConfirmRegularNoFollow(path, *opened);
  ASSERT_FALSE(confirmed);
  EXPECT_TRUE(errors::Is(confirmed.error(), ErrFileChangedWhileOpening)) << confirmed.error().Text();

  // A link swapped in is no regular file at all.
  fs::remove(path);
  fs::create_symlink(home.Write("target", "t"), path);
  confirmed = ConfirmRegularNoFollow(path, *opened);
  ASSERT_FALSE(confirmed);
  EXPECT_TRUE(errors::Is(confirmed.error(), ErrNotRegularNoFollow)) << confirmed.error().Text();
}

TEST(RegularNoFollow, PathExists) {
  TempHome home;
  const fs::path regular = home.Write("regular", "data");
  fs::create_symlink(regular, home.agent_home() / "link");
  EXPECT_EQ(OperationJournalPathExists(regular).value(), true);
  EXPECT_EQ(OperationJournalPathExists(home.agent_home() / "missing").value(), false);
  auto link = OperationJournalPathExists(home.agent_home() / "link");
  ASSERT_FALSE(link);
  EXPECT_TRUE(errors::Is(link.error(), ErrNotRegularNoFollow));
  EXPECT_FALSE(OperationJournalPathExists(home.agent_home()));
}

TEST(DurableFiles, AtomicReplaceAndFlush) {
  TempHome home;
  const fs::path target = home.Write("target", "old");
  const fs::path source = home.Write("sub/source", "new");
  ASSERT_TRUE(AtomicReplaceFile(source, target));
  EXPECT_EQ(TempHome::Read(target).value(), "new");
  EXPECT_FALSE(fs::exists(source));

  auto missing = AtomicReplaceFile(home.agent_home() / "gone", target);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
  EXPECT_EQ(TempHome::Read(target).value(), "new");

  EXPECT_TRUE(SyncParentDir(home.agent_home()));
  auto flush = SyncParentDir(home.agent_home() / "no-such-dir");
  ASSERT_FALSE(flush);
  EXPECT_TRUE(flush.error().Text().starts_with("open operation directory for flush: ")) << flush.error().Text();
  EXPECT_TRUE(errors::Is(flush.error(), errors::ErrNotExist));
}

TEST(DurableFiles, MkdirAll) {
  TempHome home;
  const fs::path deep = home.agent_home() / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "existing directories are fine";
  const fs::path file = home.Write("f", "x");
  auto blocked = MkdirAll(file / "below", 0700);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with("mkdir " + file.string())) << blocked.error().Text();
}

TEST(DurableFiles, IsFileLocked) {
  const struct {
    const char* name;
    Error err;
    bool locked;
  } cases[] = {
      {"busy text file", errors::PathErrno("open", "/x", ETXTBSY), true},
      {"access refused, wrapped", errors::Wrap(errors::PathErrno("rename", "/x", EACCES), "place"), true},
      {"operation not permitted", errors::Errno(EPERM), true},
      {"device busy", errors::Errno(EBUSY), true},
      {"lock conflict", errors::Errno(EAGAIN), true},
      {"held file lock", errors::Wrap(filelock::ErrHeld, "acquire filelock /x"), true},
      {"joined with a locked member", errors::Join({Error("other"), errors::Errno(EBUSY)}), true},
      {"file not found", errors::PathErrno("open", "/x", ENOENT), false},
      {"plain error", Error("boom"), false},
      {"disk full", errors::Errno(ENOSPC), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsFileLocked(c.err), c.locked);
  }
}

}  // namespace
}  // namespace zolt::cliinstall::oplocks
