#include "backend/adapters/sidecar/egress/diag/diag.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::egress {
namespace {

class EgressDiag : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    applog::CapturedLogTest::SetUp();
    ResetEgressTelemetryForTest();
    SetEgressTelemetryLogger(applog::For("egress-policy"));
    SetEgressDiagDir(home_.agent_home());
  }
  void TearDown() override {
    SetEgressDiagDir({});
    applog::CapturedLogTest::TearDown();
  }
  nlohmann::json File() const {
    return nlohmann::json::parse(testsupport::TempHome::Read(egressDiagPath(home_.agent_home())).value_or("null"),
                                 nullptr, false);
  }
  std::size_t Lines(std::string_view needle) const {
    std::size_t n = 0;
    for (const std::string& line : sink_.Writes()) n += line.find(needle) != std::string::npos;
    return n;
  }
  testsupport::TempHome home_;
};

TEST_F(EgressDiag, RepeatsAreLoggedAndKeptOnce) {
  recordEgressAllow("allowed.test", "user");
  recordEgressAllow("allowed.test", "user");
  recordEgressDeny("x.test", "prompt_cooldown");
  recordEgressDeny("x.test", "prompt_queue_full");
  recordEgressPrompted("x.test", "deny");
  recordEgressDeny("", "policy_denied");
  recordEgressPrompted("y.test", "");

  EXPECT_EQ(Lines("egress-policy: egress_allowed host=allowed.test rule_source=user"), 1u) << sink_.All();
  EXPECT_EQ(Lines("egress-policy: egress_denied host=x.test"), 2u);
  EXPECT_EQ(Lines("egress_prompted host=x.test result=deny"), 1u);
  const auto entries = File()["entries"];
  ASSERT_EQ(entries.size(), 4u) << File().dump();
  EXPECT_EQ(entries[0]["domain"], "allowed.test");
  EXPECT_EQ(entries[0]["verdict"], "allowed");
  EXPECT_EQ(entries[0]["detail"], "user");
  EXPECT_EQ(entries[3]["verdict"], "denied");
  EXPECT_EQ(entries[3]["detail"], "deny");

  struct ::stat info {};
  ASSERT_EQ(::stat(egressDiagPath(home_.agent_home()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_.agent_home() / "desktop").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const EgressDiagReport report = ReadEgressPolicyDiag(home_.agent_home());
  ASSERT_TRUE(report.available);
  ASSERT_EQ(report.decisions.size(), 4u);
  EXPECT_EQ(report.decisions.front().detail, "deny");  // Newest first.
  EXPECT_EQ(report.decisions.back().domain, "allowed.test");
  EXPECT_EQ(report.decisions.back().recorded_at.size(), 20u) << report.decisions.back().recorded_at;
}

TEST_F(EgressDiag, OtherEventsLogOnceAndKeepNoEntry) {
  recordEgressListenerDied(3);
  recordEgressListenerDied(3);
  recordEgressFailClosed("listen_failed");
  recordEgressFailClosed("listen_failed");
  EXPECT_EQ(Lines("egress_listener_died generation=3"), 1u) << sink_.All();
  EXPECT_EQ(Lines("egress_fail_closed reason=listen_failed"), 1u);
  EXPECT_FALSE(std::filesystem::exists(egressDiagPath(home_.agent_home())));
}

TEST_F(EgressDiag, The51stDecisionDropsTheOldestAndARestartStartsOver) {
  for (int i = 0; i < 51; ++i) recordEgressDeny("host" + std::to_string(i) + ".test", "policy_denied");
  auto entries = File()["entries"];
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries[0]["domain"], "host1.test");
  EXPECT_EQ(entries[49]["domain"], "host50.test");
  EXPECT_EQ(ReadEgressPolicyDiag(home_.agent_home()).decisions.size(), 50u);

  // A new process keeps nothing in memory: its first decision replaces the file.
  ResetEgressTelemetryForTest();
  recordEgressAllow("fresh.test", "baseline");
  EXPECT_EQ(File()["entries"].size(), 1u);
}

TEST_F(EgressDiag, ThePageSeesOnlyWhatItCanTrust) {
  const auto path = egressDiagPath(home_.agent_home());
  const std::string long_domain = std::string(190, 'a') + "\xc3\xa9" + std::string(9, 'b');
  struct Case {
    std::string name;
    std::function<void()> lay;
    bool available;
    std::size_t decisions;
  };
  const std::vector<Case> cases = {
      {"two MiB file", [&] { std::ofstream(path) << std::string(2 * 1024 * 1024, ' '); }, false, 0},
      {"directory", [&] { std::filesystem::create_directories(path); }, false, 0},
      {"no file", [] {}, false, 0},
      {"not JSON", [&] { std::ofstream(path) << "{"; }, false, 0},
      {"null entries", [&] { std::ofstream(path) << R"({"entries":null})"; }, false, 0},
      {"empty list", [&] { std::ofstream(path) << R"({"entries":[]})"; }, true, 0},
      {"verdicts",
       [&] {
         std::ofstream(path) << R"({"entries":[
           {"domain":"a.test","verdict":"prompted","detail":"x","recorded_at":"2026-01-02T03:04:05.25Z"},
           {"domain":"b.test","verdict":"maybe","detail":"x","recorded_at":"2026-01-02T03:04:05Z"},
           {"domain":"","verdict":"allowed","detail":"x","recorded_at":"2026-01-02T03:04:05Z"},
           {"domain":"c.test","verdict":"denied","detail":"x"}]})";
       },
       true, 1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path.parent_path());
    c.lay();
    const auto report = ReadEgressPolicyDiag(home_.agent_home());
    EXPECT_EQ(report.available, c.available) << c.name;
    EXPECT_EQ(report.decisions.size(), c.decisions) << c.name;
  }
  const auto report = ReadEgressPolicyDiag(home_.agent_home());
  ASSERT_EQ(report.decisions.size(), 1u);
  EXPECT_EQ(report.decisions[0].recorded_at, "2026-01-02T03:04:05Z");
  EXPECT_FALSE(ReadEgressPolicyDiag({}).available);

  const std::string shown = sanitizeEgressDiagField(long_domain);
  EXPECT_EQ(shown, std::string(125, 'a') + "...");
  EXPECT_EQ(sanitizeEgressDiagField("a b\xc3\xa9"), "a?b?");
  EXPECT_EQ(sanitizeEgressDiagField(std::string(128, 'z')), std::string(128, 'z'));
}

}  // namespace
}  // namespace zolt::sidecar::egress
