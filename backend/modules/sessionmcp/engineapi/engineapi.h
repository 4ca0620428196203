#pragma once
// The session tools' way to the engine's loopback REST API: where the engine
// listens and its bearer token, authenticated GETs with a byte budget, and
// requests of other methods.
//
//   engineapi::Engine engine([&] { return engineapi::Target{base, token}; });
//   std::string body = TRY(engine.AuthGet(call, "/api/sessions?limit=20", 4 << 20));
//
// Thread-safety: any thread; no state besides the target source.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sessionmcp::engineapi {

inline constexpr std::int64_t kListLimit = 4 << 20;     // Lists and rows.
inline constexpr std::int64_t kDetailLimit = 16 << 20;  // One session's detail.

struct Target {
  std::string base_url{};  // Without a trailing "/".
  std::string token{};     // Empty: the engine wants none.
};

// Nullopt while no engine endpoint is known.
using TargetSource = std::function<std::optional<Target>()>;

class Engine {
 public:
  explicit Engine(TargetSource source) : source_(std::move(source)) {}

  // The base and token; "gateway endpoint is not configured" without one.
  Result<Target> Base() const;
  // GET base + path; a status outside 2xx fails with "gateway request failed:
  // HTTP <status>" carrying the engine's error body; a body over `limit`
  // fails as "gateway response" too large.
  Result<std::string> AuthGet(const ctx::Context& call, std::string_view path, std::int64_t limit) const;
  // `method` base + path with an optional JSON body; the bounded answer,
  // whatever its status.
  Result<gatewayauth::Response> Send(const ctx::Context& call, std::string_view method, std::string_view path,
                                     const nlohmann::json* body, std::int64_t limit) const;

 private:
  TargetSource source_;
};

// `text` escaped as one URL path segment / as a query component.
std::string PathSegment(std::string_view text);
std::string QueryComponent(std::string_view text);

}  // namespace zolt::sessionmcp::engineapi
