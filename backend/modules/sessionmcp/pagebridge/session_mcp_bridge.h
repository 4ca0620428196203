#pragma once
// The page's object "SessionMcpBridge": the page reports delivery, creation
// and collect outcomes back through it, tells it which conversation it shows,
// and asks it which image generation routes exist. The session tools of the
// MCP server reach the page through its backend operations, which forward to
// the transport `Bridge`.
//
//   auto bridge = pagebridge::NewSessionMcpBridge();
//   bridge->SetContext(window);              // app host, once the window exists
//   TRY(bridge->Deliver(call, request));     // a tool call
//
// Thread-safety: any thread; no lock is held while a transport waits.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "backend/modules/sessionmcp/pagebridge/bridge.h"
#include "shell/bindings/describe.h"

namespace zolt::sessionmcp::pagebridge {

struct ImageGenerationRoute {
  std::string provider{};
  bool account_funded = false;
};
void to_json(nlohmann::json& out, const ImageGenerationRoute& route);
void from_json(const nlohmann::json& in, ImageGenerationRoute& route);

// Longest stored collect excerpt and error, in bytes.
inline constexpr std::size_t kExcerptLimit = 4000;
inline constexpr std::size_t kCollectErrorLimit = 500;

// The page emitter: the window shell's event with the payload as its only argument.
void EmitToPage(const WindowContext& window, std::string_view name, const nlohmann::json& payload);

class SessionMcpBridge {
 public:
  // A bridge over `transport`; null takes NewBridge of an emitter that asks
  // this object for its current one.
  explicit SessionMcpBridge(std::shared_ptr<Bridge> transport = nullptr);

  // --- Bound ---
  void SetCurrentSession(std::string session_id);
  std::string CurrentSessionID();
  void ReportSendResult(std::string req_id, bool ok, std::string err);
  void ReportCreateResult(std::string req_id, bool ok, std::string session_id, std::string err);
  // The excerpt (ok) or the error is redacted and cut before it is kept.
  void ReportCollectResult(std::string handle, bool ok, std::string excerpt, std::string err);
  void ReportCollectBlockedOnUser(std::string handle, bool blocked);
  std::vector<ImageGenerationRoute> ImageGenerationAvailableRoutes();
  bool ImageGenerationAccountChannelAvailable();
  static shell::bindings::TypeDescription<SessionMcpBridge> Describe();

  // --- App host ---
  void SetContext(WindowContext window);

  // --- The session tools ---
  Result<void> Deliver(const ctx::Context& call, const DeliverRequest& request);
  Result<std::string> CreateSession(const ctx::Context& call, const CreateRequest& request);
  void NotifyArchiveChanged(std::string_view session_id, bool archived);
  void ArmCollect(const std::string& handle);
  void DisarmCollect(const std::string& handle);
  std::optional<CollectSnapshot> CollectStatus(const std::string& handle);

  // --- The media tools' probes ---
  void SetImageAccountChannelProbe(std::function<bool()> probe);
  void SetImageRoutesProbe(std::function<std::vector<ImageGenerationRoute>()> probe);
  // Replaces the emitter the default transport uses (tests).
  void SetEmitter(Emitter emit);

 private:
  std::shared_ptr<Bridge> Transport();

  std::mutex mu_;
  Emitter emit_;                                                        // Guarded by mu_.
  std::shared_ptr<Bridge> transport_;                                   // Guarded by mu_.
  std::function<bool()> image_account_channel_probe_;                   // Guarded by mu_.
  std::function<std::vector<ImageGenerationRoute>()> image_routes_probe_;  // Guarded by mu_.
};

// Cuts `text` to at most `limit` bytes at a character start, drops trailing
// spaces and appends "…"; a text within the limit is returned as it is.
std::string CutText(std::string_view text, std::size_t limit);

}  // namespace zolt::sessionmcp::pagebridge
