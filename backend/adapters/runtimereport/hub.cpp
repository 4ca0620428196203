#include "backend/adapters/runtimereport/hub.h"

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::runtimereport {
namespace {

std::string_view TrimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> NormalizeHubURL(std::string_view url) {
  const std::string_view trimmed = TrimTrailingSlashes(utf8::TrimUnicodeSpace(url));
  if (trimmed.empty()) return std::nullopt;
  auto parsed = netproxy::ParseURL(trimmed);
  if (!parsed) return std::nullopt;
  // The parser already lower-cases the scheme.
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
  if (parsed->host.empty()) return std::nullopt;
  // Credentials never belong in a compared or displayed hub URL.
  parsed->user.reset();
  parsed->password.reset();
  parsed->fragment.clear();
  return std::string(TrimTrailingSlashes(parsed->String()));
}

std::string HubHost(std::string_view url) {
  const std::optional<std::string> normalized = NormalizeHubURL(url);
  if (!normalized) return "";
  auto parsed = netproxy::ParseURL(*normalized);
  if (!parsed) return "";
  return ascii::Lower(parsed->Hostname());
}

}  // namespace zolt::runtimereport
