#pragma once
// Web images for the page's widgets, fetched by the desktop and handed back
// as data URLs. The fetch stays away from the user's own machine and network:
// https only, no credentials in the address, public addresses only (checked
// by name, at every redirect and again when connecting, and the connection
// goes to the address that was checked), redirects pinned to the same host,
// short time limits, at most 4 MiB, and only bytes that really are an image.
//
//   std::shared_ptr<WidgetAssetAPI> api = NewWidgetAssetAPI();
//   Result<std::string> url = api->FetchWidgetImageDataURL("https://cdn.example.com/chart.png");
//
// Thread-safety: any thread; the fetcher builds its client once and shares it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/nethost/nethost.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::shell::bindings {
template <typename T>
struct TypeDescription;
}

namespace zolt::sidecar::widgetasset {

inline constexpr std::size_t kMaxAddressBytes = 2048;
inline constexpr std::size_t kMaxImageBytes = 4 * 1024 * 1024;

class WidgetFetcher {
 public:
  virtual ~WidgetFetcher() = default;
  virtual Result<void> AssertHost(std::string_view host) = 0;
  virtual Result<std::string> Fetch(const std::string& address) = 0;
};

// The fetcher over the guarded client.
class GuardedWidgetFetcher final : public WidgetFetcher {
 public:
  struct Options {
    // Empty: the public-address guard, with every connection resolved,
    // checked and pinned by the fetcher itself. Given: this guard, and the
    // connection goes to the address as it is.
    nethost::HostGuard host_guard{};
    // Tests only: the authorities trusted for TLS in place of the system's.
    std::string root_ca_file_for_test{};
  };
  GuardedWidgetFetcher() = default;
  explicit GuardedWidgetFetcher(Options options) : options_(std::move(options)) {}

  Result<void> AssertHost(std::string_view host) override;
  Result<std::string> Fetch(const std::string& address) override;

 private:
  const netproxy::Client& ResolvedClient();

  Options options_;
  std::once_flag client_once_;
  std::optional<netproxy::Client> client_;
};

class WidgetAssetService {
 public:
  explicit WidgetAssetService(std::shared_ptr<WidgetFetcher> fetcher) : fetcher_(std::move(fetcher)) {}
  // The image at `address` as "data:<type>;base64,<bytes>".
  Result<std::string> FetchWidgetImageDataURL(const std::string& address) const;

 private:
  std::shared_ptr<WidgetFetcher> fetcher_;
};

// The bound object.
class WidgetAssetAPI {
 public:
  explicit WidgetAssetAPI(WidgetAssetService service) : svc_(std::move(service)) {}
  Result<std::string> FetchWidgetImageDataURL(std::string address);
  static shell::bindings::TypeDescription<WidgetAssetAPI> Describe();

 private:
  WidgetAssetService svc_;
};

// The bound object over a fetcher with no host guard of its own.
std::shared_ptr<WidgetAssetAPI> NewWidgetAssetAPI();

}  // namespace zolt::sidecar::widgetasset
