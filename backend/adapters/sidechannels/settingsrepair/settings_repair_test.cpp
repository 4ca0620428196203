// Repairs of fixture settings files on disk: what changes, what stays, the
// backup, and that a second run changes nothing.

#include "backend/adapters/sidechannels/settingsrepair/settings_repair.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sidechannels::settingsrepair {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kFreshToken = "fedcba9876543210fedcba9876543210";

std::string Minted(int port, std::string_view profile, std::string_view token = kToken) {
  return fmt::format("http://127.0.0.1:{}/mcp/{}/{}", port, profile, token);
}

// A settings file as the desktop writes it (sorted, indented), holding
// built-in entries in every state and entries of the user beside them.
std::string Fixture() {
  return fmt::format(R"({{
  "mcpServers": {{
    "agent-context": {{
      "timeout": 1.50,
      "transport": "streamable-http",
      "url": "{}"
    }},
    "chart-generation": {{
      "transport": "streamable-http",
      "url": "https://mcp.example.com/mcp/chart-generation/{}"
    }},
    "computer-use": {{
      "disabled": true,
      "disabledSource": "repair",
      "repairRetiredUrl": "http://127.0.0.1:1/old",
      "transport": "streamable-http",
      "url": "{}"
    }},
    "image-generation": {{
      "disabled": true,
      "disabledSource": "policy",
      "transport": "streamable-http",
      "url": "{}"
    }},
    "my-tools": {{
      "transport": "streamable-http",
      "url": "http://127.0.0.1:5000/mcp/tools"
    }},
    "old-profile": {{
      "transport": "streamable-http",
      "url": "{}"
    }},
    "zolt-browser": {{
      "transport": "streamable-http",
      "url": "{}"
    }},
    "zolt-browser-copy": {{
      "transport": "stdio",
      "url": "{}"
    }},
    "zolt-sessions": {{
      "command": "node",
      "transport": "stdio"
    }}
  }},
  "theme": "dark"
}}
)",
                     Minted(40001, "agent-context"), kToken, Minted(40001, "computer-use"),
                     Minted(40001, "image-generation"), Minted(40001, "old-profile"), Minted(40001, "zolt-browser"),
                     Minted(40001, "zolt-browser"));
}

// What the three repairs make of the fixture.
std::string Repaired() {
  return fmt::format(R"({{
  "evolution": {{
    "codebaseIndex": {{
      "enabled": true
    }}
  }},
  "mcpServers": {{
    "agent-context": {{
      "timeout": 1.50,
      "transport": "streamable-http",
      "url": "{}"
    }},
    "chart-generation": {{
      "transport": "streamable-http",
      "url": "https://mcp.example.com/mcp/chart-generation/{}"
    }},
    "computer-use": {{
      "transport": "streamable-http",
      "url": "{}"
    }},
    "image-generation": {{
      "disabled": true,
      "disabledSource": "policy",
      "transport": "streamable-http",
      "url": "{}"
    }},
    "my-tools": {{
      "transport": "streamable-http",
      "url": "http://127.0.0.1:5000/mcp/tools"
    }},
    "zolt-browser": {{
      "transport": "streamable-http",
      "url": "{}"
    }},
    "zolt-browser-copy": {{
      "transport": "stdio",
      "url": "{}"
    }},
    "zolt-sessions": {{
      "command": "node",
      "transport": "stdio"
    }}
  }},
  "theme": "dark"
}}
)",
                     Minted(40001, "agent-context"), kToken, Minted(40001, "computer-use"),
                     Minted(40001, "image-generation"), Minted(40002, "zolt-browser", kFreshToken),
                     Minted(40001, "zolt-browser"));
}

// The live URLs of a session MCP server on port 40002, with a fresh token for
// the browser profile; agent-context is served where it already points.
sessionmcp::BuiltinURLs LiveURLs() {
  return {{"zolt-browser", Minted(40002, "zolt-browser", kFreshToken)},
          {"agent-context", Minted(40001, "agent-context")},
          {"chart-generation", Minted(40002, "chart-generation")},
          {" ", Minted(40002, "blank")},
          {"speech-generation", "https://example.com/mcp/speech-generation/" + std::string(kToken)}};
}

