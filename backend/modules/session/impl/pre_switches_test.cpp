#include "backend/modules/session/impl/pre_switches.h"
#include "backend/primitives/semver/semver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::session {
namespace {

constexpr std::string_view kFile = "desktop/pre_switches.json";

TEST(PreSwitchesEnabled, FileContentsAndBuildKinds) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool honoured;
    bool want;
  };
  const std::string big = R"({"version":1,"overrides":{"unified-session-event-stream":true},"pad":")" +
                          std::string(kPreSwitchesFileLimit, 'x') + "\"}";
  const Case cases[] = {
      {"no file", std::nullopt, true, false},
      {"switched on", R"({"version":1,"overrides":{"unified-session-event-stream":true}})", true, true},
      {"switched off", R"({"version":1,"overrides":{"unified-session-event-stream":false}})", true, false},
      {"release build ignores the file", R"({"version":1,"overrides":{"unified-session-event-stream":true}})", false,
       false},
      {"other switch only", R"({"version":1,"overrides":{"something-else":true}})", true, false},
      {"text value", R"({"version":1,"overrides":{"unified-session-event-stream":"true"}})", true, false},
      {"version 2", R"({"version":2,"overrides":{"unified-session-event-stream":true}})", true, false},
      {"no version", R"({"overrides":{"unified-session-event-stream":true}})", true, false},
      {"overrides a list", R"({"version":1,"overrides":["unified-session-event-stream"]})", true, false},
      {"malformed", R"({"version":1,"overrides":{)", true, false},
      {"oversized", big, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    std::filesystem::path file = home.agent_home() / kFile;
    if (c.content) file = home.Write(kFile, *c.content);
    PreSwitches switches({.file = file, .overrides_honoured = c.honoured});
    EXPECT_EQ(switches.Enabled(kUnifiedSessionEventStream, false), c.want);
  }
}

TEST(PreSwitchesEnabled, UnregisteredNameGivesTheCallersDefault) {
  testsupport::TempHome home;
  auto file = home.Write(kFile, R"({"version":1,"overrides":{"not-registered":false}})");
  PreSwitches switches({.file = file, .overrides_honoured = true});
  EXPECT_TRUE(switches.Enabled("not-registered", true));
  EXPECT_FALSE(switches.Enabled("not-registered", false));
  // A registered switch keeps its registered default whatever the caller says.
  EXPECT_FALSE(switches.Enabled(kUnifiedSessionEventStream, true));
}

TEST(PreSwitchesEnabled, ChangesAreSeenAtTheNextCall) {
  testsupport::TempHome home;
  const auto file = home.agent_home() / kFile;
  PreSwitches switches({.file = file, .overrides_honoured = true});
  EXPECT_FALSE(switches.Enabled(kUnifiedSessionEventStream, false));
  home.Write(kFile, R"({"version":1,"overrides":{"unified-session-event-stream":true}})");
  EXPECT_TRUE(switches.Enabled(kUnifiedSessionEventStream, false));
  std::filesystem::remove(file);
  EXPECT_FALSE(switches.Enabled(kUnifiedSessionEventStream, false));
}

class PreSwitchesNote : public applog::CapturedLogTest {};

TEST_F(PreSwitchesNote, MalformedFileIsNotedOnce) {
  testsupport::TempHome home;
  auto file = home.Write(kFile, "not json");
  PreSwitches switches({.file = file, .overrides_honoured = true});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(switches.Enabled(kUnifiedSessionEventStream, false));
  int notes = 0;
  for (const auto& line : sink_.Writes()) notes += line.find("pre-switch overrides ignored") != std::string::npos;
  EXPECT_EQ(notes, 1) << sink_.All();
}

}  // namespace
}  // namespace zolt::session

namespace zolt::session {
namespace {

TEST(GovernedPreSwitch, OverridesOnlyInLocalAndPreReleaseBuilds) {
  const struct {
    const char* version;
    bool release_integrity;
    bool want;
  } cases[] = {
      {"1.2.3", false, true},           // A local build.
      {"dev", false, true},
      {"1.2.3-pre.2", true, true},      // A pre-release build.
      {"1.2.3", true, false},           // A release build: defaults, file untouched.
      {"1.2.3-beta.1", true, false},
      {"garbage", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    testsupport::TempHome home;
    const std::string content = R"({"version":1,"overrides":{"unified-session-event-stream":true}})";
    const auto file = home.Write(kFile, content);
    const std::string version = c.version;
    const bool integrity = c.release_integrity;
    PreSwitchAPI api({.file = file, .honoured = [version, integrity] {
                        const std::optional<std::string> channel = semver::ReleaseChannel(version);
                        return OverridesHonoured(version, integrity, channel.value_or(""), channel.has_value());
                      }});
    EXPECT_EQ(api.Enabled(kUnifiedSessionEventStream, false), c.want);
    const PreSwitchSnapshot snapshot = api.List();
    EXPECT_EQ(snapshot.honoured, c.want);
    EXPECT_EQ(snapshot.switches.at(std::string(kUnifiedSessionEventStream)), c.want);
    EXPECT_EQ(testsupport::TempHome::Read(file), content);
  }
}

TEST(GovernedPreSwitch, LoadedOnceBlockedSwitchesAndTheInstalledReader) {
  testsupport::TempHome home;
  const auto file = home.Write(
      kFile, R"({"version":1,"overrides":{"unified-session-event-stream":true,"memory-recycle-bin":true}})");
  std::string block;
  auto api = std::make_shared<PreSwitchAPI>(PreSwitchAPI::Options{
      .file = file, .honoured = [] { return true; }, .blocked = [&block](std::string_view) { return block; }});
  home.Write(kFile, R"({"version":1,"overrides":{"unified-session-event-stream":false}})");
  EXPECT_TRUE(api->Enabled(kUnifiedSessionEventStream, false));  // Read at construction.
  block = "sandbox recovery";
  EXPECT_FALSE(api->Enabled(kUnifiedSessionEventStream, false));
  block.clear();

  EXPECT_TRUE(PreSwitchEnabled(kUnifiedSessionEventStream, true));  // None installed: the caller's default.
  InstallPreSwitch(api);
  EXPECT_TRUE(PreSwitchEnabled(kUnifiedSessionEventStream, false));
  EXPECT_TRUE(PreSwitchEnabled("memory-recycle-bin", false));
  EXPECT_FALSE(PreSwitchEnabled("memory-provenance-gate", true));  // Registered: its own default, off.
  EXPECT_FALSE(PreSwitchEnabled("not-registered", false));
  InstallPreSwitch(nullptr);
  EXPECT_EQ(nlohmann::json(api->List()).dump(), R"({"Honoured":true,"Switches":{"memory-provenance-gate":false,"memory-recycle-bin":true,)"
            R"("unified-session-event-stream":true}})");
}

}  // namespace
}  // namespace zolt::session
