#include "backend/adapters/rootdelete/rootdelete.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/primitives/sys/random.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::rootdelete {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

constexpr const char* kMarker = ".owned";

void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A marked directory with a file, a nested directory and a link that leads
// out of it.
void MakeMarked(const fs::path& dir, const fs::path& outside_file) {
  WriteText(dir / kMarker, "");
  WriteText(dir / "data.txt", "data");
  WriteText(dir / "nested" / "deep.txt", "deep");
  fs::create_symlink(outside_file, dir / "nested" / "link-out");
}

// Entries of `dir` whose name marks a quarantine of `name`.
std::vector<std::string> Quarantines(const fs::path& dir, const std::string& name) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string entry_name = entry.path().filename().string();
    if (entry_name.starts_with("." + name + ".removing-")) found.push_back(entry_name);
  }
  return found;
}

struct Base {
  TempHome home;
  fs::path dir = home.root() / "base";
  fs::path outside = home.root() / "outside.txt";
  Base() {
    fs::create_directories(dir / "skills");
    WriteText(outside, "outside");
  }
  sys::Root Open() const { return sys::Root::Open(dir).value(); }
};

std::string ErrText(const RemoveResult& result) { return result.err ? result.err->Text() : std::string(); }

TEST(RootDelete, RemovesOnlyPlainMarkedDirectories) {
  struct Case {
    const char* name;
    std::function<void(const Base&)> setup;
    const char* target;
    bool removed;
    std::string error;  // Expected text; empty: no error.
    std::vector<std::string> kept;  // Paths under the base that must still exist.
  };
  const std::vector<Case> cases = {
      {"plain marked directory", [](const Base& b) { MakeMarked(b.dir / "skills/a", b.outside); }, "skills/a", true,
       "", {}},
      {"symlink as the target",
       [](const Base& b) {
         MakeMarked(b.dir / "real", b.outside);
         fs::create_directory_symlink("../real", b.dir / "skills/a");
       },
       "skills/a", false, "marked directory is not a trusted directory: skills/a", {"real/.owned", "real/data.txt"}},
      {"link in a parent",
       [](const Base& b) {
         MakeMarked(b.dir / "realparent/a", b.outside);
         fs::create_directory_symlink("realparent", b.dir / "linked");
       },
       "linked/a", false,
       "open marked directory parent \"linked\": directory path component is not trusted: linked",
       {"realparent/a/.owned", "realparent/a/data.txt"}},
      {"no marker",
       [](const Base& b) {
         MakeMarked(b.dir / "skills/a", b.outside);
         fs::remove(b.dir / "skills/a" / kMarker);
       },
       "skills/a", false, "", {"skills/a/data.txt"}},
      {"marker is a directory",
       [](const Base& b) {
         MakeMarked(b.dir / "skills/a", b.outside);
         fs::remove(b.dir / "skills/a" / kMarker);
         fs::create_directory(b.dir / "skills/a" / kMarker);
       },
       "skills/a", false,
       "inspect ownership marker for \"skills/a\": ownership marker is not a regular file: .owned",
       {"skills/a/data.txt"}},
      {"marker is a link",
       [](const Base& b) {
         MakeMarked(b.dir / "skills/a", b.outside);
         fs::remove(b.dir / "skills/a" / kMarker);
         fs::create_symlink(b.outside, b.dir / "skills/a" / kMarker);
       },
       "skills/a", false,
       "inspect ownership marker for \"skills/a\": ownership marker is not a regular file: .owned",
       {"skills/a/data.txt"}},
      {"file as the target", [](const Base& b) { WriteText(b.dir / "skills/a", "x"); }, "skills/a", false,
       "marked directory is not a trusted directory: skills/a", {"skills/a"}},
      {"missing parent", [](const Base&) {}, "absent/a", false, "", {}},
      {"missing target", [](const Base&) {}, "skills/a", false, "", {}},
      {"target in the base itself", [](const Base& b) { MakeMarked(b.dir / "top", b.outside); }, "./top/", true, "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Base b;
    c.setup(b);
    const sys::Root base = b.Open();
    const RemoveResult result = RemoveMarkedDir(&base, c.target, kMarker);
    EXPECT_EQ(result.removed, c.removed);
    EXPECT_EQ(ErrText(result), c.error);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(b.dir / c.target)));
    }
    for (const std::string& kept : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(b.dir / kept))) << kept;
    // Nothing a link pointed to was touched, and no quarantine is left.
    EXPECT_EQ(TempHome::Read(b.outside), "outside");
    for (const auto& entry : fs::recursive_directory_iterator(b.dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".removing-"), std::string::npos) << entry.path();
    }
  }
}

