#include "backend/modules/sessionmcp/server/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/adapters/nativehost/service.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "backend/modules/sessionmcp/envelope/verifier.h"
#include "backend/modules/sessionmcp/server/clamp.h"
#include "backend/primitives/utf8/utf8.h"
#include "testsupport/mcpclient/mcpclient.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionmcp::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::McpClient;

// What the supervisor's sink received, call by call.
struct SinkRecord {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;  // (secret, allowlist)
  std::string audience;
  CallerIdentitySink Sink() {
    return [this](std::string_view secret, std::string_view audience_in, const std::vector<std::string>& allowlist,
                  const std::vector<std::string>&) {
      const std::lock_guard lock(mu);
      calls.emplace_back(std::string(secret), allowlist);
      audience = audience_in;
    };
  }
};

// A server over a managed file of the test's own.
struct Rig {
  testsupport::TempHome home;
  fs::path managed = home.Write("managed-settings.json", "{}");
  clock::FakeClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  managedsettings::ManagedSettings policy{{.default_path = managed, .clock = &clock}};
  SinkRecord sink;
  std::unique_ptr<SessionMcpServer> server;

  explicit Rig(const std::string& managed_content = "{}") {
    managedsettings::WriteFileForTest(managed, managed_content);
    policy.InvalidateCaches();
    server = std::make_unique<SessionMcpServer>(SessionMcpServer::Deps{
        .caller_identity_sink = sink.Sink(), .policy = &policy, .agent_dir = home.agent_home()});
    server->SetCatalogue("sessions", [] {
      return std::vector<ToolDescriptor>{{.name = "list_sessions", .title = "List sessions", .read_only = true},
                                         {.name = "zolt_list_nodes"},
                                         {.name = "send_message"}};
    });
    server->InjectTool({.descriptor = {.name = "whoami"},
                        .call = [](const ctx::Context& call, std::string_view) -> Result<std::string> {
                          return envelope::VerifiedCallerSessionID(call).value_or("unverified");
                        }});
    server->InjectTool({.descriptor = {.name = "fail_big"},
                        .call = [](const ctx::Context&, std::string_view arguments) -> Result<std::string> {
                          // 100 KB of three-byte characters, so the cut falls inside one.
                          std::string text;
                          while (text.size() < 100000) text += "\xe2\x82\xac";
                          if (arguments == R"({"bad":true})") text = "bad \xff byte";
                          return Fail(text);
                        }});
    auto started = server->Start(ctx::Context::Background());
    EXPECT_TRUE(started) << started.error().Text();
  }
  Json Parse(const testsupport::McpReply& reply) { return Json::parse(reply.body); }
};

std::string Port(const std::string& url) {
  const auto after = url.substr(std::string("http://127.0.0.1:").size());
  return after.substr(0, after.find('/'));
}

// Sends raw bytes and returns the whole answer.
std::string RawExchange(const std::string& port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST(SessionMcpServer, CurlInitializeAndToolsList) {
  Rig rig;
  const std::string url = rig.server->URL();
  const std::string command =
      "curl -s -d '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}' -H 'Content-Type: application/json' " +
      url;
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  const Json init = Json::parse(out);
  EXPECT_EQ(init["result"]["serverInfo"], (Json{{"name", "zolt-sessions"}, {"title", "Zolt Sessions"}, {"version", "1.0.0"}}));
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");

  const Json list = rig.Parse(McpClient(url).Call("tools/list"));
  std::vector<std::string> names;
  for (const auto& tool : list["result"]["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_sessions", "zolt_list_nodes", "whoami", "fail_big", "send_message"}));
  EXPECT_EQ(list["result"]["tools"][0]["annotations"], (Json{{"title", "List sessions"}, {"readOnlyHint", true}}));

  const Json browser = rig.Parse(McpClient(rig.server->BrowserPaneURL()).Call("initialize"));
  EXPECT_EQ(browser["result"]["serverInfo"]["name"], "zolt-browser");
  // No pane host in this build: its listing is closed.
  EXPECT_TRUE(rig.Parse(McpClient(rig.server->BrowserPaneURL()).Call("tools/list"))["result"]["tools"].empty());
}

