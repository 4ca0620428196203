#include "backend/modules/egress/settingsapi/egress_policy_settings.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cfgyaml/config_store.h"
#include "backend/modules/egress/allowlist/canonical_host.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::egress {
namespace {

using Json = nlohmann::json;
constexpr const char* kNode = "egressPolicy";

struct UserNode {
  bool enabled = false;
  std::vector<std::string> domains;
  Json others = Json::object();
};

Result<UserNode> ExtractNode(const Json& root) {
  UserNode node;
  const auto it = root.find(kNode);
  if (it == root.end()) return node;
  if (!it->is_object()) {
    return Fail(fmt::format("{} in settings.json is not an object: repair it before editing the policy", kNode));
  }
  for (auto member = it->begin(); member != it->end(); ++member) {
    if (member.key() == "enabled") {
      if (member->is_null()) continue;
      if (!member->is_boolean()) {
        return Fail(fmt::format("{}.{} in settings.json is not a boolean: repair it before editing the policy", kNode,
                                "enabled"));
      }
      node.enabled = member->get<bool>();
    } else if (member.key() == "allowedDomains") {
      if (member->is_null()) continue;
      if (!member->is_array()) {
        return Fail(fmt::format("{}.{} in settings.json is not a list: repair it before editing the policy", kNode,
                                "allowedDomains"));
      }
      for (const Json& entry : *member) {
        if (!entry.is_string()) {
          return Fail(fmt::format(
              "{}.{} in settings.json contains a non-string entry: repair it before editing the policy", kNode,
              "allowedDomains"));
        }
        node.domains.push_back(entry.get<std::string>());
      }
    } else {
      node.others[member.key()] = *member;
    }
  }
  return node;
}

}  // namespace

void to_json(Json& out, const EgressPolicyDto& dto) {
  out = Json{{"enabled", dto.enabled}, {"allowedDomains", dto.allowed_domains}, {"locked", dto.locked}};
}

Result<std::string> CanonicalBareEgressDomain(std::string_view text) {
  text = utf8::TrimUnicodeSpace(text);
  if (text.empty()) return Fail("domain must not be empty");
  if (text.find('*') != std::string_view::npos) {
    return Fail(fmt::format("wildcard entries are not accepted: {}", quote::Quote(text)));
  }
  if (text.find("://") != std::string_view::npos || text.find_first_of("/?#@") != std::string_view::npos) {
    return Fail(fmt::format("enter a bare domain, not a URL: {}", quote::Quote(text)));
  }
  if (text.find_first_of(": \t") != std::string_view::npos) {
    return Fail(fmt::format("domain must not carry a port or whitespace: {}", quote::Quote(text)));
  }
  auto canonical = CanonicalHost(text);
  if (!canonical) return Fail(fmt::format("not a valid domain: {}", quote::Quote(text)));
  return *canonical;
}

EgressPolicySettings::EgressPolicySettings(std::filesystem::path agent_home,
                                           std::function<std::filesystem::path()> managed_path,
                                           ManagedReader managed_reader)
    : agent_home_(std::move(agent_home)),
      managed_path_(std::move(managed_path)),
      managed_reader_(std::move(managed_reader)) {}

ScopeNode EgressPolicySettings::ManagedNode(std::filesystem::path* path) const {
  *path = managed_path_ ? managed_path_() : std::filesystem::path();
  if (path->empty()) return {};
  return ReadManagedScopeNode(*path, managed_reader_);
}

Result<EgressPolicyDto> EgressPolicySettings::AuthEgressPolicy() {
  std::filesystem::path managed_path;
  ScopeNode managed = ManagedNode(&managed_path);
  if (managed.present) return EgressPolicyDto{managed.enabled, managed.allowed_domains, true};
  if (!managed.error.empty()) {
    return Fail(fmt::format("managed settings file {} is unreadable ({}): repair it to see the egress policy",
                            managed_path.string(), managed.error));
  }
  const std::filesystem::path user_path = agent_home_ / "settings.json";
  ScopeNode user = ReadScopeNode(user_path);
  if (!user.error.empty()) {
    return Fail(fmt::format("settings file {} is unreadable ({}): repair it to see the egress policy",
                            user_path.string(), user.error));
  }
  return EgressPolicyDto{user.enabled, user.allowed_domains, false};
}

Result<EgressPolicyDto> EgressPolicySettings::Mutate(const Change& change) {
  std::lock_guard lock(cfgyaml::ConfigLock());
  std::filesystem::path managed_path;
  ScopeNode managed = ManagedNode(&managed_path);
  if (managed.present) return Fail("egress policy is locked by managed settings");
  if (!managed.error.empty()) {
    return Fail(fmt::format("managed settings file {} is unreadable ({}): egress policy stays locked until it is repaired",
                            managed_path.string(), managed.error));
  }
  EgressPolicyDto answer;
  TRY(cfgyaml::MutateSettingsRoot(agent_home_, [&](Json& root) -> Result<void> {
    UserNode node = TRY(ExtractNode(root));
    TRY(change(node.enabled, node.domains));
    if (node.enabled || !node.domains.empty() || !node.others.empty()) {
      Json written = node.others;
      written["enabled"] = node.enabled;
      written["allowedDomains"] = node.domains;
      root[kNode] = std::move(written);
    } else {
      root.erase(kNode);
    }
    answer = {node.enabled, node.domains, false};
    return Ok();
  }));
  return answer;
}

Result<EgressPolicyDto> EgressPolicySettings::AuthSaveEgressPolicyEnabled(bool value) {
  return Mutate([value](bool& enabled, std::vector<std::string>&) -> Result<void> {
    enabled = value;
    return Ok();
  });
}

Result<EgressPolicyDto> EgressPolicySettings::AuthEgressPolicyAddDomain(std::string domain) {
  const std::string canonical = TRY(CanonicalBareEgressDomain(domain));
  return Mutate([&](bool&, std::vector<std::string>& domains) -> Result<void> {
    for (const std::string& entry : domains)
      if (CanonicalHost(entry) == canonical) return Ok();
    if (domains.size() >= kMaxAllowedDomains) {
      return Fail(fmt::format("allowedDomains is capped at {} entries", kMaxAllowedDomains));
    }
    domains.push_back(canonical);
    return Ok();
  });
}

Result<EgressPolicyDto> EgressPolicySettings::AuthEgressPolicyRemoveDomain(std::string domain) {
  const std::string trimmed(utf8::TrimUnicodeSpace(domain));
  const std::optional<std::string> canonical = CanonicalHost(trimmed);
  return Mutate([&](bool&, std::vector<std::string>& domains) -> Result<void> {
    std::erase_if(domains, [&](const std::string& entry) {
      return entry == trimmed || (canonical && CanonicalHost(entry) == canonical);
    });
    return Ok();
  });
}

}  // namespace zolt::egress
