#pragma once
// The egress policy as the settings page shows and edits it: the
// administrator's node when present (then locked), else the user's node of
// settings.json in the agent home. These are the four egress methods of the
// bound account object; that object forwards to this one.
//
//   EgressPolicySettings egress(agent_home, [&] { return managed_path; }, reader);
//   Result<EgressPolicyDto> now = egress.AuthEgressPolicyAddDomain("Example.COM");
//
// Changes take the process-wide config lock and run as settings transactions,
// so they serialise with every other writer of settings.json, the engine
// included. Nothing here drops the egress store's cache: the proxy picks a
// change up at its next rebuild. Thread-safety: any thread.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"
#include "backend/modules/egress/allowlist/scope_node.h"

namespace zolt::egress {

inline constexpr std::size_t kMaxAllowedDomains = 200;

struct EgressPolicyDto {
  bool enabled = false;
  std::vector<std::string> allowed_domains;
  bool locked = false;
  bool operator==(const EgressPolicyDto&) const = default;
};
void to_json(nlohmann::json& out, const EgressPolicyDto& dto);

// A domain typed on the page made canonical: exact host names and IPv4
// addresses only. Errors: "domain must not be empty", "wildcard entries are
// not accepted: %q", "enter a bare domain, not a URL: %q", "domain must not
// carry a port or whitespace: %q", "not a valid domain: %q".
Result<std::string> CanonicalBareEgressDomain(std::string_view text);

class EgressPolicySettings {
 public:
  EgressPolicySettings(std::filesystem::path agent_home, std::function<std::filesystem::path()> managed_path,
                       ManagedReader managed_reader);

  Result<EgressPolicyDto> AuthEgressPolicy();
  Result<EgressPolicyDto> AuthSaveEgressPolicyEnabled(bool value);
  Result<EgressPolicyDto> AuthEgressPolicyAddDomain(std::string domain);
  Result<EgressPolicyDto> AuthEgressPolicyRemoveDomain(std::string domain);

 private:
  using Change = std::function<Result<void>(bool& enabled, std::vector<std::string>& domains)>;
  Result<EgressPolicyDto> Mutate(const Change& change);
  ScopeNode ManagedNode(std::filesystem::path* path) const;

  const std::filesystem::path agent_home_;
  const std::function<std::filesystem::path()> managed_path_;
  const ManagedReader managed_reader_;
};

}  // namespace zolt::egress
