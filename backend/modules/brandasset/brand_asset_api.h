#pragma once
// The bound brand object. The page fetches brand pictures as data URLs and
// reads a hub's public branding through it, over a guarded HTTP client that
// talks only to the bound hub's own origin or to public HTTPS hosts (every
// redirect hop checked again, connections to other hosts pinned to the
// address that passed the check). It also refreshes the launch brand the next
// start shows before any network answer.
//
//   auto api = NewBrandAssetAPIRefreshingLaunchBrand(settings, agent_home);
//   Result<std::string> url = api->FetchBrandAssetDataURL("https://cdn.example.com/logo.png");
//
// Thread-safety: any thread; every call builds its own client and shares
// nothing with other calls.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"

namespace zolt::managedsettings {
class ManagedSettingsAPI;
}
namespace zolt::shell::bindings {
template <typename T>
struct TypeDescription;
}

namespace zolt::brandasset {

inline constexpr std::size_t kMaxAssetBytes = 2'097'152;
inline constexpr std::size_t kMaxBrandingBytes = 65'536;

// A hub's public branding.
struct PublicBranding {
  std::string app_name_zh;  // "appNameZh"
  std::string app_name_en;  // "appNameEn"
  std::string tagline_zh;   // "taglineZh"
  std::string tagline_en;   // "taglineEn"
  bool operator==(const PublicBranding&) const = default;
};
void to_json(nlohmann::json& out, const PublicBranding& branding);

class BrandAssetAPI {
 public:
  struct Options {
    // The bound hub and the launch brand come from its policy report; none:
    // no bound hub.
    std::shared_ptr<managedsettings::ManagedSettingsAPI> settings{};
    // Tests only: "127.0.0.1:<port>", one loopback address that is treated
    // as a public host (plain http allowed), so a local server can stand in
    // for the outside while every other address keeps its checks.
    std::string exempt_address_for_test{};
  };

  explicit BrandAssetAPI(Options options);

  // --- Bound ---
  // The picture at `reference` (http or https, at most 2048 bytes, at most
  // 2 MiB, an image by its bytes or an SVG document served as one) as a
  // "data:<type>;base64,..." URL.
  Result<std::string> FetchBrandAssetDataURL(std::string reference);
  // GET <hub base>/v1/branding, its four texts trimmed.
  Result<PublicBranding> FetchPublicBranding(std::string hub_base_url);
  static shell::bindings::TypeDescription<BrandAssetAPI> Describe();

  // Fetches the managed brand once and stores it in the brand cache of
  // `agent_home`; a failed part keeps the cached value only when it came from
  // the same source. Never fails: write failures are logged. Blocks.
  void RefreshLaunchBrand(const std::filesystem::path& agent_home);

 private:
  Options options_;
};

// The launch brand's hub base (the bound hub's URL without trailing "/"), or
// "none": for the built-in sign-in provider, without settings, or when the
// binding source is not an http(s) URL.
std::string LaunchBrandHub(managedsettings::ManagedSettingsAPI* settings);

// The bound object over `settings`. With settings it also makes the launch
// brand's hub the brand cache's current hub (replacing any earlier provider)
// and starts the task "launch-brand-refresh", which runs RefreshLaunchBrand
// for `agent_home` once.
std::shared_ptr<BrandAssetAPI> NewBrandAssetAPIRefreshingLaunchBrand(
    std::shared_ptr<managedsettings::ManagedSettingsAPI> settings, std::filesystem::path agent_home);

}  // namespace zolt::brandasset
