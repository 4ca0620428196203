#include "backend/modules/sidecar/widgetasset/widgetasset.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "backend/modules/brandasset/sniff.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/base64/base64.h"
#include "backend/primitives/netproxy/transport.h"
#include "shell/bindings/describe.h"

namespace zolt::sidecar::widgetasset {
namespace {

using namespace std::chrono_literals;

constexpr auto kFetchTimeout = 10s;
constexpr auto kDialTimeout = 5s;
constexpr auto kHandshakeTimeout = 5s;
constexpr int kMaxRequests = 3;  // The first request and two redirects.
constexpr std::size_t kSniffBytes = 512;

Error TooLarge() { return Error(fmt::format("[widget] 图片过大（上限 {} 字节）", kMaxImageBytes)); }

}  // namespace

Result<void> GuardedWidgetFetcher::AssertHost(std::string_view host) {
  if (options_.host_guard) return options_.host_guard(host);
  return nethost::AssertPublicHost(host);
}

const netproxy::Client& GuardedWidgetFetcher::ResolvedClient() {
  std::call_once(client_once_, [this] {
    const bool own_guard = static_cast<bool>(options_.host_guard);
    const nethost::HostGuard guard =
        own_guard ? options_.host_guard : nethost::HostGuard([](std::string_view host) { return nethost::AssertPublicHost(host); });
    netproxy::Dialer dialer = netproxy::DefaultDialer();
    dialer.timeout = kDialTimeout;
    netproxy::TransportOptions options = netproxy::DefaultTransportOptions();
    options.proxy = {};  // Always direct, whatever the system or the user's proxy says.
    options.dial = nethost::GuardedDialContext(dialer.AsFunc(), guard, /*pin=*/!own_guard);
    options.tls_handshake_timeout = kHandshakeTimeout;
    options.ca_file_for_test = options_.root_ca_file_for_test;
    client_.emplace(std::make_shared<netproxy::Transport>(std::move(options)), kFetchTimeout,
                    nethost::GuardedRedirectPolicyWithOptions(kMaxRequests, guard,
                                                              {.PinOrigin = true, .StripReferer = true}));
  });
  return *client_;
}

Result<std::string> GuardedWidgetFetcher::Fetch(const std::string& address) {
  const ctx::Cancelable deadline = ctx::WithTimeout(ctx::Context::Background(), kFetchTimeout);
  struct CancelOnReturn {
    ctx::Canceler cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{deadline.cancel};
  auto request = netproxy::NewRequest(deadline.context, "GET", address);
  if (!request) return Fail("[widget] 图片请求构造失败");
  request->header.Set("Accept", "image/*");
  auto response = ResolvedClient().Do(std::move(*request));
  if (!response) {
    if (errors::Is(response.error(), nethost::ErrNotPublic)) return Fail(nethost::ErrNotPublic);
    return Fail("[widget] 图片下载失败");
  }
  struct DrainOnReturn {
    netproxy::Body* body;
    ~DrainOnReturn() { netproxy::DrainAndClose(body); }
  } drain_on_return{response->body.get()};
  if (response->status != 200) return Fail(fmt::format("[widget] 图片下载失败（HTTP {}）", response->status));
  if (response->content_length > static_cast<std::int64_t>(kMaxImageBytes)) return Fail(TooLarge());
  std::string bytes;
  char buffer[64 * 1024];
  while (bytes.size() <= kMaxImageBytes) {
    const std::size_t want = std::min(sizeof buffer, kMaxImageBytes + 1 - bytes.size());
    auto n = response->body->Read(std::span<char>(buffer, want));
    if (!n) return Fail("[widget] 图片读取失败");
    if (*n == 0) break;
    bytes.append(buffer, *n);
  }
  if (bytes.size() > kMaxImageBytes) return Fail(TooLarge());
  return bytes;
}

Result<std::string> WidgetAssetService::FetchWidgetImageDataURL(const std::string& address) const {
  const std::string trimmed(ascii::TrimSpace(address));
  if (trimmed.empty()) return Fail("[widget] 缺少图片地址");
  if (trimmed.size() > kMaxAddressBytes) return Fail("[widget] 图片地址过长");
  auto url = netproxy::ParseURL(trimmed);
  if (!url) return Fail("[widget] 图片地址无效");
  if (url->scheme != "https") return Fail("[widget] 仅支持 https 图片地址");
  if (url->user.has_value()) return Fail("[widget] 图片地址不得包含身份信息");
  TRY(fetcher_->AssertHost(url->Hostname()));
  const std::string bytes = TRY(fetcher_->Fetch(trimmed));
  if (bytes.empty()) return Fail("[widget] 图片内容为空");
  // Only the bytes decide; what the server declared is not asked.
  const std::optional<std::string> type =
      brandasset::SniffBrandAssetMime(std::string_view(bytes).substr(0, kSniffBytes), "");
  if (!type || !type->starts_with("image/")) return Fail("[widget] 该地址返回的不是受支持的图片格式");
  return fmt::format("data:{};base64,{}", *type, base64::Encode(bytes));
}

Result<std::string> WidgetAssetAPI::FetchWidgetImageDataURL(std::string address) {
  return svc_.FetchWidgetImageDataURL(address);
}

shell::bindings::TypeDescription<WidgetAssetAPI> WidgetAssetAPI::Describe() {
  using shell::bindings::Method;
  return {"WidgetAssetAPI", {Method<&WidgetAssetAPI::FetchWidgetImageDataURL>("FetchWidgetImageDataURL")}};
}

std::shared_ptr<WidgetAssetAPI> NewWidgetAssetAPI() {
  return std::make_shared<WidgetAssetAPI>(WidgetAssetService(std::make_shared<GuardedWidgetFetcher>()));
}

}  // namespace zolt::sidecar::widgetasset
