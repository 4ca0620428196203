// The orchestration tools against the engine stand-in and a page that answers
// through the real dispatcher.

#include "backend/modules/sessionmcp/orchestration/orchestration.h"

#include <thread>

#include <gtest/gtest.h>

#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/sessionmcp/listing/engine_testing.h"
#include "backend/modules/sessionmcp/pagebridge/page_testing.h"
#include "backend/modules/sessionmcp/pagebridge/session_mcp_bridge.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionmcp::orchestration {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class OrchestrationOverStandin : public ::testing::Test {
 protected:
  explicit OrchestrationOverStandin(std::chrono::nanoseconds wait = 30s)
      : bridge_(pagebridge::NewDefaultBridge(pagebridge::EmitToPage, {.reply_wait = wait})),
        page_({shell::bindings::Bind(&bridge_)}, {"session_mcp:deliver", "session_mcp:create",
                                                   "session_mcp:archive_changed"}) {
    bridge_.SetContext(page_.window());
  }

  Orchestrator Tools(std::string caller = "", sessionmetaapi::SessionMetaAPI* meta = nullptr) {
    return Orchestrator({.engine = &engine_api_,
                         .meta = meta != nullptr ? meta : &meta_,
                         .bridge = &bridge_,
                         .caller_session_id = [caller](const ctx::Context&) { return caller; }});
  }
  // The page answers the event number `index` by calling `method` with the request id and `rest`.
  std::thread PageAnswers(std::size_t index, std::string method, json rest) {
    return std::thread([this, index, method = std::move(method), rest = std::move(rest)] {
      const auto events = page_.WaitEvents(index + 1);
      if (events.size() <= index) return;
      json args = json::array({events[index].payload["req_id"]});
      for (const json& r : rest) args.push_back(r);
      page_.Call("SessionMcpBridge." + method, args);
    });
  }
  json Collect(const std::string& handle) {
    auto answer = Tools().CollectResult(ctx::Context::Background(), json{{"handle", handle}}.dump());
    EXPECT_TRUE(answer.has_value());
    return answer ? json::parse(*answer) : json();
  }

  testing::EngineRig rig_;
  engineapi::Engine engine_api_ = rig_.Engine();
  testsupport::TempHome desk_;
  sessionmetaapi::SessionMetaAPI meta_{{.agent_home = desk_.agent_home()}};
  pagebridge::SessionMcpBridge bridge_;
  pagebridge::testing::TestPage page_;
};

TEST_F(OrchestrationOverStandin, SendDeliversThroughThePageAndCollectsTheNextTurn) {
  const std::string caller = rig_.Create("plan");
  const std::string target = rig_.Create("the target");
  // The caller's record names no title: its first message's first non-blank line is the label.
  rig_.Script("GET", "/api/sessions/" + caller,
              json::array({{{"body", json{{"session", {{"name", ""}, {"first_message", "\n  Plan the release  \nmore"}}},
                                          {"messages", json::array()}}
                                         .dump()}}}));
  std::thread page = PageAnswers(0, "ReportSendResult", json::array({true, ""}));
  auto sent = Tools(caller).SendMessage(ctx::Context::Background(),
                                        json{{"session_id", " " + target + " "}, {"message", " hello "}}.dump());
  page.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  const auto events = page_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "session_mcp:deliver");
  const std::string handle = events[0].payload["req_id"];
  EXPECT_EQ(handle.size(), 24u);
  EXPECT_EQ(handle.find_first_not_of("0123456789abcdef"), std::string::npos) << handle;
  EXPECT_EQ(events[0].payload, (json{{"req_id", handle}, {"session_id", target}, {"from_title", "Plan the release"},
                                     {"message", "hello"}}));
  EXPECT_EQ(*sent, "Message delivered to session " + target +
                       "; this call did not wait for a reply. Call collect_result with handle \"" + handle +
                       "\" to read the target's next completed turn (redacted).");

  EXPECT_EQ(Collect(handle), (json{{"handle", handle},
                                   {"status", "pending"},
                                   {"detail", "the target session has not completed a turn yet; poll again shortly"}}));
  page_.Call("SessionMcpBridge.ReportCollectBlockedOnUser", json::array({handle, true}));
  EXPECT_EQ(Collect(handle)["status"], "blocked_on_user");
  page_.Call("SessionMcpBridge.ReportCollectBlockedOnUser", json::array({handle, false}));
  page_.Call("SessionMcpBridge.ReportCollectResult", json::array({handle, true, "done <ok>", ""}));
  for (int poll = 0; poll < 2; ++poll) {
    auto raw = Tools().CollectResult(ctx::Context::Background(), json{{"handle", handle}}.dump());
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(*raw, R"({"excerpt":"done \u003cok\u003e","handle":")" + handle + R"(","status":"ready"})");
  }
  EXPECT_EQ(Collect("unknown")["status"], "expired");
}