std::vector<std::string> Builtin() {
  return std::vector<std::string>(kBuiltinMcpProfileNames.begin(), kBuiltinMcpProfileNames.end());
}

TEST(SettingsRepair, RepairsTheBuiltInEntriesKeepsTheUsersAndIsStableOnASecondRun) {
  TempHome home;
  const fs::path& agent_home = home.agent_home();
  const fs::path path = home.Write("settings.json", Fixture());
  const fs::path backup = path.string() + ".bak";

  ASSERT_TRUE(EnsureCodebaseIndexDefault(agent_home));
  EXPECT_EQ(TempHome::Read(backup), Fixture());
  auto repaired = RepairBuiltinMcpUrls(agent_home, LiveURLs());
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(*repaired, 1) << "only the stale browser URL; the remote chart entry is the user's";
  auto dropped = DropOrphanedBuiltinMcpServers(agent_home, Builtin());
  ASSERT_TRUE(dropped) << dropped.error().Text();
  EXPECT_EQ(*dropped, std::vector<std::string>{"old-profile"});
  EXPECT_EQ(TempHome::Read(path), Repaired());
  const std::optional<std::string> last_backup = TempHome::Read(backup);
  ASSERT_TRUE(last_backup.has_value());
  EXPECT_NE(last_backup->find("old-profile"), std::string::npos) << "the backup holds the content before the drop";

  // Nothing is left to repair: no write, the backup stays as it was.
  ASSERT_TRUE(EnsureCodebaseIndexDefault(agent_home));
  repaired = RepairBuiltinMcpUrls(agent_home, LiveURLs());
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, 0);
  dropped = DropOrphanedBuiltinMcpServers(agent_home, Builtin());
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  EXPECT_EQ(TempHome::Read(path), Repaired());
  EXPECT_EQ(TempHome::Read(backup), last_backup);
}

class FakeSessionMcpServer final : public sessionmcp::SessionMcpServer {
 public:
  sessionmcp::BuiltinURLs BuiltinLoopbackURLs() const override { return LiveURLs(); }
};

class RepairBeforeEngineStartTest : public applog::CapturedLogTest {};

TEST_F(RepairBeforeEngineStartTest, RunsEveryRepairAndSkipsTheURLsWithoutAStartedServer) {
  {
    SCOPED_TRACE("a started server");
    TempHome home;
    const fs::path path = home.Write("settings.json", Fixture());
    const FakeSessionMcpServer server;
    RepairBeforeEngineStart(home.agent_home(), &server);
    EXPECT_EQ(TempHome::Read(path), Repaired());
  }
  {
    SCOPED_TRACE("no server: the stale URL stays, the rest is repaired");
    TempHome home;
    const fs::path path = home.Write("settings.json", Fixture());
    RepairBeforeEngineStart(home.agent_home(), nullptr);
    const auto settings = nlohmann::json::parse(*TempHome::Read(path));
    EXPECT_EQ(settings["mcpServers"]["zolt-browser"]["url"], Minted(40001, "zolt-browser"));
    EXPECT_FALSE(settings["mcpServers"].contains("old-profile"));
    EXPECT_TRUE(settings["evolution"]["codebaseIndex"]["enabled"].get<bool>());
  }
  {
    SCOPED_TRACE("a file no repair can read: each failure is logged and the next repair runs");
    TempHome home;
    const fs::path path = home.Write("settings.json", "[\"not an object\"]");
    const FakeSessionMcpServer server;
    RepairBeforeEngineStart(home.agent_home(), &server);
    EXPECT_EQ(TempHome::Read(path), "[\"not an object\"]");
    const std::string log = sink_.All();
    EXPECT_NE(log.find("codebase index default not written"), std::string::npos) << log;
    EXPECT_NE(log.find("built-in MCP URLs not repaired"), std::string::npos) << log;
    EXPECT_NE(log.find("orphaned built-in MCP servers not dropped"), std::string::npos) << log;
  }
}

