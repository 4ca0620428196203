#pragma once
// The user's approval of a product-bridge tool call: the page is sent the
// event "product_bridge_mcp:confirm" and answers through
// ResolveProductBridgeConfirmation; the call waits at most 120 s. One
// confirmation waits at a time, whoever asks.
//
// Thread-safety: any thread; the lock is never held while emitting or waiting.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sessionmcp::productbridge {

inline constexpr std::string_view kConfirmEvent = "product_bridge_mcp:confirm";
inline constexpr std::string_view kNoSurface =
    "this action needs a desktop confirmation surface that is not available";

// "auto" or "confirm" (also for a tool the table does not know).
std::string_view Privilege(std::string_view tool);
// The profile whose dispatch runs the tool on this route.
std::string_view ProfileOf(std::string_view tool);
// The tool name, then the trimmed arguments cut to 280 bytes (277 and "...").
std::string ConfirmSummary(std::string_view tool, std::string_view arguments);

class Confirmations {
 public:
  // Emits the event's payload in the attached window.
  using PageEmit = std::function<void(const nlohmann::json& request)>;
  // `window` gives the emitter of the attached window, or an empty one while
  // no window context is attached.
  explicit Confirmations(std::function<PageEmit()> window,
                         std::chrono::milliseconds wait = std::chrono::seconds(120));

  bool HasSurface() const;
  // Success when the user approved. Errors: kNoSurface, "another
  // product-bridge confirmation is already waiting", "the user declined this
  // product-bridge action", "product-bridge confirmation timed out",
  // "product-bridge confirmation ended before dispatch: <cause>".
  Result<void> Confirm(const ctx::Context& call, std::string_view tool, std::string_view arguments);
  // The page's answer; false for an unknown, expired or answered id.
  bool ResolveProductBridgeConfirmation(std::string request_id, bool approved);

 private:
  struct Pending {
    std::optional<bool> answer;  // Guarded by Confirmations::mu_.
  };

  const std::function<PageEmit()> window_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable answered_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;  // Guarded by mu_.
};

}  // namespace zolt::sessionmcp::productbridge
