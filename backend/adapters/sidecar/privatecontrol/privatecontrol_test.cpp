#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/privatecontrol/client.h"
#include "backend/adapters/sidecar/privatecontrol/credentials.h"
#include "backend/adapters/sidecar/privatecontrol/url.h"
#include "testsupport/loopback_server.h"

namespace zolt::sidecar::privatecontrol {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackServer;

constexpr std::string_view kRoute = "/api/internal/assistant/v1/control";

TEST(PrivateControlURL, TheRule) {
  const struct {
    std::string endpoint;
    std::string want;  // Empty: the error below.
    std::string error;
  } cases[] = {
      {"ws://127.0.0.1:9700", "http://127.0.0.1:9700/api/internal/assistant/v1/control", ""},
      {"http://127.0.0.1:9700", "http://127.0.0.1:9700/api/internal/assistant/v1/control", ""},
      {"http://127.3.4.5:81/", "http://127.3.4.5:81/api/internal/assistant/v1/control", ""},
      {"http://[::1]:9/x?q#f", "http://[::1]:9/api/internal/assistant/v1/control", ""},
      {"http://localhost:9700", "", "private control requires a numeric loopback managed kernel"},
      {"http://10.0.0.1:9700", "", "private control requires a numeric loopback managed kernel"},
      {"http://10.0.0.5:9700", "", "private control requires a numeric loopback managed kernel"},
      {"https://127.0.0.1:9700", "", "private control requires a numeric loopback managed kernel"},
      {"wss://127.0.0.1:9700", "", "private control requires a numeric loopback managed kernel"},
      {"http://user@127.0.0.1:9700", "", "private control requires a numeric loopback managed kernel"},
      {"http:127.0.0.1", "", "private control requires a numeric loopback managed kernel"},
      {"http://[::1", "", "invalid managed kernel endpoint"},
      {"%zz://\x7f", "", "invalid managed kernel endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto url = PrivateControlURL(c.endpoint, kRoute);
    if (c.want.empty()) {
      ASSERT_FALSE(url.has_value()) << *url;
      EXPECT_EQ(url.error().Text(), c.error);
    } else {
      ASSERT_TRUE(url.has_value()) << url.error().Text();
      EXPECT_EQ(*url, c.want);
    }
  }
}

bool IsBase32(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") == std::string::npos;
}

TEST(PrivateCredentials, TextsAndSecretsAreBase32AndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto text = RandomText();
    const auto secret = DrawSecret();
    ASSERT_TRUE(text.has_value() && secret.has_value());
    EXPECT_EQ(text->size(), 26u);
    EXPECT_EQ(secret->size(), 52u);
    EXPECT_TRUE(IsBase32(*text) && IsBase32(*secret)) << *text << " " << *secret;
    EXPECT_TRUE(seen.insert(*secret).second);
  }
}

TEST(PrivateCredentials, SpawnEnvironmentEdits) {
  const std::string secret(52, 'A');
  const envcontract::EnvList inherited = {"PATH=/bin", "zolt_assistant_control_secret=old",
                                          "ZOLT_CODE_RESTORE_CONTROL_TOKEN=leak", "Zolt_Code_Restore_Control_Token=x",
                                          "ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN=old", "HOME=/h"};
  const struct {
    const char* name;
    envcontract::EnvList got;
    envcontract::EnvList want;
  } cases[] = {
      {"assistant work allowed",
       AssistantWorkSpawnEnv(inherited, secret),
       {"PATH=/bin", "ZOLT_CODE_RESTORE_CONTROL_TOKEN=leak", "Zolt_Code_Restore_Control_Token=x",
        "ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN=old", "HOME=/h", "ZOLT_ASSISTANT_CONTROL_SECRET=" + secret}},
      {"assistant work not allowed",
       AssistantWorkSpawnEnv(inherited, ""),
       {"PATH=/bin", "ZOLT_CODE_RESTORE_CONTROL_TOKEN=leak", "Zolt_Code_Restore_Control_Token=x",
        "ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN=old", "HOME=/h"}},
      {"checkpoint restore",
       CheckpointRestoreSpawnEnv(inherited, secret),
       {"PATH=/bin", "zolt_assistant_control_secret=old", "HOME=/h", "ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN=" + secret}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

class PrivateClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start().has_value()); }
  Result<PrivateReply> Send(std::string_view path, std::size_t limit) {
    return SendPrivate(ctx::Context::Background(),
                       PrivateRequest{.method = "POST",
                                      .url = server_.url(std::string(path)),
                                      .headers = {{"x-zolt-assistant-credential", "S3CRET"}},
                                      .body = R"({"a":1})",
                                      .budget = 10s,
                                      .reply_limit = limit});
  }
  LoopbackServer server_;
};

TEST_F(PrivateClient, SendsTheCredentialAndJsonAndBoundsTheReply) {
  server_.AddRoute({.path = "/ok", .reply = {.body = "12345"}});
  const struct {
    const char* name;
    std::size_t limit;
    std::string error;  // Empty: the reply is read.
  } cases[] = {
      {"exactly the limit", 5, ""},
      {"one byte over", 4, "reply exceeds 4 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = Send("/ok", c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error().Text();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "12345");
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().Text(), c.error);
      EXPECT_TRUE(errors::Is(reply.error(), ErrReplyUnread));
    }
  }
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Header("x-zolt-assistant-credential"), "S3CRET");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
}

TEST_F(PrivateClient, ARedirectIsTheAnswer) {
  server_.AddRoute({.path = "/moved", .reply = {.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = "x"}});
  server_.AddRoute({.path = "/elsewhere", .reply = {.body = "followed"}});
  const auto reply = Send("/moved", 100);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->body, "x");
  for (const auto& r : server_.requests()) EXPECT_NE(r.Path(), "/elsewhere");
}

TEST_F(PrivateClient, TheBudgetEndsAStalledExchange) {
  server_.AddRoute({.path = "/hang", .action = testsupport::RouteAction::kHang});
  const auto reply = SendPrivate(ctx::Context::Background(),
                                 PrivateRequest{.method = "POST", .url = server_.url("/hang"), .budget = 200ms,
                                                .reply_limit = 10});
  ASSERT_FALSE(reply.has_value());
  // No answer began: a transport failure, not an unread reply.
  EXPECT_FALSE(errors::Is(reply.error(), ErrReplyUnread));
}

}  // namespace
}  // namespace zolt::sidecar::privatecontrol