TEST(RootDelete, RefusesBadArgumentsBeforeTouchingAnything) {
  const Base b;
  const sys::Root base = b.Open();
  struct Case {
    const char* target;
    const char* marker;
    const char* error;
  };
  const Case cases[] = {
      {"", kMarker, "remove marked directory: invalid target \".\""},
      {".", kMarker, "remove marked directory: invalid target \".\""},
      {"skills/..", kMarker, "remove marked directory: invalid target \".\""},
      {"../outside", kMarker, "remove marked directory: invalid target \"../outside\""},
      {"a/../../x", kMarker, "remove marked directory: invalid target \"../x\""},
      {"/etc", kMarker, "remove marked directory: invalid target \"/etc\""},
      {"skills/a", "", "remove marked directory: invalid marker \"\""},
      {"skills/a", ".", "remove marked directory: invalid marker \".\""},
      {"skills/a", "..", "remove marked directory: invalid marker \"..\""},
      {"skills/a", "sub/.owned", "remove marked directory: invalid marker \"sub/.owned\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.marker);
    const RemoveResult result = RemoveMarkedDir(&base, c.target, c.marker);
    EXPECT_FALSE(result.removed);
    EXPECT_EQ(ErrText(result), c.error);
  }
  EXPECT_EQ(ErrText(RemoveMarkedDir(nullptr, "skills/a", kMarker)), "remove marked directory: nil root");
}

TEST(RootDelete, DirectorySwappedBeforeTheMoveGoesBackUnderItsName) {
  const Base b;
  const fs::path target = b.dir / "skills/a";
  MakeMarked(target, b.outside);
  const sys::Root base = b.Open();
  SetBeforeQuarantineHookForTest([&] {
    fs::rename(target, b.dir / "skills/a.orig");
    WriteText(target / kMarker, "");
    WriteText(target / "impostor.txt", "impostor");
  });
  const RemoveResult result = RemoveMarkedDir(&base, "skills/a", kMarker);
  SetBeforeQuarantineHookForTest(nullptr);
  EXPECT_FALSE(result.removed);
  EXPECT_NE(ErrText(result).find("revalidate quarantined directory \"skills/.a.removing-"), std::string::npos)
      << ErrText(result);
  EXPECT_NE(ErrText(result).find("/candidate\": directory identity changed after ownership check"), std::string::npos)
      << ErrText(result);
  EXPECT_EQ(TempHome::Read(target / "impostor.txt"), "impostor");
  EXPECT_EQ(TempHome::Read(b.dir / "skills/a.orig/data.txt"), "data");
  EXPECT_TRUE(Quarantines(b.dir / "skills", "a").empty());
}

TEST(RootDelete, ExpectedIdentityMustStillMatch) {
  const Base b;
  MakeMarked(b.dir / "skills/a", b.outside);
  fs::create_directories(b.dir / "skills/b");
  struct ::stat planned {};
  ASSERT_EQ(::stat((b.dir / "skills/b").c_str(), &planned), 0);
  const sys::Root base = b.Open();
  const RemoveResult result =
      RemoveMarkedDirValidated(&base, "skills/a", kMarker, FileIdentity::Of(planned), nullptr);
  EXPECT_FALSE(result.removed);
  EXPECT_EQ(ErrText(result), "marked directory identity no longer matches plan: skills/a");
  EXPECT_TRUE(fs::exists(b.dir / "skills/a/data.txt"));

  struct ::stat actual {};
  ASSERT_EQ(::stat((b.dir / "skills/a").c_str(), &actual), 0);
  const RemoveResult removed =
      RemoveMarkedDirValidated(&base, "skills/a", kMarker, FileIdentity::Of(actual), nullptr);
  EXPECT_TRUE(removed.removed) << ErrText(removed);
  EXPECT_FALSE(fs::exists(b.dir / "skills/a"));
}

TEST(RootDelete, FailingValidationRestoresTheDirectory) {
  const Base b;
  MakeMarked(b.dir / "skills/a", b.outside);
  const sys::Root base = b.Open();
  const Error refused = errors::New("contents are not what was installed");
  bool saw_marker = false;
  const RemoveResult result = RemoveMarkedDirValidated(&base, "skills/a", kMarker, std::nullopt,
                                                       [&](const sys::Root& candidate) -> Result<void> {
                                                         saw_marker = candidate.Lstat(kMarker).has_value();
                                                         return Fail(refused);
                                                       });
  EXPECT_TRUE(saw_marker);
  EXPECT_FALSE(result.removed);
  ASSERT_TRUE(result.err.has_value());
  EXPECT_TRUE(errors::Is(*result.err, refused));
  EXPECT_NE(ErrText(result).find("/candidate\": contents are not what was installed"), std::string::npos);
  EXPECT_EQ(TempHome::Read(b.dir / "skills/a/nested/deep.txt"), "deep");
  EXPECT_TRUE(fs::exists(b.dir / "skills/a" / kMarker));
  EXPECT_TRUE(Quarantines(b.dir / "skills", "a").empty());
}

TEST(RootDelete, NameTakenWhileInQuarantineLeavesTheDirectoryThere) {
  const Base b;
  MakeMarked(b.dir / "skills/a", b.outside);
  const sys::Root base = b.Open();
  const RemoveResult result = RemoveMarkedDirValidated(&base, "skills/a", kMarker, std::nullopt,
                                                       [&](const sys::Root&) -> Result<void> {
                                                         fs::create_directory(b.dir / "skills/a");
                                                         return Fail("refused");
                                                       });
  EXPECT_FALSE(result.removed);
  ASSERT_TRUE(result.err.has_value());
  EXPECT_TRUE(errors::Is(*result.err, errors::ErrExist)) << ErrText(result);
  const std::vector<std::string> left = Quarantines(b.dir / "skills", "a");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(TempHome::Read(b.dir / "skills" / left[0] / "candidate/data.txt"), "data");
  EXPECT_TRUE(fs::is_empty(b.dir / "skills/a"));
}

TEST(RootDelete, QuarantineNameCollisions) {
  const Base b;
  MakeMarked(b.dir / "skills/a", b.outside);
  const std::string zeros = ".a.removing-" + std::string(32, '0');
  fs::create_directory(b.dir / "skills" / zeros);
  const sys::Root base = b.Open();

  // Every name collides.
  sys::SetRandomSourceForTest([](std::span<std::uint8_t> out) -> Result<void> {
    std::fill(out.begin(), out.end(), 0);
    return Ok();
  });
  RemoveResult result = RemoveMarkedDir(&base, "skills/a", kMarker);
  EXPECT_EQ(ErrText(result), "create quarantine for \"a\": name collision budget exhausted");
  EXPECT_TRUE(fs::exists(b.dir / "skills/a/data.txt"));

  // A colliding name is skipped and the next one used.
  int calls = 0;
  sys::SetRandomSourceForTest([&](std::span<std::uint8_t> out) -> Result<void> {
    std::fill(out.begin(), out.end(), calls++ == 0 ? 0 : 1);
    return Ok();
  });
  result = RemoveMarkedDir(&base, "skills/a", kMarker);
  sys::SetRandomSourceForTest(nullptr);
  EXPECT_TRUE(result.removed) << ErrText(result);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Quarantines(b.dir / "skills", "a"), std::vector<std::string>{zeros});
}

