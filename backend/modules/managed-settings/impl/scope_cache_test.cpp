#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::managedsettings {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

clock::WallTime ModTime(const fs::path& path) {
  struct ::stat st {};
  ::stat(path.c_str(), &st);
  return clock::WallTime(std::chrono::duration_cast<clock::WallTime::duration>(
      seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void SetModTime(const fs::path& path, clock::WallTime when) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(when));
}

TEST(ScopeReadCache, ServesUnchangedSettledFilesForFiveSeconds) {
  testsupport::TempHome home;
  const fs::path file = home.Write("managed-settings.json", R"({"swarmAllowed":false})");
  const clock::WallTime settled = ModTime(file) + seconds(10);

  const struct {
    const char* name;
    clock::WallTime start;                     // The clock at the first read.
    std::function<void(clock::FakeClock&)> between;  // What happens before the second read.
    int opens;                                 // Opens over both reads.
  } cases[] = {
      {"1 s apart", settled, [](clock::FakeClock& c) { c.Advance(seconds(1)); }, 1},
      {"modified 1 s before the first read", ModTime(file) + seconds(1),
       [](clock::FakeClock& c) { c.Advance(seconds(1)); }, 2},
      {"after 5 s", settled, [](clock::FakeClock& c) { c.Advance(seconds(5)); }, 2},
      {"just under 5 s", settled, [](clock::FakeClock& c) { c.Advance(milliseconds(4999)); }, 1},
      {"modification time moved", settled,
       [&](clock::FakeClock& c) {
         SetModTime(file, ModTime(file) - seconds(30));
         c.Advance(seconds(1));
       },
       2},
      {"size changed", settled,
       [&](clock::FakeClock& c) {
         const clock::WallTime before = ModTime(file);
         WriteFileForTest(file, R"({"swarmAllowed":true})");
         SetModTime(file, before);
         c.Advance(seconds(1));
       },
       2},
      {"clock moved backwards", settled, [](clock::FakeClock& c) { c.SetNow(c.Now() - seconds(1)); }, 2},
      {"policy change announced", settled,
       [](clock::FakeClock&) {},  // InvalidateCaches below.
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileForTest(file, R"({"swarmAllowed":false})");
    SetModTime(file, settled - seconds(10));
    clock::FakeClock fake(c.start);
    CountingOpener opener;
    ManagedSettings policy({.default_path = file, .clock = &fake, .opener = opener.Opener()});
    EXPECT_EQ(policy.ReadManagedScope().values, Json::parse(R"({"swarmAllowed":false})"));
    c.between(fake);
    if (std::string(c.name) == "policy change announced") policy.InvalidateCaches();
    const ScopeLayer second = policy.ReadManagedScope();
    EXPECT_EQ(*opener.opens, c.opens);
    EXPECT_TRUE(second.file.parsed);
  }
}

TEST(ScopeReadCache, ReadFailuresAreNeverCachedAndCallersOwnTheirValues) {
  testsupport::TempHome home;
  const fs::path file = home.Write("managed-settings.json", R"({"allowedModels":["a"]})");
  clock::FakeClock fake(ModTime(file) + seconds(10));
  CountingOpener opener;
  ManagedSettings policy({.default_path = file, .clock = &fake, .opener = opener.Opener()});

  ScopeLayer first = policy.ReadManagedScope();
  first.values["allowedModels"].push_back("tampered");
  EXPECT_EQ(policy.ReadManagedScope().values, Json::parse(R"({"allowedModels":["a"]})"));
  EXPECT_EQ(*opener.opens, 1);

  // An unreadable file (here: over the limit) is read again every time.
  WriteFileForTest(file, std::string(kManagedSettingsLimit + 1, ' '));
  SetModTime(file, fake.Now() - seconds(10));
  policy.InvalidateCaches();
  EXPECT_TRUE(policy.ReadManagedScope().read_failed);
  EXPECT_TRUE(policy.ReadManagedScope().read_failed);
  EXPECT_EQ(*opener.opens, 3);

  // Invalid JSON is cached like any other content.
  WriteFileForTest(file, "{nope");
  SetModTime(file, fake.Now() - seconds(10));
  EXPECT_EQ(policy.ReadManagedScope().file.error, "invalid JSON: syntax error");
  EXPECT_EQ(policy.ReadManagedScope().file.error, "invalid JSON: syntax error");
  EXPECT_EQ(*opener.opens, 4);
}

}  // namespace
}  // namespace zolt::managedsettings
