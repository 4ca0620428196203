#pragma once
// Test-only: the engine stand-in behind a real supervisor for the session
// tools, with helpers that create conversations through its command plane and
// script its routes.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sessionmcp/engineapi/engineapi.h"
#include "backend/modules/sidecar/relay/relay_testing.h"

namespace zolt::sessionmcp::testing {

class EngineRig {
 public:
  EngineRig() { engine_.Start(); }

  engineapi::Engine Engine() const {
    return engineapi::Engine(
        [this] { return std::optional(engineapi::Target{engine_.BaseURL(), engine_.Token()}); });
  }
  const sidecar::relay::testing::StandinEngine& standin() const { return engine_; }

  // A new conversation whose first user turn is `text`; its id.
  std::string Create(const std::string& text) {
    const int n = ++created_;
    EXPECT_EQ(engine_.Call("POST", "/api/agent/sessions",
                           fmt::format(R"({{"schema_version":1,"creation_request_id":"c{0}","request_id":"r{0}",)"
                                       R"("surface":"chat"}})",
                                       n)),
              201);
    const std::string id = fmt::format("standin-s{}", n);
    const nlohmann::json frame = {{"type", "user_message"}, {"text", text}};
    const nlohmann::json command = {{"schema_version", 1}, {"command_id", fmt::format("k{}", n)},
                                    {"request_id", fmt::format("q{}", n)}, {"session_id", id},
                                    {"frame", frame}};
    EXPECT_EQ(engine_.Call("POST", "/api/agent/sessions/" + id + "/commands", command.dump()), 200);
    return id;
  }

  // Scripts `method` `path` with `replies` (each a reply object).
  void Script(const std::string& method, const std::string& path, const nlohmann::json& replies) {
    const nlohmann::json routes = nlohmann::json::array({{{"method", method}, {"path", path}, {"replies", replies}}});
    ASSERT_EQ(engine_.Call("PUT", "/api/standin/routes", nlohmann::json{{"routes", routes}}.dump()), 200);
  }

  // The targets of the requests the engine received whose target starts with `prefix`.
  std::vector<std::string> Targets(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const nlohmann::json& r : engine_.Requests()) {
      const std::string target = r.value("target", "");
      if (target.starts_with(prefix)) out.push_back(r.value("method", "") + " " + target);
    }
    return out;
  }

 private:
  sidecar::relay::testing::ScopedAdapters adapters_;
  sidecar::relay::testing::StandinEngine engine_;
  int created_ = 0;
};

}  // namespace zolt::sessionmcp::testing
