// The memory cloud port against the engine stand-in run by the real
// supervisor: the stand-in's own memory cloud routes for the main paths,
// scripted replies for an engine that lacks features or misbehaves.

#include "backend/modules/sidecar/memorycloud/port.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/oneshot/oneshot_testing.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::sidecar::memorycloud {
namespace {

using nlohmann::json;
using oneshot::testing::HeaderValue;

template <typename T>
std::string ErrText(const Result<T>& result) {
  return result ? "" : result.error().Text();
}

template <typename T>
std::optional<Error> ErrorOf(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Each operation once, its error (or "").
std::vector<std::pair<std::string, std::string>> EveryOperation(MemoryCloudKernel& kernel) {
  const ctx::Context bg = ctx::Context::Background();
  const std::string entry = R"({"operation_id":"op1","op":{"kind":"write","memory_kind":"fact","content":"x"}})";
  return {{"State", ErrText(kernel.State(bg))},           {"Export", ErrText(kernel.Export(bg))},
          {"Seed", ErrText(kernel.Seed(bg, "local"))},    {"ApplyOnce", ErrText(kernel.ApplyOnce(bg, entry))},
          {"Install", ErrText(kernel.Install(bg, 3, "s"))}, {"Ack", ErrText(kernel.Ack(bg, {"op1"}))},
          {"Apply", ErrText(kernel.Apply(bg, entry))}};
}

class MemoryCloudPort : public oneshot::testing::SharedEngineTest {
 protected:
  std::shared_ptr<MemoryCloudKernel> kernel_ = KernelMemoryCloudPort(supervisor());
  const ctx::Context bg_ = ctx::Context::Background();

  void ScriptOne(const char* method, const char* path, const json& reply) {
    Script(json::array({{{"method", method}, {"path", path}, {"replies", json::array({reply})}}}));
  }
};

TEST_F(MemoryCloudPort, StateInstallExportSeedAndAckReachTheEngine) {
  ASSERT_TRUE(kernel_->Install(bg_, 0, "zero").has_value());
  ASSERT_EQ(Calls("/api/memory/cloud/snapshot").size(), 1u);
  EXPECT_EQ(HeaderValue(Calls("/api/memory/cloud/snapshot")[0], "X-Zolt-Memory-Version"), "0");

  const std::string snapshot = "snapshot bytes \x01\x02 of version 7";
  ASSERT_TRUE(kernel_->Install(bg_, 7, snapshot).has_value());
  const auto install = Calls("/api/memory/cloud/snapshot").back();
  EXPECT_EQ(HeaderValue(install, "X-Zolt-Memory-Version"), "7");
  EXPECT_EQ(HeaderValue(install, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(install["body"], snapshot);

  const auto state = kernel_->State(bg_);
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->CachedVersion, 7);
  EXPECT_FALSE(state->ReadOnlyCache);
  EXPECT_TRUE(state->Outbox.empty());
  EXPECT_TRUE(state->SyncV2);

  const auto exported = kernel_->Export(bg_);
  ASSERT_TRUE(exported.has_value()) << exported.error().Text();
  EXPECT_EQ(exported->Snapshot, snapshot);
  EXPECT_EQ(exported->ContentDigest, sha256::Sha256Hex(snapshot));

  const auto seed = kernel_->Seed(bg_, "local memory");
  ASSERT_TRUE(seed.has_value()) << seed.error().Text();
  EXPECT_EQ(seed->LocalDigest, sha256::Sha256Hex("local memory"));
  EXPECT_EQ(seed->CloudDigest, sha256::Sha256Hex(snapshot));
  EXPECT_EQ(HeaderValue(Calls("/api/memory/cloud/seed").at(0), "Content-Type"), "application/octet-stream");

  ASSERT_TRUE(kernel_->Ack(bg_, {"op1", "op2"}).has_value());
  EXPECT_EQ(json::parse(Calls("/api/memory/cloud/outbox/ack").at(0)["body"].get<std::string>()),
            json({{"operationIds", {"op1", "op2"}}}));
}

TEST_F(MemoryCloudPort, WithoutTheCloudFeatureNothingButOneHealthRequestPerOperation) {
  SetFeatures({"memory_delete_all_v1"});
  const ctx::Context bg = ctx::Context::Background();
  const std::string entry = R"({"operation_id":"op1","op":{"kind":"write","memory_kind":"fact","content":"x"}})";
  const struct {
    const char* name;
    std::function<std::optional<Error>()> run;
  } operations[] = {
      {"State", [&] { return ErrorOf(kernel_->State(bg)); }},
      {"Export", [&] { return ErrorOf(kernel_->Export(bg)); }},
      {"Seed", [&] { return ErrorOf(kernel_->Seed(bg, "local")); }},
      {"ApplyOnce", [&] { return ErrorOf(kernel_->ApplyOnce(bg, entry)); }},
      {"Install", [&] { return ErrorOf(kernel_->Install(bg, 3, "s")); }},
      {"Ack", [&] { return ErrorOf(kernel_->Ack(bg, {"op1"})); }},
      {"Apply", [&] { return ErrorOf(kernel_->Apply(bg, entry)); }},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.name);
    Mark();
    const std::optional<Error> err = operation.run();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(errors::Is(*err, ErrMemoryCloudUnsupported)) << err->Text();
    EXPECT_EQ(Calls("/api/health").size(), 1u);
    for (const auto& request : Since()) EXPECT_FALSE(request.value("target", "").starts_with("/api/memory"));
  }
}

TEST_F(MemoryCloudPort, WithoutSyncV2SeedAndApplyOnceAreRefusedAndReplayStillWorks) {
  SetFeatures({"memory_cloud_cache_v1"});
  const auto state = kernel_->State(bg_);
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_FALSE(state->SyncV2);
  EXPECT_EQ(ErrText(kernel_->Seed(bg_, "x")), "kernel does not serve this memory cloud route");
  EXPECT_EQ(ErrText(kernel_->ApplyOnce(bg_, "{}")), "kernel does not serve this memory cloud route");
  EXPECT_TRUE(Calls("/api/memory/cloud/seed").empty());
  EXPECT_TRUE(Calls("/api/memory/cloud/apply").empty());

  ScriptOne("POST", "/api/memory*", {{"body", R"({"ok":true})"}});
  const std::string write = R"({"operation_id":"o","op":{"kind":"write","memory_kind":"preference","content":"tea",)"
                            R"("tags":["drinks"],"importance":0.5,"source":"chat","entities":null,"scope":null}})";
  ASSERT_TRUE(kernel_->Apply(bg_, write).has_value());
  const auto sent = Calls("/api/memory").at(0);
  EXPECT_EQ(sent["body"].get<std::string>(),
            R"({"content":"tea","kind":"preference","tags":["drinks"],"source":"chat","entities":null,"importance":0.5})")
      << "a null scope is left out";
}

TEST_F(MemoryCloudPort, ReplaysNameTheirRouteOrAreRefusedUnsent) {
  ScriptOne("POST", "/api/memory*", {{"body", R"({"ok":true})"}});
  const struct {
    const char* name;
    std::string entry;
    std::string target;  // "" when nothing may be sent.
    std::string body;
  } cases[] = {
      {"review of an id with a slash", R"({"op":{"kind":"review","id":"a/b","action":"keep"}})",
       "/api/memory/a%2Fb/review", R"({"action":"keep"})"},
      {"write with a scope", R"({"op":{"kind":"write","memory_kind":"fact","content":"c","scope":{"s":1}}})",
       "/api/memory", R"({"content":"c","kind":"fact","tags":null,"source":"","entities":null,"scope":{"s":1}})"},
      {"write with empty content", R"({"op":{"kind":"write","memory_kind":"fact","content":""}})", "", ""},
      {"review without action", R"({"op":{"kind":"review","id":"m1"}})", "", ""},
      {"unknown kind", R"({"op":{"kind":"forget","id":"m1"}})", "", ""},
      {"not an entry", R"([1,2])", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    const auto applied = kernel_->Apply(bg_, c.entry);
    std::vector<json> memory_calls;
    for (const auto& r : Since()) {
      if (r.value("target", "").starts_with("/api/memory")) memory_calls.push_back(r);
    }
    if (c.target.empty()) {
      EXPECT_EQ(ErrText(applied), "kernel does not serve the account memory cloud");
      EXPECT_TRUE(memory_calls.empty());
      continue;
    }
    ASSERT_TRUE(applied.has_value()) << applied.error().Text();
    ASSERT_EQ(memory_calls.size(), 1u);
    EXPECT_EQ(memory_calls[0]["target"], c.target);
    EXPECT_EQ(memory_calls[0]["body"], c.body);
  }
}

TEST_F(MemoryCloudPort, AnswersAreBoundedAndCheckedBeforeTheyAreBelieved) {
  const std::string digest = sha256::Sha256Hex("x");
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    const char* name;
    json reply;
    std::string error;
    std::size_t size;    // Of the snapshot, on success.
    std::string digest;  // On success.
  } exports[] = {
      {"at the limit", {{"body_bytes", 16781312}, {"headers", {{"X-Zolt-Memory-Content-Digest", digest}}}}, "",
       16781312, digest},
      {"one byte over", {{"body_bytes", 16781313}}, "POST /api/memory/cloud/snapshot/export: unreadable answer", 0, ""},
      {"upper-case digest", {{"body", "x"}, {"headers", {{"X-Zolt-Memory-Content-Digest", upper}}}}, "", 1, ""},
      {"63 digits", {{"body", "x"}, {"headers", {{"X-Zolt-Memory-Content-Digest", digest.substr(1)}}}}, "", 1, ""},
  };
  for (const auto& c : exports) {
    SCOPED_TRACE(c.name);
    ScriptOne("POST", "/api/memory/cloud/snapshot/export", c.reply);
    const auto exported = kernel_->Export(bg_);
    EXPECT_EQ(ErrText(exported), c.error);
    if (exported) {
      EXPECT_EQ(exported->Snapshot.size(), c.size);
      EXPECT_EQ(exported->ContentDigest, c.digest);
    }
  }

  const struct {
    const char* name;
    std::string body;
  } bad_states[] = {
      {"outbox entry without operation id",
       R"({"schema":"zolt.memory.cloud_local_state.v1","outbox":[{"operation_id":"a"},{"kind":"x"}]})"},
      {"outbox entry with an empty operation id",
       R"({"schema":"zolt.memory.cloud_local_state.v1","outbox":[{"operation_id":""}]})"},
      {"another schema", R"({"schema":"zolt.memory.cloud_local_state.v2","outbox":[]})"},
  };
  for (const auto& c : bad_states) {
    SCOPED_TRACE(c.name);
    ScriptOne("GET", "/api/memory/cloud", {{"body", c.body}});
    EXPECT_EQ(ErrText(kernel_->State(bg_)), "kernel does not serve the account memory cloud");
  }
  ScriptOne("GET", "/api/memory/cloud",
            {{"body", R"({"schema":"zolt.memory.cloud_local_state.v1","readOnlyCache":true,"cachedVersion":9,)"
                      R"("outbox":[{"operation_id":"b", "n": 1.50},{"operation_id":"a"}]})"}});
  const auto state = kernel_->State(bg_);
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_TRUE(state->ReadOnlyCache);
  ASSERT_EQ(state->Outbox.size(), 2u);
  EXPECT_EQ(state->Outbox[0].OperationID, "b");
  EXPECT_EQ(state->Outbox[1].OperationID, "a");
  EXPECT_EQ(state->Outbox[0].Raw, R"({"operation_id":"b", "n": 1.50})") << "not the bytes the engine sent";
  EXPECT_EQ(state->Outbox[1].Raw, R"({"operation_id":"a"})");
}

TEST_F(MemoryCloudPort, RefusedQueuedWritesAreToldApartFromFailures) {
  const std::string text64(64, 'e');
  const struct {
    const char* name;
    json reply;
    bool refused;
    std::string error;
  } cases[] = {
      {"400 unstructured", {{"status", 400}, {"body", R"({"error":"bad entry"})"}}, true,
       "kernel refused the queued memory write: POST /api/memory/cloud/apply -> HTTP 400 bad entry"},
      {"400 invalid request",
       {{"status", 400}, {"body", R"({"code":"memory.invalid_request","message":"m","retryable":false})"}}, true,
       "kernel refused the queued memory write: POST /api/memory/cloud/apply -> HTTP 400 "},
      {"422 invalid request",
       {{"status", 422}, {"body", R"({"code":"memory.invalid_request","message":"m","retryable":false})"}}, true,
       "kernel refused the queued memory write: POST /api/memory/cloud/apply -> HTTP 422 "},
      {"500 with a 64-byte text", {{"status", 500}, {"body", json{{"error", text64}}.dump()}}, false,
       "POST /api/memory/cloud/apply -> HTTP 500 " + text64},
      {"500 with a 65-byte text", {{"status", 500}, {"body", json{{"error", text64 + "e"}}.dump()}}, false,
       "POST /api/memory/cloud/apply -> HTTP 500 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptOne("POST", "/api/memory/cloud/apply", c.reply);
    const auto applied = kernel_->ApplyOnce(bg_, R"({"operation_id":"o"})");
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().Text(), c.error);
    EXPECT_EQ(errors::Is(applied.error(), ErrQueuedWriteRefused), c.refused);
  }
}

TEST(MemoryCloudTarget, AnEndpointOffThisComputerIsRefusedUnasked) {
  testsupport::TempHome home;
  auto supervisor = sidecar::Supervisor::New(home.agent_home());
  sidecar::testing::SetReportedEndpoint(*supervisor, "http://192.0.2.1:9700");
  const auto kernel = KernelMemoryCloudPort(supervisor.get());
  for (const auto& [operation, error] : EveryOperation(*kernel)) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(error, "gateway endpoint is not trusted loopback");
  }
}

}  // namespace
}  // namespace zolt::sidecar::memorycloud
