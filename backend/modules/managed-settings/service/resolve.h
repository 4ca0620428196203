#pragma once
// Precedence of governed values. A value comes from the administrator's
// managed settings file first, then the organisation's enforced layer; only
// text falls back further, to the organisation's defaults. A layer's value
// of a kind the resolver does not take is passed over and the next layer is
// asked. Pure functions over the source; any thread the source allows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolt::managedsettings {

using Json = nlohmann::json;

// Source words of governed values.
inline constexpr std::string_view kSourceManaged = "managed";
inline constexpr std::string_view kSourceEnterprise = "enterprise";

// The layers a governed value is resolved from. Each answers the key's value,
// or none when the layer does not have the key.
class ScopeSource {
 public:
  virtual ~ScopeSource() = default;
  virtual std::optional<Json> EnterpriseDefault(std::string_view key) const = 0;
  virtual std::optional<Json> EnterpriseEnforced(std::string_view key) const = 0;
  virtual std::optional<Json> Managed(std::string_view key) const = 0;
};

struct StringResolution {
  std::string value;
  std::string source;  // "managed", "enterprise" or empty.
};
struct BoolResolution {
  bool value = false;
  std::string source;
  bool found = false;
};
struct WholeResolution {
  std::uint64_t value = 0;
  std::string source;
  // The managed layer (or, when nothing was accepted, either layer) had the
  // key with a value that could not be used.
  bool refused = false;
};
struct ListResolution {
  std::optional<std::vector<std::string>> values;  // None when neither layer holds an array.
  std::string source;
};

// The trimmed text of the first of managed, enforced and default that holds
// non-blank text; empty when none does.
std::string ResolveString(const ScopeSource& source, std::string_view key);
// As ResolveString over managed and enforced only, with the source word.
StringResolution ResolveStringSource(const ScopeSource& source, std::string_view key);
// The first boolean of managed and enforced; never from the defaults.
BoolResolution ResolveBool(const ScopeSource& source, std::string_view key);
// A positive whole number within `maximum`: a whole number, a number that is
// whole (30.0), or text that parses as one ("30"). The managed layer's
// accepted value wins; else the enforced layer's, with `refused` telling
// whether the managed layer had the key.
WholeResolution ResolvePositiveWhole(const ScopeSource& source, std::string_view key, std::uint64_t maximum);
// The texts of the first array of managed and enforced, even an empty one:
// a managed [] hides an enforced list.
ListResolution ResolveStringList(const ScopeSource& source, std::string_view key);
ListResolution StringListValues(const std::optional<Json>& managed, const std::optional<Json>& enforced);
// The first object with at least one member of managed and enforced (a
// managed {} does not hide an enforced object).
std::optional<Json> ResolveObject(const ScopeSource& source, std::string_view key);
// The text items of `items`, trimmed, blank ones dropped, in order.
std::vector<std::string> StringsFromAny(const Json& items);

// An outbound endpoint: the trimmed text when it parses as an https URL with a
// host and no user information, query or fragment, written out again without
// trailing "/"; otherwise empty.
std::string ValidatedOutboundURL(std::string_view text);
struct OutboundURLResult {
  std::string url;
  bool refused = false;  // The text was not blank but not a valid endpoint.
};
OutboundURLResult OutboundURL(std::string_view text);

// `text` trimmed when it has 1 to 64 bytes of ASCII letters, digits, ".",
// "_" and "-"; otherwise empty.
std::string ValidatedCoordinateToken(std::string_view text);
// True when the trimmed `signal` is non-empty and equals an item of `list`.
bool TelemetrySignalDisabled(const std::vector<std::string>& list, std::string_view signal);

}  // namespace zolt::managedsettings
