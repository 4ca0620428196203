#include "backend/modules/managed-settings/service/resolve.h"

#include <charconv>
#include <cmath>

#include "backend/primitives/netproxy/url.h"

namespace zolt::managedsettings {
namespace {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::string> NonBlankText(const std::optional<Json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = Trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint64_t> AcceptedWhole(const Json& value, std::uint64_t maximum) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > 0 && n <= maximum) return n;
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n > 0 && static_cast<std::uint64_t>(n) <= maximum) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    const double x = value.get<double>();
    if (std::isfinite(x) && x == std::floor(x) && x >= 1 && x <= static_cast<double>(maximum) &&
        x < 18446744073709551616.0) {
      return static_cast<std::uint64_t>(x);
    }
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string_view text = Trim(value.get_ref<const std::string&>());
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (n > 0 && n <= maximum) return n;
  }
  return std::nullopt;
}

}  // namespace

std::string ResolveString(const ScopeSource& source, std::string_view key) {
  if (auto text = NonBlankText(source.Managed(key))) return *text;
  if (auto text = NonBlankText(source.EnterpriseEnforced(key))) return *text;
  if (auto text = NonBlankText(source.EnterpriseDefault(key))) return *text;
  return {};
}

StringResolution ResolveStringSource(const ScopeSource& source, std::string_view key) {
  if (auto text = NonBlankText(source.Managed(key))) return {*text, std::string(kSourceManaged)};
  if (auto text = NonBlankText(source.EnterpriseEnforced(key))) return {*text, std::string(kSourceEnterprise)};
  return {};
}

BoolResolution ResolveBool(const ScopeSource& source, std::string_view key) {
  if (auto v = source.Managed(key); v && v->is_boolean()) return {v->get<bool>(), std::string(kSourceManaged), true};
  if (auto v = source.EnterpriseEnforced(key); v && v->is_boolean()) {
    return {v->get<bool>(), std::string(kSourceEnterprise), true};
  }
  return {};
}

WholeResolution ResolvePositiveWhole(const ScopeSource& source, std::string_view key, std::uint64_t maximum) {
  const std::optional<Json> managed = source.Managed(key);
  if (managed) {
    if (auto n = AcceptedWhole(*managed, maximum)) return {*n, std::string(kSourceManaged), false};
  }
  const std::optional<Json> enforced = source.EnterpriseEnforced(key);
  if (enforced) {
    if (auto n = AcceptedWhole(*enforced, maximum)) return {*n, std::string(kSourceEnterprise), managed.has_value()};
  }
  return {0, "", managed.has_value() || enforced.has_value()};
}

ListResolution StringListValues(const std::optional<Json>& managed, const std::optional<Json>& enforced) {
  if (managed && managed->is_array()) return {StringsFromAny(*managed), std::string(kSourceManaged)};
  if (enforced && enforced->is_array()) return {StringsFromAny(*enforced), std::string(kSourceEnterprise)};
  return {};
}

ListResolution ResolveStringList(const ScopeSource& source, std::string_view key) {
  return StringListValues(source.Managed(key), source.EnterpriseEnforced(key));
}

std::optional<Json> ResolveObject(const ScopeSource& source, std::string_view key) {
  if (auto v = source.Managed(key); v && v->is_object() && !v->empty()) return v;
  if (auto v = source.EnterpriseEnforced(key); v && v->is_object() && !v->empty()) return v;
  return std::nullopt;
}

std::vector<std::string> StringsFromAny(const Json& items) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    if (!item.is_string()) continue;
    const std::string_view text = Trim(item.get_ref<const std::string&>());
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

std::string ValidatedOutboundURL(std::string_view text) {
  const std::string_view trimmed = Trim(text);
  if (trimmed.empty()) return {};
  auto url = netproxy::ParseURL(trimmed);
  if (!url || url->scheme != "https" || url->Hostname().empty() || url->user || url->password ||
      !url->raw_query.empty() || url->force_query || !url->fragment.empty() ||
      trimmed.find('#') != std::string_view::npos) {
    return {};
  }
  std::string out = url->String();
  while (out.ends_with('/')) out.pop_back();
  return out;
}

OutboundURLResult OutboundURL(std::string_view text) {
  if (Trim(text).empty()) return {};
  std::string url = ValidatedOutboundURL(text);
  if (url.empty()) return {"", true};
  return {std::move(url), false};
}

std::string ValidatedCoordinateToken(std::string_view text) {
  const std::string_view trimmed = Trim(text);
  if (trimmed.empty() || trimmed.size() > 64) return {};
  for (char c : trimmed) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return {};
  }
  return std::string(trimmed);
}

bool TelemetrySignalDisabled(const std::vector<std::string>& list, std::string_view signal) {
  const std::string_view trimmed = Trim(signal);
  if (trimmed.empty()) return false;
  for (const std::string& item : list) {
    if (item == trimmed) return true;
  }
  return false;
}

}  // namespace zolt::managedsettings
