#include "backend/modules/sessionmcp/server/server.h"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "backend/adapters/mcphttp/mcphttp.h"
#include "backend/adapters/nativehost/service.h"
#include "backend/modules/sessionmcp/envelope/envelope.h"
#include "backend/modules/sessionmcp/envelope/verifier.h"
#include "backend/modules/sessionmcp/productbridge/confirm.h"
#include "backend/modules/sessionmcp/productbridge/gate.h"
#include "backend/modules/sessionmcp/productbridge/grant_file.h"
#include "backend/modules/sessionmcp/server/profiles.h"
#include "backend/modules/sessionmcp/server/routes.h"
#include "backend/modules/sessionmcp/transcript/transcript.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::sessionmcp::server {
namespace {

// The order tokens are drawn in.
constexpr std::array<const char*, 8> kTokenOrder = {"path",  "browser", "computer", "image",
                                                    "chart", "speech",  "account",  "agent"};
// The profiles whose URLs the engine signs calls for, in this order.
constexpr std::array<const char*, 6> kAllowlist = {"zolt-sessions",     "zolt-browser", "image-generation",
                                                   "speech-generation", "computer-use", "agent-context"};
constexpr std::string_view kSelfCheckBody =
    R"({"jsonrpc":"2.0","id":"self-check","method":"initialize","params":{}})";

Result<std::string> RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Fail("crypto/rand: random source failed");
  std::string hex;
  for (const unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

const Error& ErrSessionMcpStopped() {
  // Built at first use: the cancellation error it wraps lives in another unit.
  static const Error* stopped =
      new Error(errors::WrapText("session-mcp: stopped by app shutdown: " + ctx::ErrCanceled.Text(), ctx::ErrCanceled));
  return *stopped;
}

SessionMcpServer::SessionMcpServer(Deps deps)
    : deps_(std::move(deps)), gates_(*deps_.policy, deps_.browser_pane), routes_(std::make_unique<Routes>(*this)) {}

SessionMcpServer::~SessionMcpServer() {
  CloseLocalServer();
  serve_tasks_.Close();
}

void SessionMcpServer::SetNativeHost(nativehost::Service* host) {
  const std::lock_guard lock(mu_);
  native_host_ = host;
}

void SessionMcpServer::SetCatalogue(std::string profile, std::function<std::vector<ToolDescriptor>()> descriptors) {
  const std::lock_guard lock(routes_->mu);
  routes_->catalogues[std::move(profile)] = std::move(descriptors);
}

void SessionMcpServer::SetToolHandler(std::string profile, std::string name, ToolHandler handler) {
  const std::lock_guard lock(routes_->mu);
  routes_->handlers[{std::move(profile), std::move(name)}] = std::move(handler);
}

void SessionMcpServer::SetProfileCall(std::string profile, ProfileCall call) {
  const std::lock_guard lock(routes_->mu);
  routes_->profile_calls[std::move(profile)] = std::move(call);
}

void SessionMcpServer::InjectTool(InjectedTool tool) {
  const std::lock_guard lock(routes_->mu);
  routes_->injected.push_back(std::move(tool));
}

void SessionMcpServer::AddRelayRoute(RelayRoute route) {
  const std::lock_guard lock(mu_);
  relay_routes_.push_back(std::move(route));
}

void SessionMcpServer::SetOfficeApplyPolicy(std::chrono::nanoseconds budget, std::chrono::nanoseconds interval,
                                            int hard_fail_attempts) {
  const std::lock_guard lock(mu_);
  if (budget > std::chrono::nanoseconds::zero()) office_apply_.budget = budget;
  if (interval > std::chrono::nanoseconds::zero()) office_apply_.interval = interval;
  if (hard_fail_attempts > 0) office_apply_.hard_fail_attempts = hard_fail_attempts;
}

OfficeApplyPolicy SessionMcpServer::OfficeApply() const {
  const std::lock_guard lock(mu_);
  return office_apply_;
}

Result<std::string> SessionMcpServer::Start(const ctx::Context& caller) {
  const std::lock_guard lock(mu_);
  if (shut_down_) return Fail(ErrSessionMcpStopped());
  if (caller.Done()) {
    const Error cause = *caller.Err();
    return Fail(errors::WrapText("session-mcp: not started for a caller that has left: " + cause.Text(), cause));
  }
  if (srv_) return urls_["zolt-sessions"];

  auto listened = mcphttp::Server::Listen(addr_.empty() ? "127.0.0.1:0" : addr_,
                                          {.header_timeout = deps_.header_timeout, .body_limit = 1 << 20});
  if (!listened) return Fail(listened.error());
  std::shared_ptr<mcphttp::Server> server = std::move(*listened);

  std::map<std::string, std::string> tokens = tokens_;
  std::string secret = caller_identity_secret_;
  for (const char* key : kTokenOrder) {
    if (!tokens[key].empty()) continue;
    auto drawn = RandomHex(16);
    if (!drawn) return Fail(drawn.error());  // The listener closes with `server`.
    tokens[key] = std::move(*drawn);
  }
  if (secret.empty()) secret = TRY(RandomHex(32));
  addr_ = server->Address();
  tokens_ = std::move(tokens);
  caller_identity_secret_ = std::move(secret);

  const std::string base = "http://" + addr_;
  for (const ProfileRow& p : kProfileTable) {
    urls_[std::string(p.server_name)] = base + std::string(p.prefix) + tokens_[std::string(p.token)];
  }
  urls_[std::string(kAccountConnectors.server_name)] =
      base + std::string(kAccountConnectors.prefix) + tokens_[std::string(kAccountConnectors.token)];
  const std::string& sessions_url = urls_["zolt-sessions"];

  const envelope::NowMs now = deps_.now_ms ? envelope::NowMs(deps_.now_ms) : envelope::NowMs(envelope::WallClockMs);
  if (!caller_identity_) {
    caller_identity_ = std::make_shared<envelope::IdentityVerifier>(caller_identity_secret_, sessions_url, now);
  }
  if (!caller_context_) {
    caller_context_ = std::make_shared<envelope::ContextVerifier>(caller_identity_secret_, sessions_url, now);
  }
  if (deps_.caller_identity_sink) {
    std::vector<std::string> allowlist;
    for (const char* name : kAllowlist) {
      if (!urls_[name].empty()) allowlist.push_back(urls_[name]);
    }
    deps_.caller_identity_sink(caller_identity_secret_, sessions_url, allowlist,
                               envelope::DesktopCallerContextOptionalFields());
  }

  for (const ProfileRow& p : kProfileTable) {
    const std::string profile(p.profile);
    server->Handle(std::string(p.prefix) + tokens_[std::string(p.token)], [this, profile](mcphttp::Exchange& exchange) {
      return routes_->HandleProfileRPC(exchange, profile);
    });
  }
  MountProductBridgeLocked(*server, base);
  for (const RelayRoute& route : relay_routes_) {
    const std::string path = route.mount(base);
    if (path.empty()) continue;
    server->Handle(path, [this, relay = route.relay](mcphttp::Exchange& exchange) {
      return routes_->HandleRelayRPC(exchange, relay);
    });
  }
  if (native_host_ != nullptr) {
    if (auto bound = native_host_->SetListener(base); !bound) {
      urls_.clear();
      return Fail(bound.error());
    }
    server->MountNativeHost(*native_host_);
  }
  srv_ = server;
  if (!serve_tasks_.Go("session-mcp serve", [this, server] { ServeTask(server); })) {
    ClearServingLocked();
    return Fail(ErrSessionMcpStopped());
  }
  applog::For("mcp").Info("mcp server listening", {{"addr", addr_}});
  return sessions_url;
}

void SessionMcpServer::ServeTask(std::shared_ptr<mcphttp::Server> server) {
  const Result<void> served = server->Serve();
  bool current = false;
  std::string addr;
  {
    const std::lock_guard lock(mu_);
    current = srv_ == server;
    addr = addr_;
    if (current) ClearServingLocked();
  }
  if (!current) return;
  server->Close();  // Frees the address for the next Start.
  if (!served && !errors::Is(served.error(), mcphttp::ErrServerClosed)) {
    applog::For("mcp").Error("mcp server stopped unexpectedly",
                             {{"addr", addr}, {"err", routes_->Redacted(served.error().Text())}});
  }
}

void SessionMcpServer::MountProductBridgeLocked(mcphttp::Server& server, const std::string& base) {
  if (product_token_.empty()) {
    auto drawn = RandomHex(16);
    if (!drawn) return;
    product_token_ = std::move(*drawn);
  }
  if (!product_gate_) product_gate_ = std::make_shared<productbridge::Gate>();
  if (!product_gate_->ResetBoot()) return;
  const std::string path = "/mcp/product-bridge/" + product_token_;
  product_url_ = base + path;
  server.Handle(path, [this](mcphttp::Exchange& exchange) { return routes_->HandleProductBridgeRPC(exchange); });
  // A failure is logged there and never stops the route.
  (void)productbridge::PublishGrantFile(*product_gate_, product_url_, deps_.agent_dir);
}

std::string SessionMcpServer::ProductBridgeURL() const {
  const std::lock_guard lock(mu_);
  return product_url_;
}

Result<std::pair<std::string, std::uint64_t>> SessionMcpServer::IssueProductBridgeGrant(std::string_view workspace_root) {
  const std::string_view root = ascii::TrimSpace(workspace_root);
  if (root.empty()) return Fail("product-bridge grant requires a workspace root");
  std::shared_ptr<productbridge::Gate> gate;
  {
    const std::lock_guard lock(mu_);
    gate = product_gate_;
  }
  if (!gate) return Fail("product-bridge is not serving");
  const productbridge::Grant grant = TRY(gate->Issue(root));
  return std::pair(grant.id, grant.boot_id);
}

void SessionMcpServer::SetProductBridgeConfirmations(std::shared_ptr<productbridge::Confirmations> confirmations) {
  const std::lock_guard lock(mu_);
  product_confirmations_ = std::move(confirmations);
}

std::shared_ptr<mcphttp::Server> SessionMcpServer::ClearServingLocked() {
  if (srv_ != nullptr && native_host_ != nullptr) native_host_->CloseListener();
  if (srv_ != nullptr) productbridge::RetractGrantFile(deps_.agent_dir);
  urls_.clear();
  product_url_.clear();
  return std::exchange(srv_, nullptr);
}

void SessionMcpServer::CloseLocalServer() {
  std::shared_ptr<mcphttp::Server> server;
  {
    const std::lock_guard lock(mu_);
    server = ClearServingLocked();
  }
  if (server) server->Close();
}

void SessionMcpServer::Shutdown(const ctx::Context& deadline) {
  std::shared_ptr<mcphttp::Server> server;
  {
    const std::lock_guard lock(mu_);
    shut_down_ = true;
    server = ClearServingLocked();
  }
  if (deps_.caller_identity_sink) deps_.caller_identity_sink("", "", {}, {});
  if (server) server->Shutdown(deadline);
}

void SessionMcpServer::Stop() {
  const ctx::Cancelable deadline = ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(3));
  Shutdown(deadline.context);
  deadline.cancel();
}

Result<void> SessionMcpServer::EnsureLocalServing(const ctx::Context& caller) {
  if (caller.Done()) return Fail(*caller.Err());
  if (ascii::TrimSpace(URL()).empty()) TRY(Start(caller));
  if (LocalSelfCheck(caller)) return {};
  if (caller.Done()) return Fail(*caller.Err());
  CloseLocalServer();
  TRY(Start(caller));
  if (auto checked = LocalSelfCheck(caller); !checked) {
    return Fail(errors::WrapText("session-mcp local self-check failed: " + checked.error().Text(), checked.error()));
  }
  return {};
}

Result<void> SessionMcpServer::SelfCheck(std::string url, std::string_view name, const ctx::Context& caller) const {
  url = std::string(ascii::TrimSpace(url));
  if (url.empty()) return Fail(fmt::format("{}: server not started", name));
  const int status = TRY(mcphttp::PostStatus(url, kSelfCheckBody, deps_.self_check_timeout, caller));
  if (status < 200 || status > 299) return Fail(fmt::format("HTTP {}", status));
  return {};
}

Result<void> SessionMcpServer::LocalSelfCheck(const ctx::Context& c) const { return SelfCheck(URL(), "session-mcp", c); }
Result<void> SessionMcpServer::LocalComputerUseSelfCheck(const ctx::Context& c) const {
  return SelfCheck(ComputerUseURL(), "computer-use-mcp", c);
}
Result<void> SessionMcpServer::LocalImageGenerationSelfCheck(const ctx::Context& c) const {
  return SelfCheck(ImageGenerationURL(), "image-generation-mcp", c);
}
Result<void> SessionMcpServer::LocalChartGenerationSelfCheck(const ctx::Context& c) const {
  return SelfCheck(ChartGenerationURL(), "chart-generation-mcp", c);
}
Result<void> SessionMcpServer::LocalSpeechGenerationSelfCheck(const ctx::Context& c) const {
  return SelfCheck(SpeechGenerationURL(), "speech-generation-mcp", c);
}
Result<void> SessionMcpServer::LocalBrowserPaneSelfCheck(const ctx::Context& c) const {
  return SelfCheck(BrowserPaneURL(), "zolt-browser-mcp", c);
}

namespace {
std::string Lookup(const std::map<std::string, std::string>& urls, const char* name) {
  const auto it = urls.find(name);
  return it == urls.end() ? "" : it->second;
}
}  // namespace

#define ZOLT_URL_GETTER(method, name)      \
  std::string SessionMcpServer::method() const { \
    const std::lock_guard lock(mu_);       \
    return Lookup(urls_, name);            \
  }
ZOLT_URL_GETTER(URL, "zolt-sessions")
ZOLT_URL_GETTER(ComputerUseURL, "computer-use")
ZOLT_URL_GETTER(ImageGenerationURL, "image-generation")
ZOLT_URL_GETTER(ChartGenerationURL, "chart-generation")
ZOLT_URL_GETTER(SpeechGenerationURL, "speech-generation")
ZOLT_URL_GETTER(BrowserPaneURL, "zolt-browser")
ZOLT_URL_GETTER(AgentContextURL, "agent-context")
#undef ZOLT_URL_GETTER

BuiltinURLs SessionMcpServer::BuiltinLoopbackURLs() const {
  const std::lock_guard lock(mu_);
  BuiltinURLs out;
  for (const auto& [name, url] : urls_) {
    if (!ascii::TrimSpace(url).empty()) out[name] = url;
  }
  return out;
}

std::vector<std::string> SessionMcpServer::BuiltinServerNames() {
  return {"zolt-sessions",     "computer-use",            "image-generation", "chart-generation",
          "speech-generation", "zolt-account-connectors", "zolt-browser",     "agent-context"};
}

bool SessionMcpServer::HasServer() const {
  const std::lock_guard lock(mu_);
  return srv_ != nullptr;
}

std::string SessionMcpServer::SessionCWD(std::string_view id) const { return transcript::SessionCWD(deps_.agent_dir, id); }

bool SessionMcpServer::SessionTranscriptMissing(std::string_view id) const {
  return transcript::SessionTranscriptMissing(deps_.agent_dir, id);
}

std::set<std::string> SessionMcpServer::SessionTranscriptsMissing(const std::vector<std::string>& ids) const {
  return transcript::SessionTranscriptsMissing(deps_.agent_dir, ids);
}

void SessionMcpServer::BreakListenerForTest() {
  const std::lock_guard lock(mu_);
  if (srv_) srv_->BreakListenerForTest();
}

}  // namespace zolt::sessionmcp::server
