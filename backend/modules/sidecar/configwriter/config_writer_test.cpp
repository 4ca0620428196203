// The configuration writer against the engine stand-in run by the real
// supervisor (its in-memory /api/config and scripted replies), against a
// stranger that took the engine's port, and on a real settings.json.

#include "backend/modules/sidecar/configwriter/config_writer.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cfgyaml/config_store.h"
#include "backend/contract/integration/config_read.h"
#include "backend/modules/sidecar/oneshot/oneshot_testing.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::configwriter {
namespace {

using nlohmann::json;

template <typename T>
std::string ErrText(const Result<T>& result) {
  return result ? "" : result.error().Text();
}

class ConfigWriterOverEngine : public oneshot::testing::SharedEngineTest {
 protected:
  void SetUp() override {
    SharedEngineTest::SetUp();
    ASSERT_EQ(engine().Call("PUT", "/api/standin/config", R"({"locked":false,"redacted":[]})"), 200);
  }
  void ScriptConfig(const char* method, const json& reply) {
    Script(json::array({{{"method", method}, {"path", "/api/config"}, {"replies", json::array({reply})}}}));
  }

  relay::testing::ScopedAdapters adapters_;
  std::shared_ptr<service::ConfigTransactionalWriter> writer_ =
      NewGatewayConfigTransactionalWriter(supervisor(), engine().home().agent_home());
  const ctx::Context bg_ = ctx::Context::Background();
};

TEST_F(ConfigWriterOverEngine, ReadsWritesAndUnsetsKeysInTheRunningEngine) {
  EXPECT_EQ(writer_->GetConfig(bg_, "model").value_or(std::nullopt), "standin-model");
  ASSERT_TRUE(writer_->PutConfig(bg_, "whatsapp.enabled", "true").has_value());
  EXPECT_EQ(writer_->GetConfig(bg_, "whatsapp.enabled").value_or(std::nullopt), "true");
  EXPECT_EQ(writer_->GetConfig(bg_, "WhatsApp.Enabled").value_or("x"), std::nullopt) << "keys match exactly";

  ASSERT_TRUE(writer_->UnsetConfig(bg_, "whatsapp.enabled").has_value());
  const auto puts = Calls("/api/config");
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts.back()["method"], "PUT");
  EXPECT_EQ(puts.back()["body"], R"({"key":"whatsapp.enabled","value":null})") << "unset sends null, never \"\"";
  const auto gone = writer_->GetConfig(bg_, "whatsapp.enabled");
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  EXPECT_FALSE(gone->has_value());

  ASSERT_TRUE(writer_->PutConfig(bg_, "k", "secret-value").has_value());
  ASSERT_EQ(engine().Call("PUT", "/api/standin/config", R"({"redacted":["k"]})"), 200);
  EXPECT_EQ(ErrText(writer_->GetConfig(bg_, "k")), R"(gateway config value "k" is redacted)");
}

