#include "backend/adapters/cliinstall/ledger/ledger.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/temp_home.h"

namespace zolt::cliinstall::ledger {
namespace {

using installresult::CodedError;
using testsupport::TempHome;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends in a line feed";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

CodedError Coded(std::string code, std::string cause) {
  return CodedError(std::move(code), "", Error(std::move(cause)));
}

TEST(Ledger, WritesOneCompactLinePerEvent) {
  TempHome home;
  clock::FakeClock clock(clock::WallTime(std::chrono::seconds(1'700'000'000)) +
                         std::chrono::milliseconds(250));
  Result<std::unique_ptr<Ledger>> opened = OpenLedger(home.root(), &clock);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Ledger& ledger = **opened;
  EXPECT_EQ(ledger.Path(), home.root() / "ledger.jsonl");

  ledger.Append("resolve", "info", "begin");
  ledger.Append("resolve", "info", "resolved", nlohmann::json{{"source", "vendor"}, {"attempt", 2}});
  ledger.Append("place", "info", "no extra", nlohmann::json::object());
  ledger.Fail("verify", Coded("VERIFY_CHECKSUM_MISMATCH", "sha256 differs"));
  ledger.Cancelled("acquire", Coded("CANCELLED", "context canceled"));

  const std::string at = "\"at\":\"2023-11-14T22:13:20.25Z\"";
  const std::vector<std::string> want = {
      "{" + at + ",\"stage\":\"resolve\",\"tier\":\"info\",\"message\":\"begin\"}",
      "{" + at +
          ",\"stage\":\"resolve\",\"tier\":\"info\",\"message\":\"resolved\",\"extra\":{\"attempt\":2,"
          "\"source\":\"vendor\"}}",
      "{" + at + ",\"stage\":\"place\",\"tier\":\"info\",\"message\":\"no extra\"}",
      "{" + at +
          ",\"stage\":\"verify\",\"tier\":\"error\",\"message\":\"sha256 "
          "differs\",\"code\":\"VERIFY_CHECKSUM_MISMATCH\"}",
      "{" + at +
          ",\"stage\":\"acquire\",\"tier\":\"info\",\"message\":\"cancelled: context "
          "canceled\",\"code\":\"CANCELLED\"}",
  };
  EXPECT_EQ(Lines(TempHome::Read(ledger.Path()).value()), want);
}

TEST(Ledger, AppendsToAnExistingLedgerAndDropsWritesAfterClose) {
  TempHome home;
  const auto path = home.root() / "ledger.jsonl";
  {
    auto first = OpenLedger(home.root()).value();
    first->Append("done", "info", "installed");
    ASSERT_TRUE(first->Close().has_value());
  }
  auto second = OpenLedger(home.root()).value();
  second->Append("", "error", "second run");
  ASSERT_TRUE(second->Close().has_value());
  second->Append("resolve", "info", "after close");
  EXPECT_TRUE(second->Close().has_value()) << "a second Close is harmless";

  const std::vector<std::string> lines = Lines(TempHome::Read(path).value());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"message\":\"installed\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"stage\":\"\",\"tier\":\"error\""), std::string::npos);
}

TEST(Ledger, OpenFailsWithoutWorkDirectory) {
  TempHome home;
  Result<std::unique_ptr<Ledger>> opened = OpenLedger(home.root() / "missing");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Text().starts_with("open ledger: ")) << opened.error().Text();
  EXPECT_TRUE(errors::Is(opened.error(), errors::ErrNotExist));
}

TEST(ReadAdopt, DecodesWhatAnEarlierInstallationLeft) {
  TempHome home;
  const auto full = home.Write("full/installed.json", R"({
  "profile_id": "lark-cli",
  "version": "1.2.3",
  "dest_dir": "/opt/tools/lark-cli",
  "bin_path": "/opt/tools/lark-cli/bin/lark",
  "bin_link": "/opt/tools/bin/lark",
  "strategy": "npm",
  "source_used": "mirror",
  "adopted_at": "2024-02-29T23:59:59.5+08:00",
  "env_applied": {"LARK_HOME": "/opt/tools/lark-cli"},
  "injected_paths": ["/opt/tools/bin"],
  "unknown_key": true
})");
  Result<AdoptInfo> info = ReadAdopt(full);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->profile_id, "lark-cli");
  EXPECT_EQ(info->bin_link, "/opt/tools/bin/lark");
  EXPECT_EQ(info->strategy, "npm");
  EXPECT_EQ(installresult::FormatTime(info->adopted_at), "2024-02-29T15:59:59.5Z");
  EXPECT_EQ(info->env_applied.at("LARK_HOME"), "/opt/tools/lark-cli");
  EXPECT_EQ(info->injected_paths, std::vector<std::string>{"/opt/tools/bin"});

  const auto sparse = home.Write("sparse/installed.json",
                                 R"({"profile_id":"x","version":"1","adopted_at":"2024-01-01T00:00:00Z"})");
  info = ReadAdopt(sparse);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_TRUE(info->strategy.empty());
  EXPECT_TRUE(info->env_applied.empty());
  EXPECT_TRUE(info->injected_paths.empty());
}

TEST(ReadAdopt, RefusesWhatItCannotDecode) {
  TempHome home;
  const struct {
    const char* name;
    const char* content;
  } cases[] = {
      {"not json", "installed by hand"},
      {"wrong type", R"({"version": 3})"},
      {"bad time", R"({"adopted_at": "yesterday"})"},
      {"array", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = home.Write(std::string(c.name) + "/installed.json", c.content);
    Result<AdoptInfo> info = ReadAdopt(path);
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(info.error().Text().starts_with("parse adopt: ")) << info.error().Text();
  }

  Result<AdoptInfo> missing = ReadAdopt(home.root() / "none" / "installed.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist)) << missing.error().Text();
  EXPECT_FALSE(missing.error().Text().starts_with("parse adopt")) << missing.error().Text();
}

}  // namespace
}  // namespace zolt::cliinstall::ledger
