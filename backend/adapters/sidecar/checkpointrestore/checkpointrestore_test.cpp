#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/checkpointrestore/contract.h"
#include "backend/adapters/sidecar/checkpointrestore/policy.h"

namespace zolt::sidecar::checkpointrestore {
namespace {

using nlohmann::json;

json Ack(std::uint64_t generation, bool enabled) {
  const std::uint64_t epoch = enabled ? 9 : 0;
  return {{"version", 1},
          {"generation", generation},
          {"enabled", enabled},
          {"runtimeInstanceId", "run-a:" + std::to_string(generation) + ":" + std::to_string(epoch)},
          {"admissionEpoch", epoch},
          {"leaseRemainingMs", enabled ? 15000 : 0}};
}

TEST(CheckpointPolicy, TheRequestAndItsAcknowledgement) {
  EXPECT_EQ(EncodePolicyRequest(3, true), R"({"version":1,"generation":3,"enabled":true})");
  EXPECT_EQ(EncodePolicyRequest(4, false), R"({"version":1,"generation":4,"enabled":false})");

  const struct {
    const char* name;
    bool enabled;
    std::function<std::string(json)> body;
    bool verified;
  } cases[] = {
      {"enabled", true, [](json j) { return j.dump(); }, true},
      {"disabled", false, [](json j) { return j.dump(); }, true},
      {"lease 14999", true, [](json j) { j["leaseRemainingMs"] = 14999; return j.dump(); }, false},
      {"lease 15001", true, [](json j) { j["leaseRemainingMs"] = 15001; return j.dump(); }, false},
      {"a lease for a disabled policy", false, [](json j) { j["leaseRemainingMs"] = 15000; return j.dump(); }, false},
      {"epoch 0 for an enabled policy", true,
       [](json j) { j["admissionEpoch"] = 0; j["runtimeInstanceId"] = "run-a:2:0"; return j.dump(); }, false},
      {"another generation echoed", true, [](json j) { j["generation"] = 3; return j.dump(); }, false},
      {"the other switch echoed", true, [](json j) { j["enabled"] = false; return j.dump(); }, false},
      {"version 2", true, [](json j) { j["version"] = 2; return j.dump(); }, false},
      {"an instance of another generation", true,
       [](json j) { j["runtimeInstanceId"] = "run-a:3:9"; return j.dump(); }, false},
      {"an instance that is only the ending", true,
       [](json j) { j["runtimeInstanceId"] = ":2:9"; return j.dump(); }, false},
      {"an instance of 256 bytes", true,
       [](json j) { j["runtimeInstanceId"] = std::string(256 - 4, 'r') + ":2:9"; return j.dump(); }, true},
      {"an instance of 257 bytes", true,
       [](json j) { j["runtimeInstanceId"] = std::string(257 - 4, 'r') + ":2:9"; return j.dump(); }, false},
      {"an instance with a line break", true,
       [](json j) { j["runtimeInstanceId"] = "run\na:2:9"; return j.dump(); }, false},
      {"an extra key", true, [](json j) { j["extra"] = 1; return j.dump(); }, false},
      {"a second value after it", true, [](json j) { return j.dump() + " {}"; }, false},
      {"a key twice", true, [](json j) { return j.dump().insert(1, R"("version":1,)"); }, false},
      {"a text for a number", true, [](json j) { j["generation"] = "2"; return j.dump(); }, false},
  };
  for (const auto& c : cases) {
    const auto ack = VerifyPolicyAck(c.body(Ack(2, c.enabled)), 2, c.enabled);
    EXPECT_EQ(ack.has_value(), c.verified) << c.name;
    if (!ack) {
      EXPECT_TRUE(errors::Is(ack.error(), ErrPolicyUnverified)) << c.name;
    }
  }
  EXPECT_EQ(VerifyPolicyAck(Ack(2, true).dump(), 2, true)->lease_remaining_ms, 15000u);
}

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPreview(64, 'c');

Request Valid(std::string action) {
  Request r;
  r.version = 1;
  r.mode = "code";
  r.action = std::move(action);
  r.scope = {.runtime_key = "rk", .runtime_instance_id = "ri", .session_id = "s", .workspace = "/w",
             .workspace_identity = "wi", .generation = 1, .runtime_generation = 2};
  if (r.action == "preview") r.target_entry_id = "e1";
  if (r.action == "cancel" || r.action == "operation" || r.action == "undo-preview" || r.action == "apply" ||
      r.action == "undo-apply" || r.action == "cleanup-apply") {
    r.operation_id = kUuid;
  }
  if (r.action == "apply" || r.action == "undo-apply" || r.action == "cleanup-apply") r.preview_id = kPreview;
  return r;
}

TEST(CheckpointContract, RequestRuleAndLanes) {
  for (const char* action : {"capabilities", "history", "storage", "preview", "cancel", "operation", "undo-preview",
                             "apply", "undo-apply", "cleanup-apply", "cleanup-preview"}) {
    EXPECT_TRUE(Valid(action).Valid()) << action;
  }
  const struct {
    const char* name;
    std::function<void(Request&)> edit;
    const char* action;
  } invalid[] = {
      {"version 2", [](Request& r) { r.version = 2; }, "history"},
      {"an unknown mode", [](Request& r) { r.mode = "files"; }, "history"},
      {"an unknown action", [](Request& r) { r.action = "rewind"; }, "history"},
      {"a runtime key of 2049 bytes", [](Request& r) { r.scope.runtime_key = std::string(2049, 'k'); }, "history"},
      {"a session of 129 bytes", [](Request& r) { r.scope.session_id = std::string(129, 's'); }, "history"},
      {"no workspace", [](Request& r) { r.scope.workspace.clear(); }, "history"},
      {"a preview without its entry", [](Request& r) { r.target_entry_id = ""; }, "preview"},
      {"an operation id that is no UUID", [](Request& r) { r.operation_id = "op-1"; }, "operation"},
      {"an apply with an upper-case preview", [](Request& r) { r.preview_id = std::string(64, 'C'); }, "apply"},
  };
  for (const auto& c : invalid) {
    Request r = Valid(c.action);
    c.edit(r);
    EXPECT_FALSE(r.Valid()) << c.name;
  }
  Request capabilities = Valid("capabilities");
  capabilities.scope.workspace.clear();
  EXPECT_TRUE(capabilities.Valid());

  for (const char* action : {"cancel", "history", "storage", "capabilities"}) EXPECT_TRUE(Valid(action).ReadLane());
  for (const char* action : {"apply", "preview", "operation", "cleanup-preview"}) EXPECT_FALSE(Valid(action).ReadLane());

  const Reply local = LocalRefusal(Valid("apply"), "capacity");
  const json encoded = json::parse(EncodeRequest(Valid("apply")));
  EXPECT_EQ(encoded.at("operationId"), kUuid);
  EXPECT_FALSE(json::parse(EncodeRequest(Valid("history"))).contains("operationId"));
  EXPECT_EQ(local.error_code, "capacity");
  EXPECT_EQ(local.operation_id, kUuid);
  EXPECT_TRUE(local.supported_modes.empty());
  EXPECT_TRUE(local.history.is_array());
  EXPECT_TRUE(local.operation.is_null());
}

json ScopeOf(const Request& r) { return json::parse(EncodeRequest(r)).at("scope"); }

TEST(CheckpointContract, EngineRepliesAndRefusals) {
  const auto reply = [](const Request& r) {
    return json{{"version", 1}, {"scope", ScopeOf(r)}, {"supportedModes", {"code"}}, {"history", json::array()},
                {"operation", nullptr}, {"storage", nullptr}, {"cleanup", nullptr}, {"errorCode", ""},
                {"operationId", nullptr}};
  };
  const struct {
    const char* name;
    const char* action;
    std::function<void(json&)> edit;
    bool accepted;
  } cases[] = {
      {"history", "history", nullptr, true},
      {"history as null", "history", [](json& j) { j["history"] = nullptr; }, false},
      {"modes as null", "history", [](json& j) { j["supportedModes"] = nullptr; }, false},
      {"another scope", "history", [](json& j) { j["scope"]["workspace"] = "/other"; }, false},
      {"capabilities of another workspace", "capabilities", [](json& j) { j["scope"]["workspace"] = "/other"; }, true},
      {"capabilities of another session", "capabilities", [](json& j) { j["scope"]["sessionId"] = "t"; }, false},
      {"an error code", "history", [](json& j) { j["errorCode"] = "busy"; }, false},
      {"an unknown key", "history", [](json& j) { j["extra"] = true; }, false},
      {"version 2", "history", [](json& j) { j["version"] = 2; }, false},
      {"storage", "storage", [](json& j) { j["storage"] = {{"bytes", 1}}; }, true},
      {"storage missing", "storage", nullptr, false},
      {"cleanup", "cleanup-preview", [](json& j) { j["cleanup"] = {{"entries", 0}}; }, true},
      {"an apply naming its operation", "apply", [&](json& j) { j["operation"] = {{"operationId", kUuid}}; }, true},
      {"an apply naming another", "apply",
       [](json& j) { j["operation"] = {{"operationId", "1f8fad5b-d9cb-469f-a165-70867728950e"}}; }, false},
      {"an apply without its operation", "apply", nullptr, false},
  };
  for (const auto& c : cases) {
    const Request r = Valid(c.action);
    json body = reply(r);
    if (c.edit) c.edit(body);
    const auto decoded = DecodeReply(body.dump(), r);
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.name;
  }

  const Request apply = Valid("apply");
  const struct {
    const char* name;
    json body;
    const char* code;  // Null: not a refusal.
  } refusals[] = {
      {"busy", {{"version", 1}, {"code", "busy"}, {"operationId", kUuid}, {"operation", nullptr}}, "busy"},
      {"without an operation id", {{"version", 1}, {"code", "stale_scope"}, {"operationId", ""}}, "stale_scope"},
      {"with its operation", {{"version", 1}, {"code", "busy"}, {"operation", {{"operationId", kUuid}}}}, "busy"},
      {"an unknown code", {{"version", 1}, {"code", "exploded"}}, nullptr},
      {"another operation id", {{"version", 1}, {"code", "busy"}, {"operationId", "x"}}, nullptr},
      {"an extra key", {{"version", 1}, {"code", "busy"}, {"message", "m"}}, nullptr},
      {"version 0", {{"code", "busy"}}, nullptr},
  };
  for (const auto& c : refusals) {
    const auto decoded = DecodeRefusal(c.body.dump(), apply);
    ASSERT_EQ(decoded.has_value(), c.code != nullptr) << c.name;
    if (!decoded) continue;
    EXPECT_EQ(decoded->error_code, c.code) << c.name;
    EXPECT_EQ(decoded->operation_id, kUuid) << c.name;
    EXPECT_EQ(decoded->scope, apply.scope) << c.name;
    EXPECT_TRUE(decoded->history.is_array() && decoded->supported_modes.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zolt::sidecar::checkpointrestore
