#pragma once
// The distribution profile: branding, identity and the modules switched off,
// resolved from the effective values of brandingProfile, identityProfile and
// featureProfile. Pure values and functions; any thread.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolt::managedsettings {

// Modules switched off: true in `disabled` means off; a name it does not hold
// is on.
struct FeatureProfile {
  std::map<std::string, bool, std::less<>> disabled;
  bool ModuleEnabled(std::string_view module) const;
  bool operator==(const FeatureProfile&) const = default;
};

struct DistributionProfile {
  std::string app_name;
  std::string icon_ref;    // An http(s) reference, else empty.
  std::string lockup_ref;  // An http(s) reference, else empty.
  std::string accent;      // "#" and 3 or 6 lower-case hex digits, else empty.
  std::map<std::string, std::string> text_overrides;
  std::string provider_id = "tollan";
  std::string binding_source;
  FeatureProfile features;
};

// One governed key and its effective value.
struct PolicyRow {
  std::string key;
  nlohmann::json value;
};

// Visits `rows` in order: "featureProfile" switches modules by the booleans
// of its "disabled" object (never "core", never an empty name, never a
// non-boolean), "brandingProfile" and "identityProfile" fill their fields
// member by member; other rows are ignored.
DistributionProfile ResolveDistributionProfile(std::span<const PolicyRow> rows);

// The modules the gate knows, in order: only they record switch-off
// revisions, and only their receipts can continue.
std::span<const std::string_view> KnownModules();
bool IsKnownModule(std::string_view module);

// The module that holds a feature flag ("" for a flag the table does not
// know), and whether the flag is exempt from being held off by it.
std::string_view FlagModule(std::string_view flag);
bool FlagExemptFromModule(std::string_view flag);

}  // namespace zolt::managedsettings