// In a mount namespace of its own: mounts inside and at the target, and a
// bind mount of the same file system, are never crossed. Exit 77 when this
// system does not allow mounting.
ZOLT_CHILD_ROUTINE(RootDeleteAcrossMounts) {
  const fs::path dir = args.at(0);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  const fs::path inner = dir / "skills/a/mnt";
  if (::mount("none", inner.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
  WriteText(inner / "keep.txt", "keep");
  if (::mount("none", (dir / "skills/b").c_str(), "tmpfs", 0, nullptr) != 0) return 77;
  WriteText(dir / "skills/b" / kMarker, "");
  if (::mount((dir / "shared").c_str(), (dir / "skills/c/bind").c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;

  const sys::Root base = sys::Root::Open(dir).value();
  int failures = 0;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "%s\n", what.c_str());
      ++failures;
    }
  };
  RemoveResult a = RemoveMarkedDir(&base, "skills/a", kMarker);
  expect(!a.removed && ErrText(a).find("refusing to remove across file systems") != std::string::npos,
         "inner mount: " + ErrText(a));
  // The partly emptied directory stays in its quarantine, the mount with it.
  const std::vector<std::string> left = Quarantines(dir / "skills", "a");
  expect(left.size() == 1 && TempHome::Read(dir / "skills" / left.at(0) / "candidate/mnt/keep.txt") == "keep",
         "inner mount lost its file");
  RemoveResult mounted = RemoveMarkedDir(&base, "skills/b", kMarker);
  expect(!mounted.removed && ErrText(mounted) == "marked directory is not a trusted directory: skills/b",
         "target mount: " + ErrText(mounted));
  RemoveResult c = RemoveMarkedDir(&base, "skills/c", kMarker);
  expect(!c.removed && ErrText(c).find("refusing to remove across file systems") != std::string::npos,
         "bind mount: " + ErrText(c));
  expect(TempHome::Read(dir / "shared/keep.txt") == "keep", "bind source lost its file");
  return failures == 0 ? 0 : 1;
}

TEST(RootDelete, NeverCrossesIntoAnotherMount) {
  const Base b;
  MakeMarked(b.dir / "skills/a", b.outside);
  fs::create_directories(b.dir / "skills/a/mnt");
  fs::create_directories(b.dir / "skills/b");
  WriteText(b.dir / "skills/c" / kMarker, "");
  fs::create_directories(b.dir / "skills/c/bind");
  WriteText(b.dir / "shared/keep.txt", "keep");
  auto child = testsupport::SpawnChildRoutine("RootDeleteAcrossMounts", {b.dir.string()});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  if (status->code == 77) GTEST_SKIP() << "this system does not allow mounting in a private mount namespace";
  EXPECT_EQ(status->code, 0) << status->Text();
  EXPECT_EQ(TempHome::Read(b.dir / "shared/keep.txt"), "keep");
}

}  // namespace
}  // namespace zolt::rootdelete