TEST_F(OrchestrationOverStandin, AFailedDeliveryLeavesNoSlot) {
  std::thread page = PageAnswers(0, "ReportSendResult", json::array({false, "target closed"}));
  auto sent = Tools().SendMessage(ctx::Context::Background(), R"({"session_id":"s-x","message":"m"})");
  page.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "target closed");
  const std::string handle = page_.Events()[0].payload["req_id"];
  EXPECT_EQ(Collect(handle), (json{{"handle", handle},
                                   {"status", "expired"},
                                   {"detail", "handle is unknown or has expired; stop polling"}}));
  // A custom name with blanks around it labels what the caller sends.
  ASSERT_TRUE(meta_.SetCustomName("s-caller", "  Named caller ").has_value());
  std::thread named = PageAnswers(1, "ReportSendResult", json::array({true, ""}));
  ASSERT_TRUE(Tools("s-caller").SendMessage(ctx::Context::Background(), R"({"session_id":"s-x","message":"m"})"));
  named.join();
  EXPECT_EQ(page_.Events()[1].payload["from_title"], "Named caller");
}

TEST_F(OrchestrationOverStandin, RefusalsBeforeThePage) {
  testsupport::TempHome assistant_home;
  sessionmetaapi::SessionMetaAPI guarded({.agent_home = assistant_home.agent_home(),
                                          .assistant = [] {
                                            return Result<std::map<std::string, bool>>(
                                                std::map<std::string, bool>{{"s-assistant", true}});
                                          }});
  Orchestrator no_bridge({.engine = &engine_api_});
  struct Case {
    const char* name;
    std::function<Result<std::string>()> run;
    std::string want;
  };
  const auto call = ctx::Context::Background();
  const std::vector<Case> cases = {
      {"send: absent arguments", [&] { return Tools().SendMessage(call, ""); }, "invalid arguments"},
      {"send: not an object", [&] { return Tools().SendMessage(call, "[]"); }, "invalid arguments"},
      {"send: number", [&] { return Tools().SendMessage(call, R"({"session_id":1})"); }, "invalid arguments"},
      {"send: blank id", [&] { return Tools().SendMessage(call, R"({"session_id":"  ","message":"m"})"); },
       "session_id is required"},
      {"send: blank message", [&] { return Tools().SendMessage(call, R"({"session_id":"s","message":" "})"); },
       "message is required"},
      {"send: own session", [&] { return Tools("s-me").SendMessage(call, R"({"session_id":"s-me","message":"m"})"); },
       "cannot send a message to the current session"},
      {"send: assistant",
       [&] { return Tools("", &guarded).SendMessage(call, R"({"session_id":"s-assistant","message":"m"})"); },
       "assistant_history_read_only"},
      {"send: no bridge", [&] { return no_bridge.SendMessage(call, R"({"session_id":"s","message":"m"})"); },
       "desktop UI bridge is unavailable"},
      {"create: empty first message before the surface",
       [&] { return Tools().CreateSession(call, R"({"surface":"bogus","first_message":" "})"); },
       "first_message is required"},
      {"create: unknown surface", [&] { return Tools().CreateSession(call, R"({"surface":"desk","first_message":"go"})"); },
       "surface must be one of chat, code, vuruva"},
      {"create: Code without cwd", [&] { return Tools().CreateSession(call, R"({"surface":"Code","first_message":"go"})"); },
       "cwd is required for a code session: pass the absolute workspace directory in the structured cwd field — a "
       "path mentioned only inside first_message does not set the runtime working directory"},
      {"create: no bridge", [&] { return no_bridge.CreateSession(call, R"({"first_message":"go"})"); },
       "desktop UI bridge is unavailable"},
      {"collect: blank handle", [&] { return Tools().CollectResult(call, R"({"handle":" "})"); }, "handle is required"},
      {"collect: no bridge", [&] { return no_bridge.CollectResult(call, R"({"handle":"h"})"); },
       "desktop UI bridge is unavailable"},
      {"archive: blank id", [&] { return Tools().ArchiveSession(call, R"({"session_id":""})"); },
       "session_id is required"},
      {"archive: assistant", [&] { return Tools("", &guarded).ArchiveSession(call, R"({"session_id":"s-assistant"})"); },
       "assistant_history_read_only"},
  };
  for (const Case& c : cases) {
    auto result = c.run();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().Text(), c.want) << c.name;
  }
  EXPECT_TRUE(page_.Events().empty());
  EXPECT_TRUE(rig_.Targets("/api/sessions/s-assistant").empty());
}