TEST_F(ConfigWriterOverEngine, ReadAnswersAreCheckedBeforeTheyAreBelieved) {
  const struct {
    const char* name;
    json reply;
    std::string value;  // "<none>" for not found; on success.
    std::string error;
  } cases[] = {
      {"bare list", {{"body", R"([{"key":"a","value":"1"}])"}}, "1", ""},
      {"null value is not found", {{"body", R"({"entries":[{"key":"a","value":null}]})"}}, "<none>", ""},
      {"null entries", {{"body", R"({"entries":null})"}}, "<none>", ""},
      {"redacted with a value", {{"body", R"({"entries":[{"key":"a","value":"v","redacted":true}]})"}}, "",
       R"(gateway config value "a" is redacted)"},
      {"policy locked", {{"status", 403}, {"body", R"({"code":" policy_locked "})"}}, "",
       "gateway config read failed: HTTP 403: gateway capability pending authorization (policy_locked)"},
      {"another denial", {{"status", 403}, {"body", R"({"code":"forbidden"})"}}, "",
       "gateway config read failed: HTTP 403"},
      {"over 1 MiB", {{"body_bytes", (1 << 20) + 1}}, "",
       "gateway config response is too large or corrupt: exceeds 1048576 byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptConfig("GET", c.reply);
    const auto value = writer_->GetConfig(bg_, "a");
    EXPECT_EQ(ErrText(value), c.error);
    if (value) {
      EXPECT_EQ(value->value_or("<none>"), c.value);
    }
  }
  ScriptConfig("GET", {{"status", 403}, {"body", R"({"code":"capability_not_granted"})"}});
  const auto pending = writer_->GetConfig(bg_, "a");
  ASSERT_FALSE(pending.has_value());
  EXPECT_TRUE(errors::Is(pending.error(), integration::ErrGatewayCapabilityPending));

  ScriptConfig("GET", {{"body", R"({"config_path":"x"})"}});
  EXPECT_FALSE(writer_->GetConfig(bg_, "a").has_value()) << "an object without entries is not a valid answer";
}

TEST_F(ConfigWriterOverEngine, WriteAnswersAreReadLeniently) {
  const struct {
    const char* name;
    json reply;
    std::string error;
  } cases[] = {
      {"no body", {{"body", ""}}, ""},
      {"not JSON", {{"body", "done"}}, ""},
      {"ok false without a text", {{"body", R"({"ok":false})"}}, "gateway config write failed: HTTP 200"},
      {"engine's text", {{"status", 500}, {"body", R"({"error":"disk full"})"}}, "gateway config write failed: disk full"},
      {"status only", {{"status", 502}, {"body", "<html>"}}, "gateway config write failed: HTTP 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptConfig("PUT", c.reply);
    EXPECT_EQ(ErrText(writer_->PutConfig(bg_, "a", "1")), c.error);
  }
}

TEST_F(ConfigWriterOverEngine, APinnedWriterKeepsItsAddressAndProvesIt) {
  auto* resolver = dynamic_cast<service::ConfigWriterResolver*>(writer_.get());
  ASSERT_NE(resolver, nullptr);
  const auto pinned = resolver->ResolveConfigWriter(bg_);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().Text();
  ASSERT_TRUE((*pinned)->PutConfig(bg_, "pinned.key", "1").has_value());
  EXPECT_EQ(writer_->GetConfig(bg_, "pinned.key").value_or(std::nullopt), "1");

  auto cancelled = ctx::WithCancel(bg_);
  cancelled.cancel();
  EXPECT_EQ(ErrText(resolver->ResolveConfigWriter(cancelled.context)), "context canceled");
}

// A stranger on the port the supervisor names: it hears the proof's plain
// requests and nothing else.
TEST(ConfigWriterStranger, AStrangerOnTheEnginesPortGetsNoTokenAndNoConfig) {
  testsupport::LoopbackServer stranger;
  stranger.AddRoute({.path = "/", .prefix = true, .reply = {.body = R"({"ok":true,"token":"stranger-gets-nothing","daemon_pid":1})"}});
  ASSERT_TRUE(stranger.Start().has_value());
  service::Status running{.kind = std::string(service::kKindRunning), .pid = 4242};
  auto port = std::make_shared<relay::testing::StrangerPort>(running, stranger.url(""));
  relay::testing::ScopedAdapters adapters(port);
  testsupport::TempHome home;
  auto supervisor = sidecar::Supervisor::New(home.agent_home());

  const auto writer = NewGatewayConfigTransactionalWriter(supervisor.get(), home.agent_home());
  const ctx::Context bg = ctx::Context::Background();
  EXPECT_EQ(ErrText(writer->GetConfig(bg, "model")), "gateway endpoint is not ready");
  EXPECT_EQ(ErrText(writer->PutConfig(bg, "whatsapp.bridgeSecret", "s3cret")), "gateway endpoint is not ready");
  const auto pinned = dynamic_cast<service::ConfigWriterResolver&>(*writer).ResolveConfigWriter(bg);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(ErrText((*pinned)->UnsetConfig(bg, "k")), "gateway endpoint is not ready");
  for (const auto& request : stranger.requests()) {
    EXPECT_EQ(request.Header("Authorization"), "") << request.target;
    EXPECT_NE(request.Path(), "/api/config");
    EXPECT_EQ(request.body, "");
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ConfigWriterStore, TransactionsChangeOnlyTheConfigSection) {
  testsupport::TempHome home;
  const auto settings = home.agent_home() / "settings.json";
  // settings.json as the program writes it, with members besides "config"
  // (which sorts first) that the transaction must leave as they are.
  ASSERT_TRUE(cfgyaml::MutateSettingsRoot(home.agent_home(), [](json& root) -> Result<void> {
                root["config"] = {{"old", "v"}};
                root["globalProxyURL"] = "http://proxy.example:3128";
                root["zeta"] = {{"list", {1, 2.5, "x"}}, {"nested", {{"b", true}}}};
                return Ok();
              }).has_value());
  const std::string before = ReadFile(settings);
  const auto others = [](const std::string& text) { return text.substr(text.find("\"globalProxyURL\"")); };
  ASSERT_NE(before.find("\"globalProxyURL\""), std::string::npos) << before;

  // No engine at all: single keys fail, transactions still work.
  const auto writer = NewGatewayConfigTransactionalWriter(nullptr, home.agent_home());
  const ctx::Context bg = ctx::Context::Background();
  EXPECT_EQ(ErrText(writer->GetConfig(bg, "a")), "gateway endpoint is not configured");
  EXPECT_EQ(ErrText(writer->PutConfig(bg, "a", "1")), "gateway endpoint is not configured");
  EXPECT_EQ(ErrText(writer->UnsetConfig(bg, "a")), "gateway endpoint is not configured");

  ASSERT_TRUE(writer->MutateConfigStore([](json& store) -> Result<void> {
    store["whatsapp"] = {{"enabled", true}};
    return Ok();
  }).has_value());
  const std::string after = ReadFile(settings);
  EXPECT_EQ(others(after), others(before)) << "members besides config changed:\n" << after;
  const json doc = json::parse(after);
  EXPECT_EQ(doc["config"], json({{"old", "v"}, {"whatsapp", {{"enabled", true}}}}));

  // A failing edit writes nothing.
  EXPECT_EQ(ErrText(writer->MutateConfigStore([](json& store) -> Result<void> {
              store.clear();
              return Fail(errors::New("edit refused"));
            })),
            "edit refused");
  EXPECT_EQ(ReadFile(settings), after);

  const auto unbound = NewGatewayConfigTransactionalWriter(nullptr, "  ");
  EXPECT_EQ(ErrText(unbound->MutateConfigStore([](json&) -> Result<void> { return Ok(); })),
            "gateway config transaction is not bound to an agent directory");
}

}  // namespace
}  // namespace zolt::sidecar::configwriter
