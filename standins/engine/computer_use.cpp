#include "standins/engine/computer_use.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolt::standin::engine {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct Permit {
  // Knobs.
  bool never_active = false;
  std::int64_t release_facts = 0;
  bool gap = false;
  // The operation that holds (or last held) the permit.
  std::string session;
  std::string operation;
  std::string mode;
  std::string activation;       // Empty: none held.
  std::string fact_activation;  // The activation facts name, kept past the release.
  bool active = false;
  bool released = true;
  std::int64_t facts_owed = 0;
  std::uint64_t activations = 0;
  std::uint64_t sequence = 0;
  std::vector<ordered_json> facts;

  void Fact(std::string_view kind) {
    facts.push_back({{"sequence", ++sequence},
                     {"session_id", session},
                     {"operation_id", operation},
                     {"activation", fact_activation},
                     {"mode", mode},
                     {"kind", kind}});
  }

  Reply Answer(const std::string& producer, std::uint64_t ack) const {
    ordered_json out = {{"producer_id", producer},
                        {"activation", activation.empty() ? ordered_json() : ordered_json(activation)},
                        {"active", active},
                        {"resources_released", released},
                        {"gap", gap},
                        {"facts", ordered_json::array()}};
    for (const ordered_json& fact : facts) {
      if (fact["sequence"].get<std::uint64_t>() > ack) out["facts"].push_back(fact);
    }
    return Reply::Json(200, out.dump());
  }
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string Text(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Reply Refuse(int status, std::string_view code) {
  return Reply::Error(status, code, "computer-use request refused by the stand-in", false);
}

Reply Control(Permit& permit, const std::string& secret, const std::string& producer, const Request& request) {
  const auto presented = request.Header("x-zolt-computer-use-credential");
  if (secret.empty() || !presented || *presented != secret) return Refuse(401, "computer-use.unauthorized");
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return Refuse(400, "computer-use.invalid_request");
  if (Text(body, "producer_id") != producer) return Refuse(401, "computer-use.unauthorized");
  const std::string command = Text(body, "command");
  const std::string session = Text(body, "session_id");
  const std::string operation = Text(body, "operation_id");
  std::uint64_t ack = 0;
  if (const auto it = body.find("ack_sequence"); it != body.end() && it->is_number_unsigned()) {
    ack = it->get<std::uint64_t>();
  }
  if (command == "prepare") {
    const std::string expected = Text(body, "expected_activation");
    if (!expected.empty()) {
      if (expected != permit.activation) return Refuse(409, "computer-use.stale_owner");
      return permit.Answer(producer, permit.sequence);
    }
    if (!permit.released && (session != permit.session || operation != permit.operation)) {
      return Refuse(409, "computer-use.busy");
    }
    permit.session = session;
    permit.operation = operation;
    permit.mode = Text(body, "mode");
    permit.activation = "act-" + std::to_string(++permit.activations);
    permit.fact_activation = permit.activation;
    permit.released = false;
    permit.active = !permit.never_active;
    if (permit.active) permit.Fact("started");
    return permit.Answer(producer, 0);
  }
  if (command == "revoke") {
    if (session != permit.session || operation != permit.operation || permit.activation.empty()) {
      if (!permit.released || permit.activations == 0) return Refuse(409, "computer-use.stale_owner");
      return permit.Answer(producer, permit.sequence);
    }
    if (permit.active) permit.Fact("stopped");
    permit.active = false;
    permit.activation.clear();
    permit.released = true;
    permit.facts_owed = permit.release_facts;
    return permit.Answer(producer, 0);
  }
  if (command == "exchange") {
    if (permit.released && permit.facts_owed > 0) {
      --permit.facts_owed;
      permit.Fact("released");
    }
    return permit.Answer(producer, ack);
  }
  return Refuse(400, "computer-use.invalid_request");
}

Reply Knobs(Permit& permit, const Request& request) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return Reply::Error(400, "bad_knobs", "the knobs must be a JSON object", false);
  for (const auto& [key, value] : body.items()) {
    if (key == "never_active" && value.is_boolean()) {
      permit.never_active = value.get<bool>();
    } else if (key == "gap" && value.is_boolean()) {
      permit.gap = value.get<bool>();
    } else if (key == "release_facts" && value.is_number_integer()) {
      permit.release_facts = value.get<std::int64_t>();
    } else {
      return Reply::Error(400, "bad_knobs", "unknown knob or wrong type: " + key, false);
    }
  }
  return Reply::Json(200, "{}");
}

}  // namespace

void RegisterComputerUseRoutes(RouteTable& table, bool test_switch) {
  // Read once: the desktop hands both over at spawn and never changes them.
  auto permit = std::make_shared<Permit>();
  table.Add({.method = "POST",
             .pattern = "/api/internal/computer-use/v1/control",
             .handler =
                 [permit, secret = Env("ZOLT_CU_GOVERNANCE_SECRET"), producer = Env("ZOLT_CU_GOVERNANCE_PRODUCER")](
                     const Request& request) { return Control(*permit, secret, producer, request); },
             .access = Access::kOpen});
  if (!test_switch) return;
  table.Add({.method = "PUT",
             .pattern = "/api/standin/computer-use",
             .handler = [permit](const Request& request) { return Knobs(*permit, request); }});
}

}  // namespace zolt::standin::engine
