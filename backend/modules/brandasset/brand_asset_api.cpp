#include "backend/modules/brandasset/brand_asset_api.h"

#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/nethost/nethost.h"
#include "backend/modules/brandasset/sniff.h"
#include "backend/modules/managed-settings/api/managed_settings_api.h"
#include "backend/modules/managed-settings/service/profile.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/base64/base64.h"
#include "backend/primitives/brandcache/brandcache.h"
#include "backend/primitives/netproxy/transport.h"
#include "backend/primitives/safego/safego.h"
#include "shell/bindings/describe.h"

namespace zolt::brandasset {
namespace {

using namespace std::chrono_literals;
using netproxy::URL;

constexpr std::size_t kMaxReferenceBytes = 2048;
constexpr int kMaxRequests = 3;  // The first request and two redirects.
constexpr auto kRequestTimeout = 10s;
constexpr auto kDialTimeout = 5s;
constexpr auto kHandshakeTimeout = 5s;

const applog::Logger& Log() {
  static const applog::Logger log = applog::For("managed_settings");
  return log;
}

managedsettings::DistributionProfile Profile(managedsettings::ManagedSettingsAPI* settings) {
  if (settings == nullptr) return {};
  const managedsettings::PolicyReport report = settings->Report();
  std::vector<managedsettings::PolicyRow> rows;
  rows.reserve(report.rows.size());
  for (const managedsettings::PolicyReportRow& row : report.rows) rows.push_back({row.key, row.effective});
  return managedsettings::ResolveDistributionProfile(rows);
}

bool WebURL(const URL& url) {
  return (url.scheme == "http" || url.scheme == "https") && !url.Hostname().empty();
}

std::optional<URL> HubOrigin(managedsettings::ManagedSettingsAPI* settings) {
  if (settings == nullptr) return std::nullopt;
  auto url = netproxy::ParseURL(ascii::TrimSpace(Profile(settings).binding_source));
  if (!url || !WebURL(*url)) return std::nullopt;
  return *url;
}

std::string PortOrDefault(const URL& url) {
  std::string port = url.Port();
  if (!port.empty()) return port;
  return ascii::EqualFold(url.scheme, "https") ? "443" : "80";
}

bool SameOrigin(const URL& a, const URL& b) {
  return ascii::EqualFold(a.scheme, b.scheme) && ascii::EqualFold(a.Hostname(), b.Hostname()) &&
         PortOrDefault(a) == PortOrDefault(b);
}

// How the client for one target checks hosts.
struct OriginPolicy {
  nethost::HostGuard guard;
  bool pin = false;
};

Result<OriginPolicy> PolicyFor(const URL& target, managedsettings::ManagedSettingsAPI* settings,
                               const std::string& exempt_address) {
  const nethost::HostGuard public_host = nethost::PublicHostGuard(netproxy::SystemLookup());
  if (auto hub = HubOrigin(settings); hub && SameOrigin(*hub, target)) {
    // The hub may sit on a private address the administrator chose; only its
    // own host name is let through, every other host stays checked.
    return OriginPolicy{[hub_host = hub->Hostname(), public_host](std::string_view host) -> Result<void> {
                          if (ascii::EqualFold(host, hub_host)) return Ok();
                          return public_host(host);
                        },
                        false};
  }
  if (!exempt_address.empty() && target.host == exempt_address) return OriginPolicy{public_host, true};
  if (target.scheme != "https") return Fail("[brand] 非绑定 hub 的品牌资源仅支持 https");
  TRY(public_host(target.Hostname()));
  return OriginPolicy{public_host, true};
}

netproxy::Client GuardedClient(const OriginPolicy& policy, const std::string& exempt_address) {
  netproxy::Dialer dialer = netproxy::DefaultDialer();
  dialer.timeout = kDialTimeout;
  const netproxy::DialFunc plain = dialer.AsFunc();
  netproxy::DialFunc dial = nethost::GuardedDialContext(plain, policy.guard, policy.pin);
  netproxy::CheckRedirectFunc redirect = nethost::GuardedRedirectPolicy(kMaxRequests, policy.guard);
  if (!exempt_address.empty()) {
    dial = [dial, plain, exempt_address](const ctx::Context& context, std::string_view network,
                                         std::string_view address) {
      return address == exempt_address ? plain(context, network, address) : dial(context, network, address);
    };
    const netproxy::CheckRedirectFunc open =
        nethost::GuardedRedirectPolicy(kMaxRequests, [](std::string_view) -> Result<void> { return Ok(); });
    redirect = [redirect, open, exempt_address](netproxy::Request& next, std::span<const netproxy::Request> via) {
      return next.url.host == exempt_address ? open(next, via) : redirect(next, via);
    };
  }
  netproxy::TransportOptions options = netproxy::DefaultTransportOptions();
  options.proxy = {};  // Direct: the pinned address is the one connected to.
  options.dial = std::move(dial);
  options.tls_handshake_timeout = kHandshakeTimeout;
  return netproxy::Client(std::make_shared<netproxy::Transport>(std::move(options)), kRequestTimeout,
                          std::move(redirect));
}

// Drains (a bounded amount) and closes the body whatever way the fetch ends.
struct BodyCloser {
  netproxy::Response& response;
  ~BodyCloser() { netproxy::DrainAndClose(response.body.get()); }
};

// Reads at most `limit` + 1 bytes, so a body over the limit is seen as such.
Result<std::string> ReadUpTo(netproxy::Body& body, std::size_t limit) {
  std::string out;
  std::array<char, 64 * 1024> buffer{};
  while (out.size() <= limit) {
    const std::size_t want = std::min(buffer.size(), limit + 1 - out.size());
    const std::size_t got = TRY(body.Read(std::span<char>(buffer.data(), want)));
    if (got == 0) break;
    out.append(buffer.data(), got);
  }
  return out;
}

std::string TrimmedText(const nlohmann::json& data, const char* name) {
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return {};
  return std::string(ascii::TrimSpace(it->get_ref<const std::string&>()));
}

}  // namespace

void to_json(nlohmann::json& out, const PublicBranding& branding) {
  out = {{"appNameZh", branding.app_name_zh},
         {"appNameEn", branding.app_name_en},
         {"taglineZh", branding.tagline_zh},
         {"taglineEn", branding.tagline_en}};
}

BrandAssetAPI::BrandAssetAPI(Options options) : options_(std::move(options)) {}

Result<std::string> BrandAssetAPI::FetchBrandAssetDataURL(std::string reference) {
  const std::string_view trimmed = ascii::TrimSpace(reference);
  if (trimmed.empty()) return Fail("[brand] 缺少品牌资源地址");
  if (trimmed.size() > kMaxReferenceBytes) return Fail("[brand] 品牌资源地址过长");
  auto url = netproxy::ParseURL(trimmed);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return Fail("[brand] 品牌资源地址无效");
  if (url->user) return Fail("[brand] 品牌资源地址不得包含身份信息");
  const OriginPolicy policy = TRY(PolicyFor(*url, options_.settings.get(), options_.exempt_address_for_test));
  const netproxy::Client client = GuardedClient(policy, options_.exempt_address_for_test);

  auto request = netproxy::NewRequest(ctx::Context::Background(), "GET", trimmed);
  if (!request) return Fail("[brand] 品牌资源请求构造失败");
  request->header.Set("Accept", "image/*");
  auto response = client.Do(std::move(*request));
  if (!response) {
    if (errors::Is(response.error(), nethost::ErrNotPublic)) return Fail(nethost::ErrNotPublic);
    return Fail(errors::WrapText("[brand] 品牌资源下载失败", response.error()));
  }
  const BodyCloser closer{*response};
  if (response->status != 200) return Fail(fmt::format("[brand] 品牌资源下载失败（HTTP {}）", response->status));
  const std::string too_large = fmt::format("[brand] 品牌资源过大（上限 {} 字节）", kMaxAssetBytes);
  if (response->content_length > static_cast<std::int64_t>(kMaxAssetBytes)) return Fail(too_large);
  auto body = ReadUpTo(*response->body, kMaxAssetBytes);
  if (!body) return Fail(errors::WrapText("[brand] 品牌资源读取失败", body.error()));
  if (body->size() > kMaxAssetBytes) return Fail(too_large);
  if (body->empty()) return Fail("[brand] 品牌资源内容为空");
  const std::optional<std::string> type = SniffBrandAssetMime(*body, response->header.Get("Content-Type"));
  if (!type) return Fail("[brand] 品牌资源不是受支持的图片格式");
  return "data:" + *type + ";base64," + base64::Encode(*body);
}

Result<PublicBranding> BrandAssetAPI::FetchPublicBranding(std::string hub_base_url) {
  std::string_view base = ascii::TrimSpace(hub_base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  auto url = netproxy::ParseURL(base);
  if (!url || !WebURL(*url)) return Fail("[brand] 品牌读取地址无效");
  const OriginPolicy policy = TRY(PolicyFor(*url, options_.settings.get(), options_.exempt_address_for_test));
  const netproxy::Client client = GuardedClient(policy, options_.exempt_address_for_test);

  auto request = netproxy::NewRequest(ctx::Context::Background(), "GET", std::string(base) + "/v1/branding");
  if (!request) return Fail("[brand] 品牌读取请求构造失败");
  request->header.Set("Accept", "application/json");
  auto response = client.Do(std::move(*request));
  if (!response) return Fail(errors::WrapText("[brand] 品牌读取失败", response.error()));
  const BodyCloser closer{*response};
  if (response->status != 200) return Fail(fmt::format("[brand] 品牌读取失败（HTTP {}）", response->status));
  auto body = ReadUpTo(*response->body, kMaxBrandingBytes - 1);
  const Error unreadable = errors::New("[brand] 品牌读取结果无法解析");
  if (!body) return Fail(unreadable);
  try {
    const nlohmann::json doc = nlohmann::json::parse(*body);
    if (!doc.is_object()) return Fail(unreadable);
    const auto data = doc.find("data");
    if (data == doc.end() || data->is_null()) return PublicBranding{};
    if (!data->is_object()) return Fail(unreadable);
    return PublicBranding{TrimmedText(*data, "product_name_zh"), TrimmedText(*data, "product_name_en"),
                          TrimmedText(*data, "login_subtitle_zh"), TrimmedText(*data, "login_subtitle_en")};
  } catch (const nlohmann::json::exception&) {
    // A cut, malformed or wrongly typed document.
    return Fail(unreadable);
  }
}

shell::bindings::TypeDescription<BrandAssetAPI> BrandAssetAPI::Describe() {
  using shell::bindings::Method;
  return {"BrandAssetAPI",
          {Method<&BrandAssetAPI::FetchBrandAssetDataURL>("FetchBrandAssetDataURL"),
           Method<&BrandAssetAPI::FetchPublicBranding>("FetchPublicBranding")}};
}

namespace {

// The launch brand's hub base, or empty.
std::string HubLaunchBrandBase(const managedsettings::DistributionProfile& profile) {
  if (profile.provider_id == "tollan") return {};
  std::string_view base = ascii::TrimSpace(profile.binding_source);
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string lower = ascii::Lower(base);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return {};
  return std::string(base);
}

}  // namespace

std::string LaunchBrandHub(managedsettings::ManagedSettingsAPI* settings) {
  return brandcache::HubKey(HubLaunchBrandBase(Profile(settings)));
}

void BrandAssetAPI::RefreshLaunchBrand(const std::filesystem::path& agent_home) {
  const managedsettings::DistributionProfile profile = Profile(options_.settings.get());
  const std::string hub_base = HubLaunchBrandBase(profile);
  const std::string name(ascii::TrimSpace(profile.app_name));
  std::string lockup_ref = profile.lockup_ref;
  if (lockup_ref.empty() && !hub_base.empty()) lockup_ref = hub_base + "/v1/branding/assets/lockup";

  if (name.empty() && hub_base.empty() && lockup_ref.empty()) {
    if (auto cleared = brandcache::Clear(agent_home); !cleared) {
      Log().Warn("launch brand: clear failed; the removed brand stays on the next splash", {{"err", cleared.error()}});
    }
    return;
  }

  const brandcache::Snapshot previous = brandcache::Read(agent_home);
  brandcache::Snapshot next{.product_name = name, .hub = brandcache::HubKey(hub_base)};
  if (name.empty() && !hub_base.empty()) {
    if (auto branding = FetchPublicBranding(hub_base)) {
      next.product_name_zh = branding->app_name_zh;
      next.product_name_en = branding->app_name_en;
      next.names_from = hub_base;
    } else if (previous.names_from == hub_base) {
      next.product_name_zh = previous.product_name_zh;
      next.product_name_en = previous.product_name_en;
      next.names_from = hub_base;
    }
  }
  if (!lockup_ref.empty()) {
    if (auto lockup = FetchBrandAssetDataURL(lockup_ref)) {
      next.lockup_data_url = *std::move(lockup);
      next.lockup_from = lockup_ref;
    } else if (previous.lockup_from == lockup_ref) {
      next.lockup_data_url = previous.lockup_data_url;
      next.lockup_from = lockup_ref;
    }
  }
  if (auto written = brandcache::Write(agent_home, next); !written) {
    Log().Warn("launch brand: snapshot write failed; the previous splash brand stays", {{"err", written.error()}});
  }
}

std::shared_ptr<BrandAssetAPI> NewBrandAssetAPIRefreshingLaunchBrand(
    std::shared_ptr<managedsettings::ManagedSettingsAPI> settings, std::filesystem::path agent_home) {
  auto api = std::make_shared<BrandAssetAPI>(BrandAssetAPI::Options{.settings = settings});
  if (settings) {
    brandcache::SetCurrentHub([settings] { return LaunchBrandHub(settings.get()); });
    safego::Go("launch-brand-refresh", [api, agent_home = std::move(agent_home)] { api->RefreshLaunchBrand(agent_home); });
  }
  return api;
}

}  // namespace zolt::brandasset