TEST(SessionMcpServer, WireAnswersByTheRules) {
  Rig rig;
  const std::string url = rig.server->URL();
  const std::string port = Port(url);
  const std::string path = url.substr(url.find("/mcp/"));
  std::string exact = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  exact.resize(1048576, ' ');
  const std::string over = exact + " ";
  const auto raw_post = [&](const std::string& headers, const std::string& body) {
    return RawExchange(port, "POST " + path + " HTTP/1.1\r\n" + headers + "Content-Type: application/json\r\n" +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body);
  };
  const struct {
    const char* name;
    std::function<testsupport::McpReply()> send;
    int status;
    std::string body;  // Exact body, or for 200 the JSON-RPC answer.
  } cases[] = {
      {"1 MiB exactly", [&] { return McpClient(url).Post(exact); }, 200, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"1 MiB + 1", [&] { return McpClient(url).Post(over); }, 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"request too large or unreadable"}})"},
      {"not an object", [&] { return McpClient(url).Post("[1]"); }, 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON"}})"},
      {"2.0 and a blank", [&] { return McpClient(url).Post(R"({"jsonrpc":"2.0 ","id":"x","method":"ping"})"); }, 200,
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"invalid JSON-RPC request"}})"},
      {"notification", [&] { return McpClient(url).Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"); },
       202, ""},
      {"notification method with an id",
       [&] { return McpClient(url).Post(R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})"); }, 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not found: notifications/initialized"}})"},
      {"event stream", [&] { return McpClient(url).Call("ping", "", true); }, 200,
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n"},
      {"text/plain", [&] { return McpClient(url).Post("{}", false, {{"Content-Type", "text/plain"}}); }, 415,
       "content-type must be application/json\n"},
      {"LAN host", [&] { return McpClient(url).Post("{}", false, {{"Host", "192.168.1.5:" + port}}); }, 403,
       "loopback only\n"},
      {"Origin null", [&] { return McpClient(url).Post("{}", false, {{"Origin", "null"}}); }, 403,
       "cross-origin blocked\n"},
      {"wrong token", [&] { return McpClient(url.substr(0, url.size() - 1) + (url.back() == '0' ? "1" : "0")).Call("ping"); }, 404,
       "404 page not found\n"},
      {"bare /mcp/", [&] { return McpClient("http://127.0.0.1:" + port + "/mcp/").Call("ping"); }, 404,
       "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = c.send();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Raw requests for what a client library will not send.
  const std::string get = RawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(get.starts_with("HTTP/1.1 405")) << get;
  const std::string no_host = raw_post("", "{}");
  EXPECT_TRUE(no_host.starts_with("HTTP/1.1 403")) << no_host;
  EXPECT_NE(no_host.find("loopback only"), std::string::npos);
}

TEST(SessionMcpServer, CallerEnvelopesAreVerifiedPerProfile) {
  Rig rig;
  std::string secret;
  {
    const std::lock_guard lock(rig.sink.mu);
    secret = rig.sink.calls.at(0).first;
  }
  const testsupport::CallerSigner signer{.secret = secret, .audience = rig.server->URL(), .session_id = "s-9"};
  const auto text_of = [&](const testsupport::McpReply& reply) {
    const Json result = rig.Parse(reply)["result"];
    return std::pair(result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>());
  };
  McpClient sessions(rig.server->URL());
  EXPECT_EQ(text_of(sessions.Call("tools/call", testsupport::SignedToolCallParams(signer, "whoami", R"({"a":1})"))),
            std::pair(std::string("s-9"), false));
  EXPECT_EQ(text_of(sessions.Call("tools/call", R"({"name":"whoami","arguments":{}})")),
            std::pair(std::string("unverified"), false));
  const std::pair refused(std::string("caller identity verification failed"), true);
  EXPECT_EQ(text_of(sessions.Call("tools/call", R"({"name":"whoami","_meta":null})")), refused);
  testsupport::CallerSigner wrong = signer;
  wrong.secret = std::string(64, '0');
  EXPECT_EQ(text_of(sessions.Call("tools/call", testsupport::SignedToolCallParams(wrong, "whoami", ""))), refused);
  // The chart profile accepts no envelopes; the same call without one reaches routing.
  McpClient chart(rig.server->ChartGenerationURL());
  EXPECT_EQ(text_of(chart.Call("tools/call", testsupport::SignedToolCallParams(signer, "generate_chart_svg", ""))),
            refused);
  EXPECT_EQ(text_of(chart.Call("tools/call", R"({"name":"generate_chart_svg"})")),
            std::pair(std::string("tool generate_chart_svg is not available in this build"), true));
  EXPECT_EQ(rig.Parse(chart.Call("tools/call", R"({"name":"generate_image"})"))["error"],
            (Json{{"code", -32601}, {"message", "unknown tool: generate_image"}}));
  EXPECT_EQ(rig.Parse(sessions.Call("tools/call", "[]"))["error"],
            (Json{{"code", -32602}, {"message", "invalid tool params"}}));
}

TEST(SessionMcpServer, GatesRefuseWithTheirTextsAndOneAudit) {
  const struct {
    const char* name;
    std::string managed;
    std::string tool;
    std::string text;  // Empty: not refused by a gate.
  } cases[] = {
      {"IM module off", R"({"featureProfile":{"disabled":{"im":true}}})", "slack_send",
       "tool slack_send belongs to the IM module, which is turned off by this installation's administrator; it is "
       "unavailable until the module is turned back on (IM archives on this computer are kept)"},
      {"IM off leaves send_message", R"({"featureProfile":{"disabled":{"im":true}}})", "send_message", ""},
      {"bare entry, bare call", R"({"disabledMcpTools":["whoami"]})", "whoami",
       "tool whoami is turned off by your organization's policy; it is not available in this workspace"},
      {"bare entry, prefixed call", R"({"disabledMcpTools":["whoami"]})", " mcp_zolt-sessions_whoami",
       "tool mcp_zolt-sessions_whoami is turned off by your organization's policy; it is not available in this "
       "workspace"},
      {"prefixed entry, bare call", R"({"disabledMcpTools":["mcp_zolt-sessions_whoami"]})", "whoami", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.managed);
    managedsettings::RecordingAudit audit;
    const Json reply = rig.Parse(McpClient(rig.server->URL()).Call("tools/call", Json{{"name", c.tool}}.dump()));
    const std::string text = reply["result"]["content"][0]["text"];
    if (c.text.empty()) {
      EXPECT_TRUE(audit.Events().empty());
      EXPECT_EQ(text.find("turned off"), std::string::npos) << text;
      continue;
    }
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(reply["result"]["isError"].get<bool>());
    ASSERT_EQ(audit.Events().size(), 1u);
    EXPECT_EQ(audit.Events()[0].name, "tool_called");
  }
}

TEST(SessionMcpServer, ToolErrorsAreCutOnACharacterBoundary) {
  Rig rig;
  McpClient client(rig.server->URL());
  const Json reply = rig.Parse(client.Call("tools/call", R"({"name":"fail_big"})"));
  const std::string text = reply["result"]["content"][0]["text"];
  EXPECT_TRUE(reply["result"]["isError"].get<bool>());
  ASSERT_TRUE(text.ends_with(kTruncationNote));
  const std::string kept = text.substr(0, text.size() - kTruncationNote.size());
  EXPECT_EQ(kept.size(), 65535u);  // 21,845 whole three-byte characters; the 21,846th did not fit.
  EXPECT_TRUE(utf8::ValidUTF8(kept));
  const Json bad = rig.Parse(client.Call("tools/call", R"({"name":"fail_big","arguments":{"bad":true}})"));
  EXPECT_EQ(bad["result"]["content"][0]["text"], "bad \xef\xbf\xbd byte");
}

TEST(SessionMcpServer, LifecycleKeepsURLsAndHandsTheIdentityToTheSupervisor) {
  Rig rig;
  const std::string url = rig.server->URL();
  ASSERT_EQ(rig.server->Start(ctx::Context::Background()).value_or(""), url);
  const auto builtin = rig.server->BuiltinLoopbackURLs();
  EXPECT_EQ(builtin.size(), 8u);
  {
    const std::lock_guard lock(rig.sink.mu);
    ASSERT_EQ(rig.sink.calls.size(), 1u);  // A second Start while serving hands nothing over.
    const auto& [secret, allowlist] = rig.sink.calls[0];
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(allowlist, (std::vector<std::string>{url, rig.server->BrowserPaneURL(), rig.server->ImageGenerationURL(),
                                                   rig.server->SpeechGenerationURL(), rig.server->ComputerUseURL(),
                                                   rig.server->AgentContextURL()}));
    EXPECT_EQ(rig.sink.audience, url);
  }

  // The listener falls under the server: URLs are cleared, then republished identically.
  rig.server->BreakListenerForTest();
  for (int i = 0; i < 1000 && rig.server->HasServer(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(rig.server->HasServer());
  EXPECT_EQ(rig.server->URL(), "");
  ASSERT_TRUE(rig.server->EnsureLocalServing(ctx::Context::Background()));
  EXPECT_EQ(rig.server->BuiltinLoopbackURLs(), builtin);
  EXPECT_EQ(McpClient(url).Call("ping").status, 200);

  rig.server->CloseLocalServer();
  ASSERT_TRUE(rig.server->Start(ctx::Context::Background()));
  EXPECT_EQ(rig.server->BuiltinLoopbackURLs(), builtin);

  rig.server->Stop();
  auto after = rig.server->Start(ctx::Context::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), ctx::ErrCanceled));
  EXPECT_EQ(after.error().Text(), "session-mcp: stopped by app shutdown: context canceled");
  EXPECT_EQ(McpClient(url).Call("ping").status, 0);
  EXPECT_EQ(rig.server->LocalSelfCheck(ctx::Context::Background()).error().Text(), "session-mcp: server not started");
  const std::lock_guard lock(rig.sink.mu);
  EXPECT_EQ(rig.sink.calls.back(), (std::pair<std::string, std::vector<std::string>>{"", {}}));
}

TEST(SessionMcpServer, OfficeApplyPolicyKeepsItsValuesForThoseNotAboveZero) {
  using namespace std::chrono_literals;
  Rig rig;
  const auto policy = [&] {
    const OfficeApplyPolicy p = rig.server->OfficeApply();
    return std::tuple(p.budget, p.interval, p.hard_fail_attempts);
  };
  EXPECT_EQ(policy(), std::tuple(std::chrono::nanoseconds(300s), std::chrono::nanoseconds(1s), 5));
  rig.server->SetOfficeApplyPolicy(0s, -1s, 0);
  EXPECT_EQ(policy(), std::tuple(std::chrono::nanoseconds(300s), std::chrono::nanoseconds(1s), 5));
  rig.server->SetOfficeApplyPolicy(60s, 2s, 3);
  EXPECT_EQ(policy(), std::tuple(std::chrono::nanoseconds(60s), std::chrono::nanoseconds(2s), 3));
  rig.server->SetOfficeApplyPolicy(0s, 0s, 7);
  EXPECT_EQ(policy(), std::tuple(std::chrono::nanoseconds(60s), std::chrono::nanoseconds(2s), 7));
}

TEST(SessionMcpServer, ServesTheNativeHostsRoutesOnItsListener) {
  Rig rig;
  nativehost::Service host({.enabled = [] { return true; }});
  rig.server->SetNativeHost(&host);
  rig.server->CloseLocalServer();
  ASSERT_TRUE(rig.server->Start(ctx::Context::Background()));
  const std::string url = rig.server->URL();
  const std::string base = url.substr(0, url.find("/mcp/"));
  // Unsigned: the native host itself refuses it, so the route is its.
  const auto unsigned_call = McpClient(base + "/native-host/v1/recursive").Post("{}");
  EXPECT_EQ(unsigned_call.status, 401);
  EXPECT_EQ(unsigned_call.body, "native_auth_failed\n");
  EXPECT_EQ(McpClient(base + "/native-host/v1/other").Post("{}").status, 404);
  rig.server->CloseLocalServer();
  rig.server->SetNativeHost(nullptr);  // The host goes before the server.
}

}  // namespace
}  // namespace zolt::sessionmcp::server
