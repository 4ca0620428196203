#include "backend/adapters/cliinstall/installresult/install_result.h"

#include <chrono>

#include <gtest/gtest.h>

namespace zolt::cliinstall::installresult {
namespace {

using namespace std::chrono_literals;

timetext::TimePoint At(std::string_view text) { return timetext::ParseRFC3339(text).value().time; }

TEST(InstallResult, Installed) {
  const struct {
    const char* name;
    std::optional<Result> result;
    bool installed;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"failed but committed", Result{.state = "failed", .committed = true}, true},
      {"done", Result{.state = "done"}, true},
      {"done with post-commit error", Result{.state = "done_post_commit_error"}, true},
      {"failed", Result{.state = "failed"}, false},
      {"cancelled", Result{.state = "cancelled"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Installed(c.result), c.installed);
  }
}

TEST(InstallResult, StageEventLeavesOutZeroCounters) {
  StageEvent event{.stage = "acquire", .tier = "info", .message = "a<b", .percent = -1,
                   .at = At("2024-05-01T10:00:00.250Z")};
  EXPECT_EQ(EncodeStageEvent(event).value(),
            R"({"stage":"acquire","tier":"info","message":"a\u003cb","percent":-1,"at":"2024-05-01T10:00:00.25Z"})");
  event.bytes = 10;
  event.total = 20;
  event.eta_ms = 30;
  event.code = "ACQUIRE_TIMEOUT";
  EXPECT_EQ(EncodeStageEvent(event).value(),
            R"({"stage":"acquire","tier":"info","message":"a\u003cb","percent":-1,"bytes":10,"total":20,)"
            R"("eta_ms":30,"code":"ACQUIRE_TIMEOUT","at":"2024-05-01T10:00:00.25Z"})");
}

TEST(InstallResult, ResultKeepsItsAlwaysKeys) {
  Result result{.state = "failed", .profile_id = "lark-cli", .ledger = "/w/ledger.jsonl"};
  EXPECT_EQ(EncodeResult(result).value(),
            R"({"state":"failed","profile_id":"lark-cli","version":"","bin_path":"","dest_dir":"",)"
            R"("ledger":"/w/ledger.jsonl","adopted_at":"0001-01-01T00:00:00Z"})");

  result = Result{.state = "done", .generation_id = "g1", .generation_root = "/s/g1", .placement_seq = 4,
                  .profile_id = "p", .version = "1.2.3", .bin_path = "/b", .dest_dir = "/d",
                  .source_used = "mirror", .strategy = "npm", .force_update = true, .committed = true,
                  .post_commit_code = "SMOKE_FAIL", .code = "SMOKE_FAIL", .stage = "validate",
                  .err = "boom", .ledger = "/l", .adopted_at = At("2024-05-01T10:00:00Z")};
  EXPECT_EQ(EncodeResult(result).value(),
            R"({"state":"done","generation_id":"g1","generation_root":"/s/g1","placement_seq":4,)"
            R"("profile_id":"p","version":"1.2.3","bin_path":"/b","dest_dir":"/d","source_used":"mirror",)"
            R"("strategy":"npm","force_update":true,"committed":true,"post_commit_code":"SMOKE_FAIL",)"
            R"("code":"SMOKE_FAIL","stage":"validate","err":"boom","ledger":"/l",)"
            R"("adopted_at":"2024-05-01T10:00:00Z"})");
}

TEST(InstallResult, TimeText) {
  EXPECT_EQ(FormatTime(std::nullopt), "0001-01-01T00:00:00Z");
  EXPECT_EQ(ParseTime("0001-01-01T00:00:00Z").value(), std::nullopt);
  // Another zone is kept as the instant and written back in UTC.
  const Time parsed = ParseTime("2024-05-01T12:00:00.123456789+02:00").value();
  EXPECT_EQ(FormatTime(parsed), "2024-05-01T10:00:00.123456789Z");
  EXPECT_FALSE(ParseTime("yesterday"));
}

}  // namespace
}  // namespace zolt::cliinstall::installresult
