#include "backend/primitives/atomicfile/atomicfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/child_process.h"
#include "backend/primitives/sys/file_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::atomicfile {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

// The three kinds of temporary file, by name, for tables and child routines.
const std::pair<const char*, AtomicWriteOptions> kTempKinds[] = {
    {"fixed", {}},
    {"unique", {.unique_temp = true}},
    {"private", {.private_file = true}},
};

AtomicWriteOptions OptionsFor(std::string_view kind) {
  for (const auto& [name, options] : kTempKinds) {
    if (kind == name) return options;
  }
  ADD_FAILURE() << "no temp kind " << kind;
  return {};
}

WriteFunc Writes(std::string data) {
  return [data = std::move(data)](sys::File& temp) { return temp.Write(data); };
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemp) {
  const struct {
    const char* kind;
    mode_t mode;
  } cases[] = {{"fixed", 0644}, {"unique", 0644}, {"private", 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TempHome home;
    sys::ScopedUmaskForTest narrow(077);  // The file gets its mode whatever the umask.
    const fs::path target = home.Write("state.json", "old content, longer than the new");
    ASSERT_TRUE(AtomicWriteFunc(target, Writes("new"), OptionsFor(c.kind)).has_value());
    EXPECT_EQ(TempHome::Read(target), "new");
    EXPECT_EQ(sys::ModeOf(target), c.mode);
    EXPECT_EQ(Entries(home.agent_home()), std::vector<std::string>{"state.json"});
  }
}

TEST(AtomicWrite, FailureBeforeTheRenameKeepsTheOldTargetAndNoTemp) {
  const Error boom = errors::New("boom");
  for (const auto& [kind, base] : kTempKinds) {
    for (const bool fail_rename : {false, true}) {
      SCOPED_TRACE(std::string(kind) + (fail_rename ? ", rename fails" : ", write fails"));
      TempHome home;
      const fs::path target = home.Write("state.json", "old");
      AtomicWriteOptions options = base;
      std::string temp_name;
      WriteFunc write = [&](sys::File& temp) -> Result<void> {
        temp_name = temp.name();
        TRY(temp.Write("partial"));
        if (!fail_rename) return Fail(boom);
        return Ok();
      };
      if (fail_rename) options.rename = [&](const fs::path&, const fs::path&) -> Result<void> { return Fail(boom); };
      auto result = AtomicWriteFunc(target, write, options);
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(errors::Is(result.error(), boom));
      EXPECT_EQ(result.error().Text(), fail_rename ? "rename temp " + temp_name + " to " + target.native() + ": boom"
                                                   : "write temp " + temp_name + ": boom");
      EXPECT_EQ(TempHome::Read(target), "old");
      EXPECT_EQ(Entries(home.agent_home()), std::vector<std::string>{"state.json"});
    }
  }
}

TEST(AtomicWrite, MissingDirectoryFailsWithItsCause) {
  TempHome home;
  const fs::path target = home.agent_home() / "missing" / "state.json";
  for (const auto& [kind, options] : kTempKinds) {
    SCOPED_TRACE(kind);
    auto result = AtomicWriteFunc(target, Writes("x"), options);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(errors::Is(result.error(), errors::ErrNotExist)) << result.error().Text();
  }
}

TEST(AtomicWrite, StaleFixedTempIsTruncatedAndReused) {
  TempHome home;
  const fs::path target = home.Write("state.json", "old");
  home.Write("state.json.tmp", "left behind by a crash, and long");
  ASSERT_TRUE(AtomicWriteFunc(target, Writes("new")).has_value());
  EXPECT_EQ(TempHome::Read(target), "new");
  EXPECT_EQ(Entries(home.agent_home()), std::vector<std::string>{"state.json"});
}

// Two writers of one target overlap: the second runs entirely while the first
// is writing its temporary file. With unique names neither disturbs the other;
// the rename that comes last wins.
TEST(AtomicWrite, UniqueTempsLetOverlappingWritersBothSucceed) {
  TempHome home;
  const fs::path target = home.Write("state.json", "old");
  const AtomicWriteOptions unique{.unique_temp = true};
  Result<void> inner = Fail("not run");
  auto outer = AtomicWriteFunc(
      target,
      [&](sys::File& temp) -> Result<void> {
        inner = AtomicWriteFunc(target, Writes("first renamed"), unique);
        return temp.Write("last renamed");
      },
      unique);
  ASSERT_TRUE(inner.has_value()) << inner.error().Text();
  ASSERT_TRUE(outer.has_value()) << outer.error().Text();
  EXPECT_EQ(TempHome::Read(target), "last renamed");
  EXPECT_EQ(Entries(home.agent_home()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, FailedDirectoryFlushStillPublishes) {
  TempHome home;
  const fs::path target = home.Write("state.json", "old");
  fs::path synced_dir;
  AtomicWriteOptions options{.fsync = true, .sync_parent = [&](const fs::path& dir) -> Result<void> {
                               synced_dir = dir;
                               return Fail(errors::Errno(EIO));
                             }};
  auto result = AtomicWriteFunc(target, Writes("new"), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            "file published, durability unconfirmed for " + target.native() + ": input/output error");
  const auto* published = errors::As<PublishedError>(result.error());
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->path, target.native());
  EXPECT_EQ(synced_dir, home.agent_home());
  EXPECT_EQ(TempHome::Read(target), "new");

  // The default flush is a real fsync of the directory.
  ASSERT_TRUE(AtomicWriteFunc(target, Writes("newer"), {.fsync = true}).has_value());
  EXPECT_EQ(TempHome::Read(target), "newer");
}

TEST(AtomicWrite, PermissionBitsOfTheNewFile) {
  const struct {
    mode_t perm;
    mode_t mode;
  } cases[] = {{0, 0644}, {0444, 0444}, {0640, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.perm);
    TempHome home;
    const fs::path target = home.agent_home() / "file";
    ASSERT_TRUE(AtomicWriteFunc(target, Writes("x"), {.perm = c.perm}).has_value());
    EXPECT_EQ(sys::ModeOf(target), c.mode);
  }
}

TEST(AtomicWrite, PrivateTempNamesAreRecognisedExactly) {
  const struct {
    const char* name;
    bool recognised;
  } cases[] = {
      {"state.json.tmp.0123456789abcdef", true},
      {"state.json.tmp.fedcba9876543210", true},
      {"state.json.tmp.0123456789abcde", false},    // One digit short.
      {"state.json.tmp.0123456789abcdef0", false},  // One digit over.
      {"state.json.tmp.0123456789ABCDEF", false},   // Upper case.
      {"state.json.tmp.0123456789abcdeg", false},
      {"state.json.tmp.1234567890", false},         // A unique temp's decimal number.
      {"state.json.tmp", false},                    // The fixed temp.
      {"xstate.json.tmp.0123456789abcdef", false},
      {"state.jsonx.tmp.0123456789abcdef", false},
      {"state.json.rewrite.tmp.0123456789abcdef", false},  // Another target's.
      {"state.json.tmp-0123456789abcdef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPrivateTempName("state.json", c.name), c.recognised);
  }
}

// Writes args[1] to args[0] with the temp kind args[2], announces once the
// temporary file holds the new content, and waits to be killed there, before
// the rename.
ZOLT_CHILD_ROUTINE(AtomicWriteKilledBeforeRename) {
  auto result = AtomicWriteFunc(
      args.at(0),
      [&](sys::File& temp) -> Result<void> {
        TRY(temp.Write(args.at(1)));
        TRY(temp.Sync());
        testsupport::AnnounceForTest("temp-written");
        testsupport::BlockUntilKilled();
      },
      OptionsFor(args.at(2)));
  return result.has_value() ? 0 : 1;
}

TEST(AtomicWrite, KilledBetweenTempWriteAndRenameLeavesTheOldContent) {
  for (const auto& [kind, options] : kTempKinds) {
    SCOPED_TRACE(kind);
    TempHome home;
    const fs::path target = home.Write("state.json", "old");
    auto child =
        testsupport::SpawnChildRoutine("AtomicWriteKilledBeforeRename", {target.native(), "killed write", kind});
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    ASSERT_TRUE(child->WaitAnnouncement("temp-written").has_value());
    ASSERT_TRUE(child->Kill(SIGKILL).has_value());
    auto status = child->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);

    EXPECT_EQ(TempHome::Read(target), "old");
    // The killed write's temporary file stays behind, holding its content;
    // only a private one is known as such by its name.
    const auto entries = Entries(home.agent_home());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(TempHome::Read(home.agent_home() / entries[1]), "killed write");
    EXPECT_EQ(IsPrivateTempName("state.json", entries[1]), std::string_view(kind) == "private") << entries[1];

    // The next write of the target succeeds; a fixed name reuses the stray file.
    ASSERT_TRUE(AtomicWriteFunc(target, Writes("recovered"), options).has_value());
    EXPECT_EQ(TempHome::Read(target), "recovered");
    EXPECT_EQ(Entries(home.agent_home()).size(), std::string_view(kind) == "fixed" ? 1u : 2u);
  }
}

}  // namespace
}  // namespace zolt::atomicfile
