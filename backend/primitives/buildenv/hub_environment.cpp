#include "backend/primitives/buildenv/hub_environment.h"

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/env.h"
#include "backend/primitives/utf8/utf8.h"

// The hub origins are fixed when the program is built (CMake cache variables
// ZOLT_HUB_PRODUCTION_WEB_BASE and ZOLT_HUB_STAGING_WEB_BASE).
#ifndef ZOLT_HUB_PRODUCTION_WEB_BASE
#error "ZOLT_HUB_PRODUCTION_WEB_BASE must be defined by the build"
#endif
#ifndef ZOLT_HUB_STAGING_WEB_BASE
#error "ZOLT_HUB_STAGING_WEB_BASE must be defined by the build"
#endif

namespace zolt::buildenv {
namespace {

constexpr std::string_view kHTTPS = "https://";
constexpr std::string_view kHTTP = "http://";

bool HasPrefixFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii::Lower(text.substr(0, prefix.size())) == prefix;
}

Environment Build(std::string name, std::string web_base) {
  Environment env;
  env.name = std::move(name);
  env.oauth_base = web_base + "/oauth";
  env.account_base = web_base + "/api/hub/account";
  env.a2a_base = web_base + "/api/hub/a2a";
  env.org_base = web_base + "/api/hub/org";
  env.billing_base = web_base + "/api/hub/billing";
  env.node_hub_url = web_base;
  env.web_base = std::move(web_base);
  return env;
}

std::string_view Trim(std::string_view text) { return utf8::TrimUnicodeSpace(text); }

std::string HostOf(std::string_view web_base) {
  std::string_view rest = web_base;
  if (HasPrefixFold(rest, kHTTPS)) {
    rest.remove_prefix(kHTTPS.size());
  } else if (HasPrefixFold(rest, kHTTP)) {
    rest.remove_prefix(kHTTP.size());
  }
  rest = rest.substr(0, rest.find_first_of("/:"));
  return ascii::Lower(Trim(rest));
}

}  // namespace

std::string Environment::Host() const {
  std::string host = HostOf(web_base);
  return host.empty() ? HostOf(Production().web_base) : host;
}

// Built once from build-time constants, then only read; so is Staging.
const Environment& Production() {
  static const Environment env = Build("production", ZOLT_HUB_PRODUCTION_WEB_BASE);
  return env;
}

const Environment& Staging() {
  static const Environment env = Build("staging", ZOLT_HUB_STAGING_WEB_BASE);
  return env;
}


std::string Environment::DeviceVerificationURL() const { return web_base + "/device"; }

std::string Environment::AccountBillingURL() const { return web_base + "/pricing"; }

Lookup Named(std::string_view name) {
  const std::string key = ascii::Lower(Trim(name));
  if (key == "production") return {Production(), true};
  if (key == "staging") return {Staging(), true};
  return {Production(), false};
}

Lookup FromWebBase(std::string_view text) {
  text = Trim(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || !HasPrefixFold(text, kHTTPS)) return {Production(), false};
  return {Build("custom", std::string(text)), true};
}

Lookup ParseOverride(std::string_view override_text) {
  if (Trim(override_text).empty()) return {Production(), false};
  if (Lookup named = Named(override_text); named.ok) return named;
  return FromWebBase(override_text);
}

Resolution ResolveExplained(std::string_view override_text) {
  if (Lookup custom = FromWebBase(sys::EnvOr("ZOLT_TOLLAN_WEB_BASE", "")); custom.ok) {
    return {std::move(custom.environment), {true, "ZOLT_TOLLAN_WEB_BASE"}};
  }
  const std::string env_name = sys::EnvOr("ZOLT_TOLLAN_ENV", "");
  if (const std::string_view name = Trim(env_name); !name.empty()) {
    return {ascii::Lower(name) == "staging" ? Staging() : Production(), {true, "ZOLT_TOLLAN_ENV"}};
  }
  if (Lookup chosen = ParseOverride(override_text); chosen.ok) {
    return {std::move(chosen.environment), {true, "debug lab override"}};
  }
  return {Production(), {false, "production floor"}};
}

Environment Resolve(std::string_view override_text) { return ResolveExplained(override_text).environment; }

}  // namespace zolt::buildenv
