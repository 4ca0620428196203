#pragma once
// The hub environment: the one record from which every client of the Tollan
// hub takes its addresses, and the rule that picks it at start-up. The web
// origins of the two built-in environments are build settings. Pure values
// and functions; any thread.

#include <string>
#include <string_view>

namespace zolt::buildenv {

struct Environment {
  std::string name;          // "production", "staging" or "custom".
  std::string web_base;      // Origin, optionally with a port or path; no trailing slash.
  std::string oauth_base;    // web_base + "/oauth"
  std::string account_base;  // web_base + "/api/hub/account"
  std::string a2a_base;      // web_base + "/api/hub/a2a"
  std::string org_base;      // web_base + "/api/hub/org"
  std::string billing_base;  // web_base + "/api/hub/billing"
  std::string node_hub_url;  // web_base, as handed to hub nodes.

  // The lower-case host name of web_base (no scheme, port or path); the
  // production host when web_base yields none.
  std::string Host() const;
  // The page on which a user confirms a device code: web_base + "/device".
  std::string DeviceVerificationURL() const;
  // The hub's pricing page: web_base + "/pricing".
  std::string AccountBillingURL() const;

  bool operator==(const Environment&) const = default;
};

// The built-in environments.
const Environment& Production();
const Environment& Staging();

// How the environment in force was chosen.
struct Selection {
  bool explicit_choice = false;  // Something asked for it.
  std::string source;            // "ZOLT_TOLLAN_WEB_BASE", "ZOLT_TOLLAN_ENV",
                                 // "debug lab override" or "production floor".
  bool operator==(const Selection&) const = default;
};

// An environment and whether the input named or described one; when `ok` is
// false the environment is Production().
struct Lookup {
  Environment environment;
  bool ok = false;
};

// "production" or "staging", after trimming and lowering.
Lookup Named(std::string_view name);
// A custom environment from an https origin (any letter case of the scheme);
// trailing slashes are dropped, the rest is kept as written.
Lookup FromWebBase(std::string_view text);
// A saved debug override: blank is none; a built-in name; else a web base.
Lookup ParseOverride(std::string_view override_text);

struct Resolution {
  Environment environment;
  Selection selection;
};

// The environment in force, first match wins: ZOLT_TOLLAN_WEB_BASE holding an
// https origin; ZOLT_TOLLAN_ENV not blank ("staging" selects Staging(), any
// other word Production()); the debug override `override_text`; Production().
// A variable that does not qualify is passed over silently. Reads the
// process environment.
Resolution ResolveExplained(std::string_view override_text);
Environment Resolve(std::string_view override_text);

}  // namespace zolt::buildenv