TEST_F(OrchestrationOverStandin, CreateThroughThePage) {
  const std::string parent = rig_.Create("Parent work");
  rig_.Script("GET", "/api/sessions/" + parent,
              json::array({{{"body", json{{"name", "Parent work"}, {"messages", json::array()}}.dump()}}}));
  std::thread page = PageAnswers(0, "ReportCreateResult", json::array({true, " s-new ", ""}));
  auto created = Tools(parent).CreateSession(
      ctx::Context::Background(), R"({"surface":" CHAT ","cwd":"/ignored","title":" T ","first_message":" go "})");
  page.join();
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_TRUE(created->starts_with("Created session s-new; it is now working")) << *created;
  const auto events = page_.Events();
  ASSERT_EQ(events.size(), 1u);
  const json& payload = events[0].payload;
  EXPECT_EQ(events[0].name, "session_mcp:create");
  EXPECT_EQ(payload["surface"], "chat");
  EXPECT_EQ(payload["title"], "T");
  EXPECT_EQ(payload["first_message"], "go");
  EXPECT_EQ(payload["from_title"], "Parent work");
  EXPECT_EQ(payload["parent_session_id"], parent);
  EXPECT_EQ(payload["req_id"].get<std::string>().size(), 24u);
}

TEST_F(OrchestrationOverStandin, ArchiveOutcomes) {
  struct Case {
    const char* name;
    int status;
    std::string want;  // "" for success.
  };
  const std::vector<Case> cases = {
      {"204", 204, ""},
      {"202", 202, "gateway accepted the archive without completing it: HTTP 202"},
      {"404", 404, "gateway archive request failed: HTTP 404"},
  };
  std::size_t notices = 0;
  for (const Case& c : cases) {
    rig_.Script("PATCH", "/api/sessions/*", json::array({{{"status", c.status}, {"body", "{}"}}}));
    auto archived = Tools("s-a b").ArchiveSession(ctx::Context::Background(), R"({"session_id":"s-a b"})");
    if (c.want.empty()) {
      ASSERT_TRUE(archived.has_value()) << c.name << ": " << archived.error().Text();
      EXPECT_EQ(*archived, "Session s-a b archived.");
      ++notices;
      const auto events = page_.WaitEvents(notices);
      ASSERT_EQ(events.size(), notices);
      EXPECT_EQ(events.back().payload, (json{{"session_id", "s-a b"}, {"archived", true}}));
    } else {
      ASSERT_FALSE(archived.has_value()) << c.name;
      EXPECT_EQ(archived.error().Text(), c.want);
    }
  }
  EXPECT_EQ(page_.Events().size(), notices);
  const auto patches = rig_.Targets("/api/sessions/s-a");
  EXPECT_EQ(patches, std::vector<std::string>(3, "PATCH /api/sessions/s-a%20b"));
  const engineapi::Engine nowhere([] { return std::optional<engineapi::Target>(); });
  EXPECT_EQ(Orchestrator({.engine = &nowhere}).ArchiveSession(ctx::Context::Background(), R"({"session_id":"s"})")
                .error()
                .Text(),
            "gateway endpoint is not configured");
}

class ShortWait : public OrchestrationOverStandin {
 protected:
  ShortWait() : OrchestrationOverStandin(200ms) {}
};

TEST_F(ShortWait, NoAnswerFromThePageTimesOut) {
  auto sent = Tools().SendMessage(ctx::Context::Background(), R"({"session_id":"s-x","message":"m"})");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "timed out waiting for the desktop UI to deliver the message");
  auto created = Tools().CreateSession(ctx::Context::Background(), R"({"first_message":"go"})");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Text(), "timed out waiting for the desktop UI to create the session");
}

}  // namespace
}  // namespace zolt::sessionmcp::orchestration
