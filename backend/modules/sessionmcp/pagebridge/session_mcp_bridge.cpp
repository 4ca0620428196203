#include "backend/modules/sessionmcp/pagebridge/session_mcp_bridge.h"

#include "backend/adapters/redact/redact.h"
#include "shell/runtime/runtime.h"

namespace zolt::sessionmcp::pagebridge {

void to_json(nlohmann::json& out, const ImageGenerationRoute& route) {
  out = {{"provider", route.provider}, {"account_funded", route.account_funded}};
}

void from_json(const nlohmann::json& in, ImageGenerationRoute& route) {
  route.provider = in.value("provider", "");
  route.account_funded = in.value("account_funded", false);
}

void EmitToPage(const WindowContext& window, std::string_view name, const nlohmann::json& payload) {
  if (window == nullptr || window->events == nullptr) return;
  shell::runtime::EventsEmit(window.get(), name, nlohmann::json::array({payload}));
}

std::string CutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + "…";
}

SessionMcpBridge::SessionMcpBridge(std::shared_ptr<Bridge> transport) : emit_(DefaultEmitter()) {
  transport_ = std::move(transport);
}

std::shared_ptr<Bridge> SessionMcpBridge::Transport() {
  const std::lock_guard lock(mu_);
  if (transport_ == nullptr) {
    if (!emit_) emit_ = DefaultEmitter();
    // The transport asks for the emitter at each emit, so a later SetEmitter counts.
    transport_ = NewBridge([this](const WindowContext& window, std::string_view name, const nlohmann::json& payload) {
      Emitter emit;
      {
        const std::lock_guard inner(mu_);
        emit = emit_;
      }
      if (emit) emit(window, name, payload);
    });
  }
  return transport_;
}

void SessionMcpBridge::SetCurrentSession(std::string session_id) { Transport()->SetCurrentSession(session_id); }
std::string SessionMcpBridge::CurrentSessionID() { return Transport()->CurrentSessionID(); }

void SessionMcpBridge::ReportSendResult(std::string req_id, bool ok, std::string err) {
  Transport()->ReportSendResult(req_id, ok, std::move(err));
}

void SessionMcpBridge::ReportCreateResult(std::string req_id, bool ok, std::string session_id, std::string err) {
  Transport()->ReportCreateResult(req_id, ok, std::move(session_id), std::move(err));
}

void SessionMcpBridge::ReportCollectResult(std::string handle, bool ok, std::string excerpt, std::string err) {
  if (ok) {
    excerpt = CutText(redact::RedactFreeText(excerpt), kExcerptLimit);
  } else {
    err = CutText(redact::RedactFreeText(err), kCollectErrorLimit);
  }
  Transport()->ReportCollectResult(handle, ok, std::move(excerpt), std::move(err));
}

void SessionMcpBridge::ReportCollectBlockedOnUser(std::string handle, bool blocked) {
  Transport()->ReportCollectBlockedOnUser(handle, blocked);
}

std::vector<ImageGenerationRoute> SessionMcpBridge::ImageGenerationAvailableRoutes() {
  std::function<std::vector<ImageGenerationRoute>()> probe;
  {
    const std::lock_guard lock(mu_);
    probe = image_routes_probe_;
  }
  return probe ? probe() : std::vector<ImageGenerationRoute>{};
}

bool SessionMcpBridge::ImageGenerationAccountChannelAvailable() {
  std::function<bool()> probe;
  {
    const std::lock_guard lock(mu_);
    probe = image_account_channel_probe_;
  }
  return probe ? probe() : false;
}

shell::bindings::TypeDescription<SessionMcpBridge> SessionMcpBridge::Describe() {
  using shell::bindings::Method;
  using B = SessionMcpBridge;
  return {"SessionMcpBridge",
          {Method<&B::SetCurrentSession>("SetCurrentSession"), Method<&B::CurrentSessionID>("CurrentSessionID"),
           Method<&B::ReportSendResult>("ReportSendResult"), Method<&B::ReportCreateResult>("ReportCreateResult"),
           Method<&B::ReportCollectResult>("ReportCollectResult"),
           Method<&B::ReportCollectBlockedOnUser>("ReportCollectBlockedOnUser"),
           Method<&B::ImageGenerationAvailableRoutes>("ImageGenerationAvailableRoutes"),
           Method<&B::ImageGenerationAccountChannelAvailable>("ImageGenerationAccountChannelAvailable")}};
}

void SessionMcpBridge::SetContext(WindowContext window) { Transport()->SetContext(std::move(window)); }

Result<void> SessionMcpBridge::Deliver(const ctx::Context& call, const DeliverRequest& request) {
  return Transport()->Deliver(call, request);
}

Result<std::string> SessionMcpBridge::CreateSession(const ctx::Context& call, const CreateRequest& request) {
  return Transport()->CreateSession(call, request);
}

void SessionMcpBridge::NotifyArchiveChanged(std::string_view session_id, bool archived) {
  Transport()->NotifyArchiveChanged(session_id, archived);
}

void SessionMcpBridge::ArmCollect(const std::string& handle) { Transport()->ArmCollect(handle); }
void SessionMcpBridge::DisarmCollect(const std::string& handle) { Transport()->DisarmCollect(handle); }
std::optional<CollectSnapshot> SessionMcpBridge::CollectStatus(const std::string& handle) {
  return Transport()->CollectStatus(handle);
}

void SessionMcpBridge::SetImageAccountChannelProbe(std::function<bool()> probe) {
  const std::lock_guard lock(mu_);
  image_account_channel_probe_ = std::move(probe);
}

void SessionMcpBridge::SetImageRoutesProbe(std::function<std::vector<ImageGenerationRoute>()> probe) {
  const std::lock_guard lock(mu_);
  image_routes_probe_ = std::move(probe);
}

void SessionMcpBridge::SetEmitter(Emitter emit) {
  const std::lock_guard lock(mu_);
  emit_ = std::move(emit);
}

}  // namespace zolt::sessionmcp::pagebridge
