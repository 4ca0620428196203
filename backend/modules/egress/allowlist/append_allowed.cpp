#include "backend/modules/egress/allowlist/append_allowed.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cfgyaml/config_store.h"
#include "backend/modules/egress/allowlist/canonical_host.h"
#include "backend/modules/egress/allowlist/scope_node.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/settingslock/settingslock.h"

namespace zolt::egress {

Result<void> AppendAllowedDomain(const std::filesystem::path& settings_path, std::string_view host) {
  const std::optional<std::string> canonical = CanonicalHost(host);
  if (!canonical) {
    return Fail(fmt::format("egresspolicy: {} does not canonicalize to a grantable host", quote::Quote(host)));
  }
  std::lock_guard lock(cfgyaml::ConfigLock());
  auto rewritten = settingslock::Rewrite(
      settings_path, kSettingsFileLimit,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        nlohmann::json root = nlohmann::json::object();
        if (current && !current->empty()) {
          root = nlohmann::json::parse(*current, nullptr, false);
          if (root.is_null()) root = nlohmann::json::object();
          if (!root.is_object()) {
            return Fail(errors::Wrap(settingslock::ErrSettingsNotObject,
                                     "egresspolicy: invalid settings.json; refusing to overwrite it"));
          }
        }
        nlohmann::json& node = root["egressPolicy"];
        if (node.is_null()) node = nlohmann::json::object();
        if (!node.is_object()) {
          return Fail(errors::Wrap(settingslock::ErrSettingsNotObject,
                                   fmt::format("egresspolicy: egressPolicy node in {} is not an object; refusing to "
                                               "overwrite it",
                                               settings_path.string())));
        }
        nlohmann::json& domains = node["allowedDomains"];
        if (domains.is_null()) domains = nlohmann::json::array();
        if (!domains.is_array()) {
          return Fail(errors::Wrap(settingslock::ErrSettingsNotObject,
                                   fmt::format("egresspolicy: egressPolicy.allowedDomains in {} is not an array; "
                                               "refusing to overwrite it",
                                               settings_path.string())));
        }
        for (const nlohmann::json& entry : domains) {
          if (entry.is_string() && CanonicalHost(entry.get<std::string>()) == canonical) return std::nullopt;
        }
        domains.push_back(*canonical);
        return root.dump(2) + "\n";  // nlohmann::json keeps members in ascending name order.
      });
  if (!rewritten && errors::Is(rewritten.error(), datafile::ErrNotDataFile)) {
    return Fail(errors::Wrap(rewritten.error(), "egresspolicy: settings input is not a regular file"));
  }
  return rewritten;
}

}  // namespace zolt::egress
