#pragma once
// The system proxy settings of the desktop session: which proxy they give for
// a URL, whether a host is on their exception list, whether the system is set
// to configure proxies automatically, and the exception list as NO_PROXY
// entries for child processes. Only manual settings are applied; an automatic
// configuration script or automatic detection is reported, never fetched.
//
// The settings keep the shape of the classic Internet Settings values
// (`InternetSettings`); on Linux they are filled from the GNOME proxy settings
// (through `gsettings`) when those exist, else from KDE's kioslaverc, else
// there are none. Readings are kept for a few seconds so that requests do not
// each start a settings reader; RefreshSystemProxy drops what is kept.
//
// No function here fails: unreadable or unusable settings mean no proxy, not
// bypassed, no patterns, not automatic. Thread-safety: any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/primitives/netproxy/url.h"

namespace zolt::netproxy {

// The proxy settings of the session, one field per classic value.
struct InternetSettings {
  std::uint32_t ProxyEnable = 0;   // Non-zero switches the manual proxy on.
  std::string ProxyServer{};       // One endpoint, or "scheme=endpoint" pieces split by ";".
  std::string ProxyOverride{};     // Exception list, entries split by ";".
  std::string AutoConfigURL{};     // Non-empty: a configuration script is set.
  std::uint32_t AutoDetect = 0;    // Non-zero: automatic detection is on.
};

// The system proxy for `target`, or none.
std::optional<URL> systemProxyURL(const URL& target);
// Whether `host` (no port) is on the exception list, read whether or not the
// manual proxy is switched on.
bool systemProxyExceptionBypass(std::string_view host);
// The exception list as NO_PROXY entries; empty when the settings cannot be
// read, the manual proxy is off or no proxy server is set.
std::vector<std::string> SystemProxyBypassPatterns();
// Whether a configuration script is set or automatic detection is on.
bool AutomaticProxyConfigured();
// Drops the kept reading so that the next call reads the settings again.
void RefreshSystemProxy();

// The pure steps, over given settings.
std::optional<URL> parseWinINETProxy(const InternetSettings& settings, const URL& target);
// The endpoint text ProxyServer names for a target scheme and its default scheme.
struct WinINETEndpointText {
  std::string text;
  std::string default_scheme;
};
std::optional<WinINETEndpointText> winINETProxyForScheme(std::string_view proxy_server, std::string_view scheme);
// An endpoint read as (proxy scheme, host:port); nullopt when its scheme is unusable.
struct WinINETEndpoint {
  std::string scheme;
  std::string host_port;
};
std::optional<WinINETEndpoint> winINETEndpoint(std::string_view text, std::string_view default_scheme);
bool winINETBypasses(std::string_view host, std::string_view proxy_override);
bool wildcardMatch(std::string_view pattern, std::string_view text);
std::vector<std::string> winINETOverrideToNoProxyPatterns(std::string_view proxy_override);

// Where the settings come from: nullopt when they cannot be read at all.
using InternetSettingsReader = std::function<std::optional<InternetSettings>()>;

// Replaces the session's settings source (an empty function restores it) and
// drops the kept reading. Readings are still kept between calls.
void SetInternetSettingsReaderForTest(InternetSettingsReader reader);

// How long a reading is kept.
inline constexpr std::chrono::seconds kSystemProxyCacheTTL{3};

// The Linux sources, exposed for their tests.
// GNOME: runs `gsettings list-recursively org.gnome.system.proxy` (found on
// PATH, absolute entries only); nullopt when gsettings is missing or has no
// such schema.
std::optional<InternetSettings> ReadGnomeProxySettings();
// Maps the output of that command.
std::optional<InternetSettings> GnomeProxySettingsFromListing(std::string_view listing);
// KDE: the [Proxy Settings] group of kioslaverc under $XDG_CONFIG_HOME (else
// ~/.config); nullopt when there is no such file or group.
std::optional<InternetSettings> ReadKdeProxySettings();
std::optional<InternetSettings> KdeProxySettingsFromConfig(std::string_view kioslaverc);

}  // namespace zolt::netproxy
