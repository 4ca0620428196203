#pragma once
// Test-only: the engine stand-in serving its MCP registry on loopback, in the
// test's own temporary home, with helpers to read its registry state, script
// its replies and count the requests it received.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/adapters/mcpregistry/client/client.h"
#include "testsupport/temp_home.h"

namespace zolt::standin::engine::testing {
class ChildProcess;
}

namespace zolt::mcpregistry::testing {

class Engine {
 public:
  Engine();
  ~Engine();

  const testsupport::TempHome& home() const { return home_; }
  Target target() const { return target_; }
  TargetSource source() const {
    return [t = target_]() -> Result<Target> { return t; };
  }

  // GET /api/standin/mcp-state.
  nlohmann::json State() const;
  // The stored configuration of one entry (null when absent).
  nlohmann::json Config(std::string_view name) const;
  // POST /api/mcp/servers as a user would write it.
  void Put(std::string_view name, const nlohmann::json& config) const;
  // PUT /api/standin/routes {"routes":[{method, path, replies}]}.
  void Script(std::string_view method, std::string_view path, const nlohmann::json& replies) const;
  void ClearScript() const;
  // Any JSON call with the bearer token: {"status", "body"}.
  nlohmann::json Call(std::string_view method, std::string_view path, const std::string& body = "") const;
  // How many recorded requests had this method and path.
  int Count(std::string_view method, std::string_view path) const;
  // How many requests were recorded in all.
  int Requests() const;

 private:
  testsupport::TempHome home_;
  std::unique_ptr<standin::engine::testing::ChildProcess> child_;
  Target target_;
};

}  // namespace zolt::mcpregistry::testing