TEST(EnsureCodebaseIndexDefault, WritesTheDefaultOnlyWhereNoValueIsSet) {
  const struct {
    const char* name;
    std::optional<std::string> before;  // nullopt: no settings.json.
    bool evolution_enabled;
    std::optional<std::string> after;  // nullopt: still no file.
    bool backup;
  } cases[] = {
      {"no file: created with only the default", std::nullopt, true,
       "{\n  \"evolution\": {\n    \"codebaseIndex\": {\n      \"enabled\": true\n    }\n  }\n}\n", false},
      {"enabled false is a value", "{\"evolution\":{\"codebaseIndex\":{\"enabled\":false}}}", true,
       "{\"evolution\":{\"codebaseIndex\":{\"enabled\":false}}}", false},
      {"enabled null is a value", "{\"evolution\":{\"codebaseIndex\":{\"enabled\":null}}}", true,
       "{\"evolution\":{\"codebaseIndex\":{\"enabled\":null}}}", false},
      {"evolution holding a text is replaced", "{\"evolution\":\"on\",\"n\":2.50}", true,
       "{\n  \"evolution\": {\n    \"codebaseIndex\": {\n      \"enabled\": true\n    }\n  },\n  \"n\": 2.50\n}\n",
       true},
      {"codebaseIndex holding a number is replaced", "{\"evolution\":{\"codebaseIndex\":1,\"x\":1}}", true,
       "{\n  \"evolution\": {\n    \"codebaseIndex\": {\n      \"enabled\": true\n    },\n    \"x\": 1\n  }\n}\n",
       true},
      {"the module disabled: untouched", "{}", false, "{}", false},
      {"the module disabled, no file: none created", std::nullopt, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.agent_home() / "settings.json";
    if (c.before) home.Write("settings.json", *c.before);
    std::vector<std::string> asked;
    auto ensured = EnsureCodebaseIndexDefault(home.agent_home(), [&](std::string_view module) {
      asked.emplace_back(module);
      return c.evolution_enabled;
    });
    ASSERT_TRUE(ensured) << ensured.error().Text();
    EXPECT_EQ(asked, std::vector<std::string>{"evolution"});
    EXPECT_EQ(TempHome::Read(path), c.after);
    EXPECT_EQ(TempHome::Read(path.string() + ".bak"), c.backup ? c.before : std::nullopt);
  }
}

TEST(RepairBuiltinMcpUrls, RewritesOnlyLoopbackBuiltInURLsThatDiffer) {
  const std::string stale = fmt::format(
      R"({{"mcpServers":{{"zolt-browser":{{"transport":"streamable-http","url":"{}"}}}}}})",
      Minted(40001, "zolt-browser"));
  const struct {
    const char* name;
    std::optional<std::string> before;
    sessionmcp::BuiltinURLs urls;
    int count;
    bool written;
  } cases[] = {
      {"stale port", stale, {{"zolt-browser", Minted(40002, "zolt-browser")}}, 1, true},
      {"already current", stale, {{"zolt-browser", Minted(40001, "zolt-browser")}}, 0, false},
      {"the entry points at a remote host",
       R"({"mcpServers":{"zolt-browser":{"transport":"streamable-http","url":"https://example.com/mcp/x"}}})",
       {{"zolt-browser", Minted(40002, "zolt-browser")}}, 0, false},
      {"the entry has no url text",
       R"({"mcpServers":{"zolt-browser":{"transport":"streamable-http","url":7}}})",
       {{"zolt-browser", Minted(40002, "zolt-browser")}}, 0, false},
      {"another transport", R"({"mcpServers":{"zolt-browser":{"transport":"stdio","url":"http://127.0.0.1:1/"}}})",
       {{"zolt-browser", Minted(40002, "zolt-browser")}}, 0, false},
      {"no file", std::nullopt, {{"zolt-browser", Minted(40002, "zolt-browser")}}, 0, false},
      {"no usable pair leaves even a broken file alone", "not json",
       {{"", Minted(40002, "x")}, {"zolt-browser", "https://example.com/"}, {"y", "  "}}, 0, false},
      {"names and URLs are trimmed", stale, {{" zolt-browser\t", " " + Minted(40002, "zolt-browser") + "\n"}}, 1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.agent_home() / "settings.json";
    if (c.before) home.Write("settings.json", *c.before);
    auto repaired = RepairBuiltinMcpUrls(home.agent_home(), c.urls);
    ASSERT_TRUE(repaired) << repaired.error().Text();
    EXPECT_EQ(*repaired, c.count);
    if (c.written) {
      const auto settings = nlohmann::json::parse(*TempHome::Read(path));
      EXPECT_EQ(settings["mcpServers"]["zolt-browser"]["url"], Minted(40002, "zolt-browser"));
      EXPECT_EQ(TempHome::Read(path.string() + ".bak"), c.before);
    } else {
      EXPECT_EQ(TempHome::Read(path), c.before);
      EXPECT_FALSE(fs::exists(path.string() + ".bak"));
    }
  }
  TempHome home;
  home.Write("settings.json", "not json");
  EXPECT_FALSE(RepairBuiltinMcpUrls(home.agent_home(), {{"zolt-browser", Minted(1, "zolt-browser")}}));
}

TEST(DropOrphanedBuiltinMcpServers, RemovesNothingForAnEmptyListOrAMissingFile) {
  TempHome home;
  const fs::path& agent_home = home.agent_home();
  auto dropped = DropOrphanedBuiltinMcpServers(agent_home, Builtin());
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  EXPECT_FALSE(fs::exists(home.agent_home() / "settings.json"));

  const fs::path path = home.Write("settings.json", Fixture());
  dropped = DropOrphanedBuiltinMcpServers(agent_home, {"", "  "});
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  EXPECT_EQ(TempHome::Read(path), Fixture());

  // Registered under a padded name still counts; "old-profile" goes.
  dropped = DropOrphanedBuiltinMcpServers(agent_home, {" zolt-browser ", "agent-context", "computer-use",
                                                  "image-generation"});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, std::vector<std::string>{"old-profile"});
}

TEST(IsDesktopMintedMcpEntry, NeedsTheTransportALoopbackURLAndTheTokenPath) {
  const std::string hex(kToken);
  const struct {
    std::string transport;
    std::string url;
    bool minted;
  } cases[] = {
      {"streamable-http", "http://127.0.0.1:4000/mcp/zolt-browser/" + hex, true},
      {"streamable-http", "http://127.0.0.1:4000/mcp/" + hex, true},
      {"streamable-http", "  http://localhost:4000/mcp/agent-context/" + hex + "?session=1#x ", true},
      {"streamable-http", "http://[::1]:4000/mcp/a-b-1/" + hex, true},
      {"streamable-http", "http://127.0.0.1:4000/mcp/" + std::string(32, 'A'), false},
      {"streamable-http", "http://127.0.0.1:4000/mcp/" + hex.substr(1), false},
      {"streamable-http", "http://127.0.0.1:4000/mcp/" + hex + "/", false},
      {"streamable-http", "http://127.0.0.1:4000/mcp/Zolt/" + hex, false},
      {"streamable-http", "http://127.0.0.1:4000/mcp/one/two/" + hex, false},
      {"streamable-http", "https://example.com/mcp/zolt-browser/" + hex, false},
      {"Streamable-HTTP", "http://127.0.0.1:4000/mcp/" + hex, false},
      {"stdio", "http://127.0.0.1:4000/mcp/" + hex, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport + " " + c.url);
    const nlohmann::ordered_json entry = {{"transport", c.transport}, {"url", c.url}};
    EXPECT_EQ(IsDesktopMintedMcpEntry(entry), c.minted);
  }
  EXPECT_FALSE(IsDesktopMintedMcpEntry(nlohmann::ordered_json{{"transport", "streamable-http"}}));
  EXPECT_FALSE(IsDesktopMintedMcpEntry(nlohmann::ordered_json::array()));
}

TEST(IsLoopbackURL, AcceptsLoopbackHostsOverHttpOnly) {
  const struct {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://LOCALHOST:8080/x", true},
      {"https://localhost", true},
      {"http://[::1]:9000/", true},
      {"http://127.9.9.9/", true},
      {"http://[::ffff:127.0.0.1]:1/", true},
      {" \thttp://127.0.0.1:1/ \n", true},
      {"HTTP://127.0.0.1/", true},
      {"http://localhost./", false},
      {"ftp://127.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://example.com/", false},
      {"http:///path", false},
      {"127.0.0.1:80", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsLoopbackURL(c.url), c.loopback);
  }
}

}  // namespace
}  // namespace zolt::sidechannels::settingsrepair
